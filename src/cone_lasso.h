// The square-root Lasso solved as a second-order cone program by SCS
// (src/cone_lasso.cpp): the column solve of srL_B's team and the test
// entries.
#ifndef PREXA_CONE_LASSO_H
#define PREXA_CONE_LASSO_H

#include "prexa.h"

// y on all columns of X (skip < 0), or column skip of X less Theta's,
// negated, on the other columns: the status, PREXA_OUT_OF_MEMORY or
// PREXA_INTERRUPTED (seen on R's thread, or through a team's stop flag
// `stop`, read between chunks of iterations; null: none).
int sqrt_lasso_cone(const double *X, const double *y, const double *Theta,
                    double lambda, int n, int p, int skip, double *out,
                    bool on_r_thread, const int *stop = nullptr);
// The R error for programs beyond 32-bit indices (R thread).
void check_program_size(int n, int p);

#endif  // PREXA_CONE_LASSO_H
