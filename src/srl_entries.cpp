// The .Call entries of srL_B's column loop (src/srl_team.cpp): their
// arguments read and checked, the data of extreme magnitude scaled, the
// products the column solves share formed (or taken from a call of
// prexa_srl_prepare on the same data), and the results handed back as a
// dense B or as the slots of a sparse one.
#include "srl.h"
#include "gram_store.h"
#include "linalg.h"
#include "threads.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

bool all_zero(const double *v, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (v[i] != 0.0) return false;
  return true;
}


// Arguments of one srL_B-type call, checked.
struct SrlArgs {
  const double *X, *Theta;
  double lambda;
  int n, p, selector, route;
  int e;  // coordinate descent on data of extreme magnitude: solved as X 2^e
  double budget;  // of the Gram route's products, bytes (negative: the default)
};

SrlArgs read_args(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                  double budget = -1.0) {
  SrlArgs a;
  data_dims(X_, "X", &a.n, &a.p);
  if (a.n < 1) arg_error("X", "must have at least one row");
  a.X = REAL(X_);
  a.Theta = optional_real_matrix(Theta_, "Theta", a.n, a.p);
  a.lambda = finite_penalty_scalar(lambda_, "lambda");
  a.selector = int_scalar(selector_, "selector");
  a.route = cd_route(a.p, a.Theta != nullptr, a.selector != 1, budget);
  a.budget = budget;
  a.e = 0;
  return a;
}

// Coordinate descent on data of extreme magnitude solves the same
// regressions on X 2^e and Theta 2^e with the penalty lambda 2^e (see
// linalg.h): the coefficients are the same, the residual norms t come out
// 2^e times as large.  The scaled copies are R vectors, in the list returned
// protected (one protection, empty when nothing is scaled).  The cone
// programs scale their columns themselves.  (A void function that leaves
// its one protection to the caller's count.)
void scale_extreme_data(SrlArgs &a) {
  const size_t np = (size_t)a.n * (size_t)a.p;
  const int e = a.selector == 1 ? 0 : data_scale_exponent(a.X, a.Theta, np);
  SEXP copies = PROTECT(Rf_allocVector(VECSXP, e != 0 ? 2 : 0));
  if (e == 0) return;
  SEXP Xs = Rf_allocVector(REALSXP, (R_xlen_t)np);
  SET_VECTOR_ELT(copies, 0, Xs);
  SEXP Ts = Rf_allocVector(REALSXP, a.Theta ? (R_xlen_t)np : 0);
  SET_VECTOR_ELT(copies, 1, Ts);
  scale_by_power_of_two(a.X, np, e, REAL(Xs));
  if (a.Theta) scale_by_power_of_two(a.Theta, np, e, REAL(Ts));
  a.X = REAL(Xs);
  a.Theta = a.Theta ? REAL(Ts) : nullptr;
  a.lambda = std::ldexp(a.lambda, e);
  a.e = e;
}

// The residual norms of the scaled data back on the caller's scale.
void unscale_norms(double *t, int k, int e) {
  if (e != 0)
    for (int c = 0; c < k; c++) t[c] = std::ldexp(t[c], -e);
}

// The shared part of the coordinate-descent job; G and X'Theta are set by
// the caller on the Gram route.
CdShared shared_data(const SrlArgs &a, int team) {
  CdShared cd;
  cd.X = a.X;
  cd.Theta = a.Theta;
  cd.lambda = a.lambda;
  cd.n = a.n;
  cd.p = a.p;
  cd.G = nullptr;
  cd.XtTheta = nullptr;
  cd.Gdiag = nullptr;
  cd.cross = false;
  cd.finite = team_all_finite(a.X, (size_t)a.n * (size_t)a.p, team);
  cd.panels = nullptr;
  return cd;
}

