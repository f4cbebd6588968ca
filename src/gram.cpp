// The Gram products of srL_B's coordinate descent: G = X'X and X'Theta, on
// a thread team, by a register-blocked kernel.
//
// The product is computed in panels of kPanel columns.  The thread that
// computes a panel first packs those columns of the right-hand factor row by
// row into its own buffer (X[r, j0 + c] at r kPanel + c, zeros beyond the
// last column), so that one row of the panel is kPanel adjacent doubles.  A
// block of kRows x kPanel entries then costs, per row r of the data, kRows
// values read from kRows columns of X (each column read in order), kPanel / 4
// loads of four doubles and kRows kPanel multiply-adds, all on registers.
// No panel waits for another.
//
// Every entry is the sum over r = 0, ..., n - 1, in that order, of its
// products, whichever block, panel or thread computes it: the products do
// not depend on the team.  On x86-64 the kernel is compiled three times: for
// AVX-512, whose blocks take 2 kRows rows in vectors of eight (twice the
// entries per multiply-add), for AVX2, and for the baseline instruction set.
// The processor picks one at run time.  The first two make the same fused
// multiply-adds in the same order, so they give the same bits; the baseline
// differs from them by rounding only, and one machine always takes the same
// kernel.  The
// reference BLAS computes these products as plain dot products at a fraction
// of this speed, and a tuned BLAS would run its own threads inside the team's,
// so the package does not hand them to BLAS.
#include "gram.h"
#include "linalg.h"
#include "test_hooks.h"
#include "threads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPanel = 8;  // columns of a packed panel
constexpr int kRows = 4;   // rows of the product in one block
static_assert(kPanel == 8 && kRows == 4, "the kernel holds a block in eight vectors of four");

// Columns cols[0 .. m - 1] (m <= kPanel) of the n x p matrix M into Pq, row
// by row (M[r, cols[c]] at r kPanel + c, zeros in the columns past m).
void pack_listed(const double *M, int n, const int *cols, int m, double *Pq) {
  for (int c = 0; c < kPanel; c++) {
    if (c < m) {
      const double *Mk = M + (ptrdiff_t)n * cols[c];
      for (int r = 0; r < n; r++) Pq[(size_t)r * kPanel + c] = Mk[r];
    } else {
      for (int r = 0; r < n; r++) Pq[(size_t)r * kPanel + c] = 0.0;
    }
  }
}

// Columns j0 .. j0 + kPanel - 1 of M (those below p) into Pq.
void pack_panel(const double *M, int n, int p, int j0, double *Pq) {
  int cols[kPanel], m = 0;
  for (int c = 0; c < kPanel && j0 + c < p; c++) cols[m++] = j0 + c;
  pack_listed(M, n, cols, m, Pq);
}

// What one panel of the product writes.
struct PanelTask {
  const double *A;  // left factor (X), n x p
  const double *B;  // packed panel of the right factor
  int n, p, j0;     // j0: first column of the panel
  int rows;         // rows row0 .. rows - 1 of the product, in blocks of kRows
  bool symmetric;   // G: entries (i, j) with i <= j, and their mirror (j, i)
  double *out;      // column-major, leading dimension ld; entry (i, j) of the
                    // product at (i - row0) + ld (j - col0)
  int row0 = 0, col0 = 0;
  ptrdiff_t ld = 0;  // 0: p
};

// Entries (i0 + a, j0 + b) of the block into the product.
inline void store_block(const PanelTask &t, int i0, const double *blk) {
  for (int b = 0; b < kPanel; b++) {
    const int j = t.j0 + b;
    if (j >= t.p) break;
    for (int a = 0; a < kRows; a++) {
      const int i = i0 + a;
      if (i >= t.rows || (t.symmetric && i > j)) break;
      const ptrdiff_t ld = t.ld ? t.ld : t.p;
      t.out[(i - t.row0) + ld * (j - t.col0)] = blk[a * kPanel + b];
      if (t.symmetric && i < j) t.out[j + ld * i] = blk[a * kPanel + b];
    }
  }
}

// GCC's vector extensions; not on Windows, whose 16-byte stack alignment
// GCC does not always keep for 32-byte vectors it spills there.
#if defined(__GNUC__) && !defined(_WIN32)
typedef double v4d __attribute__((vector_size(32)));
#define GRAM_INLINE inline __attribute__((always_inline))

