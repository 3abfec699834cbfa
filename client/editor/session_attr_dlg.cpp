// The Session Properties dialog.
#include "client/editor/session_attr_dlg.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/editor/config_texts.h"
#include "client/editor/connection_dlgs.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/protocol_3270_dlgs.h"
#include "client/editor/protocol_dlgs.h"
#include "config/class_cfg.h"
#include "config/host_cfg.h"
#include "config/usage_tables.h"
#include "log/trace.h"

#include <QApplication>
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

// Edits one host session on a private copy, m_pHost, and copies it into the caller's object when
// OK has passed its checks; Cancel leaves that object as it was. The widgets are filled once from
// the copy, on first show or on an OK without one. Choosing a type disables OK until
// OnSessionOptions has run the matching protocol dialog and RunProtocolDialog has put the new
// protocol into the copy. OnOK then checks name, protocol, connection and type, updates the COM
// port register and writes the result back.
constexpr const char* kNoClass = "<none>";

// A check message titled with the application's name.
void ShowAppMessage(QWidget* parent, const std::string& text)
{
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), QString::fromStdString(text),
                    QMessageBox::Ok, parent);
    box.exec();
}

// The numeric control id becomes the object name, by which the button can be looked up.
QRadioButton* Radio(QWidget* parent, int id, const char* text)
{
    auto* radio = new QRadioButton(text, parent);
    radio->setObjectName(QString::number(id));
    return radio;
}

// Used both to fill the type list and to select from it, so the two texts agree.
std::string TypeText(uint32_t type)
{
    std::string text;
    SessionTypeEnumToStr(type, text);
    return text;
}

// The entry of the type list that shows a stored session type (0: none).
uint32_t ListedType(uint32_t type)
{
    // Several stored types share one entry: type 5 shows as the 3270 entry and type 20 as the VT
    // entry.
    if ((type >= 3 && type <= 10) || type == 13)
        return HOST_TYPE_3270_EMULATION;
    if (type >= 19 && type <= 21)
        return HOST_TYPE_VT;
    switch (type) {
    // These are the same eleven values that OnInitDialog puts into the list; a type added in one
    // place has to be added in the other.
    case 2: case 12: case 15: case 16: case 17: case 18: case 22: case 23: case 25: case 26: case 28:
        return type;
    default:
        return 0;
    }
}

// Types that share the generic protocol dialog. It also takes 14, 24 and 27, which the type list
// does not offer.
bool IsGenericType(uint32_t type)
{
    return (type >= 14 && type <= 17) || (type >= 22 && type <= 25) || type == 27;
}

} // namespace

