// The adapter onto the SCS conic solver, the only file that sees SCS's
// headers: the package's solver records mapped onto SCS 3.x, a solve run in
// chunks of iterations, and the outcome decided by the records' tolerance.
#include "prexa.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <R_ext/Print.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "scs.h"

// SCS is built to print through this function instead of Rprintf (configure
// puts a stand-in R_ext/Print.h first on its include path, and routes the
// acceleration code's own printf here too).  SCS can print from a worker
// thread of a parallel region, where the R console must not be touched, so
// messages from inside an active parallel region are dropped.
extern "C" void prexa_scs_printf(const char *fmt, ...)
{
#ifdef _OPENMP
    if (omp_in_parallel()) return;
#endif
    va_list ap;
    va_start(ap, fmt);
    Rvprintf(fmt, ap);
    va_end(ap);
}

static_assert(sizeof(scs_int) == sizeof(int),
              "SCS must be built with 32-bit integers (DLONG=0)");
static_assert(sizeof(scs_float) == sizeof(double),
              "SCS must be built with double precision (SFLOAT=0)");

// ---------------------------------------------------------------------------
// What a returned status means.
//
// The records' eps is a tolerance on two-norms over all m rows: a point
// (x, y, s) is solved when
//   ||A x + s - b||_2 <= eps (1 + ||b||_2),
//   ||A'y + c||_2     <= eps (1 + ||c||_2),
//   |c'x + b'y|       <= eps (1 + |c'x| + |b'y|).
// SCS 3 stops on infinity norms instead, ||A x + s - b||_inf <= eps_abs +
// eps_rel max(||A x||_inf, ||s||_inf, ||b||_inf) and likewise for the dual
// residual and the gap, which lets every row carry the whole error budget.
// So SCS runs with eps_abs = eps_rel = eps / sqrt(m) (or a multiple of it
// chosen by the caller: the square-root Lasso programs start tighter, see
// there), which nearly implies the conditions above, and they are then
// checked on the caller's data (not SCS's rescaled copy) at the returned
// point:
//   - they hold (and the caller's further condition, if it gives one; the
//     square-root Lasso programs check their own duality gap): status 1,
//     also when SCS ran out of iterations at a point that meets them;
//   - SCS's own test passed but they do not hold: SCS continues from the
//     returned point (warm start) with a tolerance tightened by the measured
//     shortfall, within max_iters iterations in total;
//   - the iterations run out before they hold: status 2, solved
//     inaccurately.
// Every other outcome of SCS (infeasible, unbounded, failed, and their
// inaccurate forms once the iterations run out) is passed on unchanged.
//
// The solve runs in chunks of iterations, each continuing warm-started from
// where the last one stopped, with the scale SCS had adapted by then; the
// conditions above are checked at the end of every chunk too, since they
// often hold before SCS's own test does.  The chunks depend only on the
// program's size (or the caller's choice), never on the thread or the
// clock, so a result is the same wherever it is computed; on R's thread an
// interrupt is looked for between chunks (SCS's own Ctrl-C listener is not
// built in: its global state is not safe for concurrent solves).
//
// Anderson acceleration (needs an SCS built with LAPACK; configure builds it
// so) runs with SCS's default settings (type I, lookback 10, interval 10)
// unless the caller chooses others; the square-root Lasso programs do (see
// there).  An SCS built without LAPACK ignores these settings and solves
// unaccelerated.
//
// Other settings: scale is SCS's initial dual scale, with adaptive scaling
// left on; cg_rate has no counterpart in the direct back end; warm_start is
// never handed to SCS from the records, since no starting point is ever
// supplied; the infeasibility tolerance keeps SCS's default (eps there
// reports feasible programs with a large b as infeasible).
// ---------------------------------------------------------------------------

