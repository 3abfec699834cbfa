// What the user manager fans out to the users: user status, user lists, log
// notifications, session, script and server status, script prompts and
// script messages, and session shut-downs. Receivers are chosen under the
// manager's lock; one copy of a message in the manager's pool serves every
// receiver.
#include "user/user_mgr.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "acp/acp_request_bind_list.h"
#include "host/host_mgr.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"
#include "basui/server_state.h"
#include "server/server_messages.h"
#include "user/user.h"

#include <algorithm>
#include <ctime>
#include <memory>

namespace {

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
    // Only a privileged view carries the kind of connection, the location and the group. In any
    // other view these three fields keep what a new AcpUserContext holds.
    if (privileged) {
        c.connectKind = static_cast<uint32_t>(user.GetClientType());
        c.location = user.GetConnectionInfo();
        c.group = info.m_strGroup;
    }
    return c;
}

} // namespace

// Tells the others, and in a few states the user itself, of a change of state. False comes back
// only for a null user or when the message can't be created. Having nobody to tell, or a post that
// fails, still counts as true.
bool CUserMgr::NotifyUsers(CUser* user, int clientState)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::NotifyUsers");
    if (!user)
        return false;
    std::lock_guard guard(m_csUserMgr);
    KVN_LOG(LOG_STATE, "User %s notified state: %d current state: %d", user->GetUserID().c_str(), clientState,
            user->GetClientState());
    if (const char* name = ClientStateName(clientState))
        KVN_LOG(LOG_STATE, "%s", name);
    else
        KVN_LOG(LOG_STATE, "Unknown user update status value received: %d", clientState);
    // The only listed user is the one leaving, so there is nobody to tell.
    if (m_listUsers.size() == 1 && m_listUsers.front() == user && clientState == KV_DISCONNECTED)
        return true;
    // An accepted logon is told to the others with its answer, not before.
    if (user->IsAcceptPending()) {
        KVN_LOG(LOG_STATE, "User handle %d not answered yet. Skipping", static_cast<int>(user->GetUserHandle()));
        return true;
    }
    // Two states have a kind of their own: KV_CONNECTREADY adds the user and KV_DISCONNECTED
    // deletes it. Every other state, a value without a name included, goes out as an update, with
    // the raw state beside it.
    const uint32_t kind = clientState == KV_CONNECTREADY  ? CAcpUserStatus::ADDUSR
                          : clientState == KV_DISCONNECTED ? CAcpUserStatus::DELETEUSR
                                                           : CAcpUserStatus::UPDATEUSR;
    // The user hears of its own change in just these three states, and not once its system is
    // shut.
    const bool selfToo = (clientState == KV_LOGINRESPONDED_NODIALBACK || clientState == KV_DISCONNECTREQUESTED ||
                          clientState == KV_EDITINGSERVERCONFIG) &&
                         !user->IsShutSystem();
    std::vector<CUser*> receivers;
    for (CUser* other : m_listUsers) {
        // The user itself is judged by selfToo alone; IsAvailable is asked of the others only.
        if (other == user ? selfToo : other->IsAvailable())
            receivers.push_back(other);
    }
    if (receivers.empty()) {
        KVN_LOG(LOG_STATE, "No users capable to receive message. Skipping");
        return true;
    }
    KVN_LOG(LOG_STATE, "Creating user status update message for %d users.", static_cast<int>(receivers.size()));
    // The last argument is the number of references the message starts with, one for each
    // receiver. With three receivers it holds three, and each post that succeeds passes one on.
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
        if (receiver->PostAcpMessageToUser(AcpPack<CUserThread, ACP_MESSAGE_USRSTATUSUPDATE>(status, 0u)))
            ++sent;
        else
            ++failed;
    }
    KVN_LOG(LOG_STATE, "nReceivers: %d  nSent: %d", static_cast<int>(receivers.size()), sent);
    // The references of the failed posts are given back together after the loop. Of three
    // receivers with one failure, one reference is dropped here and two stay with the receivers
    // that took the message.
    if (failed > 0)
        status->Release(failed);
    return true;
}

