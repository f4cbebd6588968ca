// The routines of coordinate descent: the column solve of srL_B's team and
// cd_sqR_Lasso_solve_loop, the route of srL_B-type calls, and the host
// routine cd_sqR_Lasso with the internal entries of the R layer.
#include "cd_core.h"
#include "linalg.h"

#include <atomic>
#include <new>
#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Columns of G on demand
// ---------------------------------------------------------------------------

// The team's panels.  A panel's state goes from absent to formed (by the one
// thread that claimed it) to ready, or stays absent when the store is full;
// its data are written before it is marked ready and read only after.
struct PanelStore {
  const double *X;
  int n, p, panels;
  long long capacity;              // panels the store may hold
  std::atomic<long long> held;     // panels claimed so far
  std::atomic<int> *state;         // panels: kAbsent, kForming or kReady
  double **data;                   // panels: p x kGramPanelColumns when ready
};
enum : int { kAbsent = 0, kForming = 1, kReady = 2 };

PanelStore *panel_store_new(const double *X, int n, int p, double bytes) {
  PanelStore *s = new (std::nothrow) PanelStore();
  if (!s) return nullptr;
  s->X = X;
  s->n = n;
  s->p = p;
  s->panels = (p + kGramPanelColumns - 1) / kGramPanelColumns;
  const double panel_bytes = 8.0 * kGramPanelColumns * (double)p;
  s->capacity = (long long)std::min((double)s->panels, std::floor(bytes / panel_bytes));
  s->held = 0;
  s->state = new (std::nothrow) std::atomic<int>[(size_t)s->panels];
  s->data = static_cast<double **>(std::calloc((size_t)s->panels, sizeof(double *)));
  if (!s->state || !s->data) {
    panel_store_free(s);
    return nullptr;
  }
  for (int q = 0; q < s->panels; q++) s->state[q].store(kAbsent, std::memory_order_relaxed);
  return s;
}

void panel_store_free(PanelStore *s) {
  if (!s) return;
  if (s->data)
    for (int q = 0; q < s->panels; q++) std::free(s->data[q]);
  std::free(s->data);
  delete[] s->state;
  delete s;
}

// Column k from the store: ready, or formed here when this thread is the
// first to need its panel and the store has room; null otherwise (another
// thread is forming it, or the store is full).  scratch: 9 n doubles.
static bool panel_store_ready(const PanelStore *s, int q) {
  return s->state[q].load(std::memory_order_acquire) == kReady;
}

// The memory of panel q, claimed for this thread to form, when the panel is
// absent and the store has room; null otherwise.
static double *panel_store_claim(PanelStore *s, int q) {
  int state = s->state[q].load(std::memory_order_acquire);
  if (state != kAbsent || s->held.load(std::memory_order_relaxed) >= s->capacity)
    return nullptr;
  if (!s->state[q].compare_exchange_strong(state, kForming, std::memory_order_acq_rel))
    return nullptr;
  double *panel = s->held.fetch_add(1) < s->capacity
                      ? alloc_doubles((size_t)kGramPanelColumns * (size_t)s->p)
                      : nullptr;
  if (!panel) s->state[q].store(kAbsent, std::memory_order_release);
  return panel;
}

// A claimed panel, formed, made readable by all.
static void panel_store_publish(PanelStore *s, int q, double *panel) {
  s->data[q] = panel;
  s->state[q].store(kReady, std::memory_order_release);
}

static const double *panel_store_column(PanelStore *s, int k, double *scratch) {
  const int q = k / kGramPanelColumns;
  const size_t offset = (size_t)(k % kGramPanelColumns) * (size_t)s->p;
  if (panel_store_ready(s, q)) return s->data[q] + offset;
  double *panel = panel_store_claim(s, q);
  if (!panel) return nullptr;
  gram_panel(s->X, s->X, s->n, s->p, q * kGramPanelColumns, panel, scratch);
  panel_store_publish(s, q, panel);
  return panel + offset;
}

