// The generic, VT and Message Collector protocol dialogs.
#include "client/editor/protocol_dlgs.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/editor/config_texts.h"
#include "client/editor/connection_dlgs.h"
#include "client/editor/kvn_property_sheet.h"
#include "config/protocol_cfg.h"
#include "log/trace.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// The numeric control id becomes the object name, so a child can be looked up by its IDC_
// constant; List and Button both follow this scheme.
QComboBox* List(QWidget* parent, int id)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::number(id));
    // Filled after the dialog is built: the box grows to its longest entry.
    list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    KeepComboEntriesWhole(list);
    return list;
}

QPushButton* Button(QWidget* parent, int id, const char* text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::number(id));
    // Without this, a focused push button would become the dialog's default button and Enter would
    // press it instead of OK.
    button->setAutoDefault(false);
    return button;
}

// A hidden "Macro:" row; its only entry is written into the macro name.
QComboBox* HiddenMacroList(QWidget* parent, QFormLayout* form, int id, const char* label)
{
    QComboBox* list = List(parent, id);
    auto* caption = new QLabel(label, parent);
    form->addRow(caption, list);
    caption->hide();
    list->hide();
    return list;
}

// Hands back the OK button so that a dialog can disable it while its settings are incomplete; the
// Message Collector dialog ignores the result and leaves OK enabled.
QPushButton* AddOkCancel(QDialog* dialog, QVBoxLayout* layout)
{
    QDialogButtonBox* buttons = MakeOkCancel(dialog);
    layout->addWidget(buttons);
    return buttons->button(QDialogButtonBox::Ok);
}

// The connection kind chosen on OK: a connection whose class serves the
// kind takes it, another is replaced by the kind's class with its defaults;
// a protocol without connection keeps none.
void ApplyConnectionKind(CProtocolBaseCfg& protocol, const QComboBox* list)
{
    if (protocol.m_pCommCfg)
        protocol.SetConnectionKind(ConnectionTypeStrToEnum(SelectedText(list)));
}

} // namespace

// Builds the widgets only. The lists stay empty until OnInitDialog, because the mode, the caption
// and the protocol are set between construction and the first show.
CGenericProtocolCfgDlg::CGenericProtocolCfgDlg(QWidget* parent)
    : QDialog(parent), m_pProtocol(std::make_unique<CProtocolBaseCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle(QString::fromStdString(m_strCaption));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pConnection = List(this, IDC_CONNECTION);
    m_pConfigure = Button(this, IDC_CONFIGURE, "&Properties...");
    auto* row = new QHBoxLayout;
    row->addWidget(m_pConnection, 1);
    row->addWidget(m_pConfigure);
    form->addRow("Connection:", row);
    m_pMacro = HiddenMacroList(this, form, IDC_MACRO, "Macro:");
    layout->addLayout(form);
    m_pOk = AddOkCancel(this, layout);
    // The activated signal comes from a user's choice and not from setCurrentIndex, so
    // preselecting an entry in OnInitDialog doesn't run OnSelchangeConnection.
    connect(m_pConnection, &QComboBox::activated, this, [this] { OnSelchangeConnection(); });
    connect(m_pConfigure, &QPushButton::clicked, this, [this] { OnConfigure(); });
}

CGenericProtocolCfgDlg::~CGenericProtocolCfgDlg() = default;

void CGenericProtocolCfgDlg::SetProtocol(const CProtocolBaseCfg& protocol)
{
    // The qualified name bypasses virtual dispatch: the base class's Copy runs even if the source
    // belongs to a derived class, since the working object is a plain CProtocolBaseCfg.
    m_pProtocol->CProtocolBaseCfg::Copy(protocol);
}

void CGenericProtocolCfgDlg::GetProtocol(CProtocolBaseCfg& protocol) const
{
    // The same qualified call on the way out: a derived target has its base part written, and this
    // call doesn't go through an override of its own class.
    protocol.CProtocolBaseCfg::Copy(*m_pProtocol);
}

