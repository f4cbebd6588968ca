/*
 * Supplies the solver's wall-clock timing plus copying, freeing and default-filling of its data,
 * settings and solution structs. One of four timer variants is chosen at compile time; in the
 * three that read a clock, tic stores a start reading in the caller's timer and tocq returns the
 * milliseconds since then, so tic must run first. The copy functions fill a struct the caller
 * already holds, while the free functions also release the struct itself.
 */
#include "util.h"

#include "glbopts.h"
#include "linsys.h"
#include "scs_matrix.h"

/* return milli-seconds */
#if (defined NO_TIMER)

void SCS(tic)(SCS(timer) * t) {
}
scs_float SCS(tocq)(SCS(timer) * t) {
  return NAN;
}

#elif (defined _WIN32 || _WIN64 || defined _WINDLL)

void SCS(tic)(SCS(timer) * t) {
  QueryPerformanceFrequency(&t->freq);
  QueryPerformanceCounter(&t->tic);
}

scs_float SCS(tocq)(SCS(timer) * t) {
  QueryPerformanceCounter(&t->toc);
  /* freq is in counts per second, so 25000 counts at 10000000 per second give 2.5 ms. */
  return (1e3 * (t->toc.QuadPart - t->tic.QuadPart) /
          (scs_float)t->freq.QuadPart);
}

#elif (defined __APPLE__)
#include <stdint.h>

void SCS(tic)(SCS(timer) * t) {
  /* read current clock cycles */
  t->tic = mach_absolute_time();
}

scs_float SCS(tocq)(SCS(timer) * t) {
  uint64_t duration; /* elapsed time in clock cycles*/

  t->toc = mach_absolute_time();
  duration = t->toc - t->tic;

  /*conversion from clock cycles to nanoseconds*/
  mach_timebase_info(&(t->tinfo));
  /* Multiplying before the integer division keeps the fraction: with 125/3, 10 ticks give 416 ns,
     where dividing first would give 375. */
  duration *= t->tinfo.numer;
  duration /= t->tinfo.denom;

  return (scs_float)duration / 1e6;
}

#else

void SCS(tic)(SCS(timer) * t) {
  clock_gettime(CLOCK_MONOTONIC, &t->tic);
}

scs_float SCS(tocq)(SCS(timer) * t) {
  struct timespec temp;

  clock_gettime(CLOCK_MONOTONIC, &t->toc);

  /* Borrows a second when the nanosecond parts go negative: from 1.9 s to 2.1 s, seconds become 0
     and nanoseconds 200000000, giving 200 ms. */
  if ((t->toc.tv_nsec - t->tic.tv_nsec) < 0) {
    temp.tv_sec = t->toc.tv_sec - t->tic.tv_sec - 1;
    temp.tv_nsec = 1e9 + t->toc.tv_nsec - t->tic.tv_nsec;
  } else {
    temp.tv_sec = t->toc.tv_sec - t->tic.tv_sec;
    temp.tv_nsec = t->toc.tv_nsec - t->tic.tv_nsec;
  }
  return (scs_float)temp.tv_sec * 1e3 + (scs_float)temp.tv_nsec / 1e6;
}

#endif

/* The sizes are set first because the allocations below read them: b has m entries, c has n.
   Pointers already in dest are overwritten, not freed. */
void SCS(deep_copy_data)(ScsData *dest, const ScsData *src) {
  dest->n = src->n;
  dest->m = src->m;
  SCS(copy_matrix)(&(dest->A), src->A);
  SCS(copy_matrix)(&(dest->P), src->P);
  dest->b = (scs_float *)scs_calloc(dest->m, sizeof(scs_float));
  memcpy(dest->b, src->b, dest->m * sizeof(scs_float));
  dest->c = (scs_float *)scs_calloc(dest->n, sizeof(scs_float));
  memcpy(dest->c, src->c, dest->n * sizeof(scs_float));
}

void SCS(deep_copy_stgs)(ScsSettings *dest, const ScsSettings *src) {
  /* This also copies the two filename pointers, which are replaced below so that the structs share
     no string. */
  memcpy(dest, src, sizeof(ScsSettings));
  /* MATLAB does something weird with strdup, so use strcpy instead */
  char *tmp;
  if (src->write_data_filename) {
    /* sizeof(char) = 1 */
    tmp = (char *)scs_malloc(strlen(src->write_data_filename) + 1);
    strcpy(tmp, src->write_data_filename);
    dest->write_data_filename = tmp;
  } else {
    dest->write_data_filename = SCS_NULL;
  }
  /* MATLAB does something weird with strdup, so use strcpy instead */
  if (src->log_csv_filename) {
    /* sizeof(char) = 1 */
    tmp = (char *)scs_malloc(strlen(src->log_csv_filename) + 1);
    strcpy(tmp, src->log_csv_filename);
    dest->log_csv_filename = tmp;
  } else {
    dest->log_csv_filename = SCS_NULL;
  }
}

/* Accepts null; d must itself be a heap allocation. */
void SCS(free_data)(ScsData *d) {
  if (d) {
    scs_free(d->b);
    scs_free(d->c);
    if (d->A) {
      SCS(free_scs_matrix)(d->A);
    }
    if (d->P) {
      SCS(free_scs_matrix)(d->P);
    }
    scs_free(d);
  }
}

void SCS(free_sol)(ScsSolution *sol) {
  if (sol) {
    scs_free(sol->x);
    scs_free(sol->y);
    scs_free(sol->s);
    scs_free(sol);
  }
}

/* assumes stgs already allocated memory */
void scs_set_default_settings(ScsSettings *stgs) {
  /* These constants are defined in include/glbopts.h */
  stgs->max_iters = MAX_ITERS;
  stgs->eps_abs = EPS_ABS;
  stgs->eps_rel = EPS_REL;
  stgs->eps_infeas = EPS_INFEAS;
  stgs->alpha = ALPHA;
  stgs->rho_x = RHO_X;
  stgs->scale = SCALE;
  stgs->verbose = VERBOSE;
  stgs->normalize = NORMALIZE;
  stgs->warm_start = WARM_START;
  stgs->acceleration_lookback = ACCELERATION_LOOKBACK;
  stgs->acceleration_interval = ACCELERATION_INTERVAL;
  stgs->adaptive_scale = ADAPTIVE_SCALE;
  stgs->write_data_filename = WRITE_DATA_FILENAME;
  stgs->log_csv_filename = LOG_CSV_FILENAME;
  stgs->time_limit_secs = TIME_LIMIT_SECS;
}