// Keeps a reference to host for the write on OK, so that object must outlive the dialog. Editing
// starts from a copy taken here.
CSessionAttrDlg::CSessionAttrDlg(CHostCfg& host, bool isNew, QWidget* parent)
    : QDialog(parent), m_rTarget(host), m_pHost(std::make_unique<CHostCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Session Properties");
    // Bit 1 marks a new session and 2 an existing one; the checks test bit 1 to decide whether the
    // session may meet its own stored entry.
    m_nMode = isNew ? 1 : 2;
    SetHost(host);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QString::number(IDC_NAME));
    m_pName->setMaxLength(static_cast<int>(kMaxName));
    form->addRow("&Name:", m_pName);
    m_pType = new QComboBox(this);
    m_pType->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    KeepComboEntriesWhole(m_pType);
    m_pType->setObjectName(QString::number(IDC_TYPE));
    m_pOptions = new QPushButton("&Properties...", this);
    m_pOptions->setObjectName(QString::number(IDC_OPTIONS));
    // A push button in a QDialog otherwise takes the Enter key while it has the focus, and Enter
    // would open the properties instead of pressing OK.
    m_pOptions->setAutoDefault(false);
    auto* typeRow = new QHBoxLayout;
    typeRow->addWidget(m_pType, 1);
    typeRow->addWidget(m_pOptions);
    auto* typeLabel = new QLabel("&Type:", this);
    typeLabel->setBuddy(m_pType);
    form->addRow(typeLabel, typeRow);
    m_pClass = new QComboBox(this);
    m_pClass->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    KeepComboEntriesWhole(m_pClass);
    m_pClass->setObjectName(QString::number(IDC_CLASS));
    m_pClass->addItem(kNoClass);
    form->addRow("&Class:", m_pClass);
    layout->addLayout(form);

    auto* user = new QGroupBox("User Access", this);
    auto* userColumn = new QVBoxLayout(user);
    // Radio buttons exclude each other among children of one parent. Each pair therefore belongs
    // to its own group box; with the dialog as parent, the four would form one group.
    m_pShared = Radio(user, IDC_SHARED, "&Shared");
    m_pExclusive = Radio(user, IDC_EXCLUSIVE, "E&xclusive");
    userColumn->addWidget(m_pShared);
    userColumn->addWidget(m_pExclusive);
    auto* script = new QGroupBox("Script Access", this);
    auto* scriptColumn = new QVBoxLayout(script);
    m_pScriptNone = Radio(script, IDC_SCRIPT_NONE, "N&one");
    m_pScriptUnlimited = Radio(script, IDC_SCRIPT_UNLIMITED, "&Unlimited");
    scriptColumn->addWidget(m_pScriptNone);
    scriptColumn->addWidget(m_pScriptUnlimited);
    auto* groups = new QHBoxLayout;
    groups->addWidget(user);
    groups->addWidget(script);
    layout->addLayout(groups);
    m_pEnabled = new QCheckBox("&Enabled", this);
    m_pEnabled->setObjectName(QString::number(IDC_ENABLED));
    layout->addWidget(m_pEnabled);
    QDialogButtonBox* buttons = MakeOkCancel(this);
    m_pOk = buttons->button(QDialogButtonBox::Ok);
    layout->addWidget(buttons);

    // activated is sent for a user's choice and not for setCurrentIndex, so filling the list in
    // OnInitDialog does not disable OK.
    connect(m_pType, &QComboBox::activated, this, [this] { OnSelchangeSessionType(); });
    connect(m_pOptions, &QPushButton::clicked, this, [this] { OnSessionOptions(); });
    // clicked is not sent by setChecked, so OnSessionEnabled can clear the box without being
    // called again.
    connect(m_pEnabled, &QCheckBox::clicked, this, [this] { OnSessionEnabled(); });
    // The access choices go into the copy at once, while name, class and the enabled flag wait for
    // OnOK.
    connect(m_pShared, &QRadioButton::clicked, this, [this] { m_pHost->m_eUserAccess = HOST_ACCESS_SHARED; });
    connect(m_pExclusive, &QRadioButton::clicked, this, [this] { m_pHost->m_eUserAccess = HOST_ACCESS_EXCLUSIVE; });
    connect(m_pScriptNone, &QRadioButton::clicked, this, [this] { m_pHost->m_eScriptAccess = SCRIPT_ACCESS_NONE; });
    connect(m_pScriptUnlimited, &QRadioButton::clicked, this,
            [this] { m_pHost->m_eScriptAccess = SCRIPT_ACCESS_UNLIMITED; });
}

CSessionAttrDlg::~CSessionAttrDlg() = default;

void CSessionAttrDlg::SetHost(const CHostCfg& host)
{
    m_pHost->Copy(host);
}

void CSessionAttrDlg::GetHost(CHostCfg& host) const
{
    host.Copy(*m_pHost);
}

