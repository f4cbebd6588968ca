// Least-squares coefficient matrices: every column of X regressed on the
// other columns by least squares, on all of them (moderate_B) or on a
// prescribed support (selective_OLS_B), and the penalty level derived from the
// least-squares residuals of all columns (largestLambda).
//
// All regressions share one Gram matrix G = Xs'Xs of the equilibrated data
// Xs = X diag(1/s) (every column scaled to unit norm, so that data of any
// magnitude give the same, representable G).  When G is well conditioned, the
// regressions of all columns on the others follow from its inverse: with
// Omega = G^{-1}, the negated coefficients of regression j are
// Omega(i, j) / Omega(j, j).  Otherwise every regression solves its own
// system on its principal submatrix of G, with its own condition check.
// Coefficients of the scaled problem map back by B(i, j) = Bs(i, j) s_j / s_i.
#include "prexa.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const int kIncOne = 1;
const double kOne = 1.0, kZero = 0.0, kMinusOne = -1.0;

// A Gram matrix whose reciprocal condition estimate (1-norm) falls below the
// machine epsilon is numerically singular, as base R's solve() decides: its
// regression gets NaN coefficients.
const double kMinRcond = DBL_EPSILON;

// The shared inverse serves all regressions when the reciprocal condition
// estimate of the full Gram matrix is at least kSharedMargin * p * epsilon.
// No regression is then numerically singular: the Gram matrix of each is a
// principal submatrix of G, never worse conditioned in the 2-norm, and the
// margin covers the gap between 1-norm estimates of orders p and p - 1.
// Measured on near-collinear data up to condition 1e13, the shared inverse is
// as accurate as solving each regression on its own (the errors of both grow
// with the condition of the same normal equations).
const double kSharedMargin = 100.0;
// With Theta the coefficients come from the shared inverse by a correction
// whose errors grow with the condition of the full G, not of each
// regression's own: there the shared inverse needs at least this reciprocal
// condition, which keeps half the working precision or more.
const double kSharedRcondTheta = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)

// A residual whose norm is below this fraction of the norm of its response is
// rounding noise: the response is reproduced exactly by its regressors, and
// its sum of squares is 0 but for rounding.  Rounding residuals of exact fits
// grow with the condition of the Gram matrix, hence half the working
// precision rather than a few ulps.
const double kExactFit = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)

// Floating-point operations between two looks for a user interrupt.
const double kInterruptEvery = 2e7;

}  // namespace

// Column j of B: the p - 1 coefficients of regression j, given in the order
// of the remaining columns of X, written around a 1 at row j.
void place_around_diagonal(const double *coef, int p, int j, double *Bj) {
  for (int i = 0; i < j; i++) Bj[i] = coef[i];
  Bj[j] = 1.0;
  for (int i = j + 1; i < p; i++) Bj[i] = coef[i - 1];
}

