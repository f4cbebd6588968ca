// The column scaling of robust_graph()'s designs (src/scaling.cpp): centres
// and spreads of the columns over the rows kept, and the columns put on
// them, with the bits of the R formulas they replace.
#ifndef PREXA_SCALING_H
#define PREXA_SCALING_H

#include "prexa.h"

// .Call entry: for X (n x p), the columns' units (p powers of two) and the
// rows to use (n logicals), list(center, spread) of U = X / unit over those
// rows (a spread of 0 taken over all rows instead), times unit.
extern "C" SEXP prexa_column_scaling(SEXP X, SEXP unit, SEXP use);

// .Call entry: (X / unit - center / unit) / (scale / unit), column by column
// (p doubles each): an n x p matrix with only its dim.
extern "C" SEXP prexa_scale_columns(SEXP X, SEXP center, SEXP scale, SEXP unit);

// .Call entry: the median of every column of X and the median of its
// absolute deviations from it (list(center, mad), p doubles each), computed
// on the column divided by a power of two near its largest magnitude so
// that no deviation overflows.
extern "C" SEXP prexa_robust_columns(SEXP X);

// .Call entry: X with every cell beyond center_j +- bound * spread_j pulled
// to that bound, and the number of cells pulled: list(X, count).
extern "C" SEXP prexa_pull_cells(SEXP X, SEXP center, SEXP spread, SEXP bound);

// .Call entry: sum_j ((x_ij - center_j) / spread_j)^2 for every row (n
// doubles).
extern "C" SEXP prexa_robust_distances(SEXP X, SEXP center, SEXP spread);

#endif  // PREXA_SCALING_H
