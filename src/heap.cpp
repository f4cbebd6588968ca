// Bytes the process heap has handed out and not taken back, for the tests
// that look for leaks: unlike the resident size, this does not depend on
// where in the heap freed memory lies.
#include "prexa.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// NA where the C library cannot tell (glibc before 2.33 and other systems).
extern "C" SEXP prexa_heap_in_use() {
  double bytes = NA_REAL;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = mallinfo2();
  bytes = (double)mi.uordblks + (double)mi.hblkhd;
#endif
  return Rf_ScalarReal(bytes);
}
