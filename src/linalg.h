// The small linear-algebra kernels that several modules share
// (src/linalg.cpp): BLAS's dot product and update with unit strides, one
// small positive-definite solve, the product of a compressed column with a
// vector, the layout of a column of B, and the scales of columns and
// responses.
#ifndef PREXA_LINALG_H
#define PREXA_LINALG_H

#include "prexa.h"

// The unit stride of every BLAS call.
extern const int kIncOne;

// Whether the processor has AVX2 and fused multiply-adds (asked once): the
// kernels compiled for them run there, the baseline ones elsewhere.
bool has_avx2_fma();
// Whether it also has AVX-512 (with the state saved by the system), where the
// Gram kernels take vectors of eight.
bool has_avx512();

// x'y and y <- y + alpha x over n entries (BLAS ddot, daxpy).
double dot(int n, const double *x, const double *y);
void axpy(int n, double alpha, const double *x, double *y);
// x'x and x'y in one pass, each summed in index order (the bits of the
// reference BLAS's ddot).
void dot_pair(int n, const double *x, const double *y, double *xx, double *xy);

// Solves R'R x = b in place, R upper triangular (k x k, leading dimension k).
void cholesky_substitute(const double *R, int k, double *x);
// A small positive-definite matrix A (k x k, upper triangle used, finite):
// A = R'R by Cholesky in place, and b <- A^{-1} b when A is numerically
// nonsingular: every pivot positive (as LAPACK's dpotrf decides) and the
// reciprocal condition number 1 / (||A||_1 ||A^{-1}||_1) at least min_rcond,
// with ||A^{-1}||_1 computed exactly, column by column.  False leaves b to
// the caller.  work holds k doubles.
bool small_cholesky_solve(double *A, int k, double *b, double *work,
                          double min_rcond);

// sum of x[e] v[i[e]] over the stored entries e = start, ..., end - 1 of a
// compressed column whose row index is below rows (rows ascend, so the
// entries of the later rows are left out).
double csc_column_dot(const double *x, const int *i, int start, int end,
                      int rows, const double *v);
// v[i[e]] -= x[e] b over the same entries.
void csc_column_subtract(const double *x, const int *i, int start, int end,
                     int rows, double b, double *v);

// Column j of B: 1 at row j and the p - 1 values of coef (the negated
// coefficients of regression j, in the order of the columns other than j)
// around it.
void place_around_diagonal(const double *coef, int p, int j, double *Bj);

// Data whose largest magnitude lies outside [1e-100, 1e100] are solved as
// x 2^e, which brings it into [1, 2): their squares and Gram products then
// neither overflow nor underflow, and the scaling by a power of two is exact
// (but for entries it takes below the normal range).  The exponent e for
// data of largest magnitude `largest`; 0 for data inside the range, all
// zero, or holding a non-finite value.
double largest_magnitude(const double *x, size_t len);  // NaN when x holds one
int extreme_scale_exponent(double largest);
// The exponent for X and Theta (len entries each; Theta may be null) together.
int data_scale_exponent(const double *X, const double *Theta, size_t len);
// out = x 2^e.
void scale_by_power_of_two(const double *x, size_t len, int e, double *out);

// Column mean squares of X (n x p) into m; false when one of them is not
// finite.
bool column_mean_squares(const double *X, int n, int p, double *m);
// Divides y by its root mean square in place; returns it (0: y = 0).
double scale_to_unit_rms(double *y, int n);
void fill(double *x, int len, double value);

#endif  // PREXA_LINALG_H