// Works in two halves: the new user first gets the list of users, then the others get a list with
// the new user as its one entry. A false from the second half does not take back the list already
// posted in the first.
bool CUserMgr::SendUserList(uint32_t hAcp, CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::SendUserList");
    std::lock_guard guard(m_csUserMgr);
    // The search compares pointers only, so a user that is no longer listed is turned away before
    // anything is read through the pointer.
    if (!user || std::find(m_listUsers.begin(), m_listUsers.end(), user) == m_listUsers.end())
        return false;
    // The time is set before any entry is built, because ContextOf copies it into the logon time
    // that this user and the others see.
    user->SetTimeOfConnection(AcpDateFromTime(std::time(nullptr)));
    const std::string userId = user->GetUserID();
    if (user->IsAvailable()) {
        // Users of accepted logons not answered yet are not listed.
        std::vector<CUser*> entries;
        // The user's own entry is listed even while its accept is pending; the pending entries of
        // others are left out.
        for (CUser* entry : m_listUsers)
            if (entry == user || !entry->IsAcceptPending())
                entries.push_back(entry);
        KVN_LOG(LOG_STATE, "Creating user list message with %d user context entries.",
                static_cast<int>(entries.size()));
        // This list has one receiver, so it is made without the manager's pool or a count of
        // receivers, and a plain Release is enough to give it back.
        CAcpUserList* list = CAcpUserList::Create(hAcp, static_cast<uint32_t>(entries.size()));
        if (!list) {
            KVN_LOG(LOG_TRACE, "SendUserList to new user: %s failed due to AddUserContext error.", userId.c_str());
            return false;
        }
        for (CUser* entry : entries) {
            // Decided for each entry: a user without logoff authority sees its own entry in full
            // and the others in the short form.
            const bool privileged = user->HasLogoffAuthority() || entry == user;
            if (!list->AddUserContext(ContextOf(*entry, privileged))) {
                KVN_LOG(LOG_TRACE, "SendUserList to new user: %s failed due to AddUserContext error.",
                        userId.c_str());
                // A list that lacks an entry is not sent; it is given back whole and the second
                // half is skipped as well.
                list->Release();
                return false;
            }
            KVN_LOG(LOG_STATE, "Added entry for userid: %s  hUser: %d", entry->GetUserID().c_str(),
                    static_cast<int>(entry->GetUserHandle()));
        }
        KVN_LOG(LOG_STATE, "Sending UserList with %d user context entries to new user: %s",
                static_cast<int>(entries.size()), userId.c_str());
        // Only a post that succeeds hands the list over. After a failure it still belongs here and
        // must be released.
        if (!user->PostAcpMessageToUser(AcpPack<CUserThread, ACP_USER_SENDUSERLIST>(list, 0u)))
            list->Release();
    }
    // With nobody else listed, or while the logon is not answered, the second half does not run.
    // The user's own list has been dealt with by then, so this is a success.
    if (m_listUsers.size() == 1 || user->IsAcceptPending())
        return true;
    // The two groups get different content, so one shared copy can't serve both. Receivers with
    // logoff authority get the full entry, the rest the short one.
    std::vector<CUser*> with;
    std::vector<CUser*> without;
    for (CUser* other : m_listUsers) {
        if (other == user || !other->IsAvailable())
            continue;
        (other->HasLogoffAuthority() ? with : without).push_back(other);
    }
    KVN_LOG(LOG_STATE, "Creating new user message for %d users with Logoff Users authority and %d without.",
            static_cast<int>(with.size()), static_cast<int>(without.size()));
    // Returns null both for an empty group and for a failure. The callers tell the two apart by
    // looking at the group: null with receivers present is the failure.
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
            // Nothing has been posted yet, so the references of all receivers are given back at
            // once.
            list->Release(static_cast<int32_t>(receivers.size()));
            return nullptr;
        }
        return list;
    };
    // Both messages are built before either is posted. If the second can't be built, neither group
    // has been told of the new user.
    CAcpUserList* plain = build(without, false, "without");
    if (!without.empty() && !plain)
        return false;
    CAcpUserList* full = build(with, true, "with");
    if (!with.empty() && !full) {
        // The first message was made with one reference for each receiver of its group, so as many
        // must be dropped to free it.
        if (plain)
            plain->Release(static_cast<int32_t>(without.size()));
        return false;
    }
    // Uses up one reference of the list for each receiver: a post that succeeds passes it on, one
    // that fails releases it here. After the last receiver the list must not be touched again.
    const auto post = [&](const std::vector<CUser*>& receivers, CAcpUserList* list) {
        for (CUser* receiver : receivers) {
            KVN_LOG(LOG_STATE, "Sending UserList with %d user context entries to user: %s", 1,
                    receiver->GetUserID().c_str());
            if (!receiver->PostAcpMessageToUser(AcpPack<CUserThread, ACP_USER_SENDUSERLIST>(list, 0u)))
                list->Release();
        }
    };
    if (plain)
        post(without, plain);
    if (full)
        post(with, full);
    return true;
}

