#pragma once
// CAcp: protocol statics shared by server, client and service: versions,
// request handles and the composition of hAcp, message-number decoding, the
// key-name table, the service-pipe record header and the word-rotation
// scramble.
#include "platform/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct CUserHandleList;

// Reserved session handles (low 16 bits of hAcp).
enum : uint16_t {
    ACP_HSESSION_CLIENTMGR = 4092,  // the client manager of kvclient
    ACP_HSESSION_LINK = 4093,       // the connection (link handler) itself
    ACP_HSESSION_MAIN = 4094,       // the program's main thread
    ACP_HSESSION_NONE = 4095,       // belongs to no session
};

// Request handle the server puts on requests it builds on a connection's
// behalf (high 16 bits of hAcp).
inline constexpr uint16_t ACP_HREQUEST_SERVER = 4095;

// Modifier bits of a key cell and of a keystroke value's high 16 bits.
enum : uint16_t {
    ACP_KEYMOD_ALT = 1,
    ACP_KEYMOD_CTRL = 2,
    ACP_KEYMOD_SHIFT = 4,
};

// Service-pipe record types.
enum : uint32_t {
    KVSVC_SVCTOSVR_READY = 0,
    KVSVC_SVCTOSVR_ID = 1,
    KVSVC_SVCTOSVR_STOP = 2,
    KVSVC_SVCTOSVR_FORCE = 3,
    KVSVC_SVCTOSVR_STATUS = 4,
    KVSVC_SVRTOSVC_ID = 5,
    KVSVC_SVRTOSVC_STATUS = 6,
};

// A key code with its modifier word: one character cell (16-bit character,
// 16-bit attributes).
struct AcpKeyCell {
    uint16_t character = 0;
    uint16_t attributes = 0;
};

// A decoded message-catalogue number.
struct AcpMessageNumber {
    uint32_t component = 0;
    uint32_t level = 0;
    uint32_t sequence = 0;
    bool users = false;  // the users are told too
    bool log = false;    // written to the log
};

// The 20-byte record header of the service pipe.
struct AcpSvcMsgHdr {
    static constexpr size_t kSize = 20;
    static constexpr uint32_t kMagic = 0x5653564B;  // "KVSV" read as a little-endian word

    uint32_t magic = 0;
    uint32_t msglen = 0;
    uint32_t type = 0;
    uint32_t msgver = 0;
    uint32_t hMsg = 0;

    void Write(kvn::ByteWriter& out) const;
    static AcpSvcMsgHdr Read(kvn::ByteReader& in);
};

class CAcp {
public:
    static constexpr uint32_t kAcpVersion = 18;
    static constexpr uint32_t kMinClientVersion = 7;
    static constexpr uint32_t kSvcVersion = 1;
    static constexpr int kKeySlots = 7423;

    static uint32_t GetAcpVersion();
    static uint32_t GetSvcVersion();
    static bool IsSupportedClient(uint32_t clientVersion);
    // The client's check of a server's version (acp_old_server.cpp): true
    // when the server accepted this client (accepted 1) or speaks version 8.
    static bool IsSupportedServer(uint32_t serverVersion, uint32_t accepted);

    // 201, 202, ..., 65535, 200, 201, ...; safe from any thread.
    static uint16_t CreateRequestHandle();
    static uint32_t MakeAcpHandle(uint32_t low, uint32_t high);
    static void SplitAcpHandle(uint32_t hAcp, uint16_t& low, uint16_t& high);

    static AcpMessageNumber DecodeMessageId(uint32_t number);

    // Fills the key tables; once per program, before any key name is read.
    static void InitAcp();
    static bool MapKeyNameToCharInfo(std::string_view name, AcpKeyCell& cell);
    static uint16_t MapKeyNameToAcp(std::string_view name);
    // value: low 16 bits a character, high 16 bits its modifier bits.
    static bool MapAsciiKeyToAcp(uint32_t& value);

    static uint32_t GetNextSvcMessageHandle();
    static bool SetSvcMsgHdr(AcpSvcMsgHdr& hdr, uint32_t type);
    static AcpSvcMsgHdr GetSvcMsgHdr(std::span<const uint8_t> bytes);
    static bool GetSvcMessageName(uint32_t type, std::string& name);

    // Keyless word-rotation scramble of configuration images and logon
    // texts: word i of a run (counted from the run's first byte) is rotated
    // by (i + 1) mod 32 bits; a tail of fewer than 4 bytes is left alone.
    static void ScrambleImage(uint8_t* data, size_t length);
    static void UnscrambleImage(uint8_t* data, size_t length);
    // True when name does not occur at any start position p < n - len(name)
    // of the image (callers pass n = 80 and the archive's root class name).
    static bool IsScrambledImage(const uint8_t* image, size_t imageLength,
                                 std::string_view name, size_t n);

    // The process-wide user-handle list (user_handle_list.cpp): connected
    // users by id, handle and server handle. Every member takes the list's
    // recursive lock for its whole work. A user id list is ids joined by
    // ";" without blanks.
    static bool AddUserHandleListEntry(std::string_view userId, uint32_t hUser, uint32_t hServer,
                                       std::string_view location, std::string_view type);
    // strangerSource: the entry is of a connection that never logged on;
    // its warnings are then a stranger's lines (log/log_line_limiter.h).
    static bool RemoveUserHandleListEntry(uint32_t hUser, uint32_t hServer, std::string_view strangerSource = {});
    static bool SetUserHandleListEntryUserID(uint32_t hUser, uint32_t hServer, std::string_view userId);
    // 0 when no entry matches (ids, locations and types ignore case).
    static uint32_t FindUserHandleGivenID(std::string_view userId, uint32_t hServer);
    static uint32_t FindUserHandleGivenIDLocationType(std::string_view userId, std::string_view location,
                                                      std::string_view type, uint32_t hServer);
    // Empty when no entry matches.
    static std::string FindUserIDGivenHandle(uint32_t hUser, uint32_t hServer);
    // The handle at index, 0 when index is outside the array.
    static uint32_t GetTargetUserHandle(std::span<const uint32_t> handles, size_t index);
    // The ids of the handles in array order joined by ";"; unknown handles
    // are skipped.
    static std::string BuildUserIDList(std::span<const uint32_t> handles, uint32_t hServer);
    // Fills handles with the handles of the listed ids in list order,
    // skipping unknown ids and stopping when the array is full; gives the
    // number written.
    static int BuildUserHandleList(std::string_view userIdList, std::span<uint32_t> handles, uint32_t hServer);
    static int GetCountUserIDList(std::string_view userIdList);
    // Writes the list to the log; false when an entry is broken.
    static bool ValidateUserHandleList(std::string_view title);
    // The client's operations (acp_client.cpp). OEMToAnsi: one character of
    // the OEM code page in the ANSI code page (AnsiToOemChar's reverse table,
    // acp/ansi_oem.h); below 32 only 21 converts (to 167, the section sign),
    // every other control code is false with result unchanged.
    static bool OEMToAnsi(uint32_t character, uint32_t& result);
    // Stores handle at index of the caller's array; false when index lies
    // outside it.
    static bool SetTargetUserHandle(std::span<uint32_t> handles, uint32_t handle, size_t index);

    // Installs list (none to end the list) and deletes the old one.
    static void ReplaceUserHandleList(std::unique_ptr<CUserHandleList> list);
};
