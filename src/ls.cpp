// Least-squares coefficient matrices: every column of X regressed on the
// other columns by least squares, on all of them (moderate_B) or on a
// prescribed support (selective_OLS_B).  The shared kernels and the scheme
// (equilibrated data, one Gram matrix, the shared inverse when it is well
// conditioned) are described in ls.h.
#include "ls.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Negated coefficients of the regressions of every column on all the others
// from Omega = G^{-1}: Bs(:, j) = Omega(:, j) / Omega(j, j).
void coefficients_from_inverse(const double *Omega, int p, double *Bs) {
  const ptrdiff_t pp = p;
  for (int j = 0; j < p; j++) {
    const double d = Omega[j + pp * j];
    for (int i = 0; i < p; i++) Bs[i + pp * j] = Omega[i + pp * j] / d;
    Bs[j + pp * j] = 1.0;
  }
}

// Scratch of the regressions of every column on all the others.
struct AllWork {
  double *Omega;  // p x p: the shared inverse, or one regression's Gram matrix
  double *rhs;    // p: right-hand side of one regression
  double *work;   // 3p: norm and condition estimate
  int *iwork;     // p
};

void all_work_free(AllWork *w) {
  std::free(w->Omega);
  std::free(w->rhs);
  std::free(w->work);
  std::free(w->iwork);
  std::memset(w, 0, sizeof(*w));
}

bool all_work_alloc(AllWork *w, int p) {
  const size_t pp = (size_t)p;
  w->Omega = alloc_doubles(pp * pp);
  w->rhs = alloc_doubles(pp);
  w->work = alloc_doubles(3 * pp);
  w->iwork = alloc_ints(pp);
  if (w->Omega && w->rhs && w->work && w->iwork) return true;
  all_work_free(w);
  return false;
}

// Every regression on its own principal submatrix of G, into Bs; the count
// of singular regressions or PREXA_INTERRUPTED.
int each_on_own_system(const double *G, const double *C, int p, AllWork &w,
                       double *Bs) {
  const ptrdiff_t pp = p;
  const int k = p - 1;
  const double *rhs_source = C ? C : G;
  InterruptClock clock = {0.0};
  int singular = 0;
  for (int j = 0; j < p; j++) {
    double *A = w.Omega;
    for (int c = 0, cc = 0; c < p; c++) {
      if (c == j) continue;
      const double *Gc = G + pp * c;
      double *Ac = A + (ptrdiff_t)k * cc++;
      for (int i = 0, ii = 0; i < p; i++)
        if (i != j) Ac[ii++] = Gc[i];
    }
    const double *r = rhs_source + pp * j;
    for (int i = 0, ii = 0; i < p; i++)
      if (i != j) w.rhs[ii++] = r[i];
    if (gram_solve(A, k, w.rhs, w.work, w.iwork) == LS_SINGULAR) singular++;
    for (int i = 0; i < k; i++) w.rhs[i] = -w.rhs[i];
    place_around_diagonal(w.rhs, p, j, Bs + pp * j);
    if (interrupted(&clock, (double)k * k * k / 3.0 + (double)p * p))
      return PREXA_INTERRUPTED;
  }
  return singular;
}

// Every regression from the shared inverse Omega = G^{-1}, when G is well
// enough conditioned for it (false otherwise).  C is overwritten.
bool from_shared_inverse(const double *G, double *C, int p, AllWork &w, double *Bs) {
  const ptrdiff_t pp = p;
  const double min_rcond =
      C ? std::fmax(kSharedRcondTheta, kSharedMargin * p * DBL_EPSILON)
        : kSharedMargin * p * DBL_EPSILON;
  if (!shared_inverse(G, p, min_rcond, w.Omega, w.work, w.iwork)) return false;
  const double *Om = w.Omega;
  if (!C) {
    coefficients_from_inverse(Om, p, Bs);
  } else {
    // (G_{-j,-j})^{-1} = Omega_{-j,-j} - Omega_{-j,j} Omega_{j,-j} / Omega_jj,
    // so with c = C(:, j) and its entry j set to 0, u = Omega c, the
    // coefficients of regression j are u_{-j} - Omega_{-j,j} u_j / Omega_jj.
    for (int j = 0; j < p; j++) C[j + pp * j] = 0.0;
    F77_CALL(dsymm)("L", "U", &p, &p, &kOne, Om, &p, C, &p, &kZero, Bs, &p
                    FCONE FCONE);
    for (int j = 0; j < p; j++) {
      double *Bj = Bs + pp * j;
      const double *Omj = Om + pp * j;
      const double uj = Bj[j];
      for (int i = 0; i < p; i++) Bj[i] = Omj[i] * (uj / Omj[j]) - Bj[i];
      Bj[j] = 1.0;
    }
  }
  return true;
}