// A thread's columns of G, held by panels of kGramPanelColumns columns (the
// unit the kernel computes at the cost of about that many columns; the
// columns a regression needs are often neighbours), least recently used
// panel evicted first.
struct GramCache {
  PanelStore *store;   // the team's, or null
  const double *X;
  int n, p, slots;
  double *data;        // slots x (p x kGramPanelColumns)
  int *slot_of_panel;  // panel -> slot, -1 when not held
  int *panel_in_slot;  // slot -> panel, -1 when empty
  long long *used;     // slot -> time of last use
  long long clock;
  double *scratch;     // (kGramBatchColumns + 1) n: the kernel's packed
                       // panels and zero column
  // Single columns, formed together for the solves that wait for them
  // (cd_workspace_defer): a scattered variable needs one column, not its
  // panel, and a pass over X costs as much for one column as for 64.
  int column_slots;
  double *columns;        // column_slots x p
  int *slot_of_column;    // column -> slot, -1 when not held
  int *column_in_slot;    // slot -> column, -1 when empty
  long long *column_used; // slot -> time of last use
  int *column_round;      // slot -> the round of solves that last used it
  int round;              // the current round: its columns are not evicted
  bool defer;             // a column not held is wanted, not formed
  int *wanted;            // the columns waited for, distinct
  int nwanted;
};

// Memory of one thread's cache: about 32 MB, at least two runs' panels
// (the panels of the run it forms, and room for the others its columns
// need) and at most 64 panels.
static int cache_slots(int p) {
  const double panel_bytes = 8.0 * kGramPanelColumns * (double)p;
  const double slots = std::floor(32.0 * 1024 * 1024 / panel_bytes);
  return (int)std::max(2.0 * kGramRunPanels, std::min(64.0, slots));
}

// Single columns of a thread's cache: about 64 MB, between 64 and 1024;
// the tests may set another count.
static std::atomic<int> column_slots_set{0};

int set_column_slots(int slots) { return column_slots_set.exchange(slots); }

static int column_slots(int p) {
  const int set = column_slots_set.load();
  if (set > 0) return set;
  const double slots = std::floor(64.0 * 1024 * 1024 / (8.0 * (double)p));
  return (int)std::max(64.0, std::min(1024.0, slots));
}

static void gram_cache_free(GramCache *c) {
  if (!c) return;
  std::free(c->columns);
  std::free(c->slot_of_column);
  std::free(c->column_in_slot);
  std::free(c->column_used);
  std::free(c->column_round);
  std::free(c->wanted);
  std::free(c->data);
  std::free(c->slot_of_panel);
  std::free(c->panel_in_slot);
  std::free(c->used);
  std::free(c->scratch);
  std::free(c);
}

static GramCache *gram_cache_new(const double *X, int n, int p, PanelStore *store) {
  GramCache *c = static_cast<GramCache *>(std::calloc(1, sizeof(GramCache)));
  if (!c) return nullptr;
  c->store = store;
  const int panels = (p + kGramPanelColumns - 1) / kGramPanelColumns;
  c->X = X;
  c->n = n;
  c->p = p;
  c->slots = std::min(cache_slots(p), panels);
  c->data = alloc_doubles((size_t)c->slots * kGramPanelColumns * (size_t)p);
  c->slot_of_panel = static_cast<int *>(std::malloc(sizeof(int) * (size_t)panels));
  c->panel_in_slot = static_cast<int *>(std::malloc(sizeof(int) * (size_t)c->slots));
  c->used = static_cast<long long *>(std::calloc((size_t)c->slots, sizeof(long long)));
  c->scratch = alloc_doubles((size_t)n * (kGramBatchColumns + 1));
  c->column_slots = std::min(column_slots(p), p);
  const size_t slots = (size_t)c->column_slots;
  c->columns = alloc_doubles(slots * (size_t)p);
  c->slot_of_column = static_cast<int *>(std::malloc(sizeof(int) * (size_t)p));
  c->column_in_slot = static_cast<int *>(std::malloc(sizeof(int) * slots));
  c->column_used = static_cast<long long *>(std::calloc(slots, sizeof(long long)));
  c->column_round = static_cast<int *>(std::calloc(slots, sizeof(int)));
  c->wanted = static_cast<int *>(std::malloc(sizeof(int) * slots));
  if (!c->data || !c->slot_of_panel || !c->panel_in_slot || !c->used || !c->scratch ||
      !c->columns || !c->slot_of_column || !c->column_in_slot || !c->column_used ||
      !c->column_round || !c->wanted) {
    gram_cache_free(c);
    return nullptr;
  }
  for (int q = 0; q < panels; q++) c->slot_of_panel[q] = -1;
  for (int s = 0; s < c->slots; s++) c->panel_in_slot[s] = -1;
  for (int k = 0; k < p; k++) c->slot_of_column[k] = -1;
  for (size_t s = 0; s < slots; s++) c->column_in_slot[s] = -1;
  return c;
}

