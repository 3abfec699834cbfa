// The telnet, ISA board and TN3270E connection dialogs and the dispatch
// from a protocol dialog to the connection or adapter dialog of a kind.
#include "client/editor/connection_dlgs.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/editor/adapter_dlgs.h"
#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/serial_dlgs.h"
#include "config/protocol_cfg.h"
#include "config/usage_tables.h"
#include "log/trace.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <charconv>

namespace {

// Runs the connection dialogs and carries their results into the protocol's connection object.
// ConnectConfig and AdapterConfig turn a chosen list text into a kind and call the function for
// it. The fields of an old connection of that kind are copied into the dialog's members, and only
// after exec() returns Accepted does ConnectionForKind supply the object to write to, so a
// cancelled dialog leaves the protocol as it was. The telnet, ISA and TN3270E dialogs load their
// members into the widgets on first show and write them back in OnOK once the checks pass.
QLineEdit* DigitsEdit(QWidget* parent, int id)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    // The pattern also admits an empty field; the missing number is caught later by ReadPort.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
    return edit;
}

QLineEdit* TextEdit(QWidget* parent, int id)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    return edit;
}

QComboBox* SortedList(QWidget* parent, int id, QStringList entries)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::number(id));
    KeepComboEntriesWhole(list);
    // The addresses within a list have the same width, so sorting them as text also puts them in
    // numeric order.
    entries.sort();
    list->addItems(entries);
    // Adding entries to an empty list selects the first one; clearing that keeps an unset address
    // visible as unset.
    list->setCurrentIndex(-1);
    return list;
}

// The port text as an unsigned number within low..high, refused with the
// library's messages otherwise.
bool ReadPort(QWidget* dialog, const QLineEdit* edit, uint32_t low, uint32_t high, uint32_t& port)
{
    int32_t value = 0;
    // DDX_IntRange works on int32_t, so both bounds have to fit it; a value that passed lies
    // between them and converts back without loss. On refusal port keeps its old value.
    if (!DDX_IntRange(dialog, edit->text().toStdString(), static_cast<int32_t>(low), static_cast<int32_t>(high), value))
        return false;
    port = static_cast<uint32_t>(value);
    return true;
}

// The protocol's connection of exactly this kind, or nullptr.
template <class Cfg>
Cfg* ConnectionOfKind(CProtocolBaseCfg& protocol, uint32_t kind)
{
    CHostCommBaseCfg* comm = protocol.GetCommCfg();
    // One class can serve two kinds, so the kind is compared first and the cast then checks the
    // class. On nullptr the caller starts the dialog without old values.
    if (!comm || comm->m_eType != kind)
        return nullptr;
    return dynamic_cast<Cfg*>(comm);
}

// After a confirmed dialog: a connection of another kind is replaced by a
// fresh object of the kind's class, none is created; the caller fills it.
template <class Cfg>
Cfg& ConnectionForKind(CProtocolBaseCfg& protocol, uint32_t kind)
{
    // Reached only after a confirmed dialog, so the configuration counts as changed even if the
    // user confirmed the same values.
    s_nConfigChanged = 1;
    const CHostCommBaseCfg* old = protocol.m_pCommCfg.get();
    // An object of the same kind and class is kept, so fields its dialog does not offer survive an
    // edit. Anything else is dropped: going from kind 5 to 7 discards the old object although both
    // use CHostComm3270Cfg. A pointer obtained earlier from ConnectionOfKind may dangle after
    // this.
    if (old && (old->m_eType != kind || !old->IsTypeSupported(kind) || !dynamic_cast<const Cfg*>(old)))
        protocol.m_pCommCfg.reset();
    if (!protocol.m_pCommCfg)
        protocol.m_pCommCfg = CHostCommBaseCfg::CreateByKind(kind);
    protocol.m_pCommCfg->m_eType = kind;
    // The reference cast throws std::bad_cast if the class does not fit, so kind and Cfg have to
    // be passed as a matching pair.
    return dynamic_cast<Cfg&>(*protocol.m_pCommCfg);
}