// Sends just a number and the target's handle, with no message buffer, so a refused post leaves
// nothing to release. Takes ownership of the record.
bool CUserMgr::LogNotify(CMsgTarget* record, uint32_t number)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::LogNotify");
    // Held from the first step on, so the record is freed on every way out.
    std::unique_ptr<CMsgTarget> target(record);
    if (!target)
        return false;
    std::lock_guard guard(m_csUserMgr);
    for (CUser* user : m_listUsers) {
        bool receives = false;
        switch (target->m_nKind) {
        case 1:
            // Kind 1 goes to the available users with respond authority, kind 2 to every available
            // user, and kind 3 to one user by id.
            receives = user->HasRespondAuthority() && user->IsAvailable();
            break;
        case 2:
            receives = user->IsAvailable();
            break;
        case 3:
            // A value of 0 accepts any connection of that user id. Any other value must equal the
            // handle too: with 7, only the user whose handle is 7 is taken, even if the same id is
            // listed more than once.
            receives = user->GetUserID() == target->m_strUserId &&
                       (target->m_nValue == 0 || user->GetUserHandle() == static_cast<uint32_t>(target->m_nValue)) &&
                       user->IsAvailable();
            break;
        default:
            KVN_LOG(LOG_TRACE, "Received an invalid message target value: %d", target->m_nKind);
            // The kind is the same for every user, so an invalid one ends the call at the first
            // listed user, before anything was posted.
            return false;
        }
        if (!receives)
            continue;
        if (target->m_nKind == 3) {
            // The user's own answer: through its thread, as ever.
            user->PostAcpMessageToUser(ACP_MESSAGE_LOGNOTIFY, target->m_hAcp, static_cast<intptr_t>(number));
            break;
        }
        PostNotice(*user, ACP_MESSAGE_LOGNOTIFYCLIENT, target->m_hAcp, number, ServerSender(), "Log notice");
    }
    return true;
}

// Like LogNotify, but for a notice that carries a message buffer. Takes ownership of both
// arguments: the record is freed on every way out, and the message is released once its image is
// copied or nobody is found to receive it.
bool CUserMgr::LogNotifyEx(CAcpBuf* message, CMsgTarget* record)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::LogNotifyEx");
    std::unique_ptr<CMsgTarget> target(record);
    if (!message)
        return false;
    std::vector<CUser*> receivers;
    // The lock is held to the end, so the list the receivers are picked from does not change
    // between the choice and the posts.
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
                // An invalid kind selects nobody, so the call ends below as one without receivers,
                // which releases the message and returns true.
                break;
            }
            if (receives) {
                receivers.push_back(user);
                // Kind 3 means one connection, so the first match ends the search.
                if (target->m_nKind == 3)
                    break;
            }
        }
    }
    if (receivers.empty()) {
        message->Release();
        return true;
    }
    // The bytes are taken out before the release, since the message may be gone after it. From
    // here on only the image is used.
    std::vector<uint8_t> image = message->Image();
    message->Release();
    // The client's form: its own id, the application's session handle.
    if (image.size() < CAcpBuf::kHeaderSize)
        return false;
    // Writes the new message id over bytes 4 to 7 of the image, lowest byte first. An id of 0x0123
    // would be stored as 23, 01, 00, 00.
    for (int i = 0; i < 4; ++i)
        image[4 + i] = static_cast<uint8_t>(ACP_MESSAGE_LOGNOTIFYCLIENTEX >> (8 * i));
    // One reference for each receiver; the loop below gives back those whose post fails.
    CAcpBuf* copy = CAcpBuf::CreateFromImage(m_pFromUserMgrQueueSet.get(), image,
                                             static_cast<int32_t>(receivers.size()), CAcp::kAcpVersion);
    if (!copy) {
        KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
        return false;
    }
    // Set before the first post, because all receivers share this one copy.
    copy->SetSessionHandle(KV_HACP_APPLICATION);
    // A notice to one user names it (kind 3): that user's own answer.
    const bool own = target && target->m_nKind == 3;
    for (CUser* user : receivers) {
        // The user's own answer goes straight to its handler and names no sender. A notice to
        // several users goes through PostNotice, which may refuse it when too many are waiting.
        const bool posted =
            own ? user->PostExtendedToHandler(ACP_MESSAGE_LOGNOTIFYCLIENTEX, copy)
                : PostNotice(*user, ACP_MESSAGE_LOGNOTIFYCLIENTEX, reinterpret_cast<uintptr_t>(copy), 0, ServerSender(),
                             "Log notice");
        if (!posted)
            copy->Release();
    }
    return true;
}

