/*
 * Runs the message loop that brings a session its input and telnet work, one message at a time on
 * one thread. A table matches messages to handlers, and most of these just unpack their parameters
 * and call the session, if one is set. Input held by the session's scheduler comes in by turn
 * messages: DispatchMessage fetches one entry and sends it through the same table. Starting and
 * stopping are chains of messages the thread posts to itself.
 */
#include "host/to_host_thread.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "emul2/emul_keys.h"
#include "host/emul.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "platform/event.h"

#include <cstdio>
#include <memory>

KVN_IMPLEMENT_THREAD_CLASS(CToHostThread)

static const AcpMessageEntry s_toHostMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, CToHostThread, OnTimer),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_INITSYSTEM, CToHostThread, OnInitSystem),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_SHUTSYSTEM, CToHostThread, OnShutSystem),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_DESTROY, CToHostThread, OnDestroy),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_INITNOTIFY, CToHostThread, OnInitNotify),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_SHUTNOTIFY, CToHostThread, OnShutNotify),
    KVN_ON_TYPED_MESSAGE(ACP_INPUT_KEYSTROKE, CToHostThread, OnKeystroke),
    KVN_ON_TYPED_MESSAGE(ACP_INPUT_SCANCODE, CToHostThread, OnScancode),
    KVN_ON_TYPED_MESSAGE(ACP_INPUT_MOUSECLICK, CToHostThread, OnMouseClick),
    KVN_ON_TYPED_MESSAGE(ACP_INPUT_STRING, CToHostThread, OnInputString),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_DUMPBUFFER, CToHostThread, OnDumpBuffer),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_QUEUEPURGENOTIFY, CToHostThread, OnQueuePurgeNotify),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_STARTCONNECTTIMER, CToHostThread, OnStartConnectTimer),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_STARTECHOTIMER, CToHostThread, OnStartEchoTimer),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_TELNETOPERATION, CToHostThread, OnTelnetOperation),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_COMMONTELNETOPERATION, CToHostThread, OnCommonTelnetOperation),
    KVN_ON_TYPED_MESSAGE(ACP_TOHOST_TELNETCONNECTDONE, CToHostThread, OnTelnetConnectDone),
};
KVN_IMPLEMENT_MESSAGE_MAP(CToHostThread, CKvnThread, s_toHostMap)

bool CToHostThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CToHostThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CToHostThread. Session: %s", static_cast<int>(GetThreadId()),
            m_pEmul ? m_pEmul->GetSessionName().c_str() : "");
    return true;
}

int CToHostThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CToHostThread::ExitInstance");
    CEmul* session = m_pEmul;
    if (session) {
        KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CToHostThread. Session: %s",
                static_cast<int>(GetThreadId()), session->GetSessionName().c_str());
        // The notice to the host manager goes last, so that it cannot act on the ending while the
        // session still has these two calls to come.
        session->ToHostThreadEnding();
        session->ForgetToHostThread();
        session->PostToHostMgr(ACP_EMUL_SHUTNOTIFYTOHOST, 1);
    }
    CKvnThread::ExitInstance();
    return 0;
}

// Mirrors the ownership in OnInputString and OnTelnetOperation, which never see these messages.
// The key array travels in lParam, the buffer in wParam. A new message that owns an object needs a
// branch here too.
void CToHostThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // Objects posted to this thread are freed when it ends unread.
    if (msg.id == ACP_INPUT_STRING)
        delete[] acp_typed::FromWord<int*>(static_cast<uintptr_t>(msg.lParam));
    else if (msg.id == ACP_MESSAGE_TELNETOPERATION && msg.wParam)
        acp_typed::FromWord<CAcpBuf*>(msg.wParam)->Release();
    else
        CKvnThread::ReleaseQueuedMessage(msg);
}

void CToHostThread::DispatchMessage(const kvn::Message& msg)
{
    // A turn message has no entry in the table, so it is caught before the lookup. It takes at
    // most one message from the scheduler, and an empty result dispatches nothing.
    if (msg.id != kInputTurnMessage) {
        DispatchToMap(msg);
        return;
    }
    if (!m_pEmul)
        return;
    // One message of the next typist, handled as if it had been posted.
    if (const std::optional<CInputScheduler::Message> turn = m_pEmul->InputScheduler()->TakeTurn())
        DispatchToMap(kvn::Message{turn->Id(), turn->WParam(), turn->LParam()});
}

void CToHostThread::OnTimer(uintptr_t wParam, intptr_t)
{
    if (m_pEmul)
        m_pEmul->Timer(static_cast<uint32_t>(wParam));
}

void CToHostThread::OnInitSystem(uint32_t, uint32_t)
{
    PostAcpMessage(AcpPack<CToHostThread, ACP_TOHOST_INITNOTIFY>(EMUL_PART_TOHOST, 1u));
}

// Begins the stop chain: OnShutNotify answers this message by posting the destroy message, and
// OnDestroy then quits the queue with code 0.
void CToHostThread::OnShutSystem(uint32_t, uint32_t)
{
    PostAcpMessage(AcpPack<CToHostThread, ACP_TOHOST_SHUTNOTIFY>(EMUL_PART_TOHOST, 1u));
}

