// The server sheet's Client Connections page.
#include "client/editor/clients_page.h"

#include "basui/ui/fit_columns.h"
#include "basui/ui/list_context_menu.h"
#include "client/editor/config_texts.h"
#include "client/editor/serial_dlgs.h"
#include "config/client_cfg.h"
#include "config/startup_cfg.h"
#include "config/usage_tables.h"
#include "device/device_modem.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <charconv>
#include <cstring>
#include <vector>

namespace {

// Builds the port text shown in both lists: the configured prefix followed by the decimal number.
// PortOfRowText reads it back by skipping a fixed four characters, so prefix length and that
// offset must change together.
std::string ComText(uint32_t port)
{
    return LoadConfigString(61302) + std::to_string(port);
}

// The port number of a row text "COM n": the text after the prefix's four
// characters; 0 when that is not a number.
uint32_t PortOfRowText(const std::string& text)
{
    // A text of four characters or fewer has no digits after the prefix, and stopping here also
    // keeps the start pointer below from passing the end of the string.
    if (text.size() <= 4)
        return 0;
    uint32_t port = 0;
    const char* first = text.data() + 4;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, port);
    // The whole remainder must be digits. After a four-character prefix, "12" gives 12, while
    // "12x" stops early and a number too large for 32 bits reports an error, so both give 0.
    return error == std::errc() && end == last ? port : 0;
}

// Same strict parse as PortOfRowText but without a prefix: "3" gives 3, while an empty string, a
// sign or trailing text gives 0. OnPmConfigAdd takes that 0 to mean the modem has no COM port to
// register.
uint32_t PortOfDigits(const std::string& digits)
{
    uint32_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return error == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

// Creates a flat list whose header cannot be clicked and which does not sort, so rows stay in the
// order they are inserted. The id becomes the object name, and the parent widget owns the list.
// There may be fewer widths than columns; the rest keep their default.
QTreeWidget* ReportList(QWidget* parent, int id, const QStringList& columns, const std::vector<int>& widths)
{
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QString::number(id));
    list->setRootIsDecorated(false);
    list->setSortingEnabled(false);
    list->setHeaderLabels(columns);
    list->header()->setSectionsClickable(false);
    for (size_t i = 0; i < widths.size(); ++i)
        list->setColumnWidth(static_cast<int>(i), widths[i]);
    return list;
}

// The modem library's list as entries "name\0digits", freed here.
std::vector<std::string> TakeModemList(char** list)
{
    std::vector<std::string> entries;
    // A null list counts as no modems, and there is nothing to free.
    if (!list)
        return entries;
    // The array has no count; a null pointer marks its end.
    for (char** entry = list; *entry; ++entry) {
        const char* name = *entry;
        // Each entry holds two strings back to back, so the digits start one past the name's
        // terminator. For "Modem A" that is offset 8.
        const char* digits = name + std::strlen(name) + 1;
        std::string text = name;
        // Appending a C string stops at its terminator, so the separator has to be pushed by hand
        // to survive in the copy. "Modem A" with "3" becomes a string of 9 characters.
        text.push_back('\0');
        text += digits;
        entries.push_back(std::move(text));
    }
    // Safe only after the loop, since the name and digits pointers lead into the list being freed.
    CDeviceModem::FreeModemList(list);
    return entries;
}

} // namespace

