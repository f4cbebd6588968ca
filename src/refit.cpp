// What robust_graph() reads of its fits from the nonzeros of a sparse
// coefficient matrix B: the least-squares refits on its supports (the
// residual sums of squares that score the levels of its path), the residual
// norms of its regressions, the distances of the rows from the fit, and the
// sizes of its supports and graphs.
#include "prexa.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// A p x p coefficient matrix in compressed columns (the slots of a
// dgCMatrix: column starts, row indices ascending within a column, values).
struct CscView {
  const int *p;
  const int *i;
  const double *x;
};

// The rows of column j's support: its nonzeros off the diagonal, ascending.
// Writes them to rows (room for the column's stored entries) and returns
// how many there are.
int column_support(const CscView &B, int j, int *rows) {
  int d = 0;
  for (int e = B.p[j]; e < B.p[j + 1]; e++)
    if (B.i[e] != j && B.x[e] != 0.0) rows[d++] = B.i[e];
  return d;
}

// Whether column j has the same support in B and in P.
bool same_support(const CscView &B, const CscView &P, int j) {
  int a = B.p[j], b = P.p[j];
  const int a_end = B.p[j + 1], b_end = P.p[j + 1];
  for (;;) {
    while (a < a_end && (B.i[a] == j || B.x[a] == 0.0)) a++;
    while (b < b_end && (P.i[b] == j || P.x[b] == 0.0)) b++;
    if (a == a_end || b == b_end) return a == a_end && b == b_end;
    if (B.i[a] != P.i[b]) return false;
    a++;
    b++;
  }
}

double sum_of_squares(const double *z, int m) {
  double s = 0.0;
  for (int r = 0; r < m; r++) s += z[r] * z[r];
  return s;
}

// The outcome of one refit: its residual sum of squares, or doubtful when
// the Cholesky factor of the Gram matrix cannot be trusted with it.
struct Refit {
  double rss;
  bool doubtful;
};

// Entries (a, b), a <= b, of the Gram matrix of the columns `cols` (m rows)
// into G (row-major, k columns): four dot products at a time, each summed in
// the order of the rows, so that their sums run side by side.
void gram_column(const double *const *cols, int b, int m, int k, double *G) {
  const double *zb = cols[b];
  int a = 0;
  for (; a + 3 <= b; a += 4) {
    const double *z0 = cols[a], *z1 = cols[a + 1], *z2 = cols[a + 2], *z3 = cols[a + 3];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : s0, s1, s2, s3)
#endif
    for (int r = 0; r < m; r++) {
      const double v = zb[r];
      s0 += z0[r] * v;
      s1 += z1[r] * v;
      s2 += z2[r] * v;
      s3 += z3[r] * v;
    }
    G[(size_t)k * a + b] = s0;
    G[(size_t)k * (a + 1) + b] = s1;
    G[(size_t)k * (a + 2) + b] = s2;
    G[(size_t)k * (a + 3) + b] = s3;
  }
  for (; a <= b; a++) {
    const double *za = cols[a];
    double s = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : s)
#endif
    for (int r = 0; r < m; r++) s += za[r] * zb[r];
    G[(size_t)k * a + b] = s;
  }
}

// Column y of Z (m rows) regressed on the d columns in S by the Cholesky
// factor R of the Gram matrix of (Z_S, Z_y): the residual sum of squares is
// R's last pivot squared.  A pivot at or below 1e-4 of its column's norm
// (R is the R of the QR of (Z_S, Z_y)) leaves the sum doubtful: the Gram
// matrix has lost the digits that the pivoted QR keeps, for a regressor
// nearly in the span of those before it or a response nearly fitted exactly
// (the sum would be the rounding of the Gram matrix, about eps ||Z_y||^2).
// G: the upper triangle of the k x k Gram matrix of the k = d + 1 columns,
// row-major; diagonal: k doubles.
Refit refit_one(const double *Z, int m, const int *S, int d, int y, const double **cols,
                double *G, double *diagonal) {
  const int k = d + 1;
  for (int a = 0; a < k; a++) cols[a] = Z + (ptrdiff_t)m * (a < d ? S[a] : y);
  for (int b = 0; b < k; b++) gram_column(cols, b, m, k, G);
  for (int a = 0; a < k; a++) diagonal[a] = G[(size_t)k * a + a];
  // G = R'R in place, R in the upper triangle, each row of R subtracted
  // from the rows below it as soon as it is known
  for (int a = 0; a < k; a++) {
    double *Ra = G + (size_t)k * a;
    const double pivot = Ra[a];
    if (!(std::sqrt(pivot > 0.0 ? pivot : 0.0) > 1e-4 * std::sqrt(diagonal[a])))
      return Refit{NA_REAL, true};
    const double Raa = std::sqrt(pivot);
    Ra[a] = Raa;
    for (int b = a + 1; b < k; b++) Ra[b] /= Raa;
    for (int c = a + 1; c < k; c++) {
      double *Gc = G + (size_t)k * c;
      for (int b = c; b < k; b++) Gc[b] -= Ra[c] * Ra[b];
    }
  }
  const double last = G[(size_t)k * d + d];
  const double rss = last * last;
  return std::isfinite(rss) ? Refit{rss, false} : Refit{NA_REAL, true};
}

