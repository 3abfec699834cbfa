#pragma once
// The simulated telephony layer behind libkvtelsim.so: line devices read
// from a definition file, lines that answer on a Unix socket named after
// their number, calls between processes over those sockets, and events
// delivered through the application's dispatcher. The exports in
// telsim_exports.cpp forward here.
//
// Definition file: "lines.txt" in the folder $KVN_TELSIM_DIR (none: no line
// devices). One entry a line, '#' starts a comment:
//   line <number> <bearer modes> <media modes> <line features> <name...>
//   busy <number>              a call to the number finds it busy
//   noanswer <number>          a call to the number is not answered
//   resourceunavail <number>   the first lineOpen of that line as owner is
//                              refused with LINEERR_RESOURCEUNAVAIL
//   lineclose <number>         a lineOpen of that line is followed by LINE_CLOSE
//   dropnoreply <number>       a lineDrop of a call on that line is accepted
//                              but never answered, and the call stays up
//   needmore <number> <bytes>  the line's capabilities need that much more
//   shutdownfails [<count>]    lineShutdown fails that often (default: always)
//   unavailable                every function answers LINEERR_OPERATIONUNAVAIL
//   linecreate                 lineInitialize is followed by LINE_CREATE
// Numbers are decimal or 0x-hexadecimal.
//
// A call to a number connects to "<number>.line" in the folder; the
// answering side writes 'A' when its application answers (or 'B' when the
// line already has a call) and from then on the socket carries only the
// call's data. Either side's drop shuts the socket down, which the other
// side sees as its disconnection.
#include "platform/line_api.h"

namespace kvn::telsim {

inline constexpr const char* kFolderVariable = "KVN_TELSIM_DIR";
inline constexpr const char* kDefinitionFile = "lines.txt";
// How long a call to a number without a listening line rings.
inline constexpr int kNoAnswerMs = 2000;

int32_t Initialize(HLINEAPP* app, const void* instance, LINECALLBACK callback, uint32_t* numDevs);
int32_t Shutdown(HLINEAPP app);
int32_t NegotiateAPIVersion(HLINEAPP app, uint32_t device, uint32_t low, uint32_t high, uint32_t* version);
int32_t GetDevCaps(HLINEAPP app, uint32_t device, uint32_t version, LINEDEVCAPS* caps);
int32_t GetAddressCaps(HLINEAPP app, uint32_t device, uint32_t address, uint32_t version, LINEADDRESSCAPS* caps);
int32_t GetAddressStatus(HLINE line, uint32_t address, LINEADDRESSSTATUS* status);
int32_t GetCallInfo(HCALL call, LINECALLINFO* info);
int32_t GetCallStatus(HCALL call, LINECALLSTATUS* status);
int32_t GetID(HLINE line, uint32_t address, HCALL call, uint32_t select, LINEVARSTRING* id, const char* deviceClass);
int32_t Open(HLINEAPP app, uint32_t device, HLINE* line, uint32_t version, uintptr_t instance, uint32_t privileges,
             uint32_t mediaModes);
int32_t MakeCall(HLINE line, HCALL* call, const char* destination);
int32_t Answer(HCALL call);
int32_t Drop(HCALL call);
int32_t DeallocateCall(HCALL call);
int32_t Close(HLINE line);
// Accepted for make-call requests of the initialised application; the
// simulation places no requests of its own.
int32_t RegisterRequestRecipient(HLINEAPP app, uint32_t requestMode, uint32_t enable);

} // namespace kvn::telsim
