#pragma once
// Session messages: the context answering a session selection, the list of
// sessions a user may see, the notice that a session has come up, and the
// telnet operations of telnet and TN3270 sessions.
#include "acp/acp_buf.h"
#include "acp/acp_upgrade.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Keypads of a session context, chosen by the session from its emulation.
enum : uint32_t {
    GLASS_TELNET_KEYPAD = 1,
    GLASS_SERIAL_KEYPAD = 7,
    HP2392_SERIAL_KEYPAD = 8,
    TANDEM_SERIAL_KEYPAD = 9,
    VT100_REXX_KEYPAD = 14,
    ACP3270_KEYPAD = 15,
    ACPTN3270_KEYPAD = 16,
    ACP3151_SERIAL_KEYPAD = 17,
};

// Telnet operations.
enum : uint32_t {
    KV_TELNET_CONNECT = 1,
    KV_TELNET_CONNECTFAILED = 2,
    KV_TELNET_RECONNECT = 3,
    KV_TELNET_RECONNECTFAILED = 4,
    KV_TELNET_DISCONNECT = 5,
    KV_TELNET_DISCONNECTFAILED = 6,
    KV_TELNET_SCREENSIZE = 7,
    KV_TELNET_SCREENSIZEFAILED = 8,
    KV_TELNET_PROTOCOL = 9,
    KV_TELNET_PROTOCOLFAILED = 10,
    KV_TELNET_ECHO = 11,
    KV_TELNET_ECHOFAILED = 12,
};

class CAcpSessionContext : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 52;

    CAcpSessionContext(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam, CAcpQueueSet* set,
                       int32_t refCount);

    // An available session of `cells` cells: 132 columns for 3696 cells,
    // else 80, rows = cells / columns. An unavailable one carries zeros and
    // keypad 7.
    static CAcpSessionContext* Create(uint32_t hAcp, bool available, uint32_t cells, uint32_t keypad,
                                      CAcpQueueSet* set = nullptr);

    bool IsAvailable() const { return GetU32(24) == 1; }
    uint32_t GetRows() const { return GetU32(36); }
    uint32_t GetCols() const { return GetU32(40); }
    bool IsReadOnly() const { return GetU8(44) != 0; }
    // Set by the connection just before sending, from the user's rights.
    void SetReadOnly(bool readOnly) { SetU8(44, readOnly ? 1 : 0); }
    uint32_t GetKeypad() const { return GetU32(48); }

    // Clients of version 15 or below get 48 bytes: the keypad moves to 44.
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
    // The client's upgrade of a context that is not 52 bytes long
    // (acp_old_server.cpp): a 48-byte one gets its keypad back at 48; any
    // other length is left unchanged.
    static AcpUpgrade UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion);
};

class CAcpSessionList : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    static constexpr size_t kMaxName = 64;
    // Handle, type, a name of up to 64 characters and its zero byte.
    static constexpr uint32_t kEntryRoom = 8 + kMaxName + 1;
    using CAcpBuf::CAcpBuf;

    // An empty list (cbLength 28, lparam 0) with room for `sessions` entries.
    static CAcpSessionList* Create(uint32_t hAcp, uint32_t sessions, CAcpQueueSet* set = nullptr);
    // Appends an entry, the name cut to 64 characters (and at a zero byte).
    // False, and nothing written, when the list has no room left.
    bool AddSession(uint32_t hSession, std::string_view name, uint32_t type);
    // Entry i, found by walking from the first; false when i is not below
    // the entry count or the entries end before it inside cbLength.
    bool GetSession(uint32_t index, uint32_t& hSession, std::string& name, uint32_t& type) const;

    // Clients of version 14 or below get entries without the type word, and
    // no entries of emulation type 9 (3151) or 10 (TN3270E). Entry types are
    // the sessions' emulation types (EMUL_TYPE_* of the emulator contract).
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
    // The client's upgrade of a list from a server of version 14 or below
    // (acp_old_server.cpp): every entry gets type 0. Dropped when the count
    // claims more entries than the message holds, a name is not terminated
    // inside it, or the result would pass maxLength.
    static AcpUpgrade UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t maxLength);
};

class CAcpSessionStatus : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 32;
    static constexpr uint32_t kStarted = 1;  // started and selectable

    CAcpSessionStatus(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam, CAcpQueueSet* set,
                      int32_t refCount);

    // lparam = length of the name.
    static CAcpSessionStatus* Create(uint32_t hAcp, uint32_t hSession, std::string_view name,
                                     uint32_t status = kStarted, CAcpQueueSet* set = nullptr, int32_t refCount = 1);

    uint32_t GetSessionHandle() const { return GetU32(24); }
    uint32_t GetStatus() const { return GetU32(28); }
    bool IsComplete() const;
    std::string GetName() const;
};

class CAcpTelnetOperation : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 56;
    static constexpr uint32_t kDefaultPort = 23;
    using CAcpBuf::CAcpBuf;

    // The name area (lparam bytes at 56) holds the host name, then "," and
    // the LU name when there is one, zero-filled to host + LU + 2 bytes.
    // The reference count is kept in the sender-private word at 52; the
    // word at 48 stays 0 (no address of this process goes on the wire).
    static CAcpTelnetOperation* Create(uint32_t hAcp, uint32_t operation, std::string_view hostName,
                                       std::string_view luName, uint32_t port, uint32_t firstValue,
                                       uint32_t secondValue, uint32_t emulationType, uint8_t flag,
                                       CAcpQueueSet* set = nullptr, int32_t refCount = 1);

    uint32_t GetOperation() const { return GetU32(24); }
    uint32_t GetPort() const { return GetU32(28); }
    uint32_t GetFirstValue() const { return GetU32(32); }
    uint32_t GetSecondValue() const { return GetU32(36); }
    uint32_t GetEmulationType() const { return GetU32(40); }
    uint8_t GetFlag() const { return GetU8(44); }
    bool IsComplete() const;
    // The name area up to the first ",", or all of it.
    std::string GetHostName() const;
    // After the first ","; empty without one.
    std::string GetLUName() const;

private:
    std::string NameArea() const;
};