namespace {

const int kIncOne = 1;

// Iterations per chunk, unless the caller chooses: a continuation from a
// returned point loses some of SCS's progress, so by default a chunk is
// never shorter than 2500 iterations (the default budget, which thus runs
// unsplit); longer runs are split into chunks of about the same work, so
// that an interrupt is noticed within a few seconds.
int chunk_iterations(const Data *d) {
  const double work = (double)d->A->p[d->A->n] + d->m + d->n;
  double iters = 1e9 / work;
  if (iters < 2500) iters = 2500;
  if (iters > 20000) iters = 20000;
  return (int)iters;
}

// SCS 3.2 cannot factorise a constraint matrix holding NaN or Inf (its
// initialisation fails and leaks the half-built workspace), and NaN in b or
// c runs it to max_iters.  Such a program gets the outcome SCS would report
// for it, "failed", without a call.
bool finite_program(const Data *d) {
  const int nnz = d->A->p[d->A->n];
  for (int k = 0; k < nnz; k++)
    if (!std::isfinite(d->A->x[k])) return false;
  for (int r = 0; r < d->m; r++)
    if (!std::isfinite(d->b[r])) return false;
  for (int v = 0; v < d->n; v++)
    if (!std::isfinite(d->c[v])) return false;
  return true;
}

// A NaN-filled array of count doubles (nullptr when memory runs out).
double *nan_filled(double *v, int count) {
  if (!v) v = alloc_doubles(count);
  if (v)
    for (int k = 0; k < count; k++) v[k] = NAN;
  return v;
}

// residual / allowed, 0 for an exact zero residual, infinite (or NaN) when
// it cannot be met.
double shortfall(double residual, double allowed) {
  if (residual == 0.0) return 0.0;
  return residual / allowed;
}

struct Accuracy {
  double res_pri, res_dual, gap;  // the two-norm residuals and the gap
  double worst;                   // largest residual / allowed of the three
};

// The two-norm conditions at (x, y, s) on the caller's data; scratch holds
// max(m, n) doubles.
Accuracy measure_accuracy(const Data *d, const double *x, const double *y,
                          const double *s, double eps, double *scratch) {
  const int m = d->m, n = d->n;
  const AMatrix *A = d->A;
  Accuracy acc;

  for (int r = 0; r < m; r++) scratch[r] = s[r] - d->b[r];
  for (int j = 0; j < n; j++)
    for (int k = A->p[j]; k < A->p[j + 1]; k++)
      scratch[A->i[k]] += A->x[k] * x[j];
  acc.res_pri = F77_CALL(dnrm2)(&m, scratch, &kIncOne);
  const double norm_b = F77_CALL(dnrm2)(&m, d->b, &kIncOne);

  for (int j = 0; j < n; j++) {
    double sum = d->c[j];
    for (int k = A->p[j]; k < A->p[j + 1]; k++) sum += A->x[k] * y[A->i[k]];
    scratch[j] = sum;
  }
  acc.res_dual = F77_CALL(dnrm2)(&n, scratch, &kIncOne);
  const double norm_c = F77_CALL(dnrm2)(&n, d->c, &kIncOne);

  const double cx = F77_CALL(ddot)(&n, d->c, &kIncOne, x, &kIncOne);
  const double by = F77_CALL(ddot)(&m, d->b, &kIncOne, y, &kIncOne);
  acc.gap = std::fabs(cx + by);

  const double worst[] = {
      shortfall(acc.res_pri, eps * (1 + norm_b)),
      shortfall(acc.res_dual, eps * (1 + norm_c)),
      shortfall(acc.gap, eps * (1 + std::fabs(cx) + std::fabs(by)))};
  acc.worst = 0.0;
  for (double v : worst)
    if (!(v <= acc.worst)) acc.worst = v;  // NaN wins
  return acc;
}

void fill_settings(const Settings *in, ScsSettings *out) {
  std::memset(out, 0, sizeof(*out));
  scs_set_default_settings(out);
  out->normalize = in->normalize;
  out->scale = in->scale;
  out->rho_x = in->rho_x;
  out->alpha = in->alpha;
  out->verbose = in->verbose;
  out->warm_start = 0;
}

}  // namespace

