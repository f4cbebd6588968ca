// srL_B: the square-root Lasso coefficient matrix, column by column on an
// OpenMP thread team, with the coordinate-descent or the cone-program column
// solver.  One column loop serves the whole matrix (srL_B) and any set of its
// columns (prexa_srl_columns, for column blocks solved elsewhere): a column's
// result depends only on the data, its index and its seed, never on the team
// or on the other columns solved with it.
#include "cd.h"
#include "linalg.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Large arrays
// ---------------------------------------------------------------------------

// Asks Linux to back the 2 MB-aligned interior of a large fresh array (G, B:
// p^2 doubles each) with huge pages.  A team that fills p^2 doubles of fresh
// 4 kB pages spends much of its time in the kernel's page-fault path, which
// the threads take in turn; huge pages make that 512 times rarer.  Advice
// only: where it is not available nothing changes.
void advise_huge_pages(void *data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t huge = (uintptr_t)1 << 21;
  if (bytes < 4 * huge) return;
  const uintptr_t start = ((uintptr_t)data + huge - 1) & ~(huge - 1);
  const uintptr_t end = ((uintptr_t)data + bytes) & ~(huge - 1);
  if (end > start) (void)madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Touches every page of a fresh array once, on the team, before it is
// filled: the operating system zeroes a page on its first touch, and a thread that
// touches a huge page makes the others wait for it.  Each thread touches its
// own 2 MB stretches, so the zeroing runs in parallel; the values written
// are overwritten later.
void first_touch(double *data, size_t count, int team) {
  const size_t stretch = ((size_t)1 << 21) / sizeof(double), page = 4096 / sizeof(double);
  const long long stretches = (long long)((count + stretch - 1) / stretch);
  if (team < 2 || stretches < 2) return;
#ifdef _OPENMP
#pragma omp parallel for num_threads(team) schedule(static, 1)
#endif
  for (long long s = 0; s < stretches; s++) {
    const size_t start = (size_t)s * stretch, end = std::min(count, start + stretch);
    for (size_t i = start; i < end; i += page) data[i] = 0.0;
  }
}

// A fresh p^2 array (G, X'Theta, B) made ready for the team to fill.
void prepare_fresh(double *data, size_t count, int team) {
  advise_huge_pages(data, sizeof(double) * count);
  first_touch(data, count, team);
}

// ---------------------------------------------------------------------------
// Team size
// ---------------------------------------------------------------------------

// Problems with p <= 10 run on one thread.  Otherwise the caller's count (0:
// the OpenMP default, which honours OMP_NUM_THREADS), bounded by the columns
// to solve and by what the machine can run, so that an absurd request never
// reaches the OpenMP runtime.
int team_size(int p, int columns, int threads) {
  if (p < 11 || columns < 2) return 1;
#ifdef _OPENMP
  long long want = threads == 0 ? omp_get_max_threads() : threads;
  long long bound = std::min(omp_get_num_procs(), omp_get_thread_limit());
  bound = std::min(bound, (long long)columns);
  return (int)std::max(1LL, std::min(want, bound));
#else
  (void)threads;
  return 1;
#endif
}

// ---------------------------------------------------------------------------
// The column loop
// ---------------------------------------------------------------------------

struct SrlJob {
  CdShared cd;             // data and shared products of coordinate descent
  bool conic;              // cone program (true) or coordinate descent
  int random;              // visiting order of coordinate descent
  const int *columns;      // the k columns to solve
  int k;
  UniformStream *streams;  // one per column to solve in random modes 1 and 2
  double *B;               // p x k: column c is column columns[c] of B
  int *failed;             // k flags
  double *t;               // k residual norms, written when Theta is given
  int next;                // next column to hand out
  int out_of_memory;       // threads that could not get their buffers
  int interrupted;         // set by the R thread when the user interrupts
};

// ||X B(:, j) - Theta_j||_2 over the nonzero rows of B(:, j) only: the
// coefficient columns of the square-root Lasso are sparse, and a product
// with all of X would cost as much per column as a sweep.  e: n doubles.
double support_residual_norm(const double *X, int n, int p, const double *Bj,
                             const double *Thetaj, double *e) {
  for (int i = 0; i < n; i++) e[i] = -Thetaj[i];
  const int one = 1;
  for (int k = 0; k < p; k++) {
    if (Bj[k] == 0.0) continue;
    double b = Bj[k];
    F77_CALL(daxpy)(&n, &b, X + (ptrdiff_t)n * k, &one, e, &one);
  }
  return F77_CALL(dnrm2)(&n, e, &one);
}

// all_finite over the team, in stretches of 64k doubles: the data of a large
// call is read once more before the solves, and that should not be serial.
bool team_all_finite(const double *x, size_t count, int team) {
  const size_t stretch = (size_t)1 << 16;
  const long long stretches = (long long)((count + stretch - 1) / stretch);
  if (team < 2 || stretches < 2) return all_finite(x, count);
  int bad = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(team) schedule(static) reduction(| : bad)
#endif
  for (long long s = 0; s < stretches; s++) {
    const size_t start = (size_t)s * stretch;
    bad |= !all_finite(x + start, std::min(stretch, count - start));
  }
  return !bad;
}

bool all_zero(const double *v, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (v[i] != 0.0) return false;
  return true;
}

bool stop_requested(SrlJob &job) {
  int stop;
#ifdef _OPENMP
#pragma omp atomic read
#endif
  stop = job.interrupted;
  return stop != 0;
}

// A thread's run of requested columns: [next, end).
struct ColumnRun {
  int next = 0, end = 0;
};

// The next column for this thread, or -1 when none is left.  Columns are
// handed out one at a time, so that no thread idles while another still
// holds a long column; on the on-demand route in runs of kRunPanels panels of
// G's columns, which the thread then computes once (a regression's support
// is often near its column: a run shares most of the panels it needs).
constexpr int kRunPanels = 8;
int take_column(SrlJob &job, ColumnRun &run) {
  if (run.next < run.end) return run.next++;
  const int chunk = job.cd.Gdiag ? kRunPanels * kGramPanelColumns : 1;
  int c;
#ifdef _OPENMP
#pragma omp atomic capture
#endif
  {
    c = job.next;
    job.next += chunk;
  }
  if (c >= job.k) return -1;
  run.next = c + 1;
  run.end = std::min(job.k, c + chunk);
  return c;
}

// Solves the c-th requested column into column c of job.B; returns the
// solver's status and whether it succeeded.
bool solve_column(SrlJob &job, int c, double *coef, CdWorkspace *work,
                  int *status, bool on_r_thread) {
  const int p = job.cd.p, j = job.columns[c];
  double *Bj = job.B + (ptrdiff_t)p * c;
  if (job.conic) {
    *status = scs_sqR_Lasso_solve_loop(job.cd.X, job.cd.Theta, job.cd.lambda,
                                       job.cd.n, p, coef, j);
    place_around_diagonal(coef, p, j, Bj);
    return *status == 1;
  }
  UniformStream *stream = job.streams ? job.streams + c : nullptr;
  *status = cd_column_run(&job.cd, j, job.random, stream, work, Bj,
                          &job.interrupted, on_r_thread);
  Bj[j] = 1.0;
  return *status == 0;
}

// The body every thread of the team runs: its own buffers, allocated once,
// and columns taken from the shared counter until none is left.
void srl_worker(SrlJob &job, int thread) {
  const int n = job.cd.n, p = job.cd.p;
  double *coef = job.conic ? alloc_doubles((size_t)p) : nullptr;
  double *e = alloc_doubles((size_t)n);
  CdWorkspace *work = job.conic ? nullptr : cd_workspace_new(&job.cd);
  bool oom = !e || (job.conic ? !coef : !work);
  ColumnRun run;
  while (!oom && !stop_requested(job)) {
    const int c = take_column(job, run);
    if (c < 0) break;
    int status;
    job.failed[c] = !solve_column(job, c, coef, work, &status, thread == 0);
    if (status == PREXA_OUT_OF_MEMORY) oom = true;
    if (status == PREXA_INTERRUPTED) {
      // whichever solver saw the interrupt, the whole team stops
#ifdef _OPENMP
#pragma omp atomic write
#endif
      job.interrupted = 1;
      break;
    }
    const int j = job.columns[c];
    if (job.cd.Theta)
      job.t[c] = support_residual_norm(job.cd.X, n, p, job.B + (ptrdiff_t)p * c,
                               job.cd.Theta + (ptrdiff_t)n * j, e);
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
  cd_workspace_free(work);
  if (oom) {
#ifdef _OPENMP
#pragma omp atomic
#endif
    job.out_of_memory += 1;
  }
}

void run_team(SrlJob &job, int team) {
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
  srl_worker(job, omp_get_thread_num());
#else
  (void)team;
  srl_worker(job, 0);
#endif
}

// ---------------------------------------------------------------------------
// Shared products
// ---------------------------------------------------------------------------

// Arguments of one srL_B-type call, checked.
struct SrlArgs {
  const double *X, *Theta;
  double lambda;
  int n, p, selector, route;
  int e;  // coordinate descent on data of extreme magnitude: solved as X 2^e
};

SrlArgs read_args(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                  double budget = -1.0) {
  SrlArgs a;
  data_dims(X_, "X", &a.n, &a.p);
  if (a.n < 1) arg_error("X", "must have at least one row");
  a.X = REAL(X_);
  a.Theta = optional_real_matrix(Theta_, "Theta", a.n, a.p);
  a.lambda = finite_penalty_scalar(lambda_, "lambda");
  a.selector = int_scalar(selector_, "selector");
  a.route = cd_route(a.p, a.Theta != nullptr, a.selector != 1, budget);
  a.e = 0;
  return a;
}

// Coordinate descent on data of extreme magnitude solves the same
// regressions on X 2^e and Theta 2^e with the penalty lambda 2^e (see
// linalg.h): the coefficients are the same, the residual norms t come out
// 2^e times as large.  The scaled copies are R vectors, in the list returned
// protected (one protection, empty when nothing is scaled).  The cone
// programs scale their columns themselves.  (A void function that leaves
// its one protection to the caller's count.)
void scale_extreme_data(SrlArgs &a) {
  const size_t np = (size_t)a.n * (size_t)a.p;
  const int e = a.selector == 1 ? 0 : data_scale_exponent(a.X, a.Theta, np);
  SEXP copies = PROTECT(Rf_allocVector(VECSXP, e != 0 ? 2 : 0));
  if (e == 0) return;
  SEXP Xs = Rf_allocVector(REALSXP, (R_xlen_t)np);
  SET_VECTOR_ELT(copies, 0, Xs);
  SEXP Ts = Rf_allocVector(REALSXP, a.Theta ? (R_xlen_t)np : 0);
  SET_VECTOR_ELT(copies, 1, Ts);
  scale_by_power_of_two(a.X, np, e, REAL(Xs));
  if (a.Theta) scale_by_power_of_two(a.Theta, np, e, REAL(Ts));
  a.X = REAL(Xs);
  a.Theta = a.Theta ? REAL(Ts) : nullptr;
  a.lambda = std::ldexp(a.lambda, e);
  a.e = e;
}

// The residual norms of the scaled data back on the caller's scale.
void unscale_norms(double *t, int k, int e) {
  if (e != 0)
    for (int c = 0; c < k; c++) t[c] = std::ldexp(t[c], -e);
}

// The shared part of the coordinate-descent job; G and X'Theta are set by
// the caller on the Gram route.
CdShared shared_data(const SrlArgs &a, int team) {
  CdShared cd;
  cd.X = a.X;
  cd.Theta = a.Theta;
  cd.lambda = a.lambda;
  cd.n = a.n;
  cd.p = a.p;
  cd.G = nullptr;
  cd.XtTheta = nullptr;
  cd.Gdiag = nullptr;
  cd.cross = false;
  cd.finite = team_all_finite(a.X, (size_t)a.n * (size_t)a.p, team);
  return cd;
}

// A checksum of the bits of X and Theta (64-bit FNV-1a over their doubles,
// Theta's after X's; the dims are part of the arguments' checks), as a
// string: the shared products carry it, so that products formed from other
// data of the same shape are refused.  One pass over the data, cheap beside
// the products it guards.  Unprotected.
SEXP data_tag(const SrlArgs &a) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](const double *x, size_t len) {
    for (size_t i = 0; i < len; i++) {
      uint64_t bits;
      std::memcpy(&bits, x + i, sizeof bits);
      h = (h ^ bits) * 0x100000001b3ULL;
    }
  };
  const size_t np = (size_t)a.n * (size_t)a.p;
  mix(a.X, np);
  if (a.Theta) mix(a.Theta, np);
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%s", (unsigned long long)h,
                a.Theta ? "+Theta" : "");
  return Rf_mkString(text);
}

