// Private declarations shared by the native sources of prexa: the exported
// routines, the plain column solvers, the solver records and the frame helpers.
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

// extra .Call entries used by the R layer and the tests
PREXA_EXPORT SEXP prexa_cd_column(SEXP X, SEXP Theta, SEXP lambda, SEXP j, SEXP random);
PREXA_EXPORT SEXP prexa_sample(SEXP n);
PREXA_EXPORT SEXP prexa_sqrt_lasso_program(SEXP X, SEXP y, SEXP lambda, SEXP j,
                              SEXP Theta);
PREXA_EXPORT SEXP prexa_scs_column(SEXP X, SEXP Theta, SEXP lambda, SEXP j);
PREXA_EXPORT SEXP prexa_moderate_B(SEXP X, SEXP Theta);
PREXA_EXPORT SEXP prexa_selective_OLS_B(SEXP X, SEXP S);
PREXA_EXPORT SEXP prexa_largestLambda(SEXP X);
PREXA_EXPORT SEXP prexa_moderate_B_per_column(SEXP X, SEXP Theta);
PREXA_EXPORT SEXP prexa_largestLambda_per_column(SEXP X);
PREXA_EXPORT SEXP prexa_heap_in_use();
PREXA_EXPORT SEXP prexa_srl_prepare(SEXP X, SEXP Theta, SEXP lambda, SEXP selector,
                                    SEXP threads);
PREXA_EXPORT SEXP prexa_srl_columns(SEXP X, SEXP Theta, SEXP lambda, SEXP selector,
                                    SEXP random, SEXP threads, SEXP columns, SEXP seeds,
                                    SEXP shared);
PREXA_EXPORT SEXP prexa_all_finite(SEXP x);

}  // extern "C"

// Returned by the column solvers when their scratch memory could not be had;
// distinct from every solver outcome so that the caller can raise an R error
// on the R thread once everything is released.
constexpr int PREXA_OUT_OF_MEMORY = -99;
// Returned by the solvers that run on the R thread when the user interrupted.
constexpr int PREXA_INTERRUPTED = -98;

// ---------------------------------------------------------------------------
// Conic solver call records.  The cone routines fill these and hand them to
// cone_solve, the one place that knows the installed SCS version.  A program
// is: minimise c'x subject to Ax + s = b, s in K, where K takes the rows of A
// in order: f zero rows, l nonnegative rows, then one second-order cone per
// entry of q (its first row bounds the norm of the others).
// ---------------------------------------------------------------------------
struct Settings;

// A in compressed sparse columns, zero-based row indices.
struct AMatrix {
  double *x;  // values, p[n] of them
  int *i;     // row indices, ascending within each column
  int *p;     // column starts, n + 1 of them: p[0] = 0, p[n] = entries
  int m;      // rows (as in Data)
  int n;      // columns (as in Data)
};

struct Data {
  int m;            // rows of A, entries of b
  int n;            // variables: columns of A, entries of c
  AMatrix *A;
  double *b;        // m
  double *c;        // n
  Settings *stgs;
};

// Cone sizes; every other cone kind is empty.
struct Cone {
  int f;      // zero rows (equalities)
  int l;      // nonnegative rows
  int *q;     // sizes of the second-order cones, qsize of them
  int qsize;
};

struct Settings {
  int normalize;   // rescale the data before solving
  double scale;    // initial dual scaling
  double rho_x;    // primal scaling
  int max_iters;
  double eps;      // convergence tolerance
  double alpha;    // relaxation
  double cg_rate;  // for iterative linear solvers; unused by the direct one
  int verbose;
  int warm_start;  // no starting point is ever supplied: always solved cold
};

// Solution arrays, allocated by the solver with malloc/calloc even when it
// fails; the caller releases each non-null one with free().
struct Sol {
  double *x;  // n
  double *y;  // m
  double *s;  // m
};

// Solver statistics, reported for debugging and never relied upon.
struct Info {
  int iter;
  double pobj;
  double dobj;
  double res_pri;
  double res_dual;
};

// A further condition for "solved", checked at each point SCS returns as
// solved: measure(x, y, context) is the ratio of the error it measures to
// what it allows (at most 1: the condition holds).
struct ConeCheck {
  double (*measure)(const double *x, const double *y, const void *context);
  const void *context;
};
// How one solve runs, beyond the records' settings; the defaults are those
// of the general cone-program entry.
struct ConeSolveOptions {
  const ConeCheck *extra = nullptr;  // must also hold for status 1
  int chunk_iters = 0;               // iterations per chunk (0: by the program's size)
  int accel_lookback = 0;            // Anderson memory (negative: SCS's type II)
  int accel_interval = 0;            // iterations between accelerated steps
  double first_tolerance = 1.0;      // SCS starts at this multiple of eps / sqrt(m)
};
// One solve of the filled records.  Returns the solver's outcome code
// (1 solved, 2 solved inaccurately, negative codes for infeasible, unbounded,
// failed ...) and leaves the solution arrays in *sol.  Calls no R API unless
// on_r_thread: safe on worker threads.  It looks for a user interrupt
// between chunks of iterations when on_r_thread is true (the caller runs on
// R's thread, outside any parallel region); an interrupt returns
// PREXA_INTERRUPTED with everything of the solver released and sol empty.
// Out of memory returns PREXA_OUT_OF_MEMORY.  0 for either acceleration
// option keeps SCS's default.  Solution arrays already in *sol (all three,
// from the heap) are a starting point; they pass to the solver and come
// back with the solution.
int cone_solve_checked(const Data *d, const Cone *k, Sol *sol, Info *info,
                       bool on_r_thread, const ConeSolveOptions &options);

