// The square-root Lasso program's further conditions for "solved" (its
// duality gap; without a penalty, the distance to the least-squares optimum)
// and the starting point handed to SCS.
#include "cone_lasso_checks.h"
#include "linalg.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The duality gap of the square-root Lasso itself, as a further condition
// for "solved".  The cone program's conditions bound its residuals in the
// two-norm, but the penalty adds up the errors of all q coefficients, so at
// p >> n a point that meets them can still be far from optimal.  At the
// returned v the primal value is ||b - X W v|| + lambda sum |v_l|; a dual
// point u (||u|| <= 1, |(X W)_l' u| <= lambda) gives the lower bound b'u.
// Two candidates are made feasible by shrinking: the residual direction and
// the solver's own dual for the equality rows.  The condition is
// primal - b'u <= eps primal.  Without a penalty see LeastSquaresCheck.

// r = b - X W v at the returned point (v_l = 0 for a zero column), its norm
// the return value, and sum |v_l| in *penalty.
static double program_residual(const LassoProgram *pg, const double *x, double *r,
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
static double feasible_dual_value(const LassoProgram *pg, double lambda,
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
// small system is singular or nearly so.
static const int kMaxGuess = 16;
// The small system's reciprocal condition below which no guess is made.
static const double kGuessRcond = 1e-12;

static void guess_coefficients(const LassoProgram *pg, double lambda, const double *g,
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
  double *Z = alloc_doubles((size_t)n * k + (size_t)k * k + 2 * (size_t)k + n);
  if (!Z) return;
  double *G = Z + (size_t)n * k, *h = G + (size_t)k * k, *r = h + k, *scratch = r + n;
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
    if (!small_cholesky_solve(G, k, h, scratch, kGuessRcond)) {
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
// balance it.  SCS's solution arrays are set to it.  The single fits start
// from v = 0: on some of them the guess took more iterations (the
// measurements: docs/design.md, "The square-root Lasso cone programs").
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

