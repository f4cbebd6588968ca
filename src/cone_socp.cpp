// scs_SOCP_solve: a cone program already in the solver's form, checked and
// handed to SCS with the caller's settings.
#include "cone.h"
#include "linalg.h"

#include <cmath>
#include <cstring>

namespace {

// A setting with the default rule: -1 selects the default.  Numeric settings
// must be finite: NaN or Inf means nothing for any of them.
double real_setting(SEXP x, const char *arg, double dflt) {
  const double v = finite_real_scalar(x, arg);
  return v == -1.0 ? dflt : v;
}

int int_setting(SEXP x, const char *arg, int dflt) {
  const int v = int_scalar(x, arg);
  if (v == NA_INTEGER) arg_error(arg, "must not be NA");
  return v == -1 ? dflt : v;
}

// Everything the solver would otherwise trust.  SCS does not check the
// compressed columns itself: a decreasing start or a row index out of range
// corrupts its heap, a start past the stored entries reads out of bounds,
// NaN in b or c runs to max_iters, and NaN in A fails its factorisation.
// Arrays must have exactly the length their sizes give: a longer one is a
// sign of a mismatch, not something to truncate.
void check_socp_arrays(SEXP Ax, SEXP Ai, SEXP Ap, int m, int n, SEXP b,
                       SEXP c) {
  const int *p = int_array(Ap, "Ap", (R_xlen_t)n + 1);
  if (p[0] != 0) arg_error("Ap", "must start at 0");
  for (int k = 0; k < n; k++)
    if (p[k + 1] == NA_INTEGER || p[k + 1] < p[k])
      arg_error("Ap", "must be non-decreasing (column starts)");
  const int nnz = p[n];
  const double *x = real_array(Ax, "Ax", nnz);
  for (int k = 0; k < nnz; k++)
    if (!std::isfinite(x[k])) arg_error("Ax", "must hold finite values");
  const int *i = int_array(Ai, "Ai", nnz);
  for (int col = 0; col < n; col++) {
    for (int k = p[col]; k < p[col + 1]; k++) {
      if (i[k] < 0 || i[k] >= m)  // NA_integer_ is negative
        Rf_error("'Ai' must hold row indices from 0 to m - 1 = %d", m - 1);
      if (k > p[col] && i[k] <= i[k - 1])
        arg_error("Ai", "must be strictly increasing within each column");
    }
  }
  const double *bv = real_array(b, "b", m);
  const double *cv = real_array(c, "c", n);
  for (int r = 0; r < m; r++)
    if (!std::isfinite(bv[r])) arg_error("b", "must hold finite values");
  for (int v = 0; v < n; v++)
    if (!std::isfinite(cv[v])) arg_error("c", "must hold finite values");
}

void check_socp_cone(int m, int f, int l, SEXP q, int qsize) {
  if (f < 0) arg_error("f", "must be a non-negative count (NA not allowed)");
  if (l < 0) arg_error("l", "must be a non-negative count (NA not allowed)");
  if (qsize < 0)
    arg_error("qsize", "must be a non-negative count (NA not allowed)");
  const int *qs = int_array(q, "q", qsize);
  long long rows = (long long)f + l;
  for (int k = 0; k < qsize; k++) {
    if (qs[k] < 1)
      arg_error("q", "must hold positive cone sizes (NA not allowed)");
    rows += qs[k];
  }
  if (rows != m)
    Rf_error("cone sizes 'f' + 'l' + sum('q') = %lld must equal the number "
             "of rows 'm' = %d", rows, m);
}

// The ranges in which the settings mean something to the solver (SCS would
// refuse the others at its set-up with a message of its own, or run to
// max_iters for eps = 0).
void check_settings_ranges(const Settings &s) {
  if (!(s.alpha > 0.0 && s.alpha < 2.0))
    arg_error("alpha", "must lie strictly between 0 and 2 (or be -1 for the default)");
  if (!(s.rho_x > 0.0)) arg_error("rho_x", "must be positive (or -1 for the default)");
  if (!(s.scale > 0.0)) arg_error("scale", "must be positive (or -1 for the default)");
  if (!(s.eps > 0.0)) arg_error("eps", "must be positive (or -1 for the default)");
  if (s.max_iters < 1)
    arg_error("max_iters", "must be at least 1 (or -1 for the default)");
}

}  // namespace