// Reads the object returned by prexa_srl_prepare for the same arguments:
// its route, and on the Gram route products of the right shape formed from
// these data (their checksum).  Called before the data are scaled.
void read_shared(SEXP shared, const SrlArgs &a, CdShared *cd) {
  const char *what = "must be the list prexa_srl_prepare() returns for these arguments";
  if (TYPEOF(shared) != VECSXP) arg_error("shared", what);
  // list() stands for the residual route
  if (XLENGTH(shared) == 0 && a.route == CD_ROUTE_RESIDUAL) return;
  if (XLENGTH(shared) != (a.route == CD_ROUTE_GRAM ? 4 : 1)) arg_error("shared", what);
  SEXP route = VECTOR_ELT(shared, 0);
  if (TYPEOF(route) != INTSXP || XLENGTH(route) != 1 || INTEGER(route)[0] != a.route)
    arg_error("shared", what);
  if (a.route != CD_ROUTE_GRAM) return;
  auto square = [&](SEXP M) {
    SEXP dim = Rf_getAttrib(M, R_DimSymbol);
    if (TYPEOF(M) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
        INTEGER(dim)[0] != a.p || INTEGER(dim)[1] != a.p)
      arg_error("shared", what);
    return (const double *)REAL(M);
  };
  cd->G = square(VECTOR_ELT(shared, 1));
  SEXP xt = VECTOR_ELT(shared, 2);
  if (a.Theta)
    cd->XtTheta = square(xt);
  else if (!Rf_isNull(xt))
    arg_error("shared", what);
  SEXP tag = VECTOR_ELT(shared, 3);
  if (TYPEOF(tag) != STRSXP || XLENGTH(tag) != 1 ||
      std::strcmp(CHAR(STRING_ELT(tag, 0)), CHAR(STRING_ELT(data_tag(a), 0))) != 0)
    arg_error("shared", "holds the products of other data than 'X' and 'Theta' "
                        "(prexa_srl_prepare() must be called on the same data)");
}

