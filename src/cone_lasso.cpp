// The square-root Lasso as a second-order cone program for SCS: the whole
// response (scs_sqR_Lasso) and one column of X on the others
// (scs_sqR_Lasso_solve_loop).
#include "cone_lasso.h"
#include "linalg.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// How SCS runs on these programs, measured on the benchmark's single fits
// (n = 100, p = 375 to 3000; n = 400, p = 1000; five data sets each) and on
// columns of srL_B (n = 200, d = 200 and 500):
//
// - With more regressors than observations, Anderson acceleration of type
//   II, lookback 10, every 2nd iteration.  SCS's default (type I, lookback
//   10, every 10th) rarely got an accepted step on these programs: a
//   rejected step empties its memory, which then takes 100 iterations to
//   fill again.  Type II with a short interval took 3 to 5 times fewer
//   iterations on the single fits and a third fewer on the columns at
//   d = 500; type I with intervals 1 to 3 and type II with lookbacks of 3 to
//   20 or intervals of 1, 3, 5 and 10 were slower overall.  With at most as
//   many regressors as observations (the columns at d = 200) SCS's default
//   needs few iterations anyway, and the cheaper iterations win (type II:
//   25 % more time).
// - Initial scale 20 (SCS's dual scale, adapted from there as usual), not
//   the general default of 5: a fifth fewer iterations on the single fits
//   (four data sets at each size) and 11 to 17 % fewer on the columns (16
//   of each d); 10, 15, 25, 30, 40, 80 and 200 were slower overall or less
//   steady across data sets.  The binding
//   condition for "solved" is the duality gap of the square-root Lasso (see
//   LassoGapCheck): the cone program's two-norm conditions hold some 50 to
//   100 iterations before it.
// - The single fit runs in long chunks, of 3e8 / (stored entries)
//   iterations (at most the budget, at least 100: about a second of work
//   between looks for an interrupt; 960 at n = 100, p = 3000, the whole
//   budget at p = 375), with a first tolerance of 0.35 eps / sqrt(m) handed
//   to SCS.  Every continuation from a returned point restarts SCS's
//   acceleration memory, and a tightened tolerance needs a new
//   factorisation (a third of the solve at n = 400, p = 1000); with this
//   tolerance SCS's own test, looked at every 25 iterations, seldom passes
//   before the gap holds, and seldom long after it, so one factorisation
//   and no restart suffice at almost every size (eps / sqrt(m) with chunks
//   of 100 took 5 % more iterations and a second factorisation in 7 of 16
//   fits; 0.25 and 0.5 were no better).
// - A column of srL_B starts from a guess of its coefficients (see
//   guess_coefficients), the single fit from beta = 0.
// - A column of srL_B is checked every 100 iterations, or 200 for programs
//   of more than 150000 stored entries, at the first tolerance eps /
//   sqrt(m): from beta = 0 these columns needed 110 to 130 iterations
//   (the single-fit rule took 3 to 6 % more), from the guess about 75 at
//   d = 500 and 75 at d = 200.  With the guess, chunks of 40 to 60 took 20 %
//   fewer iterations at d = 500 but more at d = 200, and left the total
//   objective twice as far above the optimum; 75 made no difference.
//   Depending on the program only, the chunks keep results independent of
//   the thread that solves it.
const int kWideAccelLookback = -10;  // q > n; otherwise SCS's default
const int kWideAccelInterval = 2;
const double kLassoScale = 20.0;
const double kSingleFitFirstTolerance = 0.35;

int column_chunk_iterations(int stored_entries) {
  return stored_entries > 150000 ? 200 : 100;
}

int single_fit_chunk_iterations(int stored_entries, int budget) {
  double iters = 3e8 / stored_entries;
  if (iters > budget) iters = budget;
  if (iters < 100) iters = 100;
  return (int)iters;
}

