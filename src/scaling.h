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

#endif  // PREXA_SCALING_H
