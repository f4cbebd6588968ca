// The routines of coordinate descent: the column solve of srL_B's team and
// cd_sqR_Lasso_solve_loop, the route of srL_B-type calls, and the host
// routine cd_sqR_Lasso with the internal entries of the R layer.
#include "cd_core.h"
#include "linalg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Column solves
// ---------------------------------------------------------------------------

struct CdWorkspace {
  CdWork w;
  double *y;    // n: the column's normalised response
  double *xty;  // p: its X'y on the Gram route
  void *block;  // the one allocation behind all arrays
};

CdWorkspace *cd_workspace_new(const CdShared *sh) {
  const size_t n = (size_t)sh->n, p = (size_t)sh->p;
  const size_t doubles = 4 * p + 2 * n + dual_scratch(sh->n), ints_as_doubles = p;  // 2 p ints
  CdWorkspace *ws = static_cast<CdWorkspace *>(std::calloc(1, sizeof(CdWorkspace)));
  double *block = alloc_doubles(doubles + ints_as_doubles);
  if (!ws || !block) {
    std::free(ws);
    std::free(block);
    return nullptr;
  }
  ws->block = block;
  ws->w.prev = block;
  ws->w.c = block + p;
  ws->w.m = block + 2 * p;
  ws->xty = block + 3 * p;
  ws->w.r = block + 4 * p;
  ws->y = block + 4 * p + n;
  ws->w.u = block + 4 * p + 2 * n;
  ws->w.perm = reinterpret_cast<int *>(block + doubles);
  ws->w.active = ws->w.perm + p;
  // the column mean squares are the same for every column of the call
  if (sh->G)
    for (size_t k = 0; k < p; k++) ws->w.m[k] = sh->G[k + p * k] / (double)n;
  else
    (void)column_mean_squares(sh->X, sh->n, sh->p, ws->w.m);  // finiteness: sh->finite
  return ws;
}

void cd_workspace_free(CdWorkspace *ws) {
  if (!ws) return;
  std::free(ws->block);
  std::free(ws);
}

// Column j of X, less column j of Theta, regressed on the other columns; the
// response is entered as Theta_j - X_j so that the coefficients come out
// negated, as column j of B stores them.  The column solve stops at looser
// tolerances than the full solve.
int cd_column_run(const CdShared *sh, int j, int random, UniformStream *stream,
                  CdWorkspace *ws, double *coef, int *stop, bool on_r_thread) {
  const int n = sh->n, p = sh->p;
  double *y = ws->y;
  const double *Xj = sh->X + (ptrdiff_t)n * j;
  for (int i = 0; i < n; i++)
    y[i] = (sh->Theta ? sh->Theta[(ptrdiff_t)n * j + i] : 0.0) - Xj[i];
  std::memset(coef, 0, sizeof(double) * (size_t)p);
  // non-finite data: no solve can succeed, say so at once
  if (!sh->finite || !all_finite(y, n)) {
    fill(coef, p, NAN);
    coef[j] = 0.0;
    return -1;
  }
  const double scale = scale_to_unit_rms(y, n);
  if (scale == 0.0) return 0;  // y = 0: beta = 0 is optimal
  CdProblem pb{sh->X, y, n, p, sh->lambda, j, 1e-4, 1e-6, random, stream,
               on_r_thread, stop, sh->G, nullptr, 0.0};
  if (sh->G) {
    const double *Gj = sh->G + (ptrdiff_t)p * j;
    const double *Cj = sh->XtTheta ? sh->XtTheta + (ptrdiff_t)p * j : nullptr;
    for (int k = 0; k < p; k++) ws->xty[k] = ((Cj ? Cj[k] : 0.0) - Gj[k]) / scale;
    std::memcpy(ws->w.c, ws->xty, sizeof(double) * (size_t)p);
    pb.xty = ws->xty;
    pb.yy = dot(n, y, y);
  } else {
    std::memcpy(ws->w.r, y, sizeof(double) * (size_t)n);
  }
  const int status = run_sweeps(pb, ws->w, coef);
  for (int k = 0; k < p; k++) coef[k] *= scale;
  return status;
}

extern "C" int cd_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                                       double lambda, int n, int p,
                                       double *coef, int j, int random) {
  // data of extreme magnitude as X 2^e, Theta 2^e and lambda 2^e: the same
  // regression (see linalg.h)
  const size_t np = (size_t)n * (size_t)p;
  const int e = data_scale_exponent(X, Theta, np);
  double *Xs = e != 0 ? alloc_doubles(np) : nullptr;
  double *Ts = e != 0 && Theta ? alloc_doubles(np) : nullptr;
  if (e != 0 && (!Xs || (Theta && !Ts))) {
    std::free(Xs);
    std::free(Ts);
    return PREXA_OUT_OF_MEMORY;
  }
  if (Xs) scale_by_power_of_two(X, np, e, Xs);
  if (Ts) scale_by_power_of_two(Theta, np, e, Ts);
  CdShared sh{Xs ? Xs : X, Ts ? Ts : Theta, std::ldexp(lambda, e), n, p, nullptr,
              nullptr, all_finite(X, np)};
  CdWorkspace *ws = cd_workspace_new(&sh);
  int status = PREXA_OUT_OF_MEMORY;
  if (ws) status = cd_column_run(&sh, j, random, nullptr, ws, coef, nullptr, false);
  cd_workspace_free(ws);
  std::free(Xs);
  std::free(Ts);
  return status;
}

