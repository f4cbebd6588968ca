// The shared linear-algebra kernels (see linalg.h).
#include "linalg.h"

#include <algorithm>
#include <cmath>

// Fortran BLAS takes its arguments by address, so the stride has to be an object; the extern
// declaration in linalg.h gives this const external linkage.
const int kIncOne = 1;

double dot(int n, const double *x, const double *y) {
  return F77_CALL(ddot)(&n, x, &kIncOne, y, &kIncOne);
}

// y_i + alpha x_i, each entry on its own: a product and a sum, rounded
// each (no fused multiply-add), so in vector lanes with the reference BLAS's
// bits; like daxpy, nothing at all for alpha = 0.  AVX2's wider lanes where
// the processor has them.
namespace {

inline void axpy_body(int n, double alpha, const double *x, double *y) {
#ifdef _OPENMP
#pragma omp simd
#endif
  for (int i = 0; i < n; i++) y[i] += alpha * x[i];
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
// The target names avx2 but not fma: with fma enabled the compiler could fuse the product and the
// sum, and the results would differ from the baseline loop in the last bits.
__attribute__((target("avx2"))) void axpy_avx2(int n, double alpha, const double *x,
                                               double *y) {
  axpy_body(n, alpha, x, y);
}
#endif

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
bool has_avx2_fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

bool has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return has_avx2_fma() && __builtin_cpu_supports("avx512f");
  }();
  return has;
}
#else
bool has_avx2_fma() { return false; }
bool has_avx512() { return false; }
#endif

void axpy(int n, double alpha, const double *x, double *y) {
  // With alpha = 0 an infinite or NaN x[i] leaves y[i] untouched, where the loop would turn it
  // into NaN.
  if (n <= 0 || alpha == 0.0) return;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  if (has_avx2_fma()) {
    axpy_avx2(n, alpha, x, y);
    return;
  }
#endif
  axpy_body(n, alpha, x, y);
}

