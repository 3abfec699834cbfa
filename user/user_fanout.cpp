// What the user manager fans out to the users: user status, user lists and
// log notifications. Receivers are chosen under the manager's lock; one
// copy of a message in the manager's pool serves every receiver.
#include "user/user_mgr.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "log/trace.h"
#include "server/server_messages.h"
#include "user/user.h"

#include <algorithm>
#include <ctime>
#include <memory>

namespace {

const char* StateName(int state)
{
    static const char* const names[] = {"KV_CONNECTNOTREADY",
                                        "KV_CONNECTREADY",
                                        "KV_CONNECTREQUESTED",
                                        "KV_CONNECTRESPONDED",
                                        "KV_LOGINREQUESTED",
                                        "KV_LOGINRESPONDED_NODIALBACK",
                                        "KV_LOGINRESPONDED_DIALBACK",
                                        "KV_LOGINRESPONDED_NOTAUTHORIZED",
                                        "KV_DISCONNECTREQUESTED",
                                        "KV_DISCONNECTED",
                                        "KV_FAILED",
                                        "KV_NOTRESPONDING",
                                        "KV_EDITINGSERVERCONFIG"};
    return state >= 0 && state <= 12 ? names[state] : nullptr;
}

// One user's entry as a receiver may see it.
AcpUserContext ContextOf(const CUser& user, bool privileged)
{
    const CUserInfo info = user.GetUserInfo();
    AcpUserContext c;
    c.userId = info.m_strUserId;
    c.hUser = user.GetUserHandle();
    c.clientState = static_cast<uint32_t>(user.GetClientState());
    c.logonTime = user.GetTimeOfConnection();
    c.firstName = info.m_strFirstName;
    c.lastName = info.m_strLastName;
    if (privileged) {
        c.connectKind = static_cast<uint32_t>(user.GetClientType());
        c.location = user.GetConnectionInfo();
        c.group = info.m_strGroup;
    }
    return c;
}

} // namespace

bool CUserMgr::NotifyUsers(CUser* user, int clientState)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::NotifyUsers");
    if (!user)
        return false;
    std::lock_guard guard(m_csUserMgr);
    KVN_LOG(LOG_STATE, "User %s notified state: %d current state: %d", user->GetUserID().c_str(), clientState,
            user->GetClientState());
    if (const char* name = StateName(clientState))
        KVN_LOG(LOG_STATE, "%s", name);
    else
        KVN_LOG(LOG_STATE, "Unknown user update status value received: %d", clientState);
    if (m_listUsers.size() == 1 && m_listUsers.front() == user && clientState == KV_DISCONNECTED)
        return true;
    const uint32_t kind = clientState == KV_CONNECTREADY  ? CAcpUserStatus::ADDUSR
                          : clientState == KV_DISCONNECTED ? CAcpUserStatus::DELETEUSR
                                                           : CAcpUserStatus::UPDATEUSR;
    const bool selfToo = (clientState == KV_LOGINRESPONDED_NODIALBACK || clientState == KV_DISCONNECTREQUESTED ||
                          clientState == KV_EDITINGSERVERCONFIG) &&
                         !user->IsShutSystem();
    std::vector<CUser*> receivers;
    for (CUser* other : m_listUsers) {
        if (other == user ? selfToo : other->IsAvailable())
            receivers.push_back(other);
    }
    if (receivers.empty()) {
        KVN_LOG(LOG_STATE, "No users capable to receive message. Skipping");
        return true;
    }
    KVN_LOG(LOG_STATE, "Creating user status update message for %d users.", static_cast<int>(receivers.size()));
    CAcpUserStatus* status = CAcpUserStatus::Create(
        CAcp::MakeAcpHandle(KV_HACP_APPLICATION, KV_HACP_NOSESSION), user->GetUserHandle(), kind,
        static_cast<uint32_t>(clientState), user->GetConnectionInfo(), m_pFromUserMgrQueueSet.get(),
        static_cast<int32_t>(receivers.size()));
    if (!status) {
        KVN_LOG(LOG_TRACE, "Error creating CAcpUserStatus object, unable to post USRSTATUSUPDATE message.");
        return false;
    }
    int sent = 0;
    int failed = 0;
    for (CUser* receiver : receivers) {
        KVN_LOG(LOG_STATE, "Sending user status update message to user: %s", receiver->GetUserID().c_str());
        if (receiver->PostAcpMessageToUser(ACP_MESSAGE_USRSTATUSUPDATE, reinterpret_cast<uintptr_t>(status), 0))
            ++sent;
        else
            ++failed;
    }
    KVN_LOG(LOG_STATE, "nReceivers: %d  nSent: %d", static_cast<int>(receivers.size()), sent);
    if (failed > 0)
        status->Release(failed);
    return true;
}

