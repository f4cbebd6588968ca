// Least-squares coefficient matrices: every column of X regressed on the
// other columns by least squares, on all of them (moderate_B) or on a
// prescribed support (selective_OLS_B), and the penalty level derived from the
// least-squares residuals of all columns (largestLambda).
#include "prexa.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const int kIncOne = 1;
const double kOne = 1.0, kZero = 0.0, kMinusOne = -1.0;

// A Gram matrix whose reciprocal condition estimate (1-norm) falls below this
// is treated as singular: its inverse would carry no correct digits.
const double kMinRcond = 1e-12;

// A residual whose norm is below this fraction of the norm of its response is
// rounding noise: the response is reproduced exactly by its regressors, and
// its sum of squares is 0 but for rounding.  Rounding residuals of exact fits
// grow with the condition of the Gram matrix, hence half the working
// precision rather than a few ulps.
const double kExactFit = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)

}  // namespace

// Column j of B: the p - 1 coefficients of regression j, given in the order
// of the remaining columns of X, written around a 1 at row j.
void place_around_diagonal(const double *coef, int p, int j, double *Bj) {
  for (int i = 0; i < j; i++) Bj[i] = coef[i];
  Bj[j] = 1.0;
  for (int i = j + 1; i < p; i++) Bj[i] = coef[i - 1];
}

// ||X B(:, j) - Theta_j||_2, the norm of the residual of regression j; e is
// scratch of n doubles.
double residual_norm(const double *X, int n, int p, const double *Bj,
                     const double *Thetaj, double *e) {
  std::memcpy(e, Thetaj, (size_t)n * sizeof(double));
  F77_CALL(dgemv)("N", &n, &p, &kOne, X, &n, Bj, &kIncOne, &kMinusOne, e,
                  &kIncOne FCONE);
  return F77_CALL(dnrm2)(&n, e, &kIncOne);
}