bool SerialConfig(CProtocolBaseCfg& protocol, QWidget* parent)
{
    CSerialDirectCfgDlg dialog(parent);
    ::CommPortGetAll(dialog.m_arrayPortUsage);
    if (auto* old = ConnectionOfKind<CHostCommSerialDirectCfg>(protocol, HOST_COMM_SERIAL_DIRECT)) {
        dialog.m_nPort = static_cast<int32_t>(old->m_nComPort);
        dialog.SetLineSettings(*old);
    } else {
        dialog.m_nPort = -1;
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    auto& comm = ConnectionForKind<CHostCommSerialDirectCfg>(protocol, HOST_COMM_SERIAL_DIRECT);
    comm.m_nComPort = static_cast<uint32_t>(dialog.m_nPort);
    dialog.GetLineSettings(comm);
    return true;
}

bool TelnetConfig(CProtocolBaseCfg& protocol, QWidget* parent)
{
    CTelnetCfgDlg dialog(parent);
    if (auto* old = ConnectionOfKind<CHostCommTelnetClientCfg>(protocol, HOST_COMM_TELNET_CLIENT)) {
        dialog.m_nPort = old->m_nPort;
        dialog.m_strHostAddress = old->m_strHostAddress;
        dialog.m_bLocalEcho = old->m_bLocalEcho;
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    auto& comm = ConnectionForKind<CHostCommTelnetClientCfg>(protocol, HOST_COMM_TELNET_CLIENT);
    comm.m_strHostAddress = dialog.m_strHostAddress;
    comm.m_nPort = dialog.m_nPort;
    comm.m_bLocalEcho = dialog.m_bLocalEcho;
    return true;
}

// Kinds 5 and 7 share a class; the other fields are the class's own.
bool Adapter3270Config(CProtocolBaseCfg& protocol, uint32_t kind, QWidget* parent)
{
    // No EAB detection is exchanged for this kind, so m_nEabDetection stays as the object holds
    // it: the old value in a kept connection, the initial one in a new object.
    if (kind == HOST_COMM_3270_AB) {
        CQel3270AdapterCfgDlg dialog(parent);
        if (auto* old = ConnectionOfKind<CHostComm3270Cfg>(protocol, kind)) {
            dialog.m_strRegisterLocation = old->m_strRegisterLocation;
            dialog.m_strMemoryAddress = old->m_strMemoryAddress;
        }
        if (dialog.exec() != QDialog::Accepted)
            return false;
        auto& comm = ConnectionForKind<CHostComm3270Cfg>(protocol, kind);
        comm.m_strRegisterLocation = dialog.m_strRegisterLocation;
        comm.m_strMemoryAddress = dialog.m_strMemoryAddress;
        return true;
    }
    CAttachmateIsaCfgDlg dialog(parent);
    if (auto* old = ConnectionOfKind<CHostComm3270Cfg>(protocol, kind)) {
        dialog.m_strRegisterLocation = old->m_strRegisterLocation;
        dialog.m_strMemoryAddress = old->m_strMemoryAddress;
        dialog.m_nEabDetection = old->m_nEabDetection;
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    auto& comm = ConnectionForKind<CHostComm3270Cfg>(protocol, kind);
    comm.m_strRegisterLocation = dialog.m_strRegisterLocation;
    comm.m_strMemoryAddress = dialog.m_strMemoryAddress;
    comm.m_nEabDetection = dialog.m_nEabDetection;
    return true;
}

bool Irma3tConfig(CProtocolBaseCfg& protocol, QWidget* parent)
{
    CIrma3tCfgDlg dialog(parent);
    if (auto* old = ConnectionOfKind<CHostCommIrma3tCfg>(protocol, HOST_COMM_IRMA3T)) {
        dialog.m_strRegisterLocation = old->m_strRegisterLocation;
        dialog.m_strMemoryAddress = old->m_strMemoryAddress;
        dialog.m_nEabDetection = old->m_nEabDetection;
        dialog.m_bQelMode = old->m_bQelMode;
        dialog.m_strFileName = old->m_strMicrocodeFile;
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    auto& comm = ConnectionForKind<CHostCommIrma3tCfg>(protocol, HOST_COMM_IRMA3T);
    comm.m_strRegisterLocation = dialog.m_strRegisterLocation;
    comm.m_strMemoryAddress = dialog.m_strMemoryAddress;
    comm.m_nEabDetection = dialog.m_nEabDetection;
    comm.m_bQelMode = dialog.m_bQelMode;
    comm.m_strMicrocodeFile = dialog.m_strFileName;
    return true;
}

bool PciConfig(CProtocolBaseCfg& protocol, QWidget* parent)
{
    CAttachmatePciCfgDlg dialog(parent);
    std::vector<uint32_t> usage;
    ::Pci3270GetAll(usage);
    dialog.SetAvailablePorts(usage);
    if (auto* old = ConnectionOfKind<CHostCommAttachmatePciCfg>(protocol, HOST_COMM_ATTACHMATE_PCI)) {
        dialog.m_nPciSlot = static_cast<int32_t>(old->m_nPciSlot);
        dialog.m_nEabDetection = old->m_nEabDetection;
    } else {
        dialog.m_nPciSlot = 0;
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    auto& comm = ConnectionForKind<CHostCommAttachmatePciCfg>(protocol, HOST_COMM_ATTACHMATE_PCI);
    comm.m_nPciSlot = static_cast<uint32_t>(dialog.m_nPciSlot);
    comm.m_nEabDetection = dialog.m_nEabDetection;
    return true;
}

QWidget* ParentOf(QComboBox* list)
{
    // window() gives the top-level window that hosts the list, so the new dialog belongs to that
    // and not to the combo box inside it.
    return list ? list->window() : nullptr;
}

} // namespace

void SortComboBox(QComboBox* list)
{
    // The selection is remembered by text because sorting moves the indexes: in a list of B and A
    // with B selected at 0, B ends up at 1. Only the texts are carried over; item data does not
    // survive clear().
    const std::string selected = SelectedText(list);
    QStringList entries;
    for (int i = 0; i < list->count(); ++i)
        entries << list->itemText(i);
    entries.sort();
    list->clear();
    list->addItems(entries);
    SelectExactText(list, selected);
}

std::string SelectedText(const QComboBox* list)
{
    return list && list->currentIndex() >= 0 ? list->currentText().toStdString() : std::string();
}

void SelectExactText(QComboBox* list, const std::string& text)
{
    const QString wanted = QString::fromStdString(text);
    list->setCurrentIndex(text.empty() ? -1 : list->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

CPortEdit::CPortEdit(QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_pEdit = new QLineEdit(this);
    m_pEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), m_pEdit));
    m_pEdit->installEventFilter(this);
    m_pUp = new QPushButton(QString::fromUtf8("\u25B2"), this);
    m_pDown = new QPushButton(QString::fromUtf8("\u25BC"), this);
    for (QPushButton* arrow : {m_pUp, m_pDown}) {
        // Push buttons in a dialog are auto-default, so without this Enter in the field could
        // press an arrow instead of OK. NoFocus keeps the cursor in the field while an arrow is
        // clicked, and the arrows stay hidden until SetArrowRange is called.
        arrow->setAutoDefault(false);
        arrow->setFocusPolicy(Qt::NoFocus);
        arrow->hide();
    }
    connect(m_pUp, &QPushButton::clicked, this, [this] { StepUp(); });
    connect(m_pDown, &QPushButton::clicked, this, [this] { StepDown(); });
    row->addWidget(m_pEdit);
    row->addWidget(m_pUp);
    row->addWidget(m_pDown);
}

void CPortEdit::SetArrowRange(uint32_t low, uint32_t high)
{
    m_nLow = low;
    m_nHigh = high;
    m_pUp->show();
    m_pDown->show();
}

std::string CPortEdit::Text() const
{
    return m_pEdit->text().toStdString();
}

void CPortEdit::SetNumber(uint32_t value)
{
    m_pEdit->setText(QString::number(value));
}

bool CPortEdit::eventFilter(QObject* watched, QEvent* event)
{
    // Without a range the keys go on to the line edit. With one, returning true consumes them, so
    // the edit does not act on them as well.
    if (watched == m_pEdit && event->type() == QEvent::KeyPress && m_nHigh > m_nLow) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? +1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Steps within the range and wraps at its ends. With 1 to 10, up from 5 gives 6, up from 10 gives
// 1 and down from 1 gives 10. Empty text, or a number outside the range such as 50, goes to 1 on
// up and to 10 on down.
void CPortEdit::Step(int delta)
{
    if (m_nHigh <= m_nLow)
        return;
    const std::string text = Text();
    uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool parsed = !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
    uint32_t next = 0;
    // The wrap tests come before the arithmetic, so value - 1 is reached only above m_nLow and
    // cannot pass below zero.
    if (delta > 0)
        next = (!parsed || value < m_nLow || value >= m_nHigh) ? m_nLow : value + 1;
    else
        next = (!parsed || value > m_nHigh || value <= m_nLow) ? m_nHigh : value - 1;
    SetNumber(next);
}

CTelnetCfgDlg::CTelnetCfgDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Telnet Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pHost = TextEdit(this, IDC_HOST);
    m_pPort = DigitsEdit(this, IDC_PORT);
    m_pEcho = new QCheckBox("Local Echo", this);
    m_pEcho->setObjectName(QString::number(IDC_LOCAL_ECHO));
    form->addRow("Host Address:", m_pHost);
    form->addRow("Port:", m_pPort);
    form->addRow(m_pEcho);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(this));
}

void CTelnetCfgDlg::showEvent(QShowEvent* event)
{
    // Show events can come again, for instance after hiding, and a second load would overwrite
    // what the user typed. Loading waits for the first show because the caller fills the members
    // after constructing the dialog.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CTelnetCfgDlg::OnInitDialog()
{
    m_bInitDone = true;
    m_pEcho->setChecked(m_bLocalEcho);
    m_pPort->setText(QString::number(m_nPort));
    m_pHost->setText(QString::fromStdString(m_strHostAddress));
}

bool CTelnetCfgDlg::OnOK()
{
    // If OnOK runs before the dialog was shown, the widgets are still empty; loading them first
    // keeps the members' values.
    if (!m_bInitDone)
        OnInitDialog();
    uint32_t port = 0;
    // The checks work on locals before the first member is assigned, so a refused OK leaves the
    // dialog open and its members unchanged. Ports 23 and 32767 pass, 22 and 32768 are refused.
    if (!ReadPort(this, m_pPort, 23, 32767, port))
        return false;
    const std::string host = m_pHost->text().toStdString();
    if (!DDV_MaxChars(true, this, host, kMaxHost))
        return false;
    m_bLocalEcho = m_pEcho->isChecked();
    m_nPort = port;
    m_strHostAddress = host;
    // done() ends exec() with Accepted directly, without a pass through accept().
    done(QDialog::Accepted);
    return true;
}

// OK depends on the bits in m_nComplete: a choice in the register list sets kRegister, one in the
// memory list sets kMemory, and UpdateOk enables the button when the set is full. The EAB list
// takes no part in this.
CAttachmateIsaCfgDlg::CAttachmateIsaCfgDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Attachmate Advanced 3270 ISA Board Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pRegister = SortedList(this, IDC_REGISTER, {"02D0", "06D0", "0AD0", "0ED0"});
    m_pMemory = SortedList(this, IDC_MEMORY,
                           {"CA000", "CC000", "CE000", "D0000", "D2000", "D4000", "D6000", "D8000", "DA000", "DC000", "DE000"});
    m_pEab = SortedList(this, IDC_EAB, {});
    form->addRow("&Register Location:", m_pRegister);
    form->addRow("&Memory Address:", m_pMemory);
    form->addRow("&EAB Detection:", m_pEab);
    layout->addLayout(form);
    QDialogButtonBox* buttons = MakeOkCancel(this);
    m_pOk = buttons->button(QDialogButtonBox::Ok);
    layout->addWidget(buttons);
    // activated is sent for a choice made by the user, not when code changes the index, so
    // OnInitDialog has to set the bits for preloaded values itself.
    connect(m_pRegister, &QComboBox::activated, this, [this] { OnSelchangeRegister(); });
    connect(m_pMemory, &QComboBox::activated, this, [this] { OnSelchangeMemory(); });
}

void CAttachmateIsaCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CAttachmateIsaCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAttachmateIsaCfgDlg::OnInitDialog");
    m_bInitDone = true;
    SelectExactText(m_pRegister, m_strRegisterLocation);
    // A stored address that is not in the list leaves nothing selected and its bit unset, which
    // keeps OK disabled until the user picks one.
    if (m_pRegister->currentIndex() >= 0)
        m_nComplete |= kRegister;
    SelectExactText(m_pMemory, m_strMemoryAddress);
    if (m_pMemory->currentIndex() >= 0)
        m_nComplete |= kMemory;
    m_pEab->clear();
    InitCboxEabDetection(m_pEab, m_nEabDetection);
    UpdateOk();
}

void CAttachmateIsaCfgDlg::OnSelchangeRegister()
{
    // No bit is cleared again, since a list that is not editable gives the user no way back to an
    // empty choice.
    m_nComplete |= kRegister;
    UpdateOk();
}

void CAttachmateIsaCfgDlg::OnSelchangeMemory()
{
    m_nComplete |= kMemory;
    UpdateOk();
}

void CAttachmateIsaCfgDlg::UpdateOk()
{
    // The test is for equality, so kBase has to be present from the start, as no handler sets it,
    // and an extra bit would also keep OK disabled.
    m_pOk->setEnabled(m_nComplete == (kBase | kRegister | kMemory));
}

bool CAttachmateIsaCfgDlg::OnOK()
{
    if (!m_bInitDone)
        OnInitDialog();
    if (!m_pOk->isEnabled())
        return false;
    if (m_pRegister->currentIndex() >= 0)
        m_strRegisterLocation = m_pRegister->currentText().toStdString();
    if (m_pMemory->currentIndex() >= 0)
        m_strMemoryAddress = m_pMemory->currentText().toStdString();
    // Without a selection the text is empty and the converter gives 1.
    m_nEabDetection = EabDetectionStrToEnum(m_pEab->currentText().toStdString());
    done(QDialog::Accepted);
    return true;
}

CTn3270ConCfg::CTn3270ConCfg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Telnet 3270E Connection");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pHost = TextEdit(this, IDC_HOST);
    m_pPort = DigitsEdit(this, IDC_PORT);
    m_pLu = TextEdit(this, IDC_LU);
    m_pGeneric = new QCheckBox("Generic ", this);
    m_pGeneric->setObjectName(QString::number(IDC_GENERIC));
    form->addRow("Host Name", m_pHost);
    form->addRow("Port", m_pPort);
    form->addRow("Resource/Device Name", m_pLu);
    form->addRow(m_pGeneric);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(this));
}

