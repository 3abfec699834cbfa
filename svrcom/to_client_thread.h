#pragma once
// CToClientThread: the sending thread of one client connection. Its thread
// messages carry either a message object (an extended message, in wParam) or
// the two values of a header-only message; its message map hands each to the
// handler's PostExtendedMessageToClientExe or PostImmediateMessageToClientExe.
// It also runs the thread's part of the connection's start and stop, the
// second step of a session detach, and the purge of a session's queued
// screen updates (EnableToClientQueueCleanup, ReleaseHostAcpMessages).
//
// Each message taken from the queue (or by a purge) takes its bytes off the
// connection's count once it has been sent or dropped (QueuedBytes says how
// many; the poster counted the same).
//
// Every handler first looks whether a purge is pending: if so the purge runs
// instead, and the message it was called for is dispatched again afterwards
// with the other kept messages, in the order they were queued. A purge also
// drops the session's pending (merged) update and its token.
#include "basui/kvn_thread.h"
#include "platform/message_queue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The pending selection of the telnet front end's session switch, posted to
// the to-client thread when the previous session has let the connection go
// (the front end's own thread message, beside the ACP_TOTELNETCLI_ ones).
inline constexpr uint32_t ACP_TOTELNETCLI_PENDINGSELECT = 0x1EFD;
// A session's pending screen update is due (wParam the session handle,
// lParam its run): the handler's merged update goes out in its place.
inline constexpr uint32_t ACP_TOCLI_PENDINGUPDATE = 0x1DD6;
// A notice (svrcom/notice_bound.h): wParam a CQueuedNotice, handed to the
// entry of the message it carries.
inline constexpr uint32_t ACP_TOCLI_NOTICE = 0x1DD7;

class CClientCommHandler;
class CEmul;
class CNoticeTicket;
class CSendQueueBound;

// A notice in the to-client queue: the message as it would be queued
// without it, and the notice's room, given back when this is deleted (once
// the message has been sent or dropped).
struct CQueuedNotice {
    kvn::Message message;
    std::unique_ptr<CNoticeTicket> ticket;
    ~CQueuedNotice();
};

class CToClientThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CToClientThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CToClientThread();

    // Any thread (host sessions): drop the session's queued screen updates
    // at the next message; always true.
    bool EnableToClientQueueCleanup(CEmul* session);
    // The purge, on this thread. current is the message being handled, kept
    // and dispatched again with the others.
    void ReleaseHostAcpMessages(const kvn::Message* current);

    // True when the message map has an entry for the id.
    static bool TakesMessage(uint32_t id);
    // What a queued message weighs against its connection's bound: nothing
    // for the thread's own start and stop steps, the purge's wake-up, the
    // session detach and a busy session's answer to the detach; otherwise a queue slot and what it carries (a
    // message object's length, a text's size). Read while the message is
    // still queued or being handled.
    static size_t QueuedBytes(const kvn::Message& msg);
    static constexpr size_t kQueuedSlotBytes = 64;

    // Set by the handler's Enable.
    CClientCommHandler* m_pCommHandler = nullptr;
    std::shared_ptr<CSendQueueBound> m_pSendQueue;
    std::string m_strClientUserID;

    // Handlers of the message map.
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnDetachEmul(uintptr_t wParam, intptr_t lParam);
    void OnSelectSession(uintptr_t wParam, intptr_t lParam);
    void OnDelta(uintptr_t wParam, intptr_t lParam);
    void OnPendingUpdate(uintptr_t wParam, intptr_t lParam);
    void OnUsrStatusUpdate(uintptr_t wParam, intptr_t lParam);
    void OnSessionBusy(uintptr_t wParam, intptr_t lParam);
    void OnSessionLocked(uintptr_t wParam, intptr_t lParam);
    void OnMessageSink(uintptr_t wParam, intptr_t lParam);
    void OnNotice(uintptr_t wParam, intptr_t lParam);
    template <uint32_t Id>
    void OnExtendedSend(uintptr_t wParam, intptr_t lParam);
    template <uint32_t Id>
    void OnImmediateSend(uintptr_t wParam, intptr_t lParam);
    template <uint32_t Id>
    void OnTelnetMessage(uintptr_t wParam, intptr_t lParam);
    // The front end's texts, as their contract gives them.
    template <uint32_t Id>
    void OnTelnetText(std::string* text, uint32_t length);

protected:
    bool InitInstance() override { return true; }
    int ExitInstance() override;
    // Message objects still queued at the end are released.
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
    // Hands the message to its handler, then takes its bytes off.
    void DispatchMessage(const kvn::Message& msg) override;
    // A message taken out of the queue other than by the loop.
    void Uncount(const kvn::Message& msg);
    // Frees what a message carries, without taking its bytes off.
    void ReleaseCarried(const kvn::Message& msg);

private:
    // The pending-purge check: true when the purge ran instead.
    bool PurgeFirst(uint32_t id, uintptr_t wParam, intptr_t lParam);
    // Hands a kept message to its handler in the message map.
    void DispatchSaved(const kvn::Message& msg);

    std::mutex m_cleanupLock; // guards the list; the flags are atomics
    std::atomic<bool> m_bQueueCleanupPending{false};
    std::atomic<bool> m_bReplayingSavedMessages{false};
    std::vector<CEmul*> m_listHostSessionCleanup;
};
