// Column centres and spreads, and the columns put on them, for the designs
// of robust_graph(): the arithmetic of colMeans() (sums and the division by
// the count in long double, rounded once) on the columns divided by their
// units, with no n x p temporaries.
#include "prexa.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "linalg.h"

namespace {

// colMeans() of the column u / unit over the rows listed.
double unit_mean(const double *x, double unit, const int *rows, int m) {
  long double sum = 0.0;
  for (int k = 0; k < m; k++) sum += x[rows[k]] / unit;
  sum /= m;
  return (double)sum;
}

// sqrt(colMeans((u / unit - center)^2)) over the rows listed.
double unit_rms(const double *x, double unit, double center, const int *rows, int m) {
  long double sum = 0.0;
  for (int k = 0; k < m; k++) {
    const double d = x[rows[k]] / unit - center;
    sum += d * d;
  }
  sum /= m;
  return std::sqrt((double)sum);
}

// The median of x[0 .. n-1], reordering x: the middle value, or the mean of
// the two middle values.
double median_of(double *x, int n) {
  const int half = n / 2;
  std::nth_element(x, x + half, x + n);
  const double upper = x[half];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(x, x + half);
  return (lower + upper) / 2.0;
}

// A power of two near the largest magnitude of a column (1 for a column of
// zeros or one holding NaN): dividing by it is exact.
double column_unit(const double *x, int n) {
  const double largest = largest_magnitude(x, (size_t)n);
  if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
  return std::exp2(std::floor(std::log2(largest)));
}

// The quantile of x (n values, reordered) at `prob`, as R's quantile() of
// type 7 computes it: linear between the order statistics around
// (n - 1) prob.
double quantile_of(double *x, int n, double prob) {
  const double h = (n - 1) * prob;
  const int lo = (int)std::floor(h);
  std::nth_element(x, x + lo, x + n);
  const double low = x[lo];
  if (lo + 1 >= n || h == lo) return low;
  const double high = *std::min_element(x + lo + 1, x + n);
  return low + (h - lo) * (high - low);
}

}  // namespace