void dot_pair(int n, const double *x, const double *y, double *xx, double *xy) {
  double sxx = 0.0, sxy = 0.0;
  for (int i = 0; i < n; i++) {
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  *xx = sxx;
  *xy = sxy;
}

void cholesky_substitute(const double *R, int k, double *x) {
  // Forward pass, R'z = b, reading R down its columns. For R = [2 1; 0 3] and b = (4, 11): z = (2,
  // (11 - 1*2)/3) = (2, 3). No diagonal entry is tested for zero here.
  for (int i = 0; i < k; i++) {
    const double *Ri = R + (ptrdiff_t)k * i;
    double s = x[i];
    for (int l = 0; l < i; l++) s -= Ri[l] * x[l];
    x[i] = s / Ri[i];
  }
  // Backward pass, R x = z, from the last row up, as row i needs the later x[l]. The example ends
  // with x = (0.5, 1).
  for (int i = k - 1; i >= 0; i--) {
    double s = x[i];
    for (int l = i + 1; l < k; l++) s -= R[i + (ptrdiff_t)k * l] * x[l];
    x[i] = s / R[i + (ptrdiff_t)k * i];
  }
}

// The 1-norm of a symmetric matrix from its upper triangle.
static double symmetric_norm1(const double *A, int k) {
  double norm = 0.0;
  for (int c = 0; c < k; c++) {
    double sum = 0.0;
    for (int r = 0; r <= c; r++) sum += std::fabs(A[r + (ptrdiff_t)k * c]);
    // The entries below the diagonal are read from row c by symmetry, so the lower triangle may
    // hold anything.
    for (int r = c + 1; r < k; r++) sum += std::fabs(A[c + (ptrdiff_t)k * r]);
    if (sum > norm) norm = sum;
  }
  return norm;
}

bool small_cholesky_solve(double *A, int k, double *b, double *work,
                          double min_rcond) {
  // Taken first, because the factorisation overwrites the upper triangle of A.
  const double anorm = symmetric_norm1(A, k);
  for (int j = 0; j < k; j++) {
    double *Aj = A + (ptrdiff_t)k * j;
    for (int i = 0; i < j; i++) {
      const double *Ai = A + (ptrdiff_t)k * i;
      double s = Aj[i];
      for (int l = 0; l < i; l++) s -= Ai[l] * Aj[l];
      Aj[i] = s / Ai[i];
    }
    double s = Aj[j];
    for (int l = 0; l < j; l++) s -= Aj[l] * Aj[l];
    // Negated so that a NaN pivot fails too. A is then partly overwritten, while b is still
    // untouched.
    if (!(s > 0.0)) return false;
    Aj[j] = std::sqrt(s);
  }
  double ainvnorm = 0.0;
  for (int j = 0; j < k; j++) {
    // Solving for unit vector j gives column j of the inverse; the largest absolute column sum is
    // its 1-norm.
    for (int i = 0; i < k; i++) work[i] = i == j ? 1.0 : 0.0;
    cholesky_substitute(A, k, work);
    double sum = 0.0;
    for (int i = 0; i < k; i++) sum += std::fabs(work[i]);
    if (sum > ainvnorm) ainvnorm = sum;
  }
  // Dividing twice avoids forming the product of the norms, which could overflow; a NaN quotient
  // also counts as singular.
  if (!(1.0 / anorm / ainvnorm >= min_rcond)) return false;
  cholesky_substitute(A, k, b);
  return true;
}

double csc_column_dot(const double *x, const int *i, int start, int end,
                      int rows, const double *v) {
  double sum = 0.0;
  // Ascending rows let the loop stop at the first one outside: stored rows 0, 2, 5 with rows = 4
  // use two entries.
  for (int e = start; e < end && i[e] < rows; e++) sum += x[e] * v[i[e]];
  return sum;
}

void csc_column_subtract(const double *x, const int *i, int start, int end,
                     int rows, double b, double *v) {
  for (int e = start; e < end && i[e] < rows; e++) v[i[e]] -= x[e] * b;
}

void place_around_diagonal(const double *coef, int p, int j, double *Bj) {
  // For p = 4 and j = 1, coef (a, b, c) becomes (a, 1, b, c).
  for (int i = 0; i < j; i++) Bj[i] = coef[i];
  Bj[j] = 1.0;
  for (int i = j + 1; i < p; i++) Bj[i] = coef[i - 1];
}

// Four running maxima, so that each comparison need not wait for the one
// before; a NaN is noted apart (a running maximum would drop it again).
double largest_magnitude(const double *x, size_t len) {
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  bool nan = false;
  size_t i = 0;
  for (; i + 4 <= len; i += 4)
    for (int l = 0; l < 4; l++) {
      const double a = std::fabs(x[i + l]);
      // Only a NaN differs from itself.
      nan |= a != a;
      lane[l] = a > lane[l] ? a : lane[l];
    }
  for (; i < len; i++) {
    const double a = std::fabs(x[i]);
    nan |= a != a;
    lane[0] = a > lane[0] ? a : lane[0];
  }
  if (nan) return NAN;
  return std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
}

int extreme_scale_exponent(double largest) {
  if (!std::isfinite(largest) || largest == 0.0) return 0;
  if (largest >= 1e-100 && largest <= 1e100) return 0;
  // The largest value 2^400 gives e = -400 and is scaled to 1.
  return -std::ilogb(largest);
}

int data_scale_exponent(const double *X, const double *Theta, size_t len) {
  double largest = largest_magnitude(X, len);
  if (Theta) {
    const double t = largest_magnitude(Theta, len);
    if (!(t <= largest)) largest = t;
  }
  return extreme_scale_exponent(largest);
}

void scale_by_power_of_two(const double *x, size_t len, int e, double *out) {
  // ldexp also serves when 2^e itself is not representable: a largest value of 1e-320 asks for e =
  // 1064.
  for (size_t i = 0; i < len; i++) out[i] = std::ldexp(x[i], e);
}

// Column mean squares; false when one of them is not finite (NaN or an
// infinite value in X, or squares beyond the range of doubles).
bool column_mean_squares(const double *X, int n, int p, double *m) {
  bool finite = true;
  for (int k = 0; k < p; k++) {
    const double *Xk = X + (ptrdiff_t)n * k;
    double sum = 0.0;
    for (int i = 0; i < n; i++) sum += Xk[i] * Xk[i];
    m[k] = sum / (double)n;
    finite = finite && std::isfinite(m[k]);
  }
  return finite;
}

// Root mean square of y, without overflow or underflow; 0 for y = 0.  (The
// largest magnitude is the same in any order: its loop runs in vector lanes;
// the sum keeps its order.)
static double response_scale(const double *y, int n) {
  double amax = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(max : amax)
#endif
  for (int i = 0; i < n; i++) amax = std::max(amax, std::fabs(y[i]));
  if (amax == 0.0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    const double u = y[i] / amax;
    sum += u * u;
  }
  return amax * std::sqrt(sum / (double)n);
}

// Divides y by its scale in place; returns the scale (0: y = 0).
double scale_to_unit_rms(double *y, int n) {
  const double s = response_scale(y, n);
  if (s > 0.0) {
#ifdef _OPENMP
#pragma omp simd
#endif
    for (int i = 0; i < n; i++) y[i] /= s;
  }
  return s;
}

void fill(double *x, int len, double value) {
  for (int i = 0; i < len; i++) x[i] = value;
}
