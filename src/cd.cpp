// Coordinate descent for the square-root Lasso: the closed-form coordinate
// update, the working residual, the visiting orders and the stopping test,
// shared by the full solve and the column-wise solve.
#include "cd.h"
#include "draws.h"
#include "gram_store.h"
#include "linalg.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

// The exact-fit tolerance is prexa.h's kExactFit, relative to the response's
// norm: there the closed-form update loses the residual to rounding (it takes
// a difference of squares of the size of ||y||^2), and the stopping test's
// residual direction means nothing.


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

const double *column(const CdProblem &pb, int k) {
  return pb.X + (ptrdiff_t)pb.n * k;
}

// Column k of G: from the full G, or from the thread's cache of G's columns
// (computed with the same bits when missing).  The pointer holds until the
// next column is asked for.  Null when the solve waits for the column (the
// on-demand route): the caller stops, and run_sweeps ends the solve.
const double *gram_column(const CdProblem &pb, int k) {
  return pb.G ? pb.G + (ptrdiff_t)pb.p * k : gram_cache_column(pb.cache, k);
}

// Whether the solve waits for a column of G.
bool waiting(const CdProblem &pb) { return pb.cache && gram_cache_waiting(pb.cache); }

double gram_diagonal_entry(const CdProblem &pb, int k) {
  return pb.G ? pb.G[k + (ptrdiff_t)pb.p * k] : pb.Gdiag[k];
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

// c <- c - delta G_k, on the active coordinates during active-set sweeps;
// false when the solve waits for G_k.
bool shift_correlations(const CdProblem &pb, const CdWork &w, const CdState &st,
                        int k, double delta) {
  const double *Gk = gram_column(pb, k);
  if (!Gk) return false;
  if (st.nactive > 0) {
    for (int l = 0; l < st.nactive; l++) {
      const int i = w.active[l];
      w.c[i] -= delta * Gk[i];
    }
  } else {
    axpy(pb.p, -delta, Gk, w.c);
  }
  return true;
}

// One coordinate step on coordinate k; false when the solve waits for a
// column of G.
bool update_coordinate(const CdProblem &pb, const CdWork &w, CdState &st,
                       double *beta, int k) {
  const double bk = beta[k];
  if (gram_route(pb)) {
    // most coordinates of a sweep are zero and stay zero: an O(1) test
    if (bk == 0.0 && !st.scaled) {
      if (st.rr != st.bound_rr) {
        st.bound_rr = st.rr;
        st.zero_bound = zero_bound(pb, st.rr);
      }
      if (std::fabs(w.c[k]) < st.zero_bound) return true;
    }
    const double Gkk = gram_diagonal_entry(pb, k);
    const double ck = w.c[k] + bk * Gkk;
    const double rrk = bk != 0.0 ? std::max(0.0, st.rr + bk * (w.c[k] + ck)) : st.rr;
    const double b = coordinate_minimiser(pb, st, ck, rrk, w.m[k]);
    beta[k] = b;
    if (b == bk) return true;
    if (!shift_correlations(pb, w, st, k, b - bk)) return false;
    st.rr = std::max(0.0, rrk - b * (2.0 * ck - b * Gkk));
    return true;
  }
  const int n = pb.n;
  const double *Xk = column(pb, k);
  if (bk != 0.0) {
    axpy(n, bk, Xk, w.r);
    st.rr = dot(n, w.r, w.r);
  }
  const double b = coordinate_minimiser(pb, st, dot(n, Xk, w.r), st.rr, w.m[k]);
  beta[k] = b;
  if (b == 0.0) return true;
  axpy(n, -b, Xk, w.r);
  // keep ||r||^2 current, so that the coordinates visited next compare
  // against the residual they actually see
  st.rr = dot(n, w.r, w.r);
  return true;
}

// Exact r, ||r||^2 and c = X'r (Gram route: from the support; residual
// route: from the maintained residual).  Returns y'r (meaningless when the
// solve waits for a column of G).
double refresh(const CdProblem &pb, const CdWork &w, CdState &st, const double *beta) {
  const int n = pb.n, p = pb.p;
  if (gram_route(pb)) {
    std::memcpy(w.r, pb.y, sizeof(double) * (size_t)n);
    std::memcpy(w.c, pb.xty, sizeof(double) * (size_t)p);
    for (int k = 0; k < p; k++) {
      if (beta[k] == 0.0) continue;
      axpy(n, -beta[k], column(pb, k), w.r);
      const double *Gk = gram_column(pb, k);
      if (!Gk) return 0.0;
      axpy(p, -beta[k], Gk, w.c);
    }
  } else {
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemv)("T", &pb.n, &pb.p, &one, pb.X, &pb.n, w.r, &kIncOne, &zero,
                    w.c, &kIncOne FCONE);
  }
  double yr;
  dot_pair(n, w.r, pb.y, &st.rr, &yr);
  return yr;
}