void CGenericProtocolCfgDlg::showEvent(QShowEvent* event)
{
    // Initialising once matters because OnInitDialog appends to the list; running it at each show
    // would add the entry again and discard the user's choice.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CGenericProtocolCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CGenericProtocolCfgDlg::OnInitDialog");
    m_bInitDone = true;
    m_bSad = m_pProtocol->m_bSystemActivityDisplay;
    setWindowTitle(QString::fromStdString(m_strCaption));
    // Bit 0 of the mode marks a protocol that is still to be configured, so 1 disables OK here and
    // 2 leaves it enabled.
    if (m_nMode & 1)
        m_pOk->setEnabled(false);
    const CHostCommBaseCfg* comm = m_pProtocol->GetCommCfg();
    if (!comm)
        m_pConfigure->setEnabled(false);
    m_pConnection->addItem(QString::fromStdString(ConnectionTypeEnumToStr(HOST_COMM_SERIAL_DIRECT)));
    // Qt selects the first item added to an empty combo box by itself. Clearing that selection
    // lets a missing or different connection kind show as blank instead of as a serial line.
    m_pConnection->setCurrentIndex(-1);
    if (m_nMode & 1) {
        m_pConnection->setCurrentIndex(0);
        // Must follow the check for a missing connection above: in mode 1 the serial entry is
        // preselected, so its properties have to be reachable even when no connection exists yet.
        m_pConfigure->setEnabled(true);
    } else if (comm && comm->m_eType == HOST_COMM_SERIAL_DIRECT) {
        m_pConnection->setCurrentIndex(0);
    } else {
        // A kind other than direct serial is only logged; the list stays blank, and a missing
        // connection is logged as HOST_COMM_NONE.
        const uint32_t kind = comm ? comm->m_eType : uint32_t{HOST_COMM_NONE};
        KVN_LOG(LOG_TRACE, "Unknown connection type: %i", static_cast<int>(kind));
    }
    InitCboxMacro(m_pMacro, m_pProtocol->m_strMacroSetName);
}

// Any pick locks OK again, even one that repeats the current entry, because the settings confirmed
// earlier may not fit the chosen kind. OnConfigure unlocks it.
void CGenericProtocolCfgDlg::OnSelchangeConnection()
{
    m_pConfigure->setEnabled(true);
    m_pOk->setEnabled(false);
}

void CGenericProtocolCfgDlg::OnConfigure()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CGenericProtocolCfgDlg::OnConfigure");
    // ConnectConfig works on the dialog's own protocol. When it returns false, OK keeps its
    // present state: a locked button stays locked and an enabled one stays enabled.
    if (ConnectConfig(m_pConnection, *m_pProtocol))
        m_pOk->setEnabled(true);
}

// Returns true once the dialog has closed and false when it stays open. The working protocol may
// already have been changed by a refused attempt, but the next OK writes these fields again.
bool CGenericProtocolCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CGenericProtocolCfgDlg::OnOK");
    // accept() also leads here, so the button's state is tested again rather than relying on a
    // click being the only way in.
    if (!m_pOk->isEnabled())
        return false;
    m_pProtocol->m_strMacroSetName = SelectedText(m_pMacro);
    // Applied before DDV_HostComm, so that the check sees the connection that will really be
    // stored, including one just replaced by another class.
    ApplyConnectionKind(*m_pProtocol, m_pConnection);
    if (!DDV_HostComm(true, this, m_pProtocol->GetCommCfg()))
        return false;
    m_pProtocol->m_bSystemActivityDisplay = m_bSad;
    // Calls done() directly, because accept() is overridden to call OnOK and would recurse.
    done(QDialog::Accepted);
    return true;
}

