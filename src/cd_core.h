// The coordinate-descent solver's core (src/cd.cpp) as its routines
// (src/cd_routines.cpp) use it: the problem of one solve, its working
// arrays, and the sweeps.
#ifndef PREXA_CD_CORE_H
#define PREXA_CD_CORE_H

#include "cd.h"

// Largest support whose dual point is tried at an exact fit.
constexpr int kSupportMax = 64;
// Doubles of CdWork::u.
inline size_t dual_scratch(int n) { return (size_t)n + (size_t)kSupportMax * (kSupportMax + 2); }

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

// Sweeps until the stopping test is met (0) or the budget is used up (-1), or
// the user interrupts (PREXA_INTERRUPTED); see src/cd.cpp.
int run_sweeps(const CdProblem &pb, const CdWork &w, double *beta);

// Column mean squares; false when one of them is not finite.
bool column_mean_squares(const double *X, int n, int p, double *m);
// Divides y by its root mean square in place; returns it (0: y = 0).
double scale_to_unit_rms(double *y, int n);
void fill(double *x, int len, double value);

#endif  // PREXA_CD_CORE_H
