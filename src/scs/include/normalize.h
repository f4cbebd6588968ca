/*
 * Declares conversions of vectors and solutions to and from the scaled problem, driven by one
 * ScsScaling and taking non-const arrays they can overwrite.
 */
#ifndef NORMALIZE_H_GUARD
#define NORMALIZE_H_GUARD

#ifdef __cplusplus
extern "C" {
#endif

#include "glbopts.h"
#include "scs_work.h"

void SCS(normalize_b_c)(ScsScaling *scal, scs_float *b, scs_float *c);
void SCS(normalize_sol)(ScsScaling *scal, ScsSolution *sol);
void SCS(un_normalize_sol)(ScsScaling *scal, ScsSolution *sol);
void SCS(un_normalize_primal)(ScsScaling *scal, scs_float *r);
void SCS(un_normalize_dual)(ScsScaling *scal, scs_float *r);

#ifdef __cplusplus
}
#endif
#endif