// With more regressors than observations every regression is singular: Bs
// NaN off the diagonal, p.
int all_singular(int p, double *Bs) {
  const ptrdiff_t pp = p;
  for (ptrdiff_t e = 0; e < pp * pp; e++) Bs[e] = R_NaN;
  for (int j = 0; j < p; j++) Bs[j + pp * j] = 1.0;
  return p;
}

}  // namespace

// Negated coefficients Bs (p x p, the layout of B: 1 on the diagonal) of the
// scaled regressions of every column of Xs on all the others.  G is the full
// Gram matrix.  C = Xs'Ys holds the cross products with the responses Ys, or
// is null when the responses are the columns of Xs themselves (C = G); C is
// overwritten.  Returns the number of singular regressions, PREXA_INTERRUPTED or
// PREXA_OUT_OF_MEMORY.
int all_regressions(const double *G, double *C, int n, int p, double *Bs) {
  if (n < p - 1) return all_singular(p, Bs);
  AllWork w;
  if (!all_work_alloc(&w, p)) return PREXA_OUT_OF_MEMORY;
  int result = PREXA_INTERRUPTED;
  if (!interrupt_pending())
    result = from_shared_inverse(G, C, p, w, Bs) ? 0 : each_on_own_system(G, C, p, w, Bs);
  all_work_free(&w);
  return result;
}

int separate_regressions(const double *G, double *C, int n, int p, double *Bs) {
  if (n < p - 1) return all_singular(p, Bs);
  AllWork w;
  if (!all_work_alloc(&w, p)) return PREXA_OUT_OF_MEMORY;
  int result = PREXA_INTERRUPTED;
  if (!interrupt_pending()) result = each_on_own_system(G, C, p, w, Bs);
  all_work_free(&w);
  return result;
}