// Posts one notice on behalf of a sender and logs the reason when it is refused. It never releases
// what wParam points to: on false the caller still owns that receiver's reference and must give it
// back.
bool CUserMgr::PostNotice(CUser& receiver, uint32_t messageId, uintptr_t wParam, uintptr_t lParam,
                          const NoticeSender& sender, const char* what)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::PostNotice");
    const CClientCommHandler::NoticeResult result = receiver.PostNoticeToHandler(messageId, wParam, lParam, sender);
    if (result == CClientCommHandler::NoticeResult::Queued)
        return true;
    const std::string userId = receiver.GetUserID();
    const int hUser = static_cast<int>(receiver.GetUserHandle());
    // The three refusals differ in whose limit was reached: all that waits for this receiver, all
    // that this sender has waiting, or this sender's part of what waits for this receiver.
    // Anything else is logged as a user who is not available.
    switch (result) {
    case CClientCommHandler::NoticeResult::Full:
        KVN_LOG_USER_REFUSAL(userId, "notice dropped", LOG_WARNING,
                             "%s not sent to user %s (handle %d): too many messages from others wait to be sent to it",
                             what, userId.c_str(), hUser);
        break;
    case CClientCommHandler::NoticeResult::SenderFull:
        KVN_LOG_USER_REFUSAL(userId, "notice dropped", LOG_WARNING,
                             "%s not sent to user %s (handle %d): its sender has too many messages waiting to be sent",
                             what, userId.c_str(), hUser);
        break;
    case CClientCommHandler::NoticeResult::SenderShare:
        KVN_LOG_USER_REFUSAL(userId, "notice dropped", LOG_WARNING,
                             "%s not sent to user %s (handle %d): its sender holds its share of the messages waiting "
                             "to be sent to it",
                             what, userId.c_str(), hUser);
        break;
    default:
        KVN_LOG(LOG_STATE, "User %s (handle %d) not available. %s not posted", userId.c_str(), hUser, what);
        break;
    }
    return false;
}

// Finds the name under which a script's notices are counted. The owner known for the thread comes
// first, then the caller's hint, and last the thread itself. Scripts of one owner thus share one
// key, however many threads they run on.
NoticeSender CUserMgr::ScriptSender(uint32_t threadId, const std::string& ownerHint, NoticeRoom room) const
{
    std::string owner;
    if (!FindScriptOwnerByThread(threadId, owner))
        owner = ownerHint;
    // Without an owner the thread id serves as the key: thread 412 becomes "script 412". The
    // different first word keeps it apart from a user whose id is 412.
    if (owner.empty())
        return {m_pNoticeSenders, "script " + std::to_string(threadId), room};
    return {m_pNoticeSenders, SenderKeyOf(owner), room};
}

// Builds the key from the id in upper case, so "smith" and "Smith" both give "user SMITH" and are
// counted as one sender.
std::string CUserMgr::SenderKeyOf(const std::string& userId)
{
    // User ids are compared without regard to case.
    return "user " + UpperCase(userId);
}

// ---------------------------------------------------------------------------
// Session, script and server status

template <class Test>
std::vector<CUser*> CUserMgr::Receivers(Test test)
{
    // Takes no lock of its own. The caller must hold m_csUserMgr while it calls this and for as
    // long as it uses the result.
    std::vector<CUser*> receivers;
    for (CUser* user : m_listUsers)
        if (test(*user))
            receivers.push_back(user);
    return receivers;
}

// Sends one copy of the message to the receivers through their threads. It takes over the caller's
// message and releases it on every path, so the caller must not use it afterwards. A receiver that
// can't be reached is only logged; false means that the copy could not be made.
template <uint32_t Id>
bool CUserMgr::FanOut(CAcpBuf* message, const std::vector<CUser*>& receivers, const char* what)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::FanOut");
    if (receivers.empty()) {
        message->Release();
        return true;
    }
    // The copy must be made before the release below, as it is built from the image of the
    // message.
    CAcpBuf* copy = CAcpBuf::CreateFromImage(m_pFromUserMgrQueueSet.get(), message->Image(),
                                             static_cast<int32_t>(receivers.size()), CAcp::kAcpVersion);
    message->Release();
    if (!copy) {
        KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
        return false;
    }
    for (CUser* user : receivers) {
        // Availability is asked here as well, because not every caller filters by it:
        // SvrStatusUpdate picks its receivers by subscription alone.
        if (!user->IsAvailable() ||
            !user->PostAcpMessageToUser(AcpPack<CUserThread, Id>(copy, 0u))) {
            KVN_LOG(LOG_STATE, "User %s (handle %d) not available. %s not posted", user->GetUserID().c_str(),
                    static_cast<int>(user->GetUserHandle()), what);
            copy->Release();
        }
    }
    return true;
}