void check_rows(const int *i, int nnz, int p, const char *arg) {
  for (int e = 0; e < nnz; e++)
    if (i[e] < 0 || i[e] >= p)  // NA_integer_ is negative
      arg_error(arg, "must hold row indices from 0 to p - 1");
}

CscView csc_view(SEXP p_, SEXP i_, SEXP x_, int p, const char *p_arg,
                 const char *i_arg, const char *x_arg) {
  const int *starts = column_starts(p_, p_arg, p);
  const int nnz = starts[p];
  const int *rows = int_array(i_, i_arg, nnz);
  check_rows(rows, nnz, p, i_arg);
  return CscView{starts, rows, real_array(x_, x_arg, nnz)};
}

// The scratch of one thread: a support's rows (`stored` ints, the most
// entries of a column of B), and for refits of up to k - 1 coefficients k
// column pointers and k^2 + k doubles for refit_one.
struct Scratch {
  int *S;
  const double **cols;
  double *G;
  double *diagonal;
};

Scratch scratch_of(int *ints, int stored, const double **pointers, double *doubles, size_t k,
                   int thread) {
  double *own = doubles + (size_t)thread * k * (k + 1);
  return Scratch{ints + (size_t)thread * stored, pointers + (size_t)thread * k, own,
                 own + k * k};
}

// The refit of column j: the previous result where its support is the same
// in P (which belongs to the same refit), else sum(Z_j^2) for an empty
// support, NA for a support of m - 1 or more columns (no residual degree of
// freedom left), else refit_one.
Refit refit_column(const double *Z, int m, const CscView &B, const CscView *P,
                   const double *prev_rss, int j, const Scratch &w) {
  if (P != nullptr && same_support(B, *P, j)) return Refit{prev_rss[j], false};
  const int d = column_support(B, j, w.S);
  if (d == 0) return Refit{sum_of_squares(Z + (ptrdiff_t)m * j, m), false};
  if (d >= m - 1) return Refit{NA_REAL, false};
  return refit_one(Z, m, w.S, d, j, w.cols, w.G, w.diagonal);
}

}  // namespace

// The residual sum of squares of every column j of Z on the columns of its
// support in B (its nonzeros off the diagonal), by refit_column, with
// `doubtful` set where the R layer decides by the pivoted QR.  Only the
// supports are refitted, O(m d_j^2) per column; the columns are shared among
// `threads` threads, and each refit is the same whichever thread computes it.
extern "C" SEXP prexa_refit_rss(SEXP Z_, SEXP Bp_, SEXP Bi_, SEXP Bx_, SEXP prev_Bp_,
                                SEXP prev_Bi_, SEXP prev_Bx_, SEXP prev_rss_,
                                SEXP threads_) {
  int m, p;
  data_dims(Z_, "Z", &m, &p);
  const CscView B = csc_view(Bp_, Bi_, Bx_, p, "Bp", "Bi", "Bx");
  CscView P{nullptr, nullptr, nullptr};
  const double *prev_rss = nullptr;
  const bool has_prev = !Rf_isNull(prev_Bp_);
  if (has_prev) {
    P = csc_view(prev_Bp_, prev_Bi_, prev_Bx_, p, "prev_Bp", "prev_Bi", "prev_Bx");
    prev_rss = real_array(prev_rss_, "prev_rss", p);
  } else if (!Rf_isNull(prev_Bi_) || !Rf_isNull(prev_Bx_) || !Rf_isNull(prev_rss_)) {
    arg_error("prev_Bp", "must be given with 'prev_Bi', 'prev_Bx' and 'prev_rss'");
  }
  const int threads = read_threads(threads_, "threads");
  const double *Z = REAL(Z_);

  SEXP rss_ = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP doubtful_ = PROTECT(Rf_allocVector(LGLSXP, p));
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  double *rss = REAL(rss_);
  int *doubtful = LOGICAL(doubtful_);
  // the scratch sizes: the most entries stored in a column, and the
  // largest Gram matrix refitted (k - 1 coefficients, below m - 1)
  int stored = 1;
  for (int j = 0; j < p; j++) stored = std::max(stored, B.p[j + 1] - B.p[j]);
  const size_t k = (size_t)std::max(0, std::min(stored, m - 2)) + 1;
  // the columns go out in chunks of 64; a refit costs up to m k^2
  const int team = team_size(threads, (double)m * (double)k * B.p[p], p / 64);
  int *supports = alloc_ints((size_t)stored * team);
  double *doubles = alloc_doubles(k * (k + 1) * team);
  const double **pointers = static_cast<const double **>(std::calloc(k * team, sizeof(double *)));
  if (supports == nullptr || doubles == nullptr || pointers == nullptr) {
    std::free(supports);
    std::free(doubles);
    std::free(pointers);
    UNPROTECT(3);
    raise_outcome(PREXA_OUT_OF_MEMORY, "the refits of the path");
  }
  int stop = 0;
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
#endif
  {
#ifdef _OPENMP
    const Scratch w = scratch_of(supports, stored, pointers, doubles, k, omp_get_thread_num());
#pragma omp for schedule(dynamic, 64)
#else
    const Scratch w = scratch_of(supports, stored, pointers, doubles, k, 0);
#endif
    for (int j = 0; j < p; j++) {
      if (team_interrupted(&stop)) continue;
      const Refit fit = refit_column(Z, m, B, has_prev ? &P : nullptr, prev_rss, j, w);
      rss[j] = fit.rss;
      doubtful[j] = fit.doubtful ? TRUE : FALSE;
    }
  }
  std::free(supports);
  std::free(doubles);
  std::free(pointers);
  if (stop) raise_outcome(PREXA_INTERRUPTED, "the refits of the path");
  const char *names[] = {"rss", "doubtful"};
  const SEXP values[] = {rss_, doubtful_};
  fill_list(result, names, values, 2);
  UNPROTECT(3);
  return result;
}