// A checksum of the bits of X and Theta (64-bit FNV-1a over their doubles
// in four interleaved lanes, Theta's after X's, the lanes folded together at
// the end; the dims are part of the arguments' checks), as a string: the
// shared products carry it, so that products formed from other data of the
// same shape are refused.  One pass over the data (the lanes do not wait on
// each other's multiplications), cheap beside the products it guards.
// Unprotected.
SEXP data_tag(const SrlArgs &a) {
  const uint64_t prime = 0x100000001b3ULL;
  uint64_t lane[4] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9ce484222325cbf2ULL,
                      0x2325cbf29ce48422ULL};
  auto mix = [&lane, prime](const double *x, size_t len) {
    size_t i = 0;
    for (; i + 4 <= len; i += 4)
      for (int l = 0; l < 4; l++) {
        uint64_t bits;
        std::memcpy(&bits, x + i + l, sizeof bits);
        lane[l] = (lane[l] ^ bits) * prime;
      }
    for (; i < len; i++) {
      uint64_t bits;
      std::memcpy(&bits, x + i, sizeof bits);
      lane[0] = (lane[0] ^ bits) * prime;
    }
  };
  const size_t np = (size_t)a.n * (size_t)a.p;
  mix(a.X, np);
  if (a.Theta) mix(a.Theta, np);
  uint64_t h = lane[0];
  for (int l = 1; l < 4; l++) h = (h ^ lane[l]) * prime;
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%s", (unsigned long long)h,
                a.Theta ? "+Theta" : "");
  return Rf_mkString(text);
}

// The heap products of a Gram-route list of prexa_srl_prepare (elements 1
// and 2: their owner, whose protected value holds p, and whether X'Theta
// follows X'X), checked; an error when they were released.
const double *heap_products(SEXP shared, int *p, bool *cross) {
  const char *what = "must be the list prexa_srl_prepare() returns on the Gram route";
  if (TYPEOF(shared) != VECSXP || XLENGTH(shared) != 4) arg_error("shared", what);
  SEXP owner = VECTOR_ELT(shared, 1), flag = VECTOR_ELT(shared, 2);
  if (TYPEOF(owner) != EXTPTRSXP || TYPEOF(flag) != LGLSXP || XLENGTH(flag) != 1)
    arg_error("shared", what);
  SEXP size = R_ExternalPtrProtected(owner);
  if (TYPEOF(size) != INTSXP || XLENGTH(size) != 1) arg_error("shared", what);
  const double *G = static_cast<const double *>(R_ExternalPtrAddr(owner));
  if (!G)
    arg_error("shared", "holds no products: they were released (or the list was saved and restored)");
  *p = INTEGER(size)[0];
  *cross = LOGICAL(flag)[0] == TRUE;
  return G;
}

// Reads the object returned by prexa_srl_prepare for these data: its route
// (which the budget it was formed with chose), and on the Gram route
// products of the right shape formed from these data (their checksum).
// Called before the data are scaled.
void read_shared(SEXP shared, SrlArgs &a, CdShared *cd) {
  const char *what = "must be the list prexa_srl_prepare() returns for these arguments";
  if (TYPEOF(shared) != VECSXP) arg_error("shared", what);
  // list() stands for the residual route
  if (XLENGTH(shared) == 0 && a.route == CD_ROUTE_RESIDUAL) return;
  if (XLENGTH(shared) < 1) arg_error("shared", what);
  SEXP route_ = VECTOR_ELT(shared, 0);
  if (TYPEOF(route_) != INTSXP || XLENGTH(route_) != 1) arg_error("shared", what);
  const int route = INTEGER(route_)[0];
  // the budget chooses between the Gram and the on-demand route; the cone
  // programs and p = 1 take the residual route whatever it is
  const bool possible = a.route == CD_ROUTE_RESIDUAL
                            ? route == CD_ROUTE_RESIDUAL
                            : route == CD_ROUTE_GRAM || route == CD_ROUTE_ON_DEMAND;
  // the other routes' list may carry the bytes of the on-demand route's
  // store of panels (a cluster's worker takes its share of the budget);
  // where and when the panels are formed never changes B
  const bool store_given = route != CD_ROUTE_GRAM && XLENGTH(shared) == 2;
  if (!possible || (XLENGTH(shared) != (route == CD_ROUTE_GRAM ? 4 : 1) && !store_given))
    arg_error("shared", what);
  a.route = route;
  if (store_given) {
    SEXP store_ = VECTOR_ELT(shared, 1);
    if (TYPEOF(store_) != REALSXP || XLENGTH(store_) != 1 || ISNAN(REAL(store_)[0]) ||
        REAL(store_)[0] < 0.0)
      arg_error("shared", "must give the store's bytes as one number, at least 0");
    a.budget = REAL(store_)[0];
  }
  if (route != CD_ROUTE_GRAM) return;
  // G, and X'Theta after it when Theta is given, on the heap (see
  // prexa_srl_prepare)
  int p;
  bool cross;
  const double *G = heap_products(shared, &p, &cross);
  if (p != a.p || cross != (a.Theta != nullptr)) arg_error("shared", what);
  cd->G = G;
  cd->XtTheta = a.Theta ? G + (size_t)a.p * (size_t)a.p : nullptr;
  SEXP tag = VECTOR_ELT(shared, 3);
  if (TYPEOF(tag) != STRSXP || XLENGTH(tag) != 1 ||
      std::strcmp(CHAR(STRING_ELT(tag, 0)), CHAR(STRING_ELT(data_tag(a), 0))) != 0)
    arg_error("shared", "holds the products of other data than 'X' and 'Theta' "
                        "(prexa_srl_prepare() must be called on the same data)");
}

