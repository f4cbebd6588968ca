// srL_B's column loop: the square-root Lasso coefficient matrix, column by
// column on an OpenMP thread team, with the coordinate-descent or the
// cone-program column solver.  One loop serves the whole matrix and any set
// of its columns (for column blocks solved elsewhere): a column's result
// depends only on the data, its index and its seed, never on the team or on
// the other columns solved with it.  The columns go into a dense B or, as
// their nonzeros, into a store from which a sparse B is built.
#include "srl.h"
#include "cone_lasso.h"
#include "gram_store.h"
#include "linalg.h"
#include "test_hooks.h"
#include "threads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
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
// are overwritten later.  Gigabytes take a second or more: the team looks
// for an interrupt between stretches.  Returns 0 or PREXA_INTERRUPTED.
int first_touch(double *data, size_t count, int team) {
  const size_t stretch = ((size_t)1 << 21) / sizeof(double), page = 4096 / sizeof(double);
  const long long stretches = (long long)((count + stretch - 1) / stretch);
  if (team < 2 || stretches < 2) return 0;
  int stop = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(team) schedule(static, 1)
#endif
  for (long long s = 0; s < stretches; s++) {
    if (team_interrupted(&stop)) continue;
    const size_t start = (size_t)s * stretch, end = std::min(count, start + stretch);
    for (size_t i = start; i < end; i += page) data[i] = 0.0;
  }
  return stop ? PREXA_INTERRUPTED : 0;
}

}  // namespace

int prepare_fresh(double *data, size_t count, int team) {
  advise_huge_pages(data, sizeof(double) * count);
  return first_touch(data, count, team);
}

// ---------------------------------------------------------------------------
// Team size
// ---------------------------------------------------------------------------

// Problems with p <= 10 run on one thread; otherwise the team rule of
// threads.cpp, the work being the n p multiply-adds of a sweep per column.
int column_team(int n, int p, int columns, int threads) {
  return team_size(threads, (double)n * p * columns, p < 11 ? 1 : columns);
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

// ---------------------------------------------------------------------------
// The nonzeros of the solved columns
// ---------------------------------------------------------------------------

// Column c's nonzeros: count rows (ascending) and their values, in one
// allocation made by the thread that solved it.
struct SolvedColumn {
  int count;
  int *rows;
  double *values;
};

struct SolvedColumns {
  int k;
  SolvedColumn *columns;  // k
};

namespace {

void solved_columns_free(SolvedColumns *store) {
  if (!store) return;
  if (store->columns)
    for (int c = 0; c < store->k; c++) std::free(store->columns[c].values);
  std::free(store->columns);
  std::free(store);
}

void release_store(SEXP owner) {
  solved_columns_free(static_cast<SolvedColumns *>(R_ExternalPtrAddr(owner)));
  R_ClearExternalPtr(owner);
}

// Keeps the nonzeros of Bj (p doubles; NaN counts as nonzero) as column c;
// false when memory is short.
bool keep_nonzeros(SolvedColumns *store, int c, const double *Bj, int p) {
  int count = 0;
  for (int r = 0; r < p; r++) count += Bj[r] != 0.0;
  SolvedColumn &col = store->columns[c];
  void *block = std::malloc((sizeof(int) + sizeof(double)) * (size_t)(count ? count : 1));
  if (!block) return false;
  col.values = static_cast<double *>(block);  // the allocation's start
  col.rows = reinterpret_cast<int *>(col.values + count);
  col.count = count;
  int e = 0;
  for (int r = 0; r < p; r++) {
    if (Bj[r] == 0.0) continue;
    col.rows[e] = r;
    col.values[e++] = Bj[r];
  }
  return true;
}

}  // namespace

SEXP solved_columns_owner(int k, const char *routine) {
  // the owner first: from here R frees the store, whatever raises
  SEXP owner = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, release_store, TRUE);
  SolvedColumns *store = static_cast<SolvedColumns *>(std::calloc(1, sizeof(SolvedColumns)));
  if (!store) raise_outcome(PREXA_OUT_OF_MEMORY, routine);
  R_SetExternalPtrAddr(owner, store);
  store->columns =
      static_cast<SolvedColumn *>(std::calloc((size_t)k + 1, sizeof(SolvedColumn)));
  if (!store->columns) raise_outcome(PREXA_OUT_OF_MEMORY, routine);
  store->k = k;
  return owner;
}

