// The coordinate-descent solver of the square-root Lasso (src/cd.cpp): the
// problem of one solve, its working arrays and the sweeps.  The column solve of srL_B's team builds on
// it (cd_column.h), and so does the full solve of cd_sqR_Lasso
// (src/cd_entries.cpp).
#ifndef PREXA_CD_H
#define PREXA_CD_H

#include "draws.h"

// ---------------------------------------------------------------------------
// One solve
// ---------------------------------------------------------------------------
// Largest support whose dual point is tried at an exact fit.
constexpr int kSupportMax = 64;
// Doubles of CdWork::u.
inline size_t dual_scratch(int n) { return (size_t)n + (size_t)kSupportMax * (kSupportMax + 2); }

// A thread's columns of X'X on the on-demand route (gram_store.h).
struct GramCache;

struct CdProblem {
  const double *X;   // n x p, column-major
  const double *y;   // normalised response, n
  int n, p;
  double h;          // penalty constant of the closed-form update
  int skip;          // coordinate that is never updated, or -1
  double tol_change; // bound on the total change of the coefficients
  double tol_gap;    // bound on the gap
  int random;        // visiting order: 0 cyclic, 1 one drawn coordinate, 2 permutation
  UniformStream *stream;
  bool on_r_thread;  // may look for user interrupts
  int *stop;         // flag shared with a thread team, or null
  const double *G;   // Gram route: X'X (p x p); null on the other routes
  const double *xty; // Gram route and on-demand route: X'y
  double yy;         // Gram route and on-demand route: y'y
  GramCache *cache;      // on-demand route: the thread's columns of X'X
  const double *Gdiag;   // on-demand route: the diagonal of X'X
};

// Whether the solve works in p-space from columns of G (the Gram route, or
// the on-demand route that computes them as it needs them).
inline bool gram_route(const CdProblem &pb) { return pb.G || pb.cache; }

struct CdWork {
  double *prev;  // p: coefficients at the start of the sweep
  double *c;     // p: X'r
  double *m;     // p: column mean squares
  double *r;     // n: residual (Gram route: formed at the stopping tests)
  int *perm;     // p: visiting order in mode 2
  int *active;   // p: the coordinates of an active-set sweep
  double *u;     // n + kSupportMax * (kSupportMax + 2): dual point at an
                 // exact fit, the support's Gram matrix and its solve
};

// The outcome of a solve on the on-demand route that needs a column of G
// its thread's cache does not hold yet while the cache defers: the solve
// has ended without a result, and is run again once the column is formed.
// Distinct from every other outcome.
constexpr int CD_COLUMN_WANTED = -2;

// Sweeps until the stopping test is met (0) or the budget is used up (-1), or
// the user interrupts (PREXA_INTERRUPTED), or a column of G is wanted
// (CD_COLUMN_WANTED); see src/cd.cpp.
int run_sweeps(const CdProblem &pb, const CdWork &w, double *beta);


#endif  // PREXA_CD_H