// Random mode of the column solves: read for coordinate descent only (other
// selectors than 0 and 1 run it in cyclic order).
int read_random(SEXP random_, int selector) {
  return selector == 0 ? visiting_order(random_) : 0;
}

bool draws_seeds(int selector, int random) {
  return selector == 0 && (random == 1 || random == 2);
}

// One uniform per column, in column order, from R's generator: the seed of
// that column's own stream (random modes 1 and 2 of coordinate descent).
// The bracket is opened for every random mode of coordinate descent.
void draw_column_seeds(int selector, int random, SEXP seeds_) {
  const bool brackets = selector == 0 && random != 0;
  if (brackets) GetRNGstate();
  if (draws_seeds(selector, random))
    for (R_xlen_t j = 0; j < XLENGTH(seeds_); j++) REAL(seeds_)[j] = unif_rand();
  if (brackets) PutRNGstate();
}

void release_panels(SEXP owner) {
  gram_store_free(static_cast<GramStore *>(R_ExternalPtrAddr(owner)));
  R_ClearExternalPtr(owner);
}

// What the on-demand route needs besides X: the diagonal of G, whether the
// column solves form columns of X'Theta (a Theta with a nonzero entry), and
// the team's store of G's panels, as large as the budget the Gram route's
// products would have taken.  Returned in a list (empty on the other
// routes), unprotected; the store by an external pointer at its element 2,
// which frees it whatever raises (free_products frees it at once).
SEXP diagonal_for_call(const SrlArgs &a, CdShared *cd) {
  const bool on_demand = a.route == CD_ROUTE_ON_DEMAND;
  SEXP held = PROTECT(Rf_allocVector(VECSXP, on_demand ? 2 : 0));
  if (on_demand) {
    SEXP diag_ = Rf_allocVector(REALSXP, a.p);
    SET_VECTOR_ELT(held, 0, diag_);
    raise_outcome(gram_diagonal(a.X, a.n, a.p, REAL(diag_)), "srL_B");
    cd->Gdiag = REAL(diag_);
    cd->cross = a.Theta && !all_zero(a.Theta, (size_t)a.n * (size_t)a.p);
    SEXP owner = R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
    SET_VECTOR_ELT(held, 1, owner);
    R_RegisterCFinalizerEx(owner, release_panels, TRUE);
    const double bytes = a.budget >= 0.0 ? a.budget : cd_default_gram_budget();
    GramStore *store = gram_store_new(a.X, a.n, a.p, bytes);
    if (!store) raise_outcome(PREXA_OUT_OF_MEMORY, "srL_B");
    R_SetExternalPtrAddr(owner, store);
    cd->panels = store;
  }
  UNPROTECT(1);
  return held;
}

