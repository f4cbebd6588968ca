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
//
// Two routes to the same iterates (up to rounding):
// - the residual route keeps r = y - X beta (n doubles): a coordinate step
//   costs a dot product of length n, and one more update of r when the
//   coefficient changes;
// - the Gram route keeps c = X'r (p doubles) from G = X'X and X'y, and
//   ||r||^2 from the change, the old correlation and G_kk: a coordinate whose
//   coefficient does not change costs O(1), a change one column of G.  c and
//   ||r||^2 are recomputed exactly (from the support) at every stopping
//   test, so rounding cannot drift across sweeps.
//
// The response is normalised to mean square 1 before the solve and the
// coefficients scaled back after it, so that the tolerances are relative to
// the scale of the response (unchanged on standardised data) and the solve is
// equivariant: beta(c y) = c beta(y).
//
// Exact fits: when the residual reaches 0 (possible when p >= n), the update
// cannot leave the fit although a smaller penalty may be reached along other
// exact fits, and the residual direction that the stopping test uses is
// undefined.  The solve then continues with Lasso steps at a scale sigma,
// minimising ||r||^2 / (2 sigma) + sigma / 2 + pen ||beta||_1 in beta and sigma
// in turn (sigma <- ||r|| whenever the Lasso at the current sigma is solved),
// whose minimum over sigma is the square-root Lasso objective, and it stops
// only when a dual point certifies the duality gap.