CVtProtocolCfgDlg::CVtProtocolCfgDlg(QWidget* parent) : QDialog(parent), m_pProtocol(std::make_unique<CProtocolVtCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("VT Protocol Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pProtocolList = List(this, IDC_PROTOCOL);
    form->addRow("&Protocol:", m_pProtocolList);
    m_pConnection = List(this, IDC_CONNECTION);
    m_pConfigure = Button(this, IDC_CONFIGURE, "&Properties...");
    auto* row = new QHBoxLayout;
    row->addWidget(m_pConnection, 1);
    row->addWidget(m_pConfigure);
    auto* connectionLabel = new QLabel("&Connection:", this);
    connectionLabel->setBuddy(m_pConnection);
    form->addRow(connectionLabel, row);
    m_pMacro = HiddenMacroList(this, form, IDC_MACRO, "&Macro:");
    layout->addLayout(form);
    auto* sizes = new QGroupBox("Screen Size", this);
    auto* column = new QVBoxLayout(sizes);
    m_pRows25 = new QRadioButton("80 Columns by &25 Rows", sizes);
    m_pRows25->setObjectName(QString::number(IDC_ROWS25));
    m_pRows43 = new QRadioButton("80 Columns by &43 Rows", sizes);
    m_pRows43->setObjectName(QString::number(IDC_ROWS43));
    auto* group = new QButtonGroup(this);
    group->addButton(m_pRows25);
    group->addButton(m_pRows43);
    column->addWidget(m_pRows25);
    column->addWidget(m_pRows43);
    layout->addWidget(sizes);
    // The box is hidden but still takes part: OnInitDialog loads the stored flag into it and OnOK
    // reads it back, so the flag survives an edit.
    m_pSad = new QCheckBox("QEL &System Activity Display (SAD)", this);
    m_pSad->setObjectName(QString::number(IDC_SAD));
    m_pSad->hide();
    layout->addWidget(m_pSad);
    m_pOk = AddOkCancel(this, layout);
    connect(m_pConnection, &QComboBox::activated, this, [this] { OnSelchangeConnection(); });
    connect(m_pConfigure, &QPushButton::clicked, this, [this] { OnConfigure(); });
    // The clicked signal isn't emitted by setChecked, so showing the stored size in OnInitDialog
    // doesn't write a size into the protocol.
    connect(m_pRows25, &QRadioButton::clicked, this, [this] { OnRows25(); });
    connect(m_pRows43, &QRadioButton::clicked, this, [this] { OnRows43(); });
}

CVtProtocolCfgDlg::~CVtProtocolCfgDlg() = default;

void CVtProtocolCfgDlg::SetProtocol(const CProtocolBaseCfg& protocol)
{
    m_pProtocol->Copy(protocol);
}

void CVtProtocolCfgDlg::GetProtocol(CProtocolBaseCfg& protocol) const
{
    protocol.Copy(*m_pProtocol);
}

void CVtProtocolCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

// Fills the controls from the working protocol, once. Without a connection the Properties button
// is disabled until the user picks an entry in the connection list.
void CVtProtocolCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CVtProtocolCfgDlg::OnInitDialog");
    m_bInitDone = true;
    m_bSad = m_pProtocol->m_bSystemActivityDisplay;
    m_pSad->setChecked(m_bSad);
    if (m_nMode & 1)
        m_pOk->setEnabled(false);
    InitCboxProto();
    InitCboxMacro(m_pMacro, m_pProtocol->m_strMacroSetName);
    const CHostCommBaseCfg* comm = m_pProtocol->GetCommCfg();
    InitCboxConnect(m_pConnection, comm ? comm->m_eType : HOST_COMM_NONE);
    SortComboBox(m_pConnection);
    if (!comm)
        m_pConfigure->setEnabled(false);
    // Other row counts leave both radios unchecked. With 24 rows, for example, nothing is
    // selected, and OnOK doesn't touch the size, so 24 is kept unless the user clicks a radio.
    if (m_pProtocol->m_nRows == 25)
        m_pRows25->setChecked(true);
    else if (m_pProtocol->m_nRows == 43)
        m_pRows43->setChecked(true);
}

// Lists the three VT types and remembers the text of the stored one. A stored type outside these
// three leaves the remembered text empty.
void CVtProtocolCfgDlg::InitCboxProto()
{
    std::string selected;
    for (uint32_t type : {HOST_TYPE_VT100, HOST_TYPE_VT220, HOST_TYPE_VT420}) {
        std::string text;
        SessionTypeEnumToStr(type, text);
        m_pProtocolList->addItem(QString::fromStdString(text));
        if (type == m_pProtocol->m_eSessionType)
            selected = text;
    }
    SortComboBox(m_pProtocolList);
    // Selection goes by text and comes after sorting, since sorting may move an entry away from
    // the position at which it was added.
    SelectExactText(m_pProtocolList, selected);
}

void CVtProtocolCfgDlg::OnSelchangeConnection()
{
    m_pConfigure->setEnabled(true);
    m_pOk->setEnabled(false);
}

void CVtProtocolCfgDlg::OnConfigure()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CVtProtocolCfgDlg::OnConfigure");
    if (ConnectConfig(m_pConnection, *m_pProtocol))
        m_pOk->setEnabled(true);
}

// Writes the size into the working protocol at the click, which is why OnOK never reads the
// radios. Both sizes use 80 columns, so only the row count differs.
void CVtProtocolCfgDlg::OnRows25()
{
    m_pProtocol->m_nColumns = 80;
    m_pProtocol->m_nRows = 25;
}

void CVtProtocolCfgDlg::OnRows43()
{
    m_pProtocol->m_nColumns = 80;
    m_pProtocol->m_nRows = 43;
}

// Checks only when saving. A text that maps to HOST_TYPE_NONE brings up the message box and
// returns false, which makes OnOK leave the dialog open.
bool CVtProtocolCfgDlg::DDV_VtProtocol(bool saving, const std::string& protocol)
{
    if (!saving || SessionTypeStrToEnum(protocol) != HOST_TYPE_NONE)
        return true;
    QMessageBox box(QMessageBox::Critical, windowTitle(), "Please select a protocol.", QMessageBox::Ok, this);
    box.exec();
    return false;
}