void release_gram(SEXP owner) {
  std::free(R_ExternalPtrAddr(owner));
  R_ClearExternalPtr(owner);
}

// G = X'X and, for a Theta with a nonzero entry, X'Theta on the Gram route,
// or the diagonal of G on the on-demand route, returned unprotected
// (R_NilValue on the residual route).  The Gram route's products
// are heap memory owned by an external pointer, which frees them whatever
// raises and which free_products frees at once when the columns are solved:
// they may take gigabytes that R's collector would only see later.  Not
// zero-filled (every entry is written).  The column solves read a missing
// X'Theta as zeros, which is what it holds for Theta = 0.
SEXP gram_for_call(const SrlArgs &a, int team, int threads, CdShared *cd) {
  if (a.route == CD_ROUTE_ON_DEMAND) return diagonal_for_call(a, cd);
  const bool gram = a.route == CD_ROUTE_GRAM;
  const size_t pp = (size_t)a.p * (size_t)a.p;
  const bool cross = gram && a.Theta && !all_zero(a.Theta, (size_t)a.n * (size_t)a.p);
  if (!gram) return R_NilValue;
  SEXP owner = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, release_gram, TRUE);
  const size_t count = cross ? 2 * pp : pp;
  double *G = alloc_doubles(count);
  if (!G) raise_outcome(PREXA_OUT_OF_MEMORY, "srL_B");
  R_SetExternalPtrAddr(owner, G);
  raise_outcome(prepare_fresh(G, count, team), "srL_B");
  raise_outcome(gram_products(a.X, cross ? a.Theta : nullptr, a.n, a.p, G,
                              cross ? G + pp : nullptr, threads),
                "srL_B");
  cd->G = G;
  cd->XtTheta = cross ? G + pp : nullptr;
  UNPROTECT(1);
  return owner;
}

// Reads the budget of the Gram route's products: bytes, a number >= 0 (Inf:
// no bound).
double read_budget(SEXP budget_) {
  if (TYPEOF(budget_) != REALSXP || XLENGTH(budget_) != 1 || ISNAN(REAL(budget_)[0]) ||
      REAL(budget_)[0] < 0.0)
    arg_error("budget", "must be one number of bytes, at least 0 (Inf: no bound)");
  return REAL(budget_)[0];
}

bool read_flag(SEXP flag_, const char *arg) {
  if (TYPEOF(flag_) != LGLSXP || XLENGTH(flag_) != 1 || LOGICAL(flag_)[0] == NA_LOGICAL)
    arg_error(arg, "must be TRUE or FALSE");
  return LOGICAL(flag_)[0] != 0;
}

// The products of the column solves into cd, on the (scaled) data: those
// read from a shared object (`given`), else formed here.  Returns what owns
// the memory formed here (unprotected), for free_products.
SEXP products_for_call(const CdShared *given, const SrlArgs &a, int team, int threads,
                       CdShared *cd) {
  if (!given) return gram_for_call(a, team, threads, cd);
  cd->G = given->G;
  cd->XtTheta = given->XtTheta;
  return diagonal_for_call(a, cd);
}

// The products of a call (the Gram route's, or the on-demand route's store
// of panels), freed as soon as the columns are solved.  The store's panels
// are many blocks of a few megabytes, which glibc's allocator keeps in its
// arenas once freed (its threshold for giving blocks back to the system
// rises to their size): they are handed back at once, so that the memory
// of one call's store is not held through the rest of the fit and into the
// forked workers of the pair statistics.
void free_products(SEXP owner) {
  if (TYPEOF(owner) == EXTPTRSXP) release_gram(owner);
  else if (TYPEOF(owner) == VECSXP && XLENGTH(owner) == 2) {
    release_panels(VECTOR_ELT(owner, 1));
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }
}

// B's columns as a dense p x k matrix or a store of their nonzeros, and the
// R objects the loop writes into; returned protected (`protections` of them).
struct SrlResult {
  SEXP B, failed, t, store;
  SrlOutput out;
  int protections;
};