namespace {

// ---------------------------------------------------------------------------
// The computations; each returns the number of singular regressions, or
// PREXA_OUT_OF_MEMORY / PREXA_INTERRUPTED (then it holds nothing).
// ---------------------------------------------------------------------------

// Every element of B is written; t (p values) only when Theta is given.
int fill_moderate_B(const double *X, const double *Theta, int n, int p,
                    RegressionsSolver solve, double *B, double *t) {
  const size_t np = (size_t)n * (size_t)p, pp = (size_t)p * (size_t)p;
  if (!all_finite(X, np)) {
    // every regression has the non-finite column as a regressor or response
    for (size_t e = 0; e < pp; e++) B[e] = R_NaN;
    for (int j = 0; j < p; j++) B[j + (ptrdiff_t)p * j] = 1.0;
    if (Theta)
      for (int j = 0; j < p; j++) t[j] = R_NaN;
    return 0;
  }
  double *scale = alloc_doubles((size_t)p);
  double *Xt = alloc_doubles(np);
  double *G = alloc_doubles(pp);
  double *Ys = Theta ? alloc_doubles(np) : nullptr;
  double *C = Theta ? alloc_doubles(pp) : nullptr;
  int result = PREXA_OUT_OF_MEMORY;
  if (scale && Xt && G && (!Theta || (Ys && C))) {
    column_scales(X, n, p, scale);
    equilibrate_transposed(X, n, p, scale, Xt);
    gram_matrix(Xt, n, p, G);
    if (Theta) {
      scaled_responses(X, Theta, n, p, scale, Ys);
      F77_CALL(dgemm)("N", "N", &p, &p, &n, &kOne, Xt, &p, Ys, &n, &kZero, C, &p
                      FCONE FCONE);
    }
    result = solve(G, C, n, p, B);
    if (result >= 0 && Theta) {
      // residuals Xs Bs(:, j) - Theta_j / s_j of the scaled regressions
      for (int j = 0; j < p; j++) {
        const ptrdiff_t off = (ptrdiff_t)n * j;
        for (int i = 0; i < n; i++) Ys[off + i] = Theta[off + i] / scale[j];
      }
      scaled_residuals(X, Xt, n, p, scale, B, -1.0, C, Ys);
      for (int j = 0; j < p; j++)
        t[j] = scale[j] * F77_CALL(dnrm2)(&n, Ys + (ptrdiff_t)n * j, &kIncOne);
    }
    if (result >= 0) unscale_coefficients(B, p, scale);
  }
  std::free(scale);
  std::free(Xt);
  std::free(G);
  std::free(Ys);
  std::free(C);
  return result;
}

// Support of regression i: the rows j != i of column i of S whose entry
// compares unequal to 0.0 (NaN selects, -0.0 does not).
int support_of(const double *S, int p, int i, int *idx) {
  const double *Si = S + (ptrdiff_t)p * i;
  int k = 0;
  for (int j = 0; j < p; j++)
    if (j != i && Si[j] != 0.0) idx[k++] = j;
  return k;
}

// Entries of the Gram matrix of the scaled columns: all of them formed at
// once (known null), or each formed on first use and kept, so that
// regressions on overlapping supports share them.  Formed on use, an entry is
// the inner product of two columns of X over the product of their scales
// (inv_scale null: X holds the scaled columns themselves).
struct GramEntries {
  const double *X;          // n x p: the data, or the scaled columns
  const double *inv_scale;  // p reciprocal scales, or null
  double *G;                // p x p
  unsigned char *known;     // p x p: 1 where G holds the entry
  int n, p;
};

double gram_entry(GramEntries *c, int a, int b) {
  const ptrdiff_t ab = a + (ptrdiff_t)c->p * b;
  if (c->known && !c->known[ab]) {
    const ptrdiff_t ba = b + (ptrdiff_t)c->p * a;
    double g = inner_product(c->X + (ptrdiff_t)c->n * a, c->X + (ptrdiff_t)c->n * b, c->n);
    if (c->inv_scale) g *= c->inv_scale[a] * c->inv_scale[b];
    c->G[ab] = c->G[ba] = g;
    c->known[ab] = c->known[ba] = 1;
  }
  return c->G[ab];
}

// Inner products of the columns of X themselves are safely representable
// when every scale lies in this range: they then stay within 1e280 in
// magnitude, and products of entries that underflow are negligible against
// the product of the two scales.
const double kRawScaleMin = 1e-140, kRawScaleMax = 1e140;

// B must hold zeros.
int fill_selective_OLS_B(const double *X, const double *S, int n, int p,
                         double *B) {
  int *idx = alloc_ints((size_t)p);
  if (!idx) return PREXA_OUT_OF_MEMORY;
  // Forming all of G at once (one BLAS call) pays when the supports need
  // more inner products than G has.
  int kmax = 0;
  double entries = 0.0;
  for (int i = 0; i < p; i++) {
    const int k = support_of(S, p, i, idx);
    if (k > kmax) kmax = k;
    if (k <= n) entries += 0.5 * k * (k + 3.0);
  }
  const bool all_at_once = entries > 0.5 * p * (p + 1.0);
  const size_t np = (size_t)n * (size_t)p, pp = (size_t)p * (size_t)p;
  const size_t kk = (size_t)kmax;
  double *scale = alloc_doubles((size_t)p);
  double *Xs = alloc_doubles(np);  // transposed when G is formed at once
  double *G = alloc_doubles(pp);
  unsigned char *known =
      all_at_once ? nullptr : static_cast<unsigned char *>(std::calloc(pp, 1));
  double *A = alloc_doubles(kk * kk);
  double *rhs = alloc_doubles(kk);
  double *work = alloc_doubles(3 * kk);
  int *iwork = alloc_ints(kk);
  int result = PREXA_OUT_OF_MEMORY;
  if (scale && Xs && G && (known || all_at_once) && A && rhs && work && iwork) {
    column_scales(X, n, p, scale);
    bool raw = !all_at_once;
    for (int j = 0; j < p && raw; j++)
      raw = scale[j] >= kRawScaleMin && scale[j] <= kRawScaleMax;
    GramEntries cache = {Xs, nullptr, G, known, n, p};
    if (all_at_once) {
      equilibrate_transposed(X, n, p, scale, Xs);
      gram_matrix(Xs, n, p, G);
    } else if (raw) {
      // Xs keeps the reciprocal scales
      for (int j = 0; j < p; j++) Xs[j] = 1.0 / scale[j];
      cache.X = X;
      cache.inv_scale = Xs;
    } else {
      equilibrate(X, n, p, scale, Xs);
    }
    InterruptClock clock = {0.0};
    result = 0;
    for (int i = 0; i < p && result >= 0; i++) {
      double *Bi = B + (ptrdiff_t)p * i;
      const int k = support_of(S, p, i, idx);
      Bi[i] = 1.0;
      if (k == 0) continue;
      if (k > n) {
        // more regressors than observations: singular
        result++;
        for (int m = 0; m < k; m++) Bi[idx[m]] = R_NaN;
        continue;
      }
      for (int c = 0; c < k; c++) {
        for (int r = 0; r <= c; r++)
          A[r + (ptrdiff_t)k * c] = gram_entry(&cache, idx[r], idx[c]);
        rhs[c] = gram_entry(&cache, idx[c], i);
      }
      if (gram_solve(A, k, rhs, work, iwork) == LS_SINGULAR) result++;
      for (int m = 0; m < k; m++) Bi[idx[m]] = -rhs[m] * (scale[i] / scale[idx[m]]);
      const double flops =
          (known ? (double)n * k * (k + 3.0) : 0.0) + (double)k * k * k / 3.0;
      if (interrupted(&clock, flops + p)) result = PREXA_INTERRUPTED;
    }
  }
  std::free(idx);
  std::free(scale);
  std::free(Xs);
  std::free(G);
  std::free(known);
  std::free(A);
  std::free(rhs);
  std::free(work);
  std::free(iwork);
  return result;
}

// ---------------------------------------------------------------------------
// Host-routine bodies; the exported routines and the internal entries of the
// R layer (which also reports the counts) share them.
// ---------------------------------------------------------------------------

SEXP moderate_B_result(SEXP X_, SEXP Theta_, RegressionsSolver solve, int *singular) {
  int n, p;
  coef_dims(X_, &n, &p);
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  SEXP t_ = PROTECT(Rf_allocVector(REALSXP, p));
  double *B = REAL(B_), *t = REAL(t_);
  *singular = fill_moderate_B(REAL(X_), Theta, n, p, solve, B, t);
  raise_outcome(*singular, "moderate_B");
  if (!Theta)
    for (int j = 0; j < p; j++) t[j] = NA_REAL;

  const char *names[] = {"B", "t"};
  const SEXP values[] = {B_, t_};
  fill_list(result, names, values, 2);
  UNPROTECT(3);
  return result;
}

SEXP selective_OLS_B_result(SEXP X_, SEXP S_, int *singular) {
  int n, p;
  coef_dims(X_, &n, &p);
  const double *S = real_matrix(S_, "S", p, p);

  SEXP B_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  double *B = REAL(B_);
  std::memset(B, 0, (size_t)p * (size_t)p * sizeof(double));
  *singular = fill_selective_OLS_B(REAL(X_), S, n, p, B);
  raise_outcome(*singular, "selective_OLS_B");
  UNPROTECT(1);
  return B_;
}


}  // namespace