extern "C" SEXP prexa_robust_columns(SEXP X_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP center_ = Rf_allocVector(REALSXP, p);
  SET_VECTOR_ELT(out, 0, center_);
  SEXP mad_ = Rf_allocVector(REALSXP, p);
  SET_VECTOR_ELT(out, 1, mad_);
  const char *names[] = {"center", "mad"};
  set_list_names(out, names, 2);
  double *buffer = static_cast<double *>(std::malloc(sizeof(double) * (size_t)n));
  if (buffer == nullptr) {
    UNPROTECT(1);
    raise_outcome(PREXA_OUT_OF_MEMORY, "the column medians");
  }
  double *center = REAL(center_), *mad = REAL(mad_);
  // the selections make this the slowest of the single passes over X (see
  // docs/design.md): an interrupt is looked for between stretches of about
  // a million entries
  const int stretch = std::max(1, (1 << 20) / n);
  for (int j = 0; j < p; j++) {
    if (j > 0 && j % stretch == 0 && interrupt_pending()) {
      std::free(buffer);
      UNPROTECT(1);
      raise_outcome(PREXA_INTERRUPTED, "the column medians");
    }
    const double *x = REAL(X_) + (ptrdiff_t)n * j;
    const double unit = column_unit(x, n);
    for (int i = 0; i < n; i++) buffer[i] = x[i] / unit;
    const double c = median_of(buffer, n);
    for (int i = 0; i < n; i++) buffer[i] = std::fabs(x[i] / unit - c);
    center[j] = c * unit;
    mad[j] = median_of(buffer, n) * unit;
  }
  std::free(buffer);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP prexa_pull_cells(SEXP X_, SEXP center_, SEXP spread_, SEXP bound_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  const double *center = real_array(center_, "center", p);
  const double *spread = real_array(spread_, "spread", p);
  const double bound = real_scalar(bound_, "bound");
  if (!(bound > 0.0)) arg_error("bound", "must be positive");
  for (int j = 0; j < p; j++) {
    if (!std::isfinite(center[j])) arg_error("center", "must be finite");
    if (!(spread[j] > 0.0) || !std::isfinite(spread[j]))
      arg_error("spread", "must be positive and finite");
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP Y_ = Rf_allocMatrix(REALSXP, n, p);
  SET_VECTOR_ELT(out, 0, Y_);
  const char *names[] = {"X", "count"};
  set_list_names(out, names, 2);
  double count = 0.0;
  for (int j = 0; j < p; j++) {
    const double *x = REAL(X_) + (ptrdiff_t)n * j;
    double *y = REAL(Y_) + (ptrdiff_t)n * j;
    // the bounds on the column's own unit, where they cannot overflow
    const double unit = column_unit(x, n);
    const double c = center[j] / unit, reach = bound * (spread[j] / unit);
    const double lower = c - reach, upper = c + reach;
    for (int i = 0; i < n; i++) {
      const double u = x[i] / unit;
      if (u < lower) {
        y[i] = lower * unit;
        count += 1.0;
      } else if (u > upper) {
        y[i] = upper * unit;
        count += 1.0;
      } else {
        y[i] = x[i];
      }
    }
  }
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(count));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP prexa_robust_distances(SEXP X_, SEXP center_, SEXP spread_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  const double *center = real_array(center_, "center", p);
  const double *spread = real_array(spread_, "spread", p);
  for (int j = 0; j < p; j++)
    if (!(spread[j] > 0.0)) arg_error("spread", "must be positive");
  SEXP d_ = PROTECT(Rf_allocVector(REALSXP, n));
  double *d = REAL(d_);
  std::fill(d, d + n, 0.0);
  for (int j = 0; j < p; j++) {
    const double *x = REAL(X_) + (ptrdiff_t)n * j;
    const double unit = column_unit(x, n);
    const double c = center[j] / unit, s = spread[j] / unit;
    for (int i = 0; i < n; i++) {
      const double u = (x[i] / unit - c) / s;
      d[i] += u * u;
    }
  }
  UNPROTECT(1);
  return d_;
}

extern "C" SEXP prexa_column_scaling(SEXP X_, SEXP unit_, SEXP use_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  const double *unit = real_array(unit_, "unit", p);
  if (TYPEOF(use_) != LGLSXP || XLENGTH(use_) != n)
    arg_error("use", "must be a logical vector with one element per row of 'X'");
  const int *use = LOGICAL(use_);
  for (int i = 0; i < n; i++)
    if (use[i] == NA_LOGICAL) arg_error("use", "must not contain NA");

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP center_ = Rf_allocVector(REALSXP, p);
  SET_VECTOR_ELT(out, 0, center_);
  SEXP spread_ = Rf_allocVector(REALSXP, p);
  SET_VECTOR_ELT(out, 1, spread_);
  const char *names[] = {"center", "spread"};
  set_list_names(out, names, 2);
  int *rows = static_cast<int *>(std::malloc(sizeof(int) * (size_t)(n > 0 ? 2 * n : 1)));
  if (rows == nullptr) {
    UNPROTECT(1);
    raise_outcome(PREXA_OUT_OF_MEMORY, "the column scaling");
  }
  int *all_rows = rows + n;
  int m = 0;
  for (int i = 0; i < n; i++) {
    if (use[i]) rows[m++] = i;
    all_rows[i] = i;
  }
  double *center = REAL(center_), *spread = REAL(spread_);
  for (int j = 0; j < p; j++) {
    const double *x = REAL(X_) + (ptrdiff_t)n * j;
    double c = unit_mean(x, unit[j], rows, m);
    double s = unit_rms(x, unit[j], c, rows, m);
    // a column constant on the rows used keeps the spread of all rows
    if (!(s > 0.0)) s = unit_rms(x, unit[j], unit_mean(x, unit[j], all_rows, n), all_rows, n);
    center[j] = c * unit[j];
    spread[j] = s * unit[j];
  }
  std::free(rows);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP prexa_scale_columns(SEXP X_, SEXP center_, SEXP scale_, SEXP unit_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  const double *center = real_array(center_, "center", p);
  const double *scale = real_array(scale_, "scale", p);
  const double *unit = real_array(unit_, "unit", p);
  SEXP Z_ = PROTECT(Rf_allocMatrix(REALSXP, n, p));
  for (int j = 0; j < p; j++) {
    const double *x = REAL(X_) + (ptrdiff_t)n * j;
    double *z = REAL(Z_) + (ptrdiff_t)n * j;
    const double shift = center[j] / unit[j], spread = scale[j] / unit[j];
    for (int i = 0; i < n; i++) z[i] = (x[i] / unit[j] - shift) / spread;
  }
  UNPROTECT(1);
  return Z_;
}

// The quantile skewness of every column, (q90 + q10 - 2 q50) / (q90 - q10)
// with R's type 7 quantiles (0 where q90 = q10), computed on the column
// divided by its unit, so that no difference overflows.
extern "C" SEXP prexa_column_skewness(SEXP X_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  SEXP skew_ = PROTECT(Rf_allocVector(REALSXP, p));
  double *skew = REAL(skew_);
  double *buffer = static_cast<double *>(std::malloc(sizeof(double) * (size_t)n));
  if (buffer == nullptr) {
    UNPROTECT(1);
    raise_outcome(PREXA_OUT_OF_MEMORY, "the column skewness");
  }
  for (int j = 0; j < p; j++) {
    const double *x = REAL(X_) + (ptrdiff_t)n * j;
    const double unit = column_unit(x, n);
    for (int i = 0; i < n; i++) buffer[i] = x[i] / unit;
    const double low = quantile_of(buffer, n, 0.1);
    const double middle = quantile_of(buffer, n, 0.5);
    const double high = quantile_of(buffer, n, 0.9);
    const double width = high - low;
    skew[j] = width > 0.0 ? ((high - middle) - (middle - low)) / width : 0.0;
  }
  std::free(buffer);
  UNPROTECT(1);
  return skew_;
}

// The cell stage's standardised residuals (R/cells.R): for the residuals R
// of the cleaned cells, u_ij = R_ij / spread_j, plus what pulling in and
// cleaning moved the cell by, (Z_ij - cleaned_ij) / (scale_j spread_j),
// where the two differ; each row's scale s_i, the median of its |u_ij| over
// `quartile` (that of a standard normal row, qnorm(0.75)); and from them
// V = u / max(1, s_i) and the count and the sum of the |V_ij| beyond
// `threshold`.  The row medians are taken on blocks of 16 rows gathered
// column by column.
extern "C" SEXP prexa_cell_scores(SEXP Z_, SEXP cleaned_, SEXP R_, SEXP scale_, SEXP spread_,
                                  SEXP threshold_, SEXP quartile_) {
  int n, p;
  data_dims(Z_, "Z", &n, &p);
  const double *Z = REAL(Z_);
  const double *cleaned = real_matrix(cleaned_, "cleaned", n, p);
  const double *R = real_matrix(R_, "R", n, p);
  const double *scale = real_array(scale_, "scale", p);
  const double *spread = real_array(spread_, "spread", p);
  const double threshold = finite_real_scalar(threshold_, "threshold");
  const double quartile = finite_real_scalar(quartile_, "quartile");
  if (!(quartile > 0.0)) arg_error("quartile", "must be positive");
  for (int j = 0; j < p; j++) {
    if (!(scale[j] > 0.0) || !std::isfinite(scale[j]))
      arg_error("scale", "must be positive and finite");
    if (!(spread[j] > 0.0) || !std::isfinite(spread[j]))
      arg_error("spread", "must be positive and finite");
  }
  const int block = 16;
  double *gathered = alloc_doubles((size_t)block * (size_t)std::max(p, 1));
  if (gathered == nullptr) raise_outcome(PREXA_OUT_OF_MEMORY, "the cell scores");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP V_ = Rf_allocMatrix(REALSXP, n, p);
  SET_VECTOR_ELT(out, 0, V_);
  SEXP row_scale_ = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, row_scale_);
  SEXP beyond_ = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 2, beyond_);
  SEXP beyond_sum_ = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 3, beyond_sum_);
  const char *names[] = {"V", "row_scale", "beyond", "beyond_sum"};
  set_list_names(out, names, 4);
  double *V = REAL(V_);
  double *row_scale = REAL(row_scale_);

  // u into V
  for (int j = 0; j < p; j++) {
    const ptrdiff_t at = (ptrdiff_t)n * j;
    const double w = scale[j] * spread[j];
    for (int i = 0; i < n; i++) {
      double u = R[at + i] / spread[j];
      if (Z[at + i] != cleaned[at + i]) u = u + (Z[at + i] - cleaned[at + i]) / w;
      V[at + i] = u;
    }
  }
  // the row medians of |u|, the slowest part (see docs/design.md): an
  // interrupt is looked for between blocks
  for (int first = 0; first < n; first += block) {
    if (first > 0 && interrupt_pending()) {
      std::free(gathered);
      UNPROTECT(1);
      raise_outcome(PREXA_INTERRUPTED, "the cell scores");
    }
    const int rows = std::min(block, n - first);
    for (int j = 0; j < p; j++) {
      const double *u = V + (ptrdiff_t)n * j + first;
      for (int r = 0; r < rows; r++) gathered[(size_t)r * p + j] = std::fabs(u[r]);
    }
    for (int r = 0; r < rows; r++)
      row_scale[first + r] = p > 0 ? median_of(gathered + (size_t)r * p, p) / quartile : 0.0;
  }
  // V = u / max(1, s_i), summed beyond the threshold in column order
  double beyond = 0.0;
  long double beyond_sum = 0.0;
  for (int j = 0; j < p; j++) {
    double *v = V + (ptrdiff_t)n * j;
    for (int i = 0; i < n; i++) {
      v[i] = v[i] / std::max(1.0, row_scale[i]);
      const double a = std::fabs(v[i]);
      if (a > threshold) {
        beyond += 1.0;
        beyond_sum += a;
      }
    }
  }
  REAL(beyond_)[0] = beyond;
  REAL(beyond_sum_)[0] = (double)beyond_sum;
  std::free(gathered);
  UNPROTECT(1);
  return out;
}