// The least recently used slot, given to panel q (its memory, to be formed).
static double *cache_slot_for(GramCache *c, int q) {
  int s = 0;
  for (int i = 1; i < c->slots; i++)
    if (c->used[i] < c->used[s]) s = i;
  if (c->panel_in_slot[s] >= 0) c->slot_of_panel[c->panel_in_slot[s]] = -1;
  c->panel_in_slot[s] = q;
  c->slot_of_panel[q] = s;
  c->used[s] = ++c->clock;
  return c->data + (size_t)s * kGramPanelColumns * (size_t)c->p;
}

// Column k, wanted by a solve that waits for it.
static void want_column(GramCache *c, int k) {
  for (int a = 0; a < c->nwanted; a++)
    if (c->wanted[a] == k) return;
  if (c->nwanted < c->column_slots) c->wanted[c->nwanted++] = k;
}

// Column k where the thread finds it (the bits are the same wherever a
// column is held): its own panels, the team's store, its single columns;
// null when none holds it.  A column found counts as used now.
static const double *held_column(GramCache *c, int k) {
  const int q = k / kGramPanelColumns;
  const size_t offset = (size_t)(k % kGramPanelColumns) * (size_t)c->p;
  const int s = c->slot_of_panel[q];
  if (s >= 0) {
    c->used[s] = ++c->clock;
    return c->data + (size_t)s * kGramPanelColumns * (size_t)c->p + offset;
  }
  if (c->store && panel_store_ready(c->store, q)) return c->store->data[q] + offset;
  const int t = c->slot_of_column[k];
  if (t >= 0) {
    c->column_used[t] = ++c->clock;
    c->column_round[t] = c->round;
    return c->columns + (size_t)t * (size_t)c->p;
  }
  return nullptr;
}

// A column held nowhere is wanted (a waiting solve), or its panel formed
// into the store while it has room, else into the cache.
const double *gram_cache_column(GramCache *c, int k) {
  const double *held = held_column(c, k);
  if (held) return held;
  const int q = k / kGramPanelColumns;
  const size_t offset = (size_t)(k % kGramPanelColumns) * (size_t)c->p;
  if (c->defer) {
    want_column(c, k);
    throw GramColumnWanted();
  }
  if (c->store) {
    const double *column = panel_store_column(c->store, k, c->scratch);
    if (column) return column;
  }
  double *panel = cache_slot_for(c, q);
  gram_panel(c->X, c->X, c->n, c->p, q * kGramPanelColumns, panel, c->scratch);
  return panel + offset;
}

void gram_cache_want(GramCache *c, int k) {
  if (c->defer && !held_column(c, k)) want_column(c, k);
}

// The least recently used single column that no solve of the current round
// has used, given to column k; null when the round uses them all.
static double *column_slot_for(GramCache *c, int k) {
  int best = -1;
  for (int t = 0; t < c->column_slots; t++) {
    if (c->column_in_slot[t] >= 0 && c->column_round[t] == c->round) continue;
    if (best < 0 || c->column_used[t] < c->column_used[best]) best = t;
  }
  if (best < 0) return nullptr;
  if (c->column_in_slot[best] >= 0) c->slot_of_column[c->column_in_slot[best]] = -1;
  c->column_in_slot[best] = k;
  c->slot_of_column[k] = best;
  c->column_used[best] = ++c->clock;
  c->column_round[best] = c->round;
  return c->columns + (size_t)best * (size_t)c->p;
}

// Columns of G to form in one pass over X, each with where it goes, and the
// store's panels claimed for them, published once they are formed.
struct ColumnBatch {
  static constexpr int kMax = kGramBatchColumns;
  int cols[kMax];
  double *out[kMax];
  int m = 0;
  int claimed[kMax / kGramPanelColumns];
  double *claimed_memory[kMax / kGramPanelColumns];
  int nclaimed = 0;
};

static void batch_flush(GramCache *c, ColumnBatch &b) {
  if (b.m > 0) gram_columns(c->X, c->n, c->p, b.cols, b.m, b.out, c->scratch);
  for (int a = 0; a < b.nclaimed; a++) panel_store_publish(c->store, b.claimed[a], b.claimed_memory[a]);
  b.m = 0;
  b.nclaimed = 0;
}