SolvedColumns *solved_columns(SEXP owner) {
  return static_cast<SolvedColumns *>(R_ExternalPtrAddr(owner));
}

SEXP solved_columns_slots(SEXP owner, const char *routine) {
  const SolvedColumns *store = solved_columns(owner);
  long long nnz = 0;
  for (int c = 0; c < store->k; c++) nnz += store->columns[c].count;
  if (nnz > INT_MAX) {
    release_store(owner);
    Rf_error("%s: B has more nonzeros than a sparse matrix can hold (2^31 - 1)", routine);
  }
  SEXP slots = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP start_ = Rf_allocVector(INTSXP, (R_xlen_t)store->k + 1);
  SET_VECTOR_ELT(slots, 0, start_);
  SEXP rows_ = Rf_allocVector(INTSXP, (R_xlen_t)nnz);
  SET_VECTOR_ELT(slots, 1, rows_);
  SEXP values_ = Rf_allocVector(REALSXP, (R_xlen_t)nnz);
  SET_VECTOR_ELT(slots, 2, values_);
  int *start = INTEGER(start_), *rows = INTEGER(rows_);
  double *values = REAL(values_);
  start[0] = 0;
  for (int c = 0; c < store->k; c++) {
    const SolvedColumn &col = store->columns[c];
    if (col.count > 0) {
      std::memcpy(rows + start[c], col.rows, sizeof(int) * (size_t)col.count);
      std::memcpy(values + start[c], col.values, sizeof(double) * (size_t)col.count);
    }
    start[c + 1] = start[c] + col.count;
  }
  release_store(owner);
  const char *names[] = {"p", "i", "x"};
  set_list_names(slots, names, 3);
  UNPROTECT(1);
  return slots;
}

// ---------------------------------------------------------------------------
// The column loop
// ---------------------------------------------------------------------------

namespace {

struct SrlJob {
  CdShared cd;             // data and shared products of coordinate descent
  bool conic;              // cone program (true) or coordinate descent
  int random;              // visiting order of coordinate descent
  const int *columns;      // the k columns to solve
  int k;
  UniformStream *streams;  // one per column to solve in random modes 1 and 2
  SrlOutput out;
  int team;                // threads solving
  std::atomic<int> next;   // next column to hand out
  int out_of_memory;       // threads that could not get their buffers
  int interrupted;         // set by the R thread when the user interrupts
};

// ||X B(:, j) - Theta_j||_2 over the nonzero rows of B(:, j) only: the
// coefficient columns of the square-root Lasso are sparse, and a product
// with all of X would cost as much per column as a sweep.  e: n doubles.
double support_residual_norm(const double *X, int n, int p, const double *Bj,
                             const double *Thetaj, double *e) {
  for (int i = 0; i < n; i++) e[i] = -Thetaj[i];
  for (int k = 0; k < p; k++) {
    if (Bj[k] == 0.0) continue;
    double b = Bj[k];
    F77_CALL(daxpy)(&n, &b, X + (ptrdiff_t)n * k, &kIncOne, e, &kIncOne);
  }
  return F77_CALL(dnrm2)(&n, e, &kIncOne);
}

bool stop_requested(SrlJob &job) {
  int stop;
#ifdef _OPENMP
#pragma omp atomic read
#endif
  stop = job.interrupted;
  return stop != 0;
}

void request_stop(SrlJob &job) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
  job.interrupted = 1;
}

// A thread's run of requested columns: [next, end).
struct ColumnRun {
  int next = 0, end = 0;
};

constexpr int kRunPanels = kGramRunPanels;

// How many columns a run of the on-demand route takes when `left` are left:
// kRunPanels panels while every thread can still take two such runs, then
// half as many, down to one panel.  A run is formed together and solved by
// one thread, so that at the end of a call of 125 full runs on 15 threads
// the last ones would keep a few threads busy for a whole run while the
// others wait; shorter runs there let the team end together.
int run_length(int left, int team) {
  int length = kRunPanels * kGramPanelColumns;
  while (length > kGramPanelColumns && left < 2 * team * length) length /= 2;
  return length;
}

