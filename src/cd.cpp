// Coordinate descent for the square-root Lasso: the closed-form coordinate
// update, the working residual, the visiting orders and the stopping test,
// shared by the full solve and the column-wise solve.
#include "prexa.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Uniform draws
// ---------------------------------------------------------------------------

// splitmix64: small, fast and good enough for visiting orders.
static uint64_t splitmix_next(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void uniform_stream_seed(UniformStream *stream, double seed_draw) {
  // seed_draw is one uniform from R's generator, in (0, 1)
  stream->state = (uint64_t)std::ldexp(seed_draw, 53);
  splitmix_next(&stream->state);
}

double draw_uniform(UniformStream *stream) {
  if (!stream) return unif_rand();
  return (double)(splitmix_next(&stream->state) >> 11) * 0x1.0p-53;
}

// Index floor(u * n) of one draw; the guard keeps a product that rounds up
// to n inside the range.
static int draw_index(int n, UniformStream *stream) {
  int k = (int)std::floor(draw_uniform(stream) * n);
  return k < n ? k : n - 1;
}

// Every position i is swapped with a position drawn from all n positions
// (not a Fisher-Yates shuffle): the stream of orders is part of the
// package's reproducible behaviour.
void sample_permutation(int n, int *perm, UniformStream *stream) {
  if (n < 1) return;
  for (int i = 0; i < n; i++) perm[i] = i;
  for (int i = 0; i < n; i++) {
    int k = draw_index(n, stream);
    int tmp = perm[i];
    perm[i] = perm[k];
    perm[k] = tmp;
  }
}

extern "C" void sample(int n, int *perm) { sample_permutation(n, perm, nullptr); }

// ---------------------------------------------------------------------------
// The solver
// ---------------------------------------------------------------------------

namespace {

struct CdProblem {
  const double *X;  // n x p, column-major
  const double *y;  // response, n
  int n, p;
  double h;          // penalty constant of the closed-form update
  int skip;          // coordinate that is never updated, or -1
  double tol_change; // bound on the total change of the coefficients
  double tol_gap;    // bound on the duality-type gap
  int random;        // visiting order: 0 cyclic, 1 one drawn coordinate, 2 permutation
  UniformStream *stream;
  bool on_r_thread;  // may look for user interrupts
  int *stop;         // flag shared with a thread team, or null
};

// Whether the solve should give up: the user interrupted (only R's thread
// can tell), or another thread of the team saw that happen.
bool give_up(const CdProblem &pb) {
  if (pb.on_r_thread && interrupt_pending()) {
    if (pb.stop) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
      *pb.stop = 1;
    }
    return true;
  }
  if (!pb.stop) return false;
  int stop;
#ifdef _OPENMP
#pragma omp atomic read
#endif
  stop = *pb.stop;
  return stop != 0;
}

struct CdWork {
  double *prev;  // p: coefficients at the start of the sweep
  double *g;     // p: X'r
  double *m;     // p: column mean squares
  double *r;     // n: working residual y - X beta
  int *perm;     // p: visiting order in mode 2 (may be null otherwise)
};

const int kIncOne = 1;

double dot(int n, const double *a, const double *b) {
  return F77_CALL(ddot)(&n, a, &kIncOne, b, &kIncOne);
}

void axpy(int n, double alpha, const double *x, double *y) {
  F77_CALL(daxpy)(&n, &alpha, x, &kIncOne, y, &kIncOne);
}

const double *column(const CdProblem &pb, int k) {
  return pb.X + (ptrdiff_t)pb.n * k;
}

// One coordinate step on coordinate k; o is the mean square of the working
// residual, refreshed whenever the step changes the residual.
void update_coordinate(const CdProblem &pb, const CdWork &w, double *beta,
                       int k, double *o) {
  const int n = pb.n;
  const double nd = (double)n, n2 = nd * nd, h = pb.h;
  const double *Xk = column(pb, k);
  if (beta[k] != 0.0) {
    axpy(n, beta[k], Xk, w.r);
    *o = dot(n, w.r, w.r) / nd;
  }
  const double z = dot(n, Xk, w.r) / nd;
  const double mk = w.m[k];
  if (h * h / mk > n2) {
    beta[k] = 0.0;
    return;
  }
  const double s = std::sqrt(*o);
  // With a stale o the numerator can dip below zero by a little; clamping keeps
  // the step finite instead of turning the whole residual into NaN.
  double Q = (*o - z * z / mk) / (n2 - h * h / mk);
  if (Q < 0.0) Q = 0.0;
  if (z > s * (h / nd)) {
    beta[k] = (z - h * std::sqrt(Q)) / mk;
  } else if ((-h / nd) * s > z) {
    beta[k] = (z + h * std::sqrt(Q)) / mk;
  } else {
    beta[k] = 0.0;
    return;
  }
  axpy(n, -beta[k], Xk, w.r);
  // keep o the mean square of the current residual, so that the coordinates
  // visited next compare against the residual they actually see
  *o = dot(n, w.r, w.r) / nd;
}

// The stopping test after a sweep; also refreshes o.  After a single-step
// sweep (mode 1) the change S2 says nothing about the coordinates that were
// not visited, and the gap does not see correlations above the penalty, so
// the test then also asks that no coordinate violates its optimality condition
// |X_i'r| <= lambda ||r|| by more than the gap tolerance.
bool converged(const CdProblem &pb, const CdWork &w, const double *beta,
               double *o, bool single_step) {
  const int n = pb.n, p = pb.p;
  const double nd = (double)n, sqrt_n = std::sqrt(nd), hn = pb.h / nd;
  double S1 = 0.0, S2 = 0.0;
  for (int i = 0; i < p; i++) {
    if (i == pb.skip) continue;
    S1 += std::fabs(beta[i]);
    S2 += std::fabs(beta[i] - w.prev[i]);
  }
  *o = dot(n, w.r, w.r) / nd;
  const double v = std::sqrt(*o);
  const double R = std::sqrt(dot(n, w.r, w.r));
  double dual;
  if (R > 1e-10) {
    const double J = dot(n, pb.y, w.r);
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemv)("T", &pb.n, &pb.p, &one, pb.X, &pb.n, w.r, &kIncOne, &zero,
                    w.g, &kIncOne FCONE);
    dual = 0.0;
    double violation = 0.0;
    for (int i = 0; i < p; i++) {
      if (i == pb.skip) continue;
      const double corr = std::fabs(w.g[i] / (sqrt_n * R));
      dual -= std::fabs(hn - corr) * std::fabs(beta[i]);
      if (corr - hn > violation) violation = corr - hn;
    }
    dual += J / (R * sqrt_n);
    if (single_step && !(violation < pb.tol_gap)) return false;
  } else {
    dual = hn * S1;
  }
  const double gap = (v + S1 * hn) - dual;
  return S2 < pb.tol_change && gap < pb.tol_gap;
}

