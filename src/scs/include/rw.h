/*
 * Declares dumping and reloading of a problem, plus CSV logging of solver state by iteration.
 */
#ifndef RW_H_GUARD
#define RW_H_GUARD

#ifdef __cplusplus
extern "C" {
#endif

#include "glbopts.h"
#include "scs.h"
#include "util.h"

void SCS(write_data)(const ScsData *d, const ScsCone *k,
                     const ScsSettings *stgs);
scs_int SCS(read_data)(const char *filename, ScsData **d, ScsCone **k,
                       ScsSettings **stgs);
/* The last parameter is a pointer: SCS(timer) expands to the type name _scs_timer. */
void SCS(log_data_to_csv)(const ScsCone *k, const ScsSettings *stgs,
                          const ScsWork *w, scs_int iter,
                          SCS(timer) * solve_timer);

#ifdef __cplusplus
}
#endif
#endif