// One kRows x kPanel block: columns A0 .. A3 of the left factor (rows
// i0 .. i0 + 3 of the product) against panel B.
GRAM_INLINE void block_product(const double *A0, const double *A1, const double *A2,
                               const double *A3, const double *B, int n, double *blk) {
  v4d c00 = {0, 0, 0, 0}, c01 = c00, c10 = c00, c11 = c00;
  v4d c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  for (int r = 0; r < n; r++) {
    const double *Br = B + (size_t)r * kPanel;
    v4d b0, b1;
    std::memcpy(&b0, Br, sizeof b0);
    std::memcpy(&b1, Br + 4, sizeof b1);
    const v4d a0 = {A0[r], A0[r], A0[r], A0[r]};
    const v4d a1 = {A1[r], A1[r], A1[r], A1[r]};
    const v4d a2 = {A2[r], A2[r], A2[r], A2[r]};
    const v4d a3 = {A3[r], A3[r], A3[r], A3[r]};
    c00 += a0 * b0;
    c01 += a0 * b1;
    c10 += a1 * b0;
    c11 += a1 * b1;
    c20 += a2 * b0;
    c21 += a2 * b1;
    c30 += a3 * b0;
    c31 += a3 * b1;
  }
  std::memcpy(blk + 0, &c00, sizeof c00);
  std::memcpy(blk + 4, &c01, sizeof c01);
  std::memcpy(blk + 8, &c10, sizeof c10);
  std::memcpy(blk + 12, &c11, sizeof c11);
  std::memcpy(blk + 16, &c20, sizeof c20);
  std::memcpy(blk + 20, &c21, sizeof c21);
  std::memcpy(blk + 24, &c30, sizeof c30);
  std::memcpy(blk + 28, &c31, sizeof c31);
}

// A block of 2 kRows x 4: columns A[0] .. A[7] of the left factor against
// the first four columns of panel B, for a panel that holds no more than
// four (a batch's last).  Eight rows keep as many multiply-adds in flight as
// block_product's eight vectors; each entry is the same sum in the same
// order.
GRAM_INLINE void narrow_block_product(const double *const *A, const double *B, int n,
                                      double *blk) {
  v4d c0 = {0, 0, 0, 0}, c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (int r = 0; r < n; r++) {
    v4d b;
    std::memcpy(&b, B + (size_t)r * kPanel, sizeof b);
    c0 += (v4d){A[0][r], A[0][r], A[0][r], A[0][r]} * b;
    c1 += (v4d){A[1][r], A[1][r], A[1][r], A[1][r]} * b;
    c2 += (v4d){A[2][r], A[2][r], A[2][r], A[2][r]} * b;
    c3 += (v4d){A[3][r], A[3][r], A[3][r], A[3][r]} * b;
    c4 += (v4d){A[4][r], A[4][r], A[4][r], A[4][r]} * b;
    c5 += (v4d){A[5][r], A[5][r], A[5][r], A[5][r]} * b;
    c6 += (v4d){A[6][r], A[6][r], A[6][r], A[6][r]} * b;
    c7 += (v4d){A[7][r], A[7][r], A[7][r], A[7][r]} * b;
  }
  const v4d c[] = {c0, c1, c2, c3, c4, c5, c6, c7};
  std::memcpy(blk, c, sizeof c);
}

typedef double v8d __attribute__((vector_size(64)));

// A block of 2 kRows x kPanel for AVX-512: columns A[0] .. A[7] of the left
// factor against the whole of panel B, a row of the panel in one vector of
// eight.  Entry (a, b) at blk[a kPanel + b]; each entry is block_product's sum
// in the same order.
GRAM_INLINE void wide_block_product(const double *const *A, const double *B, int n,
                                    double *blk) {
  v8d c0 = {0, 0, 0, 0, 0, 0, 0, 0}, c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0,
      c7 = c0;
  for (int r = 0; r < n; r++) {
    v8d b;
    std::memcpy(&b, B + (size_t)r * kPanel, sizeof b);
    c0 += A[0][r] * b;
    c1 += A[1][r] * b;
    c2 += A[2][r] * b;
    c3 += A[3][r] * b;
    c4 += A[4][r] * b;
    c5 += A[5][r] * b;
    c6 += A[6][r] * b;
    c7 += A[7][r] * b;
  }
  const v8d c[] = {c0, c1, c2, c3, c4, c5, c6, c7};
  std::memcpy(blk, c, sizeof c);
}
#else
#define GRAM_INLINE inline