void CSessionAttrDlg::showEvent(QShowEvent* event)
{
    // A second show must not fill the fields again, or the user's entries would be lost.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CSessionAttrDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionAttrDlg::OnInitDialog");
    m_bInitDone = true;
    m_strName = m_pHost->m_strName;
    m_strClass = m_pHost->m_strClass;
    m_bEnabled = m_pHost->m_bEnabled;
    // Remembers the state at opening, since a session that was enabled then may itself be the
    // holder of its COM port.
    m_bOpenedEnabled = m_pHost->m_bEnabled;
    m_pName->setText(QString::fromStdString(m_strName));
    // A new session cannot be accepted until a protocol dialog has been completed, which is what
    // enables OK.
    if (m_nMode & 1)
        m_pOk->setEnabled(false);
    if (m_pHost->m_eUserAccess == HOST_ACCESS_SHARED)
        m_pShared->setChecked(true);
    else if (m_pHost->m_eUserAccess == HOST_ACCESS_EXCLUSIVE)
        m_pExclusive->setChecked(true);
    if (m_pHost->m_eScriptAccess == SCRIPT_ACCESS_NONE)
        m_pScriptNone->setChecked(true);
    else if (m_pHost->m_eScriptAccess == SCRIPT_ACCESS_UNLIMITED)
        m_pScriptUnlimited->setChecked(true);
    m_pEnabled->setChecked(m_bEnabled);

    for (uint32_t type : {2u, 28u, 12u, 15u, 16u, 17u, 18u, 22u, 23u, 25u, 26u})
        m_pType->addItem(QString::fromStdString(TypeText(type)));
    SortComboBox(m_pType);
    // The first entry added to an empty combo box becomes current by itself; this clears it, so a
    // session without a protocol shows no type.
    m_pType->setCurrentIndex(-1);
    if (const CProtocolBaseCfg* protocol = m_pHost->GetProtocolCfg()) {
        const uint32_t listed = ListedType(protocol->m_eSessionType);
        // A stored type without an entry, such as 14, is looked up as an empty text and leaves the
        // list unselected.
        SelectExactText(m_pType, listed ? TypeText(listed) : std::string());
    } else {
        // Without a protocol there is nothing to open until the user picks a type.
        m_pOptions->setEnabled(false);
    }

    if (const CConfiguredClasses* classes = CConfiguredClasses::GetRegistered())
        for (const CClassCfg& cls : classes->m_arrClasses)
            m_pClass->addItem(QString::fromStdString(cls.m_strName));
    SortComboBox(m_pClass);
    SelectExactText(m_pClass, m_strClass);
    if (m_pClass->currentIndex() < 0)
        SelectExactText(m_pClass, kNoClass);
}

void CSessionAttrDlg::OnSelchangeSessionType()
{
    if (m_pType->currentIndex() < 0)
        return;
    m_pOptions->setEnabled(true);
    // The copy still holds the protocol of the earlier type here, so OK stays disabled until the
    // properties for the new choice are accepted. Picking the same type again has the same effect.
    m_pOk->setEnabled(false);
}

uint32_t CSessionAttrDlg::SerialPort() const
{
    // A dynamic_cast of a null pointer gives null, so a session with no connection yields 0 just
    // like one on another kind of line.
    const auto* serial = dynamic_cast<const CHostCommSerialDirectCfg*>(m_pHost->GetCommCfg());
    return serial ? serial->m_nComPort : 0;
}

void CSessionAttrDlg::OnSessionEnabled()
{
    const uint32_t port = SerialPort();
    // Ticking is refused when the session has a serial port, was not enabled at opening and the
    // port is in use. With port 3 marked as used, a session opened disabled is cleared again,
    // while one opened enabled passes.
    if (!m_pEnabled->isChecked() || port == 0 || m_bOpenedEnabled || ::CommPortCheckUsage(port) == 0)
        return;
    m_pEnabled->setChecked(false);
    ShowAppMessage(this, "This session cannot be enabled.  Its COM port number is already assigned.");
}

