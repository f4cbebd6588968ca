#define USE_FC_LEN_T
#include <cstdarg>
#include <R_ext/Print.h>
#ifdef _OPENMP
#include <omp.h>
#endif

// SCS is built to print through this function instead of Rprintf (configure
// puts a stand-in R_ext/Print.h first on its include path). SCS can print from
// a worker thread of a parallel region, where the R console must not be
// touched, so messages from inside an active parallel region are dropped.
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