namespace {

// Residual norm, relative to the response's, below which the fit counts as
// exact: there the closed-form update has lost the residual to rounding (it
// takes a difference of squares of the size of ||y||^2), and the stopping
// test's residual direction means nothing.
const double kExactFit = 1e-7;
// Largest support whose dual point is tried at an exact fit.
const int kSupportMax = 64;
// Doubles of CdWork::u.
size_t dual_scratch(int n) { return (size_t)n + (size_t)kSupportMax * (kSupportMax + 1); }

struct CdProblem {
  const double *X;   // n x p, column-major
  const double *y;   // normalised response, n
  int n, p;
  double h;          // penalty constant of the closed-form update
  int skip;          // coordinate that is never updated, or -1
  double tol_change; // bound on the total change of the coefficients
  double tol_gap;    // bound on the gap
  int random;        // visiting order: 0 cyclic, 1 one drawn coordinate, 2 permutation
  UniformStream *stream;
  bool on_r_thread;  // may look for user interrupts
  int *stop;         // flag shared with a thread team, or null
  const double *G;   // Gram route: X'X (p x p); null on the residual route
  const double *xty; // Gram route: X'y
  double yy;         // Gram route: y'y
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
  double *c;     // p: X'r
  double *m;     // p: column mean squares
  double *r;     // n: residual (Gram route: formed at the stopping tests)
  int *perm;     // p: visiting order in mode 2
  int *active;   // p: the coordinates of an active-set sweep
  double *u;     // n + kSupportMax * (kSupportMax + 1): dual point at an
                 // exact fit, and the support's Gram matrix
};

struct CdState {
  double rr;      // ||r||^2
  bool scaled;    // exact-fit phase: Lasso steps at scale sigma
  double sigma;
  int nactive;    // > 0 during active-set sweeps: the Gram route then keeps
                  // c on the active coordinates only
  double bound_rr;    // the ||r||^2 that zero_bound was computed for
  double zero_bound;  // |X_k'r| below it leaves a zero coefficient at zero
};

// A zero coefficient stays zero exactly when |X_k'r| <= h sqrt(||r||^2 / n)
// (coordinate_minimiser's test, rearranged).  The bound is shrunk by far more
// than the rounding of either form, so that every coordinate it passes is
// one the full update would leave at zero too; the others take the full
// update.  Not for the exact-fit phase, whose Lasso steps test otherwise.
double zero_bound(const CdProblem &pb, double rr) {
  return pb.h * std::sqrt(rr / (double)pb.n) * (1.0 - 1e-10);
}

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

const double *gram_column(const CdProblem &pb, int k) {
  return pb.G + (ptrdiff_t)pb.p * k;
}

// The new coefficient of coordinate k from ck = X_k'r_k and rrk = ||r_k||^2,
// r_k the residual that leaves column k out.
double coordinate_minimiser(const CdProblem &pb, const CdState &st, double ck,
                            double rrk, double mk) {
  const double nd = (double)pb.n, n2 = nd * nd, h = pb.h;
  if (h * h / mk > n2) return 0.0;
  if (st.scaled) {
    // Lasso step: minimises ||r_k - b X_k||^2 / (2 sigma) + (h / sqrt(n)) |b|
    const double thr = h / std::sqrt(nd) * st.sigma;
    if (ck > thr) return (ck - thr) / (nd * mk);
    if (ck < -thr) return (ck + thr) / (nd * mk);
    return 0.0;
  }
  const double z = ck / nd, o = rrk / nd, s = std::sqrt(o);
  // the numerator can dip below zero by rounding; clamping keeps the step
  // finite instead of turning everything into NaN
  double Q = (o - z * z / mk) / (n2 - h * h / mk);
  if (Q < 0.0) Q = 0.0;
  if (z > s * (h / nd)) return (z - h * std::sqrt(Q)) / mk;
  if ((-h / nd) * s > z) return (z + h * std::sqrt(Q)) / mk;
  return 0.0;
}

// c <- c - delta G_k, on the active coordinates during active-set sweeps.
void shift_correlations(const CdProblem &pb, const CdWork &w, const CdState &st,
                        int k, double delta) {
  const double *Gk = gram_column(pb, k);
  if (st.nactive > 0) {
    for (int l = 0; l < st.nactive; l++) {
      const int i = w.active[l];
      w.c[i] -= delta * Gk[i];
    }
  } else {
    axpy(pb.p, -delta, Gk, w.c);
  }
}

// One coordinate step on coordinate k.
void update_coordinate(const CdProblem &pb, const CdWork &w, CdState &st,
                       double *beta, int k) {
  const double bk = beta[k];
  if (pb.G) {
    // most coordinates of a sweep are zero and stay zero: an O(1) test
    if (bk == 0.0 && !st.scaled) {
      if (st.rr != st.bound_rr) {
        st.bound_rr = st.rr;
        st.zero_bound = zero_bound(pb, st.rr);
      }
      if (std::fabs(w.c[k]) < st.zero_bound) return;
    }
    const double Gkk = pb.G[k + (ptrdiff_t)pb.p * k];
    const double ck = w.c[k] + bk * Gkk;
    const double rrk = bk != 0.0 ? std::max(0.0, st.rr + bk * (w.c[k] + ck)) : st.rr;
    const double b = coordinate_minimiser(pb, st, ck, rrk, w.m[k]);
    beta[k] = b;
    if (b == bk) return;
    shift_correlations(pb, w, st, k, b - bk);
    st.rr = std::max(0.0, rrk - b * (2.0 * ck - b * Gkk));
    return;
  }
  const int n = pb.n;
  const double *Xk = column(pb, k);
  if (bk != 0.0) {
    axpy(n, bk, Xk, w.r);
    st.rr = dot(n, w.r, w.r);
  }
  const double b = coordinate_minimiser(pb, st, dot(n, Xk, w.r), st.rr, w.m[k]);
  beta[k] = b;
  if (b == 0.0) return;
  axpy(n, -b, Xk, w.r);
  // keep ||r||^2 current, so that the coordinates visited next compare
  // against the residual they actually see
  st.rr = dot(n, w.r, w.r);
}

// Exact r, ||r||^2 and c = X'r (Gram route: from the support; residual
// route: from the maintained residual).  Returns y'r.
double refresh(const CdProblem &pb, const CdWork &w, CdState &st, const double *beta) {
  const int n = pb.n, p = pb.p;
  if (pb.G) {
    std::memcpy(w.r, pb.y, sizeof(double) * (size_t)n);
    std::memcpy(w.c, pb.xty, sizeof(double) * (size_t)p);
    for (int k = 0; k < p; k++) {
      if (beta[k] == 0.0) continue;
      axpy(n, -beta[k], column(pb, k), w.r);
      axpy(p, -beta[k], gram_column(pb, k), w.c);
    }
  } else {
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemv)("T", &pb.n, &pb.p, &one, pb.X, &pb.n, w.r, &kIncOne, &zero,
                    w.c, &kIncOne FCONE);
  }
  st.rr = dot(n, w.r, w.r);
  return dot(n, pb.y, w.r);
}