GRAM_INLINE void block_product(const double *A0, const double *A1, const double *A2,
                               const double *A3, const double *B, int n, double *blk) {
  const double *A[kRows] = {A0, A1, A2, A3};
  double acc[kRows * kPanel] = {0};
  for (int r = 0; r < n; r++) {
    const double *Br = B + (size_t)r * kPanel;
    for (int a = 0; a < kRows; a++)
      for (int b = 0; b < kPanel; b++) acc[a * kPanel + b] += A[a][r] * Br[b];
  }
  std::memcpy(blk, acc, sizeof acc);
}

GRAM_INLINE void narrow_block_product(const double *const *A, const double *B, int n,
                                      double *blk) {
  double acc[2 * kRows * 4] = {0};
  for (int r = 0; r < n; r++) {
    const double *Br = B + (size_t)r * kPanel;
    for (int a = 0; a < 2 * kRows; a++)
      for (int b = 0; b < 4; b++) acc[a * 4 + b] += A[a][r] * Br[b];
  }
  std::memcpy(blk, acc, sizeof acc);
}

GRAM_INLINE void wide_block_product(const double *const *A, const double *B, int n,
                                    double *blk) {
  double acc[2 * kRows * kPanel] = {0};
  for (int r = 0; r < n; r++) {
    const double *Br = B + (size_t)r * kPanel;
    for (int a = 0; a < 2 * kRows; a++)
      for (int b = 0; b < kPanel; b++) acc[a * kPanel + b] += A[a][r] * Br[b];
  }
  std::memcpy(blk, acc, sizeof acc);
}
#endif

// Columns past the last of the left factor read the zero column.  wide:
// blocks of 2 kRows rows by wide_block_product.
template <bool wide>
GRAM_INLINE void panel_body(const PanelTask &t, const double *zero) {
  double blk[2 * kRows * kPanel];
  auto column = [&](int i) { return i < t.p ? t.A + (ptrdiff_t)t.n * i : zero; };
  for (int i0 = t.row0; i0 < t.rows; i0 += wide ? 2 * kRows : kRows) {
    if constexpr (wide) {
      const double *A[2 * kRows];
      for (int a = 0; a < 2 * kRows; a++) A[a] = column(i0 + a);
      wide_block_product(A, t.B, t.n, blk);
      store_block(t, i0, blk);
      store_block(t, i0 + kRows, blk + kRows * kPanel);
    } else {
      block_product(column(i0), column(i0 + 1), column(i0 + 2), column(i0 + 3), t.B, t.n, blk);
      store_block(t, i0, blk);
    }
  }
}

// What listed columns of X'X write (see gram_columns).
struct ColumnsTask {
  const double *X;        // n x p
  const double *packed;   // the columns packed kPanel to a panel
  int n, p, count;        // count: columns
  double *const *out;     // column c of the list: p doubles
};