template <class Dialog, class Protocol>
void CSessionAttrDlg::RunProtocolDialog(Dialog& dialog, uint32_t type, bool setType)
{
    const CProtocolBaseCfg* stored = m_pHost->GetProtocolCfg();
    // The present settings are offered for editing when they fit the chosen type; otherwise the
    // dialog keeps its own initial values and runs in mode 1, as for a new entry.
    const bool fromStored = stored && stored->IsTypeSupported(type);
    if (fromStored)
        dialog.SetProtocol(*stored);
    // Compiled in just for dialog classes that have an m_nMode member, so one template serves both
    // sorts.
    if constexpr (requires { dialog.m_nMode; })
        dialog.m_nMode = fromStored ? 2 : 1;
    if (dialog.exec() != QDialog::Accepted)
        return;
    s_nConfigChanged = 1;
    auto protocol = std::make_unique<Protocol>();
    dialog.GetProtocol(*protocol);
    // Dialogs that serve several types, or borrow another type's protocol class, need the chosen
    // type set here. The 3270 and VT calls pass false and keep the type that GetProtocol
    // delivered, since their list entries cover several stored types.
    if (setType)
        protocol->m_eSessionType = type;
    // Replaces the protocol of the copy, so stored must not be used after this line.
    m_pHost->m_pProtocolCfg = std::move(protocol);
    m_pOk->setEnabled(true);
}

void CSessionAttrDlg::OnSessionOptions()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionAttrDlg::OnSessionOptions");
    if (m_pType->currentIndex() < 0)
        return;
    const std::string text = m_pType->currentText().toStdString();
    KVN_LOG(LOG_TRACE, "Selected session type: %s", text.c_str());
    // The list holds texts and is sorted, so the row number says nothing about the type; the text
    // is translated back instead.
    const uint32_t type = SessionTypeStrToEnum(text);
    const std::string caption = text + " Properties";
    // Each branch pairs a dialog with the protocol class it fills. The branches are tried in
    // order, and a type that fits none of them opens nothing and leaves OK as it was.
    if ((type >= 2 && type <= 10) || type == 13) {
        CSesn3270CfgDlg dialog(this);
        RunProtocolDialog<CSesn3270CfgDlg, CProtocol3270Cfg>(dialog, type, false);
    } else if (type == HOST_TYPE_VTAM_TERMINAL) {
        CVtamTerminalCfgDlg dialog(this);
        dialog.m_strCaption = caption;
        RunProtocolDialog<CVtamTerminalCfgDlg, CProtocol3270Cfg>(dialog, type, true);
    } else if (IsGenericType(type)) {
        CGenericProtocolCfgDlg dialog(this);
        dialog.m_strCaption = caption;
        RunProtocolDialog<CGenericProtocolCfgDlg, CProtocolBaseCfg>(dialog, type, true);
    } else if (type >= 18 && type <= 21) {
        CVtProtocolCfgDlg dialog(this);
        RunProtocolDialog<CVtProtocolCfgDlg, CProtocolVtCfg>(dialog, type, false);
    } else if (type == HOST_TYPE_MSG_COLLECTOR) {
        CProtoMsgColCfgDlg dialog(this);
        RunProtocolDialog<CProtoMsgColCfgDlg, CProtocolMsgColCfg>(dialog, type, true);
    } else if (type == HOST_TYPE_TN3270E) {
        CSesnTN3270CfgDlg dialog(this);
        RunProtocolDialog<CSesnTN3270CfgDlg, CProtocolTN3270Cfg>(dialog, type, true);
    }
}

bool CSessionAttrDlg::DDV_SessionName(const std::string& name)
{
    if (name.empty()) {
        ShowAppMessage(this, LoadConfigString(IDS_NAME_BLANK));
        return false;
    }
    const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    // A name that is not found is free, and without a registered host list there is nothing to
    // compare with.
    if (!hosts || hosts->FindHostByName(name) < 0)
        return true;
    // An existing session finds its own entry in the list. The copy still has the name from
    // opening, because OnOK changes it after this check, so an unchanged name passes.
    if (!(m_nMode & 1) && name == m_pHost->m_strName)
        return true;
    ShowAppMessage(this, "Host session \"" + name + "\" already exists.  Please enter a unique session name.");
    return false;
}

