#pragma once
// The message classes of the factory table, as typed views of a CAcpBuf.
// Each class names its fixed part (header plus fixed body fields); its body
// fields, builders and readers, and its version hooks (static UpgradeImage /
// DowngradeImage, see AcpClassRow) are added beside it. A class adds no data
// members: everything it holds lies in the message bytes.
//
// CAcpSvrStatus (ACP_MESSAGE_SVRSTATUSUPDATE) is built directly by its sender
// and rebuilt as a plain CAcpBuf on receipt, so it has no table row.
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"

#include <cstdint>
#include <span>

class CAcpFullScreen : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 48;
    // Room of the largest screen: 3696 cells of 4 bytes behind the fixed part.
    static constexpr uint32_t kMaxCells = 3696;
    static constexpr uint32_t kMaxLength = kFixedPart + kMaxCells * 4;
    using CAcpBuf::CAcpBuf;
};

class CAcpLoginRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 36;
    using CAcpBuf::CAcpBuf;
};

class CAcpPromptRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 60;
    using CAcpBuf::CAcpBuf;
};

class CAcpScriptRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 24;
    using CAcpBuf::CAcpBuf;
};

class CAcpFileRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 40;
    using CAcpBuf::CAcpBuf;
};

class CAcpConnectRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 44;
    using CAcpBuf::CAcpBuf;
};

class CAcpUserOperationRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 56;
    using CAcpBuf::CAcpBuf;
};

class CAcpLoginPswRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 40;
    using CAcpBuf::CAcpBuf;
};

class CAcpConnectResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 44;
    using CAcpBuf::CAcpBuf;
};

class CAcpLoginResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 36;
    using CAcpBuf::CAcpBuf;
};

class CAcpSessionContext : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 52;
    using CAcpBuf::CAcpBuf;
};

class CAcpPromptResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    using CAcpBuf::CAcpBuf;
};

class CAcpFileResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 52;
    using CAcpBuf::CAcpBuf;
};

class CAcpUserOperationResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 56;
    using CAcpBuf::CAcpBuf;
};

class CAcpLogMessageEx : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    using CAcpBuf::CAcpBuf;
};

class CAcpSessionStatus : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 32;
    using CAcpBuf::CAcpBuf;
};

class CAcpScriptStatus : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 64;
    using CAcpBuf::CAcpBuf;
};

class CAcpUserStatus : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 68;
    using CAcpBuf::CAcpBuf;
};

class CAcpTelnetOperation : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 56;
    using CAcpBuf::CAcpBuf;
};

class CAcpSessionList : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    using CAcpBuf::CAcpBuf;
};

class CAcpUserList : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    using CAcpBuf::CAcpBuf;
};

class CAcpKvnMessage : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 60;
    using CAcpBuf::CAcpBuf;
};

class CAcpSvrStatus : public CAcpBuf {
public:
    using CAcpBuf::CAcpBuf;
};

// The fixed part of ACP_OUTPUT_DELTA, built as a plain CAcpBuf.
inline constexpr uint32_t kAcpScreenDeltaFixedPart = 48;

// The factory table, sorted by id.
std::span<const AcpMessageClass> AcpMessageClasses();