// Row block by row block, every packed panel: the left factor's columns
// are read once for all the panels, which stay in cache, so that at large p,
// where X does not, one pass over X serves them all.  The full panels take
// the blocks and the kernel of panel_body, two blocks of rows at a time; a
// last panel of four columns or fewer (the columns a few waiting solves
// asked for) takes the narrow kernel, at half the products.  A lane of a
// block computes the same sum whichever kernel and columns share it: every
// entry has gram_panel's bits.  wide: a full panel's 2 kRows rows by
// wide_block_product.
template <bool wide>
GRAM_INLINE void columns_body(const ColumnsTask &t, const double *zero) {
  double blk[2 * kRows * kPanel];
  const int panels = (t.count + kPanel - 1) / kPanel;
  const bool narrow_last = t.count - (panels - 1) * kPanel <= 4;
  const int full = narrow_last ? panels - 1 : panels;
  auto column = [&](int i) { return i < t.p ? t.X + (ptrdiff_t)t.n * i : zero; };
  auto store = [&](int i0, int q, int lanes, int rows) {
    for (int b = 0; b < lanes && q * kPanel + b < t.count; b++)
      for (int a = 0; a < rows && i0 + a < t.p; a++)
        t.out[q * kPanel + b][i0 + a] = blk[a * lanes + b];
  };
  for (int i0 = 0; i0 < t.p; i0 += 2 * kRows) {
    const double *A[2 * kRows];
    for (int a = 0; a < 2 * kRows; a++) A[a] = column(i0 + a);
    for (int q = 0; q < full; q++) {
      const double *Bq = t.packed + (size_t)q * t.n * kPanel;
      if constexpr (wide) {
        wide_block_product(A, Bq, t.n, blk);
        store(i0, q, kPanel, 2 * kRows);
      } else {
        for (int h = 0; h < 2 && i0 + h * kRows < t.p; h++) {
          const double *const *Ah = A + h * kRows;
          block_product(Ah[0], Ah[1], Ah[2], Ah[3], Bq, t.n, blk);
          store(i0 + h * kRows, q, kPanel, kRows);
        }
      }
    }
    if (narrow_last) {
      narrow_block_product(A, t.packed + (size_t)full * t.n * kPanel, t.n, blk);
      store(i0, full, 4, 2 * kRows);
    }
  }
}

enum class Kernel { baseline, avx2, avx512 };

// The kernel the products take: the processor's best, within the tests'
// limit (read once per product).
Kernel gram_kernel() {
  const int best = gram_kernel_best(), limit = test_switches().kernel_limit;
  return static_cast<Kernel>(limit < 0 ? best : std::min(best, limit));
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)

__attribute__((target("avx512f,avx2,fma"))) void panel_avx512(const PanelTask &t,
                                                              const double *zero) {
  panel_body<true>(t, zero);
}
__attribute__((target("avx2,fma"))) void panel_avx2(const PanelTask &t, const double *zero) {
  panel_body<false>(t, zero);
}
void panel_baseline(const PanelTask &t, const double *zero) { panel_body<false>(t, zero); }
__attribute__((target("avx512f,avx2,fma"))) void columns_avx512(const ColumnsTask &t,
                                                                const double *zero) {
  columns_body<true>(t, zero);
}
__attribute__((target("avx2,fma"))) void columns_avx2(const ColumnsTask &t, const double *zero) {
  columns_body<false>(t, zero);
}
void columns_baseline(const ColumnsTask &t, const double *zero) { columns_body<false>(t, zero); }

void panel_product(const PanelTask &t, const double *zero, Kernel kernel) {
  if (kernel == Kernel::avx512)
    panel_avx512(t, zero);
  else if (kernel == Kernel::avx2)
    panel_avx2(t, zero);
  else
    panel_baseline(t, zero);
}

void columns_product(const ColumnsTask &t, const double *zero, Kernel kernel) {
  if (kernel == Kernel::avx512)
    columns_avx512(t, zero);
  else if (kernel == Kernel::avx2)
    columns_avx2(t, zero);
  else
    columns_baseline(t, zero);
}
#else
void panel_product(const PanelTask &t, const double *zero, Kernel) { panel_body<false>(t, zero); }
void columns_product(const ColumnsTask &t, const double *zero, Kernel) {
  columns_body<false>(t, zero);
}
#endif

}  // namespace

int gram_kernel_best() {
  if (has_avx512()) return static_cast<int>(Kernel::avx512);
  return static_cast<int>(has_avx2_fma() ? Kernel::avx2 : Kernel::baseline);
}

