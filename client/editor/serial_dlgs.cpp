// The serial line and modem choice dialogs.
#include "client/editor/serial_dlgs.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/client_config.h"
#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_sheet.h"
#include "log/trace.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <charconv>

namespace {

// Builds the text a port list shows. The text is also the key: OnInitDialog finds a port by it and
// OnOK cuts the number back out, so the four characters before the number must match the skip of 4
// there.
QString ComText(int64_t port)
{
    return QString("COM %1").arg(port);
}

// Selects the entry equal to the text. With no such entry findText gives -1, which clears the
// selection, and ReadNumber then leaves the member alone: a stored baud rate of 4800 is not in the
// list, shows as blank and is still 4800 after OK.
void SelectExact(QComboBox* list, const QString& text)
{
    list->setCurrentIndex(list->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

// A number from the selected text of a list; unchanged when nothing is
// selected or the text is no number.
void ReadNumber(const QComboBox* list, int32_t& value, int skip = 0)
{
    if (list->currentIndex() < 0)
        return;
    bool ok = false;
    const int number = list->currentText().mid(skip).toInt(&ok);
    if (ok)
        value = number;
}

} // namespace

// Build reads none of the value members. They reach the controls in OnInitDialog, so the opener
// can set them between construction and the first show.
CSerialDirectCfgDlg::CSerialDirectCfgDlg(QWidget* parent) : QDialog(parent)
{
    Build();
}

// The unnamed int serves to pick this overload. Members missing from the initializer list (port,
// stop bits, journal) keep their defaults from the class.
CSerialDirectCfgDlg::CSerialDirectCfgDlg(int /*ignored*/, QWidget* parent)
    : QDialog(parent), m_nBaudRate(2400), m_nDataBits(7), m_nParity(2), m_nFlowControl(2)
{
    Build();
}

// Creates the controls with their fixed entries and no stored values. The port and parity lists
// stay empty until OnInitDialog fills them.
void CSerialDirectCfgDlg::Build()
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Serial Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pPortLabel = new QLabel("&COM Port:", this);
    m_pPortLabel->setObjectName(QString::number(IDC_PORT_LABEL));
    m_pPort = new QComboBox(this);
    m_pPort->setObjectName(QString::number(IDC_PORT));
    KeepComboEntriesWhole(m_pPort);
    m_pPortLabel->setBuddy(m_pPort);
    form->addRow(m_pPortLabel, m_pPort);
    m_pNote = new QLabel("Specify a COM port by using \"Script COM Ports\" on the General Property Page", this);
    m_pNote->setObjectName(QString::number(IDC_PORT_NOTE));
    m_pNote->setWordWrap(true);
    m_pNote->hide();
    form->addRow(m_pNote);
    m_pBaud = new QComboBox(this);
    m_pBaud->setObjectName(QString::number(IDC_BAUD));
    KeepComboEntriesWhole(m_pBaud);
    for (const char* baud : {"300", "1200", "2400", "9600", "14400", "19200", "38400", "57600", "115200"})
        m_pBaud->addItem(baud);
    form->addRow("&Baud Rate:", m_pBaud);
    m_pDataBits = new QComboBox(this);
    m_pDataBits->setObjectName(QString::number(IDC_DATABITS));
    KeepComboEntriesWhole(m_pDataBits);
    m_pDataBits->addItems({"7", "8"});
    form->addRow("&Data Bits:", m_pDataBits);
    m_pStopBits = new QComboBox(this);
    m_pStopBits->setObjectName(QString::number(IDC_STOPBITS));
    KeepComboEntriesWhole(m_pStopBits);
    m_pStopBits->addItems({"1", "2"});
    form->addRow("&Stop Bits:", m_pStopBits);
    m_pParity = new QComboBox(this);
    m_pParity->setObjectName(QString::number(IDC_PARITY));
    KeepComboEntriesWhole(m_pParity);
    form->addRow("&Parity:", m_pParity);
    layout->addLayout(form);

    auto* flowBox = new QGroupBox("Flow Control", this);
    auto* flowLayout = new QHBoxLayout(flowBox);
    m_pFlow = new QButtonGroup(this);
    const std::pair<int, const char*> flows[] = {
        {IDC_FLOW_NONE, "&None"}, {IDC_FLOW_RTSCTS, "&RTS/CTS"}, {IDC_FLOW_XONXOFF, "&XON/XOFF"}};
    // The control id doubles as the button id in the group, so OnInitDialog can fetch a radio with
    // button(id) and the handler below can tell which one was clicked.
    for (const auto& [id, text] : flows) {
        auto* radio = new QRadioButton(text, flowBox);
        radio->setObjectName(QString::number(id));
        m_pFlow->addButton(radio, id);
        flowLayout->addWidget(radio);
    }
    // idClicked comes from user clicks and not from setChecked, so showing the stored flow control
    // in OnInitDialog does not write m_nFlowControl.
    connect(m_pFlow, &QButtonGroup::idClicked, this, [this](int id) {
        if (id == IDC_FLOW_RTSCTS)
            OnFlowRtsCts();
        else if (id == IDC_FLOW_XONXOFF)
            OnFlowXonXoff();
        else
            OnFlowNone();
    });
    layout->addWidget(flowBox);
    m_pJournal = new QCheckBox("Record &Journal", this);
    m_pJournal->setObjectName(QString::number(IDC_JOURNAL));
    // The box stays hidden and disabled, yet it carries m_bJournal from OnInitDialog to OnOK, so
    // the stored flag comes back unchanged.
    m_pJournal->hide();
    m_pJournal->setEnabled(false);
    layout->addWidget(m_pJournal);
    layout->addWidget(MakeOkCancel(this));
}

// Fills the controls at the first show only; a later show keeps what the user has selected.
void CSerialDirectCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

// Moves the members into the controls. m_nPort has three cases: 0 means the line has no port to
// choose here, so a note replaces the list; -1 means none chosen yet; any other value is the
// line's own port.
void CSerialDirectCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSerialDirectCfgDlg::OnInitDialog");
    m_bInitDone = true;
    m_pJournal->setChecked(m_bJournal);
    m_pNote->hide();
    m_pPortLabel->show();
    m_pPort->show();
    m_pPort->clear();
    // The index is the port number, so entry 0 is passed over. With usage {0, 0, 1, 0} the list
    // gets COM 1 and COM 3.
    for (size_t port = 1; port < m_arrayPortUsage.size(); ++port)
        if (m_arrayPortUsage[port] == 0)
            m_pPort->addItem(ComText(static_cast<int64_t>(port)));
    if (m_nPort == 0) {
        m_pPortLabel->hide();
        m_pPort->hide();
        m_pNote->show();
    } else if (m_nPort == -1) {
        // A combo box selects the first entry added to it, so the selection must be cleared or OK
        // would take a port the user never chose.
        m_pPort->setCurrentIndex(-1);
    } else {
        const QString own = ComText(m_nPort);
        // The line's own port may be marked as used in the register and so be absent from the free
        // ports. It is added at the end so that the present choice can be kept.
        if (m_pPort->findText(own, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            m_pPort->addItem(own);
        SelectExact(m_pPort, own);
    }
    SelectExact(m_pBaud, QString::number(m_nBaudRate));
    SelectExact(m_pDataBits, QString::number(m_nDataBits));
    SelectExact(m_pStopBits, QString::number(m_nStopBits));
    // Values other than 2 and 3 show as None; the member itself changes when a radio is clicked.
    const int flow = m_nFlowControl == 2 ? IDC_FLOW_RTSCTS : m_nFlowControl == 3 ? IDC_FLOW_XONXOFF : IDC_FLOW_NONE;
    m_pFlow->button(flow)->setChecked(true);
    m_pParity->clear();
    InitCboxParity(m_pParity, static_cast<uint32_t>(m_nParity));
}

// Moves the controls back into the members and closes the dialog if a port is settled. A refusal
// returns false and leaves the dialog open with the members already overwritten, so they count
// only after Accepted.
bool CSerialDirectCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSerialDirectCfgDlg::OnOK");
    // OK can be called on a dialog that was not shown. Without this step the baud list would still
    // stand on its first entry, and 300 would replace the stored rate.
    if (!m_bInitDone)
        OnInitDialog();
    // Port 0 has its list hidden and must stay 0. Otherwise no selection gives -1, which is
    // refused below, and "COM 12" without its first four characters gives 12.
    if (m_nPort != 0) {
        if (m_pPort->currentIndex() < 0)
            m_nPort = -1;
        else
            ReadNumber(m_pPort, m_nPort, 4);
    }
    ReadNumber(m_pBaud, m_nBaudRate);
    ReadNumber(m_pDataBits, m_nDataBits);
    ReadNumber(m_pStopBits, m_nStopBits);
    if (m_pParity->currentIndex() >= 0)
        m_nParity = static_cast<int32_t>(ParityStrToEnum(m_pParity->currentText().toStdString()));
    m_bJournal = m_pJournal->isChecked();
    if (m_nPort == -1) {
        ShowConfigCheckMessage(this, "Please select a COM port.");
        return false;
    }
    // accept() is overridden to call OnOK, so closing through it would recurse without end; done()
    // ends the dialog directly.
    done(QDialog::Accepted);
    return true;
}

CClientModemCfgDlg::CClientModemCfgDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Modem Connection");
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel("Choose a modem by selecting an entry from the list below and pressing OK.", this);
    note->setObjectName(QString::number(IDC_NOTE));
    note->setWordWrap(true);
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName(QString::number(IDC_LIST));
    m_pList->setRootIsDecorated(false);
    m_pList->setColumnCount(2);
    m_pList->setHeaderLabels(
        {QString::fromStdString(LoadConfigString(61286)), QString::fromStdString(LoadConfigString(61287))});
    m_pList->setColumnWidth(0, 200);
    m_pList->setColumnWidth(1, 100);
    // The signal also comes with a null item when the current row goes away, as on clear(). That
    // case is ignored here because UpdateList resets m_nSelected itself.
    connect(m_pList, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
        if (item) {
            m_nSelected = m_pList->indexOfTopLevelItem(item);
            m_pOk->setEnabled(true);
        }
    });
    auto* buttons = MakeOkCancel(this);
    m_pOk = buttons->button(QDialogButtonBox::Ok);
    layout->addWidget(note);
    layout->addWidget(m_pList);
    layout->addWidget(buttons);
}