// Panel q into `memory`: the store's, claimed, or the cache's.
static void batch_panel(GramCache *c, ColumnBatch &b, int q, double *memory, bool in_store) {
  if (b.m + kGramPanelColumns > ColumnBatch::kMax) batch_flush(c, b);
  if (in_store) {
    b.claimed[b.nclaimed] = q;
    b.claimed_memory[b.nclaimed++] = memory;
  }
  const int j0 = q * kGramPanelColumns;
  for (int a = 0; a < kGramPanelColumns && j0 + a < c->p; a++) {
    b.cols[b.m] = j0 + a;
    b.out[b.m++] = memory + (size_t)a * (size_t)c->p;
  }
}

static bool claimed_in(const ColumnBatch &b, int q) {
  for (int a = 0; a < b.nclaimed; a++)
    if (b.claimed[a] == q) return true;
  return false;
}

// The wanted columns into batch b: the panel of each into the team's store
// while it has room, else the column alone into the cache.  Returns how
// many found a place (the others found the round using every slot).
static int batch_wanted(GramCache *c, ColumnBatch &b) {
  int placed = 0;
  for (int w = 0; w < c->nwanted; w++) {
    const int k = c->wanted[w], q = k / kGramPanelColumns;
    if (held_column(c, k) || claimed_in(b, q)) continue;
    double *panel = c->store ? panel_store_claim(c->store, q) : nullptr;
    if (panel) {
      batch_panel(c, b, q, panel, true);
      placed++;
      continue;
    }
    double *column = column_slot_for(c, k);
    if (!column) continue;
    placed++;
    if (b.m == ColumnBatch::kMax) batch_flush(c, b);
    b.cols[b.m] = k;
    b.out[b.m++] = column;
  }
  c->nwanted = 0;
  return placed;
}

// Forms the wanted columns, up to kGramBatchColumns in a pass over X;
// returns how many found a place.
static int gram_cache_form_wanted(GramCache *c) {
  ColumnBatch b;
  const int placed = batch_wanted(c, b);
  batch_flush(c, b);
  return placed;
}

// Forms the panels of `columns` that neither the cache nor the store holds,
// at most kGramRunPanels of them, into the store while it has room, else
// into the cache; and with them, in the same pass over X, the columns still
// wanted.  A wanted column in one of those panels (the next run's first
// column, wanted across the run's end) is formed with its panel.
static void gram_cache_prefetch(GramCache *c, const int *columns, int count) {
  ColumnBatch b;
  int panel_of[kGramRunPanels];
  int m = 0;
  for (int i = 0; i < count && m < kGramRunPanels && m < c->slots / 2; i++) {
    const int q = columns[i] / kGramPanelColumns;
    bool seen = c->slot_of_panel[q] >= 0 || (c->store && panel_store_ready(c->store, q));
    for (int a = 0; a < m && !seen; a++) seen = panel_of[a] == q;
    if (seen) continue;
    double *panel = c->store ? panel_store_claim(c->store, q) : nullptr;
    batch_panel(c, b, q, panel ? panel : cache_slot_for(c, q), panel != nullptr);
    panel_of[m++] = q;
  }
  (void)batch_wanted(c, b);
  batch_flush(c, b);
}


// ---------------------------------------------------------------------------
// Column solves
// ---------------------------------------------------------------------------

struct CdWorkspace {
  CdWork w;
  double *y;    // n: the column's normalised response
  double *xty;  // p: its X'y on the Gram and on-demand routes
  void *block;  // the one allocation behind all arrays
  GramCache *cache;   // on-demand route
  double *xtheta;     // on-demand route with Theta: a panel of X'Theta
  int xtheta_panel;   // the panel it holds, or -1
};

