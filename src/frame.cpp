// Host-call frame: decoding and checking of .Call arguments, result lists,
// and the heap scratch allocator shared by all routines.
#include "prexa.h"

#include <climits>
#include <cmath>
#include <cstdlib>

void arg_error(const char *arg, const char *what) {
  Rf_error("'%s' %s", arg, what);
}

bool all_finite(const double *x, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (!std::isfinite(x[i])) return false;
  return true;
}

void check_int_product(long long a, long long b, const char *what) {
  if (a > 0 && b > 0 && a > INT_MAX / b)
    Rf_error("%s is too large: %lld x %lld elements exceed the 32-bit limit "
             "of BLAS and LAPACK (2^31 - 1)", what, a, b);
}

void data_dims(SEXP X, const char *arg, int *n, int *p) {
  if (TYPEOF(X) != REALSXP)
    arg_error(arg, "must be a numeric (double) matrix");
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    arg_error(arg, "must be a matrix with two dimensions");
  int rows = INTEGER(dim)[0], cols = INTEGER(dim)[1];
  if (rows < 0 || cols < 0 || rows == NA_INTEGER || cols == NA_INTEGER)
    arg_error(arg, "has invalid dimensions");
  check_int_product(rows, cols, arg);
  if (XLENGTH(X) != (R_xlen_t)rows * cols)
    arg_error(arg, "has a length that does not match its dimensions");
  *n = rows;
  *p = cols;
}

static void check_length(SEXP x, const char *arg, R_xlen_t len) {
  if (XLENGTH(x) != len)
    Rf_error("'%s' must have %lld elements, not %lld", arg, (long long)len,
             (long long)XLENGTH(x));
}

const double *real_array(SEXP x, const char *arg, R_xlen_t len) {
  if (TYPEOF(x) != REALSXP) arg_error(arg, "must be a numeric (double) vector");
  check_length(x, arg, len);
  return REAL(x);
}

const int *int_array(SEXP x, const char *arg, R_xlen_t len) {
  if (TYPEOF(x) != INTSXP) arg_error(arg, "must be an integer vector");
  check_length(x, arg, len);
  return INTEGER(x);
}

// A matrix argument read in the layout its size implies: exactly rows x cols
// doubles, and when it carries a dim, that dim.  A transposed matrix has the
// right length but the wrong shape; it must not be read as the other one.
const double *real_matrix(SEXP x, const char *arg, int rows, int cols) {
  if (TYPEOF(x) != REALSXP) arg_error(arg, "must be a numeric (double) matrix");
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (!Rf_isNull(dim)) {
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
        INTEGER(dim)[0] != rows || INTEGER(dim)[1] != cols)
      Rf_error("'%s' must be a %d x %d matrix", arg, rows, cols);
  }
  check_length(x, arg, (R_xlen_t)rows * cols);
  return REAL(x);
}

const double *optional_real_matrix(SEXP x, const char *arg, int rows,
                                   int cols) {
  if (Rf_isNull(x)) return nullptr;
  return real_matrix(x, arg, rows, cols);
}

double real_scalar(SEXP x, const char *arg) {
  if (TYPEOF(x) != REALSXP) arg_error(arg, "must be a numeric (double) value");
  if (XLENGTH(x) != 1) arg_error(arg, "must be a single value");
  return REAL(x)[0];
}

double finite_real_scalar(SEXP x, const char *arg) {
  const double v = real_scalar(x, arg);
  if (!std::isfinite(v)) arg_error(arg, "must be finite");
  return v;
}

double penalty_scalar(SEXP x, const char *arg) {
  const double v = real_scalar(x, arg);
  if (v < 0.0) arg_error(arg, "must not be negative");
  return v;
}

int int_scalar(SEXP x, const char *arg) {
  if (TYPEOF(x) != INTSXP) arg_error(arg, "must be an integer value");
  if (XLENGTH(x) != 1) arg_error(arg, "must be a single value");
  return INTEGER(x)[0];
}

void set_list_names(SEXP list, const char *const *names, int k) {
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, k));
  for (int i = 0; i < k; i++) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
  Rf_setAttrib(list, R_NamesSymbol, nms);
  UNPROTECT(1);
}

void fill_list(SEXP list, const char *const *names, const SEXP *values, int k) {
  for (int i = 0; i < k; i++) SET_VECTOR_ELT(list, i, values[i]);
  set_list_names(list, names, k);
}

SEXP new_int_scalar(int value) {
  SEXP s = Rf_allocVector(INTSXP, 1);
  INTEGER(s)[0] = value;
  return s;
}

// calloc(0) may legitimately return nullptr; ask for one element instead so
// that nullptr always means failure.
double *alloc_doubles(size_t count) {
  return static_cast<double *>(std::calloc(count ? count : 1, sizeof(double)));
}

int *alloc_ints(size_t count) {
  return static_cast<int *>(std::calloc(count ? count : 1, sizeof(int)));
}

void memory_error(const char *routine) {
  Rf_error("%s: not enough memory for the working arrays", routine);
}

// R_CheckUserInterrupt jumps when an interrupt is pending; running it under
// R_ToplevelExec turns the jump into a return value, so that the caller can
// release its buffers before raising.
static void check_interrupt(void *) { R_CheckUserInterrupt(); }

bool interrupt_pending() { return !R_ToplevelExec(check_interrupt, nullptr); }

void interrupted_error(const char *routine) {
  Rf_error("%s: interrupted by the user", routine);
}
