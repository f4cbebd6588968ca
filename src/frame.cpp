// Host-call frame: decoding and checking of .Call arguments, result lists,
// the heap scratch allocator shared by all routines, and the one translation
// of failure codes into R errors.
#include "prexa.h"
#include "linalg.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void arg_error(const char *arg, const char *what) {
  Rf_error("'%s' %s", arg, what);
}

// NaN and the infinities are the doubles whose exponent bits are all ones.
// The test runs on the bits, in blocks, so that the compiler can vectorise
// it: it is the scan behind the R layer's finiteness checks
// (prexa_all_finite) and the native routines' own.
bool all_finite(const double *x, size_t len) {
  const uint64_t exponent = 0x7ff0000000000000ULL;
  const size_t block = 1024;
  for (size_t start = 0; start < len; start += block) {
    const size_t end = len - start < block ? len : start + block;
    uint64_t bad = 0;
    for (size_t i = start; i < end; i++) {
      uint64_t bits;
      std::memcpy(&bits, x + i, sizeof bits);
      bad |= (uint64_t)((bits & exponent) == exponent);
    }
    if (bad) return false;
  }
  return true;
}

// TRUE when a numeric vector holds no NA, NaN or infinite value.
extern "C" SEXP prexa_all_finite(SEXP x) {
  bool finite = false;
  switch (TYPEOF(x)) {
    case REALSXP:
      finite = all_finite(REAL(x), (size_t)XLENGTH(x));
      break;
    case INTSXP:
    case LGLSXP: {
      const int *v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
      finite = true;
      for (R_xlen_t i = 0; i < XLENGTH(x) && finite; i++) finite = v[i] != NA_INTEGER;
      break;
    }
    default:
      arg_error("x", "must be a numeric vector");
  }
  return Rf_ScalarLogical(finite);
}

// The largest magnitude of every column of a double matrix (NaN for a
// column that holds one).
extern "C" SEXP prexa_column_largest(SEXP X_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  SEXP largest_ = PROTECT(Rf_allocVector(REALSXP, p));
  double *largest = REAL(largest_);
  for (int j = 0; j < p; j++) largest[j] = largest_magnitude(REAL(X_) + (ptrdiff_t)n * j, n);
  UNPROTECT(1);
  return largest_;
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

const int *column_starts(SEXP x, const char *arg, int cols) {
  const int *p = int_array(x, arg, (R_xlen_t)cols + 1);
  if (p[0] != 0) arg_error(arg, "must start at 0");
  for (int k = 0; k < cols; k++)
    if (p[k + 1] == NA_INTEGER || p[k + 1] < p[k])
      arg_error(arg, "must be non-decreasing (column starts)");
  return p;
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
  if (v < 0.0) arg_error(arg, "must be at least 0");
  return v;
}

double finite_penalty_scalar(SEXP x, const char *arg) {
  const double v = penalty_scalar(x, arg);
  if (!std::isfinite(v)) arg_error(arg, "must be finite");
  return v;
}

int int_scalar(SEXP x, const char *arg) {
  if (TYPEOF(x) != INTSXP) arg_error(arg, "must be an integer value");
  if (XLENGTH(x) != 1) arg_error(arg, "must be a single value");
  return INTEGER(x)[0];
}

int column_index(SEXP x, const char *arg, int p, bool none_allowed) {
  const int j = int_scalar(x, arg);
  if (none_allowed && j == -1) return j;
  // zero-based here; the R functions take it one-based
  if (j == NA_INTEGER || j < 0 || j >= p)
    Rf_error("'%s' must name a column of 'X' (1 to %d)", arg, p);
  return j;
}

int visiting_order(SEXP x) {
  const int random = int_scalar(x, "random");
  if (random == NA_INTEGER) arg_error("random", "must be a single whole number");
  return random;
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


// R_CheckUserInterrupt jumps when an interrupt is pending; running it under
// R_ToplevelExec turns the jump into a return value, so that the caller can
// release its buffers before raising.
static void check_interrupt(void *) { R_CheckUserInterrupt(); }

bool interrupt_pending() { return !R_ToplevelExec(check_interrupt, nullptr); }

void raise_outcome(int code, const char *routine) {
  if (code == PREXA_OUT_OF_MEMORY)
    Rf_error("%s: not enough memory for the working arrays", routine);
  if (code == PREXA_INTERRUPTED) Rf_error("%s: interrupted by the user", routine);
}
