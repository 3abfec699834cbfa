/*
 * Raises catalogue messages. The public functions log their arguments, turn null strings into
 * empty ones and pass the work to ProcessServerMessage or ProcessClientMessage; TellUserMessageEx
 * does its own. All of them go through PrepareMessage first, which finds the text, decodes the
 * number and writes the log line. What is then posted is the number, with the parameter in a heap
 * object when there is one. A successful post hands over the object and the target record; after a
 * failed one the sender still owns them and frees them here.
 */
#include "server/server_messages.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/comm_handler.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/message_catalogue.h"
#include "server/server_app_state.h"

#include <algorithm>
#include <memory>

namespace {

// Byte offsets inside the message object: the number takes the four bytes at 24, and the parameter
// text follows at 28. A reader of the object has to use the same two offsets.
constexpr size_t kNumberOffset = 24;
constexpr size_t kTextOffset = 28;
// The longest parameter text that still fits one message.
constexpr size_t kMaxParameter = AcpHeader::kMaxLength - kTextOffset - 1;

// Catalogue text, formatted, logged when its component is below 30.
bool PrepareMessage(uint32_t number, const std::string& parameter, AcpMessageNumber& decoded)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::PrepareMessage");
    std::string text;
    // A false return leaves decoded unset, so callers must return without looking at it.
    if (!LoadServerMessage(number, text))
        return false;
    decoded = CAcp::DecodeMessageId(number);
    // Formatting is skipped when the level is switched off, as the line would go nowhere.
    if (decoded.log && trace.Enabled(decoded.level)) {
        const std::string line = FormatServerMessage(text, parameter);
        // The line goes in as an argument, not as the format, so a percent sign in a parameter is
        // printed and not interpreted.
        KVN_LOG(decoded.level, "%s", line.c_str());
    }
    return true;
}

// A heap CAcpLogMessageEx: the number and the parameter text with its zero.
CAcpBuf* MakeLogMessageEx(uint32_t msgid, uint32_t number, uint32_t hAcp, const std::string& parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::MakeLogMessageEx");
    // A longer parameter is cut without notice; the log line written earlier still has it whole.
    const size_t n = std::min(parameter.size(), kMaxParameter);
    // The text and its closing zero end the object. For "bob" n is 3, the length is 28 + 3 + 1 =
    // 32 and the lparam, which counts the zero, is 4.
    const auto length = static_cast<uint32_t>(kTextOffset + n + 1);
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(msgid, length, hAcp, static_cast<uint32_t>(n + 1), nullptr, 1);
    if (!msg) {
        KVN_LOG(LOG_ERROR, "ACP Queue element allocation failed.");
        return nullptr;
    }
    msg->SetU32(kNumberOffset, number);
    msg->SetBytes(kTextOffset, std::span(reinterpret_cast<const uint8_t*>(parameter.data()), n));
    msg->SetU8(kTextOffset + n, 0);
    return msg;
}

// A message object with its parameter text to the main thread; freed when
// not taken.
void PostLogToApp(uint32_t number, uint32_t hAcp, const std::string& parameter)
{
    CAcpBuf* msg = MakeLogMessageEx(ACP_MESSAGE_LOGNOTIFYEX, number, hAcp, parameter);
    if (msg && !PostAcpMessage(KVDEST_APP, ACP_MESSAGE_LOGNOTIFYEX, reinterpret_cast<uintptr_t>(msg), 0))
        msg->Release();
}

// The same to the user manager with the record of whom it is for; both are
// freed when not taken.
void PostLogToUsers(uint32_t number, uint32_t hAcp, const std::string& parameter, std::unique_ptr<CMsgTarget> target)
{
    CAcpBuf* msg = MakeLogMessageEx(ACP_MESSAGE_LOGNOTIFYEX, number, hAcp, parameter);
    // The target record needs no care here: its unique_ptr frees it on return.
    if (!msg)
        return;
    // The unique_ptr keeps the record until the post is accepted. By then the receiver may already
    // have deleted it, which does no harm because release() only forgets the pointer.
    if (PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_LOGNOTIFYEX>(msg, target.get())))
        target.release();
    else
        msg->Release();
}

// ACP_MESSAGE_LOGNOTIFY with a target record to the user manager.
void PostTargetNotify(std::unique_ptr<CMsgTarget> target, uint32_t number)
{
    if (PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_LOGNOTIFY>(target.get(), number)))
        target.release();
}

std::unique_ptr<CMsgTarget> MakeTarget(uint32_t hAcp, int kind, const std::string& userId, int value)
{
    auto target = std::make_unique<CMsgTarget>();
    target->m_hAcp = hAcp;
    target->m_nKind = kind;
    target->m_strUserId = userId;
    target->m_nValue = value;
    return target;
}

// Building a std::string from a null pointer is undefined, so null becomes the empty string, which
// the functions above treat as "no parameter" or "no user".
std::string TextOf(const char* s)
{
    return s ? std::string(s) : std::string();
}

bool Finish(bool processed)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::FinishMessage");
    if (!processed)
        KVN_LOG(LOG_STATE, "Message not fully processed.");
    return processed;
}

} // namespace

