// The column solve of srL_B's coordinate descent on its three routes, its
// per-thread workspace, the route of srL_B-type calls, and the plain routine
// cd_sqR_Lasso_solve_loop.
#include "cd_column.h"
#include "gram_store.h"
#include "linalg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

struct CdWorkspace {
  CdWork w;
  double *y;    // n: the column's normalised response
  double *xty;  // p: its X'y on the Gram and on-demand routes
  void *block;  // the one allocation behind all arrays
  GramCache *cache;   // on-demand route
  double *xtheta;     // on-demand route with Theta: a panel of X'Theta,
                      // then the kernel's scratch (9 n)
  int xtheta_panel;   // the panel it holds, or -1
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
  ws->xtheta_panel = -1;
  if (sh->Gdiag) {
    ws->cache = gram_cache_new(sh->X, sh->n, sh->p, sh->panels);
    ws->xtheta = sh->cross ? alloc_doubles(kGramPanelColumns * p + (kGramPanelColumns + 1) * n)
                           : nullptr;
    if (!ws->cache || (sh->cross && !ws->xtheta)) {
      cd_workspace_free(ws);
      return nullptr;
    }
  }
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
  else if (sh->Gdiag)
    for (size_t k = 0; k < p; k++) ws->w.m[k] = sh->Gdiag[k] / (double)n;
  else
    (void)column_mean_squares(sh->X, sh->n, sh->p, ws->w.m);  // finiteness: sh->finite
  return ws;
}

void cd_workspace_free(CdWorkspace *ws) {
  if (!ws) return;
  gram_cache_free(ws->cache);
  std::free(ws->xtheta);
  std::free(ws->block);
  std::free(ws);
}

GramCache *cd_workspace_cache(CdWorkspace *work) { return work ? work->cache : nullptr; }

// Column j of X'Theta on the on-demand route, from the panel the workspace
// holds (formed when it holds another).
static const double *xtheta_column(const CdShared *sh, CdWorkspace *ws, int j) {
  const int q = j / kGramPanelColumns;
  if (ws->xtheta_panel != q) {
    gram_panel(sh->X, sh->Theta, sh->n, sh->p, q * kGramPanelColumns, ws->xtheta,
               ws->xtheta + (size_t)kGramPanelColumns * (size_t)sh->p);
    ws->xtheta_panel = q;
  }
  return ws->xtheta + (size_t)(j % kGramPanelColumns) * (size_t)sh->p;
}

// Column j of X, less column j of Theta, regressed on the other columns; the
// response is entered as Theta_j - X_j so that the coefficients come out
// negated, as column j of B stores them.  The column solve stops at looser
// tolerances than the full solve.  On the on-demand route it may end with
// CD_COLUMN_WANTED, leaving nothing behind but coef, to be solved afresh.
int cd_column_run(const CdShared *sh, int j, int random, UniformStream *stream,
                  CdWorkspace *ws, double *coef, int *stop, bool on_r_thread) {
  const int n = sh->n, p = sh->p;
  if (ws->cache) gram_cache_begin_solve(ws->cache);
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
               on_r_thread, stop, sh->G, nullptr, 0.0, nullptr, nullptr};
  if (sh->G || sh->Gdiag) {
    // X'Theta's column first: the cache's column holds until the next one
    const double *Cj = sh->G ? (sh->XtTheta ? sh->XtTheta + (ptrdiff_t)p * j : nullptr)
                             : (sh->cross ? xtheta_column(sh, ws, j) : nullptr);
    const double *Gj = sh->G ? sh->G + (ptrdiff_t)p * j : gram_cache_column(ws->cache, j);
    if (!Gj) return CD_COLUMN_WANTED;
    pb.cache = ws->cache;
    pb.Gdiag = sh->Gdiag;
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
              nullptr, all_finite(X, np), nullptr, false, nullptr};
  CdWorkspace *ws = cd_workspace_new(&sh);
  int status = PREXA_OUT_OF_MEMORY;
  if (ws) status = cd_column_run(&sh, j, random, nullptr, ws, coef, nullptr, false);
  cd_workspace_free(ws);
  std::free(Xs);
  std::free(Ts);
  return status;
}

// The Gram route whenever G (and X'Theta) fit the budget: forming G costs
// about one sweep of all p regressions, and every sweep after it O(p) per
// changed coefficient instead of O(n p); beyond it the on-demand route.  Why
// these routes and this budget: docs/design.md, "Routes of srL_B's
// coordinate descent".
double cd_default_gram_budget() { return 4.0 * 1024 * 1024 * 1024; }

int cd_route(int p, bool theta, bool coordinate_descent, double budget) {
  if (!coordinate_descent || p < 2) return CD_ROUTE_RESIDUAL;
  if (!(budget >= 0.0)) budget = cd_default_gram_budget();
  const double bytes = 8.0 * (double)p * (double)p * (theta ? 2.0 : 1.0);
  return bytes <= budget ? CD_ROUTE_GRAM : CD_ROUTE_ON_DEMAND;
}
