// Coordinate descent for the square-root Lasso (src/cd.cpp): the uniform
// draws of its visiting orders and the column solve that srL_B's thread team
// (src/srl_team.cpp) runs, with the shared Gram products (src/gram.cpp).
#ifndef PREXA_CD_H
#define PREXA_CD_H

#include "prexa.h"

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

// ---------------------------------------------------------------------------
// Column-wise coordinate descent for srL_B's thread team.
// ---------------------------------------------------------------------------
// Routes: the residual route keeps the working residual (O(n) per coordinate
// step); the Gram route works in p-space from G = X'X and X'Theta, shared by
// all columns of a call.
// The on-demand route works as the Gram route does, from columns of G that
// each thread computes when it needs them into a bounded cache of its own;
// every column has the bits of the full G's, so B is the Gram route's.
constexpr int CD_ROUTE_RESIDUAL = 0;
constexpr int CD_ROUTE_GRAM = 1;
constexpr int CD_ROUTE_ON_DEMAND = 2;
// The route of an srL_B-type call; depends only on the number of columns,
// whether Theta is given, the solver (coordinate descent or not) and the
// memory budget (bytes) of the Gram route's shared products: G, and X'Theta
// with Theta, p^2 doubles each.  Negative budgets mean the default.
int cd_route(int p, bool theta, bool coordinate_descent, double budget);
// The default budget: 4 GiB.
double cd_default_gram_budget();

// Panels of G = X'X shared by a call's team on the on-demand route
// (src/cd_routines.cpp): each panel formed once, by the first thread that
// needs it, while the store's memory lasts; read by all.
struct PanelStore;
// A store of at most `bytes` of panels for X (n x p); null when memory is
// short.
PanelStore *panel_store_new(const double *X, int n, int p, double bytes);
void panel_store_free(PanelStore *store);  // null is fine

// Columns of G = X'X on demand, a thread's own (src/cd_routines.cpp): from
// the team's store when it holds their panel, else from the thread's
// bounded caches (panels, and single columns formed for waiting solves),
// else formed into them.
struct GramCache;
// Column k of G (p doubles); valid until the next call.  Never fails: the
// cache's storage is allocated with it.  While the cache defers (see
// cd_workspace_defer) a column it does not hold is noted and
// GramColumnWanted thrown instead.
const double *gram_cache_column(GramCache *cache, int k);
// Notes column k as wanted by a waiting solve, when the cache does not hold
// it (see cd_workspace_defer).
void gram_cache_want(GramCache *cache, int k);
constexpr int kGramPanelColumns = 8;  // columns computed together
// Columns j0 .. j0 + 7 of X'M into out (p x 8), with the bits of
// gram_products' entries (src/gram.cpp); scratch: 9 n doubles.
void gram_panel(const double *X, const double *M, int n, int p, int j0, double *out,
                double *scratch);
// The columns of a thread's run on the on-demand route: this many panels
// (src/srl_team.cpp), whose panels the thread forms together.
constexpr int kGramRunPanels = 8;
// The most columns formed in one pass over X: a run's panels and the
// columns that the solves of the run before wait for.
constexpr int kGramBatchColumns = kGramPanelColumns * (kGramRunPanels + 4);
// Columns cols[0 .. count - 1] of X'X, in any order and at most
// kGramBatchColumns of them, into out[c] (p doubles each) in one pass over
// X, with the bits of gram_panel's; scratch: (kGramBatchColumns + 1) n
// doubles.
void gram_columns(const double *X, int n, int p, const int *cols, int count,
                  double *const *out, double *scratch);
// The diagonal of X'X with the bits of gram_products' G; 0 or
// PREXA_OUT_OF_MEMORY.
int gram_diagonal(const double *X, int n, int p, double *diag);
// The kernels of the Gram products, in order: baseline, AVX2, AVX-512 (0, 1,
// 2).  The best this processor has; and the best the products may take from
// the next call on (-1: the processor's, the default), returning the one set
// before.  For the tests, on R's thread between calls.
int gram_kernel_best();
int set_gram_kernel_limit(int kernel);

// What the column solves of one call share; read only.
struct CdShared {
  const double *X, *Theta;  // n x p; Theta may be null
  double lambda;
  int n, p;
  const double *G;          // X'X (p x p) on the Gram route, else null
  const double *XtTheta;    // X'Theta (p x p) on the Gram route with Theta
  bool finite;              // X holds no NaN or infinite value
  const double *Gdiag;      // on-demand route: the diagonal of G; else null
  bool cross;               // on-demand route: Theta has a nonzero entry, and
                            // the column solves form columns of X'Theta
  PanelStore *panels;       // on-demand route: the team's panels of G, or null
};

// G = X'X (p x p, both triangles) and, when Theta is given, X'Theta
// (p x p), on the team that team_size() gives for `threads` (src/gram.cpp).  Fixed panels of
// columns: the entries do not depend on the team.  Returns 0,
// PREXA_OUT_OF_MEMORY (its packing buffers, 9 n doubles per thread), or
// PREXA_INTERRUPTED when R's thread (thread 0 of the team) saw a user
// interrupt between panels.
int gram_products(const double *X, const double *Theta, int n, int p, double *G,
                  double *XtTheta, int threads);

// Per-thread scratch of the column solves, allocated once for all columns.
struct CdWorkspace;
CdWorkspace *cd_workspace_new(const CdShared *shared);  // null on failure
void cd_workspace_free(CdWorkspace *work);                          // null is fine
// On the on-demand route, forms together the panels of G that the columns
// `columns` (a thread's run) need first, and that the thread does not hold
// yet, and in the same pass over X the columns that waiting solves noted
// (see below) and that have not been formed; elsewhere nothing.  B does not
// change: only where and when the columns are formed.
void cd_workspace_prefetch(CdWorkspace *work, const int *columns, int count);
// Waiting solves, on the on-demand route: while a workspace defers, a column
// solve that needs a column of G the thread does not hold throws
// GramColumnWanted (nothing else is left behind: the solve starts afresh
// next time), and the column is noted; cd_workspace_form_wanted then forms
// the noted columns together, in the room that the solves of the round
// (begun by cd_workspace_begin_round) have not used, and returns how many
// found a place.  B does not change: only when and where the columns are
// formed.
struct GramColumnWanted {};
// The single columns each thread's cache holds from its next call on (0:
// the default, about 64 MB of them); returns the count set before.  For
// the tests, on R's thread between calls.
int set_column_slots(int slots);
bool cd_workspace_can_defer(const CdWorkspace *work);
void cd_workspace_begin_round(CdWorkspace *work);
void cd_workspace_defer(CdWorkspace *work, bool defer);
int cd_workspace_form_wanted(CdWorkspace *work);
// Column j of B (negated coefficients, entry j left 0) into Bj (p doubles);
// returns 0 (converged), -1 (budget used up or non-finite data),
// PREXA_INTERRUPTED or PREXA_OUT_OF_MEMORY.  stream: the column's own
// uniforms (null: R's generator, R thread only).
int cd_column_run(const CdShared *shared, int j, int random,
                  UniformStream *stream, CdWorkspace *work, double *Bj,
                  int *stop, bool on_r_thread);

#endif  // PREXA_CD_H