bool CUserMgr::SendUserList(uint32_t hAcp, CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::SendUserList");
    std::lock_guard guard(m_csUserMgr);
    if (!user || std::find(m_listUsers.begin(), m_listUsers.end(), user) == m_listUsers.end())
        return false;
    user->SetTimeOfConnection(AcpDateFromTime(std::time(nullptr)));
    const std::string userId = user->GetUserID();
    if (user->IsAvailable()) {
        KVN_LOG(LOG_STATE, "Creating user list message with %d user context entries.",
                static_cast<int>(m_listUsers.size()));
        CAcpUserList* list = CAcpUserList::Create(hAcp, static_cast<uint32_t>(m_listUsers.size()));
        if (!list) {
            KVN_LOG(LOG_TRACE, "SendUserList to new user: %s failed due to AddUserContext error.", userId.c_str());
            return false;
        }
        for (CUser* entry : m_listUsers) {
            const bool privileged = user->HasLogoffAuthority() || entry == user;
            if (!list->AddUserContext(ContextOf(*entry, privileged))) {
                KVN_LOG(LOG_TRACE, "SendUserList to new user: %s failed due to AddUserContext error.",
                        userId.c_str());
                list->Release();
                return false;
            }
            KVN_LOG(LOG_STATE, "Added entry for userid: %s  hUser: %d", entry->GetUserID().c_str(),
                    static_cast<int>(entry->GetUserHandle()));
        }
        KVN_LOG(LOG_STATE, "Sending UserList with %d user context entries to new user: %s",
                static_cast<int>(m_listUsers.size()), userId.c_str());
        if (!user->PostAcpMessageToUser(ACP_USER_SENDUSERLIST, reinterpret_cast<uintptr_t>(list), 0))
            list->Release();
    }
    if (m_listUsers.size() == 1)
        return true;
    std::vector<CUser*> with;
    std::vector<CUser*> without;
    for (CUser* other : m_listUsers) {
        if (other == user || !other->IsAvailable())
            continue;
        (other->HasLogoffAuthority() ? with : without).push_back(other);
    }
    KVN_LOG(LOG_STATE, "Creating new user message for %d users with Logoff Users authority and %d without.",
            static_cast<int>(with.size()), static_cast<int>(without.size()));
    const auto build = [&](const std::vector<CUser*>& receivers, bool privileged, const char* which) -> CAcpUserList* {
        if (receivers.empty())
            return nullptr;
        CAcpUserList* list = CAcpUserList::Create(hAcp, 1, m_pFromUserMgrQueueSet.get(),
                                                  static_cast<int32_t>(receivers.size()));
        if (!list) {
            KVN_LOG(LOG_TRACE, "SendUserList for new user: %s failed due to CAcpUserList Create error (%s).",
                    userId.c_str(), which);
            return nullptr;
        }
        if (!list->AddUserContext(ContextOf(*user, privileged))) {
            KVN_LOG(LOG_TRACE, "SendUserList for new user: %s failed due to AddUserContext error (%s).",
                    userId.c_str(), which);
            list->Release(static_cast<int32_t>(receivers.size()));
            return nullptr;
        }
        return list;
    };
    CAcpUserList* plain = build(without, false, "without");
    if (!without.empty() && !plain)
        return false;
    CAcpUserList* full = build(with, true, "with");
    if (!with.empty() && !full) {
        if (plain)
            plain->Release(static_cast<int32_t>(without.size()));
        return false;
    }
    const auto post = [&](const std::vector<CUser*>& receivers, CAcpUserList* list) {
        for (CUser* receiver : receivers) {
            KVN_LOG(LOG_STATE, "Sending UserList with %d user context entries to user: %s", 1,
                    receiver->GetUserID().c_str());
            if (!receiver->PostAcpMessageToUser(ACP_USER_SENDUSERLIST, reinterpret_cast<uintptr_t>(list), 0))
                list->Release();
        }
    };
    if (plain)
        post(without, plain);
    if (full)
        post(with, full);
    return true;
}

