#pragma once
// CTn3270TestHost: a scripted TN3270E host for tests. It listens on
// 127.0.0.1 (a port from the system), accepts one client, agrees TN3270E
// (device type as the client asks, no functions unless told to agree the
// ones asked for), then sends the records a
// test gives it and keeps what the client sends. Every wait is bounded.
#include <cstdint>
#include <string>
#include <vector>

class CTn3270TestHost {
public:
    using Bytes = std::vector<uint8_t>;

    CTn3270TestHost();
    ~CTn3270TestHost();
    CTn3270TestHost(const CTn3270TestHost&) = delete;
    CTn3270TestHost& operator=(const CTn3270TestHost&) = delete;

    // Listening port, 0 when listening failed.
    int Port() const { return m_port; }
    // Accepts the client and negotiates TN3270E; false on a timeout or a
    // client that does not take TN3270E.
    bool AcceptAndNegotiate(int timeoutMs);
    // Agrees every function the client asks for instead of none (for a
    // client that takes only its own list back). Set before the accept.
    void AgreeRequestedFunctions(bool on) { m_agreeFunctions = on; }
    // The device type the client asked for.
    const std::string& DeviceType() const { return m_deviceType; }
    // One 3270-DATA record: header (the host's sequence number), the bytes
    // with 0xFF doubled, IAC EOR. The framed bytes are returned.
    Bytes SendRecord(const Bytes& data);
    // The next record from the client (header included, 0xFF undoubled,
    // IAC EOR removed); false on a timeout.
    bool ReceiveRecord(Bytes* record, int timeoutMs);
    // The record framed as SendRecord frames it.
    static Bytes Frame(const Bytes& data, uint16_t sequence);

private:
    bool Fill(int timeoutMs);
    bool SendRaw(const Bytes& bytes);

    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    uint16_t m_sequence = 0;
    bool m_agreeFunctions = false;
    std::string m_deviceType;
    Bytes m_in; // received, not yet taken
};