// moderate_B with its count of singular regressions, its regressions solved
// by `solve`.
SEXP moderate_B_with_counts(SEXP X, SEXP Theta, RegressionsSolver solve) {
  int singular;
  SEXP result = moderate_B_result(X, Theta, solve, &singular);
  const char *names[] = {"singular"};
  return with_counts(result, names, &singular, 1);
}

// ---------------------------------------------------------------------------
// Host routines
// ---------------------------------------------------------------------------

extern "C" SEXP moderate_B(SEXP X, SEXP Theta) {
  int singular;
  return moderate_B_result(X, Theta, all_regressions, &singular);
}

extern "C" SEXP selective_OLS_B(SEXP X, SEXP S) {
  int singular;
  return selective_OLS_B_result(X, S, &singular);
}

// Internal .Call entries of the R functions: the routine's result together
// with the counts that the R functions turn into warnings.
extern "C" SEXP prexa_moderate_B(SEXP X, SEXP Theta) {
  return moderate_B_with_counts(X, Theta, all_regressions);
}

extern "C" SEXP prexa_selective_OLS_B(SEXP X, SEXP S) {
  int singular;
  SEXP result = selective_OLS_B_result(X, S, &singular);
  const char *names[] = {"singular"};
  return with_counts(result, names, &singular, 1);
}
