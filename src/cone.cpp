// Conic square-root Lasso: the adapter onto the SCS solver, the cone program
// of the square-root Lasso (whole response and column-wise), and the general
// cone-program entry.
#include "prexa.h"

#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <R_ext/Print.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "scs.h"

// SCS is built to print through this function instead of Rprintf (configure
// puts a stand-in R_ext/Print.h first on its include path). SCS can print from
// a worker thread of a parallel region, where the R console must not be
// touched, so messages from inside an active parallel region are dropped.
extern "C" void prexa_scs_printf(const char *fmt, ...)
{
#ifdef _OPENMP
    if (omp_in_parallel()) return;
#endif
    va_list ap;
    va_start(ap, fmt);
    Rvprintf(fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------------
// Adapter onto SCS 3.x.  Everything that depends on the installed version of
// the solver lives here.
// ---------------------------------------------------------------------------

static_assert(sizeof(scs_int) == sizeof(int),
              "SCS must be built with 32-bit integers (DLONG=0)");
static_assert(sizeof(scs_float) == sizeof(double),
              "SCS must be built with double precision (SFLOAT=0)");

// Our settings onto SCS's.  SCS 3.x has separate absolute and relative
// tolerances, both get eps; its infeasibility tolerance keeps its default,
// since eps there reports feasible programs with a large b as infeasible.
// Adaptive scaling stays on (scale is only the starting value), cg_rate has
// no counterpart in the direct back end, and warm_start is always 0 because
// no starting point is ever supplied.
static void map_settings(const Settings *in, ScsSettings *out) {
  std::memset(out, 0, sizeof(*out));
  scs_set_default_settings(out);
  out->normalize = in->normalize;
  out->scale = in->scale;
  out->rho_x = in->rho_x;
  out->max_iters = in->max_iters;
  out->eps_abs = in->eps;
  out->eps_rel = in->eps;
  out->alpha = in->alpha;
  out->verbose = in->verbose;
  out->warm_start = 0;
}

// SCS 3.2 cannot factorise a constraint matrix holding NaN or Inf: its
// initialisation fails and leaks the half-built workspace.  Such a program
// gets the outcome SCS would report, "failed", with NaN-filled solution
// arrays, without calling it.
static bool finite_entries(const AMatrix *A) {
  const int nnz = A->p[A->n];
  for (int k = 0; k < nnz; k++)
    if (!std::isfinite(A->x[k])) return false;
  return true;
}

static double *nan_filled(int count) {
  double *v = static_cast<double *>(std::calloc(count > 0 ? count : 1,
                                                sizeof(double)));
  if (v)
    for (int k = 0; k < count; k++) v[k] = NAN;
  return v;
}

int cone_solve(const Data *d, const Cone *k, Sol *sol, Info *info) {
  if (!finite_entries(d->A)) {
    sol->x = nan_filled(d->n);
    sol->y = nan_filled(d->m);
    sol->s = nan_filled(d->m);
    std::memset(info, 0, sizeof(*info));
    return SCS_FAILED;
  }

  ScsMatrix A;
  std::memset(&A, 0, sizeof(A));
  A.x = d->A->x;
  A.i = d->A->i;
  A.p = d->A->p;
  A.m = d->A->m;
  A.n = d->A->n;

  ScsData data;
  std::memset(&data, 0, sizeof(data));
  data.m = d->m;
  data.n = d->n;
  data.A = &A;
  data.P = SCS_NULL;
  data.b = d->b;
  data.c = d->c;

  ScsCone cone;
  std::memset(&cone, 0, sizeof(cone));
  cone.z = k->f;
  cone.l = k->l;
  cone.q = k->q;
  cone.qsize = k->qsize;

  ScsSettings settings;
  map_settings(d->stgs, &settings);

  // null arrays: SCS allocates them (calloc), also when it fails
  ScsSolution solution;
  std::memset(&solution, 0, sizeof(solution));
  ScsInfo scs_info;
  std::memset(&scs_info, 0, sizeof(scs_info));

  const int code = (int)scs(&data, &cone, &settings, &solution, &scs_info);

  sol->x = solution.x;
  sol->y = solution.y;
  sol->s = solution.s;
  info->iter = (int)scs_info.iter;
  info->pobj = scs_info.pobj;
  info->dobj = scs_info.dobj;
  info->res_pri = scs_info.res_pri;
  info->res_dual = scs_info.res_dual;
  return code;
}

// ---------------------------------------------------------------------------
// Records of one call: allocated zero-filled from the process heap, released
// with free() together with the solution arrays.
// ---------------------------------------------------------------------------
namespace {

struct CallRecords {
  Data *data;
  AMatrix *A;
  Cone *cone;
  Settings *stgs;
  Sol *sol;
};

void release_records(CallRecords *r) {
  if (r->sol) {
    std::free(r->sol->s);
    std::free(r->sol->y);
    std::free(r->sol->x);
  }
  std::free(r->sol);
  std::free(r->cone);
  std::free(r->stgs);
  std::free(r->data);
  std::free(r->A);
  std::memset(r, 0, sizeof(*r));
}

// All five or none; the records are linked together (Data -> A, settings).
bool alloc_records(CallRecords *r) {
  r->data = static_cast<Data *>(std::calloc(1, sizeof(Data)));
  r->cone = static_cast<Cone *>(std::calloc(1, sizeof(Cone)));
  r->stgs = static_cast<Settings *>(std::calloc(1, sizeof(Settings)));
  r->sol = static_cast<Sol *>(std::calloc(1, sizeof(Sol)));
  r->A = static_cast<AMatrix *>(std::malloc(sizeof(AMatrix)));
  if (!r->data || !r->cone || !r->stgs || !r->sol || !r->A) {
    release_records(r);
    return false;
  }
  std::memset(r->A, 0, sizeof(AMatrix));
  r->data->A = r->A;
  r->data->stgs = r->stgs;
  return true;
}

// Settings of the square-root Lasso programs.
void set_fixed_settings(Settings *s) {
  s->normalize = 0;
  s->scale = 5.0;
  s->rho_x = 0.001;
  s->max_iters = 2500;
  s->eps = 0.001;
  s->alpha = 1.8;
  s->cg_rate = 2.0;
  s->verbose = 0;
  s->warm_start = 0;
}

const int kIncOne = 1;

// ---------------------------------------------------------------------------
// The square-root Lasso as a cone program.
//
// With q regressors, each rescaled to norm sqrt(n) by its factor w_l, the
// variables are u (q), v (q), r (n) and tau (1), and the rows
//   0 .. n-1          zero cone:   r_i + sum_l X[i, g(l)] w_l v_l = b_i
//   n .. n+q-1        nonnegative: u_l + v_l >= 0
//   n+q .. n+2q-1     nonnegative: u_l - v_l >= 0
//   n+2q .. 2n+2q     second-order cone: tau >= ||r||
// with cost lambda sum u_l + tau, so that the optimum is the square-root
// Lasso of b on X W; the coefficients are W v.
// ---------------------------------------------------------------------------

// Sizes of the program with q regressors; capacity is the room for a dense X.
struct ProgramSizes {
  size_t q, capacity, vars, rows;
};

ProgramSizes program_sizes(int n, int q) {
  const size_t nn = (size_t)n, qq = (size_t)q;
  return {qq, nn * qq + 2 * nn + 4 * qq + 1, nn + 2 * qq + 1,
          2 * (nn + qq) + 1};
}

struct LassoProgram {
  int n;            // observations
  int q;            // regressors
  int m;            // rows: 2(n + q) + 1
  int vars;         // variables: n + 2q + 1
  size_t capacity;  // allocated entries of Ax and Ai (room for a dense X)
  double *w;        // q scale factors
  double *Ax;       // values of A
  int *Ai;          // row indices of A
  int *Ap;          // column starts of A, vars + 1
  double *b;        // m
  double *c;        // vars
  int *cone_q;      // the one second-order cone size
};

void release_program(LassoProgram *pg) {
  std::free(pg->w);
  std::free(pg->Ax);
  std::free(pg->Ai);
  std::free(pg->Ap);
  std::free(pg->b);
  std::free(pg->c);
  std::free(pg->cone_q);
  std::memset(pg, 0, sizeof(*pg));
}

// Column of X behind regressor l: the columns other than `skip`, ascending
// (skip < 0 keeps them all).
inline int regressor_column(int l, int skip) {
  return skip >= 0 && l >= skip ? l + 1 : l;
}

// Builds everything but the response (the first n entries of b, left 0) for
// the regressors "all columns of X except skip".  Returns 0, or
// PREXA_OUT_OF_MEMORY when the arrays cannot be had or the program would not
// fit SCS's 32-bit indices.  No R API calls.
int build_program(const double *X, int n, int p, int skip, double lambda,
                  LassoProgram *pg) {
  std::memset(pg, 0, sizeof(*pg));
  const int q = skip >= 0 ? p - 1 : p;
  const ProgramSizes sz = program_sizes(n, q);
  if (sz.capacity > (size_t)INT_MAX || sz.rows > (size_t)INT_MAX)
    return PREXA_OUT_OF_MEMORY;

  pg->n = n;
  pg->q = q;
  pg->m = (int)sz.rows;
  pg->vars = (int)sz.vars;
  pg->capacity = sz.capacity;
  pg->w = alloc_doubles(sz.q);
  pg->Ax = alloc_doubles(sz.capacity);
  pg->Ai = alloc_ints(sz.capacity);
  pg->Ap = alloc_ints(sz.vars + 1);
  pg->b = alloc_doubles(sz.rows);
  pg->c = alloc_doubles(sz.vars);
  pg->cone_q = alloc_ints(1);
  if (!pg->w || !pg->Ax || !pg->Ai || !pg->Ap || !pg->b || !pg->c ||
      !pg->cone_q) {
    release_program(pg);
    return PREXA_OUT_OF_MEMORY;
  }

  // Scale factors.  A column of zeros has norm 0; its factor is set to 0
  // (not infinity), so its v column keeps only its two fixed entries and its
  // coefficient comes out 0.  The same holds for a column so small that the
  // factor would overflow.
  const double sqrt_n = std::sqrt((double)n);
  for (int l = 0; l < q; l++) {
    const double *Xl = X + (ptrdiff_t)n * regressor_column(l, skip);
    const double norm = F77_CALL(dnrm2)(&n, Xl, &kIncOne);
    double w = sqrt_n / norm;
    if (norm == 0.0 || std::isinf(w)) w = 0.0;
    pg->w[l] = w;
  }

  // A, column by column, entries in ascending row order.
  int nnz = 0, col = 0;
  auto entry = [pg, &nnz](int row, double value) {
    pg->Ai[nnz] = row;
    pg->Ax[nnz] = value;
    nnz++;
  };
  for (int l = 0; l < q; l++) {  // u_l
    pg->Ap[col++] = nnz;
    entry(n + l, -1.0);
    entry(n + q + l, -1.0);
  }
  for (int l = 0; l < q; l++) {  // v_l
    pg->Ap[col++] = nnz;
    const double *Xl = X + (ptrdiff_t)n * regressor_column(l, skip);
    const double w = pg->w[l];
    // exact zeros (+0 and -0) are left out; NaN is kept
    for (int i = 0; i < n; i++)
      if (Xl[i] != 0.0) entry(i, Xl[i] * w);
    entry(n + l, -1.0);
    entry(n + q + l, 1.0);
  }
  for (int i = 0; i < n; i++) {  // r_i
    pg->Ap[col++] = nnz;
    entry(i, 1.0);
    entry(n + 2 * q + 1 + i, 1.0);
  }
  pg->Ap[col++] = nnz;  // tau
  entry(n + 2 * q, -1.0);
  pg->Ap[col] = nnz;

  for (int l = 0; l < q; l++) pg->c[l] = lambda;
  pg->c[n + 2 * q] = 1.0;
  pg->cone_q[0] = n + 1;
  return 0;
}

// Response y as is.
void set_response(LassoProgram *pg, const double *y) {
  F77_CALL(dcopy)(&pg->n, y, &kIncOne, pg->b, &kIncOne);
}

// Response of the column-wise regression, entering negated:
// Theta_j - X_j, or -X_j without Theta.
void set_negated_response(LassoProgram *pg, const double *Xj,
                          const double *Theta_j) {
  for (int i = 0; i < pg->n; i++)
    pg->b[i] = Theta_j ? Theta_j[i] - Xj[i] : -Xj[i];
}

// Solves the built program once with the fixed settings and writes the q
// coefficients W v into out.  Releases the program.  Returns the solver's
// code, or PREXA_OUT_OF_MEMORY.
int solve_program(LassoProgram *pg, double *out) {
  CallRecords rec;
  std::memset(&rec, 0, sizeof(rec));
  if (!alloc_records(&rec)) {
    release_program(pg);
    return PREXA_OUT_OF_MEMORY;
  }
  const int q = pg->q;
  rec.data->m = pg->m;
  rec.data->n = pg->vars;
  rec.data->b = pg->b;
  rec.data->c = pg->c;
  rec.A->x = pg->Ax;
  rec.A->i = pg->Ai;
  rec.A->p = pg->Ap;
  rec.A->m = pg->m;
  rec.A->n = pg->vars;
  rec.cone->f = pg->n;
  rec.cone->l = 2 * q;
  rec.cone->q = pg->cone_q;
  rec.cone->qsize = 1;
  set_fixed_settings(rec.stgs);

  Info info;
  std::memset(&info, 0, sizeof(info));
  const int code = cone_solve(rec.data, rec.cone, rec.sol, &info);

  if (rec.sol->x) {
    // beta = diag(x[q .. 2q-1]) w, as a band product of bandwidth 0
    const int band = 0, lda = 1;
    const double one = 1.0, zero = 0.0;
    F77_CALL(dsbmv)("L", &q, &band, &one, rec.sol->x + q, &lda, pg->w,
                    &kIncOne, &zero, out, &kIncOne FCONE);
  } else {
    for (int l = 0; l < q; l++) out[l] = NAN;
  }
  for (int l = 0; l < q; l++)
    if (pg->w[l] == 0.0) out[l] = 0.0;

  release_records(&rec);
  release_program(pg);
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain routines
// ---------------------------------------------------------------------------

extern "C" int scs_sqR_Lasso_solve(const double *X, const double *y,
                                   double lambda, int n, int p, double *beta) {
  LassoProgram pg;
  if (build_program(X, n, p, -1, lambda, &pg) != 0) return PREXA_OUT_OF_MEMORY;
  set_response(&pg, y);
  return solve_program(&pg, beta);
}

// Column j on the other columns; the response enters negated, so out holds
// the negated coefficients, as column j of B stores them.
extern "C" int scs_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                                        double lambda, int n, int p,
                                        double *out, int j) {
  LassoProgram pg;
  if (build_program(X, n, p, j, lambda, &pg) != 0) return PREXA_OUT_OF_MEMORY;
  set_negated_response(&pg, X + (ptrdiff_t)n * j,
                       Theta ? Theta + (ptrdiff_t)n * j : nullptr);
  return solve_program(&pg, out);
}

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

// The program's arrays index with 32-bit integers: n p + 2n + 4p + 1 entries.
static void check_program_size(int n, int p) {
  if ((long long)n * p + 2LL * n + 4LL * p + 1 > INT_MAX)
    arg_error("X", "is too large for the cone program (more than 2^31 - 1 "
                   "entries in its constraint matrix)");
}

extern "C" SEXP scs_sqR_Lasso(SEXP X_, SEXP y_, SEXP lambda_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double *y = real_array(y_, "y", n);
  const double lambda = real_scalar(lambda_, "lambda");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP beta_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  const int code = scs_sqR_Lasso_solve(REAL(X_), y, lambda, n, p, REAL(beta_));
  if (code == PREXA_OUT_OF_MEMORY) memory_error("scs_sqR_Lasso");
  INTEGER(status_)[0] = code;

  SET_VECTOR_ELT(result, 0, beta_);
  SET_VECTOR_ELT(result, 1, status_);
  const char *names[] = {"beta", "status"};
  set_list_names(result, names, 2);
  UNPROTECT(3);
  return result;
}

// --- scs_SOCP_solve ---------------------------------------------------------

namespace {

// A setting with the default rule: -1 selects the default.
double real_setting(SEXP x, const char *arg, double dflt) {
  const double v = real_scalar(x, arg);
  return v == -1.0 ? dflt : v;
}

int int_setting(SEXP x, const char *arg, int dflt) {
  const int v = int_scalar(x, arg);
  return v == -1 ? dflt : v;
}

// Everything the solver would otherwise trust.  SCS does not check the
// compressed columns itself: a decreasing start or a row index out of range
// corrupts its heap, a start past the stored entries reads out of bounds,
// NaN in b or c runs to max_iters, and NaN in A fails its factorisation.
void check_socp_arrays(SEXP Ax, SEXP Ai, SEXP Ap, int m, int n, SEXP b,
                       SEXP c) {
  if (TYPEOF(Ap) != INTSXP) arg_error("Ap", "must be an integer vector");
  if (XLENGTH(Ap) != (R_xlen_t)n + 1)
    Rf_error("'Ap' must have n + 1 = %lld elements, not %lld",
             (long long)n + 1, (long long)XLENGTH(Ap));
  const int *p = INTEGER(Ap);
  if (p[0] != 0) arg_error("Ap", "must start at 0");
  for (int k = 0; k < n; k++)
    if (p[k + 1] == NA_INTEGER || p[k + 1] < p[k])
      arg_error("Ap", "must be non-decreasing (column starts)");
  const int nnz = p[n];
  if (TYPEOF(Ax) != REALSXP) arg_error("Ax", "must be a numeric (double) vector");
  if (XLENGTH(Ax) < nnz)
    Rf_error("'Ax' must hold the %d stored entries that 'Ap' describes, not "
             "%lld", nnz, (long long)XLENGTH(Ax));
  for (int k = 0; k < nnz; k++)
    if (!std::isfinite(REAL(Ax)[k])) arg_error("Ax", "must hold finite values");
  if (TYPEOF(Ai) != INTSXP) arg_error("Ai", "must be an integer vector");
  if (XLENGTH(Ai) < nnz)
    Rf_error("'Ai' must hold the %d stored entries that 'Ap' describes, not "
             "%lld", nnz, (long long)XLENGTH(Ai));
  const int *i = INTEGER(Ai);
  for (int col = 0; col < n; col++) {
    for (int k = p[col]; k < p[col + 1]; k++) {
      if (i[k] < 0 || i[k] >= m)  // NA_integer_ is negative
        Rf_error("'Ai' must hold row indices from 0 to m - 1 = %d", m - 1);
      if (k > p[col] && i[k] <= i[k - 1])
        arg_error("Ai", "must be strictly increasing within each column");
    }
  }
  if (TYPEOF(b) != REALSXP) arg_error("b", "must be a numeric (double) vector");
  if (XLENGTH(b) != m)
    Rf_error("'b' must have m = %d elements, not %lld", m,
             (long long)XLENGTH(b));
  if (TYPEOF(c) != REALSXP) arg_error("c", "must be a numeric (double) vector");
  if (XLENGTH(c) != n)
    Rf_error("'c' must have n = %d elements, not %lld", n,
             (long long)XLENGTH(c));
  for (int r = 0; r < m; r++)
    if (!std::isfinite(REAL(b)[r])) arg_error("b", "must hold finite values");
  for (int v = 0; v < n; v++)
    if (!std::isfinite(REAL(c)[v])) arg_error("c", "must hold finite values");
}

void check_socp_cone(int m, int f, int l, SEXP q, int qsize) {
  if (f < 0) arg_error("f", "must be a non-negative count (NA not allowed)");
  if (l < 0) arg_error("l", "must be a non-negative count (NA not allowed)");
  if (qsize < 0)
    arg_error("qsize", "must be a non-negative count (NA not allowed)");
  const int *qs = int_array(q, "q", qsize);
  long long rows = (long long)f + l;
  for (int k = 0; k < qsize; k++) {
    if (qs[k] < 0)
      arg_error("q", "must hold non-negative cone sizes (NA not allowed)");
    rows += qs[k];
  }
  if (rows != m)
    Rf_error("cone sizes 'f' + 'l' + sum('q') = %lld must equal the number "
             "of rows 'm' = %d", rows, m);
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
  if (s.max_iters < 1)
    arg_error("max_iters", "must be at least 1 (or -1 for the default)");

  // R objects first, so that no R allocation can fail while solver memory
  // is held.
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP x_ = PROTECT(Rf_allocVector(REALSXP, n));

  CallRecords rec;
  std::memset(&rec, 0, sizeof(rec));
  if (!alloc_records(&rec)) memory_error("scs_SOCP_solve");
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

  Info info;
  std::memset(&info, 0, sizeof(info));
  INTEGER(status_)[0] = cone_solve(rec.data, rec.cone, rec.sol, &info);

  double *x = REAL(x_);
  if (rec.sol->x)
    F77_CALL(dcopy)(&n, rec.sol->x, &kIncOne, x, &kIncOne);
  else
    for (int k = 0; k < n; k++) x[k] = NA_REAL;
  release_records(&rec);

  SET_VECTOR_ELT(result, 0, x_);
  SET_VECTOR_ELT(result, 1, status_);
  const char *names[] = {"x", "status"};
  set_list_names(result, names, 2);
  UNPROTECT(3);
  return result;
}

// ---------------------------------------------------------------------------
// Internal .Call entries for the R layer and the tests
// ---------------------------------------------------------------------------

// The built program, as the solver would receive it, for the tests.  j is
// zero-based: -1 regresses y on all columns, otherwise column j (less
// Theta's, when given) enters negated and y is not read.  Ax and Ai come
// back at their allocated length; Ap's last entry counts the stored ones.
extern "C" SEXP prexa_sqrt_lasso_program(SEXP X_, SEXP y_, SEXP lambda_,
                                         SEXP j_, SEXP Theta_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double lambda = real_scalar(lambda_, "lambda");
  const int j = int_scalar(j_, "j");
  if (j < -1 || j >= p) arg_error("j", "must be -1 or name a column of 'X'");
  const double *y = j < 0 ? real_array(y_, "y", n) : nullptr;
  const double *Theta =
      j < 0 ? nullptr : optional_real_matrix(Theta_, "Theta", n, p);

  // every R object before the build, so that nothing can raise while the
  // program's memory is held
  ProgramSizes sz = program_sizes(n, j >= 0 ? p - 1 : p);
  const char *names[] = {"Ax", "Ai", "Ap", "b", "c", "f", "l", "q", "w"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 9));
  set_list_names(result, names, 9);
  const SEXPTYPE types[] = {REALSXP, INTSXP, INTSXP, REALSXP, REALSXP,
                            INTSXP,  INTSXP, INTSXP, REALSXP};
  const R_xlen_t lengths[] = {(R_xlen_t)sz.capacity, (R_xlen_t)sz.capacity,
                              (R_xlen_t)sz.vars + 1, (R_xlen_t)sz.rows,
                              (R_xlen_t)sz.vars, 1, 1, 1, (R_xlen_t)sz.q};
  for (int k = 0; k < 9; k++)
    SET_VECTOR_ELT(result, k, Rf_allocVector(types[k], lengths[k]));

  LassoProgram pg;
  if (build_program(REAL(X_), n, p, j, lambda, &pg) != 0)
    memory_error("prexa_sqrt_lasso_program");
  if (j < 0)
    set_response(&pg, y);
  else
    set_negated_response(&pg, REAL(X_) + (ptrdiff_t)n * j,
                         Theta ? Theta + (ptrdiff_t)n * j : nullptr);
  std::memcpy(REAL(VECTOR_ELT(result, 0)), pg.Ax, sizeof(double) * sz.capacity);
  std::memcpy(INTEGER(VECTOR_ELT(result, 1)), pg.Ai, sizeof(int) * sz.capacity);
  std::memcpy(INTEGER(VECTOR_ELT(result, 2)), pg.Ap, sizeof(int) * (sz.vars + 1));
  std::memcpy(REAL(VECTOR_ELT(result, 3)), pg.b, sizeof(double) * sz.rows);
  std::memcpy(REAL(VECTOR_ELT(result, 4)), pg.c, sizeof(double) * sz.vars);
  INTEGER(VECTOR_ELT(result, 5))[0] = pg.n;
  INTEGER(VECTOR_ELT(result, 6))[0] = 2 * pg.q;
  INTEGER(VECTOR_ELT(result, 7))[0] = pg.cone_q[0];
  if (sz.q > 0)
    std::memcpy(REAL(VECTOR_ELT(result, 8)), pg.w, sizeof(double) * sz.q);
  release_program(&pg);
  UNPROTECT(1);
  return result;
}

// The column-wise solve on the R thread; j is zero-based.
extern "C" SEXP prexa_scs_column(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP j_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);
  const double lambda = real_scalar(lambda_, "lambda");
  const int j = int_scalar(j_, "j");
  if (j < 0 || j >= p) arg_error("j", "must name a column of 'X'");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, p - 1));
  SEXP status = PROTECT(Rf_allocVector(INTSXP, 1));
  const int code =
      scs_sqR_Lasso_solve_loop(REAL(X_), Theta, lambda, n, p, REAL(out), j);
  if (code == PREXA_OUT_OF_MEMORY) memory_error("scs_sqR_Lasso_solve_loop");
  INTEGER(status)[0] = code;
  SET_VECTOR_ELT(result, 0, out);
  SET_VECTOR_ELT(result, 1, status);
  const char *names[] = {"coef", "status"};
  set_list_names(result, names, 2);
  UNPROTECT(3);
  return result;
}