// Cuts the entry at its first zero: "ModemA", zero, "3" gives "ModemA". Without a zero, find
// returns npos and the whole entry is the name.
std::string CClientModemCfgDlg::ModemName(const std::string& entry)
{
    return entry.substr(0, entry.find('\0'));
}

// Returns the text between the first zero and the next one or the end. An entry without a zero has
// no port and gives an empty string.
std::string CClientModemCfgDlg::ModemPortDigits(const std::string& entry)
{
    const size_t zero = entry.find('\0');
    if (zero == std::string::npos)
        return {};
    std::string digits = entry.substr(zero + 1);
    return digits.substr(0, digits.find('\0'));
}

void CClientModemCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CClientModemCfgDlg::OnInitDialog()
{
    m_bInitDone = true;
    // OK stays disabled until the selection handler of the constructor sees a row.
    m_pOk->setEnabled(false);
    UpdateList();
}

namespace {

// The port of an entry's digits; 0 for none. A number too large for the
// registers is kept large, so no register is read for it.
uint32_t PortOfDigits(const std::string& digits)
{
    uint32_t port = 0;
    if (digits.empty())
        return 0;
    // Reads the leading decimal digits: "3" gives 3 and "x" gives 0. "99999999999" does not fit 32
    // bits and becomes UINT32_MAX, which the bound in UpdateList then filters out.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec == std::errc::result_out_of_range)
        return UINT32_MAX;
    return ec == std::errc() ? port : 0;
}

} // namespace