// Runs the column loop over the k columns of `columns` into B (p x k),
// failed (k) and t (k, when Theta is given).  seeds, when not null, seed the
// columns' streams.  On exhausted memory or an interrupt it releases
// everything it holds, then raises.
void solve_columns(const CdShared &cd, bool conic, int random, int threads,
                   const int *columns, int k, const double *seeds, double *B,
                   int *failed, double *t, const char *routine) {
  UniformStream *streams = nullptr;
  if (seeds) {
    streams = static_cast<UniformStream *>(std::calloc((size_t)k + 1, sizeof(UniformStream)));
    if (!streams) raise_outcome(PREXA_OUT_OF_MEMORY, routine);
    for (int c = 0; c < k; c++) uniform_stream_seed(streams + c, seeds[c]);
  }
  SrlJob job{cd, conic, random, columns, k, streams, B, failed, t, 0, 0, 0};
  run_team(job, team_size(cd.p, k, threads));
  std::free(streams);
  if (job.out_of_memory) raise_outcome(PREXA_OUT_OF_MEMORY, routine);
  if (job.interrupted) raise_outcome(PREXA_INTERRUPTED, routine);
}

int read_threads(SEXP threads_) {
  const int threads = int_scalar(threads_, "threads");
  if (threads < 0 || threads == NA_INTEGER)
    arg_error("threads", "must be a non-negative whole number (0: the OpenMP default)");
  return threads;
}

