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

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Exported routines, C linkage, fixed names and argument orders.
// ---------------------------------------------------------------------------
extern "C" {

// host routines (.Call)
SEXP cd_sqR_Lasso(SEXP X, SEXP y, SEXP lambda, SEXP random);
SEXP scs_sqR_Lasso(SEXP X, SEXP y, SEXP lambda);
SEXP scs_SOCP_solve(SEXP Ax, SEXP Ai, SEXP Ap, SEXP m, SEXP n, SEXP b, SEXP c,
                    SEXP f, SEXP l, SEXP q, SEXP qsize, SEXP alpha, SEXP rho_x,
                    SEXP max_iters, SEXP scale, SEXP eps, SEXP cg_rate,
                    SEXP verbose, SEXP normalize, SEXP warm_start);
SEXP moderate_B(SEXP X, SEXP Theta);
SEXP selective_OLS_B(SEXP X, SEXP S);
SEXP srL_B(SEXP X, SEXP Theta, SEXP lambda, SEXP selector, SEXP random,
           SEXP threads);
SEXP largestLambda(SEXP X);
SEXP update_theta(SEXP X, SEXP B, SEXP weights, SEXP lambda);

// plain routines
void sample(int n, int *perm);
int cd_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                            double lambda, int n, int p, double *coef, int j,
                            int random);
int scs_sqR_Lasso_solve(const double *X, const double *y, double lambda, int n,
                        int p, double *beta);
int scs_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                             double lambda, int n, int p, double *out, int j);
double thetaNorm2(const double *r, const double *q, int m, double tol);

// extra .Call entries used by the R layer and the tests
SEXP prexa_cd_column(SEXP X, SEXP Theta, SEXP lambda, SEXP j, SEXP random);
SEXP prexa_sample(SEXP n);
SEXP prexa_column_blocks(SEXP p, SEXP team);
SEXP prexa_sqrt_lasso_program(SEXP X, SEXP y, SEXP lambda, SEXP j,
                              SEXP Theta);
SEXP prexa_scs_column(SEXP X, SEXP Theta, SEXP lambda, SEXP j);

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

// One solve of the filled records.  Returns the solver's outcome code
// (1 solved, 2 solved inaccurately, negative codes for infeasible, unbounded,
// failed ...) and leaves the solution arrays in *sol, which must come in
// zero-filled.  Calls no R API: safe on worker threads.
int cone_solve(const Data *d, const Cone *k, Sol *sol, Info *info);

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

// Column-wise coordinate descent with an explicit source of uniforms
// (cd_sqR_Lasso_solve_loop is this with stream = nullptr, stop = nullptr).
// stop, when given, is a flag shared by a thread team: the solve gives up
// with PREXA_INTERRUPTED once it is set, and a solve on R's thread
// (on_r_thread) sets it when the user interrupts.
int cd_column_solve(const double *X, const double *Theta, double lambda, int n,
                    int p, double *coef, int j, int random,
                    UniformStream *stream, int *stop, bool on_r_thread);

// Columns first .. first + count - 1 owned by thread k of a team of T in srL_B.
void column_block(int p, int T, int k, int *first, int *count);

// ---------------------------------------------------------------------------
// Frame helpers: argument decoding and validation (R thread only).
// Every check raises an R error that names the argument; call them all
// before allocating anything.
// ---------------------------------------------------------------------------
[[noreturn]] void arg_error(const char *arg, const char *what);

// Data matrix: a double matrix with a length-2 integer dim; n, p >= 0 and
// n * p addressable by 32-bit BLAS arguments.
void data_dims(SEXP X, const char *arg, int *n, int *p);

// A double vector of at least `len` elements (its data pointer).
const double *real_array(SEXP x, const char *arg, R_xlen_t len);
// An integer vector of at least `len` elements (its data pointer).
const int *int_array(SEXP x, const char *arg, R_xlen_t len);
// The first element of a double / integer vector of length >= 1.
double real_scalar(SEXP x, const char *arg);
int int_scalar(SEXP x, const char *arg);
// An optional matrix (NULL gives nullptr) holding at least len doubles.
const double *optional_real_array(SEXP x, const char *arg, R_xlen_t len);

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
