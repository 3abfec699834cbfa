#pragma once
// kvmodem: the modem library over the telephony line interface
// (platform/line_api.h), bound by name ("TAPI32.DLL") from the library's
// own folder the first time a line function is needed. The 22 exports of
// libkvmodem.so (kvmodem_exports.cpp) forward to kvn::modem; the device
// library binds them by the names below.
//
// Blocks handed out (capability, status, information, identifier and
// call-parameter blocks) carry a hidden length in front and are freed with
// ModemFreeBuffer. The modem list is a null-terminated array of entries,
// each "name\0digits\0", the array and every entry from malloc: the caller
// frees them with free() (FreeModemList in the device library).
//
// The data channel of a connected call is a descriptor: a tty on real
// hardware, the simulation's Unix stream socket here.
#include "platform/line_api.h"

#include <cstdint>

class CLogFile;

// The library's version, the answer of ModemVersion.
inline constexpr int32_t KVMODEM_VERSION = 2;
// Sizes of the name and port texts ModemGetComPortNumberFromRegistry fills.
inline constexpr uint32_t KVMODEM_NAME_SIZE = 256;
inline constexpr uint32_t KVMODEM_PORT_SIZE = 64;
// The event of a data channel's error watch.
inline constexpr uint32_t KVMODEM_EV_ERR = 0x80;

// The error watch of a data channel (the stand-in for an overlapped event
// wait): armed by ModemSetupCommEvent. An error on the descriptor completes
// it; whoever polls the descriptor sees POLLERR and takes the result with
// ModemHandleCommEvent. wakeup, when given, is a kvn::Wakeup the library
// signals when it finds the watch completed.
struct KvModemOverlapped {
    void* wakeup = nullptr;
    uint32_t armed = 0;
    uint32_t eventMask = 0;
};

using PfnModemVersion = int32_t (*)();
using PfnModemSetLog = CLogFile* (*)(CLogFile* log);
using PfnModemLineInitialize = int32_t (*)(LINECALLBACK callback, uint32_t* numDevs, const void* instance);
using PfnModemShutdown = uint8_t (*)();
using PfnModemGetModemList = char** (*)();
using PfnModemGetComPortNumberFromRegistry = uint32_t (*)(uint32_t device, char* name, char* port);
using PfnModemVerifyUsableLine = uint8_t (*)(uint32_t device, uint32_t version, const LINEDEVCAPS* caps);
using PfnModemLineGetDevCaps = LINEDEVCAPS* (*)(LINEDEVCAPS* block, uint32_t device, uint32_t* version);
using PfnModemLineGetAddressCaps = LINEADDRESSCAPS* (*)(LINEADDRESSCAPS* block, uint32_t device, uint32_t address,
                                                        uint32_t version, uint32_t extVersion);
using PfnModemCreateCallParams = uint8_t* (*)(uint8_t* block, const char* origin);
using PfnModemLineOpen = int32_t (*)(uint32_t device, HLINE* line, uint32_t version, uint32_t privileges,
                                     uint32_t mediaModes);
using PfnModemLineMakeCall = int32_t (*)(HLINE line, HCALL* call, const char* destination, const uint8_t* params);
using PfnModemLineAnswer = int32_t (*)(HCALL call);
using PfnModemLineDrop = int32_t (*)(HCALL call, const char* userData, uint32_t size);
using PfnModemLineGetCallID = LINEVARSTRING* (*)(HCALL call);
using PfnModemLineGetCallInfo = LINECALLINFO* (*)(HCALL call);
using PfnModemLineGetCallStatus = LINECALLSTATUS* (*)(LINECALLSTATUS* block, HCALL call);
using PfnModemHangupCall = uint8_t (*)(uint32_t unused1, uint32_t unused2, HLINE line, HCALL call);
using PfnModemStartComm = uint8_t (*)(int fd, KvModemOverlapped* overlapped, uint32_t* mask);
using PfnModemSetupCommEvent = uint8_t (*)(int fd, KvModemOverlapped* overlapped, uint32_t* mask);
using PfnModemHandleCommEvent = uint8_t (*)(int fd, KvModemOverlapped* overlapped, uint32_t mask, uint8_t check);
using PfnModemFreeBuffer = uint8_t (*)(void* block);

namespace kvn::modem {

// Starting sizes of the query loops.
inline constexpr uint32_t kDevCapsSize = 1264;
inline constexpr uint32_t kAddressCapsSize = 1204;
inline constexpr uint32_t kAddressStatusSize = 1088;
inline constexpr uint32_t kCallInfoSize = 1000;
inline constexpr uint32_t kCallStatusSize = 1060;
inline constexpr uint32_t kCallIdSize = 1048;
inline constexpr uint32_t kLineIdSize = 24;

int32_t ModemVersion();
CLogFile* ModemSetLog(CLogFile* log);
int32_t ModemLineInitialize(LINECALLBACK callback, uint32_t* numDevs, const void* instance);
uint8_t ModemShutdown();
char** ModemGetModemList();
uint32_t ModemGetComPortNumberFromRegistry(uint32_t device, char* name, char* port);
uint8_t ModemVerifyUsableLine(uint32_t device, uint32_t version, const LINEDEVCAPS* caps);
LINEDEVCAPS* ModemLineGetDevCaps(LINEDEVCAPS* block, uint32_t device, uint32_t* version);
LINEADDRESSCAPS* ModemLineGetAddressCaps(LINEADDRESSCAPS* block, uint32_t device, uint32_t address, uint32_t version,
                                         uint32_t extVersion);
uint8_t* ModemCreateCallParams(uint8_t* block, const char* origin);
int32_t ModemLineOpen(uint32_t device, HLINE* line, uint32_t version, uint32_t privileges, uint32_t mediaModes);
int32_t ModemLineMakeCall(HLINE line, HCALL* call, const char* destination, const uint8_t* params);
int32_t ModemLineAnswer(HCALL call);
int32_t ModemLineDrop(HCALL call, const char* userData, uint32_t size);
LINEVARSTRING* ModemLineGetCallID(HCALL call);
LINECALLINFO* ModemLineGetCallInfo(HCALL call);
LINECALLSTATUS* ModemLineGetCallStatus(LINECALLSTATUS* block, HCALL call);
uint8_t ModemHangupCall(uint32_t unused1, uint32_t unused2, HLINE line, HCALL call);
uint8_t ModemStartComm(int fd, KvModemOverlapped* overlapped, uint32_t* mask);
uint8_t ModemSetupCommEvent(int fd, KvModemOverlapped* overlapped, uint32_t* mask);
uint8_t ModemHandleCommEvent(int fd, KvModemOverlapped* overlapped, uint32_t mask, uint8_t check);
uint8_t ModemFreeBuffer(void* block);

// A block of at least size bytes with its total size set: the block given
// when its hidden length suffices (cleared), else a new one (the old one
// freed). Null when nothing can be allocated.
void* ModemCheckAndReAllocBuf(void* block, uint32_t size);
// The hidden length of a block, 0 for null.
uint32_t ModemBufferLength(const void* block);

// The descriptor a "comm/datamodem" identifier block holds, or -1.
int CallIdDescriptor(const LINEVARSTRING* id);

// Where the line library is loaded from: "TAPI32.DLL" mapped to its file
// beside this library unless set (tests linking the core directly).
void SetTelephonyLibraryPath(const char* path);

} // namespace kvn::modem
