// The square-root Lasso as a second-order cone program for SCS: the whole
// response (scs_sqR_Lasso) and one column of X on the others
// (scs_sqR_Lasso_solve_loop).
#include "cone_lasso.h"
#include "cone_lasso_checks.h"
#include "cone_program.h"
#include "linalg.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// How SCS runs on these programs: Anderson acceleration of type II, lookback
// 10, every 2nd iteration when there are more regressors than observations
// (otherwise SCS's default); initial scale 20; the single fit in long chunks
// with a first tolerance of 0.35 eps / sqrt(m), a column of srL_B from a
// guess of its coefficients, checked every 100 iterations (200 past 150000
// stored entries).
// The chunks depend on the program only, so results do not depend on the
// thread.  The measurements behind these choices: docs/design.md, "The
// square-root Lasso cone programs".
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

