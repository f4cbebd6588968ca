// Columns of G = X'X on demand, for the on-demand route of srL_B's
// coordinate descent: the team's store of panels and each thread's bounded
// cache (see gram_store.h).
#include "gram_store.h"
#include "linalg.h"
#include "test_hooks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

// ---------------------------------------------------------------------------
// The team's store
// ---------------------------------------------------------------------------

// The team's panels.  A panel's state goes from absent to formed (by the one
// thread that claimed it) to ready, or stays absent when the store is full;
// its data are written before it is marked ready and read only after.
struct GramStore {
  const double *X;
  int n, p, panels;
  long long capacity;              // panels the store may hold
  std::atomic<long long> held;     // panels claimed so far
  std::atomic<int> *state;         // panels: kAbsent, kForming or kReady
  double **data;                   // panels: p x kGramPanelColumns when ready
};
enum : int { kAbsent = 0, kForming = 1, kReady = 2 };

GramStore *gram_store_new(const double *X, int n, int p, double bytes) {
  GramStore *s = new (std::nothrow) GramStore();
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
    gram_store_free(s);
    return nullptr;
  }
  for (int q = 0; q < s->panels; q++) s->state[q].store(kAbsent, std::memory_order_relaxed);
  return s;
}

void gram_store_free(GramStore *s) {
  if (!s) return;
  if (s->data)
    for (int q = 0; q < s->panels; q++) std::free(s->data[q]);
  std::free(s->data);
  delete[] s->state;
  delete s;
}

static bool gram_store_ready(const GramStore *s, int q) {
  return s->state[q].load(std::memory_order_acquire) == kReady;
}

// The memory of panel q, claimed for this thread to form, when the panel is
// absent and the store has room; null otherwise.
static double *gram_store_claim(GramStore *s, int q) {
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
static void gram_store_publish(GramStore *s, int q, double *panel) {
  s->data[q] = panel;
  s->state[q].store(kReady, std::memory_order_release);
}

// Column k from the store: ready, or formed here when this thread is the
// first to need its panel and the store has room; null otherwise (another
// thread is forming it, or the store is full).  scratch: 9 n doubles.
static const double *gram_store_column(GramStore *s, int k, double *scratch) {
  const int q = k / kGramPanelColumns;
  const size_t offset = (size_t)(k % kGramPanelColumns) * (size_t)s->p;
  if (gram_store_ready(s, q)) return s->data[q] + offset;
  double *panel = gram_store_claim(s, q);
  if (!panel) return nullptr;
  gram_panel(s->X, s->X, s->n, s->p, q * kGramPanelColumns, panel, scratch);
  gram_store_publish(s, q, panel);
  return panel + offset;
}

// ---------------------------------------------------------------------------
// A thread's cache
// ---------------------------------------------------------------------------

// A thread's columns of G, held by panels of kGramPanelColumns columns (the
// unit the kernel computes at the cost of about that many columns; the
// columns a regression needs are often neighbours), least recently used
// panel evicted first.
struct GramCache {
  GramStore *store;   // the team's, or null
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
  // (gram_cache_defer): a scattered variable needs one column, not its
  // panel, and a pass over X costs as much for one column as for 64.
  int column_slots;
  double *columns;        // column_slots x p
  int *slot_of_column;    // column -> slot, -1 when not held
  int *column_in_slot;    // slot -> column, -1 when empty
  long long *column_used; // slot -> time of last use
  int *column_round;      // slot -> the round of solves that last used it
  int round;              // the current round: its columns are not evicted
  bool defer;             // a column not held is wanted, not formed
  bool waiting;           // the current solve asked for a column not held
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
static int column_slots(int p) {
  const int set = test_switches().column_slots;
  if (set > 0) return set;
  const double slots = std::floor(64.0 * 1024 * 1024 / (8.0 * (double)p));
  return (int)std::max(64.0, std::min(1024.0, slots));
}

void gram_cache_free(GramCache *c) {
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

GramCache *gram_cache_new(const double *X, int n, int p, GramStore *store) {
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
  if (c->store && gram_store_ready(c->store, q)) return c->store->data[q] + offset;
  const int t = c->slot_of_column[k];
  if (t >= 0) {
    c->column_used[t] = ++c->clock;
    c->column_round[t] = c->round;
    return c->columns + (size_t)t * (size_t)c->p;
  }
  return nullptr;
}

// A column held nowhere is wanted (a waiting solve), or its panel formed
// into the store while it has room, else into the cache.  Once the solve
// waits, nothing is looked up or noted until the next one begins.
const double *gram_cache_column(GramCache *c, int k) {
  if (c->waiting) return nullptr;
  const double *held = held_column(c, k);
  if (held) return held;
  const int q = k / kGramPanelColumns;
  const size_t offset = (size_t)(k % kGramPanelColumns) * (size_t)c->p;
  if (c->defer) {
    want_column(c, k);
    c->waiting = true;
    return nullptr;
  }
  if (c->store) {
    const double *column = gram_store_column(c->store, k, c->scratch);
    if (column) return column;
  }
  double *panel = cache_slot_for(c, q);
  gram_panel(c->X, c->X, c->n, c->p, q * kGramPanelColumns, panel, c->scratch);
  return panel + offset;
}

void gram_cache_want(GramCache *c, int k) {
  if (c->defer && !held_column(c, k)) want_column(c, k);
}

bool gram_cache_waiting(const GramCache *c) { return c->waiting; }

void gram_cache_begin_solve(GramCache *c) { c->waiting = false; }

void gram_cache_begin_round(GramCache *c) {
  c->round++;
  c->nwanted = 0;
}

void gram_cache_defer(GramCache *c, bool defer) { c->defer = defer; }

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
  for (int a = 0; a < b.nclaimed; a++) gram_store_publish(c->store, b.claimed[a], b.claimed_memory[a]);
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
    double *panel = c->store ? gram_store_claim(c->store, q) : nullptr;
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
int gram_cache_form_wanted(GramCache *c) {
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
void gram_cache_prefetch(GramCache *c, const int *columns, int count) {
  ColumnBatch b;
  int panel_of[kGramRunPanels];
  int m = 0;
  for (int i = 0; i < count && m < kGramRunPanels && m < c->slots / 2; i++) {
    const int q = columns[i] / kGramPanelColumns;
    bool seen = c->slot_of_panel[q] >= 0 || (c->store && gram_store_ready(c->store, q));
    for (int a = 0; a < m && !seen; a++) seen = panel_of[a] == q;
    if (seen) continue;
    double *panel = c->store ? gram_store_claim(c->store, q) : nullptr;
    batch_panel(c, b, q, panel ? panel : cache_slot_for(c, q), panel != nullptr);
    panel_of[m++] = q;
  }
  (void)batch_wanted(c, b);
  batch_flush(c, b);
}

