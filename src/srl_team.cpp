// srL_B: the square-root Lasso coefficient matrix, column by column on an
// OpenMP thread team, with the coordinate-descent or the cone-program column
// solver.
#include "prexa.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>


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
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);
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