void CTn3270ConCfg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CTn3270ConCfg::OnInitDialog()
{
    m_bInitDone = true;
    m_pLu->setText(QString::fromStdString(m_strLuName));
    m_pPort->setText(QString::number(m_nPort));
    m_pHost->setText(QString::fromStdString(m_strHostName));
    m_pGeneric->setChecked(m_bGeneric);
}

bool CTn3270ConCfg::DDV_3270Dest(bool saving, const std::string& host)
{
    if (!saving || !host.empty())
        return true;
    ShowConfigCheckMessage(this, "Please enter a Host name or IP address for this session.");
    return false;
}

bool CTn3270ConCfg::DDV_3270LUName(bool /*saving*/, const std::string& /*lu*/)
{
    return true;
}

bool CTn3270ConCfg::OnOK()
{
    if (!m_bInitDone)
        OnInitDialog();
    // The checks stop at the first failure, so the user sees one message per attempt: name length
    // first, then the port from 23 to 65535, then the host. An empty LU name is accepted, an empty
    // host is not.
    const std::string lu = m_pLu->text().toStdString();
    if (!DDV_MaxChars(true, this, lu, kMaxLu))
        return false;
    uint32_t port = 0;
    if (!ReadPort(this, m_pPort, 23, 65535, port))
        return false;
    const std::string host = m_pHost->text().toStdString();
    if (!DDV_3270Dest(true, host) || !DDV_3270LUName(true, lu))
        return false;
    m_strLuName = lu;
    m_nPort = port;
    m_strHostName = host;
    m_bGeneric = m_pGeneric->isChecked();
    done(QDialog::Accepted);
    return true;
}