// y'r from the maintained correlations (Gram route, between refreshes):
// y'r = y'y - beta'X'y.
double maintained_yr(const CdProblem &pb, const double *beta) {
  double yr = pb.yy;
  for (int k = 0; k < pb.p; k++)
    if (beta[k] != 0.0) yr -= beta[k] * pb.xty[k];
  return yr;
}

// The support's Gram matrix must have a reciprocal condition of at least
// this for its dual point to be tried.
const double kSupportRcond = 1e-12;

// At an exact fit y = X_S beta_S the point u = X_S v with
// X_S'X_S v = pen sign(beta_S) has X_S'u = pen sign(beta_S), so y'u equals
// the penalty pen ||beta||_1, the objective; shrunk to dual feasibility
// (||u|| <= 1, |X_i'u| <= pen) it certifies the fit when the shrinking costs
// less than the gap tolerance.  Returns the gap (infinite when the support's
// Gram matrix is singular or the support too large to try, or the solve
// waits for a column of G).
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
  double *u = w.u, *A = w.u + n, *v = A + (size_t)k * k, *scratch = v + k;
  for (int a = 0; a < k; a++) {
    for (int b = 0; b <= a; b++) {
      const int i = w.active[a], l = w.active[b];
      const double *Gl = gram_route(pb) ? gram_column(pb, l) : nullptr;
      if (gram_route(pb) && !Gl) return INFINITY;
      A[b + (size_t)k * a] = Gl ? Gl[i] : dot(n, column(pb, i), column(pb, l));
    }
    v[a] = beta[w.active[a]] > 0.0 ? pen : -pen;
  }
  if (!small_cholesky_solve(A, k, v, scratch, kSupportRcond)) return INFINITY;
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

// Whether r is orthogonal to every column to rounding: |X_i'r| at most
// kOrthogonal ||X_i|| ||r||.  There the residual is the least-squares one,
// and with a penalty so small (1e-300) that the dual point r / max(||r||,
// max_i |X_i'r| / pen) shrinks to nothing, the optimality conditions
// (violation) are the certificate that is left.
const double kOrthogonal = 1e-10;

