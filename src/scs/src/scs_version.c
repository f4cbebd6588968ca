/*
 * Returns the SCS_VERSION macro through a function with C linkage.
 */
#ifdef __cplusplus
extern "C" {
#endif

#include "glbopts.h"

const char *scs_version(void) {
  return SCS_VERSION;
}

#ifdef __cplusplus
}
#endif