CdWorkspace *cd_workspace_new(const CdShared *sh) {
  const size_t n = (size_t)sh->n, p = (size_t)sh->p;
  const size_t doubles = 4 * p + 2 * n + dual_scratch(sh->n), ints_as_doubles = p;  // 2 p ints
  CdWorkspace *ws = static_cast<CdWorkspace *>(std::calloc(1, sizeof(CdWorkspace)));
  double *block = alloc_doubles(doubles + ints_as_doubles);
  if (!ws || !block) {
    std::free(ws);
    std::free(block);
    return nullptr;
  }
  ws->block = block;
  ws->xtheta_panel = -1;
  if (sh->Gdiag) {
    ws->cache = gram_cache_new(sh->X, sh->n, sh->p, sh->panels);
    ws->xtheta = sh->cross ? alloc_doubles(kGramPanelColumns * p) : nullptr;
    if (!ws->cache || (sh->cross && !ws->xtheta)) {
      cd_workspace_free(ws);
      return nullptr;
    }
  }
  ws->w.prev = block;
  ws->w.c = block + p;
  ws->w.m = block + 2 * p;
  ws->xty = block + 3 * p;
  ws->w.r = block + 4 * p;
  ws->y = block + 4 * p + n;
  ws->w.u = block + 4 * p + 2 * n;
  ws->w.perm = reinterpret_cast<int *>(block + doubles);
  ws->w.active = ws->w.perm + p;
  // the column mean squares are the same for every column of the call
  if (sh->G)
    for (size_t k = 0; k < p; k++) ws->w.m[k] = sh->G[k + p * k] / (double)n;
  else if (sh->Gdiag)
    for (size_t k = 0; k < p; k++) ws->w.m[k] = sh->Gdiag[k] / (double)n;
  else
    (void)column_mean_squares(sh->X, sh->n, sh->p, ws->w.m);  // finiteness: sh->finite
  return ws;
}

void cd_workspace_free(CdWorkspace *ws) {
  if (!ws) return;
  gram_cache_free(ws->cache);
  std::free(ws->xtheta);
  std::free(ws->block);
  std::free(ws);
}
void cd_workspace_prefetch(CdWorkspace *work, const int *columns, int count) {
  if (work && work->cache) gram_cache_prefetch(work->cache, columns, count);
}

bool cd_workspace_can_defer(const CdWorkspace *work) { return work && work->cache; }

void cd_workspace_begin_round(CdWorkspace *work) {
  if (!cd_workspace_can_defer(work)) return;
  work->cache->round++;
  work->cache->nwanted = 0;
}

void cd_workspace_defer(CdWorkspace *work, bool defer) {
  if (cd_workspace_can_defer(work)) work->cache->defer = defer;
}

int cd_workspace_form_wanted(CdWorkspace *work) {
  return cd_workspace_can_defer(work) ? gram_cache_form_wanted(work->cache) : 0;
}

// Column j of X'Theta on the on-demand route, from the panel the workspace
// holds (formed when it holds another).
static const double *xtheta_column(const CdShared *sh, CdWorkspace *ws, int j) {
  const int q = j / kGramPanelColumns;
  if (ws->xtheta_panel != q) {
    gram_panel(sh->X, sh->Theta, sh->n, sh->p, q * kGramPanelColumns, ws->xtheta,
               ws->cache->scratch);
    ws->xtheta_panel = q;
  }
  return ws->xtheta + (size_t)(j % kGramPanelColumns) * (size_t)sh->p;
}

// Column j of X, less column j of Theta, regressed on the other columns; the
// response is entered as Theta_j - X_j so that the coefficients come out
// negated, as column j of B stores them.  The column solve stops at looser
// tolerances than the full solve.
int cd_column_run(const CdShared *sh, int j, int random, UniformStream *stream,
                  CdWorkspace *ws, double *coef, int *stop, bool on_r_thread) {
  const int n = sh->n, p = sh->p;
  double *y = ws->y;
  const double *Xj = sh->X + (ptrdiff_t)n * j;
  for (int i = 0; i < n; i++)
    y[i] = (sh->Theta ? sh->Theta[(ptrdiff_t)n * j + i] : 0.0) - Xj[i];
  std::memset(coef, 0, sizeof(double) * (size_t)p);
  // non-finite data: no solve can succeed, say so at once
  if (!sh->finite || !all_finite(y, n)) {
    fill(coef, p, NAN);
    coef[j] = 0.0;
    return -1;
  }
  const double scale = scale_to_unit_rms(y, n);
  if (scale == 0.0) return 0;  // y = 0: beta = 0 is optimal
  CdProblem pb{sh->X, y, n, p, sh->lambda, j, 1e-4, 1e-6, random, stream,
               on_r_thread, stop, sh->G, nullptr, 0.0};
  if (sh->G || sh->Gdiag) {
    // X'Theta's column first: the cache's column holds until the next one
    const double *Cj = sh->G ? (sh->XtTheta ? sh->XtTheta + (ptrdiff_t)p * j : nullptr)
                             : (sh->cross ? xtheta_column(sh, ws, j) : nullptr);
    const double *Gj = sh->G ? sh->G + (ptrdiff_t)p * j : gram_cache_column(ws->cache, j);
    pb.cache = ws->cache;
    pb.Gdiag = sh->Gdiag;
    for (int k = 0; k < p; k++) ws->xty[k] = ((Cj ? Cj[k] : 0.0) - Gj[k]) / scale;
    std::memcpy(ws->w.c, ws->xty, sizeof(double) * (size_t)p);
    pb.xty = ws->xty;
    pb.yy = dot(n, y, y);
  } else {
    std::memcpy(ws->w.r, y, sizeof(double) * (size_t)n);
  }
  const int status = run_sweeps(pb, ws->w, coef);
  for (int k = 0; k < p; k++) coef[k] *= scale;
  return status;
}