namespace {

// Outcomes of the computations below: a count of singular regressions (>= 0)
// or one of these.
const int kOutOfMemory = -1;
const int kInterrupted = -2;

enum LsOutcome { LS_OK, LS_SINGULAR, LS_NONFINITE };

// Counts work done on R's thread and looks for a user interrupt once enough
// has been done since the last look.
struct InterruptClock {
  double work;
};

bool interrupted(InterruptClock *clock, double flops) {
  clock->work += flops;
  if (clock->work < kInterruptEvery) return false;
  clock->work = 0.0;
  return interrupt_pending();
}

// ---------------------------------------------------------------------------
// Equilibration
// ---------------------------------------------------------------------------

// s_j = ||X_j||_2: the plain sum of squares where it is safely inside the
// range of doubles, BLAS's norm (which avoids overflow and underflow)
// otherwise.  A zero column keeps the scale 1; a column whose norm is not
// representable is scaled by its largest magnitude.  Columns with NaN get some
// scale and stay NaN when scaled.
// x'y with four partial sums, whose independent additions run in parallel.
double inner_product(const double *x, const double *y, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; i++) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

double column_scale(const double *x, int n) {
  const double ss = inner_product(x, x, n);
  if (ss >= 1e-280 && ss <= 1e280) return std::sqrt(ss);
  const double s = F77_CALL(dnrm2)(&n, x, &kIncOne);
  if (std::isfinite(s) && s > 0.0) return s;
  double big = 0.0;
  for (int i = 0; i < n; i++) {
    const double a = std::fabs(x[i]);
    if (a > big) big = a;
  }
  return big > 0.0 ? big : 1.0;
}

// Division by a scale as a product with its reciprocal, which is faster; the
// reciprocal of a scale below the smallest normal number is not representable,
// then the column is divided.
void scale_column(const double *x, int n, double s, double *dest, ptrdiff_t stride) {
  const double inv = 1.0 / s;
  if (std::isfinite(inv)) {
    for (int i = 0; i < n; i++) dest[stride * i] = x[i] * inv;
  } else {
    for (int i = 0; i < n; i++) dest[stride * i] = x[i] / s;
  }
}

// The column scales of X.
void column_scales(const double *X, int n, int p, double *scale) {
  for (int j = 0; j < p; j++) scale[j] = column_scale(X + (ptrdiff_t)n * j, n);
}

// Xs = X diag(1/scale), n x p.
void equilibrate(const double *X, int n, int p, const double *scale, double *Xs) {
  for (int j = 0; j < p; j++)
    scale_column(X + (ptrdiff_t)n * j, n, scale[j], Xs + (ptrdiff_t)n * j, 1);
}

// Xt = (X diag(1/scale))', p x n.  The Gram matrix and the cross products are
// formed from the transpose: as C = Xt Xt', reference BLAS runs them in its
// faster (column-update) loop order.  Copied in blocks of rows of X so that
// the writes stay in cache.
void equilibrate_transposed(const double *X, int n, int p, const double *scale,
                            double *Xt) {
  const int block = 64;
  for (int i0 = 0; i0 < n; i0 += block) {
    const int i1 = i0 + block < n ? i0 + block : n;
    for (int j = 0; j < p; j++)
      scale_column(X + (ptrdiff_t)n * j + i0, i1 - i0, scale[j],
                   Xt + j + (ptrdiff_t)p * i0, p);
  }
}

// ||X_j / s_j||_2: 1 but for a zero column or a column whose norm is not
// representable.
double scaled_norm(const double *x, int n, double s) {
  double ss = 0.0;
  for (int i = 0; i < n; i++) {
    const double v = x[i] / s;
    ss += v * v;
  }
  return std::sqrt(ss);
}

// Ys = (X - Theta) diag(1/scale): the responses of the scaled regressions.
void scaled_responses(const double *X, const double *Theta, int n, int p,
                      const double *scale, double *Ys) {
  for (int j = 0; j < p; j++) {
    const ptrdiff_t off = (ptrdiff_t)n * j;
    for (int i = 0; i < n; i++) Ys[off + i] = (X[off + i] - Theta[off + i]) / scale[j];
  }
}

// The full symmetric p x p Gram matrix G = Xt Xt' (both triangles).
// Accumulated over blocks of observations whose columns of Xt stay in cache
// (the sums are taken in the same order as by one call).
void gram_matrix(const double *Xt, int n, int p, double *G) {
  const int block = 64;
  for (int i0 = 0; i0 < n; i0 += block) {
    const int m = i0 + block < n ? block : n - i0;
    const double *beta = i0 == 0 ? &kZero : &kOne;
    F77_CALL(dsyrk)("U", "N", &p, &m, &kOne, Xt + (ptrdiff_t)p * i0, &p, beta, G,
                    &p FCONE FCONE);
  }
  for (int c = 0; c < p; c++)
    for (int i = c + 1; i < p; i++) G[i + (ptrdiff_t)p * c] = G[c + (ptrdiff_t)p * i];
}

// R = Xs Bs (n x p) from the transposed scaled data Xt, plus beta R on entry.
// Formed as X (diag(1/scale) Bs), the faster loop order of reference BLAS,
// unless a reciprocal scale is not representable (data near the underflow
// threshold).  M is p x p scratch.
void scaled_residuals(const double *X, const double *Xt, int n, int p,
                      const double *scale, const double *Bs, double beta,
                      double *M, double *R) {
  bool representable = true;
  for (int i = 0; i < p && representable; i++)
    representable = std::isfinite(1.0 / scale[i]);
  if (!representable) {
    F77_CALL(dgemm)("T", "N", &n, &p, &p, &kOne, Xt, &p, Bs, &p, &beta, R, &n
                    FCONE FCONE);
    return;
  }
  for (int j = 0; j < p; j++)
    for (int i = 0; i < p; i++)
      M[i + (ptrdiff_t)p * j] = Bs[i + (ptrdiff_t)p * j] / scale[i];
  F77_CALL(dgemm)("N", "N", &n, &p, &p, &kOne, X, &n, M, &p, &beta, R, &n
                  FCONE FCONE);
}

// B(i, j) = Bs(i, j) s_j / s_i off the diagonal, in place; the diagonal is 1.
void unscale_coefficients(double *B, int p, const double *scale) {
  for (int j = 0; j < p; j++) {
    double *Bj = B + (ptrdiff_t)p * j;
    for (int i = 0; i < p; i++)
      if (i != j) Bj[i] *= scale[j] / scale[i];
  }
}

// Systems up to this order are solved by the plain loops below rather than
// through LAPACK, whose call overhead dominates at the support sizes of
// sparse graphs.
const int kSmallSystem = 16;

// Solves R'R x = b in place, R upper triangular (k x k, leading dimension k).
void cholesky_substitute(const double *R, int k, double *x) {
  for (int i = 0; i < k; i++) {
    const double *Ri = R + (ptrdiff_t)k * i;
    double s = x[i];
    for (int l = 0; l < i; l++) s -= Ri[l] * x[l];
    x[i] = s / Ri[i];
  }
  for (int i = k - 1; i >= 0; i--) {
    double s = x[i];
    for (int l = i + 1; l < k; l++) s -= R[i + (ptrdiff_t)k * l] * x[l];
    x[i] = s / R[i + (ptrdiff_t)k * i];
  }
}

// A small Gram matrix A (upper triangle used, finite) and right-hand side b:
// A = R'R by Cholesky in place, and b <- A^{-1} b when A is numerically
// nonsingular: every pivot positive (as LAPACK's dpotrf decides) and the
// reciprocal condition number 1 / (||A||_1 ||A^{-1}||_1) at least kMinRcond.
// Here ||A^{-1}||_1 is computed exactly, column by column, where LAPACK's
// dpocon estimates it from below.  False leaves b to the caller.  work holds
// k doubles.
bool small_cholesky_solve(double *A, int k, double *b, double *work) {
  double anorm = 0.0;
  for (int c = 0; c < k; c++) {
    double sum = 0.0;
    for (int r = 0; r <= c; r++) sum += std::fabs(A[r + (ptrdiff_t)k * c]);
    for (int r = c + 1; r < k; r++) sum += std::fabs(A[c + (ptrdiff_t)k * r]);
    if (sum > anorm) anorm = sum;
  }
  for (int j = 0; j < k; j++) {
    double *Aj = A + (ptrdiff_t)k * j;
    for (int i = 0; i < j; i++) {
      const double *Ai = A + (ptrdiff_t)k * i;
      double s = Aj[i];
      for (int l = 0; l < i; l++) s -= Ai[l] * Aj[l];
      Aj[i] = s / Ai[i];
    }
    double s = Aj[j];
    for (int l = 0; l < j; l++) s -= Aj[l] * Aj[l];
    if (!(s > 0.0)) return false;
    Aj[j] = std::sqrt(s);
  }
  double ainvnorm = 0.0;
  for (int j = 0; j < k; j++) {
    for (int i = 0; i < k; i++) work[i] = i == j ? 1.0 : 0.0;
    cholesky_substitute(A, k, work);
    double sum = 0.0;
    for (int i = 0; i < k; i++) sum += std::fabs(work[i]);
    if (sum > ainvnorm) ainvnorm = sum;
  }
  if (!(1.0 / anorm / ainvnorm >= kMinRcond)) return false;
  cholesky_substitute(A, k, b);
  return true;
}

// ---------------------------------------------------------------------------
// One regression: the k x k Gram matrix A of its regressors (upper triangle
// used) and the right-hand side b.  Solves A x = b in place by Cholesky when A
// is numerically nonsingular; otherwise b becomes NaN.  work holds 3k
// doubles, iwork k ints.
// ---------------------------------------------------------------------------
LsOutcome gram_solve(double *A, int k, double *b, double *work, int *iwork) {
  if (k < 1) return LS_OK;
  LsOutcome outcome = LS_OK;
  bool finite = all_finite(b, (size_t)k);
  for (int c = 0; c < k && finite; c++)
    finite = all_finite(A + (ptrdiff_t)k * c, (size_t)c + 1);
  int info = 0;
  if (!finite) {
    outcome = LS_NONFINITE;
  } else if (k <= kSmallSystem) {
    if (!small_cholesky_solve(A, k, b, work)) outcome = LS_SINGULAR;
  } else {
    // the norm of A itself, taken before the factorisation overwrites it
    const double anorm = F77_CALL(dlansy)("1", "U", &k, A, &k, work FCONE FCONE);
    F77_CALL(dpotrf)("U", &k, A, &k, &info FCONE);
    if (info != 0) {
      outcome = LS_SINGULAR;
    } else {
      double rcond = 0.0;
      F77_CALL(dpocon)("U", &k, A, &k, &anorm, &rcond, work, iwork, &info FCONE);
      if (!(rcond >= kMinRcond)) outcome = LS_SINGULAR;
    }
  }
  if (outcome != LS_OK) {
    for (int i = 0; i < k; i++) b[i] = R_NaN;
    return outcome;
  }
  if (k > kSmallSystem) F77_CALL(dpotrs)("U", &k, &kIncOne, A, &k, b, &k, &info FCONE);
  return LS_OK;
}

// The Cholesky factor U of G (G = U'U, upper triangle of U; the strict lower
// triangle is left as scratch) and its reciprocal condition estimate in
// *rcond; false when G is not numerically positive definite.  Factored as
// G = L L' and transposed: reference LAPACK's lower factorisation runs BLAS in
// its faster loop orders.
bool gram_cholesky(const double *G, int p, double *U, double *rcond,
                   double *work, int *iwork) {
  const ptrdiff_t pp = p;
  std::memcpy(U, G, (size_t)p * (size_t)p * sizeof(double));
  const double anorm = F77_CALL(dlansy)("1", "L", &p, U, &p, work FCONE FCONE);
  int info = 0;
  F77_CALL(dpotrf)("L", &p, U, &p, &info FCONE);
  if (info != 0) return false;
  for (int c = 0; c < p; c++)
    for (int i = c + 1; i < p; i++) U[c + pp * i] = U[i + pp * c];
  *rcond = 0.0;
  F77_CALL(dpocon)("U", &p, U, &p, &anorm, rcond, work, iwork, &info FCONE);
  return true;
}

// Omega = G^{-1} = U^{-1} U^{-T} (full symmetric) from Omega holding U^{-1}
// in its upper triangle.
bool inverse_from_factor_inverse(int p, double *Omega) {
  int info = 0;
  F77_CALL(dlauum)("U", &p, Omega, &p, &info FCONE);
  if (info != 0) return false;
  for (int c = 0; c < p; c++)
    for (int i = c + 1; i < p; i++)
      Omega[i + (ptrdiff_t)p * c] = Omega[c + (ptrdiff_t)p * i];
  return true;
}

// Omega = G^{-1} (full symmetric) when G is positive definite with a
// reciprocal condition estimate of at least min_rcond; false otherwise.
bool shared_inverse(const double *G, int p, double min_rcond, double *Omega,
                    double *work, int *iwork) {
  double rcond = 0.0;
  if (!gram_cholesky(G, p, Omega, &rcond, work, iwork)) return false;
  if (!(rcond >= min_rcond)) return false;
  int info = 0;
  F77_CALL(dtrtri)("U", "N", &p, Omega, &p, &info FCONE FCONE);
  if (info != 0) return false;
  return inverse_from_factor_inverse(p, Omega);
}

// Negated coefficients of the regressions of every column on all the others
// from Omega = G^{-1}: Bs(:, j) = Omega(:, j) / Omega(j, j).
void coefficients_from_inverse(const double *Omega, int p, double *Bs) {
  const ptrdiff_t pp = p;
  for (int j = 0; j < p; j++) {
    const double d = Omega[j + pp * j];
    for (int i = 0; i < p; i++) Bs[i + pp * j] = Omega[i + pp * j] / d;
    Bs[j + pp * j] = 1.0;
  }
}

// Scratch of the regressions of every column on all the others.
struct AllWork {
  double *Omega;  // p x p: the shared inverse, or one regression's Gram matrix
  double *rhs;    // p: right-hand side of one regression
  double *work;   // 3p: norm and condition estimate
  int *iwork;     // p
};

void all_work_free(AllWork *w) {
  std::free(w->Omega);
  std::free(w->rhs);
  std::free(w->work);
  std::free(w->iwork);
  std::memset(w, 0, sizeof(*w));
}

bool all_work_alloc(AllWork *w, int p) {
  const size_t pp = (size_t)p;
  w->Omega = alloc_doubles(pp * pp);
  w->rhs = alloc_doubles(pp);
  w->work = alloc_doubles(3 * pp);
  w->iwork = alloc_ints(pp);
  if (w->Omega && w->rhs && w->work && w->iwork) return true;
  all_work_free(w);
  return false;
}

// Negated coefficients Bs (p x p, the layout of B: 1 on the diagonal) of the
// scaled regressions of every column of Xs on all the others.  G is the full
// Gram matrix.  C = Xs'Ys holds the cross products with the responses Ys, or
// is null when the responses are the columns of Xs themselves (C = G); C is
// overwritten.  Returns the number of singular regressions, kInterrupted or
// kOutOfMemory.  per_column forces every regression onto its own system.
int all_regressions(const double *G, double *C, int n, int p, bool per_column,
                    double *Bs) {
  const ptrdiff_t pp = p;
  // With more regressors than observations, every regression is singular.
  if (n < p - 1) {
    for (ptrdiff_t e = 0; e < pp * pp; e++) Bs[e] = R_NaN;
    for (int j = 0; j < p; j++) Bs[j + pp * j] = 1.0;
    return p;
  }
  AllWork w;
  if (!all_work_alloc(&w, p)) return kOutOfMemory;
  if (interrupt_pending()) {
    all_work_free(&w);
    return kInterrupted;
  }

  const double min_rcond =
      C ? std::fmax(kSharedRcondTheta, kSharedMargin * p * DBL_EPSILON)
        : kSharedMargin * p * DBL_EPSILON;
  if (!per_column && shared_inverse(G, p, min_rcond, w.Omega, w.work, w.iwork)) {
    const double *Om = w.Omega;
    if (!C) {
      coefficients_from_inverse(Om, p, Bs);
    } else {
      // (G_{-j,-j})^{-1} = Omega_{-j,-j} - Omega_{-j,j} Omega_{j,-j} / Omega_jj,
      // so with c = C(:, j) and its entry j set to 0, u = Omega c, the
      // coefficients of regression j are u_{-j} - Omega_{-j,j} u_j / Omega_jj.
      for (int j = 0; j < p; j++) C[j + pp * j] = 0.0;
      F77_CALL(dsymm)("L", "U", &p, &p, &kOne, Om, &p, C, &p, &kZero, Bs, &p
                      FCONE FCONE);
      for (int j = 0; j < p; j++) {
        double *Bj = Bs + pp * j;
        const double *Omj = Om + pp * j;
        const double uj = Bj[j];
        for (int i = 0; i < p; i++) Bj[i] = Omj[i] * (uj / Omj[j]) - Bj[i];
        Bj[j] = 1.0;
      }
    }
    all_work_free(&w);
    return 0;
  }

  // every regression on its own principal submatrix of G
  const int k = p - 1;
  const double *rhs_source = C ? C : G;
  InterruptClock clock = {0.0};
  int singular = 0;
  for (int j = 0; j < p; j++) {
    double *A = w.Omega;
    for (int c = 0, cc = 0; c < p; c++) {
      if (c == j) continue;
      const double *Gc = G + pp * c;
      double *Ac = A + (ptrdiff_t)k * cc++;
      for (int i = 0, ii = 0; i < p; i++)
        if (i != j) Ac[ii++] = Gc[i];
    }
    const double *r = rhs_source + pp * j;
    for (int i = 0, ii = 0; i < p; i++)
      if (i != j) w.rhs[ii++] = r[i];
    if (gram_solve(A, k, w.rhs, w.work, w.iwork) == LS_SINGULAR) singular++;
    for (int i = 0; i < k; i++) w.rhs[i] = -w.rhs[i];
    place_around_diagonal(w.rhs, p, j, Bs + pp * j);
    if (interrupted(&clock, (double)k * k * k / 3.0 + (double)p * p)) {
      all_work_free(&w);
      return kInterrupted;
    }
  }
  all_work_free(&w);
  return singular;
}

// ---------------------------------------------------------------------------
// The computations; each returns the number of singular regressions, or
// kOutOfMemory / kInterrupted (then it holds nothing).
// ---------------------------------------------------------------------------

// Every element of B is written; t (p values) only when Theta is given.
int fill_moderate_B(const double *X, const double *Theta, int n, int p,
                    bool per_column, double *B, double *t) {
  const size_t np = (size_t)n * (size_t)p, pp = (size_t)p * (size_t)p;
  if (!all_finite(X, np)) {
    // every regression has the non-finite column as a regressor or response
    for (size_t e = 0; e < pp; e++) B[e] = R_NaN;
    for (int j = 0; j < p; j++) B[j + (ptrdiff_t)p * j] = 1.0;
    if (Theta)
      for (int j = 0; j < p; j++) t[j] = R_NaN;
    return 0;
  }
  double *scale = alloc_doubles((size_t)p);
  double *Xt = alloc_doubles(np);
  double *G = alloc_doubles(pp);
  double *Ys = Theta ? alloc_doubles(np) : nullptr;
  double *C = Theta ? alloc_doubles(pp) : nullptr;
  int result = kOutOfMemory;
  if (scale && Xt && G && (!Theta || (Ys && C))) {
    column_scales(X, n, p, scale);
    equilibrate_transposed(X, n, p, scale, Xt);
    gram_matrix(Xt, n, p, G);
    if (Theta) {
      scaled_responses(X, Theta, n, p, scale, Ys);
      F77_CALL(dgemm)("N", "N", &p, &p, &n, &kOne, Xt, &p, Ys, &n, &kZero, C, &p
                      FCONE FCONE);
    }
    result = all_regressions(G, C, n, p, per_column, B);
    if (result >= 0 && Theta) {
      // residuals Xs Bs(:, j) - Theta_j / s_j of the scaled regressions
      for (int j = 0; j < p; j++) {
        const ptrdiff_t off = (ptrdiff_t)n * j;
        for (int i = 0; i < n; i++) Ys[off + i] = Theta[off + i] / scale[j];
      }
      scaled_residuals(X, Xt, n, p, scale, B, -1.0, C, Ys);
      for (int j = 0; j < p; j++)
        t[j] = scale[j] * F77_CALL(dnrm2)(&n, Ys + (ptrdiff_t)n * j, &kIncOne);
    }
    if (result >= 0) unscale_coefficients(B, p, scale);
  }
  std::free(scale);
  std::free(Xt);
  std::free(G);
  std::free(Ys);
  std::free(C);
  return result;
}

// Support of regression i: the rows j != i of column i of S whose entry
// compares unequal to 0.0 (NaN selects, -0.0 does not).
int support_of(const double *S, int p, int i, int *idx) {
  const double *Si = S + (ptrdiff_t)p * i;
  int k = 0;
  for (int j = 0; j < p; j++)
    if (j != i && Si[j] != 0.0) idx[k++] = j;
  return k;
}

// Entries of the Gram matrix of the scaled columns: all of them formed at
// once (known null), or each formed on first use and kept, so that
// regressions on overlapping supports share them.  Formed on use, an entry is
// the inner product of two columns of X over the product of their scales
// (inv_scale null: X holds the scaled columns themselves).
struct GramCache {
  const double *X;          // n x p: the data, or the scaled columns
  const double *inv_scale;  // p reciprocal scales, or null
  double *G;                // p x p
  unsigned char *known;     // p x p: 1 where G holds the entry
  int n, p;
};

double gram_entry(GramCache *c, int a, int b) {
  const ptrdiff_t ab = a + (ptrdiff_t)c->p * b;
  if (c->known && !c->known[ab]) {
    const ptrdiff_t ba = b + (ptrdiff_t)c->p * a;
    double g = inner_product(c->X + (ptrdiff_t)c->n * a, c->X + (ptrdiff_t)c->n * b, c->n);
    if (c->inv_scale) g *= c->inv_scale[a] * c->inv_scale[b];
    c->G[ab] = c->G[ba] = g;
    c->known[ab] = c->known[ba] = 1;
  }
  return c->G[ab];
}

// Inner products of the columns of X themselves are safely representable
// when every scale lies in this range: they then stay within 1e280 in
// magnitude, and products of entries that underflow are negligible against
// the product of the two scales.
const double kRawScaleMin = 1e-140, kRawScaleMax = 1e140;

// B must hold zeros.
int fill_selective_OLS_B(const double *X, const double *S, int n, int p,
                         double *B) {
  int *idx = alloc_ints((size_t)p);
  if (!idx) return kOutOfMemory;
  // Forming all of G at once (one BLAS call) pays when the supports need
  // more inner products than G has.
  int kmax = 0;
  double entries = 0.0;
  for (int i = 0; i < p; i++) {
    const int k = support_of(S, p, i, idx);
    if (k > kmax) kmax = k;
    if (k <= n) entries += 0.5 * k * (k + 3.0);
  }
  const bool all_at_once = entries > 0.5 * p * (p + 1.0);
  const size_t np = (size_t)n * (size_t)p, pp = (size_t)p * (size_t)p;
  const size_t kk = (size_t)kmax;
  double *scale = alloc_doubles((size_t)p);
  double *Xs = alloc_doubles(np);  // transposed when G is formed at once
  double *G = alloc_doubles(pp);
  unsigned char *known =
      all_at_once ? nullptr : static_cast<unsigned char *>(std::calloc(pp, 1));
  double *A = alloc_doubles(kk * kk);
  double *rhs = alloc_doubles(kk);
  double *work = alloc_doubles(3 * kk);
  int *iwork = alloc_ints(kk);
  int result = kOutOfMemory;
  if (scale && Xs && G && (known || all_at_once) && A && rhs && work && iwork) {
    column_scales(X, n, p, scale);
    bool raw = !all_at_once;
    for (int j = 0; j < p && raw; j++)
      raw = scale[j] >= kRawScaleMin && scale[j] <= kRawScaleMax;
    GramCache cache = {Xs, nullptr, G, known, n, p};
    if (all_at_once) {
      equilibrate_transposed(X, n, p, scale, Xs);
      gram_matrix(Xs, n, p, G);
    } else if (raw) {
      // Xs keeps the reciprocal scales
      for (int j = 0; j < p; j++) Xs[j] = 1.0 / scale[j];
      cache.X = X;
      cache.inv_scale = Xs;
    } else {
      equilibrate(X, n, p, scale, Xs);
    }
    InterruptClock clock = {0.0};
    result = 0;
    for (int i = 0; i < p && result >= 0; i++) {
      double *Bi = B + (ptrdiff_t)p * i;
      const int k = support_of(S, p, i, idx);
      Bi[i] = 1.0;
      if (k == 0) continue;
      if (k > n) {
        // more regressors than observations: singular
        result++;
        for (int m = 0; m < k; m++) Bi[idx[m]] = R_NaN;
        continue;
      }
      for (int c = 0; c < k; c++) {
        for (int r = 0; r <= c; r++)
          A[r + (ptrdiff_t)k * c] = gram_entry(&cache, idx[r], idx[c]);
        rhs[c] = gram_entry(&cache, idx[c], i);
      }
      if (gram_solve(A, k, rhs, work, iwork) == LS_SINGULAR) result++;
      for (int m = 0; m < k; m++) Bi[idx[m]] = -rhs[m] * (scale[i] / scale[idx[m]]);
      const double flops =
          (known ? (double)n * k * (k + 3.0) : 0.0) + (double)k * k * k / 3.0;
      if (interrupted(&clock, flops + p)) result = kInterrupted;
    }
  }
  std::free(idx);
  std::free(scale);
  std::free(Xs);
  std::free(G);
  std::free(known);
  std::free(A);
  std::free(rhs);
  std::free(work);
  std::free(iwork);
  return result;
}

// The factored route of largestLambda needs a reciprocal condition of G of at
// least kFactorRcond, and of its second factorisation at least that of G
// over kFactorMargin.  Its rounding errors grow with the condition of G
// somewhat faster than those of the shared inverse (measured: 5e-9 against
// 6e-11 relative at condition 3e9, both 4e-16 on well-conditioned data); the
// bound keeps them below 1e-10.
const double kFactorRcond = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)
const double kFactorMargin = 10.0;