bool CVtProtocolCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CVtProtocolCfgDlg::OnOK");
    if (!m_pOk->isEnabled())
        return false;
    const std::string protocol = SelectedText(m_pProtocolList);
    // Stored ahead of the check, so after a refused OK the working protocol holds HOST_TYPE_NONE
    // until a later OK overwrites it.
    m_pProtocol->m_eSessionType = SessionTypeStrToEnum(protocol);
    m_pProtocol->m_strMacroSetName = SelectedText(m_pMacro);
    ApplyConnectionKind(*m_pProtocol, m_pConnection);
    if (!DDV_VtProtocol(true, protocol))
        return false;
    m_bSad = m_pSad->isChecked();
    m_pProtocol->m_bSystemActivityDisplay = m_bSad;
    done(QDialog::Accepted);
    return true;
}

CProtoMsgColCfgDlg::CProtoMsgColCfgDlg(QWidget* parent)
    : QDialog(parent), m_pProtocol(std::make_unique<CProtocolMsgColCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Message Collector Properties");
    EnsureConnection();
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pPort = new CPortEdit(this);
    m_pPort->Edit()->setObjectName(QString::number(IDC_PORT));
    form->addRow("Port:", m_pPort);
    layout->addLayout(form);
    AddOkCancel(this, layout);
}

CProtoMsgColCfgDlg::~CProtoMsgColCfgDlg() = default;

// Creates a TCP server connection only if there is none. An existing connection is kept whatever
// its class, so the code that reads or writes the port tests the class with dynamic_cast.
void CProtoMsgColCfgDlg::EnsureConnection()
{
    if (m_pProtocol->m_pCommCfg)
        return;
    m_pProtocol->m_pCommCfg = CHostCommBaseCfg::CreateByKind(HOST_COMM_TCP_SERVER);
    m_pProtocol->m_pCommCfg->m_eType = HOST_COMM_TCP_SERVER;
}

void CProtoMsgColCfgDlg::SetProtocol(const CProtocolBaseCfg& protocol)
{
    m_pProtocol->Copy(protocol);
    // Repeated after the copy, so that OnInitDialog and OnOK find a connection whatever the source
    // held.
    EnsureConnection();
}

void CProtoMsgColCfgDlg::GetProtocol(CProtocolBaseCfg& protocol) const
{
    protocol.Copy(*m_pProtocol);
}

void CProtoMsgColCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CProtoMsgColCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CProtoMsgColCfgDlg::OnInitDialog");
    m_bInitDone = true;
    // The cast gives null for a missing connection or one of another class, and both then count as
    // port 0.
    const auto* server = dynamic_cast<const CHostCommTcpServerCfg*>(m_pProtocol->GetCommCfg());
    const uint32_t stored = server ? server->m_nPort : 0;
    // Above 22 means at least kLowestPort. A stored 5000 sets both fields to 5000; a stored 0 or
    // 22 proposes 1090 and sets the old port to 0, meaning that no usable port was held before.
    if (stored > 22) {
        m_nPort = stored;
        m_nOldPort = stored;
    } else {
        m_nPort = kFirstArrowPort;
        m_nOldPort = 0;
    }
    m_pPort->SetNumber(m_nPort);
    // The arrow range begins at 1090, while OnOK passes 23 as its lower limit, so a lower number
    // can still be typed.
    m_pPort->SetArrowRange(kFirstArrowPort, kHighestPort);
}

bool CProtoMsgColCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CProtoMsgColCfgDlg::OnOK");
    // OnOK can be called before the first show; the port field and m_nOldPort must be filled
    // before they are read below.
    if (!m_bInitDone)
        OnInitDialog();
    int32_t port = 0;
    const auto low = static_cast<int32_t>(kLowestPort);
    const auto high = static_cast<int32_t>(kHighestPort);
    if (!DDX_IntRange(this, m_pPort->Text(), low, high, port))
        return false;
    // The connection is checked first, and the port check runs only if that succeeds. The old port
    // goes along so that DDV_IpPort can tell the port already held from a new one.
    if (!DDV_HostComm(true, this, m_pProtocol->GetCommCfg()) ||
        !DDV_IpPort(true, this, m_nOldPort, static_cast<uint32_t>(port)))
        return false;
    // Reached only after all checks, so a refused OK leaves both m_nPort and the connection's port
    // as they were.
    m_nPort = static_cast<uint32_t>(port);
    if (auto* server = dynamic_cast<CHostCommTcpServerCfg*>(m_pProtocol->GetCommCfg()))
        server->m_nPort = m_nPort;
    done(QDialog::Accepted);
    return true;
}
