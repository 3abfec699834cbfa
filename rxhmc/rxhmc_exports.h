#pragma once
// The exports of the HMC function package (libkvrxhmc.so) that the REXX
// manager binds by name after loading the library by file name, and the
// package's REXX functions. Plain C functions with C types; nothing throws
// across them.
#include "rexx/hmc_package.h"
#include "rexx/rexx_saa.h"

// The package's file name, installed beside kvserver; the name scripts give
// RxFuncAdd is "kvrxhmc", which Regina finds as this file.
inline constexpr const char* KVRXHMC_LIBRARY = "libkvrxhmc.so";
inline constexpr const char* KVRXHMC_REXX_LIBRARY = "kvrxhmc";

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