// Random mode of the column solves: read for coordinate descent only (other
// selectors than 0 and 1 run it in cyclic order).
int read_random(SEXP random_, int selector) {
  return selector == 0 ? int_scalar(random_, "random") : 0;
}

bool draws_seeds(int selector, int random) {
  return selector == 0 && (random == 1 || random == 2);
}

// One uniform per column, in column order, from R's generator: the seed of
// that column's own stream (random modes 1 and 2 of coordinate descent).
// The bracket is opened for every random mode of coordinate descent.
void draw_column_seeds(int selector, int random, SEXP seeds_) {
  const bool brackets = selector == 0 && random != 0;
  if (brackets) GetRNGstate();
  if (draws_seeds(selector, random))
    for (R_xlen_t j = 0; j < XLENGTH(seeds_); j++) REAL(seeds_)[j] = unif_rand();
  if (brackets) PutRNGstate();
}

// The diagonal of G for the on-demand route, into an R vector returned
// protected (empty on the other routes; one protection), and whether the
// column solves form columns of X'Theta (a Theta with a nonzero entry).
void diagonal_for_call(const SrlArgs &a, CdShared *cd) {
  const bool on_demand = a.route == CD_ROUTE_ON_DEMAND;
  SEXP diag_ = PROTECT(Rf_allocVector(REALSXP, on_demand ? a.p : 0));
  if (!on_demand) return;
  raise_outcome(gram_diagonal(a.X, a.n, a.p, REAL(diag_)), "srL_B");
  cd->Gdiag = REAL(diag_);
  cd->cross = a.Theta && !all_zero(a.Theta, (size_t)a.n * (size_t)a.p);
}