// h_i = sum_j r_ij^2 / s_j for every row i of the scaled data Xs, without
// forming the residuals.  With G = U'U, Omega = G^{-1} = U^{-1} U^{-T} and
// D = diag(Omega), the scaled residuals are r_j = Xs Omega e_j / Omega_jj and
// s_j = 1 / Omega_jj, so h_i = xs_i' M xs_i with M = Omega D^{-1} Omega =
// U^{-1} N U^{-T}, N = A'A, A = D^{-1/2} U^{-1}.  Factoring N = W W' with W
// upper triangular gives M = C C', C = U^{-1} W upper triangular, and h_i is
// the squared norm of row i of Xs C: one triangular product with the data
// instead of a full one.  N's condition follows that of G (it would be G's
// squared only for a wide spread of D); the route is taken when it is within
// kFactorMargin of G's, false otherwise.
// Ui holds U^{-1} (upper triangle, strict lower triangle zero), d = D,
// rcond_G G's reciprocal condition estimate.  Xs (n x p) and A (p x p) are
// scratch, work 3p doubles, iwork p ints; h receives the n row sums.
bool factored_row_sums(const double *Ui, const double *d, double rcond_G,
                       const double *X, int n, int p, const double *scale,
                       double *Xs, double *A, double *work, int *iwork,
                       double *h) {
  const ptrdiff_t pp = p;
  // P N P = Ar Ar' with Ar = P A' P upper triangular (P reverses the order of
  // the indices), which LAPACK's U U' product forms: Ar(i, j) = A(p-1-j, p-1-i)
  for (int j = 0; j < p; j++) {
    const double w = 1.0 / std::sqrt(d[p - 1 - j]);
    for (int i = 0; i <= j; i++)
      A[i + pp * j] = Ui[(p - 1 - j) + pp * (p - 1 - i)] * w;
  }
  int info = 0;
  F77_CALL(dlauum)("U", &p, A, &p, &info FCONE);
  if (info != 0) return false;
  // P N P = L L' (lower factorisation), so that W = P L P
  for (int c = 0; c < p; c++)
    for (int i = c + 1; i < p; i++) A[i + pp * c] = A[c + pp * i];
  const double nnorm = F77_CALL(dlansy)("1", "L", &p, A, &p, work FCONE FCONE);
  F77_CALL(dpotrf)("L", &p, A, &p, &info FCONE);
  if (info != 0) return false;
  double rcond_N = 0.0;
  F77_CALL(dpocon)("L", &p, A, &p, &nnorm, &rcond_N, work, iwork, &info FCONE);
  if (!(rcond_N >= rcond_G / kFactorMargin)) return false;
  // W = P L P into the upper triangle of A (the strict lower triangle of L
  // maps onto the strict upper one, the diagonal is reversed in place), the
  // strict lower triangle cleared
  for (int c = 0; c < p; c++)
    for (int i = c + 1; i < p; i++) {
      A[(p - 1 - i) + pp * (p - 1 - c)] = A[i + pp * c];
    }
  for (int c = 0; c < p; c++)
    for (int i = c + 1; i < p; i++) A[i + pp * c] = 0.0;
  for (int i = 0; i < p / 2; i++) {
    const double t = A[i + pp * i];
    A[i + pp * i] = A[(p - 1 - i) + pp * (p - 1 - i)];
    A[(p - 1 - i) + pp * (p - 1 - i)] = t;
  }
  // C = U^{-1} W in place of W (reference BLAS skips the zeros of W)
  F77_CALL(dtrmm)("L", "U", "N", "N", &p, &p, &kOne, Ui, &p, A, &p
                  FCONE FCONE FCONE FCONE);
  // Xs C as Xs (C')' with C' in the lower triangle: the fastest loop order of
  // reference BLAS's triangular product
  for (int c = 0; c < p; c++)
    for (int i = c + 1; i < p; i++) A[i + pp * c] = A[c + pp * i];
  equilibrate(X, n, p, scale, Xs);
  F77_CALL(dtrmm)("R", "L", "T", "N", &n, &p, &kOne, A, &p, Xs, &n
                  FCONE FCONE FCONE FCONE);
  for (int i = 0; i < n; i++) h[i] = 0.0;
  for (int j = 0; j < p; j++) {
    const double *f = Xs + (ptrdiff_t)n * j;
    for (int i = 0; i < n; i++) h[i] += f[i] * f[i];
  }
  return true;
}