// Coordinate chosen by a single-step sweep of mode 1: uniform over the
// coordinates other than skip.
int drawn_coordinate(const CdProblem &pb) {
  if (pb.skip < 0) return draw_index(pb.p, pb.stream);
  int l = draw_index(pb.p - 1, pb.stream);
  return l < pb.skip ? l : l + 1;
}

// Sweeps until the stopping test is met (0) or the budget is used up (-1), or
// the user interrupts (PREXA_INTERRUPTED, R thread only).
// beta must hold zeros and w.r a copy of y on entry.
int run_sweeps(const CdProblem &pb, const CdWork &w, double *beta) {
  const int n = pb.n, p = pb.p;
  const long long budget = pb.random == 1 ? 5000LL * p : 5000LL;
  // the only other coordinate to draw from may not exist (one column, skipped)
  const bool can_draw = pb.skip < 0 ? p > 0 : p > 1;
  double o = dot(n, w.r, w.r) / (double)n;
  // every sweep (single steps included) costs about n * p products: look for
  // an interrupt every ten million or so
  const long long check_every = std::max(1LL, 10000000LL / std::max(1LL, (long long)n * p));
  for (long long sweep = 1; sweep <= budget; sweep++) {
    if (sweep % check_every == 0 && give_up(pb)) return PREXA_INTERRUPTED;
    std::memcpy(w.prev, beta, sizeof(double) * (size_t)p);
    const bool single_step = pb.random == 1 && sweep >= 2;
    if (single_step) {
      if (can_draw) update_coordinate(pb, w, beta, drawn_coordinate(pb), &o);
    } else if (pb.random == 2) {
      sample_permutation(p, w.perm, pb.stream);
      for (int l = 0; l < p; l++)
        if (w.perm[l] != pb.skip) update_coordinate(pb, w, beta, w.perm[l], &o);
    } else {
      for (int k = 0; k < p; k++)
        if (k != pb.skip) update_coordinate(pb, w, beta, k, &o);
    }
    if (converged(pb, w, beta, &o, single_step)) return 0;
  }
  return budget < 1 ? 0 : -1;
}

