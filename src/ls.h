// The least-squares unit's internals, shared by its sources: the kernels of
// the equilibrated Gram matrix and its solves (src/ls_kernels.cpp), the
// regressions of every column on the others (src/ls.cpp: moderate_B,
// selective_OLS_B) and the penalty level from their residuals
// (src/lambda.cpp: largestLambda).
//
// All regressions share one Gram matrix G = Xs'Xs of the equilibrated data
// Xs = X diag(1/s) (every column scaled to unit norm, so that data of any
// magnitude give the same, representable G).  When G is well conditioned, the
// regressions of all columns on the others follow from its inverse: with
// Omega = G^{-1}, the negated coefficients of regression j are
// Omega(i, j) / Omega(j, j).  Otherwise every regression solves its own
// system on its principal submatrix of G, with its own condition check.
// Coefficients of the scaled problem map back by B(i, j) = Bs(i, j) s_j / s_i.
#ifndef PREXA_LS_H
#define PREXA_LS_H

#include "linalg.h"

#include <cfloat>

const double kOne = 1.0, kZero = 0.0;


// A Gram matrix whose reciprocal condition estimate (1-norm) falls below the
// machine epsilon is numerically singular, as base R's solve() decides: its
// regression gets NaN coefficients.
const double kMinRcond = DBL_EPSILON;

// The shared inverse serves all regressions when the reciprocal condition
// estimate of the full Gram matrix is at least kSharedMargin * p * epsilon.
// No regression is then numerically singular: the Gram matrix of each is a
// principal submatrix of G, never worse conditioned in the 2-norm, and the
// margin covers the gap between 1-norm estimates of orders p and p - 1.
// Measured on near-collinear data up to condition 1e13, the shared inverse is
// as accurate as solving each regression on its own (the errors of both grow
// with the condition of the same normal equations).
const double kSharedMargin = 100.0;
// With Theta the coefficients come from the shared inverse by a correction
// whose errors grow with the condition of the full G, not of each
// regression's own: there the shared inverse needs at least this reciprocal
// condition, which keeps half the working precision or more.
const double kSharedRcondTheta = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)


// Floating-point operations between two looks for a user interrupt.
const double kInterruptEvery = 2e7;

enum LsOutcome { LS_OK, LS_SINGULAR, LS_NONFINITE };

// Counts work done on R's thread and looks for a user interrupt once enough
// has been done since the last look.
struct InterruptClock {
  double work;
};

bool interrupted(InterruptClock *clock, double flops);

// Equilibration: s_j = ||X_j||_2 (see column_scale), Xs = X diag(1/s), its
// transpose Xt (p x n), ||X_j / s_j||_2 and the scaled responses
// Ys = (X - Theta) diag(1/s).
double inner_product(const double *x, const double *y, int n);
void column_scales(const double *X, int n, int p, double *scale);
void equilibrate(const double *X, int n, int p, const double *scale, double *Xs);
void equilibrate_transposed(const double *X, int n, int p, const double *scale,
                            double *Xt);
double scaled_norm(const double *x, int n, double s);
void scaled_responses(const double *X, const double *Theta, int n, int p,
                      const double *scale, double *Ys);
// G = Xt Xt' (p x p, both triangles).
void gram_matrix(const double *Xt, int n, int p, double *G);
// R = Xs Bs + beta R (n x p); M is p x p scratch.
void scaled_residuals(const double *X, const double *Xt, int n, int p,
                      const double *scale, const double *Bs, double beta,
                      double *M, double *R);
// B(i, j) = Bs(i, j) s_j / s_i off the diagonal, in place.
void unscale_coefficients(double *B, int p, const double *scale);
// One regression's system A x = b (A k x k, upper triangle), solved in place;
// b becomes NaN when A is singular.  work 3k doubles, iwork k ints.
LsOutcome gram_solve(double *A, int k, double *b, double *work, int *iwork);
// G = U'U with its reciprocal condition estimate; false when G is not
// numerically positive definite.
bool gram_cholesky(const double *G, int p, double *U, double *rcond,
                   double *work, int *iwork);
// Omega = G^{-1} from U^{-1} in Omega's upper triangle.
bool inverse_from_factor_inverse(int p, double *Omega);
// Omega = G^{-1} when rcond(G) >= min_rcond.
bool shared_inverse(const double *G, int p, double min_rcond, double *Omega,
                    double *work, int *iwork);

// Negated coefficients Bs of every scaled column on all the others (see
// src/ls.cpp); a count of singular regressions or a failure code.
// all_regressions uses the shared inverse when G is well conditioned, and
// solves each regression on its own system otherwise; separate_regressions
// always does the latter (the careful route, which the tests reach directly).
int all_regressions(const double *G, double *C, int n, int p, double *Bs);
int separate_regressions(const double *G, double *C, int n, int p, double *Bs);
using RegressionsSolver = int (*)(const double *G, double *C, int n, int p, double *Bs);

// largestLambda's scratch and counts (src/lambda.cpp), and its routes from
// the set-up (scales, scaled data, G) to lambda^2: 0 or a failure code.
// lambda_by_condition takes the route the condition of G allows;
// lambda_by_regressions solves every regression on its own system.
struct LambdaCounts {
  int singular;   // regressions with a singular Gram matrix
  int exact_fit;  // columns reproduced exactly by the others
};

// Scratch of largestLambda.
struct LambdaWork {
  double *scale;  // p
  double *Xt;     // p x n: the transposed scaled data, then scratch
  double *G;      // p x p
  double *U;      // p x p: Cholesky factor, its inverse, Omega
  double *Bs;     // p x p
  double *work;   // 3p
  int *iwork;     // p
  double *d;      // p: diag(Omega)
  double *h;      // n: row sums
};

using LambdaRoute = int (*)(const double *X, int n, int p, LambdaWork &w,
                            double *lambda2, LambdaCounts *counts);
int lambda_by_condition(const double *X, int n, int p, LambdaWork &w, double *lambda2,
                        LambdaCounts *counts);
int lambda_by_regressions(const double *X, int n, int p, LambdaWork &w, double *lambda2,
                          LambdaCounts *counts);

// The checks of X shared by the three routines, before anything is
// allocated.
void coef_dims(SEXP X, int *n, int *p);
// list(result = <the routine's own result>, <count names> = counts...)
SEXP with_counts(SEXP result, const char *const *names, const int *values,
                 int k);

// The internal entries' bodies: the routine's result with its counts.
SEXP moderate_B_with_counts(SEXP X, SEXP Theta, RegressionsSolver solve);
SEXP largestLambda_with_counts(SEXP X, LambdaRoute route);

#endif  // PREXA_LS_H