extern "C" int cd_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                                       double lambda, int n, int p,
                                       double *coef, int j, int random) {
  // data of extreme magnitude as X 2^e, Theta 2^e and lambda 2^e: the same
  // regression (see linalg.h)
  const size_t np = (size_t)n * (size_t)p;
  const int e = data_scale_exponent(X, Theta, np);
  double *Xs = e != 0 ? alloc_doubles(np) : nullptr;
  double *Ts = e != 0 && Theta ? alloc_doubles(np) : nullptr;
  if (e != 0 && (!Xs || (Theta && !Ts))) {
    std::free(Xs);
    std::free(Ts);
    return PREXA_OUT_OF_MEMORY;
  }
  if (Xs) scale_by_power_of_two(X, np, e, Xs);
  if (Ts) scale_by_power_of_two(Theta, np, e, Ts);
  CdShared sh{Xs ? Xs : X, Ts ? Ts : Theta, std::ldexp(lambda, e), n, p, nullptr,
              nullptr, all_finite(X, np)};
  CdWorkspace *ws = cd_workspace_new(&sh);
  int status = PREXA_OUT_OF_MEMORY;
  if (ws) status = cd_column_run(&sh, j, random, nullptr, ws, coef, nullptr, false);
  cd_workspace_free(ws);
  std::free(Xs);
  std::free(Ts);
  return status;
}

// The Gram route pays for srL_B's coordinate descent whenever G fits in
// memory: building it costs about one sweep of all p regressions
// (n p^2 / 2 products against n p^2 per sweep), and every sweep after it costs
// O(p) per changed coefficient instead of O(n p).  G takes p^2 doubles, and
// X'Theta another p^2.  When they do not fit the budget, the on-demand route
// computes the columns of G each thread needs (n p products per panel column,
// with the same bits) into its bounded cache: twice the Gram route's products
// for G at most (it cannot use G's symmetry), nothing of size p^2; measured at
// n = 300 on 15 threads it is as fast per column as the Gram route from
// p = 4000 on.  The default budget, 4 GiB, keeps the Gram route up to
// p = 23170 without Theta and p = 16384 with it (robust_graph's paths on
// 20,000 variables take the Gram route); the dense p x p B that srL_B
// returns costs as much again, the sparse one only its nonzeros.
double cd_default_gram_budget() { return 4.0 * 1024 * 1024 * 1024; }

int cd_route(int p, bool theta, bool coordinate_descent, double budget) {
  if (!coordinate_descent || p < 2) return CD_ROUTE_RESIDUAL;
  if (!(budget >= 0.0)) budget = cd_default_gram_budget();
  const double bytes = 8.0 * (double)p * (double)p * (theta ? 2.0 : 1.0);
  return bytes <= budget ? CD_ROUTE_GRAM : CD_ROUTE_ON_DEMAND;
}

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

