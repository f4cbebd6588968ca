// The Gram products of srL_B's coordinate descent: G = X'X and X'Theta, on
// a thread team, by a register-blocked kernel.
//
// The columns of the right-hand factor are packed in panels of kPanel
// columns, row by row (panel q holds X[r, kPanel q + c] at r kPanel + c,
// zeros beyond the last column), so that one row of a panel is kPanel
// adjacent doubles.  A block of kRows x kPanel entries of the product then
// costs, per row r of the data, kRows broadcasts, kPanel / 4 loads of four
// doubles and kRows kPanel multiply-adds, all on registers.
//
// Every entry is the sum over r = 0, ..., n - 1, in that order, of its
// products, whichever block, panel or thread computes it: the products do
// not depend on the team.  On x86-64 the kernel is compiled twice, for AVX2
// with fused multiply-adds and for the baseline instruction set, and the
// processor picks one at run time (the two differ by rounding only).  The
// reference BLAS computes these products as plain dot products at a fraction
// of this speed, and a tuned BLAS would run its own threads inside the team's,
// so the package does not hand them to BLAS.
#include "prexa.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPanel = 8;  // columns of a packed panel
constexpr int kRows = 4;   // rows of G in one block; divides kPanel

// Panels 0 .. panels - 1 of the n x p matrix M into P.
void pack_panel(const double *M, int n, int p, int q, double *P) {
  double *Pq = P + (size_t)q * n * kPanel;
  for (int c = 0; c < kPanel; c++) {
    const int k = q * kPanel + c;
    if (k < p) {
      const double *Mk = M + (ptrdiff_t)n * k;
      for (int r = 0; r < n; r++) Pq[(size_t)r * kPanel + c] = Mk[r];
    } else {
      for (int r = 0; r < n; r++) Pq[(size_t)r * kPanel + c] = 0.0;
    }
  }
}

// What one panel of the product writes.
struct PanelTask {
  const double *A;  // packed left factor (X)
  const double *B;  // packed panel of the right factor
  int n, p, j0;     // j0: first column of the panel
  int rows;         // rows 0 .. rows - 1 of the product, in blocks of kRows
  bool symmetric;   // G: entries (i, j) with i <= j, and their mirror (j, i)
  double *out;      // p x p, column-major
};

// Entries (i0 + a, j0 + b) of the block into the product.
inline void store_block(const PanelTask &t, int i0, const double *blk) {
  for (int b = 0; b < kPanel; b++) {
    const int j = t.j0 + b;
    if (j >= t.p) break;
    for (int a = 0; a < kRows; a++) {
      const int i = i0 + a;
      if (i >= t.p || (t.symmetric && i > j)) break;
      t.out[i + (ptrdiff_t)t.p * j] = blk[a * kPanel + b];
      if (t.symmetric && i < j) t.out[j + (ptrdiff_t)t.p * i] = blk[a * kPanel + b];
    }
  }
}

#if defined(__GNUC__)
typedef double v4d __attribute__((vector_size(32)));
#define GRAM_INLINE inline __attribute__((always_inline))

// One kRows x kPanel block: rows i0 .. i0 + 3 of the product (their column
// values at offset i0 % kPanel of their panel of A) against panel B.
GRAM_INLINE void block_product(const double *A, const double *B, int n, double *blk) {
  v4d c00 = {0, 0, 0, 0}, c01 = c00, c10 = c00, c11 = c00;
  v4d c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  for (int r = 0; r < n; r++) {
    const double *Br = B + (size_t)r * kPanel, *Ar = A + (size_t)r * kPanel;
    v4d b0, b1;
    std::memcpy(&b0, Br, sizeof b0);
    std::memcpy(&b1, Br + 4, sizeof b1);
    const v4d a0 = {Ar[0], Ar[0], Ar[0], Ar[0]};
    const v4d a1 = {Ar[1], Ar[1], Ar[1], Ar[1]};
    const v4d a2 = {Ar[2], Ar[2], Ar[2], Ar[2]};
    const v4d a3 = {Ar[3], Ar[3], Ar[3], Ar[3]};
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
#else
#define GRAM_INLINE inline

GRAM_INLINE void block_product(const double *A, const double *B, int n, double *blk) {
  double acc[kRows * kPanel] = {0};
  for (int r = 0; r < n; r++) {
    const double *Br = B + (size_t)r * kPanel, *Ar = A + (size_t)r * kPanel;
    for (int a = 0; a < kRows; a++)
      for (int b = 0; b < kPanel; b++) acc[a * kPanel + b] += Ar[a] * Br[b];
  }
  std::memcpy(blk, acc, sizeof acc);
}
#endif

GRAM_INLINE void panel_body(const PanelTask &t) {
  double blk[kRows * kPanel];
  for (int i0 = 0; i0 < t.rows; i0 += kRows) {
    const double *A = t.A + (size_t)(i0 / kPanel) * t.n * kPanel + i0 % kPanel;
    block_product(A, t.B, t.n, blk);
    store_block(t, i0, blk);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) void panel_avx2(const PanelTask &t) { panel_body(t); }
void panel_baseline(const PanelTask &t) { panel_body(t); }

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void panel_product(const PanelTask &t, bool avx2) {
  if (avx2)
    panel_avx2(t);
  else
    panel_baseline(t);
}
#else
bool has_avx2() { return false; }
void panel_product(const PanelTask &t, bool) { panel_body(t); }
#endif

// Whether the team should stop: R's thread (thread 0) looks for a user
// interrupt between panels and tells the others.
bool panels_interrupted(int *stop) {
#ifdef _OPENMP
  if (omp_get_thread_num() == 0 && interrupt_pending()) {
#pragma omp atomic write
    *stop = 1;
  }
  int value;
#pragma omp atomic read
  value = *stop;
  return value != 0;
#else
  if (interrupt_pending()) *stop = 1;
  return *stop != 0;
#endif
}

}  // namespace

int gram_products(const double *X, const double *Theta, int n, int p, double *G,
                  double *XtTheta, int team) {
  if (p < 1) return 0;
  const int panels = (p + kPanel - 1) / kPanel;
  const size_t panel_size = (size_t)n * kPanel;
  double *packed = alloc_doubles(panel_size * panels * (Theta ? 2 : 1));
  if (!packed) return PREXA_OUT_OF_MEMORY;
  double *packed_theta = Theta ? packed + panel_size * panels : nullptr;
  const bool avx2 = has_avx2();
  int stop = 0;
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
#endif
  {
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
    for (int q = 0; q < panels; q++) {
      pack_panel(X, n, p, q, packed);
      if (Theta) pack_panel(Theta, n, p, q, packed_theta);
    }
    // G: the upper triangle, panel by panel, the costliest (the most rows)
    // first so that the team ends together; each entry and its mirror are
    // written by the one block that computes them
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1) nowait
#endif
    for (int q = panels - 1; q >= 0; q--) {
      if (panels_interrupted(&stop)) continue;
      const int j0 = q * kPanel;
      const PanelTask t{packed, packed + panel_size * q, n, p, j0,
                        std::min(p, j0 + kPanel), true, G};
      panel_product(t, avx2);
    }
    if (Theta) {
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
      for (int q = 0; q < panels; q++) {
        if (panels_interrupted(&stop)) continue;
        const PanelTask t{packed, packed_theta + panel_size * q, n, p, q * kPanel,
                          p, false, XtTheta};
        panel_product(t, avx2);
      }
    }
  }
  (void)team;
  std::free(packed);
  return stop ? PREXA_INTERRUPTED : 0;
}
