/*
 * Holds the behaviour common to the manager's pages: initialisation on first show, message boxes
 * with a batch substitute, help ids, number edits and pauses. Everything works on the one
 * SvcMgrContext handed to the constructor by reference, so that context must outlive the pages. A
 * derived page supplies OnInitDialog, and its changes reach the sheet through SetModified once
 * SetSheet has tied the two together.
 */
#include "svcmgr/svc_mgr_page.h"

#include "basui/ui/kvn_help.h"
#include "log/log_levels.h"
#include "log/trace.h"
#include "svcmgr/svc_mgr_settings.h"
#include "svcmgr/svc_mgr_sheet.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>

#include <chrono>
#include <cstdlib>
#include <thread>

CKvnSvcMgrPropertyPage::CKvnSvcMgrPropertyPage(kvn::svcmgr::SvcMgrContext& context, const QString& title,
                                               QWidget* parent)
    : QWidget(parent)
    , m_context(context)
    , m_strTitle(title)
{
}

void CKvnSvcMgrPropertyPage::SetHelpIds(int templateId, std::initializer_list<std::pair<QWidget*, int>> controls)
{
    setObjectName(QString::number(templateId));
    CKvnHelp::SetTemplate(this, templateId);
    for (const auto& [control, id] : controls)
        control->setObjectName(QString::number(id));
}

void CKvnSvcMgrPropertyPage::EnsureInitialised()
{
    if (m_bInitialised)
        return;
    // Set before the call, so a second request that arrives while OnInitDialog still runs returns
    // at once.
    m_bInitialised = true;
    OnInitDialog();
}

int CKvnSvcMgrPropertyPage::ShowBox(QMessageBox::Icon icon, const std::string& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton noAnswer)
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrPropertyPage::ShowBox");
    if (m_context.batch) {
        // Nobody could answer a box in a batch run: its text goes to the log.
        if (s_pLogFile)
            KVN_LOG(LOG_ERROR, "%s", text.c_str());
        else
            m_context.pendingLog.push_back(text);
        return noAnswer;
    }
    QMessageBox box(icon, kvn::svcmgr::kAppName, QString::fromStdString(text), buttons, window());
    return box.exec();
}

void CKvnSvcMgrPropertyPage::SetModified()
{
    if (m_pSheet)
        m_pSheet->SetModified(true);
}

void CKvnSvcMgrPropertyPage::Sleep(uint32_t ms) const
{
    if (m_context.sleep)
        m_context.sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

QLineEdit* CKvnSvcMgrPropertyPage::NumberEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setMaxLength(3);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}"), edit));
    return edit;
}

uint32_t CKvnSvcMgrPropertyPage::DecimalValue(const QLineEdit* edit)
{
    // NumberEdit allows three digits, so the result lies between 0 and 999; "007" gives 7.
    return static_cast<uint32_t>(std::strtoul(edit->text().toLatin1().constData(), nullptr, 10));
}
