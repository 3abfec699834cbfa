/*
 * Asks about one selected user at a time while the Users bar does the walking. The dialog keeps no
 * list of its own: it shows the bar's current user and server, and ShowCurrentOrClose moves the
 * bar's cursor on and either refreshes the labels or closes. Yes to All sends nothing itself; the
 * bar's DisconnectSelected goes on from the row last shown. The bar therefore needs a current row
 * before the dialog is built.
 */
#include "client/ui/user_confirm_dlg.h"

#include "client/ui/user_control_dlg.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

CUserConfirmDlg::CUserConfirmDlg(CUserControlDlg* bar, QWidget* parent) : QDialog(parent), m_pBar(bar)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserConfirmDlg::CUserConfirmDlg");
    setObjectName(QString::number(IDD));
    setModal(true);
    auto* grid = new QGridLayout(this);
    m_pQuestion = new QLabel(this);
    m_pQuestion->setObjectName(QString::number(IDC_QUESTION));
    grid->addWidget(m_pQuestion, 0, 0, 1, 2);
    grid->addWidget(new QLabel("User:", this), 1, 0);
    m_pUser = new QLabel(this);
    m_pUser->setObjectName(QString::number(IDC_USER));
    grid->addWidget(m_pUser, 1, 1);
    grid->addWidget(new QLabel("Server:", this), 2, 0);
    m_pServer = new QLabel(this);
    m_pServer->setObjectName(QString::number(IDC_SERVER));
    grid->addWidget(m_pServer, 2, 1);
    auto* buttons = new QHBoxLayout();
    auto addButton = [&](const char* text, int id, void (CUserConfirmDlg::*handler)()) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(QString::number(id));
        // Buttons in a QDialog are auto-default, so the focused one would take Enter. Switching
        // this off leaves Enter to Yes, the default set below.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
        buttons->addWidget(button);
        return button;
    };
    addButton("&Yes", IDC_YES, &CUserConfirmDlg::OnYes)->setDefault(true);
    addButton("&No", IDC_NO, &CUserConfirmDlg::OnNo);
    addButton("Yes to &All", IDC_YES_TO_ALL, &CUserConfirmDlg::OnYesToAll);
    addButton("No to A&ll", IDC_NO_TO_ALL, &CUserConfirmDlg::OnNoToAll);
    grid->addLayout(buttons, 3, 0, 1, 2);

    const int operation = m_pBar ? m_pBar->GetOperation() : 0;
    if (operation == CUserControlDlg::OP_DISCONNECT) {
        setWindowTitle("Confirm User Disconnect");
        m_pQuestion->setText("Are you sure you want to disconnect this user?");
    } else {
        KVN_LOG(LOG_TRACE, "Unknown user operation code: %d", operation);
    }
    if (m_pBar) {
        m_pUser->setText(QString::fromStdString(m_pBar->GetCurrentUserid()));
        m_pServer->setText(QString::fromStdString(m_pBar->GetCurrentServer()));
    }
}

QString CUserConfirmDlg::UserText() const
{
    return m_pUser->text();
}

QString CUserConfirmDlg::ServerText() const
{
    return m_pServer->text();
}

void CUserConfirmDlg::ShowCurrentOrClose()
{
    // A negative result means that no selected row follows the one just answered.
    if (!m_pBar || m_pBar->UpdateItemCurrency() < 0) {
        accept();
        return;
    }
    m_pUser->setText(QString::fromStdString(m_pBar->GetCurrentUserid()));
    m_pServer->setText(QString::fromStdString(m_pBar->GetCurrentServer()));
}

void CUserConfirmDlg::OnYes()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserConfirmDlg::OnYes");
    if (m_pBar) {
        KVN_LOG(LOG_TRACE, "Sending disconnect request for userid: %s",
                kvn::EscapeForLog(m_pBar->GetCurrentUserid()).c_str());
        // Has to run before the cursor moves, because the request is built from the bar's current
        // fields. A request that could not be sent does not stop the questions.
        m_pBar->SendDisconnectRequest();
    }
    ShowCurrentOrClose();
}

void CUserConfirmDlg::OnNo()
{
    ShowCurrentOrClose();
}

void CUserConfirmDlg::OnYesToAll()
{
    if (m_pBar)
        m_pBar->ClearConfirm();
    accept();
}