SrlResult new_result(int p, int k, bool sparse, SEXPTYPE flags, const char *routine) {
  SrlResult r;
  r.failed = PROTECT(Rf_allocVector(flags, k));
  r.t = PROTECT(Rf_allocVector(REALSXP, k));
  for (int c = 0; c < k; c++) REAL(r.t)[c] = NA_REAL;
  // the dense B, or the store of the columns' nonzeros
  r.B = sparse ? R_NilValue : PROTECT(Rf_allocMatrix(REALSXP, p, k));
  r.store = sparse ? solved_columns_owner(k, routine) : R_NilValue;
  r.out = SrlOutput{sparse ? nullptr : REAL(r.B), sparse ? solved_columns(r.store) : nullptr,
                    flags == LGLSXP ? LOGICAL(r.failed) : INTEGER(r.failed), REAL(r.t)};
  r.protections = 3;
  return r;
}

// The columns' B: the dense matrix, or the slots of the sparse one.
SEXP result_B(const SrlResult &r, const char *routine) {
  return Rf_isNull(r.B) ? solved_columns_slots(r.store, routine) : r.B;
}

// srL_B's work: all p columns, with the given budget (negative: the
// default) and shared products (or NULL), B dense or sparse.
SEXP srl_fit(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_, SEXP random_,
             SEXP threads_, double budget, SEXP shared_, bool sparse) {
  SrlArgs a = read_args(X_, Theta_, lambda_, selector_, budget);
  const int random = read_random(random_, a.selector);
  const int threads = read_threads(threads_, "threads");
  const int p = a.p;

  // Every R object, and R's generator state (reading it raises on a broken
  // .Random.seed), before the column loop, whose heap scratch (the streams
  // and each thread's buffers) must not be held when anything raises.
  SEXP columns_ = PROTECT(Rf_allocVector(INTSXP, p));
  for (int j = 0; j < p; j++) INTEGER(columns_)[j] = j;
  SEXP seeds_ = PROTECT(Rf_allocVector(REALSXP, draws_seeds(a.selector, random) ? p : 0));
  CdShared given{};
  const bool shared = !Rf_isNull(shared_);
  if (shared) read_shared(shared_, a, &given);  // on the caller's data
  SrlResult r = new_result(p, p, sparse, INTSXP, "srL_B");
  scale_extreme_data(a);
  draw_column_seeds(a.selector, random, seeds_);
  const int team = column_team(a.n, p, p, threads);
  if (!sparse) raise_outcome(prepare_fresh(REAL(r.B), (size_t)p * (size_t)p, team), "srL_B");
  CdShared cd = shared_data(a, team);
  SEXP products = PROTECT(products_for_call(shared ? &given : nullptr, a, team, threads, &cd));
  solve_columns(cd, a.selector == 1, random, threads, INTEGER(columns_), p,
                draws_seeds(a.selector, random) ? REAL(seeds_) : nullptr, r.out, "srL_B");
  free_products(products);
  unscale_norms(REAL(r.t), p, a.e);

  int any_failed = 0;
  for (int j = 0; j < p; j++) any_failed |= r.out.failed[j];
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, result_B(r, "srL_B"));
  SET_VECTOR_ELT(result, 1, new_int_scalar(any_failed ? 1 : 0));
  SET_VECTOR_ELT(result, 2, r.t);
  const char *names[] = {"B", "status", "t"};
  set_list_names(result, names, 3);
  UNPROTECT(5 + r.protections);  // columns, seeds, scaled data, products, result
  return result;
}

}  // namespace

extern "C" SEXP srL_B(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                      SEXP random_, SEXP threads_) {
  return srl_fit(X_, Theta_, lambda_, selector_, random_, threads_, -1.0, R_NilValue,
                 false);
}

