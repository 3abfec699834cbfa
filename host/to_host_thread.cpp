#include "host/to_host_thread.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "emul2/emul_keys.h"
#include "host/emul.h"
#include "log/trace.h"
#include "platform/event.h"

#include <cstdio>
#include <memory>

KVN_IMPLEMENT_THREAD_CLASS(CToHostThread)

static const AcpMessageEntry s_toHostMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, CToHostThread, OnTimer),
    KVN_ON_MESSAGE(ACP_TOHOST_INITSYSTEM, CToHostThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TOHOST_SHUTSYSTEM, CToHostThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TOHOST_DESTROY, CToHostThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_TOHOST_INITNOTIFY, CToHostThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TOHOST_SHUTNOTIFY, CToHostThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_INPUT_KEYSTROKE, CToHostThread, OnKeystroke),
    KVN_ON_MESSAGE(ACP_INPUT_SCANCODE, CToHostThread, OnScancode),
    KVN_ON_MESSAGE(ACP_INPUT_MOUSECLICK, CToHostThread, OnMouseClick),
    KVN_ON_MESSAGE(ACP_INPUT_STRING, CToHostThread, OnInputString),
    KVN_ON_MESSAGE(ACP_MESSAGE_DUMPBUFFER, CToHostThread, OnDumpBuffer),
    KVN_ON_MESSAGE(ACP_TOHOST_QUEUEPURGENOTIFY, CToHostThread, OnQueuePurgeNotify),
    KVN_ON_MESSAGE(ACP_TOHOST_STARTCONNECTTIMER, CToHostThread, OnStartConnectTimer),
    KVN_ON_MESSAGE(ACP_TOHOST_STARTECHOTIMER, CToHostThread, OnStartEchoTimer),
    KVN_ON_MESSAGE(ACP_MESSAGE_TELNETOPERATION, CToHostThread, OnTelnetOperation),
    KVN_ON_MESSAGE(ACP_TOHOST_COMMONTELNETOPERATION, CToHostThread, OnCommonTelnetOperation),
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
        session->ForgetToHostThread();
        session->PostToHostMgr(ACP_EMUL_SHUTNOTIFYTOHOST, 1);
    }
    CKvnThread::ExitInstance();
    return 0;
}

void CToHostThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // Objects posted to this thread are freed when it ends unread.
    if (msg.id == ACP_INPUT_STRING)
        delete[] reinterpret_cast<int*>(msg.lParam);
    else if (msg.id == ACP_MESSAGE_TELNETOPERATION && msg.wParam)
        reinterpret_cast<CAcpBuf*>(msg.wParam)->Release();
    else
        CKvnThread::ReleaseQueuedMessage(msg);
}

void CToHostThread::OnTimer(uintptr_t wParam, intptr_t)
{
    if (m_pEmul)
        m_pEmul->Timer(static_cast<uint32_t>(wParam));
}

void CToHostThread::OnInitSystem(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOHOST_INITNOTIFY, EMUL_PART_TOHOST, 1);
}

void CToHostThread::OnShutSystem(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOHOST_SHUTNOTIFY, EMUL_PART_TOHOST, 1);
}

void CToHostThread::OnDestroy(uintptr_t, intptr_t)
{
    queue().quit(0);
}

void CToHostThread::OnInitNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_HOST, "CToHostThread::OnInitNotify");
    if (const uint32_t delay = s_nStartDelayMs) {
        kvn::Event pause(true, false);
        pause.wait(delay);
    }
    if (m_pEmul)
        m_pEmul->PostToHostMgr(ACP_EMUL_INITNOTIFYTOHOST, 1);
}

void CToHostThread::OnShutNotify(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOHOST_DESTROY, 0, 0);
}

void CToHostThread::DescribeKey(uint32_t keyCode, char* out, size_t size)
{
    if ((keyCode & 0xFF) == 13)
        std::snprintf(out, size, "CR     ");
    else if ((keyCode & 0xFFFF) == ACP_KEY_ENTER)
        std::snprintf(out, size, "ENTER  ");
    else if ((keyCode & 0xFFFF) == ACP_KEY_NEWLINE)
        std::snprintf(out, size, "NEWLINE");
    else
        std::snprintf(out, size, "%s", kvn::emul::KeyForLog(keyCode).c_str());
}

void CToHostThread::OnKeystroke(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_HOST, "CToHostThread::OnKeystroke");
    if (trace.Enabled(LOG_TRACE)) {
        char key[16];
        DescribeKey(static_cast<uint32_t>(lParam), key, sizeof key);
        KVN_LOG(LOG_TRACE, "Keystroke received: %s hAcp: %d", key, static_cast<int>(wParam));
    }
    if (m_pEmul)
        m_pEmul->Keyput(static_cast<uint32_t>(wParam), static_cast<int>(lParam));
}

void CToHostThread::OnScancode(uintptr_t wParam, intptr_t lParam)
{
    if (m_pEmul)
        m_pEmul->Scancodeput(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
}

void CToHostThread::OnMouseClick(uintptr_t wParam, intptr_t lParam)
{
    if (m_pEmul)
        m_pEmul->MouseClick(static_cast<uint32_t>(wParam), static_cast<int>(lParam));
}

void CToHostThread::OnInputString(uintptr_t wParam, intptr_t lParam)
{
    std::unique_ptr<int[]> keys(reinterpret_cast<int*>(lParam));
    if (m_pEmul)
        m_pEmul->KeyputString(static_cast<int>(wParam), std::move(keys));
}

void CToHostThread::OnDumpBuffer(uintptr_t, intptr_t)
{
    if (m_pEmul)
        m_pEmul->DumpBuffer();
}

void CToHostThread::OnQueuePurgeNotify(uintptr_t, intptr_t lParam)
{
    if (m_pEmul)
        m_pEmul->QueuePurgeNotify(reinterpret_cast<IEmulClient*>(lParam));
}

void CToHostThread::OnStartConnectTimer(uintptr_t wParam, intptr_t)
{
    if (m_pEmul)
        m_pEmul->StartConnectTimer(static_cast<uint32_t>(wParam));
}

void CToHostThread::OnStartEchoTimer(uintptr_t wParam, intptr_t)
{
    if (m_pEmul)
        m_pEmul->StartEchoTimer(static_cast<uint32_t>(wParam));
}

void CToHostThread::OnTelnetOperation(uintptr_t wParam, intptr_t)
{
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    if (m_pEmul)
        m_pEmul->TelnetOperation(message);
}

void CToHostThread::OnCommonTelnetOperation(uintptr_t wParam, intptr_t lParam)
{
    if (m_pEmul)
        m_pEmul->CommonTelnetOperation(wParam, lParam);
}
