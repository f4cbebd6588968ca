// Coefficient matrices: every column of X regressed on the other columns and
// the regressions gathered into the p x p matrix B, whose column j holds 1 at
// row j and the negated coefficients of regression j at the rows of their
// regressors, so that X B(:, j) is the residual of regression j.
//
// Least squares on all other columns (moderate_B), on a prescribed support
// (selective_OLS_B), the penalty level derived from the least-squares
// residuals of all columns (largestLambda), and the square-root Lasso on a
// thread team (srL_B).
#include "prexa.h"

#ifdef _OPENMP
#include <omp.h>
#endif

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
  const double *Theta = optional_real_array(Theta_, "Theta", (R_xlen_t)n * p);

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
  const double *S = real_array(S_, "S", (R_xlen_t)p * p);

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

// ---------------------------------------------------------------------------
// srL_B: the square-root Lasso coefficient matrix on a thread team
// ---------------------------------------------------------------------------

// Contiguous block of columns owned by thread k of a team of T: the first
// p mod T threads own one column more than the others.
void column_block(int p, int T, int k, int *first, int *count) {
  const int q = p / T, r = p % T;
  if (k < r) {
    *count = q + 1;
    *first = k * (q + 1);
  } else {
    *count = q;
    *first = k * q + r;
  }
}

namespace {

// Column stride of the working matrix: a multiple of 8 doubles (64 bytes),
// so that threads writing neighbouring columns do not share cache lines.
int padded_stride(int p) { return p % 8 == 0 ? p : 8 * (p / 8 + 1); }

struct SrlJob {
  const double *X, *Theta;
  double lambda;
  int n, p, ld;
  bool conic;              // cone program (true) or coordinate descent
  int random;              // visiting order of coordinate descent
  UniformStream *streams;  // one per column in random modes 1 and 2, else null
  double *W;               // working matrix, p columns of stride ld
  double *t;               // residual norms, written when Theta is given
  int failures;            // columns whose solver did not succeed
  int out_of_memory;       // threads that could not get their buffers
  int interrupted;         // set by the R thread when the user interrupts
};

// Whether the team should stop taking columns.
bool stop_requested(SrlJob &job) {
  int stop;
#ifdef _OPENMP
#pragma omp atomic read
#endif
  stop = job.interrupted;
  return stop != 0;
}

// Solves column j into column j of the working matrix; returns true when the
// column's solver succeeded.
bool solve_column(SrlJob &job, int j, double *coef, int *status,
                  bool on_r_thread) {
  double *Bj = job.W + (ptrdiff_t)job.ld * j;
  if (job.conic) {
    *status = scs_sqR_Lasso_solve_loop(job.X, job.Theta, job.lambda, job.n,
                                       job.p, coef, j);
    place_around_diagonal(coef, job.p, j, Bj);
    return *status == 1;
  }
  UniformStream *stream = job.streams ? job.streams + j : nullptr;
  *status = cd_column_solve(job.X, job.Theta, job.lambda, job.n, job.p, coef,
                            j, job.random, stream, &job.interrupted, on_r_thread);
  std::memcpy(Bj, coef, sizeof(double) * (size_t)job.p);
  Bj[j] = 1.0;
  return *status == 0;
}

// The body every thread of the team runs: its own block of columns, its own
// buffers, and one atomic update of the shared failure count.
void srl_worker(SrlJob &job, int team_size, int thread) {
  double *coef = alloc_doubles((size_t)job.p);
  double *e = alloc_doubles((size_t)job.n);
  int failed = 0;
  bool oom = !coef || !e;
  int first, count;
  column_block(job.p, team_size, thread, &first, &count);
  for (int j = first; j < first + count && !oom && !stop_requested(job); j++) {
    int status;
    if (!solve_column(job, j, coef, &status, thread == 0)) failed++;
    if (status == PREXA_OUT_OF_MEMORY) oom = true;
    if (status == PREXA_INTERRUPTED) break;
    if (job.Theta)
      job.t[j] = residual_norm(job.X, job.n, job.p, job.W + (ptrdiff_t)job.ld * j,
                               job.Theta + (ptrdiff_t)job.n * j, e);
    // thread 0 is R's own thread: the only one that may look for an interrupt
    if (thread == 0 && interrupt_pending()) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
      job.interrupted = 1;
    }
  }
  std::free(coef);
  std::free(e);
#ifdef _OPENMP
#pragma omp atomic
#endif
  job.failures += failed;
  if (oom) {
#ifdef _OPENMP
#pragma omp atomic
#endif
    job.out_of_memory += 1;
  }
}

