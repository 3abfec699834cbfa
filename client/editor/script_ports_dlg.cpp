// The script COM ports dialog.
#include "client/editor/script_ports_dlg.h"

#include "client/editor/config_texts.h"
#include "config/startup_cfg.h"
#include "config/usage_tables.h"
#include "log/trace.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

// Appends the port unless it is already listed, so repeated calls leave one entry. Without a
// registered script configuration it does nothing.
void AddScriptPort(CConfiguredScripts* scripts, uint32_t port)
{
    if (!scripts)
        return;
    std::vector<uint32_t>& list = scripts->m_arrComPorts;
    if (std::find(list.begin(), list.end(), port) == list.end())
        list.push_back(port);
}

} // namespace

CScriptPortsCfgDlg::CScriptPortsCfgDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Script COM Ports");
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel("Designate the COM ports that may be used by scripts by checking the corresponding "
                            "boxes in the list of available COM ports.",
                            this);
    text->setWordWrap(true);
    m_pList = new QListWidget(this);
    m_pList->setObjectName(QString::number(IDC_LIST));
    // Selecting rows is separate from checking them: OnOK reads the check marks and ignores the
    // selection.
    m_pList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* buttons = MakeOkCancel(this, [this] { OnOK(); }, [this] { OnCancel(); });
    layout->addWidget(text);
    layout->addWidget(m_pList);
    layout->addWidget(buttons);
}

void CScriptPortsCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

// Lists the free ports and those held by scripts. The script ports are taken out of the usage
// table and the script list while the dialog is open, and OnOK or OnCancel must register them
// again.
void CScriptPortsCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptPortsCfgDlg::OnInitDialog");
    m_bInitDone = true;
    CConfiguredScripts* scripts = CConfiguredScripts::GetRegistered();
    std::vector<uint32_t> usage;
    ::CommPortGetAll(usage);
    const std::string prefix = LoadConfigString(61338);
    // The table is indexed by port number, so entry 0 is skipped. A table of 9 entries gives ports
    // 1 to 8, and 32 is the upper limit.
    for (uint32_t port = 1; port <= 32 && port < usage.size(); ++port) {
        bool checked = false;
        if (usage[port] != 0) {
            std::vector<uint32_t>* list = scripts ? &scripts->m_arrComPorts : nullptr;
            // Without a list the iterator is only a placeholder; the test below checks the list
            // first, so the placeholder is never compared.
            auto found = list ? std::find(list->begin(), list->end(), port) : std::vector<uint32_t>::iterator();
            if ((usage[port] & kTaken) == 0 || !list || found == list->end())
                continue; // a session's or a client connection's port
            ::CommPortUnregisterUsage(port);
            list->erase(found);
            // Remembered for OnCancel, because the script list no longer contains the port after
            // the erase.
            m_bWasScriptPort[port] = true;
            checked = true;
        }
        auto* row = new QListWidgetItem(QString::fromStdString(prefix + std::to_string(port)), m_pList);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

void CScriptPortsCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptPortsCfgDlg::OnOK");
    // Lets only the first OK or Cancel act, so that ports aren't registered twice.
    if (m_bClosed)
        return;
    if (!m_bInitDone)
        OnInitDialog();
    m_bClosed = true;
    CConfiguredScripts* scripts = CConfiguredScripts::GetRegistered();
    const std::string prefix = LoadConfigString(61338);
    for (int i = 0; i < m_pList->count(); ++i) {
        const QListWidgetItem* row = m_pList->item(i);
        // An unchecked port needs no release here: if it was a script port, OnInitDialog has
        // already unregistered it.
        if (row->checkState() != Qt::Checked)
            continue;
        const std::string text = row->text().toStdString();
        uint32_t port = 0;
        // Reads the number behind the prefix, such as 12 for port 12. The minimum keeps the start
        // inside the text if the prefix is longer, and a failed parse leaves port at 0, which the
        // range test drops.
        const char* first = text.data() + std::min(prefix.size(), text.size());
        std::from_chars(first, text.data() + text.size(), port);
        if (port < 1 || port > 32)
            continue;
        ::CommPortRegisterUsage(port, kTaken);
        AddScriptPort(scripts, port);
    }
    done(QDialog::Accepted);
}

// Restores the ports that scripts held at the start, whatever is checked now. They are appended in
// ascending order, so a list of 5, 3 comes back as 3, 5.
void CScriptPortsCfgDlg::OnCancel()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CScriptPortsCfgDlg::OnCancel");
    if (m_bClosed)
        return;
    m_bClosed = true;
    CConfiguredScripts* scripts = CConfiguredScripts::GetRegistered();
    for (uint32_t port = 1; port < m_bWasScriptPort.size(); ++port) {
        if (!m_bWasScriptPort[port])
            continue;
        ::CommPortRegisterUsage(port, kTaken);
        AddScriptPort(scripts, port);
    }
    done(QDialog::Rejected);
}