struct LambdaCounts {
  int singular;   // regressions with a singular Gram matrix
  int exact_fit;  // columns reproduced exactly by the others
};

// Scratch of largestLambda.
struct LambdaWork {
  double *scale;  // p
  double *Xt;     // p x n: the transposed scaled data, then scratch
  double *G;      // p x p
  double *U;      // p x p: Cholesky factor, its inverse, Omega
  double *Bs;     // p x p
  double *work;   // 3p
  int *iwork;     // p
  double *d;      // p: diag(Omega)
  double *h;      // n: row sums
};

void lambda_work_free(LambdaWork *w) {
  std::free(w->scale);
  std::free(w->Xt);
  std::free(w->G);
  std::free(w->U);
  std::free(w->Bs);
  std::free(w->work);
  std::free(w->iwork);
  std::free(w->d);
  std::free(w->h);
  std::memset(w, 0, sizeof(*w));
}

bool lambda_work_alloc(LambdaWork *w, int n, int p) {
  const size_t pp = (size_t)p * (size_t)p;
  w->scale = alloc_doubles((size_t)p);
  w->Xt = alloc_doubles((size_t)n * (size_t)p);
  w->G = alloc_doubles(pp);
  w->U = alloc_doubles(pp);
  w->Bs = alloc_doubles(pp);
  w->work = alloc_doubles(3 * (size_t)p);
  w->iwork = alloc_ints((size_t)p);
  w->d = alloc_doubles((size_t)p);
  w->h = alloc_doubles((size_t)n);
  if (w->scale && w->Xt && w->G && w->U && w->Bs && w->work && w->iwork &&
      w->d && w->h)
    return true;
  lambda_work_free(w);
  return false;
}

