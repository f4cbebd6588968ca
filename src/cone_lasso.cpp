// The square-root Lasso as a second-order cone program for SCS: the whole
// response (scs_sqR_Lasso) and one column of X on the others
// (scs_sqR_Lasso_solve_loop), with their internal .Call entries.
#include "cone.h"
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

// Sizes of the program with q regressors; capacity is the room for a dense X.
struct ProgramSizes {
  size_t q, capacity, vars, rows;
};

ProgramSizes program_sizes(int n, int q) {
  const size_t nn = (size_t)n, qq = (size_t)q;
  return {qq, nn * qq + 2 * nn + 4 * qq + 1, nn + 2 * qq + 1,
          2 * (nn + qq) + 1};
}

struct LassoProgram {
  int n;            // observations
  int q;            // regressors
  int m;            // rows: 2(n + q) + 1
  int vars;         // variables: n + 2q + 1
  size_t capacity;  // allocated entries of Ax and Ai (room for a dense X)
  double *w;        // q scale factors
  double *Ax;       // values of A
  int *Ai;          // row indices of A
  int *Ap;          // column starts of A, vars + 1
  double *b;        // m
  double *c;        // vars
  int *cone_q;      // the one second-order cone size
};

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
inline int regressor_column(int l, int skip) {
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
double normalise_response(LassoProgram *pg) {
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
bool zero_is_optimal(const LassoProgram *pg, double lambda) {
  for (int l = 0; l < pg->q; l++) {
    if (!(std::fabs(regressor_dot(pg, l, pg->b)) <= lambda)) return false;
  }
  return true;
}

// The duality gap of the square-root Lasso itself, as a further condition
// for "solved".  The cone program's conditions bound its residuals in the
// two-norm, but the penalty adds up the errors of all q coefficients, so at
// p >> n a point that meets them can still be far from optimal.  At the
// returned v the primal value is ||b - X W v|| + lambda sum |v_l|; a dual
// point u (||u|| <= 1, |(X W)_l' u| <= lambda) gives the lower bound b'u.
// Two candidates are made feasible by shrinking: the residual direction and
// the solver's own dual for the equality rows.  The condition is
// primal - b'u <= eps primal.  Without a penalty see LeastSquaresCheck.
struct LassoGapCheck {
  const LassoProgram *pg;
  double lambda;
  double eps;
  double *scratch;  // n doubles
};

// r = b - X W v at the returned point (v_l = 0 for a zero column), its norm
// the return value, and sum |v_l| in *penalty.
double program_residual(const LassoProgram *pg, const double *x, double *r,
                        double *penalty) {
  const int n = pg->n, q = pg->q;
  F77_CALL(dcopy)(&n, pg->b, &kIncOne, r, &kIncOne);
  *penalty = 0.0;
  for (int l = 0; l < q; l++) {
    if (pg->w[l] == 0.0) continue;
    const double v = x[q + l];
    *penalty += std::fabs(v);
    regressor_subtract(pg, l, v, r);
  }
  return F77_CALL(dnrm2)(&n, r, &kIncOne);
}

// b'u / s for the smallest s >= 1 that makes u / s dual feasible.
double feasible_dual_value(const LassoProgram *pg, double lambda,
                           const double *u) {
  const int n = pg->n, q = pg->q;
  double shrink = F77_CALL(dnrm2)(&n, u, &kIncOne);
  if (shrink < 1.0) shrink = 1.0;
  for (int l = 0; l < q; l++) {
    const double need = std::fabs(regressor_dot(pg, l, u)) / lambda;
    if (!(need <= shrink)) shrink = need;
  }
  const double value =
      F77_CALL(ddot)(&n, pg->b, &kIncOne, u, &kIncOne) / shrink;
  return std::isfinite(value) ? value : -INFINITY;
}

double lasso_gap_ratio(const double *x, const double *y, const void *context) {
  const LassoGapCheck *check = static_cast<const LassoGapCheck *>(context);
  const LassoProgram *pg = check->pg;
  const int n = pg->n, q = pg->q;
  double *r = check->scratch;

  double penalty = 0.0;
  const double norm_r = program_residual(pg, x, r, &penalty);
  const double primal = norm_r + check->lambda * penalty;

  double dual = -INFINITY;
  if (norm_r > 0.0) {
    for (int i = 0; i < n; i++) r[i] /= norm_r;
    dual = feasible_dual_value(pg, check->lambda, r);
  }
  for (int i = 0; i < n; i++) r[i] = -y[i];
  const double from_solver = feasible_dual_value(pg, check->lambda, r);
  if (from_solver > dual) dual = from_solver;

  const double gap = primal - dual;
  if (gap <= 0.0) return 0.0;
  return gap / (check->eps * primal);  // infinite when nothing certifies
}

// Without a penalty the program is least squares, where no dual point of
// the Lasso form certifies anything (|(X W)_l' u| <= 0 holds only at the
// optimum itself), and the cone program's conditions alone let nearly
// collinear designs stop 0.3 to 1.2 % above the optimum.  The least-squares
// optimum is computed directly instead (pivoted QR of X W, LAPACK's dgelsy),
// and the condition for "solved" is primal - optimum <= eps max(primal,
// eps): relative to the objective, with a floor of eps^2 ||b|| (b has norm
// 1) for exact fits, whose optimum is 0.
struct LeastSquaresCheck {
  const LassoProgram *pg;
  double optimum;   // the least-squares residual norm
  double eps;
  double *scratch;  // n doubles
};

double least_squares_gap_ratio(const double *x, const double *y, const void *context) {
  (void)y;
  const LeastSquaresCheck *check = static_cast<const LeastSquaresCheck *>(context);
  double penalty = 0.0;
  const double primal = program_residual(check->pg, x, check->scratch, &penalty);
  const double gap = primal - check->optimum;
  if (gap <= 0.0) return 0.0;
  return gap / (check->eps * std::fmax(primal, check->eps));  // NaN fails
}

// The least-squares residual norm of b on X W; NaN when memory runs out.
double least_squares_optimum(const LassoProgram *pg) {
  const int n = pg->n, q = pg->q, ldb = n > q ? n : q;
  double *Z = alloc_doubles((size_t)n * q + (size_t)ldb + n);
  int *jpvt = alloc_ints((size_t)q);
  double optimum = NAN;
  if (Z && jpvt) {
    double *rhs = Z + (size_t)n * q, *r = rhs + ldb;
    for (int l = 0; l < q; l++) {
      const int col = q + l;
      for (int e = pg->Ap[col]; e < pg->Ap[col + 1] && pg->Ai[e] < n; e++)
        Z[(size_t)n * l + pg->Ai[e]] = pg->Ax[e];
    }
    F77_CALL(dcopy)(&n, pg->b, &kIncOne, rhs, &kIncOne);
    const double rcond = DBL_EPSILON * ldb;
    int rank = 0, info = 0, lwork = -1, one = 1;
    double size = 0.0;
    F77_CALL(dgelsy)(&n, &q, &one, Z, &n, rhs, &ldb, jpvt, &rcond, &rank, &size,
                     &lwork, &info);
    lwork = (int)size;
    double *work = info == 0 ? alloc_doubles((size_t)lwork) : nullptr;
    if (work) {
      F77_CALL(dgelsy)(&n, &q, &one, Z, &n, rhs, &ldb, jpvt, &rcond, &rank, work,
                       &lwork, &info);
      if (info == 0) {
        // the residual of the solution, formed from the program's own columns
        F77_CALL(dcopy)(&n, pg->b, &kIncOne, r, &kIncOne);
        for (int l = 0; l < q; l++) regressor_subtract(pg, l, rhs[l], r);
        optimum = F77_CALL(dnrm2)(&n, r, &kIncOne);
      }
    }
    std::free(work);
  }
  std::free(Z);
  std::free(jpvt);
  return optimum;
}

// A first guess of v for the starting point: the regressors that violate
// the optimality condition of v = 0, |(X W)_l' b| > lambda (b normalised),
// given the coefficients that meet it with equality on that set,
//   (X W)_V' (b - (X W)_V v_V) = lambda ||b - (X W)_V v_V|| sign((X W)_V' b),
// by two rounds of a small Cholesky solve, ||r|| taken from the round
// before (starting at ||b|| = 1); a coefficient whose sign disagrees is set
// to 0.  Only a guess: SCS solves from it, and the conditions for "solved"
// are checked at the point SCS returns.  Leaves v = 0 when more than
// kMaxGuess regressors violate (or as many as observations), or when the
// small system is singular.
const int kMaxGuess = 16;

void guess_coefficients(const LassoProgram *pg, double lambda, const double *g,
                        double *v) {
  const int n = pg->n, q = pg->q;
  int set[kMaxGuess];
  int k = 0;
  for (int l = 0; l < q; l++) {
    v[l] = 0.0;
    if (std::fabs(g[l]) > lambda && pg->w[l] != 0.0) {
      if (k == kMaxGuess || k + 1 >= n) return;
      set[k++] = l;
    }
  }
  if (k == 0) return;
  double *Z = alloc_doubles((size_t)n * k + (size_t)k * k + k + n);
  if (!Z) return;
  double *G = Z + (size_t)n * k, *h = G + (size_t)k * k, *r = h + k;
  for (int a = 0; a < k; a++) {
    const int col = q + set[a];  // regressor set[a] as a dense column of Z
    for (int e = pg->Ap[col]; e < pg->Ap[col + 1] && pg->Ai[e] < n; e++)
      Z[(size_t)n * a + pg->Ai[e]] = pg->Ax[e];
  }
  double norm_r = 1.0;
  bool ok = true;
  for (int round = 0; round < 2 && ok; round++) {
    for (int a = 0; a < k; a++) {
      for (int c = 0; c < k; c++)
        G[a + k * c] = F77_CALL(ddot)(&n, Z + (size_t)n * a, &kIncOne,
                                      Z + (size_t)n * c, &kIncOne);
      const double sign = g[set[a]] > 0 ? 1.0 : -1.0;
      h[a] = g[set[a]] - lambda * norm_r * sign;
    }
    int info = 0, one = 1;
    F77_CALL(dposv)("L", &k, &one, G, &k, h, &k, &info FCONE);
    if (info != 0) {
      ok = false;
      break;
    }
    F77_CALL(dcopy)(&n, pg->b, &kIncOne, r, &kIncOne);
    for (int a = 0; a < k; a++) {
      if (h[a] * g[set[a]] <= 0.0 || !std::isfinite(h[a])) h[a] = 0.0;
      const double minus = -h[a];
      F77_CALL(daxpy)(&n, &minus, Z + (size_t)n * a, &kIncOne, r, &kIncOne);
    }
    norm_r = F77_CALL(dnrm2)(&n, r, &kIncOne);
    if (!(norm_r > 0.0) || !std::isfinite(norm_r)) ok = false;
  }
  if (ok)
    for (int a = 0; a < k; a++) v[set[a]] = h[a];
  std::free(Z);
}

// The starting point handed to SCS: v = 0, or for the column-wise programs
// (guess) the v of guess_coefficients when its objective is below that of
// v = 0; u = |v|, r = b - X W v, tau = ||r||, with the slacks that make it
// primal feasible, and a feasible dual: the residual direction shrunk until
// |(X W)_l' u| <= lambda, with the multipliers of the bound rows that
// balance it.  SCS's solution arrays are set to it.  Measured: v = 0 took 0
// to 30 % fewer iterations than SCS's cold start on the benchmark's
// programs; the guess took 40 % fewer iterations than v = 0 on the columns
// of srL_B at n = 200, d = 500 (a third less time) and at d = 200 (a fifth
// less), but more on some single fits (n = 100, p = 3000: 400 against 250),
// which therefore start from v = 0.
bool starting_point(const LassoProgram *pg, double lambda, bool guess,
                    Sol *sol) {
  const int n = pg->n, q = pg->q;
  double *x = alloc_doubles(pg->vars), *y = alloc_doubles(pg->m),
         *s = alloc_doubles(pg->m);
  if (!x || !y || !s) {
    std::free(x);
    std::free(y);
    std::free(s);
    return false;
  }
  const int soc = n + 2 * q;  // head row of the second-order cone
  double *g = y + n;          // (X W)' b, then (X W)' r: y's bound rows
  double *v = x + q;
  double *r = x + 2 * q;
  auto correlations = [pg, q](const double *with, double *out) {
    for (int l = 0; l < q; l++) out[l] = regressor_dot(pg, l, with);
  };
  correlations(pg->b, g);
  if (guess) guess_coefficients(pg, lambda, g, v);

  for (int i = 0; i < n; i++) r[i] = pg->b[i];
  bool moved = false;
  for (int l = 0; l < q; l++) {
    if (v[l] == 0.0) continue;
    moved = true;
    x[l] = std::fabs(v[l]);
    regressor_subtract(pg, l, v[l], r);
  }
  double norm_r = moved ? F77_CALL(dnrm2)(&n, r, &kIncOne) : 1.0;
  double penalty = 0.0;
  for (int l = 0; l < q; l++) penalty += x[l];
  // a guess no better than beta = 0 (objective ||b|| = 1) is dropped
  if (!(norm_r > 0.0) || !(norm_r + lambda * penalty < 1.0)) {
    for (int l = 0; l < q; l++) x[l] = v[l] = 0.0;
    for (int i = 0; i < n; i++) r[i] = pg->b[i];
    norm_r = 1.0;
    moved = false;
  }
  x[2 * q + n] = norm_r;
  for (int l = 0; l < q; l++) {
    s[n + l] = x[l] + v[l];
    s[n + q + l] = x[l] - v[l];
  }
  s[soc] = norm_r;
  for (int i = 0; i < n; i++) s[soc + 1 + i] = -r[i];

  // y = -r / (||r|| shrink) on the equality rows, which A'y + c = 0 carries
  // into the bound rows (from the columns of v and u) and the cone (from r,
  // tau)
  if (moved) correlations(r, g);
  double shrink = norm_r;
  for (int l = 0; l < q; l++)
    if (std::fabs(g[l]) > lambda * shrink) shrink = std::fabs(g[l]) / lambda;
  const double scale = std::isfinite(shrink) ? -1.0 / shrink : 0.0;
  for (int i = 0; i < n; i++) y[i] = scale * r[i];
  for (int l = q - 1; l >= 0; l--) {  // g[l] sits at y[n + l]: read it first
    const double gy = scale * g[l];
    y[n + q + l] = (lambda - gy) / 2;
    y[n + l] = (lambda + gy) / 2;
  }
  y[soc] = 1.0;
  for (int i = 0; i < n; i++) y[soc + 1 + i] = -y[i];
  sol->x = x;
  sol->y = y;
  sol->s = s;
  return true;
}

// Solves the program for its normalised response and writes the q
// coefficients ||response|| W v into out.  Releases the program.  Returns
// the status (1: the records' tolerance holds, see the adapter),
// PREXA_OUT_OF_MEMORY, or PREXA_INTERRUPTED when on_r_thread and the user
// interrupted.
int solve_program(LassoProgram *pg, double lambda, double *out,
                  bool single_fit, bool on_r_thread) {
  const int q = pg->q;
  const double scale = normalise_response(pg);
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
                    bool on_r_thread) {
  LassoProgram pg;
  if (build_program(X, n, p, skip, lambda, &pg) != 0)
    return PREXA_OUT_OF_MEMORY;
  if (skip < 0)
    set_response(&pg, y);
  else
    set_negated_response(&pg, X + (ptrdiff_t)n * skip,
                         Theta ? Theta + (ptrdiff_t)n * skip : nullptr);
  return solve_program(&pg, lambda, out, skip < 0, on_r_thread);
}

}  // namespace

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
static void check_program_size(int n, int p) {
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
  const double lambda = penalty_scalar(lambda_, "lambda");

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

// The built program, with the response as given (the solve divides it by
// its norm), for the tests.  j is zero-based: -1 regresses y on all columns,
// otherwise column j (less Theta's, when given) enters negated and y is not
// read.  Ax and Ai come back at their allocated length; Ap's last entry
// counts the stored ones.
extern "C" SEXP prexa_sqrt_lasso_program(SEXP X_, SEXP y_, SEXP lambda_,
                                         SEXP j_, SEXP Theta_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int j = int_scalar(j_, "j");
  if (j < -1 || j >= p) arg_error("j", "must be -1 or name a column of 'X'");
  const double *y = j < 0 ? real_array(y_, "y", n) : nullptr;
  const double *Theta =
      j < 0 ? nullptr : optional_real_matrix(Theta_, "Theta", n, p);

  // every R object before the build, so that nothing can raise while the
  // program's memory is held
  ProgramSizes sz = program_sizes(n, j >= 0 ? p - 1 : p);
  const char *names[] = {"Ax", "Ai", "Ap", "b", "c", "f", "l", "q", "w"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 9));
  set_list_names(result, names, 9);
  const SEXPTYPE types[] = {REALSXP, INTSXP, INTSXP, REALSXP, REALSXP,
                            INTSXP,  INTSXP, INTSXP, REALSXP};
  const R_xlen_t lengths[] = {(R_xlen_t)sz.capacity, (R_xlen_t)sz.capacity,
                              (R_xlen_t)sz.vars + 1, (R_xlen_t)sz.rows,
                              (R_xlen_t)sz.vars, 1, 1, 1, (R_xlen_t)sz.q};
  for (int k = 0; k < 9; k++)
    SET_VECTOR_ELT(result, k, Rf_allocVector(types[k], lengths[k]));

  LassoProgram pg;
  if (build_program(REAL(X_), n, p, j, lambda, &pg) != 0)
    raise_outcome(PREXA_OUT_OF_MEMORY, "prexa_sqrt_lasso_program");
  if (j < 0)
    set_response(&pg, y);
  else
    set_negated_response(&pg, REAL(X_) + (ptrdiff_t)n * j,
                         Theta ? Theta + (ptrdiff_t)n * j : nullptr);
  std::memcpy(REAL(VECTOR_ELT(result, 0)), pg.Ax, sizeof(double) * sz.capacity);
  std::memcpy(INTEGER(VECTOR_ELT(result, 1)), pg.Ai, sizeof(int) * sz.capacity);
  std::memcpy(INTEGER(VECTOR_ELT(result, 2)), pg.Ap, sizeof(int) * (sz.vars + 1));
  std::memcpy(REAL(VECTOR_ELT(result, 3)), pg.b, sizeof(double) * sz.rows);
  std::memcpy(REAL(VECTOR_ELT(result, 4)), pg.c, sizeof(double) * sz.vars);
  INTEGER(VECTOR_ELT(result, 5))[0] = pg.n;
  INTEGER(VECTOR_ELT(result, 6))[0] = 2 * pg.q;
  INTEGER(VECTOR_ELT(result, 7))[0] = pg.cone_q[0];
  if (sz.q > 0)
    std::memcpy(REAL(VECTOR_ELT(result, 8)), pg.w, sizeof(double) * sz.q);
  release_program(&pg);
  UNPROTECT(1);
  return result;
}

// The column-wise solve on the R thread; j is zero-based.
extern "C" SEXP prexa_scs_column(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP j_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int j = int_scalar(j_, "j");
  if (j < 0 || j >= p) arg_error("j", "must name a column of 'X'");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, p - 1));
  SEXP status = PROTECT(Rf_allocVector(INTSXP, 1));
  const int code = sqrt_lasso_cone(REAL(X_), nullptr, Theta, lambda, n, p, j,
                                   REAL(out), true);
  raise_outcome(code, "scs_sqR_Lasso_solve_loop");
  INTEGER(status)[0] = code;
  const char *names[] = {"coef", "status"};
  const SEXP values[] = {out, status};
  fill_list(result, names, values, 2);
  UNPROTECT(3);
  return result;
}