bool orthogonal_residual(const CdProblem &pb, const CdWork &w, double R) {
  for (int i = 0; i < pb.p; i++) {
    if (i == pb.skip) continue;
    if (!(std::fabs(w.c[i]) <= kOrthogonal * std::sqrt(pb.n * w.m[i]) * R)) return false;
  }
  return true;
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
  // largest |X_i'r|: a correctly rounded division by a positive number keeps
  // the order, so the largest quotient below is this one's quotient (a NaN
  // is passed over, as the comparisons there pass it over)
  double S1 = 0.0, S2 = 0.0, largest_c = 0.0;
  bool nan_c = false;
  for (int i = 0; i < p; i++) {
    if (i == pb.skip) continue;
    S1 += std::fabs(beta[i]);
    S2 += std::fabs(beta[i] - w.prev[i]);
    largest_c = std::max(largest_c, std::fabs(w.c[i]));
    nan_c |= w.c[i] != w.c[i];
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
    const double D = std::max(R, largest_c / pen);
    dual_gap = (R + pen * S1 - J / D) / sqrt_n;
  }
  if (st.scaled) return dual_gap < pb.tol_gap;
  // Without a penalty the objective ||r|| bounds its own distance from the
  // optimum: a fit below the exact-fit threshold but not below the gap
  // tolerance may be one of y near, not in, the span of a rank-deficient X,
  // and is tested like any other point (X'r = 0 to the tolerance).
  const bool uncertified_fit = pb.h == 0.0 && v >= pb.tol_gap;
  if (R > kExactFit * sqrt_n || uncertified_fit) {
    // the terms of the zero coefficients are zeros (NaN where a correlation
    // is not finite): only the support's are summed, in the same order
    const double worst = largest_c / (sqrt_n * R) - hn;
    const double violation = worst > 0.0 ? worst : 0.0;
    double dual = nan_c || !std::isfinite(worst) ? NAN : 0.0;
    for (int i = 0; i < p; i++) {
      if (i == pb.skip || beta[i] == 0.0) continue;
      const double corr = std::fabs(w.c[i] / (sqrt_n * R));
      dual -= std::fabs(hn - corr) * std::fabs(beta[i]);
    }
    dual += J / (R * sqrt_n);
    if (single_step && !(violation < pb.tol_gap)) return false;
    // the gap alone does not see coordinates off the support whose
    // correlation exceeds the penalty (a run whose steps have become tiny
    // without reaching the optimum, as with exactly collinear columns): the
    // duality gap must hold too.  Without a penalty that dual point exists
    // only at X'r = 0, and the optimality condition itself is the test.
    const double gap = (v + S1 * hn) - dual;
    const bool certified = pen > 0.0 ? dual_gap < pb.tol_gap || (violation < pb.tol_gap &&
                                                                 orthogonal_residual(pb, w, R))
                                     : violation < pb.tol_gap;
    return gap < pb.tol_gap && certified;
  }
  if (!(R <= kExactFit * sqrt_n)) return false;  // NaN
  *exact_fit = true;
  // with no penalty an exact fit below the tolerance is optimal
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
      gram_route(pb) && !st.scaled && (single_step ? sweep % pb.p != 0 : pb.random != 1 && pb.random != 2);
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

// A solve that waits for a column of G (the on-demand route) notes the
// columns the rest of its sweep would most likely ask for too: those of the
// zero coefficients from `from` on whose correlation passes the zero test
// now.  The solve starts again with more of its columns, in fewer rounds;
// what it computes does not change.
void want_entering(const CdProblem &pb, const CdWork &w, const CdState &st,
                   const double *beta, int from) {
  if (!pb.cache || st.scaled) return;
  const double bound = zero_bound(pb, st.rr);
  for (int l = from; l < pb.p; l++)
    if (l != pb.skip && beta[l] == 0.0 && std::fabs(w.c[l]) >= bound)
      gram_cache_want(pb.cache, l);
}

// The nonzero coordinates, into w.active; their count.
int collect_active(const CdProblem &pb, const CdWork &w, const double *beta) {
  int count = 0;
  for (int k = 0; k < pb.p; k++)
    if (k != pb.skip && beta[k] != 0.0) w.active[count++] = k;
  return count;
}

}  // namespace

// Sweeps until the stopping test is met (0) or the budget is used up (-1), or
// the user interrupts (PREXA_INTERRUPTED).  beta must hold zeros on entry;
// on the residual route w.r a copy of y, on the Gram route w.c a copy of X'y.
// On the on-demand route, while the thread's cache defers, a column of G it
// does not hold ends the solve with CD_COLUMN_WANTED (beta then means
// nothing).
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
  CdState st{gram_route(pb) ? pb.yy : dot(n, w.r, w.r), false, 0.0, 0, -1.0, 0.0};
  // every sweep (single steps included) costs at most about n * p products:
  // look for an interrupt every ten million or so
  const long long check_every = std::max(1LL, 10000000LL / std::max(1LL, (long long)n * p));
  long long sweep = 1;
  while (sweep <= budget) {
    if (sweep % check_every == 0 && give_up(pb)) return PREXA_INTERRUPTED;
    std::memcpy(w.prev, beta, sizeof(double) * (size_t)p);
    const bool single_step = pb.random == 1 && sweep >= 2;
    if (single_step) {
      if (can_draw && !update_coordinate(pb, w, st, beta, drawn_coordinate(pb)))
        return CD_COLUMN_WANTED;
    } else if (pb.random == 2) {
      sample_permutation(p, w.perm, pb.stream);
      for (int l = 0; l < p; l++)
        if (w.perm[l] != pb.skip && !update_coordinate(pb, w, st, beta, w.perm[l]))
          return CD_COLUMN_WANTED;
    } else {
      for (int k = 0; k < p; k++) {
        if (k == pb.skip || update_coordinate(pb, w, st, beta, k)) continue;
        want_entering(pb, w, st, beta, k + 1);
        return CD_COLUMN_WANTED;
      }
    }
    const bool met = converged(pb, w, st, beta, single_step, sweep);
    if (waiting(pb)) return CD_COLUMN_WANTED;
    if (met) return 0;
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
        if (!update_coordinate(pb, w, st, beta, k)) return CD_COLUMN_WANTED;
        change += std::fabs(beta[k] - before);
      }
      sweep++;
      if (!(change >= pb.tol_change)) break;
    }
    st.nactive = 0;
    // the coordinates outside the active set saw no updates of c
    if (gram_route(pb)) refresh(pb, w, st, beta);
    if (waiting(pb)) return CD_COLUMN_WANTED;
  }
  return budget < 1 ? 0 : -1;
}