bool CUserMgr::SesStatusUpdate(CAcpBuf* message, intptr_t sessionParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::SesStatusUpdate");
    if (!message)
        return false;
    // The cast is not checked, so callers must hand over nothing but a session status message.
    const auto* status = static_cast<const CAcpSessionStatus*>(message);
    KVN_LOG(LOG_STATE, "Received status update for session: %s handle: %d", status->GetName().c_str(),
            static_cast<int>(status->GetSessionHandle()));
    // The host manager posted its session: it is used only while the host
    // manager still lists it.
    std::shared_ptr<IHostSession> session;
    if (CHostMgr* host = CHostMgr::s_pHostMgr) {
        // The parameter is used only as an address to look up and is not followed here. If the
        // address is not listed, the handle in the message is tried instead.
        session = host->FindSession(reinterpret_cast<const void*>(sessionParam));
        if (!session)
            session = host->GetSession(static_cast<int>(status->GetSessionHandle()));
        // The address may be listed and yet belong to another session. If the message speaks of
        // session 7 and the one found has handle 5, the update is dropped.
        if (session && session->GetSessionHandle() != static_cast<int>(status->GetSessionHandle()))
            session.reset();
    }
    if (!session) {
        KVN_LOG(LOG_TRACE, "Session %d of a status update is gone. Update dropped.",
                static_cast<int>(status->GetSessionHandle()));
        // FanOut is not reached on this path, so the message has to be released here.
        message->Release();
        return false;
    }
    std::lock_guard guard(m_csUserMgr);
    // Every listed user takes in the session, whether or not it will receive the message; the
    // choice of receivers comes after.
    for (CUser* user : m_listUsers)
        user->AddSessionInfo(*session);
    const auto receivers = Receivers([&](CUser& user) { return user.IsAvailable() && user.IsAuthorizedSession(*session); });
    return FanOut<ACP_MESSAGE_SESSTATUSUPDATE>(message, receivers, "SessionStatusUpdate");
}

bool CUserMgr::ScrStatusUpdate(CAcpBuf* message, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::ScrStatusUpdate");
    if (!message)
        return false;
    const auto* status = static_cast<const CAcpScriptStatus*>(message);
    const std::string owner = status->GetScriptOwner();
    std::lock_guard guard(m_csUserMgr);
    // Each listed user takes in the change, even one that did not subscribe to script status.
    for (CUser* user : m_listUsers)
        user->UpdateSessionInfo(*message);
    // A receiver must have subscribed and be available, and must either manage scripts or own the
    // script in question.
    const auto receivers = Receivers([&](CUser& user) {
        return user.IsScrStatusSubscribed() && user.IsAvailable() &&
               (user.HasManageScriptsAuthority() || user.GetUserID() == owner);
    });
    return FanOut<ACP_MESSAGE_SCRSTATUSUPDATE>(message, receivers, "ScriptStatusUpdate");
}

// Serves two cases: with a handle the status answers one connection's request, and with 0 it goes
// to all subscribers. Takes over the message in both.
bool CUserMgr::SvrStatusUpdate(CAcpBuf* message, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::SvrStatusUpdate");
    if (!message)
        return false;
    std::lock_guard guard(m_csUserMgr);
    if (hUser != 0) {
        // The status one connection asked for: it reaches that connection
        // through its user (one per connection, its handle never reused),
        // which keeps the handler while it is bound.
        for (CUser* user : m_listUsers) {
            if (user->GetUserHandle() == hUser && user->IsAvailable()) {
                // The message itself is posted, without a copy, and belongs to the handler once
                // this succeeds. If it fails, the search stops and the message is released below.
                if (user->PostExtendedToHandler(ACP_MESSAGE_SVRSTATUSUPDATE, message))
                    return true;
                break;
            }
        }
        KVN_LOG(LOG_TRACE, "Connection of a server status request is gone. Status dropped.");
        message->Release();
        return false;
    }
    const auto receivers = Receivers([](CUser& user) { return user.IsSvrStatusSubscribed(); });
    return FanOut<ACP_MESSAGE_SVRSTATUSUPDATE>(message, receivers, "ServerStatusUpdate");
}