// lambda^2 from the residuals R = Xs Bs of all regressions: each column of
// squared residuals scaled to sum 1, the largest row sum.  Counts the exact
// fits.  Returns 0 or kOutOfMemory.
int lambda_from_coefficients(const double *X, int n, int p, LambdaWork *w,
                             double *lambda2, LambdaCounts *counts) {
  const size_t nn = (size_t)n, np = nn * (size_t)p;
  double *F = alloc_doubles(np);
  if (!F) return kOutOfMemory;
  // residuals Xs Bs of all regressions, squared
  scaled_residuals(X, w->Xt, n, p, w->scale, w->Bs, 0.0, w->G, F);
  for (size_t e = 0; e < np; e++) F[e] *= F[e];
  // residual sums of squares; exact fits; each column scaled to sum 1
  for (int j = 0; j < p; j++) {
    double *Fj = F + nn * (size_t)j;
    double sum = 0.0;
    for (size_t i = 0; i < nn; i++) sum += Fj[i];
    const double xnorm = scaled_norm(X + nn * (size_t)j, n, w->scale[j]);
    if (std::sqrt(sum) <= kExactFit * xnorm) counts->exact_fit++;
    for (size_t i = 0; i < nn; i++) Fj[i] /= sum;
  }
  *lambda2 = F77_CALL(dlange)("I", &n, &p, F, &n, w->h FCONE);
  std::free(F);
  return 0;
}