void column_mean_squares(const CdProblem &pb, double *m) {
  for (int k = 0; k < pb.p; k++) {
    if (k == pb.skip) continue;
    const double *Xk = column(pb, k);
    double sum = 0.0;
    for (int i = 0; i < pb.n; i++) sum += Xk[i] * Xk[i];
    m[k] = sum / (double)pb.n;
  }
}

// All working arrays in one allocation, so that a failure leaks nothing.
// The response buffer is only needed by the column solve.
double *alloc_work(const CdProblem &pb, bool with_response, CdWork *w,
                   double **response) {
  const size_t n = (size_t)pb.n, p = (size_t)pb.p;
  const size_t doubles = 3 * p + n + (with_response ? n : 0);
  const size_t ints_as_doubles = pb.random == 2 ? (p + 1) / 2 : 0;
  double *block = alloc_doubles(doubles + ints_as_doubles);
  if (!block) return nullptr;
  w->prev = block;
  w->g = block + p;
  w->m = block + 2 * p;
  w->r = block + 3 * p;
  if (with_response) *response = block + 3 * p + n;
  w->perm = pb.random == 2 ? reinterpret_cast<int *>(block + doubles) : nullptr;
  return block;
}

}  // namespace

// Column j of X, less column j of Theta, regressed on the other columns; the
// response is entered as Theta_j - X_j so that the coefficients come out
// negated, as column j of B stores them.
int cd_column_solve(const double *X, const double *Theta, double lambda, int n,
                    int p, double *coef, int j, int random,
                    UniformStream *stream, int *stop, bool on_r_thread) {
  std::memset(coef, 0, sizeof(double) * (size_t)p);
  // the column solve stops at looser tolerances than the full solve
  CdProblem pb{X, nullptr, n, p, lambda, j, 1e-4, 1e-6, random, stream,
               on_r_thread, stop};
  CdWork w;
  double *yj = nullptr;
  double *block = alloc_work(pb, true, &w, &yj);
  if (!block) return PREXA_OUT_OF_MEMORY;
  pb.y = yj;
  column_mean_squares(pb, w.m);
  const double *Xj = X + (ptrdiff_t)n * j;
  if (Theta) std::memcpy(yj, Theta + (ptrdiff_t)n * j, sizeof(double) * (size_t)n);
  axpy(n, -1.0, Xj, yj);
  std::memcpy(w.r, yj, sizeof(double) * (size_t)n);
  int status = run_sweeps(pb, w, coef);
  std::free(block);
  return status;
}

extern "C" int cd_sqR_Lasso_solve_loop(const double *X, const double *Theta,
                                       double lambda, int n, int p,
                                       double *coef, int j, int random) {
  return cd_column_solve(X, Theta, lambda, n, p, coef, j, random, nullptr,
                         nullptr, false);
}

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

