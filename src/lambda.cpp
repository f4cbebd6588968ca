// The largest penalty level of the least-squares residuals of all columns
// (largestLambda), by the route the condition of the Gram matrix allows (see
// compute_largest_lambda).
#include "ls.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {


// The factored route of largestLambda needs a reciprocal condition of G of at
// least kFactorRcond, and of its second factorisation at least that of G
// over kFactorMargin.  Its rounding errors grow with the condition of G
// somewhat faster than those of the shared inverse; the bound keeps them
// below 1e-10 (docs/design.md, "Largest penalty level").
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
// fits.  Returns 0 or PREXA_OUT_OF_MEMORY.
int lambda_from_coefficients(const double *X, int n, int p, LambdaWork *w,
                             double *lambda2, LambdaCounts *counts) {
  const size_t nn = (size_t)n, np = nn * (size_t)p;
  double *F = alloc_doubles(np);
  if (!F) return PREXA_OUT_OF_MEMORY;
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

}  // namespace

// lambda^2 by the shared factor of G = U'U, when G is well enough
// conditioned (n >= p, rcond at least kSharedMargin p epsilon): the factored
// row sums (well conditioned), else the residuals from the shared inverse.
// False when G is not: w.U then holds scratch.
static bool lambda_by_shared_factor(const double *X, int n, int p, LambdaWork &w,
                                    double *lambda2, LambdaCounts *counts) {
  const size_t nn = (size_t)n;
  const ptrdiff_t pp = p;
  double rcond = 0.0;
  int info = 0;
  bool shared = n >= p && gram_cholesky(w.G, p, w.U, &rcond, w.work, w.iwork) &&
                rcond >= kSharedMargin * p * DBL_EPSILON;
  if (shared) {
    F77_CALL(dtrtri)("U", "N", &p, w.U, &p, &info FCONE FCONE);
    shared = info == 0;
  }
  if (!shared) return false;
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
      if (w.h[i] > *lambda2) *lambda2 = w.h[i];
  } else {
    *lambda2 = lambda_from_factor_inverse(w.U, w.d, X, n, p, w.scale, w.Xt,
                                          w.Bs, w.work, w.h, counts);
  }
  return true;
}

int lambda_by_regressions(const double *X, int n, int p, LambdaWork &w,
                          double *lambda2, LambdaCounts *counts) {
  int result = separate_regressions(w.G, nullptr, n, p, w.Bs);
  if (result < 0) return result;
  counts->singular = result;
  return lambda_from_coefficients(X, n, p, &w, lambda2, counts);
}

int lambda_by_condition(const double *X, int n, int p, LambdaWork &w,
                        double *lambda2, LambdaCounts *counts) {
  if (lambda_by_shared_factor(X, n, p, w, lambda2, counts)) return 0;
  return lambda_by_regressions(X, n, p, w, lambda2, counts);
}

// lambda = sqrt(max_i sum_j r_ij^2 / s_j), r_j the least-squares residual of
// column j on the others and s_j its sum of squares.  Each column of the
// squared residuals is scaled to sum 1, so the residuals of the equilibrated
// regressions serve.  NaN when a regression is singular or a column is
// reproduced exactly.  Returns 0 or a failure code.  The route takes the
// set-up scratch to lambda^2 (lambda_by_condition: as the condition of G
// allows).
static int compute_largest_lambda(const double *X, int n, int p, LambdaRoute route,
                                  double *lambda, LambdaCounts *counts) {
  const size_t np = (size_t)n * (size_t)p;
  counts->singular = 0;
  counts->exact_fit = 0;
  if (!all_finite(X, np)) {
    *lambda = R_NaN;
    return 0;
  }
  if (n < p - 1) {
    // more regressors than observations: every regression is singular, and
    // the answer is NaN before any of the p x p scratch is allocated
    counts->singular = p;
    *lambda = R_NaN;
    return 0;
  }
  LambdaWork w;
  if (!lambda_work_alloc(&w, n, p)) return PREXA_OUT_OF_MEMORY;
  column_scales(X, n, p, w.scale);
  equilibrate_transposed(X, n, p, w.scale, w.Xt);
  gram_matrix(w.Xt, n, p, w.G);
  if (interrupt_pending()) {
    lambda_work_free(&w);
    return PREXA_INTERRUPTED;
  }
  double lambda2 = 0.0;
  const int result = route(X, n, p, w, &lambda2, counts);
  if (result == 0)
    *lambda = counts->singular > 0 || counts->exact_fit > 0 ? R_NaN
                                                            : std::sqrt(lambda2);
  lambda_work_free(&w);
  return result;
}

namespace {

SEXP largestLambda_result(SEXP X_, LambdaRoute route, LambdaCounts *counts) {
  int n, p;
  coef_dims(X_, &n, &p);

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  raise_outcome(compute_largest_lambda(REAL(X_), n, p, route, REAL(result),
                                       counts),
                "largestLambda");
  UNPROTECT(1);
  return result;
}


}  // namespace

// largestLambda with its counts of singular regressions and exact fits, by
// the given route.
SEXP largestLambda_with_counts(SEXP X, LambdaRoute route) {
  LambdaCounts counts;
  SEXP result = largestLambda_result(X, route, &counts);
  const char *names[] = {"singular", "exact_fit"};
  const int values[] = {counts.singular, counts.exact_fit};
  return with_counts(result, names, values, 2);
}

extern "C" SEXP largestLambda(SEXP X) {
  LambdaCounts counts;
  return largestLambda_result(X, lambda_by_condition, &counts);
}

extern "C" SEXP prexa_largestLambda(SEXP X) {
  return largestLambda_with_counts(X, lambda_by_condition);
}
