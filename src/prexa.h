// What every native source of prexa shares: the exported routines, the
// outcome codes and their one translation into R errors, and the frame
// helpers of the .Call boundary.  Each module has its own header beside this
// one: cone.h (the cone programs), cd.h (coordinate descent), cd_column.h
// (its column solve), gram.h and gram_store.h (the products X'X and their
// columns on demand), srl.h (srL_B's thread team), ls.h (the least-squares
// routines), linalg.h (the shared kernels).
#ifndef PREXA_H
#define PREXA_H

#define USE_FC_LEN_T
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#include <R_ext/Visibility.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Exported routines, C linkage, fixed names and argument orders.  The library
// is compiled with hidden visibility: these and the .Call entries are the only
// symbols it shows.
// ---------------------------------------------------------------------------
#define PREXA_EXPORT attribute_visible
extern "C" {

// host routines (.Call)
PREXA_EXPORT SEXP cd_sqR_Lasso(SEXP X, SEXP y, SEXP lambda, SEXP random);
PREXA_EXPORT SEXP scs_sqR_Lasso(SEXP X, SEXP y, SEXP lambda);
PREXA_EXPORT SEXP scs_SOCP_solve(SEXP Ax, SEXP Ai, SEXP Ap, SEXP m, SEXP n, SEXP b, SEXP c,
                    SEXP f, SEXP l, SEXP q, SEXP qsize, SEXP alpha, SEXP rho_x,
                    SEXP max_iters, SEXP scale, SEXP eps, SEXP cg_rate,
                    SEXP verbose, SEXP normalize, SEXP warm_start);
PREXA_EXPORT SEXP moderate_B(SEXP X, SEXP Theta);
PREXA_EXPORT SEXP selective_OLS_B(SEXP X, SEXP S);
PREXA_EXPORT SEXP srL_B(SEXP X, SEXP Theta, SEXP lambda, SEXP selector, SEXP random,
           SEXP threads);
PREXA_EXPORT SEXP largestLambda(SEXP X);
PREXA_EXPORT SEXP update_theta(SEXP X, SEXP B, SEXP weights, SEXP lambda);

// plain routines
PREXA_EXPORT void sample(int n, int *perm);
PREXA_EXPORT int cd_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                            double lambda, int n, int p, double *coef, int j,
                            int random);
PREXA_EXPORT int scs_sqR_Lasso_solve(const double *X, const double *y, double lambda, int n,
                        int p, double *beta);
PREXA_EXPORT int scs_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                             double lambda, int n, int p, double *out, int j);
PREXA_EXPORT double thetaNorm2(const double *r, const double *q, int m, double tol);

// The internal .Call entries of the R layer and the tests are declared
// where they are registered (src/init.cpp).

}  // extern "C"

// Outcome codes of the native computations.  A routine returns either a
// status of its own (coordinate descent: 0 converged, -1 not converged; the
// cone programs: SCS's exit flags; the least-squares routines: a count of
// singular regressions) or one of the two failures below, which are distinct
// from all of them.  raise_outcome() turns a failure into the R error, on the
// R thread, after the computation has released what it held.
enum PrexaOutcome : int {
  PREXA_OK = 0,
  PREXA_NOT_CONVERGED = -1,    // coordinate descent: budget used up, or non-finite data
  PREXA_OUT_OF_MEMORY = -99,   // scratch memory could not be had
  PREXA_INTERRUPTED = -98,     // the user interrupted (seen on the R thread)
};
// A residual whose norm is below this fraction of its response's norm is an
// exact fit: the response is reproduced by its regressors but for rounding,
// whose residuals grow with the condition of the regressors, hence half the
// working precision rather than a few ulps.  One tolerance for every
// routine and every visiting order.
constexpr double kExactFit = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)

// Raises the R error of a failure code (out of memory, interrupted), naming
// the routine; returns for every other code.
void raise_outcome(int code, const char *routine);

// ---------------------------------------------------------------------------
// Frame helpers: argument decoding and validation (R thread only).
// Every check raises an R error that names the argument; call them all
// before allocating anything.
// ---------------------------------------------------------------------------
[[noreturn]] void arg_error(const char *arg, const char *what);

// Data matrix: a double matrix with a length-2 integer dim; n, p >= 0 and
// n * p addressable by 32-bit BLAS arguments.
void data_dims(SEXP X, const char *arg, int *n, int *p);

// A double vector of exactly `len` elements (its data pointer).
const double *real_array(SEXP x, const char *arg, R_xlen_t len);
// An integer vector of exactly `len` elements (its data pointer).
const int *int_array(SEXP x, const char *arg, R_xlen_t len);
// The column starts of a compressed sparse matrix of `cols` columns: an
// integer vector of cols + 1 elements from 0, non-decreasing.
const int *column_starts(SEXP x, const char *arg, int cols);
// A double matrix of exactly rows x cols elements whose dim, when it has one,
// is (rows, cols); the optional form maps NULL to nullptr.
const double *real_matrix(SEXP x, const char *arg, int rows, int cols);
const double *optional_real_matrix(SEXP x, const char *arg, int rows, int cols);
// The element of a double / integer vector of length 1; the finite form
// rejects NaN and +-Inf.
double real_scalar(SEXP x, const char *arg);
double finite_real_scalar(SEXP x, const char *arg);
// A penalty level: a double scalar that is not negative (NaN passes, for the
// solvers to report as a failure).
double penalty_scalar(SEXP x, const char *arg);
// A zero-based column index of an n x p matrix X (-1 too when
// none_allowed: no column).
int column_index(SEXP x, const char *arg, int p, bool none_allowed = false);
// The visiting order of coordinate descent: 0 cyclic, 1 one drawn
// coordinate per step, 2 a fresh permutation per sweep (others: cyclic).
int visiting_order(SEXP x);
// A penalty level that is also finite (NaN, NA and Inf rejected): the
// internal entries and srL_B.
double finite_penalty_scalar(SEXP x, const char *arg);
int int_scalar(SEXP x, const char *arg);

// Whether every one of the len values is finite (no NaN, no +-Inf).
bool all_finite(const double *x, size_t len);

// Error unless a * b fits a 32-bit BLAS argument.
void check_int_product(long long a, long long b, const char *what);

// True when the user has asked to interrupt (R thread only).  The request is
// consumed: the caller releases what it holds, then raises
// raise_outcome(PREXA_INTERRUPTED, ...).
bool interrupt_pending();

// ---------------------------------------------------------------------------
// Results.
// ---------------------------------------------------------------------------
// Attach names to a result list (balanced protection inside).
void set_list_names(SEXP list, const char *const *names, int k);
// Sets the k elements of a list and their names (values protected by the caller).
void fill_list(SEXP list, const char *const *names, const SEXP *values, int k);
SEXP new_int_scalar(int value);  // unprotected

// ---------------------------------------------------------------------------
// Scratch memory from the process heap: zero-filled, never raises, nullptr on
// failure.  Routines allocate all their buffers, check them together, and on
// failure free what they got before raise_outcome(PREXA_OUT_OF_MEMORY, ...).
// ---------------------------------------------------------------------------
double *alloc_doubles(size_t count);
int *alloc_ints(size_t count);

#endif  // PREXA_H
