#pragma once
// Messages about the logged-on users: the user list, one user's status
// change, and the user operations one user applies to others (log a user
// off, send a text message), with their conversions for older clients.
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_upgrade.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Client states of a user (KV_CONNECTNOTREADY 0 to KV_EDITINGSERVERCONFIG 12).
enum : uint32_t {
    KV_CONNECTNOTREADY = 0,
    KV_EDITINGSERVERCONFIG = 12,
};

// Operations of a user operation message.
enum enumUserOp : uint32_t {
    KV_USER_DISCONNECT = 1,
    KV_USER_SENDMESSAGE = 5,
};

// One user of a user list: a 216-byte entry on the wire. Texts longer than
// their fields are cut to the field width.
struct AcpUserContext {
    static constexpr size_t kSize = 216;
    static constexpr size_t kIdWidth = 32;
    static constexpr size_t kLocationWidth = 32;
    static constexpr size_t kNameWidth = 32;
    static constexpr size_t kGroupWidth = 64;

    std::string userId;
    uint32_t hUser = 0;
    // 1 modem, 2 serial, 3 TCP/IP, 4 local, 5 telnet; 0 for receivers that
    // may not see it.
    uint32_t connectKind = 0;
    uint32_t clientState = 0;
    double logonTime = 0;  // day count, see acp_date.h
    std::string location;
    std::string firstName;
    std::string lastName;
    std::string group;

    void Write(kvn::ByteWriter& out) const;
    static AcpUserContext Read(kvn::ByteReader& in);
};

// ACP_MESSAGE_USERLIST: lparam = number of entries, offset 24 reserved, the
// 216-byte entries from offset 28.
class CAcpUserList : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    using CAcpBuf::CAcpBuf;

    // Room for nUsers zeroed entries, lparam 0; null without storage or when
    // the list would not fit a message.
    static CAcpUserList* Create(uint32_t hAcp, uint32_t nUsers, CAcpQueueSet* set = nullptr, int32_t refCount = 1);
    // Writes the entry behind the last one; false when the list is full.
    bool AddUserContext(const AcpUserContext& user);
    // Entry i; false when i is not below the count or the entry lies beyond
    // the message.
    bool GetUserContext(uint32_t i, AcpUserContext& user) const;
    uint32_t GetCount() const { return lparam; }
    // The client's writer (acp_client.cpp): entry i replaced; false when i
    // is not below the count or the entry lies beyond the message.
    bool ReplaceUserContext(uint32_t i, const AcpUserContext& user);

    // Version 13 and 14: 212-byte entries with the logon time in seconds
    // since 1970; 12 and below: 96-byte entries of id, handle, kind, state,
    // logon time and location.
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
    // The client's upgrade of a list from a server of version 14 or below
    // (acp_old_server.cpp): 96-byte entries (a state of 0 becomes 3) or
    // 212-byte entries (the time in seconds becomes a date) widen to 216
    // bytes. Dropped when the count claims more entries than the message
    // holds or the result would pass maxLength.
    static AcpUpgrade UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t maxLength);
};

// ACP_MESSAGE_USRSTATUSUPDATE, 68 bytes: one user's change.
class CAcpUserStatus : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 68;
    static constexpr size_t kLocationWidth = 32;
    enum : uint32_t { ADDUSR = 1, DELETEUSR = 2, UPDATEUSR = 3 };
    using CAcpBuf::CAcpBuf;

    // hAcp is the main thread's (4094) with request handle 4095 unless the
    // caller gives another; refCount is the number of users it goes to.
    static CAcpUserStatus* Create(uint32_t hAcp, uint32_t hUser, uint32_t updateCode, uint32_t clientState,
                                  std::string_view location, CAcpQueueSet* set = nullptr, int32_t refCount = 1);
    uint32_t GetUserHandle() const { return GetU32(24); }
    uint32_t GetClientState() const { return GetU32(28); }
    std::string GetLocation() const { return GetFixedText(32, kLocationWidth); }
    uint32_t GetUpdateCode() const { return GetU32(64); }

    // Version 12 and below: 72 bytes, the update code not carried.
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
    // The client's upgrade from a server of version 12 or below
    // (acp_old_server.cpp): state 9 gets update code 2.
    static AcpUpgrade UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion);
};