// G = X'X and, for a Theta with a nonzero entry, X'Theta on the Gram route,
// or the diagonal of G on the on-demand route, into an R vector returned
// protected (empty on the residual route; one protection): not zero-filled
// (every entry is written), and released by R whatever happens.  The column
// solves read a missing X'Theta as zeros, which is what it holds for
// Theta = 0.
void gram_for_call(const SrlArgs &a, int team, CdShared *cd) {
  if (a.route == CD_ROUTE_ON_DEMAND) {
    diagonal_for_call(a, cd);
    return;
  }
  const bool gram = a.route == CD_ROUTE_GRAM;
  const size_t pp = (size_t)a.p * (size_t)a.p;
  const bool cross = gram && a.Theta && !all_zero(a.Theta, (size_t)a.n * (size_t)a.p);
  SEXP gram_ = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)(!gram ? 0 : cross ? 2 * pp : pp)));
  if (!gram) return;
  double *G = REAL(gram_);
  prepare_fresh(G, cross ? 2 * pp : pp, team);
  raise_outcome(gram_products(a.X, cross ? a.Theta : nullptr, a.n, a.p, G,
                              cross ? G + pp : nullptr, team),
                "srL_B");
  cd->G = G;
  cd->XtTheta = cross ? G + pp : nullptr;
}