// The records of one solve, allocated zero-filled from the process heap and
// linked (Data -> A, settings); released together with the solution arrays.
struct ConeRecords {
  Data *data;
  AMatrix *A;
  Cone *cone;
  Settings *stgs;
  Sol *sol;
};
bool alloc_cone_records(ConeRecords *r);  // all five or none
void release_cone_records(ConeRecords *r);

// ---------------------------------------------------------------------------
// Uniform draws for coordinate descent.
// ---------------------------------------------------------------------------
// A null stream means R's generator (unif_rand), which only the R thread may
// use, inside GetRNGstate/PutRNGstate held by the caller.  A non-null stream
// is a private generator owned by one column solve; any thread may use it.
struct UniformStream {
  uint64_t state;
};
void uniform_stream_seed(UniformStream *stream, double seed_draw);
double draw_uniform(UniformStream *stream);
void sample_permutation(int n, int *perm, UniformStream *stream);

// Layout of B: column j holds 1 at row j and the negated coefficients of
// regression j at the rows of their regressors.  coef holds p - 1 values in
// the order of the columns other than j.
void place_around_diagonal(const double *coef, int p, int j, double *Bj);

// ---------------------------------------------------------------------------
// Column-wise coordinate descent for srL_B's thread team.
// ---------------------------------------------------------------------------
// Routes: the residual route keeps the working residual (O(n) per coordinate
// step); the Gram route works in p-space from G = X'X and X'Theta, shared by
// all columns of a call.
constexpr int CD_ROUTE_RESIDUAL = 0;
constexpr int CD_ROUTE_GRAM = 1;
// The route of an srL_B-type call; depends only on the shape of the problem,
// the solver (coordinate descent or not) and whether Theta is given.
int cd_route(int n, int p, bool coordinate_descent, bool theta_given);

// What the column solves of one call share; read only.
struct CdShared {
  const double *X, *Theta;  // n x p; Theta may be null
  double lambda;
  int n, p;
  const double *G;          // X'X (p x p) on the Gram route, else null
  const double *XtTheta;    // X'Theta (p x p) on the Gram route with Theta
  bool finite;              // X holds no NaN or infinite value
};

// G = X'X (p x p, both triangles) and, when Theta is given, X'Theta
// (p x p), on a team of `team` threads (src/gram.cpp).  Fixed panels of
// columns: the entries do not depend on the team.  Returns 0,
// PREXA_OUT_OF_MEMORY (its packing buffers, 9 n doubles per thread), or
// PREXA_INTERRUPTED when R's thread (thread 0 of the team) saw a user
// interrupt between panels.
int gram_products(const double *X, const double *Theta, int n, int p, double *G,
                  double *XtTheta, int team);

// Per-thread scratch of the column solves, allocated once for all columns.
struct CdWorkspace;
CdWorkspace *cd_workspace_new(const CdShared *shared, int random);  // null on failure
void cd_workspace_free(CdWorkspace *work);                          // null is fine
// Column j of B (negated coefficients, entry j left 0) into Bj (p doubles);
// returns 0 (converged), -1 (budget used up or non-finite data),
// PREXA_INTERRUPTED or PREXA_OUT_OF_MEMORY.  stream: the column's own
// uniforms (null: R's generator, R thread only).
int cd_column_run(const CdShared *shared, int j, int random,
                  UniformStream *stream, CdWorkspace *work, double *Bj,
                  int *stop, bool on_r_thread);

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
int int_scalar(SEXP x, const char *arg);

// Whether every one of the len values is finite (no NaN, no +-Inf).
bool all_finite(const double *x, size_t len);

// Error unless a * b fits a 32-bit BLAS argument.
void check_int_product(long long a, long long b, const char *what);

// True when the user has asked to interrupt (R thread only).  The request is
// consumed: the caller releases what it holds, then calls interrupted_error.
bool interrupt_pending();
[[noreturn]] void interrupted_error(const char *routine);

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
// failure free what they got before calling memory_error.
// ---------------------------------------------------------------------------
double *alloc_doubles(size_t count);
int *alloc_ints(size_t count);
[[noreturn]] void memory_error(const char *routine);

#endif  // PREXA_H
