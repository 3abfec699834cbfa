#pragma once
// The prompt exchange: a REXX script asks users for an answer
// (ACP_REQUEST_KVNPROMPT) and the first answer (ACP_RESPONSE_KVNPROMPT)
// goes back to the asking script's thread.
#include "acp/acp.h"
#include "acp/acp_buf.h"

#include <cstdint>
#include <string>
#include <string_view>

// Target kinds of a prompt request.
enum : uint32_t {
    ACP_PROMPT_NAMED_USER = 0,
    ACP_PROMPT_ALL_RESPONDERS = 1,  // every logged-on user allowed to respond to client messages
};

// Reply kinds of a prompt response.
enum : uint32_t {
    ACP_PROMPT_ANSWERED = 0,
    ACP_PROMPT_CANCELLED = 1,
    ACP_PROMPT_TIMEDOUT = 2,
    ACP_PROMPT_NOUSER = 3,  // made by the server when nobody can be asked
};

class CAcpPromptRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 60;
    static constexpr size_t kUserIdWidth = 24;

    CAcpPromptRequest(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam, CAcpQueueSet* set,
                      int32_t refCount);

    // hAcp = hSession with a new request handle; lparam = length of the
    // first text; cbLength = 60 + both texts rounded up to 4, the padding
    // zero. A target user id longer than 24 bytes is cut to 24.
    static CAcpPromptRequest* CreateAcpPromptRequest(uint32_t scriptThreadId, std::string_view firstText,
                                                     std::string_view question, uint32_t timeout,
                                                     uint32_t targetKind, std::string_view targetUserId,
                                                     uint16_t hSession = ACP_HSESSION_MAIN,
                                                     CAcpQueueSet* set = nullptr);

    uint32_t GetScriptThreadId() const { return GetU32(24); }
    uint32_t GetTimeout() const { return GetU32(28); }
    uint32_t GetTargetKind() const { return GetU32(32); }
    std::string GetTargetUserId() const { return GetFixedText(36, kUserIdWidth); }
    bool IsComplete() const;
    // The asking script's text (lparam bytes at 60).
    std::string GetFirstText() const;
    // The question: from behind the first text to the first zero byte or
    // the end of the message.
    std::string GetQuestion() const;
};

class CAcpPromptResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    using CAcpBuf::CAcpBuf;

    // The response (the name is the one the protocol has always used for its
    // builder). Kind 1 (cancelled) never carries text. lparam = answer length.
    static CAcpPromptResponse* CreateAcpPromptRequest(uint32_t hAcp, std::string_view answer, uint32_t replyKind,
                                                      CAcpQueueSet* set = nullptr);

    uint32_t GetReplyKind() const { return GetU32(24); }
    bool IsComplete() const;
    std::string GetAnswer() const;
};