// Settings of the square-root Lasso programs.
void set_fixed_settings(Settings *s) {
  s->normalize = 0;
  s->scale = kLassoScale;
  s->rho_x = 0.001;
  s->max_iters = 2500;
  s->eps = 0.001;
  s->alpha = 1.8;
  s->cg_rate = 2.0;
  s->verbose = 0;
  s->warm_start = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The program.
//
// With q regressors, each rescaled to norm sqrt(n) by its factor w_l, the
// variables are u (q), v (q), r (n) and tau (1), and the rows
//   0 .. n-1          zero cone:   r_i + sum_l X[i, g(l)] w_l v_l = b_i
//   n .. n+q-1        nonnegative: u_l + v_l >= 0
//   n+q .. n+2q-1     nonnegative: u_l - v_l >= 0
//   n+2q .. 2n+2q     second-order cone: tau >= ||r||
// with cost lambda sum u_l + tau, so that the optimum is the square-root
// Lasso of b on X W; the coefficients are W v.
//
// The square-root Lasso is equivariant, beta(a y) = a beta(y), so the
// program is solved for the response divided by its norm and the
// coefficients are scaled back: the solver's tolerances then mean the same
// whatever the scale of y, down to 1e-300 and up to 1e300.
// ---------------------------------------------------------------------------



void release_program(LassoProgram *pg) {
  std::free(pg->w);
  std::free(pg->Ax);
  std::free(pg->Ai);
  std::free(pg->Ap);
  std::free(pg->b);
  std::free(pg->c);
  std::free(pg->cone_q);
  std::memset(pg, 0, sizeof(*pg));
}

// Column of X behind regressor l: the columns other than `skip`, ascending
// (skip < 0 keeps them all).
static inline int regressor_column(int l, int skip) {
  return skip >= 0 && l >= skip ? l + 1 : l;
}

// (X W)_l'u over the equality rows: the products of regressor l's column of
// A (the column of v_l) with an n-vector.
double regressor_dot(const LassoProgram *pg, int l, const double *u) {
  const int col = pg->q + l;
  return csc_column_dot(pg->Ax, pg->Ai, pg->Ap[col], pg->Ap[col + 1], pg->n, u);
}

// r <- r - (X W)_l v.
void regressor_subtract(const LassoProgram *pg, int l, double v, double *r) {
  const int col = pg->q + l;
  csc_column_subtract(pg->Ax, pg->Ai, pg->Ap[col], pg->Ap[col + 1], pg->n, v, r);
}

// Builds everything but the response (the first n entries of b, left 0) for
// the regressors "all columns of X except skip".  Returns 0, or
// PREXA_OUT_OF_MEMORY when the arrays cannot be had or the program would not
// fit SCS's 32-bit indices.  No R API calls.
int build_program(const double *X, int n, int p, int skip, double lambda,
                  LassoProgram *pg) {
  std::memset(pg, 0, sizeof(*pg));
  const int q = skip >= 0 ? p - 1 : p;
  const ProgramSizes sz = program_sizes(n, q);
  if (sz.capacity > (size_t)INT_MAX || sz.rows > (size_t)INT_MAX)
    return PREXA_OUT_OF_MEMORY;

  pg->n = n;
  pg->q = q;
  pg->m = (int)sz.rows;
  pg->vars = (int)sz.vars;
  pg->capacity = sz.capacity;
  pg->w = alloc_doubles(sz.q);
  pg->Ax = alloc_doubles(sz.capacity);
  pg->Ai = alloc_ints(sz.capacity);
  pg->Ap = alloc_ints(sz.vars + 1);
  pg->b = alloc_doubles(sz.rows);
  pg->c = alloc_doubles(sz.vars);
  pg->cone_q = alloc_ints(1);
  if (!pg->w || !pg->Ax || !pg->Ai || !pg->Ap || !pg->b || !pg->c ||
      !pg->cone_q) {
    release_program(pg);
    return PREXA_OUT_OF_MEMORY;
  }

  // Scale factors.  A column of zeros has norm 0; its factor is set to 0
  // (not infinity), so its v column keeps only its two fixed entries and its
  // coefficient comes out 0.  The same holds for a column so small that the
  // factor would overflow.
  const double sqrt_n = std::sqrt((double)n);
  for (int l = 0; l < q; l++) {
    const double *Xl = X + (ptrdiff_t)n * regressor_column(l, skip);
    const double norm = F77_CALL(dnrm2)(&n, Xl, &kIncOne);
    double w = sqrt_n / norm;
    if (norm == 0.0 || std::isinf(w)) w = 0.0;
    pg->w[l] = w;
  }

  // A, column by column, entries in ascending row order.
  int nnz = 0, col = 0;
  auto entry = [pg, &nnz](int row, double value) {
    pg->Ai[nnz] = row;
    pg->Ax[nnz] = value;
    nnz++;
  };
  for (int l = 0; l < q; l++) {  // u_l
    pg->Ap[col++] = nnz;
    entry(n + l, -1.0);
    entry(n + q + l, -1.0);
  }
  for (int l = 0; l < q; l++) {  // v_l
    pg->Ap[col++] = nnz;
    const double *Xl = X + (ptrdiff_t)n * regressor_column(l, skip);
    const double w = pg->w[l];
    // exact zeros (+0 and -0) are left out; NaN is kept
    for (int i = 0; i < n; i++)
      if (Xl[i] != 0.0) entry(i, Xl[i] * w);
    entry(n + l, -1.0);
    entry(n + q + l, 1.0);
  }
  for (int i = 0; i < n; i++) {  // r_i
    pg->Ap[col++] = nnz;
    entry(i, 1.0);
    entry(n + 2 * q + 1 + i, 1.0);
  }
  pg->Ap[col++] = nnz;  // tau
  entry(n + 2 * q, -1.0);
  pg->Ap[col] = nnz;

  for (int l = 0; l < q; l++) pg->c[l] = lambda;
  pg->c[n + 2 * q] = 1.0;
  pg->cone_q[0] = n + 1;
  return 0;
}

// Response y as is.
void set_response(LassoProgram *pg, const double *y) {
  F77_CALL(dcopy)(&pg->n, y, &kIncOne, pg->b, &kIncOne);
}

// Response of the column-wise regression, entering negated:
// Theta_j - X_j, or -X_j without Theta.
void set_negated_response(LassoProgram *pg, const double *Xj,
                          const double *Theta_j) {
  for (int i = 0; i < pg->n; i++)
    pg->b[i] = Theta_j ? Theta_j[i] - Xj[i] : -Xj[i];
}

// Divides the response by its norm and returns the norm (0 for a zero
// response, left as it is; NaN or Inf when the response holds them).  The
// largest magnitude is divided out first, so that no square overflows.
static double scale_to_unit_norm(LassoProgram *pg) {
  const int n = pg->n;
  double *b = pg->b;
  double largest = 0.0;
  for (int i = 0; i < n; i++) {
    const double a = std::fabs(b[i]);
    if (std::isnan(a)) return a;
    if (a > largest) largest = a;
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) return largest;
  for (int i = 0; i < n; i++) b[i] /= largest;
  const double norm = F77_CALL(dnrm2)(&n, b, &kIncOne);
  for (int i = 0; i < n; i++) b[i] /= norm;
  return largest * norm;
}

// Whether v = 0 is optimal for the normalised response: the subgradient
// condition |(X W)_l' b| / ||b|| <= lambda for every regressor, read off the
// program's own matrix.  It settles a penalty so large that the solver would
// only be handed huge costs (lambda = 1e300 makes SCS report "unbounded").
static bool zero_is_optimal(const LassoProgram *pg, double lambda) {
  for (int l = 0; l < pg->q; l++) {
    if (!(std::fabs(regressor_dot(pg, l, pg->b)) <= lambda)) return false;
  }
  return true;
}

// Solves the program for its normalised response and writes the q
// coefficients ||response|| W v into out.  Releases the program.  Returns
// the status (1: the records' tolerance holds, see the adapter),
// PREXA_OUT_OF_MEMORY, or PREXA_INTERRUPTED when on_r_thread and the user
// interrupted.
static int solve_program(LassoProgram *pg, double lambda, double *out,
                  bool single_fit, bool on_r_thread, const int *stop) {
  const int q = pg->q;
  const double scale = scale_to_unit_norm(pg);
  if (scale == 0.0 || (std::isfinite(scale) && zero_is_optimal(pg, lambda))) {
    // a zero response, or a penalty at which nothing enters: beta = 0
    for (int l = 0; l < q; l++) out[l] = 0.0;
    release_program(pg);
    return 1;
  }

  ConeRecords rec;
  std::memset(&rec, 0, sizeof(rec));
  if (!alloc_cone_records(&rec)) {
    release_program(pg);
    return PREXA_OUT_OF_MEMORY;
  }
  rec.data->m = pg->m;
  rec.data->n = pg->vars;
  rec.data->b = pg->b;
  rec.data->c = pg->c;
  rec.A->x = pg->Ax;
  rec.A->i = pg->Ai;
  rec.A->p = pg->Ap;
  rec.A->m = pg->m;
  rec.A->n = pg->vars;
  rec.cone->f = pg->n;
  rec.cone->l = 2 * q;
  rec.cone->q = pg->cone_q;
  rec.cone->qsize = 1;
  set_fixed_settings(rec.stgs);

  double *scratch = alloc_doubles(pg->n);
  if (!scratch) {
    release_cone_records(&rec);
    release_program(pg);
    return PREXA_OUT_OF_MEMORY;
  }
  const LassoGapCheck gap_check = {pg, lambda, rec.stgs->eps, scratch};
  const LeastSquaresCheck ls_check = {pg, lambda > 0.0 ? 0.0 : least_squares_optimum(pg),
                                      rec.stgs->eps, scratch};
  const ConeCheck extra = lambda > 0.0 ? ConeCheck{lasso_gap_ratio, &gap_check}
                                       : ConeCheck{least_squares_gap_ratio, &ls_check};

  if (!starting_point(pg, lambda, !single_fit, rec.sol)) {
    release_cone_records(&rec);
    release_program(pg);
    return PREXA_OUT_OF_MEMORY;
  }
  ConeSolveOptions options;
  options.extra = &extra;
  options.chunk_iters = single_fit ? single_fit_chunk_iterations(pg->Ap[pg->vars],
                                                                 rec.stgs->max_iters)
                                   : column_chunk_iterations(pg->Ap[pg->vars]);
  if (q > pg->n) {
    options.accel_lookback = kWideAccelLookback;
    options.accel_interval = kWideAccelInterval;
  }
  if (single_fit) options.first_tolerance = kSingleFitFirstTolerance;
  options.stop = stop;
  const int code = cone_solve_checked(rec.data, rec.cone, rec.sol, on_r_thread, options);
  std::free(scratch);

  if (code != PREXA_OUT_OF_MEMORY && code != PREXA_INTERRUPTED) {
    // beta = scale diag(x[q .. 2q-1]) w, as a band product of bandwidth 0
    const int band = 0, lda = 1;
    const double zero = 0.0;
    F77_CALL(dsbmv)("L", &q, &band, &scale, rec.sol->x + q, &lda, pg->w,
                    &kIncOne, &zero, out, &kIncOne FCONE);
    for (int l = 0; l < q; l++)
      if (pg->w[l] == 0.0) out[l] = 0.0;
  }
  release_cone_records(&rec);
  release_program(pg);
  return code;
}

// y on all columns of X (skip < 0), or column skip of X less Theta's,
// negated, on the other columns.
int sqrt_lasso_cone(const double *X, const double *y, const double *Theta,
                    double lambda, int n, int p, int skip, double *out,
                    bool on_r_thread, const int *stop) {
  LassoProgram pg;
  if (build_program(X, n, p, skip, lambda, &pg) != 0)
    return PREXA_OUT_OF_MEMORY;
  if (skip < 0)
    set_response(&pg, y);
  else
    set_negated_response(&pg, X + (ptrdiff_t)n * skip,
                         Theta ? Theta + (ptrdiff_t)n * skip : nullptr);
  return solve_program(&pg, lambda, out, skip < 0, on_r_thread, stop);
}


// ---------------------------------------------------------------------------
// Plain routines: no R API, safe on worker threads.
// ---------------------------------------------------------------------------

extern "C" int scs_sqR_Lasso_solve(const double *X, const double *y,
                                   double lambda, int n, int p, double *beta) {
  return sqrt_lasso_cone(X, y, nullptr, lambda, n, p, -1, beta, false);
}

// Column j on the other columns; the response enters negated, so out holds
// the negated coefficients, as column j of B stores them.
extern "C" int scs_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                                        double lambda, int n, int p,
                                        double *out, int j) {
  return sqrt_lasso_cone(X, nullptr, Theta, lambda, n, p, j, out, false);
}

// ---------------------------------------------------------------------------
// Host routine and internal entries (R thread)
// ---------------------------------------------------------------------------

// The program's arrays index with 32-bit integers: n p + 2n + 4p + 1 entries.
void check_program_size(int n, int p) {
  if ((long long)n * p + 2LL * n + 4LL * p + 1 > INT_MAX)
    arg_error("X", "is too large for the cone program (more than 2^31 - 1 "
                   "entries in its constraint matrix)");
}

extern "C" SEXP scs_sqR_Lasso(SEXP X_, SEXP y_, SEXP lambda_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double *y = real_array(y_, "y", n);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP beta_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  const int code = sqrt_lasso_cone(REAL(X_), y, nullptr, lambda, n, p, -1,
                                   REAL(beta_), true);
  raise_outcome(code, "scs_sqR_Lasso");
  INTEGER(status_)[0] = code;

  const char *names[] = {"beta", "status"};
  const SEXP values[] = {beta_, status_};
  fill_list(result, names, values, 2);
  UNPROTECT(3);
  return result;
}