// Announces that one session is shut, or all of them when hSession is 0. In the second case every
// listed user is a receiver and no session info is removed here.
bool CUserMgr::ShutSessionNotify(uintptr_t wParam, int hSession)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::ShutSessionNotify");
    std::lock_guard guard(m_csUserMgr);
    std::vector<CUser*> receivers;
    for (CUser* user : m_listUsers) {
        // Authorization is asked before the removal below, while the user still holds its info on
        // the session.
        if (hSession == 0 || user->IsAuthorizedSession(hSession))
            receivers.push_back(user);
        if (hSession != 0)
            user->RemoveSessionInfo(hSession);
    }
    KVN_LOG(LOG_STATE, "Number of users authorized for session update: %d", static_cast<int>(receivers.size()));
    for (CUser* user : receivers) {
        const int state = user->GetState();
        // Users that are shutting down are still told; those in other states are passed over.
        if (state == USER_STATE_RUNNING || state == USER_STATE_SHUTTING_DOWN)
            user->PostImmediateToHandler(ACP_MESSAGE_SHUTSESSIONNOTIFY, wParam, static_cast<uintptr_t>(hSession));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Script prompts and script messages

namespace {

// Posts to a script's thread, but not to thread 0 or to the calling thread. For a prompt answer
// wParam is a buffer, so it is released when it can't be delivered. The other message sent this
// way carries a plain 0 or 1 and needs no release.
void PostToScript(uint32_t threadId, uint32_t messageId, uintptr_t wParam)
{
    if (threadId == 0 || threadId == kvn::CurrentThreadId() || !kvn::PostToThread(threadId, messageId, wParam, 0)) {
        if (messageId == ACP_RESPONSE_KVNPROMPT)
            if (auto* answer = reinterpret_cast<CAcpBuf*>(wParam))
                answer->Release();
    }
}

} // namespace

// Answers a prompt in place of a user, with no text and with replyKind as the reason. PostToScript
// takes over the answer, whether it arrives or not.
void CUserMgr::AnswerPromptNoUser(uint32_t threadId, uint32_t hAcp, uint32_t replyKind)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::AnswerPromptNoUser");
    CAcpPromptResponse* answer = CAcpPromptResponse::CreateAcpPromptRequest(hAcp, {}, replyKind);
    if (!answer)
        return;
    PostToScript(threadId, ACP_RESPONSE_KVNPROMPT, reinterpret_cast<uintptr_t>(answer));
}

// Asks users on behalf of a script. It returns true only if at least one user took the prompt,
// which then stays open until TakePromptAnswer or RemoveAcpRequests closes it. Otherwise the
// script is answered from here.
bool CUserMgr::KvnPromptRequest(CAcpBuf* message, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::KvnPromptRequest");
    if (!message)
        return false;
    const auto* request = static_cast<const CAcpPromptRequest*>(message);
    // The thread and the handle are read now because they are still needed for the answer after
    // the message has been released.
    const uint32_t threadId = request->GetScriptThreadId();
    const uint32_t hAcp = message->hAcp;
    const bool named = request->GetTargetKind() == ACP_PROMPT_NAMED_USER;
    // Prompts wait in a room of their own, each script owner a share.
    const NoticeSender sender = ScriptSender(threadId, {}, NoticeRoom::Prompts);
    std::lock_guard guard(m_csUserMgr);
    std::vector<CUser*> receivers;
    if (named) {
        // Only a user who can answer now is asked.
        const std::string target = UpperCase(request->GetTargetUserId());
        for (CUser* user : m_listUsers) {
            if (UpperCase(user->GetUserID()) == target && user->IsAvailable()) {
                receivers.push_back(user);
                break;
            }
        }
    } else {
        receivers = Receivers([](CUser& user) { return user.HasRespondAuthority() && user.IsAvailable(); });
    }
    CAcpBuf* copy = nullptr;
    if (!receivers.empty())
        copy = CAcpBuf::CreateFromImage(m_pFromUserMgrQueueSet.get(), message->Image(),
                                        static_cast<int32_t>(receivers.size()), CAcp::kAcpVersion);
    message->Release();
    // There is no copy either because nobody can answer or because it could not be made. The
    // script gets the same answer in both cases.
    if (!copy) {
        if (!receivers.empty())
            KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
        KVN_LOG(LOG_TRACE, "No user can answer the prompt of thread %u. Answered with status 3.", threadId);
        AnswerPromptNoUser(threadId, hAcp, ACP_PROMPT_NOUSER);
        return false;
    }
    auto bind = std::make_unique<CAcpRequestBind>();
    bind->msgid = ACP_REQUEST_KVNPROMPT;
    // The handle holds the request in its upper 16 bits and the session in its lower 16.
    // 0x00050002 is request 5 of session 2.
    bind->hRequest = static_cast<uint16_t>(hAcp >> 16);
    bind->hSession = static_cast<uint16_t>(hAcp & 0xFFFF);
    bind->threadId = threadId;
    // A receiver whose notices are at their bound is not asked; when nobody
    // took the prompt the script has its answer at once.
    std::vector<CUser*> asked;
    // Each receiver has one reference of the copy; a refusal gives it back, and only those who
    // took the prompt count as asked.
    for (CUser* user : receivers) {
        if (PostNotice(*user, ACP_REQUEST_KVNPROMPT, reinterpret_cast<uintptr_t>(copy), 0, sender, "Prompt"))
            asked.push_back(user);
        else
            copy->Release();
    }
    if (asked.empty()) {
        KVN_LOG(LOG_TRACE, "No user can answer the prompt of thread %u. Answered with status 3.", threadId);
        AnswerPromptNoUser(threadId, hAcp, ACP_PROMPT_NOUSER);
        return false;
    }
    // For a prompt to several users the target is merely the first one asked. TakePromptAnswer
    // accepts the answer of any of them, and RemoveAcpRequests moves the target on when that user
    // leaves.
    bind->target = asked.front();
    bind->broadcast = !named;
    // The prompt is recorded only after it was posted. This works because the lock is still held:
    // a quick answer on another thread waits in TakePromptAnswer until the record is complete.
    m_mapPromptReceivers[bind->hRequest] = asked;
    m_mapPromptHandles[bind->hRequest] = hAcp;
    m_pRequestBindList->AddRequest(std::move(bind));
    return true;
}