void run_team(SrlJob &job, int requested) {
#ifdef _OPENMP
#pragma omp parallel num_threads(requested)
  srl_worker(job, omp_get_num_threads(), omp_get_thread_num());
#else
  (void)requested;
  srl_worker(job, 1, 0);
#endif
}

// Team size: one thread for small problems, else the caller's count, where 0
// means the OpenMP default (OMP_NUM_THREADS, else the available processors).
int team_request(int p, int threads) {
  if (p < 11) return 1;
#ifdef _OPENMP
  if (threads == 0) return omp_get_max_threads();
#endif
  return threads == 0 ? 1 : threads;
}

}  // namespace

extern "C" SEXP srL_B(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                      SEXP random_, SEXP threads_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *Theta = optional_real_array(Theta_, "Theta", (R_xlen_t)n * p);
  const double lambda = real_scalar(lambda_, "lambda");
  const int selector = int_scalar(selector_, "selector");
  // other selectors run coordinate descent in cyclic order
  const int random = selector == 0 ? int_scalar(random_, "random") : 0;
  const int threads = int_scalar(threads_, "threads");
  if (threads < 0 || threads == NA_INTEGER)
    arg_error("threads", "must be a non-negative whole number (0: the OpenMP default)");
  const int ld = padded_stride(p);
  check_int_product(p, ld, "the working matrix");

  // Every R object, and R's generator state (reading it raises on a broken
  // .Random.seed), before the heap scratch: nothing can raise while it is held.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  SEXP t_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  double *t = REAL(t_);
  if (!Theta)
    for (int j = 0; j < p; j++) t[j] = NA_REAL;
  if (selector == 0 && random != 0) GetRNGstate();

  // Visiting orders draw from private per-column streams seeded from R's
  // generator here, so that results do not depend on the team.
  const bool draws = selector == 0 && (random == 1 || random == 2);
  double *W = alloc_doubles((size_t)p * (size_t)ld);
  UniformStream *streams =
      draws ? static_cast<UniformStream *>(std::calloc((size_t)p + 1, sizeof(UniformStream)))
            : nullptr;
  if (!W || (draws && !streams)) {
    std::free(W);
    std::free(streams);
    memory_error("srL_B");
  }
  if (draws)
    for (int j = 0; j < p; j++) uniform_stream_seed(streams + j, unif_rand());

  SrlJob job{REAL(X_), Theta, lambda, n, p, ld, selector == 1, random,
             streams, W, t, 0, 0, 0};
  run_team(job, team_request(p, threads));
  std::free(streams);
  if (job.out_of_memory || job.interrupted) {
    std::free(W);
    if (selector == 0 && random != 0) PutRNGstate();
    if (job.out_of_memory) memory_error("srL_B");
    interrupted_error("srL_B");
  }
  INTEGER(status_)[0] = job.failures > 0 ? 1 : 0;

  double *B = REAL(B_);
  for (int j = 0; j < p; j++)
    std::memcpy(B + (ptrdiff_t)p * j, W + (ptrdiff_t)ld * j, sizeof(double) * (size_t)p);
  std::free(W);

  SET_VECTOR_ELT(result, 0, B_);
  SET_VECTOR_ELT(result, 1, status_);
  SET_VECTOR_ELT(result, 2, t_);
  const char *names[] = {"B", "status", "t"};
  set_list_names(result, names, 3);
  if (selector == 0 && random != 0) PutRNGstate();
  UNPROTECT(4);
  return result;
}

// .Call entry exposing the division of columns among a team, for the tests:
// the first column (zero-based) and the count of every thread.
extern "C" SEXP prexa_column_blocks(SEXP p_, SEXP team_) {
  const int p = int_scalar(p_, "p"), team = int_scalar(team_, "team");
  if (p < 0) arg_error("p", "must not be negative");
  if (team < 1) arg_error("team", "must be at least 1");
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, team, 2));
  int *v = INTEGER(out);
  for (int k = 0; k < team; k++) column_block(p, team, k, v + k, v + team + k);
  UNPROTECT(1);
  return out;
}
