// The 22 exports of libkvmodem.so: plain C entries forwarding to the
// library's core. No exception leaves an entry.
#include "modem/kvmodem.h"

// C linkage keeps the names unmangled, so they can be looked up by the plain names.
#define KVMODEM_EXPORT extern "C" __attribute__((visibility("default")))
// The call is evaluated inside the try, so exceptions from the core's strings, vectors or locks
// end here. Each entry passes as fail a value its callers already understand.
#define KVMODEM_GUARD(fail, ...) \
    try {                        \
        return __VA_ARGS__;      \
    } catch (...) {              \
        return (fail);           \
    }

namespace m = kvn::modem;

// The m:: prefix matters in all entries: without it the name would mean the export itself, which
// would then call itself forever.
KVMODEM_EXPORT int32_t ModemVersion() { KVMODEM_GUARD(0, m::ModemVersion()) }
KVMODEM_EXPORT CLogFile* ModemSetLog(CLogFile* log) { KVMODEM_GUARD(nullptr, m::ModemSetLog(log)) }
KVMODEM_EXPORT int32_t ModemLineInitialize(LINECALLBACK callback, uint32_t* numDevs, const void* instance)
{
    // Differs from the code for a function that could not be bound, so the two cases can be told
    // apart.
    KVMODEM_GUARD(static_cast<int32_t>(LINEERR_OPERATIONFAILED), m::ModemLineInitialize(callback, numDevs, instance))
}
// The core also returns 1 on every path, so this result does not tell whether the line library
// really shut down.
KVMODEM_EXPORT uint8_t ModemShutdown() { KVMODEM_GUARD(1, m::ModemShutdown()) }
// The entries come from malloc, so a caller in C can free them without this library.
KVMODEM_EXPORT char** ModemGetModemList() { KVMODEM_GUARD(nullptr, m::ModemGetModemList()) }
KVMODEM_EXPORT uint32_t ModemGetComPortNumberFromRegistry(uint32_t device, char* name, char* port)
{
    // 0 stands for no usable port, the same answer as for a modem that was not found.
    KVMODEM_GUARD(0, m::ModemGetComPortNumberFromRegistry(device, name, port))
}
KVMODEM_EXPORT uint8_t ModemVerifyUsableLine(uint32_t device, uint32_t version, const LINEDEVCAPS* caps)
{
    KVMODEM_GUARD(0, m::ModemVerifyUsableLine(device, version, caps))
}
KVMODEM_EXPORT LINEDEVCAPS* ModemLineGetDevCaps(LINEDEVCAPS* block, uint32_t device, uint32_t* version)
{
    // The block given is used up by the call, whatever the result; only the returned pointer may
    // be used afterwards.
    KVMODEM_GUARD(nullptr, m::ModemLineGetDevCaps(block, device, version))
}
KVMODEM_EXPORT LINEADDRESSCAPS* ModemLineGetAddressCaps(LINEADDRESSCAPS* block, uint32_t device, uint32_t address,
                                                        uint32_t version, uint32_t extVersion)
{
    KVMODEM_GUARD(nullptr, m::ModemLineGetAddressCaps(block, device, address, version, extVersion))
}
KVMODEM_EXPORT uint8_t* ModemCreateCallParams(uint8_t* block, const char* origin)
{
    KVMODEM_GUARD(nullptr, m::ModemCreateCallParams(block, origin))
}
KVMODEM_EXPORT int32_t ModemLineOpen(uint32_t device, HLINE* line, uint32_t version, uint32_t privileges,
                                     uint32_t mediaModes)
{
    KVMODEM_GUARD(static_cast<int32_t>(LINEERR_OPERATIONFAILED),
                  m::ModemLineOpen(device, line, version, privileges, mediaModes))
}
KVMODEM_EXPORT int32_t ModemLineMakeCall(HLINE line, HCALL* call, const char* destination, const uint8_t* params)
{
    // The failure code is cast to a signed value, as callers see errors as negative numbers and
    // requests as positive ones.
    KVMODEM_GUARD(static_cast<int32_t>(LINEERR_OPERATIONFAILED), m::ModemLineMakeCall(line, call, destination, params))
}
KVMODEM_EXPORT int32_t ModemLineAnswer(HCALL call)
{
    KVMODEM_GUARD(static_cast<int32_t>(LINEERR_OPERATIONFAILED), m::ModemLineAnswer(call))
}
KVMODEM_EXPORT int32_t ModemLineDrop(HCALL call, const char* userData, uint32_t size)
{
    KVMODEM_GUARD(static_cast<int32_t>(LINEERR_OPERATIONFAILED), m::ModemLineDrop(call, userData, size))
}
// Takes no block to reuse, so each successful call returns a new one that the caller must release
// with ModemFreeBuffer.
KVMODEM_EXPORT LINEVARSTRING* ModemLineGetCallID(HCALL call) { KVMODEM_GUARD(nullptr, m::ModemLineGetCallID(call)) }
KVMODEM_EXPORT LINECALLINFO* ModemLineGetCallInfo(HCALL call) { KVMODEM_GUARD(nullptr, m::ModemLineGetCallInfo(call)) }
KVMODEM_EXPORT LINECALLSTATUS* ModemLineGetCallStatus(LINECALLSTATUS* block, HCALL call)
{
    KVMODEM_GUARD(nullptr, m::ModemLineGetCallStatus(block, call))
}
KVMODEM_EXPORT uint8_t ModemHangupCall(uint32_t unused1, uint32_t unused2, HLINE line, HCALL call)
{
    // Reports 1 even after an exception, in line with the core, which ignores the results of the
    // hang-up.
    KVMODEM_GUARD(1, m::ModemHangupCall(unused1, unused2, line, call))
}
KVMODEM_EXPORT uint8_t ModemStartComm(int fd, KvModemOverlapped* overlapped, uint32_t* mask)
{
    // 0 means that no watch is armed.
    KVMODEM_GUARD(0, m::ModemStartComm(fd, overlapped, mask))
}
KVMODEM_EXPORT uint8_t ModemSetupCommEvent(int fd, KvModemOverlapped* overlapped, uint32_t* mask)
{
    KVMODEM_GUARD(0, m::ModemSetupCommEvent(fd, overlapped, mask))
}
KVMODEM_EXPORT uint8_t ModemHandleCommEvent(int fd, KvModemOverlapped* overlapped, uint32_t mask, uint8_t check)
{
    KVMODEM_GUARD(0, m::ModemHandleCommEvent(fd, overlapped, mask, check))
}
// 0 means that nothing was freed: the pointer was null or did not carry the library's mark.
KVMODEM_EXPORT uint8_t ModemFreeBuffer(void* block) { KVMODEM_GUARD(0, m::ModemFreeBuffer(block)) }