// Accepts the first valid answer to a prompt and closes the request, so a second user who answers
// finds nothing and gets false. threadId is set only when true is returned.
bool CUserMgr::TakePromptAnswer(CUser* user, uint16_t hRequest, uint32_t& threadId)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::TakePromptAnswer");
    std::lock_guard guard(m_csUserMgr);
    const auto it = m_mapPromptReceivers.find(hRequest);
    if (it == m_mapPromptReceivers.end() || !m_pRequestBindList->FindRequest(hRequest)) {
        KVN_LOG(LOG_TRACE, "Unable to locate KVN_PROMPT request object. Skipping post of the Rexx thread.");
        return false;
    }
    const auto& receivers = it->second;
    // The answer must come from a user who was asked and is still available. A refusal leaves the
    // request open, so the others can still answer it.
    if (std::find(receivers.begin(), receivers.end(), user) == receivers.end() || !user->IsAvailable()) {
        const std::string userId = user->GetUserID();
        KVN_LOG_USER_REFUSAL(userId, "prompt answer", LOG_ERROR,
                             "Prompt answer from user %s (handle %d), who was not asked, ignored.", userId.c_str(),
                             static_cast<int>(user->GetUserHandle()));
        return false;
    }
    std::unique_ptr<CAcpRequestBind> bind = m_pRequestBindList->TakeRequest(hRequest);
    // The list of receivers lives in this entry and must not be used after the erase.
    m_mapPromptReceivers.erase(it);
    m_mapPromptHandles.erase(hRequest);
    if (!bind)
        return false;
    threadId = bind->threadId;
    return true;
}

size_t CUserMgr::GetPendingPromptCount()
{
    return m_pRequestBindList->GetCount();
}