// Builds the three groups and both context menus but loads no data; OnInitDialog fills the
// controls. Widgets and menus get Qt parents, which delete them, so the destructor has nothing to
// do. Every add, edit or remove command starts from a context menu, which first records the list
// and row it was opened on.
CClientsPropertyPage::CClientsPropertyPage(QWidget* parent) : CKvnSheetPage(parent)
{
    setObjectName(QString::number(IDD));
    auto* layout = new QVBoxLayout(this);

    auto* tcpip = new QGroupBox("TCP/IP Client Connections", this);
    auto* tcpipLayout = new QHBoxLayout(tcpip);
    m_pAllow = new QCheckBox("Allow TCP/IP client connections", tcpip);
    m_pAllow->setObjectName(QString::number(IDC_ALLOW));
    m_pPortLabel = new QLabel("on port:", tcpip);
    m_pPortLabel->setObjectName(QString::number(IDC_PORT_LABEL));
    m_pPort = new QLineEdit(tcpip);
    m_pPort->setObjectName(QString::number(IDC_PORT));
    m_pCompression = new QCheckBox("Use compression", tcpip);
    m_pCompression->setObjectName(QString::number(IDC_COMPRESSION));
    // The box is hidden but still loaded in OnInitDialog and written back in OnKillActive, so the
    // stored compression setting survives a visit to the page.
    m_pCompression->hide();
    tcpipLayout->addWidget(m_pAllow);
    tcpipLayout->addWidget(m_pPortLabel);
    tcpipLayout->addWidget(m_pPort);
    tcpipLayout->addWidget(m_pCompression);
    layout->addWidget(tcpip);
    // The clicked signal comes from user action only, not from setChecked, which is why
    // OnInitDialog calls EnablePortFields itself.
    connect(m_pAllow, &QCheckBox::clicked, this, [this] { OnTcpipEnabled(); });

    auto* modems = new QGroupBox("Modem Client Connections", this);
    auto* modemLayout = new QVBoxLayout(modems);
    m_pModems = ReportList(modems, IDC_MODEM_LIST, {LoadConfigString(61286).c_str(), LoadConfigString(61287).c_str()},
                           {200, 100});
    modemLayout->addWidget(m_pModems);
    layout->addWidget(modems);

    auto* serials = new QGroupBox("Serial Client Connections", this);
    auto* serialLayout = new QVBoxLayout(serials);
    m_pSerials = ReportList(serials, IDC_SERIAL_LIST, {"Port", "Baud Rate", "Settings"}, {100, 100, 100});
    serialLayout->addWidget(m_pSerials);
    layout->addWidget(serials);

    m_pModemMenu = new QMenu(this);
    m_pModemAdd = m_pModemMenu->addAction("&Add...", this, [this] { OnPmConfigAdd(); });
    m_pModemRemove = m_pModemMenu->addAction("&Remove", this, [this] { OnPmConfigRemove(); });
    // The serial lines are told apart by their port, so a line is never
    // duplicated: the menu has no such command.
    m_pSerialMenu = new QMenu(this);
    m_pSerialAdd = m_pSerialMenu->addAction("&Add...", this, [this] { OnPmAdd(); });
    m_pSerialEdit = m_pSerialMenu->addAction("&Properties...", this, [this] { OnPmEdit(); });
    m_pSerialDelete = m_pSerialMenu->addAction("&Remove", this, [this] { OnPmDelete(); });
    InstallListContextMenu(
        m_pModems,
        [this](const QPoint& viewportPos, const QPoint& globalPos) {
            // The state must be set before the menu opens: the actions run while exec is active
            // and read m_nCurrentList and m_nHitItem.
            ModemContextMenu(ListRowAt(m_pModems, viewportPos));
            m_pModemMenu->exec(globalPos);
        },
        MenuKeyRow::Selected);
    InstallListContextMenu(
        m_pSerials,
        [this](const QPoint& viewportPos, const QPoint& globalPos) {
            SerialContextMenu(ListRowAt(m_pSerials, viewportPos));
            m_pSerialMenu->exec(globalPos);
        },
        MenuKeyRow::Selected);
}

CClientsPropertyPage::~CClientsPropertyPage() = default;

// Loads the settings into members first and then into the controls, since EnablePortFields reads
// m_bAllow. Without a registered client configuration, the page shows the values of a default
// CClientTcpipCfg and leaves both lists empty.
void CClientsPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::OnInitDialog");
    m_pClients = CConfiguredClients::GetRegistered();
    CClientTcpipCfg tcpip;
    if (m_pClients)
        m_pClients->GetTcpipCfg(tcpip);
    m_nPort = tcpip.m_nPort;
    m_bAllow = tcpip.m_bEnabled;
    m_bCompression = tcpip.m_bCompression;
    // Remembers which port this page holds in the usage table, so that OnKillActive can release it
    // when the user enters another.
    m_nRegisteredPort = m_nPort;
    // A stored port outside the range is shown as stored; leaving the page
    // refuses it.
    m_pPort->setText(QString::number(m_nPort));
    m_pAllow->setChecked(m_bAllow);
    m_pCompression->setChecked(m_bCompression);
    EnablePortFields();
    UpdateModemList();
    UpdateSerialList();
}

// Works from m_bAllow rather than from the check box, so callers must update that member first.
void CClientsPropertyPage::EnablePortFields()
{
    m_pPortLabel->setEnabled(m_bAllow);
    m_pPort->setEnabled(m_bAllow);
}

void CClientsPropertyPage::OnTcpipEnabled()
{
    m_bAllow = m_pAllow->isChecked();
    EnablePortFields();
}