bool ProcessServerMessage(int kind, uint32_t number, uint32_t hAcp, const std::string& parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::ProcessServerMessage");
    AcpMessageNumber decoded;
    if (!PrepareMessage(number, parameter, decoded))
        return false;
    // Tested after PrepareMessage, so a message raised while the window closes is still logged and
    // counts as processed, but nothing is posted.
    if (IsCloseRequested())
        return true;
    // Without a parameter, handle and number fit into the two values of a post and no object is
    // needed. With one, the main thread and the user manager each get an object of their own,
    // because each receiver releases what it gets.
    if (parameter.empty()) {
        PostAcpMessage(KVDEST_APP, ACP_MESSAGE_LOGNOTIFY, hAcp, number);
        if (decoded.users)
            PostTargetNotify(MakeTarget(hAcp, kind, {}, 0), number);
    } else {
        PostLogToApp(number, hAcp, parameter);
        if (decoded.users)
            PostLogToUsers(number, hAcp, parameter, MakeTarget(hAcp, kind, {}, 0));
    }
    return true;
}

bool ProcessClientMessage(CCommHandler* handler, const std::string& userId, uint32_t number, uint32_t hAcp,
                          const std::string& parameter, int value)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::ProcessClientMessage");
    AcpMessageNumber decoded;
    if (!PrepareMessage(number, parameter, decoded))
        return false;
    // A number that is not for users ends here, logged at most, and that counts as success.
    if (!decoded.users)
        return true;
    const int kind = userId.empty() ? CMsgTarget::KIND_CLIENT : CMsgTarget::KIND_CLIENT_USER;
    if (parameter.empty()) {
        // A known connection is reached through its handler directly, without the user manager and
        // without a target record.
        if (handler)
            handler->PostImmediateMessageToHandler(ACP_MESSAGE_LOGNOTIFYCLIENT, hAcp, number);
        else
            PostTargetNotify(MakeTarget(hAcp, kind, userId, value), number);
        return true;
    }
    if (!handler) {
        PostLogToUsers(number, hAcp, parameter, MakeTarget(hAcp, kind, userId, value));
        return true;
    }
    CAcpBuf* msg = MakeLogMessageEx(ACP_MESSAGE_LOGNOTIFYCLIENTEX, number, hAcp, parameter);
    if (!msg)
        return true;
    // Replaces the session part of the handle and keeps the rest: 0x00120003 becomes 0x00120FFE.
    // The post without a parameter above passes the handle on unchanged.
    msg->SetSessionHandle(KV_HACP_APPLICATION);
    if (!handler->PostExtendedMessageToHandler(ACP_MESSAGE_LOGNOTIFYCLIENTEX, msg))
        msg->Release();
    // True even when the handler refused the object: the result says only that the number has a
    // text.
    return true;
}

bool LogServerMessage(uint32_t number, uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogServerMessage");
    KVN_LOG(LOG_STATE, "nIDP: %d hAcp: %x", number, hAcp);
    return Finish(ProcessServerMessage(CMsgTarget::KIND_SERVER, number, hAcp, {}));
}

bool LogServerMessageEx(uint32_t number, uint32_t hAcp, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogServerMessageEx");
    KVN_LOG(LOG_STATE, "nIDP: %d hAcp: %x lpszParm: %s", number, hAcp, parameter ? parameter : "");
    return Finish(ProcessServerMessage(CMsgTarget::KIND_SERVER, number, hAcp, TextOf(parameter)));
}

bool LogClientMessage(const char* userId, uint32_t number, uint32_t hAcp, int value)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogClientMessage");
    KVN_LOG(LOG_STATE, "lpszUserID: %s nIDP: %d hAcp: %x", userId ? userId : "", number, hAcp);
    return Finish(ProcessClientMessage(nullptr, TextOf(userId), number, hAcp, {}, value));
}

bool LogClientMessageEx(const char* userId, uint32_t number, uint32_t hAcp, const char* parameter, int value)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogClientMessageEx");
    KVN_LOG(LOG_STATE, "lpszUserID: %s nIDP: %d hAcp: %x lpszParm: %s", userId ? userId : "", number, hAcp,
            parameter ? parameter : "");
    return Finish(ProcessClientMessage(nullptr, TextOf(userId), number, hAcp, TextOf(parameter), value));
}

bool LogClientMessageEx(CCommHandler* handler, uint32_t number, uint32_t hAcp, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogClientMessageEx");
    KVN_LOG(LOG_STATE, "CCommHandler: %p nIDP: %d hAcp: %x lpszParm: %s", static_cast<void*>(handler), number,
            hAcp, parameter ? parameter : "");
    return Finish(ProcessClientMessage(handler, {}, number, hAcp, TextOf(parameter), 0));
}

// Does not look at decoded.users, so a number that LogClientMessageEx would only log still reaches
// the user. Without a user id the message is logged and nothing is sent, which is still a success.
// An empty parameter travels as an object too, holding just the closing zero.
bool TellUserMessageEx(const char* userId, uint32_t number, uint32_t hAcp, const char* parameter, int value)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::TellUserMessageEx");
    KVN_LOG(LOG_STATE, "lpszUserID: %s nIDP: %d hAcp: %x lpszParm: %s", userId ? userId : "", number, hAcp,
            parameter ? parameter : "");
    AcpMessageNumber decoded;
    const std::string text = TextOf(parameter);
    if (!PrepareMessage(number, text, decoded))
        return Finish(false);
    if (userId && *userId)
        PostLogToUsers(number, hAcp, text, MakeTarget(hAcp, CMsgTarget::KIND_CLIENT_USER, userId, value));
    return true;
}

bool ServerStatusUpdate(uint32_t hAcp, CCommHandler* handler)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::ServerStatusUpdate");
    // The handler is read once into a local, so a reset to null on another thread cannot fall
    // between the test and the call.
    if (ServerStatusUpdateHandler update = GetServerStatusUpdateHandler())
        update(hAcp, handler);
    return true;
}
