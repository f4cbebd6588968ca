// The cone programs' records and the one solve that hands them to SCS
// (src/cone_adapter.cpp); shared by the cone_* sources.
#ifndef PREXA_CONE_H
#define PREXA_CONE_H

#include "prexa.h"

// ---------------------------------------------------------------------------
// Conic solver call records.  The cone routines fill these and hand them to
// cone_solve_checked, the one place that knows the installed SCS version.  A program
// is: minimise c'x subject to Ax + s = b, s in K, where K takes the rows of A
// in order: f zero rows, l nonnegative rows, then one second-order cone per
// entry of q (its first row bounds the norm of the others).
// ---------------------------------------------------------------------------
struct Settings;

// A in compressed sparse columns, zero-based row indices.
struct AMatrix {
  double *x;  // values, p[n] of them
  int *i;     // row indices, ascending within each column
  int *p;     // column starts, n + 1 of them: p[0] = 0, p[n] = entries
  int m;      // rows (as in Data)
  int n;      // columns (as in Data)
};

struct Data {
  int m;            // rows of A, entries of b
  int n;            // variables: columns of A, entries of c
  AMatrix *A;
  double *b;        // m
  double *c;        // n
  Settings *stgs;
};

// Cone sizes; every other cone kind is empty.
struct Cone {
  int f;      // zero rows (equalities)
  int l;      // nonnegative rows
  int *q;     // sizes of the second-order cones, qsize of them
  int qsize;
};

struct Settings {
  int normalize;   // rescale the data before solving
  double scale;    // initial dual scaling
  double rho_x;    // primal scaling
  int max_iters;
  double eps;      // convergence tolerance
  double alpha;    // relaxation
  double cg_rate;  // for iterative linear solvers; unused by the direct one
  int verbose;
  int warm_start;  // accepted and not handed to SCS: a starting point is
                   // given through the solution arrays (see cone_solve_checked)
};

// Solution arrays, allocated by the solver with malloc/calloc even when it
// fails; the caller releases each non-null one with free().
struct Sol {
  double *x;  // n
  double *y;  // m
  double *s;  // m
};

// A further condition for "solved", checked at each point SCS returns as
// solved: measure(x, y, context) is the ratio of the error it measures to
// what it allows (at most 1: the condition holds).
struct ConeCheck {
  double (*measure)(const double *x, const double *y, const void *context);
  const void *context;
};
// How one solve runs, beyond the records' settings; the defaults are those
// of the general cone-program entry.
struct ConeSolveOptions {
  const ConeCheck *extra = nullptr;  // must also hold for status 1
  int chunk_iters = 0;               // iterations per chunk (0: by the program's size)
  int accel_lookback = 0;            // Anderson memory (negative: SCS's type II)
  int accel_interval = 0;            // iterations between accelerated steps
  double first_tolerance = 1.0;      // SCS starts at this multiple of eps / sqrt(m)
  const int *stop = nullptr;         // a team's stop flag, read between chunks
};
// One solve of the filled records.  Returns the solver's outcome code
// (1 solved, 2 solved inaccurately, negative codes for infeasible, unbounded,
// failed ...) and leaves the solution arrays in *sol.  Calls no R API unless
// on_r_thread: safe on worker threads.  It looks for a user interrupt
// between chunks of iterations when on_r_thread is true (the caller runs on
// R's thread, outside any parallel region); an interrupt returns
// PREXA_INTERRUPTED with everything of the solver released and sol empty.
// Out of memory returns PREXA_OUT_OF_MEMORY.  0 for either acceleration
// option keeps SCS's default.  Solution arrays already in *sol (all three,
// from the heap) are a starting point; they pass to the solver and come
// back with the solution.
int cone_solve_checked(const Data *d, const Cone *k, Sol *sol, bool on_r_thread,
                       const ConeSolveOptions &options);

// The records of one solve, allocated zero-filled from the process heap and
// linked (Data -> A, settings); released together with the solution arrays.
struct ConeRecords {
  Data *data;
  AMatrix *A;
  Cone *cone;
  Settings *stgs;
  Sol *sol;
};
bool alloc_cone_records(ConeRecords *r);  // all five or none
void release_cone_records(ConeRecords *r);

#endif  // PREXA_CONE_H