namespace {

// r = Y B_j (n doubles), the products added in the order of the stored
// entries of column j, as R's product of a dense and a sparse Matrix does.
void residual_column(const double *Y, int n, const CscView &B, int j, double *r) {
  for (int i = 0; i < n; i++) r[i] = 0.0;
  for (int e = B.p[j]; e < B.p[j + 1]; e++) {
    const double *y = Y + (ptrdiff_t)n * B.i[e];
    const double b = B.x[e];
    for (int i = 0; i < n; i++) r[i] += y[i] * b;
  }
}

// ||Y B_j - Theta_j||_2 (Theta may be null) from the stored entries of
// column j, with r (n doubles) for the residual: the products added in the
// order of the entries, the squares summed in long double, as R's product
// of a dense and a sparse Matrix and its colSums() compute them.
double residual_norm(const double *Y, int n, const CscView &B, const double *Theta,
                     int j, double *r) {
  residual_column(Y, n, B, j, r);
  if (Theta != nullptr) {
    const double *theta = Theta + (ptrdiff_t)n * j;
    for (int i = 0; i < n; i++) r[i] -= theta[i];
  }
  long double sum = 0.0;
  for (int i = 0; i < n; i++) sum += r[i] * r[i];
  return std::sqrt((double)sum);
}

}  // namespace

// The residual norms t_j = ||Y B_j - Theta_j||_2 of the regressions of B (a
// p x p dgCMatrix's slots) on the data Y (n x p), Theta an n x p matrix or
// NULL: n nnz(B) products, the columns shared among `threads` threads.
extern "C" SEXP prexa_residual_norms(SEXP Y_, SEXP Bp_, SEXP Bi_, SEXP Bx_, SEXP Theta_,
                                     SEXP threads_) {
  int n, p;
  data_dims(Y_, "Y", &n, &p);
  const CscView B = csc_view(Bp_, Bi_, Bx_, p, "Bp", "Bi", "Bx");
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);
  const int threads = read_threads(threads_, "threads");
  const double *Y = REAL(Y_);

  SEXP t_ = PROTECT(Rf_allocVector(REALSXP, p));
  double *t = REAL(t_);
  const int team = team_size(threads, (double)n * B.p[p], p / 64);
  double *residuals = alloc_doubles((size_t)std::max(n, 1) * team);
  if (residuals == nullptr) {
    UNPROTECT(1);
    raise_outcome(PREXA_OUT_OF_MEMORY, "the residual norms");
  }
  int stop = 0;
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
#endif
  {
#ifdef _OPENMP
    double *r = residuals + (size_t)std::max(n, 1) * omp_get_thread_num();
#pragma omp for schedule(dynamic, 64)
#else
    double *r = residuals;
#endif
    for (int j = 0; j < p; j++)
      if (!team_interrupted(&stop)) t[j] = residual_norm(Y, n, B, Theta, j, r);
  }
  std::free(residuals);
  if (stop) raise_outcome(PREXA_INTERRUPTED, "the residual norms");
  UNPROTECT(1);
  return t_;
}

