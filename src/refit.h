// What robust_graph() reads of its fits from a sparse coefficient matrix
// (src/refit.cpp): the residual sums of squares of the least-squares refits
// on its supports, its regressions' residual norms and the rows' distances.
#ifndef PREXA_REFIT_H
#define PREXA_REFIT_H

#include "prexa.h"

// .Call entry: Z (m x p), B as the slots p, i, x of a p x p dgCMatrix,
// optionally (all four or none) a previous B of the same path with its
// refits' results, and the number of threads; returns list(rss, doubtful).
extern "C" SEXP prexa_refit_rss(SEXP Z, SEXP Bp, SEXP Bi, SEXP Bx, SEXP prev_Bp,
                                SEXP prev_Bi, SEXP prev_Bx, SEXP prev_rss, SEXP threads);

// .Call entry: the residual norms ||Y B_j - Theta_j||_2 of the regressions
// of B (the slots of a p x p dgCMatrix) on Y (n x p), Theta n x p or NULL.
extern "C" SEXP prexa_residual_norms(SEXP Y, SEXP Bp, SEXP Bi, SEXP Bx, SEXP Theta,
                                     SEXP threads);

// .Call entry: the distances of the rows of Z (n x p) from the fit B (the
// slots of a p x p dgCMatrix) with the residual scales `weights` (p doubles).
extern "C" SEXP prexa_row_distances(SEXP Z, SEXP Bp, SEXP Bi, SEXP Bx, SEXP weights);

// .Call entry: the support sizes of B's regressions (the slots of a p x p
// dgCMatrix) and the edges of its AND and OR graphs: list(degree, and, or).
extern "C" SEXP prexa_graph_counts(SEXP Bp, SEXP Bi, SEXP Bx, SEXP p);

#endif  // PREXA_REFIT_H