void CToHostThread::OnDestroy(uint32_t, uint32_t)
{
    queue().quit(0);
}

void CToHostThread::OnInitNotify(uint32_t, uint32_t)
{
    KVN_TRACE(TRACE_MASK_HOST, "CToHostThread::OnInitNotify");
    // The pause holds up the whole thread, so messages arriving meanwhile wait until it is over.
    const uint32_t delay = m_pEmul ? m_pEmul->GetStartPauseMs() : s_nStartDelayMs;
    if (delay != 0) {
        // Loaded once into a local, so a hook cleared meanwhile cannot lead to a call through
        // null.
        if (StartPause pause = s_pfnStartPause.load()) {
            pause(delay);
        } else {
            // Nothing else can reach this local event, so the wait lasts the full delay.
            kvn::Event settle(true, false);
            settle.wait(delay);
        }
    }
    if (m_pEmul)
        m_pEmul->PostToHostMgr(ACP_EMUL_INITNOTIFYTOHOST, 1);
}

void CToHostThread::OnShutNotify(uint32_t, uint32_t)
{
    PostAcpMessage(AcpPack<CToHostThread, ACP_TOHOST_DESTROY>(0u, 0u));
}

void CToHostThread::DescribeKey(uint32_t keyCode, char* out, size_t size)
{
    // Looks at the low byte alone and comes first: 0xE00D gives 0x0D, which is 13, and is logged
    // as CR without reaching the 16-bit comparisons.
    if ((keyCode & 0xFF) == 13)
        std::snprintf(out, size, "CR     ");
    else if ((keyCode & 0xFFFF) == ACP_KEY_ENTER)
        std::snprintf(out, size, "ENTER  ");
    else if ((keyCode & 0xFFFF) == ACP_KEY_NEWLINE)
        std::snprintf(out, size, "NEWLINE");
    else
        std::snprintf(out, size, "%s", kvn::emul::KeyForLog(keyCode).c_str());
}

void CToHostThread::OnKeystroke(uint32_t hAcp, uint32_t keyCode)
{
    KVN_TRACE(TRACE_MASK_HOST, "CToHostThread::OnKeystroke");
    // The key text is built only while tracing is on; the key itself goes to the session either
    // way.
    if (trace.Enabled(LOG_TRACE)) {
        char key[16];
        DescribeKey(keyCode, key, sizeof key);
        KVN_LOG(LOG_TRACE, "Keystroke received: %s hAcp: %d", key, static_cast<int>(hAcp));
    }
    if (m_pEmul)
        m_pEmul->Keyput(hAcp, static_cast<int>(keyCode));
}

void CToHostThread::OnScancode(uint32_t hAcp, uint32_t scanCode)
{
    if (m_pEmul)
        m_pEmul->Scancodeput(hAcp, scanCode);
}

void CToHostThread::OnMouseClick(uint32_t hAcp, uint32_t click)
{
    if (m_pEmul)
        m_pEmul->MouseClick(hAcp, static_cast<int>(click));
}

void CToHostThread::OnInputString(uint32_t count, int* keyCodes)
{
    // Takes ownership before the session test, so the array is freed even when there is no
    // session. It must come from new[].
    std::unique_ptr<int[]> keys(keyCodes);
    if (m_pEmul)
        m_pEmul->KeyputString(static_cast<int>(count), std::move(keys));
}

void CToHostThread::OnDumpBuffer(uint32_t, uint32_t)
{
    if (m_pEmul)
        m_pEmul->DumpBuffer();
}

void CToHostThread::OnQueuePurgeNotify(uint32_t, IEmulClient* client)
{
    if (m_pEmul)
        m_pEmul->QueuePurgeNotify(client);
}

void CToHostThread::OnStartConnectTimer(uint32_t milliseconds, uint32_t)
{
    if (m_pEmul)
        m_pEmul->StartConnectTimer(milliseconds);
}

void CToHostThread::OnStartEchoTimer(uint32_t milliseconds, uint32_t)
{
    if (m_pEmul)
        m_pEmul->StartEchoTimer(milliseconds);
}

void CToHostThread::OnTelnetOperation(CAcpBuf* message, uint32_t hUser)
{
    // The session takes over the buffer with the call; without a session its reference is released
    // here.
    if (m_pEmul)
        m_pEmul->TelnetOperation(message, hUser);
    else if (message)
        message->Release();
}

void CToHostThread::OnCommonTelnetOperation(CTelnetInfo* request, uint32_t flag)
{
    if (m_pEmul)
        m_pEmul->CommonTelnetOperation(request, static_cast<int>(flag));
}

// Coming as a message, the connect result reaches the session between two inputs, not during one.
void CToHostThread::OnTelnetConnectDone(uint32_t connect, uint32_t)
{
    if (m_pEmul)
        m_pEmul->TelnetConnectDone(connect);
}