int gram_products(const double *X, const double *Theta, int n, int p, double *G,
                  double *XtTheta, int threads) {
  if (p < 1) return 0;
  const int panels = (p + kPanel - 1) / kPanel;
  // n p^2 / 2 multiply-adds for G, n p^2 more for X'Theta
  const double work = (double)n * p * p * (Theta ? 1.5 : 0.5);
  const int team = team_size(threads, work, panels);
  // per thread: a packed panel, then a zero column of n
  const size_t scratch = (size_t)n * (kPanel + 1);
  double *buffers = alloc_doubles(scratch * (size_t)team);
  if (!buffers) return PREXA_OUT_OF_MEMORY;
  const Kernel kernel = gram_kernel();
  int stop = 0;
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
#endif
  {
#ifdef _OPENMP
    double *panel = buffers + scratch * (size_t)omp_get_thread_num();
#else
    double *panel = buffers;
#endif
    const double *zero = panel + (size_t)n * kPanel;
    // G: the upper triangle, panel by panel, the costliest (the most rows)
    // first so that the team ends together; each entry and its mirror are
    // written by the one block that computes them
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1) nowait
#endif
    for (int q = panels - 1; q >= 0; q--) {
      if (team_interrupted(&stop)) continue;
      const int j0 = q * kPanel;
      pack_panel(X, n, p, j0, panel);
      const PanelTask t{X, panel, n, p, j0, std::min(p, j0 + kPanel), true, G};
      panel_product(t, zero, kernel);
    }
    if (Theta) {
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1) nowait
#endif
      for (int q = 0; q < panels; q++) {
        if (team_interrupted(&stop)) continue;
        const int j0 = q * kPanel;
        pack_panel(Theta, n, p, j0, panel);
        const PanelTask t{X, panel, n, p, j0, p, false, XtTheta};
        panel_product(t, zero, kernel);
      }
    }
  }
  std::free(buffers);
  return stop ? PREXA_INTERRUPTED : 0;
}

// Columns j0 .. j0 + kPanel - 1 of X'M into out (p x kPanel; columns past p
// are not written), by the kernel and the panels of gram_products: every
// entry carries the bits of the same entry of the full product.  scratch:
// n (kPanel + 1) doubles.
void gram_panel(const double *X, const double *M, int n, int p, int j0, double *out,
                double *scratch) {
  static_assert(kPanel == kGramPanelColumns, "one panel width");
  double *panel = scratch;
  const double *zero = scratch + (size_t)n * kPanel;
  std::memset(scratch + (size_t)n * kPanel, 0, sizeof(double) * (size_t)n);
  pack_panel(M, n, p, j0, panel);
  PanelTask t{X, panel, n, p, j0, p, false, out};
  t.col0 = j0;
  t.ld = p;
  panel_product(t, zero, gram_kernel());
}

// Columns cols[0 .. count - 1] of X'X, in any order, into out[c] (p doubles
// each), with the bits of gram_panel's, all in one pass over X.  scratch:
// (kPanel ceil(count / kPanel) + 1) n doubles.
void gram_columns(const double *X, int n, int p, const int *cols, int count,
                  double *const *out, double *scratch) {
  const int panels = (count + kPanel - 1) / kPanel;
  double *zero = scratch + (size_t)n * kPanel * panels;
  std::memset(zero, 0, sizeof(double) * (size_t)n);
  for (int q = 0; q < panels; q++)
    pack_listed(X, n, cols + q * kPanel, std::min(kPanel, count - q * kPanel),
                scratch + (size_t)q * n * kPanel);
  const ColumnsTask t{X, scratch, n, p, count, out};
  columns_product(t, zero, gram_kernel());
}

// The diagonal of G = X'X with the bits of gram_products' G: per panel, the
// kPanel x kPanel block on the diagonal only (an entry's bits do not depend
// on the block that holds it).  Returns 0 or
// PREXA_OUT_OF_MEMORY.
int gram_diagonal(const double *X, int n, int p, double *diag) {
  double *scratch = alloc_doubles((size_t)n * (kPanel + 1));
  if (!scratch) return PREXA_OUT_OF_MEMORY;
  double *panel = scratch;
  const double *zero = scratch + (size_t)n * kPanel;
  std::memset(scratch + (size_t)n * kPanel, 0, sizeof(double) * (size_t)n);
  const Kernel kernel = gram_kernel();
  double block[kPanel * kPanel];
  for (int j0 = 0; j0 < p; j0 += kPanel) {
    pack_panel(X, n, p, j0, panel);
    PanelTask t{X, panel, n, p, j0, std::min(p, j0 + kPanel), false, block};
    t.row0 = j0;
    t.col0 = j0;
    t.ld = kPanel;
    panel_product(t, zero, kernel);
    for (int b = 0; b < kPanel && j0 + b < p; b++) diag[j0 + b] = block[b + kPanel * b];
  }
  std::free(scratch);
  return 0;
}