// Reads the budget of the Gram route's products: bytes, a number >= 0 (Inf:
// no bound).
double read_budget(SEXP budget_) {
  if (TYPEOF(budget_) != REALSXP || XLENGTH(budget_) != 1 || ISNAN(REAL(budget_)[0]) ||
      REAL(budget_)[0] < 0.0)
    arg_error("budget", "must be one number of bytes, at least 0 (Inf: no bound)");
  return REAL(budget_)[0];
}

// srL_B's work, the route chosen with the given budget.
SEXP srl_full(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_, SEXP random_,
              SEXP threads_, double budget);

}  // namespace

extern "C" SEXP srL_B(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                      SEXP random_, SEXP threads_) {
  return srl_full(X_, Theta_, lambda_, selector_, random_, threads_, -1.0);
}

// srL_B with the memory budget of the Gram route's products (bytes); the R
// function passes getOption("prexa.gram_budget").
extern "C" SEXP prexa_srl_budget(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                                 SEXP random_, SEXP threads_, SEXP budget_) {
  const double budget = read_budget(budget_);
  return srl_full(X_, Theta_, lambda_, selector_, random_, threads_, budget);
}

namespace {

SEXP srl_full(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_, SEXP random_,
              SEXP threads_, double budget) {
  SrlArgs a = read_args(X_, Theta_, lambda_, selector_, budget);
  const int random = read_random(random_, a.selector);
  const int threads = read_threads(threads_);
  const int p = a.p;

  // Every R object, and R's generator state (reading it raises on a broken
  // .Random.seed), before the column loop, whose heap scratch (the streams
  // and each thread's buffers) must not be held when anything raises.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  SEXP t_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  SEXP columns_ = PROTECT(Rf_allocVector(INTSXP, p));
  SEXP failed_ = PROTECT(Rf_allocVector(INTSXP, p));
  SEXP seeds_ = PROTECT(Rf_allocVector(REALSXP, draws_seeds(a.selector, random) ? p : 0));
  scale_extreme_data(a);
  double *t = REAL(t_);
  for (int j = 0; j < p; j++) {
    t[j] = NA_REAL;
    INTEGER(columns_)[j] = j;
  }
  draw_column_seeds(a.selector, random, seeds_);

  const int team = team_size(p, p, threads);
  prepare_fresh(REAL(B_), (size_t)p * (size_t)p, team);
  CdShared cd = shared_data(a, team);
  gram_for_call(a, team, &cd);
  solve_columns(cd, a.selector == 1, random, threads, INTEGER(columns_), p,
                draws_seeds(a.selector, random) ? REAL(seeds_) : nullptr, REAL(B_),
                INTEGER(failed_), t, "srL_B");
  unscale_norms(t, p, a.e);

  int any_failed = 0;
  for (int j = 0; j < p; j++) any_failed |= INTEGER(failed_)[j];
  INTEGER(status_)[0] = any_failed ? 1 : 0;

  const char *names[] = {"B", "status", "t"};
  const SEXP values[] = {B_, status_, t_};
  fill_list(result, names, values, 3);
  UNPROTECT(9);
  return result;
}

}  // namespace

// The products that the column solves of one srL_B call share: list(route)
// on the residual route, list(route, G = X'X, XtTheta = X'Theta or NULL,
// data = the checksum of X and Theta they were formed from) on the Gram route, computed on a team of `threads` (bits independent of it).
// The route depends only on the number of columns and the solver, never on
// the columns to solve.
extern "C" SEXP prexa_srl_prepare(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                                  SEXP threads_) {
  SrlArgs a = read_args(X_, Theta_, lambda_, selector_);
  const int threads = read_threads(threads_);
  const bool gram = a.route == CD_ROUTE_GRAM;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, gram ? 4 : 1));
  SET_VECTOR_ELT(out, 0, new_int_scalar(a.route));
  if (!gram) {
    const char *names[] = {"route"};
    set_list_names(out, names, 1);
    UNPROTECT(1);
    return out;
  }
  SET_VECTOR_ELT(out, 3, data_tag(a));
  scale_extreme_data(a);
  SEXP G_ = Rf_allocMatrix(REALSXP, a.p, a.p);
  SET_VECTOR_ELT(out, 1, G_);
  SEXP XtTheta_ = a.Theta ? Rf_allocMatrix(REALSXP, a.p, a.p) : R_NilValue;
  SET_VECTOR_ELT(out, 2, XtTheta_);
  const int team = team_size(a.p, a.p, threads);
  const size_t pp = (size_t)a.p * (size_t)a.p;
  prepare_fresh(REAL(G_), pp, team);
  if (a.Theta) prepare_fresh(REAL(XtTheta_), pp, team);
  const int done = gram_products(a.X, a.Theta, a.n, a.p, REAL(G_),
                                 a.Theta ? REAL(XtTheta_) : nullptr, team);
  raise_outcome(done, "prexa_srl_prepare");
  const char *names[] = {"route", "G", "XtTheta", "data"};
  set_list_names(out, names, 4);
  UNPROTECT(2);
  return out;
}