// The Gram route pays for srL_B's coordinate descent whenever G is not too
// large: building it costs about one sweep of all p regressions
// (n p^2 / 2 products against n p^2 per sweep), and every sweep after it costs
// O(p) per changed coefficient instead of O(n p).  G takes p^2 doubles, and
// X'Theta another p^2; beyond kGramLimit columns (2 GB for G) the call keeps
// the residual route.
static const int kGramLimit = 16384;

int cd_route(int p, bool coordinate_descent) {
  return coordinate_descent && p >= 2 && p <= kGramLimit ? CD_ROUTE_GRAM
                                                        : CD_ROUTE_RESIDUAL;
}

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

// The full solve of cd_sqR_Lasso into beta (zeros on entry) with the working
// arrays w and yn (n doubles); returns its status.
static int solve_full(const double *X, const double *y, int n, int p,
                      double lambda, int random, double *yn, CdWork &w,
                      double *beta) {
  if (!std::isfinite(lambda) || !all_finite(y, n) ||
      !column_mean_squares(X, n, p, w.m)) {
    // no solve can succeed: say so at once
    fill(beta, p, NAN);
    return PREXA_NOT_CONVERGED;
  }
  std::memcpy(yn, y, sizeof(double) * (size_t)n);
  const double scale = scale_to_unit_rms(yn, n);
  if (!(scale > 0.0)) return PREXA_OK;  // y = 0: beta = 0 is optimal
  std::memcpy(w.r, yn, sizeof(double) * (size_t)n);
  CdProblem pb{X, yn, n, p, lambda * std::sqrt((double)n), -1, 1e-6, 1e-8,
               random, nullptr, true, nullptr, nullptr, nullptr, 0.0};
  const int status = run_sweeps(pb, w, beta);
  for (int k = 0; k < p; k++) beta[k] *= scale;
  return status;
}

extern "C" SEXP cd_sqR_Lasso(SEXP X_, SEXP y_, SEXP lambda_, SEXP random_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *y = real_array(y_, "y", n);
  const double lambda = penalty_scalar(lambda_, "lambda");
  const int random = int_scalar(random_, "random");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP beta_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  // data of extreme magnitude are solved as X 2^e (exactly scaled, from R's
  // allocator so that nothing leaks if an error follows)
  const size_t np = (size_t)n * (size_t)p;
  const int e = data_scale_exponent(REAL(X_), nullptr, np);
  SEXP Xs_ = PROTECT(Rf_allocVector(REALSXP, e != 0 ? (R_xlen_t)np : 0));
  if (e != 0) scale_by_power_of_two(REAL(X_), np, e, REAL(Xs_));
  const double *X = e != 0 ? REAL(Xs_) : REAL(X_);
  double *beta = REAL(beta_);
  std::memset(beta, 0, sizeof(double) * (size_t)p);
  // R's generator state before the working arrays: reading it raises on a
  // broken .Random.seed, which must not leave them allocated
  if (random != 0) GetRNGstate();

  const size_t nn = (size_t)n, pp = (size_t)p;
  const size_t doubles = 3 * pp + 2 * nn + dual_scratch(n);
  double *block = alloc_doubles(doubles + pp);  // + 2 p ints
  if (!block) {
    if (random != 0) PutRNGstate();
    raise_outcome(PREXA_OUT_OF_MEMORY, "cd_sqR_Lasso");
  }
  CdWork w{block, block + pp, block + 2 * pp, block + 3 * pp, nullptr, nullptr,
           block + 3 * pp + 2 * nn};
  double *yn = block + 3 * pp + nn;
  w.perm = reinterpret_cast<int *>(block + doubles);
  w.active = w.perm + pp;
  // with X 2^e the penalty 2^e lambda gives the same fit X beta
  const int status = solve_full(X, y, n, p, std::ldexp(lambda, e), random, yn, w, beta);
  std::free(block);
  if (status == PREXA_INTERRUPTED) {
    if (random != 0) PutRNGstate();
    raise_outcome(PREXA_INTERRUPTED, "cd_sqR_Lasso");
  }
  INTEGER(status_)[0] = status;
  // X 2^e beta_e = X beta: beta = 2^e beta_e
  if (e != 0)
    for (int k = 0; k < p; k++) beta[k] = std::ldexp(beta[k], e);

  const char *names[] = {"beta", "status"};
  const SEXP values[] = {beta_, status_};
  fill_list(result, names, values, 2);
  if (random != 0) PutRNGstate();
  UNPROTECT(4);
  return result;
}

// .Call entry for the column solve, so that R code can reach it directly.
// j is zero-based here; the R function converts.
extern "C" SEXP prexa_cd_column(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP j_,
                                SEXP random_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int j = int_scalar(j_, "j");
  if (j < 0 || j >= p) arg_error("j", "must name a column of 'X'");
  const int random = int_scalar(random_, "random");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP coef_ = PROTECT(Rf_allocVector(REALSXP, p));
  if (random != 0) GetRNGstate();
  int status = cd_sqR_Lasso_solve_loop(REAL(X_), Theta, lambda, n, p,
                                       REAL(coef_), j, random);
  if (random != 0) PutRNGstate();
  raise_outcome(status, "cd_sqR_Lasso_solve_loop");
  SET_VECTOR_ELT(result, 0, coef_);
  SET_VECTOR_ELT(result, 1, new_int_scalar(status));
  const char *names[] = {"coef", "status"};
  set_list_names(result, names, 2);
  UNPROTECT(2);
  return result;
}

