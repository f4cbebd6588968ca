// Column centres and spreads, and the columns put on them, for the designs
// of robust_graph(): the arithmetic of colMeans() (sums and the division by
// the count in long double, rounded once) on the columns divided by their
// units, with no n x p temporaries.
#include "scaling.h"

#include <cmath>
#include <cstdlib>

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

}  // namespace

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
