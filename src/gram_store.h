// Columns of G = X'X on demand, for the on-demand route of srL_B's
// coordinate descent (src/gram_store.cpp): the team's store of panels,
// shared by the threads of a call, and each thread's own bounded cache.
// Every column has the bits of the full G's (src/gram.cpp) wherever and
// whenever it is formed, so B does not depend on any of this: only where
// and when the columns are formed.
#ifndef PREXA_GRAM_STORE_H
#define PREXA_GRAM_STORE_H

#include "gram.h"

// The columns of a thread's run on the on-demand route: this many panels
// (src/srl_team.cpp), whose panels the thread forms together.
constexpr int kGramRunPanels = 8;
// The most columns formed in one pass over X: a run's panels and the
// columns that the solves of the run before wait for.
constexpr int kGramBatchColumns = kGramPanelColumns * (kGramRunPanels + 4);

// Panels of G shared by a call's team: each formed once, by the first
// thread that needs it, while the store's memory lasts; read by all.
struct GramStore;
// A store of at most `bytes` of panels for X (n x p); null when memory is
// short.
GramStore *gram_store_new(const double *X, int n, int p, double bytes);
void gram_store_free(GramStore *store);  // null is fine

// A thread's columns of G: from the team's store when it holds their panel,
// else from the thread's bounded caches (panels, and single columns formed
// for waiting solves), else formed into them.
struct GramCache;
// The cache of one thread (store: the team's, or null); null when memory
// is short.
GramCache *gram_cache_new(const double *X, int n, int p, GramStore *store);
void gram_cache_free(GramCache *cache);  // null is fine

// What a solve asks of its thread's cache.
// Column k of G (p doubles), valid until the next call.  While the cache
// defers (gram_cache_defer) a column it does not hold is noted as wanted
// and the answer is null; the solve then waits: every later answer is null
// too, until the next solve begins, and the solve ends without a result.
const double *gram_cache_column(GramCache *cache, int k);
// Notes column k as wanted by a waiting solve, when the cache does not hold
// it: the columns its sweep would most likely ask for next.
void gram_cache_want(GramCache *cache, int k);
// Whether the current solve waits for a column.
bool gram_cache_waiting(const GramCache *cache);
void gram_cache_begin_solve(GramCache *cache);

// What the thread's schedule of solves asks of it (src/srl_team.cpp).
// Forms together the panels of G that the columns `columns` (a thread's
// run) need first, and that the thread does not hold yet, and in the same
// pass over X the wanted columns not formed yet.
void gram_cache_prefetch(GramCache *cache, const int *columns, int count);
// Waiting solves run in rounds: the columns the solves of a round use stay
// in the cache until the next round begins.
void gram_cache_begin_round(GramCache *cache);
void gram_cache_defer(GramCache *cache, bool defer);
// Forms the wanted columns together, in the room that the solves of the
// round have not used; returns how many found a place.
int gram_cache_form_wanted(GramCache *cache);

#endif  // PREXA_GRAM_STORE_H