// Checks the port and stores the page's TCP/IP settings; returning false keeps the user on the
// page. The port is checked even when connections are switched off and the field is disabled.
// Modem and serial changes are not handled here, as their commands write to the configuration at
// once.
bool CClientsPropertyPage::OnKillActive()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::OnKillActive");
    int32_t port = 0;
    // The usage check runs only once the text has parsed into range. No member or table changes
    // before both checks pass, so a refused entry leaves the earlier state whole.
    if (!DDX_IntRange(this, m_pPort->text().toStdString(), static_cast<int32_t>(kMinPort),
                      static_cast<int32_t>(kMaxPort), port) ||
        !DDV_IpPort(true, this, m_nRegisteredPort, static_cast<uint32_t>(port))) {
        KVN_LOG(LOG_TRACE, "Base class method failed.");
        m_pPort->setFocus();
        return false;
    }
    m_nPort = static_cast<uint32_t>(port);
    m_bAllow = m_pAllow->isChecked();
    m_bCompression = m_pCompression->isChecked();
    // Changing 5000 to 5001, for example, releases 5000 and then takes 5001. An unchanged port is
    // not released, only registered again below.
    if (m_nPort != m_nRegisteredPort) {
        ::IpPortUnregisterUsage(m_nRegisteredPort);
        m_nRegisteredPort = m_nPort;
    }
    ::IpPortRegisterUsage(m_nRegisteredPort, kTaken);
    if (m_pClients) {
        CClientTcpipCfg tcpip;
        // The current record is read first so that fields this page does not edit keep their
        // values when it is written back.
        m_pClients->GetTcpipCfg(tcpip);
        tcpip.m_nPort = m_nPort;
        tcpip.m_bEnabled = m_bAllow;
        tcpip.m_bCompression = m_bCompression;
        m_pClients->SetTcpipCfg(tcpip);
    }
    return true;
}

// Rebuilds the list from the configuration. Inserting at the top reverses the order: with three
// modems, row 0 shows configuration index 2. A row number is therefore not a configuration index,
// and OnPmConfigRemove looks the modem up by name.
void CClientsPropertyPage::UpdateModemList()
{
    m_pModems->clear();
    if (!m_pClients)
        return;
    // Newest first, as rows placed at the top on insertion show.
    for (int i = 0; i < m_pClients->TotalModems(); ++i) {
        CClientModemCfg modem;
        m_pClients->GetModem(i, modem);
        m_pModems->insertTopLevelItem(0, new QTreeWidgetItem({QString::fromStdString(modem.m_strModemName),
                                                              QString::fromStdString(ComText(modem.m_nComPort))}));
    }
    FitColumnsToContents(m_pModems);
}

// Rebuilds the serial list, also in reverse configuration order, and then selects the row for
// currentPort. With 0, or a port that is not listed, the row passed on stays -1.
void CClientsPropertyPage::UpdateSerialList(uint32_t currentPort)
{
    m_pSerials->clear();
    if (!m_pClients)
        return;
    for (int i = 0; i < m_pClients->TotalSerials(); ++i) {
        CClientSerialCfg serial;
        m_pClients->GetSerial(i, serial);
        const CSerialCfg& line = *serial.m_pSerialCfg;
        // Data bits, parity text and stop bits joined by commas, so values 8 and 1 give "8," then
        // the parity text, then ",1".
        const std::string settings = std::to_string(line.m_nDataBits) + "," + ParityEnumToStr(line.m_nParity) + "," +
                                     std::to_string(line.m_nStopBits);
        m_pSerials->insertTopLevelItem(
            0, new QTreeWidgetItem({QString::fromStdString(ComText(line.m_nComPort)),
                                    QString::number(line.m_nBaudRate), QString::fromStdString(settings)}));
    }
    FitColumnsToContents(m_pSerials);
    // The keys act on the line just added or changed, never on one nobody chose.
    int row = -1;
    // Rows carry no port value of their own, so each port is parsed from the first column. The row
    // test ends the loop at the first match.
    for (int i = 0; currentPort != 0 && i < m_pSerials->topLevelItemCount() && row < 0; ++i)
        if (PortOfRowText(m_pSerials->topLevelItem(i)->text(0).toStdString()) == currentPort)
            row = i;
    SelectListRow(m_pSerials, row);
}

// Records the target for the modem commands and enables those that apply. A row outside the list
// becomes -1, which disables Remove but not Add, as adding needs no row.
void CClientsPropertyPage::ModemContextMenu(int hitRow)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::ModemContextMenu");
    m_nCurrentList = LIST_MODEM;
    m_nHitItem = hitRow >= 0 && hitRow < m_pModems->topLevelItemCount() ? hitRow : -1;
    if (m_nHitItem < 0)
        KVN_LOG(LOG_STATE, "No item hit.");
    else
        KVN_LOG(LOG_STATE, "Item hit.  Current Item: %d", m_nHitItem);
    // The modems offered are the local computer's: useless for another server.
    m_pModemAdd->setEnabled(::IsLocalServerConfig());
    m_pModemRemove->setEnabled(m_nHitItem >= 0);
}