// lambda^2 from the residuals of all regressions formed with the shared
// factor: Xs Omega = Xs U^{-1} U^{-T}, as (U^{-1} (U^{-T} Xt))' by two
// triangular products in place of Xt (the faster loop orders of reference
// BLAS), r_j = Xs Omega e_j / Omega_jj.  Each column of squared residuals
// scaled to sum 1, the largest row sum.  Counts the exact fits.  Ui holds
// U^{-1} (upper triangle, strict lower triangle zero), d = diag(Omega); L is
// p x p scratch, ss p doubles.
double lambda_from_factor_inverse(const double *Ui, const double *d,
                                  const double *X, int n, int p,
                                  const double *scale, double *Xt, double *L,
                                  double *ss, double *h, LambdaCounts *counts) {
  const ptrdiff_t pp = p;
  std::memset(L, 0, (size_t)p * (size_t)p * sizeof(double));
  for (int c = 0; c < p; c++)
    for (int i = c; i < p; i++) L[i + pp * c] = Ui[c + pp * i];
  F77_CALL(dtrmm)("L", "L", "N", "N", &p, &n, &kOne, L, &p, Xt, &p
                  FCONE FCONE FCONE FCONE);
  F77_CALL(dtrmm)("L", "U", "N", "N", &p, &n, &kOne, Ui, &p, Xt, &p
                  FCONE FCONE FCONE FCONE);
  // column i of Xt: row i of Xs Omega, r_ij = Xt(j, i) / d_j; with
  // ss_j = sum_i Xt(j, i)^2, the residual sum of squares is ss_j / d_j^2 and
  // r_ij^2 / s_j = Xt(j, i)^2 / ss_j
  for (int j = 0; j < p; j++) ss[j] = 0.0;
  for (int i = 0; i < n; i++) {
    const double *f = Xt + pp * i;
    for (int j = 0; j < p; j++) ss[j] += f[j] * f[j];
  }
  for (int j = 0; j < p; j++) {
    const double xnorm = scaled_norm(X + (ptrdiff_t)n * j, n, scale[j]);
    if (std::sqrt(ss[j]) / d[j] <= kExactFit * xnorm) counts->exact_fit++;
  }
  double lambda2 = 0.0;
  for (int i = 0; i < n; i++) {
    const double *f = Xt + pp * i;
    double sum = 0.0;
    for (int j = 0; j < p; j++) sum += f[j] * f[j] / ss[j];
    h[i] = sum;
    if (sum > lambda2) lambda2 = sum;
  }
  return lambda2;
}

