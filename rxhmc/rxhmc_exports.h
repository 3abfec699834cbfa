#pragma once
// The exports of the HMC function package (libkvrxhmc.so) that the REXX
// manager binds by name after loading the library by file name, and the
// package's REXX functions. Plain C functions with C types; nothing throws
// across them.
#include "rexx/rexx_saa.h"

class CLogFile;
class CKvnProfile;

// The value RxHwmcaGetVersion returns.
inline constexpr int KVRXHMC_DLL_VERSION = 2;
// The package's file name, installed beside kvserver; the name scripts give
// RxFuncAdd is "kvrxhmc", which Regina finds as this file.
inline constexpr const char* KVRXHMC_LIBRARY = "libkvrxhmc.so";
inline constexpr const char* KVRXHMC_REXX_LIBRARY = "kvrxhmc";

extern "C" {
// Keeps the program's log object (the package traces through it) and returns it.
typedef CLogFile* (*PfnRxHwmcaSetLog)(CLogFile* log);
// Keeps the program's profile object (not read) and returns it.
typedef CKvnProfile* (*PfnRxHwmcaSetProfile)(CKvnProfile* profile);
// KVRXHMC_DLL_VERSION.
typedef int (*PfnRxHwmcaGetVersion)();
// Deregisters the package's seven REXX functions: 1 when none failed or no
// script ever initialised a connection, 0 when any failed. A function no
// longer registered (Regina drops a thread's registrations when the thread's
// program ends) is logged and not counted as a failure.
typedef int (*PfnRxHwmcaDeregisterFunctions)();
}

// The REXX functions, exported under these upper-case names; Regina finds
// them for the mixed-case names RXHWMCALOADFUNCS registers.
extern "C" {
APIRET APIENTRY RXHWMCALOADFUNCS(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
APIRET APIENTRY RXHWMCADEFINEVARS(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
APIRET APIENTRY RXHWMCAINITIALIZE(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
APIRET APIENTRY RXHWMCATERMINATE(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
APIRET APIENTRY RXHWMCAGET(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
APIRET APIENTRY RXHWMCABUILDATTRIBUTEID(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
APIRET APIENTRY RXHWMCAWAITEVENT(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
APIRET APIENTRY RXHWMCACOMMAND(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result);
}

// The names RXHWMCALOADFUNCS registers, in the package's order.
inline constexpr const char* kRxHwmcaFunctions[] = {
    "RxHwmcaDefineVars", "RxHwmcaInitialize", "RxHwmcaTerminate", "RxHwmcaCommand",
    "RxHwmcaWaitEvent",  "RxHwmcaGet",        "RxHwmcaBuildAttributeId",
};