// The serial counterpart of ModemContextMenu. It overwrites the same two members, so m_nHitItem
// has meaning only together with m_nCurrentList.
void CClientsPropertyPage::SerialContextMenu(int hitRow)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::SerialContextMenu");
    m_nCurrentList = LIST_SERIAL;
    m_nHitItem = hitRow >= 0 && hitRow < m_pSerials->topLevelItemCount() ? hitRow : -1;
    if (m_nHitItem < 0)
        KVN_LOG(LOG_STATE, "No item hit.");
    else
        KVN_LOG(LOG_STATE, "Item hit.  Current Item: %d", m_nHitItem);
    m_pSerialAdd->setEnabled(true);
    m_pSerialEdit->setEnabled(m_nHitItem >= 0);
    m_pSerialDelete->setEnabled(m_nHitItem >= 0);
}

// Offers the local modems and adds the chosen one to the configuration, the port usage table and
// the list. A device failure or an empty modem list is reported in a message box and changes
// nothing.
void CClientsPropertyPage::OnPmConfigAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::OnPmConfigAdd");
    if (m_nCurrentList != LIST_MODEM || !m_pClients)
        return;
    std::vector<std::string> entries;
    {
        // The inner scope destroys the device object before the selection dialog opens; the
        // entries taken from it are copies and outlive it.
        CDeviceModem device;
        if (!device.Init()) {
            KVN_LOG(LOG_TRACE, "Modem device initialization failure.");
            QMessageBox box(QMessageBox::Critical, windowTitle(),
                            "Modem device initialization failure.  Cannot proceed with modem selection dialog.",
                            QMessageBox::Ok, this);
            box.exec();
            return;
        }
        entries = TakeModemList(CDeviceModem::GetModemList());
    }
    if (entries.empty()) {
        QMessageBox box(QMessageBox::Critical, windowTitle(), "No modems configured on the local PC.",
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    CClientModemCfgDlg dialog(this);
    dialog.SetMode(1);
    // The dialog receives a pointer, so entries must stay alive and unchanged until the dialog is
    // finished.
    dialog.SetModemList(&entries);
    // Accepting without a choice counts as cancelling, and this test also protects the
    // dereferences below.
    if (dialog.exec() != QDialog::Accepted || !dialog.GetChosen())
        return;
    const std::string name = CClientModemCfgDlg::ModemName(*dialog.GetChosen());
    const std::string digits = CClientModemCfgDlg::ModemPortDigits(*dialog.GetChosen());
    CClientModemCfg modem;
    modem.m_strModemName = name;
    modem.m_nComPort = PortOfDigits(digits);
    MarkServerSystemChanged();
    m_pClients->AddModem(modem);
    // A modem without a usable port number is still added, but there is no COM port to mark as
    // taken.
    if (modem.m_nComPort != 0)
        ::CommPortRegisterUsage(modem.m_nComPort, kTaken);
    // Inserting at row 0 matches the order UpdateModemList would give if the new modem is last in
    // the configuration. The port column stays blank when the entry has no digits.
    m_pModems->insertTopLevelItem(
        0, new QTreeWidgetItem({QString::fromStdString(name),
                                digits.empty() ? QString() : QString::fromStdString(LoadConfigString(61302) + digits)}));
    FitColumnsToContents(m_pModems);
    SelectListRow(m_pModems, 0);
}

// Goes from the hit row to its name and from the name to a configuration index. The configuration
// is marked changed only after the user confirms. The list is then rebuilt, so the recorded row no
// longer applies until a menu is opened again.
void CClientsPropertyPage::OnPmConfigRemove()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::OnPmConfigRemove");
    if (m_nCurrentList != LIST_MODEM || !m_pClients || m_nHitItem < 0 || m_nHitItem >= m_pModems->topLevelItemCount())
        return;
    const std::string name = m_pModems->topLevelItem(m_nHitItem)->text(0).toStdString();
    KVN_LOG(LOG_TRACE, "Modem name found in list view:  %s", kvn::EscapeForLog(name).c_str());
    const int index = m_pClients->FindModemByName(name);
    if (index < 0)
        return;
    KVN_LOG(LOG_TRACE, "Modem found in config list:  %d", index);
    if (!AskYesNo("Are you sure you want to delete modem connection using " + name + " from the configuration?",
                  QMessageBox::Question))
        return;
    MarkServerSystemChanged();
    m_pClients->RemoveModem(index);
    UpdateModemList();
}

