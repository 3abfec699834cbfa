#pragma once
// Logon messages: the logon request (user id and password each scrambled as
// a run of its own), the logon that also sets a new password, and the logon
// response with its authorization code. Readers give copies; the message
// itself is never changed by reading.
#include "acp/acp_buf.h"
#include "acp/acp_upgrade.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Authorization codes of the logon response.
enum : uint32_t {
    KV_NOTAUTHORIZED = 0,
    KV_AUTHORIZED_NODIALBACK = 1,
    KV_AUTHORIZED_DIALBACK = 2,
    KV_NOTAUTHORIZED_IP_ADDRESS = 3,
    KV_NOTAUTHORIZED_LOCAL_ONLY = 4,
    KV_NOTAUTHORIZED_PASSWORD = 5,
    KV_NOTAUTHORIZED_DUPLICATEUSERID = 6,
    KV_NOTAUTHORIZED_SERVERNOTSUPPORTED = 7,
    KV_NOTAUTHORIZED_USERID = 8,
    KV_NOTAUTHORIZED_ACCOUNTDISABLED = 9,
    KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD = 10,
    KV_NOTAUTHORIZED_PASSWORDCHANGE = 11,
    KV_NOTAUTHORIZED_PRIVILEGE = 12,
    KV_NOTAUTHORIZED_ACCOUNTNAME = 13,
    KV_NOTAUTHORIZED_LOGONFAILURE = 14,
    KV_NOTAUTHORIZED_WRONGPASSWORD = 15,
    KV_NOTAUTHORIZED_PASSWORDEXPIRED = 16,
};

class CAcpLoginRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 36;
    using CAcpBuf::CAcpBuf;

    // Null (and logged) when the user id or the password is empty: "A User ID
    // must be specified." / "A password must be specified.".
    static CAcpLoginRequest* Create(uint32_t hAcp, std::string_view userId, std::string_view password,
                                    std::string_view optionalText, CAcpQueueSet* set = nullptr);

    // False (logged) when the three texts do not fit in the message; the
    // readers below then give empty texts.
    bool IsComplete() const;
    // The unscrambled user id; empty when its length is 0.
    std::string GetUserID() const;
    // The unscrambled password; none when its length is 0.
    std::optional<std::string> GetPassword() const;
    // The third text as it came; none when its length is 0.
    std::optional<std::string> GetOptionalText() const;
};

class CAcpLoginPswRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 40;
    using CAcpBuf::CAcpBuf;

    // Null (and logged) when the user id, the password or the new password
    // is empty ("A new password must be specified."); the fourth text may be
    // empty. Each of the first three is scrambled as a run of its own.
    static CAcpLoginPswRequest* Create(uint32_t hAcp, std::string_view userId, std::string_view password,
                                       std::string_view newPassword, std::string_view optionalText,
                                       CAcpQueueSet* set = nullptr);

    bool IsComplete() const;
    std::string GetUserID() const;
    std::optional<std::string> GetPassword() const;
    std::optional<std::string> GetNewPassword() const;
    std::optional<std::string> GetOptionalText() const;
};

class CAcpLoginResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 36;
    using CAcpBuf::CAcpBuf;

    // lparam = length of the dial-back number.
    static CAcpLoginResponse* Create(uint32_t hAcp, uint32_t authorization, std::string_view dialBackNumber,
                                     uint32_t timeout, uint32_t hUser, CAcpQueueSet* set = nullptr);

    uint32_t GetAuthorization() const { return GetU32(24); }
    uint32_t GetTimeout() const { return GetU32(28); }
    uint32_t GetUserHandle() const { return GetU32(32); }
    bool IsComplete() const;
    std::string GetDialBackNumber() const;
    // The client's reader (acp_client.cpp): a new text the caller owns, or
    // null when lparam is 0 or the text does not fit the message.
    std::unique_ptr<std::string> GetDialbackPhone() const;

    // For clients below version 13 code 6 becomes 0; for clients of version
    // 13 or below the user handle word is taken out (the dial-back number
    // follows at 32).
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
    // The client's upgrade of a response from a server of version 13 or
    // below (acp_old_server.cpp): the dial-back number moves from 32 to 36
    // behind a zero user handle. Dropped when the number does not fit the
    // message or the result would pass maxLength.
    static AcpUpgrade UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t maxLength);
};