// The next column for this thread, or -1 when none is left.  Columns are
// handed out one at a time, so that no thread idles while another still
// holds a long column; on the on-demand route in runs of whole panels of G's
// columns (see run_length), which the thread then computes together (a
// regression's support is often near its column: a run shares most of the
// panels it needs).  Which columns share a run changes no column's result.
int take_column(SrlJob &job, ColumnRun &run) {
  if (run.next < run.end) return run.next++;
  int c = job.next.load(std::memory_order_relaxed), chunk;
  do {
    if (c >= job.k) return -1;
    chunk = job.cd.Gdiag ? run_length(job.k - c, job.team) : 1;
  } while (!job.next.compare_exchange_weak(c, c + chunk, std::memory_order_relaxed));
  run.next = c + 1;
  run.end = std::min(job.k, c + chunk);
  return c;
}

// Solves the c-th requested column into Bj (p doubles); returns the solver's
// status and whether it succeeded.
bool solve_column(SrlJob &job, int c, double *coef, CdWorkspace *work, double *Bj,
                  int *status, bool on_r_thread) {
  const int p = job.cd.p, j = job.columns[c];
  if (job.conic) {
    // scs_sqR_Lasso_solve_loop's solve, with the team's interrupt between
    // chunks of iterations: one column may take seconds
    *status = sqrt_lasso_cone(job.cd.X, nullptr, job.cd.Theta, job.cd.lambda, job.cd.n, p, j,
                              coef, on_r_thread, &job.interrupted);
    place_around_diagonal(coef, p, j, Bj);
    return *status == 1;
  }
  UniformStream *stream = job.streams ? job.streams + c : nullptr;
  *status = cd_column_run(&job.cd, j, job.random, stream, work, Bj,
                          &job.interrupted, on_r_thread);
  Bj[j] = 1.0;
  return *status == 0;
}

// A thread's buffers, allocated once for all its columns.
struct ThreadBuffers {
  double *coef = nullptr;     // p: the cone solve's coefficients
  double *e = nullptr;        // n: a residual
  double *column = nullptr;   // p: the column solved, when B is sparse
  CdWorkspace *work = nullptr;
  bool ready = false;
};

ThreadBuffers thread_buffers(const SrlJob &job) {
  ThreadBuffers b;
  const int n = job.cd.n, p = job.cd.p;
  if (job.conic) b.coef = alloc_doubles((size_t)p);
  else b.work = cd_workspace_new(&job.cd);
  b.e = alloc_doubles((size_t)n);
  if (!job.out.B) b.column = alloc_doubles((size_t)p);
  b.ready = b.e && (job.conic ? b.coef != nullptr : b.work != nullptr) &&
            (job.out.B || b.column);
  return b;
}

void free_buffers(ThreadBuffers &b) {
  std::free(b.coef);
  std::free(b.e);
  std::free(b.column);
  cd_workspace_free(b.work);
}

// Solves the c-th column and writes what it gives; false when memory is
// short.
bool solve_and_write(SrlJob &job, int c, ThreadBuffers &b, bool on_r_thread, int *status) {
  const int n = job.cd.n, p = job.cd.p, j = job.columns[c];
  double *Bj = job.out.B ? job.out.B + (ptrdiff_t)p * c : b.column;
  const bool solved = solve_column(job, c, b.coef, b.work, Bj, status, on_r_thread);
  // a solve that waits for a column of G runs again: nothing of it is kept
  if (*status == PREXA_OUT_OF_MEMORY || *status == PREXA_INTERRUPTED ||
      *status == CD_COLUMN_WANTED)
    return true;
  job.out.failed[c] = !solved;
  if (job.cd.Theta)
    job.out.t[c] = support_residual_norm(job.cd.X, n, p, Bj, job.cd.Theta + (ptrdiff_t)n * j,
                                         b.e);
  return job.out.B || keep_nonzeros(job.out.sparse, c, Bj, p);
}

// What a solve's outcome asks of its thread: go on, or stop (memory short,
// or an interrupt, which stops the whole team; thread 0 is R's own thread,
// the only one that may look for one).
bool keep_going(SrlJob &job, bool written, int status, bool on_r_thread, bool *oom) {
  if (!written || status == PREXA_OUT_OF_MEMORY) {
    *oom = true;
    return false;
  }
  if (status == PREXA_INTERRUPTED) {
    request_stop(job);
    return false;
  }
  if (on_r_thread && interrupt_pending()) request_stop(job);
  return !stop_requested(job);
}