// The full solve of cd_sqR_Lasso into beta (zeros on entry) with the working
// arrays w and yn (n doubles); returns its status.
static int solve_full(const double *X, const double *y, int n, int p,
                      double lambda, int random, double *yn, CdWork &w,
                      double *beta) {
  if (!std::isfinite(lambda) || !all_finite(y, n) ||
      !column_mean_squares(X, n, p, w.m)) {
    // no solve can succeed: say so at once
    fill(beta, p, NAN);
    return PREXA_NOT_CONVERGED;
  }
  std::memcpy(yn, y, sizeof(double) * (size_t)n);
  const double scale = scale_to_unit_rms(yn, n);
  if (!(scale > 0.0)) return PREXA_OK;  // y = 0: beta = 0 is optimal
  std::memcpy(w.r, yn, sizeof(double) * (size_t)n);
  CdProblem pb{X, yn, n, p, lambda * std::sqrt((double)n), -1, 1e-6, 1e-8,
               random, nullptr, true, nullptr, nullptr, nullptr, 0.0};
  const int status = run_sweeps(pb, w, beta);
  for (int k = 0; k < p; k++) beta[k] *= scale;
  return status;
}

extern "C" SEXP cd_sqR_Lasso(SEXP X_, SEXP y_, SEXP lambda_, SEXP random_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *y = real_array(y_, "y", n);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int random = visiting_order(random_);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP beta_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  // data of extreme magnitude are solved as X 2^e (exactly scaled, from R's
  // allocator so that nothing leaks if an error follows)
  const size_t np = (size_t)n * (size_t)p;
  const int e = data_scale_exponent(REAL(X_), nullptr, np);
  SEXP Xs_ = PROTECT(Rf_allocVector(REALSXP, e != 0 ? (R_xlen_t)np : 0));
  if (e != 0) scale_by_power_of_two(REAL(X_), np, e, REAL(Xs_));
  const double *X = e != 0 ? REAL(Xs_) : REAL(X_);
  double *beta = REAL(beta_);
  std::memset(beta, 0, sizeof(double) * (size_t)p);
  // R's generator state before the working arrays: reading it raises on a
  // broken .Random.seed, which must not leave them allocated
  if (random != 0) GetRNGstate();

  const size_t nn = (size_t)n, pp = (size_t)p;
  const size_t doubles = 3 * pp + 2 * nn + dual_scratch(n);
  double *block = alloc_doubles(doubles + pp);  // + 2 p ints
  if (!block) {
    if (random != 0) PutRNGstate();
    raise_outcome(PREXA_OUT_OF_MEMORY, "cd_sqR_Lasso");
  }
  CdWork w{block, block + pp, block + 2 * pp, block + 3 * pp, nullptr, nullptr,
           block + 3 * pp + 2 * nn};
  double *yn = block + 3 * pp + nn;
  w.perm = reinterpret_cast<int *>(block + doubles);
  w.active = w.perm + pp;
  // with X 2^e the penalty 2^e lambda gives the same fit X beta
  const int status = solve_full(X, y, n, p, std::ldexp(lambda, e), random, yn, w, beta);
  std::free(block);
  if (status == PREXA_INTERRUPTED) {
    if (random != 0) PutRNGstate();
    raise_outcome(PREXA_INTERRUPTED, "cd_sqR_Lasso");
  }
  INTEGER(status_)[0] = status;
  // X 2^e beta_e = X beta: beta = 2^e beta_e
  if (e != 0)
    for (int k = 0; k < p; k++) beta[k] = std::ldexp(beta[k], e);

  const char *names[] = {"beta", "status"};
  const SEXP values[] = {beta_, status_};
  fill_list(result, names, values, 2);
  if (random != 0) PutRNGstate();
  UNPROTECT(4);
  return result;
}

// .Call entry for the column solve, so that R code can reach it directly.
// j is zero-based here; the R function converts.
extern "C" SEXP prexa_cd_column(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP j_,
                                SEXP random_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int j = column_index(j_, "j", p);
  const int random = visiting_order(random_);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP coef_ = PROTECT(Rf_allocVector(REALSXP, p));
  if (random != 0) GetRNGstate();
  int status = cd_sqR_Lasso_solve_loop(REAL(X_), Theta, lambda, n, p,
                                       REAL(coef_), j, random);
  if (random != 0) PutRNGstate();
  raise_outcome(status, "cd_sqR_Lasso_solve_loop");
  SET_VECTOR_ELT(result, 0, coef_);
  SET_VECTOR_ELT(result, 1, new_int_scalar(status));
  const char *names[] = {"coef", "status"};
  set_list_names(result, names, 2);
  UNPROTECT(2);
  return result;
}

