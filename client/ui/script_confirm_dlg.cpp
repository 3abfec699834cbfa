/*
 * Puts the question for the Scripts bar's current row and lets the bar do the work. The dialog
 * keeps no list of its own: the bar holds the position, the operation and the confirm flag, and
 * the labels are refreshed each time the bar moves on. With three rows selected, Yes, No, Yes
 * processes the first and third and then closes. The bar must already stand on its first row when
 * the dialog is constructed, since the constructor reads the current names without advancing.
 */
#include "client/ui/script_confirm_dlg.h"

#include "client/ui/rex_dlg.h"
#include "log/trace.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

struct OperationTexts {
    const char* question;
    const char* caption;
};

// Any operation not listed gets the delete wording, so a new operation needs its own case here.
// The pointers refer to string literals and stay valid after the return.
OperationTexts TextsOf(uint32_t operation)
{
    switch (operation) {
    case CRexDlg::OP_RESTART: return {"Are you sure you want to restart this script?", "Confirm Script Restart"};
    case CRexDlg::OP_TRACE:
        return {"Are you sure you want to change the trace status of this script?", "Confirm Script Trace"};
    case CRexDlg::OP_HALT: return {"Are you sure you want to halt this script?", "Confirm Script Halt"};
    default: return {"Are you sure you want to delete this script?", "Confirm Script Delete"};
    }
}

QString Text(const std::string& s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

CScriptConfirmDlg::CScriptConfirmDlg(CRexDlg* bar, QWidget* parent)
    : QDialog(parent)
    , m_pBar(bar)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptConfirmDlg::OnInitDialog");
    setObjectName(QString::number(IDD));
    setModal(true);
    // Read once, so the wording stays the same for the whole walk. Without a bar the delete texts
    // are used and both name labels stay empty.
    const OperationTexts texts = TextsOf(bar ? bar->GetOperation() : CRexDlg::OP_DELETE);
    setWindowTitle(texts.caption);

    auto* layout = new QVBoxLayout(this);
    m_pQuestion = new QLabel(texts.question, this);
    m_pQuestion->setObjectName(QString::number(IDC_QUESTION));
    layout->addWidget(m_pQuestion);
    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel("Script:", this), 0, 0);
    m_pScript = new QLabel(this);
    m_pScript->setObjectName(QString::number(IDC_SCRIPT));
    m_pScript->setTextFormat(Qt::PlainText);
    fields->addWidget(m_pScript, 0, 1);
    fields->addWidget(new QLabel("Server:", this), 1, 0);
    m_pServer = new QLabel(this);
    m_pServer->setObjectName(QString::number(IDC_SERVER));
    m_pServer->setTextFormat(Qt::PlainText);
    fields->addWidget(m_pServer, 1, 1);
    layout->addLayout(fields);

    auto* buttons = new QHBoxLayout;
    auto addButton = [&](const char* text, int id, void (CScriptConfirmDlg::*handler)()) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(QString::number(id));
        // QDialog makes its push buttons auto-default, which would let Enter press whichever has
        // the focus. With that off, Enter goes to Yes, the one default button.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, handler);
        buttons->addWidget(button);
        return button;
    };
    addButton("Yes", IDC_YES, &CScriptConfirmDlg::OnYes)->setDefault(true);
    addButton("Yes to All", IDC_YESALL, &CScriptConfirmDlg::OnYesToAll);
    addButton("No", IDC_NO, &CScriptConfirmDlg::OnNo);
    addButton("No to All", IDC_NOALL, &CScriptConfirmDlg::OnNoToAll);
    layout->addLayout(buttons);

    if (bar) {
        m_pScript->setText(Text(bar->GetCurrentScriptName()));
        m_pServer->setText(Text(bar->GetCurrentServerName()));
    }
}

void CScriptConfirmDlg::ShowCurrentOrClose()
{
    // Asking for the next row also moves the bar, so this runs once per decision; a second call
    // would skip a script. A negative result means no row is left.
    if (!m_pBar || m_pBar->UpdateItemCurrency() < 0) {
        done(QDialog::Accepted);
        return;
    }
    m_pScript->setText(Text(m_pBar->GetCurrentScriptName()));
    m_pServer->setText(Text(m_pBar->GetCurrentServerName()));
}

void CScriptConfirmDlg::OnYes()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptConfirmDlg::OnYes");
    // Must come before ShowCurrentOrClose, which moves the bar off the script the operator has
    // just confirmed.
    if (m_pBar)
        m_pBar->ProcessCurrentItem();
    ShowCurrentOrClose();
}

void CScriptConfirmDlg::OnNo()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptConfirmDlg::OnNo");
    ShowCurrentOrClose();
}

void CScriptConfirmDlg::OnYesToAll()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptConfirmDlg::OnYesToAll");
    // The shown script is not processed here; it is left to the bar along with the remaining rows.
    // Running out of rows closes with Accepted too, so the cleared flag is what tells the two
    // apart.
    if (m_pBar)
        m_pBar->SetConfirm(false);
    done(QDialog::Accepted);
}

void CScriptConfirmDlg::OnNoToAll()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptConfirmDlg::OnNoToAll");
    // Calls done rather than reject, because reject is overridden to come here and would recurse
    // without end.
    done(QDialog::Rejected);
}