int cone_solve_checked(const Data *d, const Cone *k, Sol *sol, Info *info,
                       bool on_r_thread, const ConeSolveOptions &options) {
  const ConeCheck *extra = options.extra;
  const int chunk_iters = options.chunk_iters;
  const int accel_lookback = options.accel_lookback;
  const int accel_interval = options.accel_interval;
  double first_tolerance = options.first_tolerance;
  std::memset(info, 0, sizeof(*info));
  const int m = d->m, n = d->n;
  if (!finite_program(d)) {
    sol->x = nan_filled(sol->x, n);
    sol->y = nan_filled(sol->y, m);
    sol->s = nan_filled(sol->s, m);
    if (!sol->x || !sol->y || !sol->s) return PREXA_OUT_OF_MEMORY;
    return SCS_FAILED;
  }
  double *scratch = alloc_doubles(m > n ? m : n);
  if (!scratch) return PREXA_OUT_OF_MEMORY;

  ScsMatrix A;
  std::memset(&A, 0, sizeof(A));
  A.x = d->A->x;
  A.i = d->A->i;
  A.p = d->A->p;
  A.m = d->A->m;
  A.n = d->A->n;

  ScsData data;
  std::memset(&data, 0, sizeof(data));
  data.m = m;
  data.n = n;
  data.A = &A;
  data.P = SCS_NULL;
  data.b = d->b;
  data.c = d->c;

  ScsCone cone;
  std::memset(&cone, 0, sizeof(cone));
  cone.z = k->f;
  cone.l = k->l;
  cone.q = k->q;
  cone.qsize = k->qsize;

  ScsSettings settings;
  fill_settings(d->stgs, &settings);
  if (accel_lookback != 0) settings.acceleration_lookback = accel_lookback;
  if (accel_interval > 0) settings.acceleration_interval = accel_interval;
  const double eps = d->stgs->eps;
  const int budget = d->stgs->max_iters;
  const int chunk = chunk_iters > 0 ? chunk_iters : chunk_iterations(d);
  if (!(first_tolerance > 0.0)) first_tolerance = 1.0;  // also NaN
  double tolerance = first_tolerance * eps / std::sqrt((double)m);

  // SCS allocates the solution arrays on its first solve and reuses them.
  ScsSolution solution;
  std::memset(&solution, 0, sizeof(solution));
  if (sol->x && sol->y && sol->s) {  // a starting point from the caller
    solution.x = sol->x;
    solution.y = sol->y;
    solution.s = sol->s;
    sol->x = sol->y = sol->s = nullptr;
  }
  ScsInfo scs_info;
  std::memset(&scs_info, 0, sizeof(scs_info));

  ScsWork *work = nullptr;
  int work_iters = 0;      // max_iters the current workspace was set up with
  bool tightened = false;  // the tolerance changed since the set-up
  bool warm = solution.x != nullptr;  // solution holds a point to go on from
  int used = 0;            // iterations run so far
  int outcome = SCS_FAILED;
  Accuracy acc;
  std::memset(&acc, 0, sizeof(acc));

  for (;;) {
    const int remaining = budget - used;
    const int iters = remaining < chunk ? remaining : chunk;
    if (!work || iters != work_iters || tightened) {
      if (work) scs_finish(work);
      settings.max_iters = iters;
      settings.eps_abs = settings.eps_rel = tolerance;
      if (scs_info.scale > 0) settings.scale = scs_info.scale;  // as adapted
      work = scs_init(&data, &cone, &settings);
      work_iters = iters;
      tightened = false;
      if (!work) {  // invalid settings or data; SCS has said why
        outcome = SCS_FAILED;
        break;
      }
    }
    const int code = (int)scs_solve(work, &solution, &scs_info, warm ? 1 : 0);
    warm = solution.x && solution.y && solution.s;
    // iterations run: SCS reports the index of the last one
    int ran = code == SCS_SOLVED ? (int)scs_info.iter + 1 : (int)scs_info.iter;
    if (ran < 1) ran = 1;
    used = ran > budget - used ? budget : used + ran;
    const bool out_of_iterations = used >= budget;

    if (code == SCS_SOLVED || code == SCS_SOLVED_INACCURATE) {
      acc = measure_accuracy(d, solution.x, solution.y, solution.s, eps,
                             scratch);
      if (extra && acc.worst <= 1.0) {
        const double r = extra->measure(solution.x, solution.y, extra->context);
        if (!(r <= acc.worst)) acc.worst = r;
      }
      if (acc.worst <= 1.0) {
        outcome = SCS_SOLVED;
        break;
      }
      if (out_of_iterations) {
        outcome = SCS_SOLVED_INACCURATE;
        break;
      }
      if (code == SCS_SOLVED) {
        // SCS's test passed, the two-norm conditions do not hold yet
        double factor = 2.0 * acc.worst;
        if (!(factor <= 100.0)) factor = 100.0;  // also NaN
        tolerance /= factor;
        tightened = true;
        if (d->stgs->verbose)
          prexa_scs_printf("prexa: SCS solved to its tolerance, but the "
                           "returned point misses eps by a factor of %.2g; "
                           "continuing with eps_abs = eps_rel = %.2e\n",
                           acc.worst, tolerance);
      }
    } else if (code == SCS_INFEASIBLE_INACCURATE ||
               code == SCS_UNBOUNDED_INACCURATE) {
      // a chunk that ended on a certificate not yet certain
      if (out_of_iterations) {
        outcome = code;
        break;
      }
    } else {  // infeasible, unbounded, failed
      outcome = code;
      break;
    }
    if (on_r_thread && interrupt_pending()) {
      outcome = PREXA_INTERRUPTED;
      break;
    }
  }
  if (work) scs_finish(work);
  std::free(scratch);

  if (outcome == PREXA_INTERRUPTED) {
    std::free(solution.x);
    std::free(solution.y);
    std::free(solution.s);
    return outcome;
  }
  sol->x = solution.x ? solution.x : nan_filled(nullptr, n);
  sol->y = solution.y ? solution.y : nan_filled(nullptr, m);
  sol->s = solution.s ? solution.s : nan_filled(nullptr, m);
  if (!sol->x || !sol->y || !sol->s) return PREXA_OUT_OF_MEMORY;
  info->iter = used;
  info->pobj = scs_info.pobj;
  info->dobj = scs_info.dobj;
  info->res_pri = acc.res_pri;
  info->res_dual = acc.res_dual;
  return outcome;
}

// ---------------------------------------------------------------------------
// Records of one call.
// ---------------------------------------------------------------------------

void release_cone_records(ConeRecords *r) {
  if (r->sol) {
    std::free(r->sol->s);
    std::free(r->sol->y);
    std::free(r->sol->x);
  }
  std::free(r->sol);
  std::free(r->cone);
  std::free(r->stgs);
  std::free(r->data);
  std::free(r->A);
  std::memset(r, 0, sizeof(*r));
}

bool alloc_cone_records(ConeRecords *r) {
  r->data = static_cast<Data *>(std::calloc(1, sizeof(Data)));
  r->cone = static_cast<Cone *>(std::calloc(1, sizeof(Cone)));
  r->stgs = static_cast<Settings *>(std::calloc(1, sizeof(Settings)));
  r->sol = static_cast<Sol *>(std::calloc(1, sizeof(Sol)));
  r->A = static_cast<AMatrix *>(std::malloc(sizeof(AMatrix)));
  if (!r->data || !r->cone || !r->stgs || !r->sol || !r->A) {
    release_cone_records(r);
    return false;
  }
  std::memset(r->A, 0, sizeof(AMatrix));
  r->data->A = r->A;
  r->data->stgs = r->stgs;
  return true;
}
