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
constexpr int CD_ROUTE_RESIDUAL = 0;
constexpr int CD_ROUTE_GRAM = 1;
// The route of an srL_B-type call; depends only on the number of columns and
// the solver (coordinate descent or not).
int cd_route(int p, bool coordinate_descent);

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
CdWorkspace *cd_workspace_new(const CdShared *shared);  // null on failure
void cd_workspace_free(CdWorkspace *work);                          // null is fine
// Column j of B (negated coefficients, entry j left 0) into Bj (p doubles);
// returns 0 (converged), -1 (budget used up or non-finite data),
// PREXA_INTERRUPTED or PREXA_OUT_OF_MEMORY.  stream: the column's own
// uniforms (null: R's generator, R thread only).
int cd_column_run(const CdShared *shared, int j, int random,
                  UniformStream *stream, CdWorkspace *work, double *Bj,
                  int *stop, bool on_r_thread);

#endif  // PREXA_CD_H