bool ConnectConfig(QComboBox* connectionList, CProtocolBaseCfg& protocol)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "ConnectConfig");
    if (!connectionList || connectionList->currentIndex() < 0)
        return false;
    const std::string text = SelectedText(connectionList);
    KVN_LOG(LOG_TRACE, "Selected connection type: %s", text.c_str());
    // The choice is resolved by its text and not its index, so the order of the list does not
    // matter: Direct Serial Connection gives 2 and Telnet Connection gives 3.
    switch (ConnectionTypeStrToEnum(text)) {
    case HOST_COMM_SERIAL_DIRECT:
        return SerialConfig(protocol, ParentOf(connectionList));
    case HOST_COMM_TELNET_CLIENT:
        return TelnetConfig(protocol, ParentOf(connectionList));
    // Also reached by a text the table knows but that has no dialog here, such as TCP/IP Message
    // Collector with value 4. False therefore means cancelled or nothing to configure, and the
    // protocol is untouched either way.
    default:
        return false;
    }
}

bool ConnectConfig(CProtocolBaseCfg& protocol)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "ConnectConfig");
    // With no list to derive a parent from, the modal window currently open is used; if there is
    // none, the pointer is null and the dialog gets no parent.
    CTn3270ConCfg dialog(QApplication::activeModalWidget());
    if (auto* old = ConnectionOfKind<CHostCommTn3270Cfg>(protocol, HOST_COMM_TN3270)) {
        dialog.m_nPort = old->m_nPort;
        dialog.m_strHostName = old->m_strHostName;
        dialog.m_strLuName = old->m_strLuName;
        dialog.m_bGeneric = old->m_bGenericLu;
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    auto& comm = ConnectionForKind<CHostCommTn3270Cfg>(protocol, HOST_COMM_TN3270);
    comm.m_nPort = dialog.m_nPort;
    comm.m_strHostName = dialog.m_strHostName;
    comm.m_strLuName = dialog.m_strLuName;
    comm.m_bGenericLu = dialog.m_bGeneric;
    return true;
}

bool AdapterConfig(QComboBox* adapterList, CProtocolBaseCfg& protocol)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "AdapterConfig");
    if (!adapterList || adapterList->currentIndex() < 0)
        return false;
    const std::string text = SelectedText(adapterList);
    KVN_LOG(LOG_TRACE, "Selected adapter type: %s", text.c_str());
    const uint32_t kind = ConnectionTypeStrToEnum(text);
    QWidget* parent = ParentOf(adapterList);
    switch (kind) {
    case HOST_COMM_NONE:
        return false;
    case HOST_COMM_3270_AB:
    case HOST_COMM_ATTACHMATE_ISA:
        // kind is passed on because it selects the dialog and is stored in the connection.
        return Adapter3270Config(protocol, kind, parent);
    case HOST_COMM_IRMA3T:
        return Irma3tConfig(protocol, parent);
    case HOST_COMM_ATTACHMATE_PCI:
        return PciConfig(protocol, parent);
    // The converter also knows texts that are no adapters, such as Telnet Connection with value 3;
    // they are logged and refused here.
    default:
        KVN_LOG(LOG_ERROR, "Invalid host communication type: %d", static_cast<int>(kind));
        return false;
    }
}