// Withdraws a user from all open prompts, or closes every prompt when user is null. A prompt that
// still has an available receiver stays open.
void CUserMgr::RemoveAcpRequests(CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::RemoveAcpRequests");
    // Prompts nobody is left to answer are answered "cancelled" (no text) at
    // once, so the script does not wait for ever for a client that is gone.
    std::vector<std::pair<uint32_t, uint32_t>> unanswered; // thread, hAcp
    {
        // The lock covers the bookkeeping only. The prompts to be answered are collected here and
        // answered after the block, with the lock released.
        std::lock_guard guard(m_csUserMgr);
        for (auto it = m_mapPromptReceivers.begin(); it != m_mapPromptReceivers.end();) {
            const uint16_t hRequest = it->first;
            auto& receivers = it->second;
            if (user)
                receivers.erase(std::remove(receivers.begin(), receivers.end(), user), receivers.end());
            CAcpRequestBind* bind = m_pRequestBindList->FindRequest(hRequest);
            CUser* next = nullptr;
            if (user && bind) {
                // Somebody else is the target, so the prompt stays as it is, now without the
                // leaving user among its receivers.
                if (bind->target != user) {
                    ++it;
                    continue;
                }
                // The first available receiver left becomes the target. If A, B and C were asked,
                // A leaves and B is not available, C takes over.
                for (CUser* other : receivers)
                    if (other->IsAvailable()) {
                        next = other;
                        break;
                    }
            }
            if (next) {
                m_pRequestBindList->UpdateRequest(bind, [next](CAcpRequestBind& b) { b.target = next; });
                ++it;
                continue;
            }
            // Reached when no successor was found, when all prompts are being closed, or when the
            // request is already gone. In the last case nothing is taken, and only the map entries
            // are cleared. The handle must be read before the next line erases it.
            if (std::unique_ptr<CAcpRequestBind> taken = m_pRequestBindList->TakeRequest(hRequest))
                unanswered.emplace_back(taken->threadId, m_mapPromptHandles[hRequest]);
            m_mapPromptHandles.erase(hRequest);
            it = m_mapPromptReceivers.erase(it);
        }
        // Also clears requests that have no entry in the map of receivers and were therefore not
        // met by the loop.
        if (!user)
            m_pRequestBindList->DeleteRequest();
    }
    for (const auto& [threadId, hAcp] : unanswered) {
        KVN_LOG(LOG_TRACE, "Every user asked by the prompt of thread %u has left. Answered as cancelled.", threadId);
        AnswerPromptNoUser(threadId, hAcp, ACP_PROMPT_CANCELLED);
    }
}

// Logs a script's message, sends it to the users it is meant for and tells the script whether
// anyone took it. Takes over the message.
bool CUserMgr::KvnMsg(CAcpBuf* message, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::KvnMsg");
    if (!message)
        return false;
    const auto* msg = static_cast<const CAcpKvnMessage*>(message);
    const uint32_t threadId = msg->GetThreadId();
    // Logged before the receivers are chosen, so the text is in the log even if nobody gets the
    // message.
    KvnLogMessage(msg->GetLogText().c_str());
    const uint32_t kind = msg->GetTargetKind();
    // A script's message names its owner.
    const NoticeSender sender = ScriptSender(threadId, msg->GetTargetUserID());
    std::lock_guard guard(m_csUserMgr);
    std::vector<CUser*> receivers;
    switch (kind) {
    case CAcpKvnMessage::TO_RESPONDERS:
        receivers = Receivers([](CUser& user) { return user.HasRespondAuthority() && user.IsAvailable(); });
        break;
    case CAcpKvnMessage::TO_USER: {
        // The first listed user of the id who is logged on now.
        const std::string target = msg->GetTargetUserID();
        // Ids are compared without regard to case, and a message that names no user matches
        // nobody.
        for (CUser* user : m_listUsers)
            if (UpperCase(user->GetUserID()) == UpperCase(target) && !target.empty() && user->IsAvailable()) {
                receivers.push_back(user);
                break;
            }
        break;
    }
    case CAcpKvnMessage::TO_ALL:
        receivers = Receivers([](CUser& user) { return user.IsAvailable(); });
        break;
    // An unknown kind leaves the receivers empty and so ends as a message that nobody took.
    default:
        KVN_LOG(LOG_TRACE, "Received an invalid message target value: %d", static_cast<int>(kind));
        break;
    }
    if (receivers.empty()) {
        message->Release();
        // The script is told 0 here and when the copy fails, so it hears of the outcome on these
        // paths as well.
        PostToScript(threadId, ACP_REXX_KVNMSGNOTIFY, 0);
        return false;
    }
    CAcpBuf* copy = CAcpBuf::CreateFromImage(m_pFromUserMgrQueueSet.get(), message->Image(),
                                             static_cast<int32_t>(receivers.size()), CAcp::kAcpVersion);
    message->Release();
    if (!copy) {
        KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
        PostToScript(threadId, ACP_REXX_KVNMSGNOTIFY, 0);
        return false;
    }
    int sent = 0;
    for (CUser* user : receivers) {
        if (PostNotice(*user, ACP_MESSAGE_KVNMSG, reinterpret_cast<uintptr_t>(copy), 0, sender, "Script message"))
            ++sent;
        else
            copy->Release();
    }
    // The script gets one notice for the whole message, not one for each receiver. With three
    // receivers and two refusals, sent is 1 and the script is told 1.
    PostToScript(threadId, ACP_REXX_KVNMSGNOTIFY, sent > 0 ? 1 : 0);
    return sent > 0;
}
