// The Gram products of srL_B's coordinate descent (src/gram.cpp): G = X'X
// and X'Theta on a thread team, and the pieces of X'X that the on-demand
// route forms (panels, listed columns, the diagonal), every entry with the
// bits of the same entry of the full product.
#ifndef PREXA_GRAM_H
#define PREXA_GRAM_H

#include "prexa.h"

constexpr int kGramPanelColumns = 8;  // columns computed together

// G = X'X (p x p, both triangles) and, when Theta is given, X'Theta
// (p x p), on the team that team_size() gives for `threads`.  Fixed panels
// of columns: the entries do not depend on the team.  Returns 0,
// PREXA_OUT_OF_MEMORY (its packing buffers, 9 n doubles per thread), or
// PREXA_INTERRUPTED when R's thread (thread 0 of the team) saw a user
// interrupt between panels.
int gram_products(const double *X, const double *Theta, int n, int p, double *G,
                  double *XtTheta, int threads);
// Columns j0 .. j0 + 7 of X'M into out (p x 8); scratch: 9 n doubles.
void gram_panel(const double *X, const double *M, int n, int p, int j0, double *out,
                double *scratch);
// Columns cols[0 .. count - 1] of X'X, in any order, into out[c] (p doubles
// each) in one pass over X; scratch: (8 ceil(count / 8) + 1) n doubles.
void gram_columns(const double *X, int n, int p, const int *cols, int count,
                  double *const *out, double *scratch);
// The diagonal of X'X; 0 or PREXA_OUT_OF_MEMORY.
int gram_diagonal(const double *X, int n, int p, double *diag);
// The best kernel of the Gram products this processor has: baseline, AVX2,
// AVX-512 (0, 1, 2).  The products take it unless the tests set a lower
// limit (test_hooks.h).
int gram_kernel_best();

#endif  // PREXA_GRAM_H