// The residuals Z B of the regressions of B (a p x p dgCMatrix's slots) on
// Z (n x p), as an n x p matrix: column j is the sum over the stored entries
// of column j of B of Z_k B_kj, in their order, as R's product of a dense
// and a sparse Matrix computes it; the columns shared among `threads`.
extern "C" SEXP prexa_residuals(SEXP Z_, SEXP Bp_, SEXP Bi_, SEXP Bx_, SEXP threads_) {
  int n, p;
  data_dims(Z_, "Z", &n, &p);
  const CscView B = csc_view(Bp_, Bi_, Bx_, p, "Bp", "Bi", "Bx");
  const int threads = read_threads(threads_, "threads");
  const double *Z = REAL(Z_);

  SEXP R_ = PROTECT(Rf_allocMatrix(REALSXP, n, p));
  double *R = REAL(R_);
  const int team = team_size(threads, (double)n * B.p[p], p / 64);
  int stop = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(team) schedule(dynamic, 64)
#endif
  for (int j = 0; j < p; j++)
    if (!team_interrupted(&stop)) residual_column(Z, n, B, j, R + (ptrdiff_t)n * j);
  if (stop) raise_outcome(PREXA_INTERRUPTED, "the residuals");
  UNPROTECT(1);
  return R_;
}

// The distance of every row i of Z (n x p) from the fit B with the residual
// scales w: sqrt(sum_j ((Z B)_ij / w_j)^2), the squares summed over the
// columns in order in long double (as rowSums() does), one column of Z B at
// a time: n nnz(B) products and n + 2n doubles of scratch.
extern "C" SEXP prexa_row_distances(SEXP Z_, SEXP Bp_, SEXP Bi_, SEXP Bx_, SEXP w_) {
  int n, p;
  data_dims(Z_, "Z", &n, &p);
  const CscView B = csc_view(Bp_, Bi_, Bx_, p, "Bp", "Bi", "Bx");
  const double *w = real_array(w_, "weights", p);
  const double *Z = REAL(Z_);

  SEXP distance_ = PROTECT(Rf_allocVector(REALSXP, n));
  double *distance = REAL(distance_);
  double *r = alloc_doubles((size_t)n);
  long double *sums = static_cast<long double *>(std::calloc(std::max(n, 1), sizeof(long double)));
  if (r == nullptr || sums == nullptr) {
    std::free(r);
    std::free(sums);
    UNPROTECT(1);
    raise_outcome(PREXA_OUT_OF_MEMORY, "the row distances");
  }
  for (int j = 0; j < p; j++) {
    residual_column(Z, n, B, j, r);
    for (int i = 0; i < n; i++) {
      const double scaled = r[i] / w[j];
      sums[i] += scaled * scaled;
    }
  }
  for (int i = 0; i < n; i++) distance[i] = std::sqrt((double)sums[i]);
  std::free(r);
  std::free(sums);
  UNPROTECT(1);
  return distance_;
}

namespace {

// Whether column j of B holds a nonzero in row `row` (rows ascending).
bool holds(const CscView &B, int j, int row) {
  const int *first = B.i + B.p[j], *last = B.i + B.p[j + 1];
  const int *at = std::lower_bound(first, last, row);
  return at != last && *at == row && B.x[at - B.i] != 0.0;
}

}  // namespace

// The support size of every regression of B (the slots of a p x p
// dgCMatrix: its nonzeros off the diagonal per column) and the edges of its
// graphs: list(degree, and, or), a pair (k, l) being an edge of the AND
// graph when both B[k, l] and B[l, k] are nonzero, of the OR graph when
// either is.  O(nnz log d).
extern "C" SEXP prexa_graph_counts(SEXP Bp_, SEXP Bi_, SEXP Bx_, SEXP p_) {
  const int p = int_scalar(p_, "p");
  if (p < 0 || p == NA_INTEGER) arg_error("p", "must be a non-negative whole number");
  const CscView B = csc_view(Bp_, Bi_, Bx_, p, "Bp", "Bi", "Bx");

  SEXP degree_ = PROTECT(Rf_allocVector(INTSXP, p));
  int *degree = INTEGER(degree_);
  int one_way = 0, both_ways = 0;  // entries: at most nnz < 2^31
  for (int j = 0; j < p; j++) {
    int d = 0;
    for (int e = B.p[j]; e < B.p[j + 1]; e++) {
      const int k = B.i[e];
      if (k == j || B.x[e] == 0.0) continue;
      d++;
      if (holds(B, k, j)) both_ways++; else one_way++;
    }
    degree[j] = d;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, degree_);
  // each pair of the AND graph was met from both of its ends
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(both_ways / 2));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(one_way + both_ways / 2));
  const char *names[] = {"degree", "and", "or"};
  set_list_names(out, names, 3);
  UNPROTECT(2);
  return out;
}
