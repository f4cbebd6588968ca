// The host routine cd_sqR_Lasso, the full solve of coordinate descent, and
// the .Call entry of its column solve for the R layer.
#include "cd.h"
#include "linalg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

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
               random, nullptr, true, nullptr, nullptr, nullptr, 0.0, nullptr, nullptr};
  const int status = run_sweeps(pb, w, beta);
  for (int k = 0; k < p; k++) beta[k] *= scale;
  return status;
}

extern "C" SEXP cd_sqR_Lasso(SEXP X_, SEXP y_, SEXP lambda_, SEXP random_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *y = real_array(y_, "y", n);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int random = visiting_order(random_);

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
  const int j = column_index(j_, "j", p);
  const int random = visiting_order(random_);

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