// lambda = sqrt(max_i sum_j r_ij^2 / s_j), r_j the least-squares residual of
// column j on the others and s_j its sum of squares.  Each column of the
// squared residuals is scaled to sum 1, so the residuals of the equilibrated
// regressions serve.  NaN when a regression is singular or a column is
// reproduced exactly.  Returns 0, kOutOfMemory or kInterrupted.
//
// Routes, as the condition of G allows: the factored row sums (well
// conditioned), the residuals from the shared inverse (rcond at least
// kSharedMargin p epsilon), every regression on its own system (otherwise).
int compute_largest_lambda(const double *X, int n, int p, bool per_column,
                           double *lambda, LambdaCounts *counts) {
  const size_t nn = (size_t)n, np = nn * (size_t)p;
  const ptrdiff_t pp = p;
  counts->singular = 0;
  counts->exact_fit = 0;
  if (!all_finite(X, np)) {
    *lambda = R_NaN;
    return 0;
  }
  LambdaWork w;
  if (!lambda_work_alloc(&w, n, p)) return kOutOfMemory;
  column_scales(X, n, p, w.scale);
  equilibrate_transposed(X, n, p, w.scale, w.Xt);
  gram_matrix(w.Xt, n, p, w.G);
  if (interrupt_pending()) {
    lambda_work_free(&w);
    return kInterrupted;
  }

  // the shared factor, when G is well enough conditioned
  double rcond = 0.0;
  int info = 0;
  bool shared = !per_column && n >= p &&
                gram_cholesky(w.G, p, w.U, &rcond, w.work, w.iwork) &&
                rcond >= kSharedMargin * p * DBL_EPSILON;
  if (shared) {
    F77_CALL(dtrtri)("U", "N", &p, w.U, &p, &info FCONE FCONE);
    shared = info == 0;
  }
  int result = 0;
  double lambda2 = 0.0;
  if (shared) {
    // U holds U^{-1}; diag(Omega) = its squared row norms
    for (int j = 0; j < p; j++) w.d[j] = 0.0;
    for (int c = 0; c < p; c++) {
      double *Uc = w.U + pp * c;
      for (int i = 0; i <= c; i++) w.d[i] += Uc[i] * Uc[i];
      for (int i = c + 1; i < p; i++) Uc[i] = 0.0;
    }
    if (rcond >= kFactorRcond &&
        factored_row_sums(w.U, w.d, rcond, X, n, p, w.scale, w.Xt, w.Bs, w.work,
                          w.iwork, w.h)) {
      // the residual norm of scaled regression j is 1 / sqrt(Omega_jj)
      for (int j = 0; j < p; j++) {
        const double xnorm = scaled_norm(X + nn * (size_t)j, n, w.scale[j]);
        if (1.0 / std::sqrt(w.d[j]) <= kExactFit * xnorm) counts->exact_fit++;
      }
      for (int i = 0; i < n; i++)
        if (w.h[i] > lambda2) lambda2 = w.h[i];
    } else {
      lambda2 = lambda_from_factor_inverse(w.U, w.d, X, n, p, w.scale, w.Xt,
                                           w.Bs, w.work, w.h, counts);
    }
  }
  if (!shared) {
    result = all_regressions(w.G, nullptr, n, p, true, w.Bs);
    if (result >= 0) {
      counts->singular = result;
      result = lambda_from_coefficients(X, n, p, &w, &lambda2, counts);
    }
  }
  if (result == 0)
    *lambda = counts->singular > 0 || counts->exact_fit > 0 ? R_NaN
                                                            : std::sqrt(lambda2);
  lambda_work_free(&w);
  return result;
}