// The layout both user operation messages share: operation, requesting
// user, target handles, request time, message handle, then the handles and
// the text; lparam = text length.
class CAcpUserOperation : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 56;
    // Text of an empty send-message text.
    static constexpr const char* kNoText = "No SendMessageText defined";
    using CAcpBuf::CAcpBuf;

    uint32_t GetOperation() const { return GetU32(24); }
    uint32_t GetRequestingUser() const { return GetU32(28); }
    uint32_t GetCountTargetUsers() const { return GetU32(32); }
    double GetRequestTime() const { return GetF64(40); }
    uint32_t GetMessageHandle() const { return GetU32(48); }
    // Copies the target handles into handles; gives their count, or -1 when
    // they are more than handles holds or lie beyond the message.
    int GetTargetUsers(std::span<uint32_t> handles) const;
    // All target handles; empty when they lie beyond the message.
    std::vector<uint32_t> GetTargetUserVector() const;
    // The text behind the handles; kNoText when it is empty or does not fit.
    std::string GetSendMessageText() const;

protected:
    static CAcpBuf* Build(uint32_t msgid, uint32_t hAcp, uint32_t op, uint32_t hRequestingUser,
                          std::span<const uint32_t> targets, std::string_view text, double time,
                          uint32_t hMessage, CAcpQueueSet* set, int32_t refCount);
};

// ACP_REQUEST_USEROPERATION: from a client or the telnet front end.
class CAcpUserOperationRequest : public CAcpUserOperation {
public:
    using CAcpUserOperation::CAcpUserOperation;

    static CAcpUserOperationRequest* Create(uint32_t hAcp, uint32_t op, uint32_t hRequestingUser,
                                            std::span<const uint32_t> targets, std::string_view text,
                                            double time, uint32_t hMessage, CAcpQueueSet* set = nullptr,
                                            int32_t refCount = 1);
    // Writes the handles at 56 and sets the count; false when the storage
    // cannot hold them (the message is unchanged). The text behind the old
    // handles is not moved: set it again.
    bool SetTargetUsers(std::span<const uint32_t> handles);
    // Writes the text behind the handles, sets lparam and cbLength; false
    // when the storage cannot hold it.
    bool SetSendMessageText(std::string_view text);

    // A request of a version-13 client carried user id texts where handles
    // travel now: 28 the length of the requesting id, 32 the length of the
    // ";"-joined target ids, then the requesting id, the target ids and the
    // text from 56. Builds the current form; the requesting user is the
    // connection's own (ownLocation, ownType) when it matches, else any user
    // of that id. False drops the request.
    static bool UpgradeFromVersion13(std::vector<uint8_t>& image, std::string_view ownLocation,
                                     std::string_view ownType);
    static bool UpgradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);

    // The client's side (acp_old_server.cpp). The targets' user ids of the
    // server hServer joined with ";".
    std::string GetTargetUserIDList(uint32_t hServer) const;
    // The version-13 form of this request for a server of version 13, built
    // in area (the message stays as it is) and never released; null when
    // the requesting user's id is unknown, the request's lengths do not fit
    // or the copy would not fit area.
    CAcpBuf* DowngradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t hServer) const;
};

// ACP_RESPONSE_USEROPERATION: a send-message operation delivered to one
// target.
class CAcpUserOperationResponse : public CAcpUserOperation {
public:
    // The catalogue message the requesting user gets when a target's client
    // cannot take send-message operations (version 12 and below).
    static constexpr uint32_t kNotSupportedMessage = 32606;
    using CAcpUserOperation::CAcpUserOperation;

    static CAcpUserOperationResponse* Create(uint32_t hAcp, uint32_t op, uint32_t hRequestingUser,
                                             std::span<const uint32_t> targets, std::string_view text,
                                             double time, uint32_t hMessage, CAcpQueueSet* set = nullptr,
                                             int32_t refCount = 1);
    // The targets' user ids (of the server hServer; 0 in the server) joined
    // with ";".
    std::string GetTargetUserIDList(uint32_t hServer = 0) const;
    // The request time as local date-and-time text; empty when not set.
    std::string GetTimeOfResponse() const;

    // Version 13: rebuilt with user id texts (sent unchanged when the
    // requesting user's id is unknown); 12 and below: not sent.
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);

    // The client's upgrade of a response from a server of version 13
    // (acp_old_server.cpp): user id texts become handles of the server
    // hServer; the requesting user is hRequestingUser, or looked up by id
    // when that is 0. Dropped (after the requesting user's handle has been
    // stored at 28, when it was found) when the requesting user is unknown,
    // the target list is empty, the lengths do not fit or the result would
    // pass maxLength.
    static AcpUpgrade UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t hServer,
                                     uint32_t hRequestingUser, uint32_t maxLength);
};