// Solves that wait for their columns of G (the on-demand route): a run's
// solves in groups, each solve given up when it needs a column of G that
// the thread does not hold, and started again once the columns its group
// gave up for are formed, together.  At large p a column of G costs a pass
// over X, which serves 64 columns as well as one; the variables a
// regression picks far from its own column would otherwise cost a pass
// each.  A solve is deterministic (its uniforms are restored when it gives
// up), so B has the bits of the solves run one by one.
//
// A round runs the first `window` solves still pending; the columns they use
// stay in the cache for the round.  When a round neither ends a solve nor
// finds room for a column, the window halves; a single solve that needs more
// columns than the cache holds forms what it lacks itself.  The next group
// is as large as the last window, or twice the last group when its window
// never shrank.  After kMaxRounds rounds the group's solves stop waiting.
//
// The solves that the first round of a run's last group leaves waiting are
// carried to the thread's next run: the pass over X that forms that run's
// panels forms their columns too, and they are solved first, sparing a pass
// over X for a few columns (docs/design.md, "Routes of srL_B's coordinate
// descent").
constexpr int kMaxRounds = 1024;

struct WaitingGroups {
  GramCache *cache = nullptr;  // the thread's
  int size = 16;
  int *pending = nullptr;  // kGramRunPanels * kGramPanelColumns
  int *carried = nullptr;  // as many: solves carried to the next run
  int ncarried = 0;
  WaitingCounts counts;    // for the tests, added up when the thread ends
};

enum class Attempt { kSolved, kGaveUp, kStop };

// One attempt at the c-th column; a solve that gives up leaves its uniforms
// as they were.
Attempt attempt_column(SrlJob &job, int c, ThreadBuffers &b, WaitingGroups &g, bool on_r_thread,
                       bool *oom) {
  UniformStream saved{};
  if (job.streams) saved = job.streams[c];
  int status = 0;
  const bool written = solve_and_write(job, c, b, on_r_thread, &status);
  if (status == CD_COLUMN_WANTED) {
    if (job.streams) job.streams[c] = saved;
    g.counts.given_up++;
    return Attempt::kGaveUp;
  }
  return keep_going(job, written, status, on_r_thread, oom) ? Attempt::kSolved : Attempt::kStop;
}

// The solves list[0 .. count - 1] (indices of requested columns, at most
// kRunPanels kGramPanelColumns), waiting as above; `carry`: the first round
// of the last group may leave its waiting solves in g.carried, their columns
// noted.  False when the team must stop.
bool solve_waiting(SrlJob &job, const int *list, int count, ThreadBuffers &b,
                   WaitingGroups &g, bool carry, bool on_r_thread, bool *oom) {
  // R's generator (no stream) cannot be restored
  const bool restorable = job.random == 0 || job.streams;
  for (int g0 = 0; g0 < count;) {
    const int g1 = std::min(count, g0 + g.size);
    int npending = 0;
    for (int a = g0; a < g1; a++) g.pending[npending++] = list[a];
    int window = npending;
    bool alone = false;  // the window's one solve forms its own columns
    for (int round = 0; npending > 0; round++) {
      const int take = std::min(window, npending);
      gram_cache_begin_round(g.cache);
      gram_cache_defer(g.cache, restorable && !alone && round < kMaxRounds);
      if (alone) g.counts.alone++;
      int left = 0;
      for (int a = 0; a < take; a++) {
        const Attempt attempt = attempt_column(job, g.pending[a], b, g, on_r_thread, oom);
        if (attempt == Attempt::kGaveUp) g.pending[left++] = g.pending[a];
        if (attempt == Attempt::kStop) {
          gram_cache_defer(g.cache, false);
          return false;
        }
      }
      gram_cache_defer(g.cache, false);
      const bool solved = left < take;
      for (int a = take; a < npending; a++) g.pending[left++] = g.pending[a];
      npending = left;
      alone = false;
      if (carry && round == 0 && g1 == count && npending > 0) {
        std::memcpy(g.carried, g.pending, sizeof(int) * (size_t)npending);
        g.ncarried = npending;
        return true;
      }
      if (npending == 0 || gram_cache_form_wanted(g.cache) > 0 || solved) continue;
      if (window > 1) window = std::max(1, window / 2);
      else alone = true;
    }
    const int last = g1 - g0;
    g.size = window < last ? window : std::min(kRunPanels * kGramPanelColumns, 2 * g.size);
    g0 = g1;
  }
  return true;
}

