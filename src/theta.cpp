// Outlier-matrix update: weighted group shrinkage of the rows of X B, with
// Newton's method for each shrunk row's shrinkage parameter.
#include "prexa.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Hang guard for the Newton iteration.  Started left of the root of a convex
// decreasing function, Newton's method climbs monotonically: while far from
// the root every step grows the smallest denominator by at least half, so
// even the whole range of doubles is crossed in a few thousand steps before
// the quadratic phase.  Only a tolerance below the rounding level of S (or a
// negative one) can keep the loop going past this.
constexpr int kMaxNewtonSteps = 10000;

// Tolerance on S - 1 for every shrunk row.
constexpr double kThetaTol = 1e-6;

// sum_k (r_k / (q_k + mu))^2, summed in index order.
double scaled_sum(const double *r, const double *q, int m, double mu) {
  double S = 0.0;
  for (int k = 0; k < m; k++) {
    const double t = r[k] / (q[k] + mu);
    S += t * t;
  }
  return S;
}

// Half the magnitude of the derivative of that sum in mu:
// sum_k r_k^2 / (q_k + mu)^3, summed in index order.
double scaled_cubes(const double *r, const double *q, int m, double mu) {
  double D = 0.0;
  for (int k = 0; k < m; k++) D += r[k] * r[k] / std::pow(q[k] + mu, 3.0);
  return D;
}

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

}  // namespace

// Root in mu of sum_k r_k^2 / (q_k + mu)^2 = 1 by Newton's method from
// mu = 0; 0 when the sum at mu = 0 is not above 1 (or is NaN).  The
// denominators q_k + mu are formed on the fly rather than kept in a buffer,
// so the routine allocates nothing, never raises and is safe on any thread.
extern "C" double thetaNorm2(const double *r, const double *q, int m,
                             double tol) {
  if (m <= 0) return 0.0;
  double mu = 0.0;
  double S = scaled_sum(r, q, m, mu);
  if (!(S > 1.0)) return 0.0;
  for (int step = 0; step < kMaxNewtonSteps && (S - 1.0 >= tol || 1.0 - S >= tol);
       step++) {
    const double D = scaled_cubes(r, q, m, mu);
    mu = mu + (S - 1.0) / (2.0 * D);
    S = scaled_sum(r, q, m, mu);
  }
  return mu;
}

namespace {

// The weights and lambda must give thresholds lambda * w_j that are positive
// and finite, and lambda^2 must be finite for the row test; the shrinkage
// factors are undefined otherwise.
void check_penalty(const double *w, int p, double lambda) {
  if (!positive_finite(lambda))
    arg_error("lambda", "must be positive and finite");
  if (!std::isfinite(lambda * lambda))
    arg_error("lambda", "is too large: its square overflows");
  for (int j = 0; j < p; j++)
    if (!positive_finite(w[j]))
      arg_error("weights", "must be positive and finite");
  for (int j = 0; j < p; j++)
    if (!positive_finite(w[j] * lambda))
      arg_error("weights", "times 'lambda' must stay positive and finite "
                           "(the product under- or overflows)");
}

// Whether mu from thetaNorm2 is its converged root (or its "inside" answer
// 0), evaluated with the same arithmetic as its stopping test.  It is not
// when a cube or a square of the Newton iteration overflowed, which happens
// only for entries of X B some 50 or more orders of magnitude above their
// thresholds.
bool root_found(const double *r, const double *q, int p, double mu) {
  const double S = scaled_sum(r, q, p, mu);
  if (mu == 0.0 && !(S > 1.0)) return true;
  return S - 1.0 < kThetaTol && 1.0 - S < kThetaTol;
}

// Why a row of X B could not be shrunk.
enum RowFailure { kRowOk = 0, kRowOverflow, kRowNoRoot };

// Rows i0 .. i0 + m - 1 of R = X B, stored transposed (p x m, leading
// dimension p) so that each row is contiguous; rows outside the ellipsoid are
// shrunk into Theta (leading dimension n).  Stops at the first row that
// cannot be shrunk, giving its 0-based index in *row.  With finite X and B
// (finite_inputs) a row of X B that is not finite has overflowed; otherwise
// rows holding NaN or Inf pass through the arithmetic (a NaN row test leaves
// the row zero).
RowFailure shrink_rows(const double *Rt, const double *w, const double *q,
                       double lambda, int i0, int m, int n, int p,
                       bool finite_inputs, double *Theta, int *row) {
  const double lambda2 = lambda * lambda;
  for (int i = 0; i < m; i++) {
    const double *r = Rt + (ptrdiff_t)p * i;
    *row = i0 + i;
    const bool finite_row = all_finite(r, (size_t)p);
    if (finite_inputs && !finite_row) return kRowOverflow;
    double S = 0.0;
    for (int j = 0; j < p; j++) {
      const double t = r[j] / w[j];
      S += t * t;
    }
    if (!(S > lambda2)) continue;
    const double mu = thetaNorm2(r, q, p, kThetaTol);
    if (finite_row && !root_found(r, q, p, mu)) return kRowNoRoot;
    for (int j = 0; j < p; j++)
      Theta[i0 + i + (ptrdiff_t)n * j] = r[j] * mu / (q[j] + mu);
  }
  return kRowOk;
}

// Rows per chunk of the product and the shrinkage: about 2^16 entries of
// X B, so that an interrupt is seen within some tens of milliseconds and the
// scratch stays small whatever n is.
int chunk_rows(int n, int p) {
  const int rows = 65536 / p;
  return rows < 1 ? 1 : (rows > n ? n : rows);
}

// B in compressed sparse columns (zero-based row indices, ascending within
// each column), or dense (x only, i and p null).
struct Coefficients {
  const double *x;
  const int *i;
  const int *p;
};

// (X B)' for rows i0 .. i0 + m - 1 of X into Rt (p x m).  Dense B: one
// product, B' X(i0 .. i0 + m - 1, )'.  Sparse B: from the nonzeros of each
// column, m nnz products in all.
void transposed_product(const double *X, int n, int p, const Coefficients &B,
                        int i0, int m, double *Rt) {
  if (!B.i) {
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)("T", "T", &p, &m, &p, &one, B.x, &p, X + i0, &n, &zero, Rt,
                    &p FCONE FCONE);
    return;
  }
  for (int j = 0; j < p; j++) {
    for (int r = 0; r < m; r++) Rt[j + (ptrdiff_t)p * r] = 0.0;
    for (int e = B.p[j]; e < B.p[j + 1]; e++) {
      const double b = B.x[e];
      const double *Xk = X + (ptrdiff_t)n * B.i[e] + i0;
      for (int r = 0; r < m; r++) Rt[j + (ptrdiff_t)p * r] += Xk[r] * b;
    }
  }
}

