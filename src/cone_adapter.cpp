// The adapter onto the SCS conic solver, the only file that sees SCS's
// headers: the package's solver records mapped onto SCS 3.x, a solve run in
// chunks of iterations, and the outcome decided by the records' tolerance.
#include "cone.h"
#include "linalg.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <R_ext/Print.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "scs.h"

// SCS is built to print through this function instead of Rprintf
// (src/Makevars.in defines Rprintf as this function for SCS's sources, and
// src/scs/prexa/aa.c routes the acceleration code's own printf here too).  SCS can print from a worker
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
// Anderson acceleration (needs an SCS built with LAPACK; the bundled build
// has it) runs with SCS's default settings (type I, lookback 10, interval 10)
// unless the caller chooses others; the square-root Lasso programs do (see
// there).  An SCS built without LAPACK ignores these settings and solves
// unaccelerated.
//
// Other settings: scale is SCS's initial dual scale, with adaptive scaling
// left on; cg_rate has no counterpart in the direct back end; warm_start is
// never handed to SCS from the records: a caller's starting point comes in
// the solution arrays (the square-root Lasso programs give one for every
// solve), and SCS is told to use it when they are there; the infeasibility tolerance keeps SCS's default (eps there
// reports feasible programs with a large b as infeasible).
// ---------------------------------------------------------------------------

namespace {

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

// SCS's records of one program, pointing at the caller's arrays (SCS 3
// copies A, b and c in scs_init and never writes them).  data.A points into
// the record itself: it is filled in place and never moved.
struct ScsProgram {
  ScsMatrix A;
  ScsData data;
  ScsCone cone;
  ScsSettings settings;
};

void map_program(const Data *d, const Cone *k, const ConeSolveOptions &options,
                 ScsProgram *pr) {
  std::memset(pr, 0, sizeof(*pr));
  pr->A.x = d->A->x;
  pr->A.i = d->A->i;
  pr->A.p = d->A->p;
  pr->A.m = d->A->m;
  pr->A.n = d->A->n;
  pr->data.m = d->m;
  pr->data.n = d->n;
  pr->data.A = &pr->A;
  pr->data.P = SCS_NULL;
  pr->data.b = d->b;
  pr->data.c = d->c;
  pr->cone.z = k->f;
  pr->cone.l = k->l;
  pr->cone.q = k->q;
  pr->cone.qsize = k->qsize;
  fill_settings(d->stgs, &pr->settings);
  if (options.accel_lookback != 0)
    pr->settings.acceleration_lookback = options.accel_lookback;
  if (options.accel_interval > 0)
    pr->settings.acceleration_interval = options.accel_interval;
}

// A solve in chunks of iterations: the program, SCS's workspace and
// solution, and how far the solve has got.
struct ChunkedSolve {
  const Data *d;
  const ConeCheck *extra;
  double eps;            // the records' tolerance
  int budget;            // max_iters in total
  int chunk;             // iterations per chunk
  double tolerance;      // eps_abs = eps_rel handed to SCS
  double *scratch;       // max(m, n) doubles
  ScsProgram pr;
  ScsSolution solution;  // allocated by SCS on its first solve, then reused
  ScsInfo info;
  ScsWork *work;
  int work_iters;        // max_iters the current workspace was set up with
  bool tightened;        // the tolerance changed since the set-up
  bool warm;             // solution holds a point to go on from
  int used;              // iterations run so far
  const int *stop;       // a team's stop flag (or null)
};

// Whether the team this solve belongs to was asked to stop (an interrupt
// seen by R's thread).
bool team_stopped(const int *stop) {
  if (!stop) return false;
  int value;
#ifdef _OPENMP
#pragma omp atomic read
#endif
  value = *stop;
  return value != 0;
}

// The verdict on a point that SCS returned as solved (perhaps inaccurately):
// true when the solve is decided (*outcome set); false to go on, with the
// tolerance tightened when SCS's own test passed short of the conditions.
bool solved_verdict(ChunkedSolve &cs, int code, bool out_of_iterations,
                    int *outcome) {
  Accuracy acc = measure_accuracy(cs.d, cs.solution.x, cs.solution.y,
                                  cs.solution.s, cs.eps, cs.scratch);
  if (cs.extra && acc.worst <= 1.0) {
    const double r = cs.extra->measure(cs.solution.x, cs.solution.y, cs.extra->context);
    if (!(r <= acc.worst)) acc.worst = r;
  }
  if (acc.worst <= 1.0) {
    *outcome = SCS_SOLVED;
    return true;
  }
  if (out_of_iterations) {
    *outcome = SCS_SOLVED_INACCURATE;
    return true;
  }
  if (code == SCS_SOLVED) {
    // SCS's test passed, the two-norm conditions do not hold yet
    double factor = 2.0 * acc.worst;
    if (!(factor <= 100.0)) factor = 100.0;  // also NaN
    cs.tolerance /= factor;
    cs.tightened = true;
    if (cs.d->stgs->verbose)
      prexa_scs_printf("prexa: SCS solved to its tolerance, but the "
                       "returned point misses eps by a factor of %.2g; "
                       "continuing with eps_abs = eps_rel = %.2e\n",
                       acc.worst, cs.tolerance);
  }
  return false;
}

// One chunk of iterations, continuing from where the last one stopped (a
// new workspace when the chunk's length or the tolerance changed).  True
// when the solve is decided, with *outcome set.
bool run_chunk(ChunkedSolve &cs, bool on_r_thread, int *outcome) {
  const int remaining = cs.budget - cs.used;
  const int iters = remaining < cs.chunk ? remaining : cs.chunk;
  if (!cs.work || iters != cs.work_iters || cs.tightened) {
    if (cs.work) scs_finish(cs.work);
    cs.pr.settings.max_iters = iters;
    cs.pr.settings.eps_abs = cs.pr.settings.eps_rel = cs.tolerance;
    if (cs.info.scale > 0) cs.pr.settings.scale = cs.info.scale;  // as adapted
    cs.work = scs_init(&cs.pr.data, &cs.pr.cone, &cs.pr.settings);
    cs.work_iters = iters;
    cs.tightened = false;
    if (!cs.work) {  // invalid settings or data; SCS has said why
      *outcome = SCS_FAILED;
      return true;
    }
  }
  const int code = (int)scs_solve(cs.work, &cs.solution, &cs.info, cs.warm ? 1 : 0);
  cs.warm = cs.solution.x && cs.solution.y && cs.solution.s;
  // iterations run: SCS reports the index of the last one
  int ran = code == SCS_SOLVED ? (int)cs.info.iter + 1 : (int)cs.info.iter;
  if (ran < 1) ran = 1;
  cs.used = ran > cs.budget - cs.used ? cs.budget : cs.used + ran;
  const bool out_of_iterations = cs.used >= cs.budget;

  if (code == SCS_SOLVED || code == SCS_SOLVED_INACCURATE) {
    if (solved_verdict(cs, code, out_of_iterations, outcome)) return true;
  } else if (code == SCS_INFEASIBLE_INACCURATE || code == SCS_UNBOUNDED_INACCURATE) {
    // a chunk that ended on a certificate not yet certain
    if (out_of_iterations) {
      *outcome = code;
      return true;
    }
  } else {  // infeasible, unbounded, failed
    *outcome = code;
    return true;
  }
  if ((on_r_thread && interrupt_pending()) || team_stopped(cs.stop)) {
    *outcome = PREXA_INTERRUPTED;
    return true;
  }
  return false;
}

// The solution arrays into *sol (NaN-filled where SCS left none); an
// interrupted solve releases them.
int hand_back(ChunkedSolve &cs, int outcome, Sol *sol) {
  if (outcome == PREXA_INTERRUPTED) {
    std::free(cs.solution.x);
    std::free(cs.solution.y);
    std::free(cs.solution.s);
    return outcome;
  }
  sol->x = cs.solution.x ? cs.solution.x : nan_filled(nullptr, cs.d->n);
  sol->y = cs.solution.y ? cs.solution.y : nan_filled(nullptr, cs.d->m);
  sol->s = cs.solution.s ? cs.solution.s : nan_filled(nullptr, cs.d->m);
  if (!sol->x || !sol->y || !sol->s) return PREXA_OUT_OF_MEMORY;
  return outcome;
}

}  // namespace

