#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp_ids.h"
#include "basui/ui/kvn_msg_box.h"
#include "client/client_messages.h"
#include "client/client_mgr.h"
#include "log/log_file.h"
#include "log/log_recycle.h"
#include "log/trace.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QPrinter>

CKvnClientMainframe::CKvnClientMainframe()
{
    setWindowTitle("KORVANE Client");
    setObjectName("KvnClientClass");
    resize(640, 480);
    QObject::connect(&m_logRecycleTimer, &QTimer::timeout, this, [] {
        if (s_pLogFile)
            RecycleClientLog(s_pLogFile);
    });
}

CKvnClientMainframe::~CKvnClientMainframe() = default;

void CKvnClientMainframe::OnKvnClientStart()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnKvnClientStart");
    KVN_LOG(LOG_PRIORITY, "*****  KORVANE Client Initialization Beginning  ******");
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_INITSYSTEM, 0, 0);
}

void CKvnClientMainframe::StartLogRecycleTimer()
{
    m_logRecycleTimer.start(kLogRecycleCheckMs);
}

void CKvnClientMainframe::MoveClientWindow()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::MoveClientWindow");
    if (!m_bRectLoaded)
        return;
    setGeometry(m_rect.left, m_rect.top, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top);
}

void CKvnClientMainframe::UpdateRect()
{
    const QRect r = geometry();
    m_rect = {r.top(), r.top() + r.height(), r.left(), r.left() + r.width()};
}

void CKvnClientMainframe::OnClose()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnClose");
    if (m_bClosing)
        return;
    m_bClosing = true;
    SetClientClosing(true);
    if (!isMinimized()) {
        UpdateRect();
        if (CClientRegistry* registry = CClientRegistry::Get())
            registry->RegSetGeneralParameters(m_rect);
    }
    CKvnMsgBox::DeleteMsgBox();
    CClientMgr* mgr = CClientMgr::GetClientMgr();
    if (mgr && mgr->GetState() == MGR_STATE_RUNNING)
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0);
}

bool CKvnClientMainframe::OnQueryEndSession()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnQueryEndSession");
    OnClose();
    if (ClientShutdownEvent().isSet())
        return true;
    // Links and consoles finish closing meanwhile: the loop serves them.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
        if (ClientShutdownEvent().isSet())
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(kShutdownWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    if (!ClientShutdownEvent().isSet()) {
        KVN_LOG(LOG_STATE, "Client shutdown timeout occurred.");
        return false;
    }
    return true;
}

void CKvnClientMainframe::BringToFront()
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

QPrinter& CKvnClientMainframe::GetPrinter()
{
    if (!m_pPrinter)
        m_pPrinter = std::make_unique<QPrinter>();
    return *m_pPrinter;
}

void CKvnClientMainframe::closeEvent(QCloseEvent* event)
{
    // The window goes once the client manager has ended.
    event->ignore();
    OnClose();
}
