#include "basui/ui/kvn_status_bar.h"

#include "log/log_escape.h"
#include "log/trace.h"

#include <QAction>

CKvnStatusBar::CKvnStatusBar(QWidget* parent)
    : QStatusBar(parent)
{
    setSizeGripEnabled(false);
}

bool CKvnStatusBar::SetPaneText(int nIndex, const std::string& text, bool bUpdate)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnStatusBar::SetPaneText");
    KVN_LOG(LOG_STATE, "nIndex: %d  bUpdate: %d  lpszNewText: %s", nIndex, bUpdate ? 1 : 0,
            text.empty() ? "<empty string>" : kvn::EscapeForLog(text).c_str());
    const bool ok = nIndex == 0;
    if (ok) {
        m_strText = text;
        showMessage(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    }
    KVN_LOG(LOG_STATE, "bRet: %d", ok ? 1 : 0);
    return ok;
}

void SetCommandPrompt(QAction* action, const char* prompt)
{
    const QString text = QString::fromLatin1(prompt);
    const qsizetype nl = text.indexOf('\n');
    action->setStatusTip(nl < 0 ? text : text.left(nl));
    if (nl >= 0)
        action->setToolTip(text.mid(nl + 1));
}
