#pragma once
// The host's side of the service pipe's records: the messages it sends
// (READY, ID, STOP, FORCE), the reading of one whole message from the
// server into the 100-byte buffer, and the fields of the server's ID and
// STATUS. A header whose magic, version or length the buffer cannot take
// is a failed read: nothing past the buffer is read.
#include "acp/acp.h"
#include "device/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvn::svc {

inline constexpr const char* kServicePipeName = "KVSVRSVC_PIPE";
inline constexpr size_t kServiceRecordSize = 100;
using ServiceRecord = std::array<uint8_t, kServiceRecordSize>;

// The server's statuses (eStatus), the status popup's of the same number.
enum : uint32_t {
    SVR_UNKNOWN = 0,
    SVR_BOUND = 1,
    SVR_STARTING = 2,
    SVR_RUNNINGOK = 3,
    SVR_RUNNINGERR = 4,
    SVR_CLOSING = 5,
    SVR_STOPPING = 6,
    SVR_STOPPED = 7,
    SVR_FAILED = 8,
};

// READY with the host's service-pipe version (24 bytes).
std::vector<uint8_t> BuildReadyMessage();
// ID: the host's version, flags 0, connect result 0 (32 bytes).
std::vector<uint8_t> BuildIdMessage();
// STOP, or FORCE when force (20 bytes, header only).
std::vector<uint8_t> BuildStopMessage(bool force);

// Writes the whole message; false when the device took less.
bool WriteServiceMessage(CDevice& device, std::span<const uint8_t> message);

// Reads one message: its msglen, or 0 on failure. A read that returns
// nothing with KV_DEVICE_NO_DATA is repeated; a header the buffer cannot
// take leaves KV_DEVICE_INVALID_PARAMETER in the device's last error.
size_t ReadMessageFromServer(CDevice& device, ServiceRecord& buffer);

// The header of a message read.
AcpSvcMsgHdr ServiceHeader(const ServiceRecord& buffer);
// The body words of the server's ID (version, flags, connect result) and
// STATUS (status, info).
struct ServerId {
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t connectRet = 0;
};
ServerId ReadServerId(const ServiceRecord& buffer);
struct ServerStatus {
    uint32_t status = 0;
    uint32_t info = 0;
};
ServerStatus ReadServerStatus(const ServiceRecord& buffer);

} // namespace kvn::svc