namespace {

enum LsOutcome { LS_OK, LS_SINGULAR, LS_NONFINITE };

// Working arrays of the least-squares column step, sized once per call for
// regressions on up to m = p - 1 columns.
struct LsWork {
  double *A;      // n x m: the regressors, packed side by side
  double *y;      // n: the response
  double *G;      // m x m: Gram matrix, then its factorisation, then its inverse
  double *r;      // m: right-hand side A'y
  double *b;      // m: coefficients
  double *cwork;  // 2m: workspace of the norm and the condition estimate
  int *ipiv;      // m: pivots of the factorisation
  int *iwork;     // m: integer workspace of the condition estimate
  double *work;   // lwork: workspace of the factorisation and the inversion
  int lwork;
};

void ls_work_free(LsWork *w) {
  std::free(w->A);
  std::free(w->y);
  std::free(w->G);
  std::free(w->r);
  std::free(w->b);
  std::free(w->cwork);
  std::free(w->ipiv);
  std::free(w->iwork);
  std::free(w->work);
  std::memset(w, 0, sizeof(*w));
}

// Optimal workspace of the factorisation of order m, asked once; the inversion
// needs m doubles, so never less than that.
int workspace_length(int m, double *G, int *ipiv) {
  if (m < 1) return 1;
  double query = 0.0;
  int lwork = -1, info = 0;
  F77_CALL(dsytrf)("U", &m, G, &m, ipiv, &query, &lwork, &info FCONE);
  lwork = query >= 1.0 && query < (double)INT_MAX ? (int)query : m;
  return lwork < m ? m : lwork;
}

// All arrays or none: false when any allocation failed (then nothing is held).
bool ls_work_alloc(LsWork *w, int n, int p) {
  const size_t m = (size_t)(p - 1), nn = (size_t)n;
  w->A = alloc_doubles(nn * m);
  w->y = alloc_doubles(nn);
  w->G = alloc_doubles(m * m);
  w->r = alloc_doubles(m);
  w->b = alloc_doubles(m);
  w->cwork = alloc_doubles(2 * m);
  w->ipiv = alloc_ints(m);
  w->iwork = alloc_ints(m);
  w->work = nullptr;
  w->lwork = 0;
  if (w->A && w->y && w->G && w->r && w->b && w->cwork && w->ipiv && w->iwork) {
    w->lwork = workspace_length(p - 1, w->G, w->ipiv);
    w->work = alloc_doubles((size_t)w->lwork);
  }
  if (!w->work) {
    ls_work_free(w);
    return false;
  }
  return true;
}

bool upper_triangle_finite(const double *G, int k) {
  for (int c = 0; c < k; c++) {
    const double *col = G + (ptrdiff_t)k * c;
    for (int i = 0; i <= c; i++)
      if (!std::isfinite(col[i])) return false;
  }
  return true;
}

// Least-squares column step on the k regressors packed in A (n x k):
// out = alpha (A'A)^{-1} A'y through the Bunch-Kaufman factorisation and the
// explicit inverse of the Gram matrix, upper triangles only.  A Gram matrix
// that is singular, numerically singular or not finite gives NaN in all k
// entries of out instead of an inverse with no meaning.
LsOutcome ls_column_step(const double *A, int n, int k, const double *y,
                         double alpha, LsWork *w, double *out) {
  if (k < 1) return LS_OK;
  int info = 0;
  F77_CALL(dsyrk)("U", "T", &k, &n, &kOne, A, &n, &kZero, w->G, &k FCONE FCONE);
  LsOutcome outcome = LS_OK;
  if (!upper_triangle_finite(w->G, k)) {
    outcome = LS_NONFINITE;
  } else {
    // the norm of G itself, taken before the factorisation overwrites it
    const double anorm =
        F77_CALL(dlansy)("1", "U", &k, w->G, &k, w->cwork FCONE FCONE);
    F77_CALL(dsytrf)("U", &k, w->G, &k, w->ipiv, w->work, &w->lwork,
                     &info FCONE);
    if (info > 0) {
      outcome = LS_SINGULAR;
    } else {
      double rcond = 0.0;
      F77_CALL(dsycon)("U", &k, w->G, &k, w->ipiv, &anorm, &rcond, w->cwork,
                       w->iwork, &info FCONE);
      if (!(rcond >= kMinRcond)) outcome = LS_SINGULAR;
    }
  }
  if (outcome != LS_OK) {
    for (int i = 0; i < k; i++) out[i] = R_NaN;
    return outcome;
  }
  F77_CALL(dsytri)("U", &k, w->G, &k, w->ipiv, w->work, &info FCONE);
  F77_CALL(dgemv)("T", &n, &k, &kOne, A, &n, y, &kIncOne, &kZero, w->r,
                  &kIncOne FCONE);
  F77_CALL(dsymv)("U", &k, &alpha, w->G, &k, w->r, &kIncOne, &kZero, out,
                  &kIncOne FCONE);
  return LS_OK;
}

// X without column j (n x (p-1)), by two block copies: the columns before j,
// then the columns after it, in their order in X.
void copy_without_column(const double *X, int n, int p, int j, double *dest) {
  const size_t before = (size_t)n * (size_t)j;
  const size_t after = (size_t)n * (size_t)(p - 1 - j);
  if (before) std::memcpy(dest, X, before * sizeof(double));
  if (after) std::memcpy(dest + before, X + before + n, after * sizeof(double));
}

// Response of regression j: X_j, or X_j - Theta_j when Theta is given.
void response_column(const double *X, const double *Theta, int n, int j,
                     double *y) {
  const ptrdiff_t off = (ptrdiff_t)n * j;
  std::memcpy(y, X + off, (size_t)n * sizeof(double));
  if (Theta)
    for (int i = 0; i < n; i++) y[i] -= Theta[off + i];
}

// Checks shared by the three routines, all before anything is allocated.
void coef_dims(SEXP X, int *n, int *p) {
  data_dims(X, "X", n, p);
  if (*n < 1) arg_error("X", "must have at least one row");
  if (*p < 1) arg_error("X", "must have at least one column");
  check_int_product(*p, *p, "the p x p coefficient matrix of 'X'");
}

// ---------------------------------------------------------------------------
// The computations; each returns the number of singular regressions, or -1
// when its working arrays could not be had (then it holds nothing).
// ---------------------------------------------------------------------------

// B must hold zeros; t (p values) is written only when Theta is given.
int fill_moderate_B(const double *X, const double *Theta, int n, int p,
                    double *B, double *t) {
  LsWork w;
  if (!ls_work_alloc(&w, n, p)) return -1;
  double *e = Theta ? alloc_doubles((size_t)n) : nullptr;
  if (Theta && !e) {
    ls_work_free(&w);
    return -1;
  }
  int singular = 0;
  for (int j = 0; j < p; j++) {
    copy_without_column(X, n, p, j, w.A);
    response_column(X, Theta, n, j, w.y);
    const LsOutcome outcome = ls_column_step(w.A, n, p - 1, w.y, -1.0, &w, w.b);
    if (outcome == LS_SINGULAR) singular++;
    double *Bj = B + (ptrdiff_t)p * j;
    place_around_diagonal(w.b, p, j, Bj);
    if (Theta)
      t[j] = outcome == LS_OK
                 ? residual_norm(X, n, p, Bj, Theta + (ptrdiff_t)n * j, e)
                 : R_NaN;
  }
  std::free(e);
  ls_work_free(&w);
  return singular;
}

// Support of regression i: the rows j != i of column i of S whose entry
// compares unequal to 0.0 (NaN selects, -0.0 does not).  B must hold zeros.
int fill_selective_OLS_B(const double *X, const double *S, int n, int p,
                         double *B) {
  LsWork w;
  if (!ls_work_alloc(&w, n, p)) return -1;
  int *idx = alloc_ints((size_t)(p - 1));
  if (!idx) {
    ls_work_free(&w);
    return -1;
  }
  int singular = 0;
  for (int i = 0; i < p; i++) {
    const double *Si = S + (ptrdiff_t)p * i;
    int k = 0;
    for (int j = 0; j < p; j++) {
      if (j == i || !(Si[j] != 0.0)) continue;
      std::memcpy(w.A + (ptrdiff_t)n * k, X + (ptrdiff_t)n * j,
                  (size_t)n * sizeof(double));
      idx[k++] = j;
    }
    response_column(X, nullptr, n, i, w.y);
    double *Bi = B + (ptrdiff_t)p * i;
    if (k > 0) {
      if (ls_column_step(w.A, n, k, w.y, -1.0, &w, w.b) == LS_SINGULAR)
        singular++;
      for (int m = 0; m < k; m++) Bi[idx[m]] = w.b[m];
    }
    Bi[i] = 1.0;
  }
  std::free(idx);
  ls_work_free(&w);
  return singular;
}

struct LambdaCounts {
  int singular;   // regressions with a singular Gram matrix
  int exact_fit;  // columns reproduced exactly by the others
};

// lambda = sqrt(max_i sum_j r_ij^2 / s_j), r_j the least-squares residual of
// column j on the others and s_j its sum of squares.  NaN when a regression
// is singular or a column is reproduced exactly.  False when out of memory.
bool compute_largest_lambda(const double *X, int n, int p, double *lambda,
                            LambdaCounts *counts) {
  const size_t nn = (size_t)n, np = nn * (size_t)p;
  LsWork w;
  if (!ls_work_alloc(&w, n, p)) return false;
  double *u = alloc_doubles(nn);
  double *s = alloc_doubles((size_t)p);
  double *v = alloc_doubles(nn);
  double *F = alloc_doubles(np);
  if (!u || !s || !v || !F) {
    std::free(u);
    std::free(s);
    std::free(v);
    std::free(F);
    ls_work_free(&w);
    return false;
  }
  const int m = p - 1;
  counts->singular = 0;
  counts->exact_fit = 0;
  // fitted values of all regressions, one column each
  for (int j = 0; j < p; j++) {
    copy_without_column(X, n, p, j, w.A);
    response_column(X, nullptr, n, j, w.y);
    if (ls_column_step(w.A, n, m, w.y, 1.0, &w, w.b) == LS_SINGULAR)
      counts->singular++;
    if (m > 0)
      F77_CALL(dgemv)("N", &n, &m, &kOne, w.A, &n, w.b, &kIncOne, &kZero,
                      F + nn * (size_t)j, &kIncOne FCONE);
  }
  // squared residuals
  for (size_t e = 0; e < np; e++) {
    const double d = X[e] - F[e];
    F[e] = d * d;
  }
  // residual sums of squares as column sums
  for (size_t i = 0; i < nn; i++) u[i] = 1.0;
  F77_CALL(dgemv)("T", &n, &p, &kOne, F, &n, u, &kIncOne, &kZero, s,
                  &kIncOne FCONE);
  for (int j = 0; j < p; j++) {
    const double xnorm = F77_CALL(dnrm2)(&n, X + nn * (size_t)j, &kIncOne);
    if (std::sqrt(s[j]) <= kExactFit * xnorm) counts->exact_fit++;
  }
  // scaling: each column of squared residuals to sum 1
  for (int j = 0; j < p; j++) {
    double *Fj = F + nn * (size_t)j;
    for (size_t i = 0; i < nn; i++) Fj[i] /= s[j];
  }
  const double norm = F77_CALL(dlange)("I", &n, &p, F, &n, v FCONE);
  *lambda = counts->singular > 0 || counts->exact_fit > 0 ? R_NaN
                                                          : std::sqrt(norm);
  std::free(u);
  std::free(s);
  std::free(v);
  std::free(F);
  ls_work_free(&w);
  return true;
}

// ---------------------------------------------------------------------------
// Host-routine bodies; the exported routines and the internal entries of the
// R layer (which also reports the counts) share them.
// ---------------------------------------------------------------------------

SEXP moderate_B_result(SEXP X_, SEXP Theta_, int *singular) {
  int n, p;
  coef_dims(X_, &n, &p);
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  SEXP t_ = PROTECT(Rf_allocVector(REALSXP, p));
  double *B = REAL(B_), *t = REAL(t_);
  std::memset(B, 0, (size_t)p * (size_t)p * sizeof(double));
  *singular = fill_moderate_B(REAL(X_), Theta, n, p, B, t);
  if (*singular < 0) memory_error("moderate_B");
  if (!Theta)
    for (int j = 0; j < p; j++) t[j] = NA_REAL;

  SET_VECTOR_ELT(result, 0, B_);
  SET_VECTOR_ELT(result, 1, t_);
  const char *names[] = {"B", "t"};
  set_list_names(result, names, 2);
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
  if (*singular < 0) memory_error("selective_OLS_B");
  UNPROTECT(1);
  return B_;
}

SEXP largestLambda_result(SEXP X_, LambdaCounts *counts) {
  int n, p;
  coef_dims(X_, &n, &p);

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  if (!compute_largest_lambda(REAL(X_), n, p, REAL(result), counts))
    memory_error("largestLambda");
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

}  // namespace

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

extern "C" SEXP moderate_B(SEXP X, SEXP Theta) {
  int singular;
  return moderate_B_result(X, Theta, &singular);
}

extern "C" SEXP selective_OLS_B(SEXP X, SEXP S) {
  int singular;
  return selective_OLS_B_result(X, S, &singular);
}

extern "C" SEXP largestLambda(SEXP X) {
  LambdaCounts counts;
  return largestLambda_result(X, &counts);
}

// Internal .Call entries of the R functions: the routine's result together
// with the counts that the R functions turn into warnings.
extern "C" SEXP prexa_moderate_B(SEXP X, SEXP Theta) {
  int singular;
  SEXP result = moderate_B_result(X, Theta, &singular);
  const char *names[] = {"singular"};
  return with_counts(result, names, &singular, 1);
}

extern "C" SEXP prexa_selective_OLS_B(SEXP X, SEXP S) {
  int singular;
  SEXP result = selective_OLS_B_result(X, S, &singular);
  const char *names[] = {"singular"};
  return with_counts(result, names, &singular, 1);
}

extern "C" SEXP prexa_largestLambda(SEXP X) {
  LambdaCounts counts;
  SEXP result = largestLambda_result(X, &counts);
  const char *names[] = {"singular", "exact_fit"};
  const int values[] = {counts.singular, counts.exact_fit};
  return with_counts(result, names, values, 2);
}

