// The column solve of srL_B's coordinate descent (src/cd_column.cpp), which
// its thread team (src/srl_team.cpp) runs on the data and products that a
// call shares, and the route of srL_B-type calls.
#ifndef PREXA_CD_COLUMN_H
#define PREXA_CD_COLUMN_H

#include "cd.h"

// Routes: the residual route keeps the working residual (O(n) per coordinate
// step); the Gram route works in p-space from G = X'X and X'Theta, shared by
// all columns of a call.
// The on-demand route works as the Gram route does, from columns of G that
// each thread computes when it needs them into a bounded cache of its own
// (gram_store.h); every column has the bits of the full G's, so B is the
// Gram route's.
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

struct GramStore;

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
  GramStore *panels;        // on-demand route: the team's panels of G, or null
};

// Per-thread scratch of the column solves, allocated once for all columns.
struct CdWorkspace;
CdWorkspace *cd_workspace_new(const CdShared *shared);  // null on failure
void cd_workspace_free(CdWorkspace *work);              // null is fine
// The thread's cache of columns of G on the on-demand route, which its
// schedule of waiting solves steers (gram_store.h); null on the other routes.
GramCache *cd_workspace_cache(CdWorkspace *work);
// Column j of B (negated coefficients, entry j left 0) into Bj (p doubles);
// returns 0 (converged), -1 (budget used up or non-finite data),
// PREXA_INTERRUPTED, PREXA_OUT_OF_MEMORY, or CD_COLUMN_WANTED (the on-demand
// route, while the cache defers: the solve waits for a column of G, and
// is run again, afresh, once it is formed).  stream: the column's own
// uniforms (null: R's generator, R thread only).
int cd_column_run(const CdShared *shared, int j, int random,
                  UniformStream *stream, CdWorkspace *work, double *Bj,
                  int *stop, bool on_r_thread);

#endif  // PREXA_CD_COLUMN_H