// y'r from the maintained correlations (Gram route, between refreshes):
// y'r = y'y - beta'X'y.
double maintained_yr(const CdProblem &pb, const double *beta) {
  double yr = pb.yy;
  for (int k = 0; k < pb.p; k++)
    if (beta[k] != 0.0) yr -= beta[k] * pb.xty[k];
  return yr;
}

// At an exact fit y = X_S beta_S the point u = X_S v with
// X_S'X_S v = pen sign(beta_S) has X_S'u = pen sign(beta_S), so y'u equals
// the penalty pen ||beta||_1, the objective; shrunk to dual feasibility
// (||u|| <= 1, |X_i'u| <= pen) it certifies the fit when the shrinking costs
// less than the gap tolerance.  Returns the gap (infinite when the support's
// Gram matrix is singular or the support too large to try).
double exact_fit_gap(const CdProblem &pb, const CdWork &w, const double *beta,
                     double R) {
  const int n = pb.n, p = pb.p;
  const double pen = pb.h / std::sqrt((double)n);
  int k = 0;
  for (int i = 0; i < p; i++) {
    if (i == pb.skip || beta[i] == 0.0) continue;
    if (k == kSupportMax) return INFINITY;
    w.active[k++] = i;
  }
  if (k == 0) return INFINITY;
  double *u = w.u, *A = w.u + n, *v = A + (size_t)k * k;
  for (int a = 0; a < k; a++) {
    for (int b = 0; b <= a; b++) {
      const int i = w.active[a], l = w.active[b];
      A[a + (size_t)k * b] = pb.G ? pb.G[i + (ptrdiff_t)p * l]
                                  : dot(n, column(pb, i), column(pb, l));
    }
    v[a] = beta[w.active[a]] > 0.0 ? pen : -pen;
  }
  // Cholesky factorisation (lower triangle) and the two triangular solves
  for (int a = 0; a < k; a++) {
    double d = A[a + (size_t)k * a];
    for (int b = 0; b < a; b++) d -= A[a + (size_t)k * b] * A[a + (size_t)k * b];
    if (!(d > 1e-12 * A[a + (size_t)k * a])) return INFINITY;
    d = std::sqrt(d);
    A[a + (size_t)k * a] = d;
    for (int e = a + 1; e < k; e++) {
      double x = A[e + (size_t)k * a];
      for (int b = 0; b < a; b++) x -= A[e + (size_t)k * b] * A[a + (size_t)k * b];
      A[e + (size_t)k * a] = x / d;
    }
  }
  for (int a = 0; a < k; a++) {
    for (int b = 0; b < a; b++) v[a] -= A[a + (size_t)k * b] * v[b];
    v[a] /= A[a + (size_t)k * a];
  }
  for (int a = k - 1; a >= 0; a--) {
    for (int b = a + 1; b < k; b++) v[a] -= A[b + (size_t)k * a] * v[b];
    v[a] /= A[a + (size_t)k * a];
  }
  std::memset(u, 0, sizeof(double) * (size_t)n);
  for (int a = 0; a < k; a++) axpy(n, v[a], column(pb, w.active[a]), u);
  double scale = std::max(1.0, std::sqrt(dot(n, u, u)));
  for (int i = 0; i < p; i++) {
    if (i == pb.skip) continue;
    const double xu = dot(n, column(pb, i), u);
    if (pen > 0.0) scale = std::max(scale, std::fabs(xu) / pen);
    else if (xu != 0.0) return INFINITY;
  }
  double S1 = 0.0;
  for (int i = 0; i < p; i++)
    if (i != pb.skip) S1 += std::fabs(beta[i]);
  return (R + pen * S1 - dot(n, pb.y, u) / scale) / std::sqrt((double)n);
}