// Turns the hit row into a configuration index by way of the port in its text, because rows run in
// reverse order. Returns -1 for no configuration, no valid row, an unreadable port or an unknown
// one. Callers use m_pClients without their own null check, relying on an index of 0 or more. The
// text is filled whenever the row exists.
int CClientsPropertyPage::HitSerial(std::string& text) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::HitSerial");
    if (!m_pClients || m_nHitItem < 0 || m_nHitItem >= m_pSerials->topLevelItemCount())
        return -1;
    text = m_pSerials->topLevelItem(m_nHitItem)->text(0).toStdString();
    const uint32_t port = PortOfRowText(text);
    KVN_LOG(LOG_TRACE, "Serial port found in list view:  %s", kvn::EscapeForLog(text).c_str());
    KVN_LOG(LOG_TRACE, "Serial port number found in list view:  %d", static_cast<int>(port));
    return port != 0 ? m_pClients->FindSerialByPort(port) : -1;
}

// Asks for a new serial line, registers its port and selects the new row. Cancelling leaves the
// configuration and the usage table untouched.
void CClientsPropertyPage::OnPmAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::OnPmAdd");
    if (m_nCurrentList == LIST_MODEM || !m_pClients)
        return;
    CSerialDirectCfgDlg dialog(this);
    // Starts with no port chosen; the test after the dialog rejects this -1 as well as 0, so the
    // cast to unsigned below gets positive values only.
    dialog.m_nPort = -1;
    ::CommPortGetAll(dialog.m_arrayPortUsage);
    if (dialog.exec() != QDialog::Accepted || dialog.m_nPort <= 0)
        return;
    MarkServerSystemChanged();
    const auto port = static_cast<uint32_t>(dialog.m_nPort);
    ::CommPortRegisterUsage(port, kTaken);
    CClientSerialCfg serial;
    // A reference into serial, so filling the line also fills the record that AddSerial receives.
    CSerialCfg& line = *serial.m_pSerialCfg;
    line.m_nComPort = port;
    dialog.GetLineSettings(line);
    m_pClients->AddSerial(serial);
    UpdateSerialList(port);
}

// Edits a line by removing its entry and adding the changed record. The index from HitSerial is
// valid only until that removal, so the list is rebuilt afterwards and the row is found again by
// port.
void CClientsPropertyPage::OnPmEdit()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::OnPmEdit");
    if (m_nCurrentList == LIST_MODEM)
        return;
    std::string text;
    const int index = HitSerial(text);
    if (index < 0)
        return;
    KVN_LOG(LOG_TRACE, "Serial found in config list:  %d", index);
    CClientSerialCfg serial;
    m_pClients->GetSerial(index, serial);
    CSerialCfg& line = *serial.m_pSerialCfg;
    // Must be saved before the dialog's result is stored, since line refers to the same record and
    // its port is overwritten. Moving from port 3 to port 5 then releases 3 and takes 5.
    const uint32_t oldPort = line.m_nComPort;
    CSerialDirectCfgDlg dialog(this);
    dialog.m_nPort = static_cast<int32_t>(line.m_nComPort);
    dialog.SetLineSettings(line);
    ::CommPortGetAll(dialog.m_arrayPortUsage);
    if (dialog.exec() != QDialog::Accepted || dialog.m_nPort <= 0)
        return;
    KVN_LOG(LOG_TRACE, "Updating Group.");
    MarkServerSystemChanged();
    line.m_nComPort = static_cast<uint32_t>(dialog.m_nPort);
    dialog.GetLineSettings(line);
    // Removing the old entry frees its port; the line's port is taken again
    // below, so a line that kept its port keeps it registered.
    m_pClients->RemoveSerial(index);
    m_pClients->AddSerial(serial);
    if (oldPort != line.m_nComPort)
        ::CommPortUnregisterUsage(oldPort);
    ::CommPortRegisterUsage(line.m_nComPort, kTaken);
    UpdateSerialList(line.m_nComPort);
}

// Removes the line under the menu after a confirmation that quotes its row text. The rebuild names
// no port, so it does not ask for a particular line to be selected.
void CClientsPropertyPage::OnPmDelete()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientsPropertyPage::OnPmDelete");
    if (m_nCurrentList == LIST_MODEM)
        return;
    std::string text;
    const int index = HitSerial(text);
    if (index < 0)
        return;
    KVN_LOG(LOG_TRACE, "Serial index found in config list:  %d", index);
    if (!AskYesNo("Are you sure you want to delete the serial connection on " + text + " from the configuration?",
                  QMessageBox::Question))
        return;
    MarkServerSystemChanged();
    m_pClients->RemoveSerial(index);
    UpdateSerialList();
}