// srL_B with the memory budget of the Gram route's products (bytes; the R
// function passes getOption("prexa.gram_budget")), the products of
// prexa_srl_prepare on the same data and budget or NULL, and B dense or as
// list(p, i, x), the slots of a sparse p x p matrix (its nonzeros only: a
// dense B is never formed).
extern "C" SEXP prexa_srl_fit(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                              SEXP random_, SEXP threads_, SEXP budget_, SEXP shared_,
                              SEXP sparse_) {
  const double budget = read_budget(budget_);
  const bool sparse = read_flag(sparse_, "sparse");
  return srl_fit(X_, Theta_, lambda_, selector_, random_, threads_, budget, shared_,
                 sparse);
}

// The arguments of srL_B checked, and nothing solved: what the cluster route
// does before it sends them to the workers.
extern "C" SEXP prexa_srl_check(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                                SEXP random_, SEXP threads_) {
  SrlArgs a = read_args(X_, Theta_, lambda_, selector_);
  (void)read_random(random_, a.selector);
  (void)read_threads(threads_, "threads");
  return R_NilValue;
}

// The products that the column solves of srL_B-type calls on the same data
// share, whatever their penalty and columns: list(route) on the residual
// and on-demand routes, list(route, G, XtTheta, data) on the Gram route,
// computed on a team of `threads` (bits independent of it).  There G is an
// external pointer to X'X followed, when Theta is given, by X'Theta (p x p
// each, on the heap, so that R's collector does not size its runs on them;
// prexa_srl_release frees them at once, the collector otherwise), XtTheta
// says whether X'Theta is there, and data is the checksum of X and Theta
// they were formed from.  The route depends only on the number of columns,
// the solver and the budget (bytes; negative: the default), never on the
// columns to solve.
extern "C" SEXP prexa_srl_prepare(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                                  SEXP threads_, SEXP budget_) {
  SrlArgs a = read_args(X_, Theta_, lambda_, selector_, read_budget(budget_));
  const int threads = read_threads(threads_, "threads");
  const bool gram = a.route == CD_ROUTE_GRAM;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, gram ? 4 : 1));
  SET_VECTOR_ELT(out, 0, new_int_scalar(a.route));
  if (!gram) {
    const char *names[] = {"route"};
    set_list_names(out, names, 1);
    UNPROTECT(1);
    return out;
  }
  SET_VECTOR_ELT(out, 3, data_tag(a));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(a.Theta != nullptr));
  scale_extreme_data(a);
  SEXP size = PROTECT(new_int_scalar(a.p));
  SEXP owner = R_MakeExternalPtr(nullptr, R_NilValue, size);
  SET_VECTOR_ELT(out, 1, owner);
  UNPROTECT(1);
  R_RegisterCFinalizerEx(owner, release_gram, TRUE);
  const size_t pp = (size_t)a.p * (size_t)a.p;
  const size_t count = a.Theta ? 2 * pp : pp;
  double *G = alloc_doubles(count);
  if (!G) raise_outcome(PREXA_OUT_OF_MEMORY, "prexa_srl_prepare");
  R_SetExternalPtrAddr(owner, G);
  const int team = column_team(a.n, a.p, a.p, threads);
  raise_outcome(prepare_fresh(G, count, team), "prexa_srl_prepare");
  const int done = gram_products(a.X, a.Theta, a.n, a.p, G, a.Theta ? G + pp : nullptr, threads);
  raise_outcome(done, "prexa_srl_prepare");
  const char *names[] = {"route", "G", "XtTheta", "data"};
  set_list_names(out, names, 4);
  UNPROTECT(2);
  return out;
}

// Frees the Gram route's products of a prexa_srl_prepare list at once (they
// may take gigabytes); the list then holds none.  Any other list is left.
extern "C" SEXP prexa_srl_release(SEXP shared_) {
  if (TYPEOF(shared_) == VECSXP && XLENGTH(shared_) == 4 &&
      TYPEOF(VECTOR_ELT(shared_, 1)) == EXTPTRSXP)
    release_gram(VECTOR_ELT(shared_, 1));
  return R_NilValue;
}