extern "C" SEXP scs_SOCP_solve(SEXP Ax, SEXP Ai, SEXP Ap, SEXP m_, SEXP n_,
                               SEXP b, SEXP c, SEXP f_, SEXP l_, SEXP q,
                               SEXP qsize_, SEXP alpha_, SEXP rho_x_,
                               SEXP max_iters_, SEXP scale_, SEXP eps_,
                               SEXP cg_rate_, SEXP verbose_, SEXP normalize_,
                               SEXP warm_start_) {
  // Every check runs before anything is allocated.
  const int m = int_scalar(m_, "m"), n = int_scalar(n_, "n");
  if (m < 1) arg_error("m", "must be at least 1 (NA not allowed)");
  if (n < 1) arg_error("n", "must be at least 1 (NA not allowed)");
  check_socp_arrays(Ax, Ai, Ap, m, n, b, c);
  const int f = int_scalar(f_, "f"), l = int_scalar(l_, "l");
  const int qsize = int_scalar(qsize_, "qsize");
  check_socp_cone(m, f, l, q, qsize);

  Settings s;
  s.alpha = real_setting(alpha_, "alpha", 1.8);
  s.rho_x = real_setting(rho_x_, "rho_x", 0.001);
  s.max_iters = int_setting(max_iters_, "max_iters", 2500);
  s.scale = real_setting(scale_, "scale", 5.0);
  s.eps = real_setting(eps_, "eps", 0.001);
  s.cg_rate = real_setting(cg_rate_, "cg_rate", 2.0);
  s.verbose = int_setting(verbose_, "verbose", 1);
  s.normalize = int_setting(normalize_, "normalize", 1);
  s.warm_start = int_setting(warm_start_, "warm_start", 0);
  check_settings_ranges(s);

  // R objects first, so that no R allocation can fail while solver memory
  // is held.
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP x_ = PROTECT(Rf_allocVector(REALSXP, n));

  ConeRecords rec;
  std::memset(&rec, 0, sizeof(rec));
  if (!alloc_cone_records(&rec)) raise_outcome(PREXA_OUT_OF_MEMORY, "scs_SOCP_solve");
  // SCS copies A, b and c before it touches them: the host's arrays are
  // handed over in place and never written.
  rec.data->m = m;
  rec.data->n = n;
  rec.data->b = REAL(b);
  rec.data->c = REAL(c);
  rec.A->x = REAL(Ax);
  rec.A->i = INTEGER(Ai);
  rec.A->p = INTEGER(Ap);
  rec.A->m = m;
  rec.A->n = n;
  rec.cone->f = f;
  rec.cone->l = l;
  rec.cone->q = INTEGER(q);
  rec.cone->qsize = qsize;
  *rec.stgs = s;

  const int code = cone_solve_checked(rec.data, rec.cone, rec.sol, true, ConeSolveOptions());
  if (code == PREXA_OUT_OF_MEMORY || code == PREXA_INTERRUPTED) {
    release_cone_records(&rec);
    raise_outcome(code, "scs_SOCP_solve");
  }
  INTEGER(status_)[0] = code;
  F77_CALL(dcopy)(&n, rec.sol->x, &kIncOne, REAL(x_), &kIncOne);
  release_cone_records(&rec);

  const char *names[] = {"x", "status"};
  const SEXP values[] = {x_, status_};
  fill_list(result, names, values, 2);
  UNPROTECT(3);
  return result;
}