// Columns `columns` (zero-based, distinct) of srL_B's B, with their failure
// flags and residual norms, solved with the given seeds (one uniform per
// column, read in random modes 1 and 2 of coordinate descent).  Draws nothing
// from R's generator.  Column c of the result is bitwise column columns[c]
// of srL_B's B when the seeds are the ones srL_B would draw.
extern "C" SEXP prexa_srl_columns(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                                  SEXP random_, SEXP threads_, SEXP columns_,
                                  SEXP seeds_, SEXP shared_) {
  SrlArgs a = read_args(X_, Theta_, lambda_, selector_);
  const int random = read_random(random_, a.selector);
  const int threads = read_threads(threads_);
  const int p = a.p;
  if (TYPEOF(columns_) != INTSXP)
    arg_error("columns", "must be an integer vector");
  const R_xlen_t klen = XLENGTH(columns_);
  if (klen > p) arg_error("columns", "must not name more columns than 'X' has");
  const int k = (int)klen;
  const int *columns = INTEGER(columns_);
  // distinct and in range: a flag per column of X, from R's allocator so
  // that the error below leaks nothing
  SEXP seen_ = PROTECT(Rf_allocVector(RAWSXP, p));
  Rbyte *seen = RAW(seen_);
  std::memset(seen, 0, (size_t)p);
  for (int c = 0; c < k; c++) {
    const int j = columns[c];
    if (j == NA_INTEGER || j < 0 || j >= p)
      arg_error("columns", "must hold zero-based column indices of 'X' (0 to p - 1)");
    if (seen[j]) arg_error("columns", "must not repeat a column");
    seen[j] = 1;
  }
  const double *seeds = nullptr;
  if (draws_seeds(a.selector, random)) {
    seeds = real_array(seeds_, "seeds", k);
    for (int c = 0; c < k; c++)
      if (!(seeds[c] > 0.0 && seeds[c] < 1.0))
        arg_error("seeds", "must hold uniforms in (0, 1)");
  }
  CdShared products{};
  read_shared(shared_, a, &products);
  scale_extreme_data(a);
  CdShared cd = shared_data(a, team_size(a.p, k, threads));
  cd.G = products.G;
  cd.XtTheta = products.XtTheta;
  diagonal_for_call(a, &cd);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, k));
  SEXP failed_ = PROTECT(Rf_allocVector(LGLSXP, k));
  SEXP t_ = PROTECT(Rf_allocVector(REALSXP, k));
  for (int c = 0; c < k; c++) REAL(t_)[c] = NA_REAL;
  solve_columns(cd, a.selector == 1, random, threads, columns, k, seeds, REAL(B_),
                LOGICAL(failed_), REAL(t_), "srL_B");
  unscale_norms(REAL(t_), k, a.e);
  const char *names[] = {"B", "failed", "t"};
  const SEXP values[] = {B_, failed_, t_};
  fill_list(result, names, values, 3);
  UNPROTECT(7);
  return result;
}
