// srL_B's column loop on an OpenMP thread team (src/srl_team.cpp) and the
// .Call entries around it (src/srl_entries.cpp).
#ifndef PREXA_SRL_H
#define PREXA_SRL_H

#include "cd_column.h"

// A fresh p^2 array (G, X'Theta, a dense B) made ready for a team of `team`
// threads to fill: huge pages advised, every page touched by the team.
// Returns 0, or PREXA_INTERRUPTED when the user interrupted meanwhile.
int prepare_fresh(double *data, size_t count, int team);
// The team for `columns` column solves of n x p data (threads as the caller
// gives them, 0: prexa chooses; see threads.h).
int column_team(int n, int p, int columns, int threads);
// all_finite, spread over the team.
bool team_all_finite(const double *x, size_t count, int team);

// The nonzeros of each solved column, kept by the team while it runs (heap
// memory, owned by an R external pointer so that an R error cannot leak it).
struct SolvedColumns;
// An external pointer owning the store for k columns, returned protected
// (one protection); raises when memory is short.
SEXP solved_columns_owner(int k, const char *routine);
SolvedColumns *solved_columns(SEXP owner);
// The store as the compressed-column slots of a p x k matrix: list(p =
// column starts, i = zero-based rows, x = values), unprotected; the store
// is released.  Raises (after releasing it) past 2^31 - 1 nonzeros.
SEXP solved_columns_slots(SEXP owner, const char *routine);

// Where the column loop writes: column c of the k solved into a dense p x k
// B, or its nonzeros into `sparse`; failed (k flags), t (k residual norms,
// written when Theta is given).
struct SrlOutput {
  double *B;
  SolvedColumns *sparse;
  int *failed;
  double *t;
};

// Runs the column loop over the k columns of `columns`; seeds, when not
// null, seed the columns' own streams.  On exhausted memory or an interrupt
// it releases the heap memory it holds, then raises.
void solve_columns(const CdShared &cd, bool conic, int random, int threads,
                   const int *columns, int k, const double *seeds,
                   const SrlOutput &out, const char *routine);

#endif  // PREXA_SRL_H
