/* SCS's Anderson acceleration (../src/aa.c), compiled with its own printf
   calls sent to prexa_scs_printf, where the rest of SCS prints (see
   ../PREXA.md): the vendored file stays as upstream ships it. */
#include <stdio.h>

void prexa_scs_printf(const char *fmt, ...);
#define printf prexa_scs_printf

#include "../src/aa.c"