bool CUserMgr::LogNotify(CMsgTarget* record, uint32_t number)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::LogNotify");
    std::unique_ptr<CMsgTarget> target(record);
    if (!target)
        return false;
    std::lock_guard guard(m_csUserMgr);
    for (CUser* user : m_listUsers) {
        bool receives = false;
        switch (target->m_nKind) {
        case 1:
            receives = user->HasRespondAuthority() && user->IsAvailable();
            break;
        case 2:
            receives = user->IsAvailable();
            break;
        case 3:
            receives = user->GetUserID() == target->m_strUserId &&
                       (target->m_nValue == 0 || user->GetUserHandle() == static_cast<uint32_t>(target->m_nValue)) &&
                       user->IsAvailable();
            break;
        default:
            KVN_LOG(LOG_TRACE, "Received an invalid message target value: %d", target->m_nKind);
            return false;
        }
        if (!receives)
            continue;
        user->PostAcpMessageToUser(ACP_MESSAGE_LOGNOTIFY, target->m_hAcp, static_cast<intptr_t>(number));
        if (target->m_nKind == 3)
            break;
    }
    return true;
}

bool CUserMgr::LogNotifyEx(CAcpBuf* message, CMsgTarget* record)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::LogNotifyEx");
    std::unique_ptr<CMsgTarget> target(record);
    if (!message)
        return false;
    std::vector<CUser*> receivers;
    std::lock_guard guard(m_csUserMgr);
    if (target) {
        for (CUser* user : m_listUsers) {
            bool receives = false;
            switch (target->m_nKind) {
            case 1:
                receives = user->HasRespondAuthority() && user->IsAvailable();
                break;
            case 2:
                receives = user->IsAvailable();
                break;
            case 3:
                receives = user->GetUserID() == target->m_strUserId &&
                           (target->m_nValue == 0 ||
                            user->GetUserHandle() == static_cast<uint32_t>(target->m_nValue)) &&
                           !user->IsShutSystem();
                break;
            default:
                KVN_LOG(LOG_TRACE, "Received an invalid message target value: %d", target->m_nKind);
                break;
            }
            if (receives) {
                receivers.push_back(user);
                if (target->m_nKind == 3)
                    break;
            }
        }
    }
    if (receivers.empty()) {
        message->Release();
        return true;
    }
    std::vector<uint8_t> image = message->Image();
    message->Release();
    // The client's form: its own id, the application's session handle.
    if (image.size() < CAcpBuf::kHeaderSize)
        return false;
    for (int i = 0; i < 4; ++i)
        image[4 + i] = static_cast<uint8_t>(ACP_MESSAGE_LOGNOTIFYCLIENTEX >> (8 * i));
    CAcpBuf* copy = CAcpBuf::CreateFromImage(m_pFromUserMgrQueueSet.get(), image,
                                             static_cast<int32_t>(receivers.size()), CAcp::kAcpVersion);
    if (!copy) {
        KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
        return false;
    }
    copy->SetSessionHandle(KV_HACP_APPLICATION);
    for (CUser* user : receivers)
        if (!user->PostExtendedToHandler(ACP_MESSAGE_LOGNOTIFYCLIENTEX, copy))
            copy->Release();
    return true;
}
