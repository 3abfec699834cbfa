#pragma once
// The entries of the HMC function package (libkvrxhmc.so) that the REXX
// manager binds by name after loading the library by file name. Plain C
// functions with C types; nothing throws across them. The package defines
// them (rxhmc/rxhmc_exports.cpp) with exactly these types.

class CLogFile;
class CKvnProfile;

// The value RxHwmcaGetVersion returns.
inline constexpr int KVRXHMC_DLL_VERSION = 2;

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
