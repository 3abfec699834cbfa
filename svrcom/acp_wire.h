#pragma once
// CAcpWire: the ACP framing of one client connection, with no thread and no
// device. What the client sends is fed in as bytes, split anywhere, and
// comes out as whole messages once their header passed its checks (or as a
// refusal, after which the connection must end); what the client is to be
// sent goes in as a message and comes out as the bytes to write: converted
// for the client's version, compressed when agreed, with the lines the
// connection's log has always shown for each step.
//
// A connection's reader thread (or the loop serving it before logon) does the
// input side; its to-client thread (or that loop) the output side. The two
// share only the client's version and the connect request's mark, which are
// atomics.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class CAcpBuf;

// What the bytes taken so far make.
enum class AcpWireInput {
    More,    // the header or body is not complete yet
    Message, // a whole message is ready (Message())
    Refused, // the header failed its checks: nothing more is read
};

// The longest of a logon request's texts (the id, the password and, with a
// change, the new password), from the length words that open its body: a
// client before logon may not make the server read more than a logon needs.
// 0 for another message or a body too short to hold the words.
uint32_t LongestLogonText(uint32_t msgid, const std::vector<uint8_t>& image);

class CAcpWire {
public:
    static constexpr size_t kWorkAreaSize = 100000;

    CAcpWire();
    ~CAcpWire();
    CAcpWire(const CAcpWire&) = delete;
    CAcpWire& operator=(const CAcpWire&) = delete;

    // ---- What the client sends (one reader) ----
    // Bytes still wanted to complete the current header or body.
    size_t Wanted() const;
    // Whether the bytes wanted are a header's.
    bool InHeader() const { return m_ready || m_length == 0; }
    // Whether bytes of a message have come (a client may not stop there).
    bool InMessage() const { return m_have > 0 && !m_ready; }
    // Room for exactly the bytes wanted, to read into; Commit counts what
    // came. user names the connection's user in the lines (may be empty).
    std::span<uint8_t> Room();
    AcpWireInput Commit(size_t count, const std::string& user = {});
    // Takes bytes from the front of in, up to the end of the next message
    // or of a refused header; in keeps what was not taken.
    AcpWireInput Take(std::span<const uint8_t>& in, const std::string& user = {});
    // The message Commit or Take made, until the next Commit or Take.
    std::span<const uint8_t> Message() const;
    // Drops what came of the current message: the next byte is a header's
    // first (a modem call that was dialled back).
    void Restart();
    bool IsRefused() const { return m_refused; }
    // Bytes of a message not yet complete (0 once it is).
    size_t Partial() const { return m_ready ? 0 : m_have; }

    // ---- Versions (any thread) ----
    int Version() const { return m_version.load(); }
    void SetVersion(int version) { m_version.store(version); }
    bool ConnectRequestSeen() const { return m_connectSeen.load(); }
    void SetConnectRequestSeen() { m_connectSeen.store(true); }

    // ---- Conversions for older clients ----
    // Input side, in place on a received image: false when the message must
    // be dropped. connectionType is the handler's KV_CLIENT_TYPE_; location
    // is asked for only when a message needs it.
    bool Upgrade(std::vector<uint8_t>& image, int connectionType, const std::function<std::string()>& location);
    // Output side: the image to send into area, or false when this client
    // must not get the message.
    bool DowngradeExtended(const CAcpBuf& message, std::vector<uint8_t>& area);
    bool DowngradeImmediate(uint32_t& messageId, uintptr_t& wParam, uintptr_t& lParam);

    // ---- What the client is sent (one writer) ----
    // Downgrades (and compresses) an extended message and releases the
    // reference given; the bytes to write, empty when nothing is sent.
    std::span<const uint8_t> FrameExtended(CAcpBuf* message, bool compress);
    // The 24 bytes of an immediate message, empty when this client must
    // not get it.
    std::span<const uint8_t> FrameImmediate(uint32_t messageId, uintptr_t wParam, uintptr_t lParam);
    // The greeting every ACP client is sent first (hAcp 0x0FFD, with 2 in
    // the high word when the server proposes to compress what it sends).
    std::span<const uint8_t> FrameConnectReady(bool compressionProposed);
    // The lines after the write of what was framed last.
    void ExtendedWritten(bool ok) const;
    void ImmediateWritten(bool ok) const;

private:
    struct Deflater;
    AcpWireInput HeaderCame(const std::string& user);
    AcpWireInput BodyCame(const std::string& user);
    // A version 12 or older client cannot show a user operation's answer:
    // its sender is told.
    static bool NotifyRefusedUserOperation(const CAcpBuf& message);

    // Input (reader): the message so far, its length once its header came
    // (0 before), the bytes that came, whether a message is complete.
    std::vector<uint8_t> m_in;
    uint32_t m_length = 0;
    size_t m_have = 0;
    bool m_ready = false;
    bool m_refused = false;

    std::atomic<int> m_version{0};
    std::atomic<bool> m_connectSeen{false};

    // Output (writer): the work areas grow with the first messages sent.
    std::vector<uint8_t> m_downgradeArea;
    std::vector<uint8_t> m_compressArea;
    std::vector<uint8_t> m_immediate;
    std::unique_ptr<Deflater> m_pDeflater;
    uint32_t m_outId = 0;
    uint32_t m_outSession = 0;
    size_t m_outLength = 0;
};