// The outlier matrix from X and B (both checked): rows of X B in chunks,
// each shrunk as it is formed.
SEXP theta_of(const double *X, int n, int p, const Coefficients &B, size_t stored,
              const double *w, double lambda) {
  const bool finite_inputs = all_finite(X, (size_t)n * (size_t)p) && all_finite(B.x, stored);
  SEXP Theta_ = PROTECT(Rf_allocMatrix(REALSXP, n, p));
  double *Theta = REAL(Theta_);
  std::memset(Theta, 0, sizeof(double) * (size_t)n * (size_t)p);

  // one chunk of the transposed product and the thresholds in one block
  const int rows = chunk_rows(n, p);
  double *block = alloc_doubles((size_t)rows * (size_t)p + (size_t)p);
  if (!block) raise_outcome(PREXA_OUT_OF_MEMORY, "update_theta");
  double *Rt = block;
  double *q = block + (size_t)rows * (size_t)p;
  for (int j = 0; j < p; j++) q[j] = w[j] * lambda;

  RowFailure failure = kRowOk;
  int failed_row = 0;
  bool interrupted = false;
  for (int i0 = 0; i0 < n; i0 += rows) {
    const int m = rows < n - i0 ? rows : n - i0;
    transposed_product(X, n, p, B, i0, m, Rt);
    failure = shrink_rows(Rt, w, q, lambda, i0, m, n, p, finite_inputs, Theta,
                          &failed_row);
    if (failure != kRowOk) break;
    if (i0 + m < n && interrupt_pending()) {
      interrupted = true;
      break;
    }
  }

  std::free(block);
  if (interrupted) raise_outcome(PREXA_INTERRUPTED, "update_theta");
  if (failure == kRowOverflow)
    Rf_error("update_theta: row %d of 'X' %%*%% 'B' overflows double "
             "precision", failed_row + 1);
  if (failure == kRowNoRoot)
    Rf_error("update_theta: the shrinkage of row %d of 'X' %%*%% 'B' cannot be "
             "computed in double precision (its entries are too large relative "
             "to 'lambda' * 'weights')", failed_row + 1);
  UNPROTECT(1);
  return Theta_;
}

// X's dimensions; a dense B must also stay within BLAS's 32-bit sizes (a
// sparse one is read by its nonzeros).
void theta_dims(SEXP X_, int *n, int *p, bool dense_B) {
  data_dims(X_, "X", n, p);
  if (*n < 1) arg_error("X", "must have at least one row");
  if (*p < 1) arg_error("X", "must have at least one column");
  if (dense_B) check_int_product(*p, *p, "B");
}

// The weights and lambda, checked; returns the weights.
const double *theta_penalty(SEXP weights_, SEXP lambda_, int p, double *lambda) {
  const double *w = real_array(weights_, "weights", p);
  *lambda = real_scalar(lambda_, "lambda");
  check_penalty(w, p, *lambda);
  return w;
}

}  // namespace

extern "C" SEXP update_theta(SEXP X_, SEXP B_, SEXP weights_, SEXP lambda_) {
  int n, p;
  theta_dims(X_, &n, &p, true);
  const double *B = real_matrix(B_, "B", p, p);
  double lambda;
  const double *w = theta_penalty(weights_, lambda_, p, &lambda);
  return theta_of(REAL(X_), n, p, Coefficients{B, nullptr, nullptr},
                  (size_t)p * (size_t)p, w, lambda);
}

// update_theta with B in compressed sparse columns (the slots x, i, p of a
// p x p dgCMatrix): the same outlier matrix, from n nnz(B) products.
extern "C" SEXP prexa_update_theta_sparse(SEXP X_, SEXP Bx_, SEXP Bi_, SEXP Bp_,
                                          SEXP weights_, SEXP lambda_) {
  int n, p;
  theta_dims(X_, &n, &p, false);
  double lambda;
  const double *w = theta_penalty(weights_, lambda_, p, &lambda);
  const int *Bp = column_starts(Bp_, "Bp", p);
  const int nnz = Bp[p];
  const double *Bx = real_array(Bx_, "Bx", nnz);
  const int *Bi = int_array(Bi_, "Bi", nnz);
  for (int e = 0; e < nnz; e++)
    if (Bi[e] < 0 || Bi[e] >= p)  // NA_integer_ is negative
      arg_error("Bi", "must hold row indices from 0 to p - 1");
  // a repeated row would have its entries summed
  for (int j = 0; j < p; j++)
    for (int e = Bp[j] + 1; e < Bp[j + 1]; e++)
      if (Bi[e] <= Bi[e - 1]) arg_error("Bi", "must hold increasing row indices within each column");
  return theta_of(REAL(X_), n, p, Coefficients{Bx, Bi, Bp}, (size_t)nnz, w, lambda);
}
