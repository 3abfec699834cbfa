// The fifteen line functions of libkvtelsim.so, the simulated telephony
// layer loaded by the name "TAPI32.DLL". No exception leaves an entry.
#include "sim/telephony/telsim_layer.h"

// C linkage keeps each name unmangled, so a loader can look it up by its plain spelling. The
// visibility attribute exports it even if the library is built with hidden symbols.
#define KVTELSIM_EXPORT extern "C" __attribute__((visibility("default")))
// Forms the whole body of an entry. The wrapped call's result is returned as it is, and anything
// thrown, such as a failed allocation, becomes an error code, because an exception must not unwind
// into a C caller.
#define KVTELSIM_GUARD(...)                            \
    try {                                              \
        return __VA_ARGS__;                            \
    } catch (...) {                                    \
        return static_cast<int32_t>(LINEERR_OPERATIONFAILED); \
    }

namespace t = kvn::telsim;

// hInstance is not a module handle here: when it is not null, the layer reads a LineDispatcher
// through it. The application name is ignored.
KVTELSIM_EXPORT int32_t lineInitialize(HLINEAPP* lphLineApp, const void* hInstance, LINECALLBACK lpfnCallback,
                                       const char*, uint32_t* lpdwNumDevs)
{
    KVTELSIM_GUARD(t::Initialize(lphLineApp, hInstance, lpfnCallback, lpdwNumDevs))
}
KVTELSIM_EXPORT int32_t lineShutdown(HLINEAPP hLineApp) { KVTELSIM_GUARD(t::Shutdown(hLineApp)) }
// The last parameter, the extension id, is ignored and nothing is written through it.
KVTELSIM_EXPORT int32_t lineNegotiateAPIVersion(HLINEAPP hLineApp, uint32_t dwDeviceID, uint32_t dwAPILowVersion,
                                                uint32_t dwAPIHighVersion, uint32_t* lpdwAPIVersion, void*)
{
    KVTELSIM_GUARD(t::NegotiateAPIVersion(hLineApp, dwDeviceID, dwAPILowVersion, dwAPIHighVersion, lpdwAPIVersion))
}
KVTELSIM_EXPORT int32_t lineGetDevCaps(HLINEAPP hLineApp, uint32_t dwDeviceID, uint32_t dwAPIVersion, uint32_t,
                                       LINEDEVCAPS* lpLineDevCaps)
{
    KVTELSIM_GUARD(t::GetDevCaps(hLineApp, dwDeviceID, dwAPIVersion, lpLineDevCaps))
}
// The unnamed extension version is dropped, so any value is accepted.
KVTELSIM_EXPORT int32_t lineGetAddressCaps(HLINEAPP hLineApp, uint32_t dwDeviceID, uint32_t dwAddressID,
                                           uint32_t dwAPIVersion, uint32_t, LINEADDRESSCAPS* lpAddressCaps)
{
    KVTELSIM_GUARD(t::GetAddressCaps(hLineApp, dwDeviceID, dwAddressID, dwAPIVersion, lpAddressCaps))
}
KVTELSIM_EXPORT int32_t lineGetAddressStatus(HLINE hLine, uint32_t dwAddressID, LINEADDRESSSTATUS* lpAddressStatus)
{
    KVTELSIM_GUARD(t::GetAddressStatus(hLine, dwAddressID, lpAddressStatus))
}
KVTELSIM_EXPORT int32_t lineGetCallInfo(HCALL hCall, LINECALLINFO* lpCallInfo)
{
    KVTELSIM_GUARD(t::GetCallInfo(hCall, lpCallInfo))
}
KVTELSIM_EXPORT int32_t lineGetCallStatus(HCALL hCall, LINECALLSTATUS* lpCallStatus)
{
    KVTELSIM_GUARD(t::GetCallStatus(hCall, lpCallStatus))
}
KVTELSIM_EXPORT int32_t lineGetID(HLINE hLine, uint32_t dwAddressID, HCALL hCall, uint32_t dwSelect,
                                  LINEVARSTRING* lpDeviceID, const char* lpszDeviceClass)
{
    KVTELSIM_GUARD(t::GetID(hLine, dwAddressID, hCall, dwSelect, lpDeviceID, lpszDeviceClass))
}
// The extension version and the call parameters are ignored. dwCallbackInstance comes back
// unchanged in the events of this line.
KVTELSIM_EXPORT int32_t lineOpen(HLINEAPP hLineApp, uint32_t dwDeviceID, HLINE* lphLine, uint32_t dwAPIVersion,
                                 uint32_t, uintptr_t dwCallbackInstance, uint32_t dwPrivileges, uint32_t dwMediaModes,
                                 const void*)
{
    KVTELSIM_GUARD(
        t::Open(hLineApp, dwDeviceID, lphLine, dwAPIVersion, dwCallbackInstance, dwPrivileges, dwMediaModes))
}
// A positive result is a request id, repeated later in a LINE_REPLY event, and a negative one is
// an error. The country code and call parameters have no effect.
KVTELSIM_EXPORT int32_t lineMakeCall(HLINE hLine, HCALL* lphCall, const char* lpszDestAddress, uint32_t,
                                     const void*)
{
    KVTELSIM_GUARD(t::MakeCall(hLine, lphCall, lpszDestAddress))
}
// Like lineDrop, this takes user data for the other side but does not send it.
KVTELSIM_EXPORT int32_t lineAnswer(HCALL hCall, const char*, uint32_t) { KVTELSIM_GUARD(t::Answer(hCall)) }
KVTELSIM_EXPORT int32_t lineDrop(HCALL hCall, const char*, uint32_t) { KVTELSIM_GUARD(t::Drop(hCall)) }
KVTELSIM_EXPORT int32_t lineDeallocateCall(HCALL hCall) { KVTELSIM_GUARD(t::DeallocateCall(hCall)) }
KVTELSIM_EXPORT int32_t lineClose(HLINE hLine) { KVTELSIM_GUARD(t::Close(hLine)) }
// The unnamed second parameter, the registration duration, is ignored.
KVTELSIM_EXPORT int32_t lineRegisterRequestRecipient(HLINEAPP hLineApp, uint32_t, uint32_t dwRequestMode,
                                                     uint32_t bEnable)
{
    KVTELSIM_GUARD(t::RegisterRequestRecipient(hLineApp, dwRequestMode, bEnable))
}