extern "C" SEXP cd_sqR_Lasso(SEXP X_, SEXP y_, SEXP lambda_, SEXP random_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *y = real_array(y_, "y", n);
  const double lambda = real_scalar(lambda_, "lambda");
  const int random = int_scalar(random_, "random");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP beta_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
  double *beta = REAL(beta_);
  std::memset(beta, 0, sizeof(double) * (size_t)p);
  // R's generator state before the working arrays: reading it raises on a
  // broken .Random.seed, which must not leave them allocated
  if (random != 0) GetRNGstate();

  CdProblem pb{REAL(X_), y, n, p, lambda * std::sqrt((double)n), -1,
               1e-6, 1e-8, random, nullptr, true, nullptr};
  CdWork w;
  double *block = alloc_work(pb, false, &w, nullptr);
  if (!block) memory_error("cd_sqR_Lasso");
  column_mean_squares(pb, w.m);
  std::memcpy(w.r, y, sizeof(double) * (size_t)n);

  const int status = run_sweeps(pb, w, beta);
  std::free(block);
  if (status == PREXA_INTERRUPTED) {
    if (random != 0) PutRNGstate();
    interrupted_error("cd_sqR_Lasso");
  }
  INTEGER(status_)[0] = status;

  SET_VECTOR_ELT(result, 0, beta_);
  SET_VECTOR_ELT(result, 1, status_);
  const char *names[] = {"beta", "status"};
  set_list_names(result, names, 2);
  if (random != 0) PutRNGstate();
  UNPROTECT(3);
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
  const double lambda = real_scalar(lambda_, "lambda");
  const int j = int_scalar(j_, "j");
  if (j < 0 || j >= p) arg_error("j", "must name a column of 'X'");
  const int random = int_scalar(random_, "random");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP coef_ = PROTECT(Rf_allocVector(REALSXP, p));
  if (random != 0) GetRNGstate();
  int status = cd_sqR_Lasso_solve_loop(REAL(X_), Theta, lambda, n, p,
                                       REAL(coef_), j, random);
  if (random != 0) PutRNGstate();
  if (status == PREXA_OUT_OF_MEMORY) memory_error("cd_sqR_Lasso_solve_loop");
  SET_VECTOR_ELT(result, 0, coef_);
  SET_VECTOR_ELT(result, 1, new_int_scalar(status));
  const char *names[] = {"coef", "status"};
  set_list_names(result, names, 2);
  UNPROTECT(2);
  return result;
}

// .Call entry that exposes the visiting-order draw to R code and the tests.
extern "C" SEXP prexa_sample(SEXP n_) {
  const int n = int_scalar(n_, "n");
  if (n < 0) arg_error("n", "must not be negative");
  SEXP perm = PROTECT(Rf_allocVector(INTSXP, n));
  GetRNGstate();
  sample(n, INTEGER(perm));
  PutRNGstate();
  UNPROTECT(1);
  return perm;
}

// ---------------------------------------------------------------------------
// Column solves of srL_B's thread team
// ---------------------------------------------------------------------------

int cd_route(int n, int p, bool coordinate_descent, bool theta_given) {
  (void)n; (void)p; (void)coordinate_descent; (void)theta_given;
  return CD_ROUTE_RESIDUAL;
}

struct CdWorkspace {
  int unused;
};

CdWorkspace *cd_workspace_new(const CdShared *shared, int random) {
  (void)shared; (void)random;
  return static_cast<CdWorkspace *>(std::calloc(1, sizeof(CdWorkspace)));
}

void cd_workspace_free(CdWorkspace *work) { std::free(work); }

int cd_column_run(const CdShared *sh, int j, int random, UniformStream *stream,
                  CdWorkspace *work, double *Bj, int *stop, bool on_r_thread) {
  (void)work;
  return cd_column_solve(sh->X, sh->Theta, sh->lambda, sh->n, sh->p, Bj, j,
                         random, stream, stop, on_r_thread);
}

// Columns in tiles of this many: each entry of G is one dot product computed
// by one BLAS call whatever the team, so G does not depend on the team.
static const int kGramTile = 64;

void gram_matrix(const double *X, int n, int p, double *G, int team) {
  const int tiles = (p + kGramTile - 1) / kGramTile;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
#endif
  for (int t = 0; t < tiles; t++) {
    // rows 0 .. last of the tile's columns: the upper triangle and more
    const int first = t * kGramTile, width = std::min(kGramTile, p - first);
    const int rows = first + width;
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)("T", "N", &rows, &width, &n, &one, X, &n,
                    X + (ptrdiff_t)n * first, &n, &zero,
                    G + (ptrdiff_t)p * first, &p FCONE FCONE);
  }
  (void)team;
  // mirror the upper triangle into the lower
  for (int k = 0; k < p; k++)
    for (int i = k + 1; i < p; i++) G[i + (ptrdiff_t)p * k] = G[k + (ptrdiff_t)p * i];
}

void cross_products(const double *X, const double *Theta, int n, int p,
                    double *C, int team) {
  const int tiles = (p + kGramTile - 1) / kGramTile;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
#endif
  for (int t = 0; t < tiles; t++) {
    const int first = t * kGramTile, width = std::min(kGramTile, p - first);
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)("T", "N", &p, &width, &n, &one, X, &n,
                    Theta + (ptrdiff_t)n * first, &n, &zero,
                    C + (ptrdiff_t)p * first, &p FCONE FCONE);
  }
  (void)team;
}