void CSessionAttrDlg::DDV_ClassName(std::string& className)
{
    // The configuration stores "no class" as an empty name; the list text must not get into it.
    if (className == kNoClass)
        className.clear();
}

bool CSessionAttrDlg::DDV_Protocol()
{
    // A list with no selection passes this test, so an existing session whose type has no entry
    // can still be saved if its protocol and connection are present.
    if (m_pType->currentIndex() >= 0 && SessionTypeStrToEnum(m_pType->currentText().toStdString()) == HOST_TYPE_NONE) {
        ShowConfigCheckMessage(this, "The session type field cannot be blank.");
        return false;
    }
    const CProtocolBaseCfg* protocol = m_pHost->GetProtocolCfg();
    if (!protocol) {
        ShowConfigCheckMessage(this, LoadConfigString(IDS_PROTOCOL_INCOMPLETE));
        return false;
    }
    // A protocol may exist without a connection, for which the user gets a message of its own.
    if (!protocol->GetCommCfg()) {
        ShowConfigCheckMessage(this, LoadConfigString(IDS_CONNECTION_INCOMPLETE));
        return false;
    }
    return true;
}

bool CSessionAttrDlg::DDV_SessionType(bool enabled)
{
    const CProtocolBaseCfg* protocol = m_pHost->GetProtocolCfg();
    const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    // Just an enabled collector can break the rule, so a disabled one is accepted beside an
    // enabled one.
    if (!enabled || !protocol || protocol->m_eSessionType != HOST_TYPE_MSG_COLLECTOR || !hosts)
        return true;
    for (const CHostCfg& other : hosts->m_arrHosts) {
        const CProtocolBaseCfg* otherProtocol = other.GetProtocolCfg();
        if (!other.m_bEnabled || !otherProtocol || otherProtocol->m_eSessionType != HOST_TYPE_MSG_COLLECTOR)
            continue;
        // Skips the session's own stored entry, recognised by the name from opening; otherwise an
        // enabled collector could not be saved again.
        if (!(m_nMode & 1) && other.m_strName == m_pHost->m_strName)
            continue;
        ShowAppMessage(this, "There can only be one enabled Message Collector session.");
        return false;
    }
    return true;
}

bool CSessionAttrDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionAttrDlg::OnOK");
    // OnOK may be called on a dialog that was never shown; its fields would still be empty.
    if (!m_bInitDone)
        OnInitDialog();
    // The button's state is the rule itself, so a direct call cannot get round a type choice whose
    // properties are still open.
    if (!m_pOk->isEnabled())
        return false;
    std::string className = SelectedText(m_pClass);
    const std::string name = m_pName->text().toStdString();
    const bool enabled = m_pEnabled->isChecked();
    if (!DDV_MaxChars(true, this, className, kMaxName) || !DDV_MaxChars(true, this, name, kMaxName))
        return false;
    if (!DDV_SessionName(name))
        return false;
    DDV_ClassName(className);
    if (!DDV_Protocol() || !DDV_SessionType(enabled))
        return false;

    // The COM port is marked or released only once the session is accepted,
    // so a refused and then cancelled dialog leaves the register as it was.
    if (const uint32_t port = SerialPort(); port != 0) {
        // m_pHost->m_bEnabled still has the earlier state here, so the flag must be overwritten
        // after this step. Enabling marks the port; going from enabled to disabled frees it; a
        // session that stays disabled leaves the register alone, as another holder may have the
        // port.
        if (enabled)
            ::CommPortRegisterUsage(port, USAGE_IN_USE);
        else if (m_pHost->m_bEnabled)
            ::CommPortUnregisterUsage(port);
    }
    m_strName = name;
    m_strClass = className;
    m_bEnabled = enabled;
    m_pHost->m_strName = name;
    m_pHost->m_strClass = className;
    m_pHost->m_bEnabled = enabled;
    // The single write into the caller's object, made once the copy is complete.
    GetHost(m_rTarget);
    done(QDialog::Accepted);
    return true;
}
