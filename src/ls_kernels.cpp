// Kernels of the least-squares unit (see ls.h): equilibration, the Gram
// matrix, the residuals of the scaled regressions and the solves of their
// normal equations.
#include "ls.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

bool interrupted(InterruptClock *clock, double flops) {
  clock->work += flops;
  if (clock->work < kInterruptEvery) return false;
  clock->work = 0.0;
  return interrupt_pending();
}


// ---------------------------------------------------------------------------
// Equilibration
// ---------------------------------------------------------------------------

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

// s_j = ||X_j||_2: the plain sum of squares where it is safely inside the
// range of doubles, BLAS's norm (which avoids overflow and underflow)
// otherwise.  A zero column keeps the scale 1; a column whose norm is not
// representable is scaled by its largest magnitude.  Columns with NaN get some
// scale and stay NaN when scaled.
static double column_scale(const double *x, int n) {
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
static void scale_column(const double *x, int n, double s, double *dest,
                         ptrdiff_t stride) {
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

// Systems up to this order are solved by the plain loops of
// small_cholesky_solve rather than through LAPACK, whose call overhead
// dominates at the support sizes of sparse graphs.
static const int kSmallSystem = 16;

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
    if (!small_cholesky_solve(A, k, b, work, kMinRcond)) outcome = LS_SINGULAR;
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

// Checks shared by the three routines, all before anything is allocated.
void coef_dims(SEXP X, int *n, int *p) {
  data_dims(X, "X", n, p);
  if (*n < 1) arg_error("X", "must have at least one row");
  if (*p < 1) arg_error("X", "must have at least one column");
  check_int_product(*p, *p, "the p x p coefficient matrix of 'X'");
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