// Rebuilds the rows from the opener's list, leaving out modems whose port the registered
// configuration has in use. Without a registered configuration every modem is shown.
void CClientModemCfgDlg::UpdateList()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientModemCfgDlg::UpdateList");
    m_pList->clear();
    m_nSelected = -1;
    if (!m_pModemList)
        return;
    const CKvnClientConfig* client = CKvnClientConfig::GetRegistered();
    for (const std::string& entry : *m_pModemList) {
        const std::string digits = ModemPortDigits(entry);
        const uint32_t port = PortOfDigits(digits);
        // The bound must come before the cast: UINT32_MAX would turn into -1 as a port number. A
        // port above kCommPorts is listed without asking the register.
        if (client && port <= CKvnClientConfig::kCommPorts &&
            client->CommPortCheckUsage(static_cast<int32_t>(port)) != 0) {
            KVN_LOG(LOG_TRACE, "COM port %d is already assigned.", static_cast<int>(port));
            continue;
        }
        auto* row = new QTreeWidgetItem({QString::fromStdString(ModemName(entry)),
                                         QString::fromStdString("COM " + digits)});
        // Each row goes in at the top, so the rows stand in reverse order of the list, and skipped
        // modems shift them further. A row index is therefore no index into m_pModemList, and OnOK
        // looks the entry up by name. The tree owns the row from here on.
        m_pList->insertTopLevelItem(0, row);
    }
}

// Turns the selected row into a pointer to the opener's entry. The pointer stays valid as long as
// the opener keeps its vector unchanged.
bool CClientModemCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientModemCfgDlg::OnOK");
    QTreeWidgetItem* row = m_nSelected >= 0 ? m_pList->topLevelItem(m_nSelected) : nullptr;
    if (!row || !m_pModemList)
        return false;
    const std::string name = row->text(0).toStdString();
    m_pChosen = nullptr;
    for (const std::string& entry : *m_pModemList) {
        if (ModemName(entry) == name) {
            m_pChosen = &entry;
            break;
        }
    }
    if (!m_pChosen)
        return false;
    // Bit 0 of the mode turns on the port check, so mode 1 checks and mode 2 does not. A refusal
    // leaves m_pChosen set, so GetChosen is to be read only after Accepted.
    if ((m_nMode & 1) != 0) {
        const uint32_t port = PortOfDigits(ModemPortDigits(*m_pChosen));
        if (!DDV_CommPort(true, this, 0, port))
            return false;
    }
    done(QDialog::Accepted);
    return true;
}
