// The operations of the message classes and statics that only the client
// uses: its connect request, the dial-back number of a logon response, a user
// list entry replaced, the send-message dialog's handle array, the OEM to
// ANSI conversion and the client's searches of a request-binding list.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_fit.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_user.h"
#include "acp/acp_request_bind_list.h"
#include "acp/ansi_oem.h"
#include "log/trace.h"

namespace {

// The code pages and locale the client reports (the machine's OEM and ANSI
// pages and the user's default locale, as kvclient runs them).
constexpr uint32_t kClientOemCodePage = 437;
constexpr uint32_t kClientAnsiCodePage = 1252;
constexpr uint32_t kClientLocale = 0x0409;

} // namespace

bool CAcp::OEMToAnsi(uint32_t character, uint32_t& result)
{
    if (character < 32) {
        if (character != 21)
            return false;
        result = 167;
        return true;
    }
    if (character > 0xFF)
        return false;
    result = OemToAnsiChar(static_cast<uint8_t>(character));
    return true;
}

bool CAcp::SetTargetUserHandle(std::span<uint32_t> handles, uint32_t handle, size_t index)
{
    if (index >= handles.size())
        return false;
    handles[index] = handle;
    return true;
}

CAcpConnectRequest* CAcpConnectRequest::Create(uint32_t hAcp, CAcpQueueSet* set, int32_t refCount)
{
    CAcpConnectRequest* request = static_cast<CAcpConnectRequest*>(CreateByMessageId(
        ACP_REQUEST_CONNECTCLIENT, kFixedPart, hAcp, CAcp::GetAcpVersion(), set, refCount));
    if (!request)
        return nullptr;
    request->SetU32(24, kClientOemCodePage);
    request->SetU32(28, kClientAnsiCodePage);
    request->SetU32(32, kClientLocale);
    request->SetU32(36, 0);
    request->SetU32(40, 0);
    return request;
}

std::unique_ptr<std::string> CAcpLoginResponse::GetDialbackPhone() const
{
    if (lparam == 0 || !AcpLengthsFit(*this, kFixedPart, {lparam}, true))
        return nullptr;
    return std::make_unique<std::string>(AcpTextAt(*this, kFixedPart, lparam));
}

bool CAcpUserList::ReplaceUserContext(uint32_t i, const AcpUserContext& user)
{
    constexpr size_t kEntriesAt = 28;
    if (i >= lparam || !AcpLengthsFit(*this, kFixedPart, {uint64_t{i + 1ull} * AcpUserContext::kSize}, true))
        return false;
    kvn::ByteWriter out;
    user.Write(out);
    return SetBytes(kEntriesAt + size_t{i} * AcpUserContext::kSize, out.data());
}

CAcpRequestBind* CAcpRequestBindList::FindRequestByKey(uint32_t msgid, uint32_t key)
{
    std::lock_guard lock(m_lock);
    for (const auto& bind : m_binds) {
        if (bind->msgid == msgid && bind->key == key)
            return bind.get();
    }
    return nullptr;
}

CAcpRequestBind* CAcpRequestBindList::FindRequestByObject(uint32_t msgid, const void* object)
{
    std::lock_guard lock(m_lock);
    for (const auto& bind : m_binds) {
        if (bind->msgid == msgid && bind->object == object)
            return bind.get();
    }
    return nullptr;
}
