#pragma once
// AcpTestClient: a small ACP client for tests of the server side, over any
// connected device (TCP/IP, the local pipe, later serial and modem lines).
// It reads CONNECTREADY, sends the connect and logon requests as a client
// does, and reads the server's messages one at a time, inflating them when
// the connection compresses. Messages read while waiting for another are
// kept in order and can be looked at afterwards. Every wait for the server
// is bounded (ReadLimit): one that runs out fails, saying what it waited for.
#include "device/device.h"
#include "svrcom/read_limit.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace svrcomtest {

// One message from the server: header words and the whole image.
struct AcpReceived {
    uint32_t msgid = 0;
    uint32_t hAcp = 0;
    uint32_t lparam = 0;
    std::vector<uint8_t> image;
    uint32_t U32(size_t offset) const;
};

class AcpTestClient {
public:
    // readLimit bounds each wait for the server (see ReadLimit).
    explicit AcpTestClient(std::unique_ptr<CDevice> device, std::chrono::milliseconds readLimit = kReadLimit);
    ~AcpTestClient();
    AcpTestClient(const AcpTestClient&) = delete;
    AcpTestClient& operator=(const AcpTestClient&) = delete;

    // Reads the CONNECTREADY the server sends first; false on anything else.
    bool ReadConnectReady(std::vector<uint8_t>* bytes = nullptr);
    // Sends a connect request of the version and waits for its answer;
    // returns the result word (1 accepted, 2 refused), 0 on failure.
    uint32_t Connect(uint32_t clientVersion = 18, bool compress = false);
    // Sends a logon request (the texts scrambled as a client does; an empty
    // id or password is sent as an empty text) and waits for the response;
    // returns the authorization code, or -1 when none came.
    int Login(const std::string& userId, const std::string& password);
    // Sends the logon request only; WaitFor(ACP_RESPONSE_LOGINCLIENT) and
    // AuthorizationOf read its answer.
    bool SendLogin(const std::string& userId, const std::string& password);
    static int AuthorizationOf(const AcpReceived& response) { return static_cast<int>(response.U32(24)); }
    // ReadConnectReady, Connect, Login.
    int ConnectAndLogin(const std::string& userId, const std::string& password, uint32_t clientVersion = 18);
    bool SendRaw(const std::vector<uint8_t>& bytes);

    // The next message (kept ones first); false when the connection closed
    // or none came within the read limit.
    bool Next(AcpReceived& message);
    // Reads until a message of the id arrives (others are kept for
    // Received); false when the connection closed first or the read limit
    // passed.
    bool WaitFor(uint32_t msgid, AcpReceived* message = nullptr);
    // Everything read so far, in arrival order (the ones WaitFor returned too).
    const std::vector<AcpReceived>& Received() const { return m_all; }
    // Whether a message of the id has been read.
    bool HasReceived(uint32_t msgid) const;
    // True when the server closes the connection (reads until it does);
    // false when it is still open after the read limit.
    bool WaitClosed();
    CDevice& Device() { return *m_device; }
    uint16_t NextRequestHandle() { return ++m_nRequest; }

private:
    bool ReadExact(uint8_t* into, size_t count);
    bool ReadOne(AcpReceived& message);

    std::unique_ptr<CDevice> m_device;
    bool m_bCompressed = false;
    uint16_t m_nRequest = 0;
    std::deque<AcpReceived> m_kept;
    std::vector<AcpReceived> m_all;
    // Last: its watcher ends before the device goes.
    ReadLimit m_limit;
};

} // namespace svrcomtest
