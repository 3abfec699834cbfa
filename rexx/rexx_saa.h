#pragma once
// The REXX interpreter's SAA interface as the server and the bridge see it:
// the counted string, the external-function and system-exit signatures and
// the exit parameter blocks. Only the header is used here; the interpreter's
// library is linked by the bridge alone.
#define INCL_RXSYSEXIT
#define INCL_RXFUNC
#define INCL_RXARI
#include <rexxsaa.h>