// Checks shared by the three routines, all before anything is allocated.
void coef_dims(SEXP X, int *n, int *p) {
  data_dims(X, "X", n, p);
  if (*n < 1) arg_error("X", "must have at least one row");
  if (*p < 1) arg_error("X", "must have at least one column");
  check_int_product(*p, *p, "the p x p coefficient matrix of 'X'");
}

// Raises the R error of a failed computation (everything is released).
void raise_failure(int outcome, const char *routine) {
  if (outcome == kInterrupted) interrupted_error(routine);
  if (outcome < 0) memory_error(routine);
}

// ---------------------------------------------------------------------------
// Host-routine bodies; the exported routines and the internal entries of the
// R layer (which also reports the counts) share them.
// ---------------------------------------------------------------------------

SEXP moderate_B_result(SEXP X_, SEXP Theta_, bool per_column, int *singular) {
  int n, p;
  coef_dims(X_, &n, &p);
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  SEXP t_ = PROTECT(Rf_allocVector(REALSXP, p));
  double *B = REAL(B_), *t = REAL(t_);
  *singular = fill_moderate_B(REAL(X_), Theta, n, p, per_column, B, t);
  raise_failure(*singular, "moderate_B");
  if (!Theta)
    for (int j = 0; j < p; j++) t[j] = NA_REAL;

  const char *names[] = {"B", "t"};
  const SEXP values[] = {B_, t_};
  fill_list(result, names, values, 2);
  UNPROTECT(3);
  return result;
}

SEXP selective_OLS_B_result(SEXP X_, SEXP S_, int *singular) {
  int n, p;
  coef_dims(X_, &n, &p);
  const double *S = real_matrix(S_, "S", p, p);

  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  double *B = REAL(B_);
  std::memset(B, 0, (size_t)p * (size_t)p * sizeof(double));
  *singular = fill_selective_OLS_B(REAL(X_), S, n, p, B);
  raise_failure(*singular, "selective_OLS_B");
  UNPROTECT(1);
  return B_;
}

SEXP largestLambda_result(SEXP X_, bool per_column, LambdaCounts *counts) {
  int n, p;
  coef_dims(X_, &n, &p);

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  raise_failure(compute_largest_lambda(REAL(X_), n, p, per_column, REAL(result),
                                       counts),
                "largestLambda");
  UNPROTECT(1);
  return result;
}

// list(result = <the routine's own result>, <count names> = counts...)
SEXP with_counts(SEXP result, const char *const *names, const int *values,
                 int k) {
  PROTECT(result);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k + 1));
  SET_VECTOR_ELT(out, 0, result);
  for (int i = 0; i < k; i++) SET_VECTOR_ELT(out, i + 1, new_int_scalar(values[i]));
  const char *all[3] = {"result", nullptr, nullptr};
  for (int i = 0; i < k && i < 2; i++) all[i + 1] = names[i];
  set_list_names(out, all, k + 1);
  UNPROTECT(2);
  return out;
}

SEXP moderate_B_with_counts(SEXP X, SEXP Theta, bool per_column) {
  int singular;
  SEXP result = moderate_B_result(X, Theta, per_column, &singular);
  const char *names[] = {"singular"};
  return with_counts(result, names, &singular, 1);
}

SEXP largestLambda_with_counts(SEXP X, bool per_column) {
  LambdaCounts counts;
  SEXP result = largestLambda_result(X, per_column, &counts);
  const char *names[] = {"singular", "exact_fit"};
  const int values[] = {counts.singular, counts.exact_fit};
  return with_counts(result, names, values, 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

extern "C" SEXP moderate_B(SEXP X, SEXP Theta) {
  int singular;
  return moderate_B_result(X, Theta, false, &singular);
}

extern "C" SEXP selective_OLS_B(SEXP X, SEXP S) {
  int singular;
  return selective_OLS_B_result(X, S, &singular);
}

extern "C" SEXP largestLambda(SEXP X) {
  LambdaCounts counts;
  return largestLambda_result(X, false, &counts);
}

// Internal .Call entries of the R functions: the routine's result together
// with the counts that the R functions turn into warnings.
extern "C" SEXP prexa_moderate_B(SEXP X, SEXP Theta) {
  return moderate_B_with_counts(X, Theta, false);
}

extern "C" SEXP prexa_selective_OLS_B(SEXP X, SEXP S) {
  int singular;
  SEXP result = selective_OLS_B_result(X, S, &singular);
  const char *names[] = {"singular"};
  return with_counts(result, names, &singular, 1);
}

extern "C" SEXP prexa_largestLambda(SEXP X) {
  return largestLambda_with_counts(X, false);
}

// The same with every regression solved on its own system, whatever the
// condition of the full Gram matrix (for the tests: the careful route that
// ill-conditioned data take).
extern "C" SEXP prexa_moderate_B_per_column(SEXP X, SEXP Theta) {
  return moderate_B_with_counts(X, Theta, true);
}

extern "C" SEXP prexa_largestLambda_per_column(SEXP X) {
  return largestLambda_with_counts(X, true);
}