// The solves carried from the thread's last run, once their columns are
// formed (by the next run's pass, or here when no run is left).
bool solve_carried(SrlJob &job, ThreadBuffers &b, WaitingGroups &g, bool form,
                   bool on_r_thread, bool *oom) {
  if (g.ncarried == 0) return true;
  if (form) (void)gram_cache_form_wanted(g.cache);
  const int count = g.ncarried;
  g.ncarried = 0;
  // without carrying, solve_waiting leaves g.carried as it is
  return solve_waiting(job, g.carried, count, b, g, false, on_r_thread, oom);
}

// A run's solves, c0 .. c1 - 1, after those carried from the last run.
bool solve_run_waiting(SrlJob &job, int c0, int c1, ThreadBuffers &b, WaitingGroups &g,
                       bool on_r_thread, bool *oom) {
  if (!solve_carried(job, b, g, false, on_r_thread, oom)) return false;
  int list[kRunPanels * kGramPanelColumns];
  for (int c = c0; c < c1; c++) list[c - c0] = c;
  return solve_waiting(job, list, c1 - c0, b, g, true, on_r_thread, oom);
}

// The body every thread of the team runs: its own buffers, and columns
// taken from the shared counter until none is left.
void srl_worker(SrlJob &job, int thread) {
  ThreadBuffers b = thread_buffers(job);
  bool oom = !b.ready;
  WaitingGroups groups;
  groups.cache = job.conic ? nullptr : cd_workspace_cache(b.work);
  const bool waiting = groups.cache != nullptr;
  if (waiting) {
    groups.pending = static_cast<int *>(std::malloc(sizeof(int) * 2 * kRunPanels * kGramPanelColumns));
    groups.carried = groups.pending ? groups.pending + kRunPanels * kGramPanelColumns : nullptr;
    if (!groups.pending) oom = true;
  }
  ColumnRun run;
  bool taken_all = false;
  while (!oom && !stop_requested(job)) {
    const int run_end = run.end;
    const int c = take_column(job, run);
    if (c < 0) {
      taken_all = true;
      break;
    }
    // a new run: the panels of its columns' own columns of G, formed together
    // with the columns that the solves carried from the last run wait for
    if (run.end != run_end && waiting) gram_cache_prefetch(groups.cache, job.columns + c, run.end - c);
    if (waiting) {
      const int end = run.end;
      run.next = end;
      if (!solve_run_waiting(job, c, end, b, groups, thread == 0, &oom)) break;
      continue;
    }
    int status;
    const bool written = solve_and_write(job, c, b, thread == 0, &status);
    if (!keep_going(job, written, status, thread == 0, &oom)) break;
  }
  if (taken_all && waiting) (void)solve_carried(job, b, groups, true, thread == 0, &oom);
  add_waiting_counts(groups.counts);
  std::free(groups.pending);
  free_buffers(b);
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

}  // namespace

void solve_columns(const CdShared &cd, bool conic, int random, int threads,
                   const int *columns, int k, const double *seeds,
                   const SrlOutput &out, const char *routine) {
  UniformStream *streams = nullptr;
  if (seeds) {
    streams = static_cast<UniformStream *>(std::calloc((size_t)k + 1, sizeof(UniformStream)));
    if (!streams) raise_outcome(PREXA_OUT_OF_MEMORY, routine);
    for (int c = 0; c < k; c++) uniform_stream_seed(streams + c, seeds[c]);
  }
  const int team = column_team(cd.n, cd.p, k, threads);
  SrlJob job{cd, conic, random, columns, k, streams, out, team, 0, 0, 0};
  run_team(job, team);
  std::free(streams);
  if (job.out_of_memory) raise_outcome(PREXA_OUT_OF_MEMORY, routine);
  if (job.interrupted) raise_outcome(PREXA_INTERRUPTED, routine);
}