// The Gram route's products of a prexa_srl_prepare list as R matrices,
// list(G, XtTheta or NULL), for the tests.
extern "C" SEXP prexa_srl_products(SEXP shared_) {
  int p;
  bool cross;
  const double *G = heap_products(shared_, &p, &cross);
  const size_t pp = (size_t)p * (size_t)p;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  for (int k = 0; k < (cross ? 2 : 1); k++) {
    SEXP M = Rf_allocMatrix(REALSXP, p, p);
    SET_VECTOR_ELT(out, k, M);
    std::memcpy(REAL(M), G + k * pp, pp * sizeof(double));
  }
  const char *names[] = {"G", "XtTheta"};
  set_list_names(out, names, 2);
  UNPROTECT(1);
  return out;
}

namespace {

// The zero-based columns to solve: distinct and in range (a flag per column
// of X, from R's allocator so that an error leaks nothing).
const int *read_columns(SEXP columns_, int p, int *k) {
  if (TYPEOF(columns_) != INTSXP) arg_error("columns", "must be an integer vector");
  if (XLENGTH(columns_) > p) arg_error("columns", "must not name more columns than 'X' has");
  *k = (int)XLENGTH(columns_);
  const int *columns = INTEGER(columns_);
  SEXP seen_ = PROTECT(Rf_allocVector(RAWSXP, p));
  Rbyte *seen = RAW(seen_);
  std::memset(seen, 0, (size_t)p);
  for (int c = 0; c < *k; c++) {
    const int j = columns[c];
    if (j == NA_INTEGER || j < 0 || j >= p)
      arg_error("columns", "must hold zero-based column indices of 'X' (0 to p - 1)");
    if (seen[j]) arg_error("columns", "must not repeat a column");
    seen[j] = 1;
  }
  UNPROTECT(1);
  return columns;
}

const double *read_seeds(SEXP seeds_, int k) {
  const double *seeds = real_array(seeds_, "seeds", k);
  for (int c = 0; c < k; c++)
    if (!(seeds[c] > 0.0 && seeds[c] < 1.0)) arg_error("seeds", "must hold uniforms in (0, 1)");
  return seeds;
}

}  // namespace

// Columns `columns` (zero-based, distinct) of srL_B's B, with their failure
// flags and residual norms, solved with the given seeds (one uniform per
// column, read in random modes 1 and 2 of coordinate descent) and the
// products of prexa_srl_prepare; B dense (p x k) or as the slots of a sparse
// p x k matrix.  Draws nothing from R's generator.  Column c of the result
// is bitwise column columns[c] of srL_B's B when the seeds are the ones
// srL_B would draw.
extern "C" SEXP prexa_srl_columns(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP selector_,
                                  SEXP random_, SEXP threads_, SEXP columns_,
                                  SEXP seeds_, SEXP shared_, SEXP sparse_) {
  SrlArgs a = read_args(X_, Theta_, lambda_, selector_);
  const int random = read_random(random_, a.selector);
  const int threads = read_threads(threads_, "threads");
  const bool sparse = read_flag(sparse_, "sparse");
  int k;
  const int *columns = read_columns(columns_, a.p, &k);
  const double *seeds = draws_seeds(a.selector, random) ? read_seeds(seeds_, k) : nullptr;
  CdShared products{};
  read_shared(shared_, a, &products);
  scale_extreme_data(a);
  CdShared cd = shared_data(a, column_team(a.n, a.p, k, threads));
  SEXP formed = PROTECT(products_for_call(&products, a, 0, threads, &cd));

  SrlResult r = new_result(a.p, k, sparse, LGLSXP, "srL_B");
  solve_columns(cd, a.selector == 1, random, threads, columns, k, seeds, r.out, "srL_B");
  free_products(formed);
  unscale_norms(REAL(r.t), k, a.e);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, result_B(r, "srL_B"));
  SET_VECTOR_ELT(result, 1, r.failed);
  SET_VECTOR_ELT(result, 2, r.t);
  const char *names[] = {"B", "failed", "t"};
  set_list_names(result, names, 3);
  UNPROTECT(3 + r.protections);
  return result;
}
