/*
 * Maps each message id that has its own construction to the row describing its class, and finds
 * rows by binary search. The rows have to stay in ascending id order, because a row out of place
 * can make the search miss ids that are in the table.
 */
#include "acp/acp_messages.h"

#include <algorithm>

namespace {

// A screen update: a plain message whose five words at 28 to 44 start at 0.
CAcpBuf* ConstructScreenDelta(void* storage, uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam,
                              CAcpQueueSet* set, int32_t refCount)
{
    CAcpBuf* message = ::new (storage) CAcpBuf(msgid, cbLength, hAcp, lparam, set, refCount);
    // The last word starts at 44 and ends at 48, which is the fixed part given in the table row.
    for (size_t offset = 28; offset <= 44; offset += 4)
        message->SetU32(offset, 0);
    return message;
}

// A new row goes in at the place its id sorts to, not at the end. The ACP_OUTPUT_DELTA row is
// written out by hand because it builds a plain CAcpBuf and has no class to derive a row from. Two
// ids share CAcpLogMessageEx.
constexpr AcpMessageClass kClasses[] = {
    AcpClassRow<CAcpFullScreen>(ACP_OUTPUT_FULLSCREEN, "CAcpFullScreen"),
    {ACP_OUTPUT_DELTA, "CAcpBuf", kAcpScreenDeltaFixedPart, &ConstructScreenDelta, nullptr, nullptr},
    AcpClassRow<CAcpLoginRequest>(ACP_REQUEST_LOGINCLIENT, "CAcpLoginRequest"),
    AcpClassRow<CAcpPromptRequest>(ACP_REQUEST_KVNPROMPT, "CAcpPromptRequest"),
    AcpClassRow<CAcpScriptRequest>(ACP_REQUEST_STARTSCRIPT, "CAcpScriptRequest"),
    AcpClassRow<CAcpFileRequest>(ACP_REQUEST_FILETRANSFER, "CAcpFileRequest"),
    AcpClassRow<CAcpConnectRequest>(ACP_REQUEST_CONNECTCLIENT, "CAcpConnectRequest"),
    AcpClassRow<CAcpUserOperationRequest>(ACP_REQUEST_USEROPERATION, "CAcpUserOperationRequest"),
    AcpClassRow<CAcpLoginPswRequest>(ACP_REQUEST_LOGINPSWCLIENT, "CAcpLoginPswRequest"),
    AcpClassRow<CAcpConnectResponse>(ACP_RESPONSE_CONNECTCLIENT, "CAcpConnectResponse"),
    AcpClassRow<CAcpLoginResponse>(ACP_RESPONSE_LOGINCLIENT, "CAcpLoginResponse"),
    AcpClassRow<CAcpSessionContext>(ACP_RESPONSE_SELECTSESSION, "CAcpSessionContext"),
    AcpClassRow<CAcpPromptResponse>(ACP_RESPONSE_KVNPROMPT, "CAcpPromptResponse"),
    AcpClassRow<CAcpFileResponse>(ACP_RESPONSE_FILETRANSFER, "CAcpFileResponse"),
    AcpClassRow<CAcpUserOperationResponse>(ACP_RESPONSE_USEROPERATION, "CAcpUserOperationResponse"),
    AcpClassRow<CAcpLogMessageEx>(ACP_MESSAGE_LOGNOTIFYEX, "CAcpLogMessageEx"),
    AcpClassRow<CAcpLogMessageEx>(ACP_MESSAGE_LOGNOTIFYCLIENTEX, "CAcpLogMessageEx"),
    AcpClassRow<CAcpSessionStatus>(ACP_MESSAGE_SESSTATUSUPDATE, "CAcpSessionStatus"),
    AcpClassRow<CAcpScriptStatus>(ACP_MESSAGE_SCRSTATUSUPDATE, "CAcpScriptStatus"),
    AcpClassRow<CAcpUserStatus>(ACP_MESSAGE_USRSTATUSUPDATE, "CAcpUserStatus"),
    AcpClassRow<CAcpTelnetOperation>(ACP_MESSAGE_TELNETOPERATION, "CAcpTelnetOperation"),
    AcpClassRow<CAcpSessionList>(ACP_MESSAGE_SESSIONLIST, "CAcpSessionList"),
    AcpClassRow<CAcpUserList>(ACP_MESSAGE_USERLIST, "CAcpUserList"),
    AcpClassRow<CAcpKvnMessage>(ACP_MESSAGE_KVNMSG, "CAcpKvnMessage"),
};

} // namespace

// The span refers to a constant table and stays valid for the whole run.
std::span<const AcpMessageClass> AcpMessageClasses()
{
    return kClasses;
}

const AcpMessageClass* FindAcpMessageClass(uint32_t msgid)
{
    // The search stops at the first id not below msgid, which may be the next larger one or the
    // end, so the id is compared again. Null means that the id has no row.
    const auto* it = std::lower_bound(std::begin(kClasses), std::end(kClasses), msgid,
                                      [](const AcpMessageClass& row, uint32_t id) { return row.msgid < id; });
    return it != std::end(kClasses) && it->msgid == msgid ? it : nullptr;
}