// The stopping test from rr = ||r||^2, J = y'r and c = X'r.  After a
// single-step sweep (mode 1) the change S2 says nothing about the coordinates
// that were not visited, and the gap does not see correlations above the
// penalty, so the test then also asks that no coordinate violates its
// optimality condition |X_i'r| <= lambda ||r|| by more than the gap
// tolerance.  At an exact fit it reports exact_fit and is met only with no
// penalty (the fit is then optimal).  In the exact-fit phase the gap is the
// duality gap at the dual point r / max(||r||, max_i |X_i'r| / pen).
bool test_met(const CdProblem &pb, const CdWork &w, const CdState &st,
              const double *beta, double rr, double J, bool single_step,
              bool *exact_fit) {
  const int p = pb.p;
  const double nd = (double)pb.n, sqrt_n = std::sqrt(nd), hn = pb.h / nd;
  double S1 = 0.0, S2 = 0.0;
  for (int i = 0; i < p; i++) {
    if (i == pb.skip) continue;
    S1 += std::fabs(beta[i]);
    S2 += std::fabs(beta[i] - w.prev[i]);
  }
  const double R = std::sqrt(rr), v = R / sqrt_n;
  *exact_fit = false;
  if (!(S2 < pb.tol_change)) return false;
  // the duality gap at the dual point r / max(||r||, max_i |X_i'r| / pen),
  // divided by sqrt(n) like the objective: a certificate wherever r is
  // meaningful, and the only one in the exact-fit phase
  double dual_gap = INFINITY;
  const double pen = pb.h / sqrt_n;
  if (pen > 0.0 && R > 0.0) {
    double D = R;
    for (int i = 0; i < p; i++)
      if (i != pb.skip) D = std::max(D, std::fabs(w.c[i]) / pen);
    dual_gap = (R + pen * S1 - J / D) / sqrt_n;
  }
  if (st.scaled) return dual_gap < pb.tol_gap;
  if (R > kExactFit * sqrt_n) {
    double dual = 0.0, violation = 0.0;
    for (int i = 0; i < p; i++) {
      if (i == pb.skip) continue;
      const double corr = std::fabs(w.c[i] / (sqrt_n * R));
      dual -= std::fabs(hn - corr) * std::fabs(beta[i]);
      if (corr - hn > violation) violation = corr - hn;
    }
    dual += J / (R * sqrt_n);
    if (single_step && !(violation < pb.tol_gap)) return false;
    // the gap alone does not see coordinates off the support whose
    // correlation exceeds the penalty (a run whose steps have become tiny
    // without reaching the optimum, as with exactly collinear columns): the
    // duality gap must hold too.  Without a penalty that dual point exists
    // only at X'r = 0, and the optimality condition itself is the test.
    const double gap = (v + S1 * hn) - dual;
    const bool certified = pen > 0.0 ? dual_gap < pb.tol_gap : violation < pb.tol_gap;
    return gap < pb.tol_gap && certified;
  }
  if (!(R <= kExactFit * sqrt_n)) return false;  // NaN
  *exact_fit = true;
  // with no penalty an exact fit is optimal
  return pb.h == 0.0 || dual_gap < pb.tol_gap ||
         exact_fit_gap(pb, w, beta, R) < pb.tol_gap;
}

// Stopping test after a sweep.  The Gram route first tries the maintained
// quantities, and refreshes them exactly only when the test is met there
// (or, after single steps of mode 1, every p steps): a refresh reads a column
// of G for every nonzero coefficient, and the test fails after most sweeps.
// Full sweeps in a random order (mode 2) always refresh.  So do the exact-fit
// phase and the step into it, which need the exact residual.
bool converged(const CdProblem &pb, const CdWork &w, CdState &st,
               const double *beta, bool single_step, long long sweep) {
  bool exact_fit = false;
  const bool maintained_first =
      pb.G && !st.scaled && (single_step ? sweep % pb.p != 0 : pb.random != 1 && pb.random != 2);
  if (maintained_first &&
      !test_met(pb, w, st, beta, st.rr, maintained_yr(pb, beta), single_step, &exact_fit) &&
      !exact_fit)
    return false;
  const double J = refresh(pb, w, st, beta);
  const bool met = test_met(pb, w, st, beta, st.rr, J, single_step, &exact_fit);
  if (met) return true;
  if (st.scaled) {
    // the scale's own step, sigma <- ||r||, once the Lasso at this sigma is
    // solved (its optimality conditions hold to 0.1 %): moving sigma
    // earlier lets it run to 0 before the coefficients have settled
    const double thr = pb.h / std::sqrt((double)pb.n) * st.sigma;
    double worst = 0.0;
    for (int i = 0; i < pb.p; i++) {
      if (i == pb.skip) continue;
      const double ci = w.c[i];
      const double off = beta[i] > 0.0   ? std::fabs(ci - thr)
                         : beta[i] < 0.0 ? std::fabs(ci + thr)
                                         : std::fabs(ci) - thr;
      worst = std::max(worst, off);
    }
    if (worst < 1e-3 * thr) {
      const double R = std::sqrt(st.rr);
      st.sigma = R > 0.0 ? R : 0.5 * st.sigma;
    }
  } else if (exact_fit) {
    // sigma from the objective at the fit, which bounds the optimal ||r||
    double S1 = 0.0;
    for (int i = 0; i < pb.p; i++)
      if (i != pb.skip) S1 += std::fabs(beta[i]);
    st.scaled = true;
    st.sigma = pb.h / std::sqrt((double)pb.n) * S1;
  }
  return false;
}