int cone_solve_checked(const Data *d, const Cone *k, Sol *sol, bool on_r_thread,
                       const ConeSolveOptions &options) {
  const int m = d->m, n = d->n;
  if (!finite_program(d)) {
    sol->x = nan_filled(sol->x, n);
    sol->y = nan_filled(sol->y, m);
    sol->s = nan_filled(sol->s, m);
    if (!sol->x || !sol->y || !sol->s) return PREXA_OUT_OF_MEMORY;
    return SCS_FAILED;
  }
  ChunkedSolve cs;
  std::memset(&cs, 0, sizeof(cs));
  cs.scratch = alloc_doubles(m > n ? m : n);
  if (!cs.scratch) return PREXA_OUT_OF_MEMORY;
  cs.d = d;
  cs.extra = options.extra;
  cs.stop = options.stop;
  cs.eps = d->stgs->eps;
  cs.budget = d->stgs->max_iters;
  cs.chunk = options.chunk_iters > 0 ? options.chunk_iters : chunk_iterations(d);
  double first_tolerance = options.first_tolerance;
  if (!(first_tolerance > 0.0)) first_tolerance = 1.0;  // also NaN
  cs.tolerance = first_tolerance * cs.eps / std::sqrt((double)m);
  map_program(d, k, options, &cs.pr);
  if (sol->x && sol->y && sol->s) {  // a starting point from the caller
    cs.solution.x = sol->x;
    cs.solution.y = sol->y;
    cs.solution.s = sol->s;
    sol->x = sol->y = sol->s = nullptr;
  }
  cs.warm = cs.solution.x != nullptr;

  int outcome = SCS_FAILED;
  while (!run_chunk(cs, on_r_thread, &outcome)) {
  }
  if (cs.work) scs_finish(cs.work);
  std::free(cs.scratch);
  return hand_back(cs, outcome, sol);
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