// Coordinate chosen by a single-step sweep of mode 1: uniform over the
// coordinates other than skip.
int drawn_coordinate(const CdProblem &pb) {
  if (pb.skip < 0) return draw_index(pb.p, pb.stream);
  int l = draw_index(pb.p - 1, pb.stream);
  return l < pb.skip ? l : l + 1;
}

// The nonzero coordinates, into w.active; their count.
int collect_active(const CdProblem &pb, const CdWork &w, const double *beta) {
  int count = 0;
  for (int k = 0; k < pb.p; k++)
    if (k != pb.skip && beta[k] != 0.0) w.active[count++] = k;
  return count;
}

// Sweeps until the stopping test is met (0) or the budget is used up (-1), or
// the user interrupts (PREXA_INTERRUPTED).  beta must hold zeros on entry;
// on the residual route w.r a copy of y, on the Gram route w.c a copy of X'y.
//
// In cyclic order, every full sweep that does not meet the stopping test is
// followed by sweeps over the nonzero coordinates only, until their total
// change is below the tolerance; the test itself is only ever met after a
// full sweep.  The random orders keep what they mean (every sweep a fresh
// permutation of all coordinates, or single drawn coordinates) and run
// without active sets.
int run_sweeps(const CdProblem &pb, const CdWork &w, double *beta) {
  const int n = pb.n, p = pb.p;
  const long long budget = pb.random == 1 ? 5000LL * p : 5000LL;
  // the only other coordinate to draw from may not exist (one column, skipped)
  const bool can_draw = pb.skip < 0 ? p > 0 : p > 1;
  const int updatable = pb.skip < 0 ? p : p - 1;
  const bool cyclic = pb.random != 1 && pb.random != 2;
  CdState st{pb.G ? pb.yy : dot(n, w.r, w.r), false, 0.0, 0, -1.0, 0.0};
  // every sweep (single steps included) costs at most about n * p products:
  // look for an interrupt every ten million or so
  const long long check_every = std::max(1LL, 10000000LL / std::max(1LL, (long long)n * p));
  long long sweep = 1;
  while (sweep <= budget) {
    if (sweep % check_every == 0 && give_up(pb)) return PREXA_INTERRUPTED;
    std::memcpy(w.prev, beta, sizeof(double) * (size_t)p);
    const bool single_step = pb.random == 1 && sweep >= 2;
    if (single_step) {
      if (can_draw) update_coordinate(pb, w, st, beta, drawn_coordinate(pb));
    } else if (pb.random == 2) {
      sample_permutation(p, w.perm, pb.stream);
      for (int l = 0; l < p; l++)
        if (w.perm[l] != pb.skip) update_coordinate(pb, w, st, beta, w.perm[l]);
    } else {
      for (int k = 0; k < p; k++)
        if (k != pb.skip) update_coordinate(pb, w, st, beta, k);
    }
    if (converged(pb, w, st, beta, single_step, sweep)) return 0;
    sweep++;
    if (!cyclic) continue;
    const int count = collect_active(pb, w, beta);
    if (count == 0 || count == updatable) continue;
    st.nactive = count;
    while (sweep <= budget) {
      if (sweep % check_every == 0 && give_up(pb)) return PREXA_INTERRUPTED;
      double change = 0.0;
      for (int l = 0; l < count; l++) {
        const int k = w.active[l];
        const double before = beta[k];
        update_coordinate(pb, w, st, beta, k);
        change += std::fabs(beta[k] - before);
      }
      sweep++;
      if (!(change >= pb.tol_change)) break;
    }
    st.nactive = 0;
    // the coordinates outside the active set saw no updates of c
    if (pb.G) refresh(pb, w, st, beta);
  }
  return budget < 1 ? 0 : -1;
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

// Root mean square of y, without overflow or underflow; 0 for y = 0.
double response_scale(const double *y, int n) {
  double amax = 0.0;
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
double normalise_response(double *y, int n) {
  const double s = response_scale(y, n);
  if (s > 0.0)
    for (int i = 0; i < n; i++) y[i] /= s;
  return s;
}

void fill(double *x, int len, double value) {
  for (int i = 0; i < len; i++) x[i] = value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Column solves
// ---------------------------------------------------------------------------

struct CdWorkspace {
  CdWork w;
  double *y;    // n: the column's normalised response
  double *xty;  // p: its X'y on the Gram route
  void *block;  // the one allocation behind all arrays
};

CdWorkspace *cd_workspace_new(const CdShared *sh, int random) {
  (void)random;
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
  const double scale = normalise_response(y, n);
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
  CdShared sh{X, Theta, lambda, n, p, nullptr, nullptr,
              all_finite(X, (size_t)n * (size_t)p)};
  CdWorkspace *ws = cd_workspace_new(&sh, random);
  if (!ws) return PREXA_OUT_OF_MEMORY;
  const int status = cd_column_run(&sh, j, random, nullptr, ws, coef, nullptr, false);
  cd_workspace_free(ws);
  return status;
}

// The Gram route pays for srL_B's coordinate descent whenever G is not too
// large: building it costs about one sweep of all p regressions
// (n p^2 / 2 products against n p^2 per sweep), and every sweep after it costs
// O(p) per changed coefficient instead of O(n p).  G takes p^2 doubles, and
// X'Theta another p^2; beyond kGramLimit columns (2 GB for G) the call keeps
// the residual route.
static const int kGramLimit = 16384;

int cd_route(int n, int p, bool coordinate_descent, bool theta_given) {
  (void)n;
  (void)theta_given;
  return coordinate_descent && p >= 2 && p <= kGramLimit ? CD_ROUTE_GRAM
                                                        : CD_ROUTE_RESIDUAL;
}

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

extern "C" SEXP cd_sqR_Lasso(SEXP X_, SEXP y_, SEXP lambda_, SEXP random_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  const double *X = REAL(X_);
  const double *y = real_array(y_, "y", n);
  const double lambda = penalty_scalar(lambda_, "lambda");
  const int random = int_scalar(random_, "random");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP beta_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP status_ = PROTECT(Rf_allocVector(INTSXP, 1));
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
    memory_error("cd_sqR_Lasso");
  }
  CdWork w{block, block + pp, block + 2 * pp, block + 3 * pp, nullptr, nullptr,
           block + 3 * pp + 2 * nn};
  double *yn = block + 3 * pp + nn;
  w.perm = reinterpret_cast<int *>(block + doubles);
  w.active = w.perm + pp;
  int status = 0;
  if (!std::isfinite(lambda) || !all_finite(y, n) ||
      !column_mean_squares(X, n, p, w.m)) {
    // no solve can succeed: say so at once
    fill(beta, p, NAN);
    status = -1;
  } else {
    std::memcpy(yn, y, sizeof(double) * nn);
    const double scale = normalise_response(yn, n);
    if (scale > 0.0) {
      std::memcpy(w.r, yn, sizeof(double) * nn);
      CdProblem pb{X, yn, n, p, lambda * std::sqrt((double)n), -1, 1e-6, 1e-8,
                   random, nullptr, true, nullptr, nullptr, nullptr, 0.0};
      status = run_sweeps(pb, w, beta);
      for (int k = 0; k < p; k++) beta[k] *= scale;
    }
  }
  std::free(block);
  if (status == PREXA_INTERRUPTED) {
    if (random != 0) PutRNGstate();
    interrupted_error("cd_sqR_Lasso");
  }
  INTEGER(status_)[0] = status;

  const char *names[] = {"beta", "status"};
  const SEXP values[] = {beta_, status_};
  fill_list(result, names, values, 2);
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
  const double lambda = penalty_scalar(lambda_, "lambda");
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

