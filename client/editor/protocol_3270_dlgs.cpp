// The 3270, VTAM and TN3270E protocol dialogs.
#include "client/editor/protocol_3270_dlgs.h"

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
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Creates an empty list. Despite the name it sets no order; the initialisation code calls
// SortComboBox after filling where sorting is wanted.
QComboBox* SortedList(QWidget* parent, int id)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::number(id));
    // Filled after the dialog is built: the box grows to its longest entry.
    list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    KeepComboEntriesWhole(list);
    return list;
}

QCheckBox* Check(QWidget* parent, int id, const char* text)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QString::number(id));
    return box;
}

QPushButton* Button(QWidget* parent, int id, const char* text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::number(id));
    // Inside a dialog, push buttons are auto-default unless told otherwise, and Enter could then
    // open the properties instead of confirming.
    button->setAutoDefault(false);
    return button;
}

// The adapter kind chosen on OK: a connection the class of which serves the
// kind takes it, another is replaced by the kind's class with its defaults;
// a protocol without connection keeps none.
void ApplyConnectionKind(CProtocolBaseCfg& protocol, const QComboBox* list)
{
    // Without a connection there is nothing to convert, and the selected text is ignored.
    if (protocol.m_pCommCfg)
        protocol.SetConnectionKind(ConnectionTypeStrToEnum(SelectedText(list)));
}

// Refuses an empty usage while saving and shows the message. When not saving, any value passes.
bool UsageCheck(QWidget* dialog, bool saving, const std::string& usage)
{
    if (!saving || !usage.empty())
        return true;
    ShowConfigCheckMessage(dialog, "Please select a usage for this session.");
    return false;
}

} // namespace

// Copies between the two protocol classes in either direction by reading the source into locals
// and then writing what the target has. For example, a CProtocol3270Cfg with model 4 copied into a
// CProtocolTN3270Cfg gives it model 4, language and beeper flag, while the target's extended data
// stream flag stays as it was. A source of neither class transfers just the base part.
void Copy3270Protocol(const CProtocolBaseCfg& from, CProtocolBaseCfg& to)
{
    // The qualified name calls the base class version directly, bypassing any override, because
    // source and target may be of different classes.
    to.CProtocolBaseCfg::Copy(from);
    uint32_t language = HOST_LANG_NONE;
    uint32_t model = HOST_MODEL_2;
    bool beeper = false;
    bool extended = false;
    if (const auto* p = dynamic_cast<const CProtocol3270Cfg*>(&from)) {
        language = p->m_eLanguage;
        model = p->m_nModel;
        beeper = p->m_bBeeperConsole;
    } else if (const auto* t = dynamic_cast<const CProtocolTN3270Cfg*>(&from)) {
        language = t->m_eLanguage;
        model = t->m_nModel;
        beeper = t->m_bBeeperConsole;
        extended = t->m_bExtendedDataStream;
    } else {
        return;
    }
    if (auto* p = dynamic_cast<CProtocol3270Cfg*>(&to)) {
        p->m_eLanguage = language;
        p->m_nModel = model;
        p->m_bBeeperConsole = beeper;
    } else if (auto* t = dynamic_cast<CProtocolTN3270Cfg*>(&to)) {
        t->m_eLanguage = language;
        t->m_nModel = model;
        t->m_bBeeperConsole = beeper;
        // The flag is written only when the source has one too; otherwise the local's default of
        // false would overwrite the target's setting.
        if (dynamic_cast<const CProtocolTN3270Cfg*>(&from))
            t->m_bExtendedDataStream = extended;
    }
}

// Maps a model number to its radio button: model 4 gives ids[2], which is IDC_MODEL4. Outside 2 to
// 5 the result is null. The button group must exist, so AddModels has to run first.
QRadioButton* C3270ProtocolDlgBase::ModelRadio(uint32_t model) const
{
    const int ids[] = {IDC_MODEL2, IDC_MODEL3, IDC_MODEL4, IDC_MODEL5};
    if (model < 2 || model > 5)
        return nullptr;
    return static_cast<QRadioButton*>(m_pModels->button(ids[model - 2]));
}

// Loads the working copy through the derived dialog's WorkingProtocol. Call it before the first
// show, since OnInitDialog transfers the values to the controls once.
void C3270ProtocolDlgBase::SetProtocol(const CProtocolBaseCfg& protocol)
{
    Copy3270Protocol(protocol, WorkingProtocol());
}

// Copies the working copy out. The target may be of the other protocol class; Copy3270Protocol
// then transfers the fields both have.
void C3270ProtocolDlgBase::GetProtocol(CProtocolBaseCfg& protocol) const
{
    Copy3270Protocol(WorkingProtocol(), protocol);
}

// Builds both lists, but keeps the macro row hidden. The hidden list is still filled by
// InitLanguageAndMacro, and the 3270 and VTAM dialogs read the macro set name back from it on OK.
void C3270ProtocolDlgBase::AddLanguageAndMacro(QFormLayout* form, const char* languageLabel)
{
    m_pLanguage = SortedList(this, IDC_LANGUAGE);
    form->addRow(languageLabel, m_pLanguage);
    m_pMacro = SortedList(this, IDC_MACRO);
    auto* macroLabel = new QLabel("Macro:", this);
    form->addRow(macroLabel, m_pMacro);
    macroLabel->hide();
    m_pMacro->hide();
}

// Needs the lists made by AddLanguageAndMacro. The languages are sorted once they have been added;
// the macro list keeps the order InitCboxMacro gives it.
void C3270ProtocolDlgBase::InitLanguageAndMacro(uint32_t language, const std::string& macroSet)
{
    InitCboxLanguage(m_pLanguage, language);
    SortComboBox(m_pLanguage);
    InitCboxMacro(m_pMacro, macroSet);
}

// Takes the texts for models 2 to 4 from the caller because the dialogs word them differently. The
// text for model 5 is fixed.
void C3270ProtocolDlgBase::AddModels(QVBoxLayout* layout, const char* model2, const char* model3, const char* model4)
{
    auto* group = new QGroupBox("Screen Size", this);
    auto* column = new QVBoxLayout(group);
    m_pModels = new QButtonGroup(this);
    const std::pair<int, const char*> radios[] = {
        {IDC_MODEL2, model2}, {IDC_MODEL3, model3}, {IDC_MODEL4, model4}, {IDC_MODEL5, "Model &5 (27 by 132)"}};
    for (const auto& [id, text] : radios) {
        auto* radio = new QRadioButton(text, group);
        radio->setObjectName(QString::number(id));
        // The control id doubles as the group id, which is how ModelRadio finds the button again.
        m_pModels->addButton(radio, id);
        column->addWidget(radio);
    }
    // Hidden but still part of the group, so a stored model 5 can be the checked one without being
    // offered for choice.
    ModelRadio(5)->hide();
    // The clicked signal comes from the user's action, not from setChecked, so CheckModelRadio can
    // set the initial button without running these handlers.
    connect(ModelRadio(2), &QRadioButton::clicked, this, [this] { OnModel2(); });
    connect(ModelRadio(3), &QRadioButton::clicked, this, [this] { OnModel3(); });
    connect(ModelRadio(4), &QRadioButton::clicked, this, [this] { OnModel4(); });
    connect(ModelRadio(5), &QRadioButton::clicked, this, [this] { OnModel5(); });
    layout->addWidget(group);
}

// Keeps the OK button, since the dialogs disable and enable it as the connection settings change.
// It must exist before OnInitDialog runs, which may disable it.
void C3270ProtocolDlgBase::AddButtons(QVBoxLayout* layout)
{
    QDialogButtonBox* buttons = MakeOkCancel(this);
    m_pOk = buttons->button(QDialogButtonBox::Ok);
    layout->addWidget(buttons);
}

// Checks the radio for the stored model and falls back to model 2 for a value it does not accept.
// Model 5 checks its own radio when knowsModel5 is true and model 2 otherwise; a 0 also ends at
// model 2.
void C3270ProtocolDlgBase::CheckModelRadio(uint32_t model, bool knowsModel5)
{
    uint32_t shown = 2;
    if (model == 3 || model == 4 || (model == 5 && knowsModel5))
        shown = model;
    ModelRadio(shown)->setChecked(true);
}

// Initialises once, on the first show. Another run would append the usage entries to their list a
// second time and reset the user's changes.
void C3270ProtocolDlgBase::showEvent(QShowEvent* event)
{
    if (!m_bInitDone) {
        m_bInitDone = true;
        OnInitDialog();
    }
    QDialog::showEvent(event);
}

CSesn3270CfgDlg::CSesn3270CfgDlg(QWidget* parent)
    : C3270ProtocolDlgBase(parent), m_pProtocol(std::make_unique<CProtocol3270Cfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("3270 Emulation Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pUsage = SortedList(this, IDC_USAGE);
    form->addRow("&Usage:", m_pUsage);
    AddLanguageAndMacro(form, "&Language:");
    m_pAdapter = SortedList(this, IDC_ADAPTER);
    m_pAdapterConfig = Button(this, IDC_ADAPTER_CONFIG, "&Properties...");
    auto* adapterRow = new QHBoxLayout;
    adapterRow->addWidget(m_pAdapter, 1);
    adapterRow->addWidget(m_pAdapterConfig);
    form->addRow("&Adapter:", adapterRow);
    layout->addLayout(form);
    AddModels(layout, "Model &2  (24 by 80)", "Model &3 (32 by 80)", "Model &4  (43 by 80)");
    m_pBeeper = Check(this, IDC_BEEPER, "&Beeper Console");
    m_pSad = Check(this, IDC_SAD, "QEL &System Activity Display (SAD)");
    m_pSad->hide();
    layout->addWidget(m_pBeeper);
    layout->addWidget(m_pSad);
    AddButtons(layout);
    // The activated signal is sent for a choice by the user, not for a selection made in code.
    // Filling the list in OnInitDialog therefore does not run the handler, which would disable OK
    // as soon as the dialog opens.
    connect(m_pAdapter, &QComboBox::activated, this, [this] { OnSelchangeAdapter(); });
    connect(m_pAdapterConfig, &QPushButton::clicked, this, [this] { OnSes3270Adaptconfg(); });
}

CSesn3270CfgDlg::~CSesn3270CfgDlg() = default;

// Gives the base class access to the working copy, so SetProtocol and GetProtocol need no version
// per dialog.
CProtocolBaseCfg& CSesn3270CfgDlg::WorkingProtocol() const
{
    return *m_pProtocol;
}

// Transfers the working copy to the controls. With bit 0 of m_nMode set, OK starts disabled and
// stays so until the connection properties are confirmed. Without a connection the Properties
// button is off until an adapter is chosen.
void CSesn3270CfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesn3270CfgDlg::OnInitDialog");
    m_bSad = m_pProtocol->m_bSystemActivityDisplay;
    m_nModel = m_pProtocol->m_nModel;
    m_bBeeper = m_pProtocol->m_bBeeperConsole;
    m_pSad->setChecked(m_bSad);
    m_pBeeper->setChecked(m_bBeeper);
    if (m_nMode & 1)
        m_pOk->setEnabled(false);
    InitCboxUse();
    InitLanguageAndMacro(m_pProtocol->m_eLanguage, m_pProtocol->m_strMacroSetName);
    const CHostCommBaseCfg* comm = m_pProtocol->GetCommCfg();
    InitCboxAdapter(m_pAdapter, comm ? comm->m_eType : HOST_COMM_NONE);
    SortComboBox(m_pAdapter);
    if (!comm)
        m_pAdapterConfig->setEnabled(false);
    CheckModelRadio(m_nModel, true);
}

// Fills the list with the texts of the offered session types and remembers the text of the stored
// one. The order of the numbers does not matter, as the list is sorted afterwards.
void CSesn3270CfgDlg::InitCboxUse()
{
    std::string selected;
    for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 10u}) {
        std::string text;
        SessionTypeEnumToStr(type, text);
        m_pUsage->addItem(QString::fromStdString(text));
        if (type == m_pProtocol->m_eSessionType)
            selected = text;
    }
    SortComboBox(m_pUsage);
    // The entry is selected by its text after sorting, because an index noted while filling would
    // by then point to another entry.
    SelectExactText(m_pUsage, selected);
}

// A newly chosen adapter has no confirmed properties yet. OK is therefore disabled until
// OnSes3270Adaptconfg succeeds.
void CSesn3270CfgDlg::OnSelchangeAdapter()
{
    m_pAdapterConfig->setEnabled(true);
    m_pOk->setEnabled(false);
}

// Runs the properties of the selected adapter on the working copy. OK is enabled on success;
// otherwise its state stays as it was, so a pending adapter change still has to be configured.
void CSesn3270CfgDlg::OnSes3270Adaptconfg()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesn3270CfgDlg::OnSes3270Adaptconfg");
    if (AdapterConfig(m_pAdapter, *m_pProtocol))
        m_pOk->setEnabled(true);
}

bool CSesn3270CfgDlg::DDV_3270Usage(bool saving, const std::string& usage)
{
    return UsageCheck(this, saving, usage);
}

// Moves the control values into the working copy, then runs the checks in the order language,
// connection, usage, stopping at the first refusal. A refusal keeps the dialog open, and the next
// attempt writes the values again. The caller's protocol changes only through GetProtocol.
bool CSesn3270CfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesn3270CfgDlg::OnOK");
    // The disabled button alone does not stop a direct call, so the state is tested here too.
    if (!m_pOk->isEnabled())
        return false;
    const std::string usage = SelectedText(m_pUsage);
    m_pProtocol->m_eSessionType = SessionTypeStrToEnum(usage);
    m_pProtocol->m_nModel = m_nModel;
    m_pProtocol->m_strMacroSetName = SelectedText(m_pMacro);
    // Must precede DDV_HostComm, so that the check sees the connection of the chosen kind and not
    // the one before it.
    ApplyConnectionKind(*m_pProtocol, m_pAdapter);
    const std::string language = SelectedText(m_pLanguage);
    m_pProtocol->m_eLanguage = HostLanguageStrToEnum(language);
    if (!DDV_HostLanguage(true, this, language) || !DDV_HostComm(true, this, m_pProtocol->GetCommCfg()) ||
        !DDV_3270Usage(true, usage))
        return false;
    m_bSad = m_pSad->isChecked();
    m_bBeeper = m_pBeeper->isChecked();
    m_pProtocol->m_bSystemActivityDisplay = m_bSad;
    m_pProtocol->m_bBeeperConsole = m_bBeeper;
    done(QDialog::Accepted);
    return true;
}

// Works on the same configuration class as the 3270 dialog but offers neither usage nor beeper
// controls.
CVtamTerminalCfgDlg::CVtamTerminalCfgDlg(QWidget* parent)
    : C3270ProtocolDlgBase(parent), m_pProtocol(std::make_unique<CProtocol3270Cfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("VTAM Terminal Emulation Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    AddLanguageAndMacro(form, "&Language:");
    m_pAdapter = SortedList(this, IDC_ADAPTER);
    m_pAdapterConfig = Button(this, IDC_ADAPTER_CONFIG, "&Properties...");
    auto* adapterRow = new QHBoxLayout;
    adapterRow->addWidget(m_pAdapter, 1);
    adapterRow->addWidget(m_pAdapterConfig);
    form->addRow("&Adapter:", adapterRow);
    layout->addLayout(form);
    AddModels(layout, "Model &2  (24 by 80)", "Model &3 (35 by 80)", "Model &4  (43 by 80)");
    AddButtons(layout);
    connect(m_pAdapter, &QComboBox::activated, this, [this] { OnSelchangeAdapter(); });
    connect(m_pAdapterConfig, &QPushButton::clicked, this, [this] { OnSesAdaptconfg(); });
}

CVtamTerminalCfgDlg::~CVtamTerminalCfgDlg() = default;

CProtocolBaseCfg& CVtamTerminalCfgDlg::WorkingProtocol() const
{
    return *m_pProtocol;
}

void CVtamTerminalCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CVtamTerminalCfgDlg::OnInitDialog");
    // Replaces the title set in the constructor, so m_strCaption has to be set before the dialog
    // is first shown.
    setWindowTitle(QString::fromStdString(m_strCaption));
    m_nModel = m_pProtocol->m_nModel;
    if (m_nMode & 1)
        m_pOk->setEnabled(false);
    InitLanguageAndMacro(m_pProtocol->m_eLanguage, m_pProtocol->m_strMacroSetName);
    const CHostCommBaseCfg* comm = m_pProtocol->GetCommCfg();
    InitCboxAdapter(m_pAdapter, comm ? comm->m_eType : HOST_COMM_NONE);
    SortComboBox(m_pAdapter);
    if (!comm)
        m_pAdapterConfig->setEnabled(false);
    // This dialog does not accept model 5: a stored 5 checks the radio for model 2.
    CheckModelRadio(m_nModel, false);
}

// As in the 3270 dialog, choosing an adapter requires its properties to be confirmed before OK is
// available again.
void CVtamTerminalCfgDlg::OnSelchangeAdapter()
{
    m_pAdapterConfig->setEnabled(true);
    m_pOk->setEnabled(false);
}

// Success enables OK; a cancelled or failed configuration leaves the button as it is.
void CVtamTerminalCfgDlg::OnSesAdaptconfg()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CVtamTerminalCfgDlg::OnSesAdaptconfg");
    if (AdapterConfig(m_pAdapter, *m_pProtocol))
        m_pOk->setEnabled(true);
}

// Follows the 3270 dialog's saving order without the usage check. The session type has no control
// here, so the one brought in by SetProtocol is kept.
bool CVtamTerminalCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CVtamTerminalCfgDlg::OnOK");
    if (!m_pOk->isEnabled())
        return false;
    m_pProtocol->m_nModel = m_nModel;
    m_pProtocol->m_strMacroSetName = SelectedText(m_pMacro);
    ApplyConnectionKind(*m_pProtocol, m_pAdapter);
    const std::string language = SelectedText(m_pLanguage);
    m_pProtocol->m_eLanguage = HostLanguageStrToEnum(language);
    if (!DDV_HostLanguage(true, this, language) || !DDV_HostComm(true, this, m_pProtocol->GetCommCfg()))
        return false;
    // The dialog has no control for these two flags, so they are cleared; values that came in with
    // SetProtocol would otherwise be passed on unseen.
    m_pProtocol->m_bSystemActivityDisplay = false;
    m_pProtocol->m_bBeeperConsole = false;
    done(QDialog::Accepted);
    return true;
}

// Has a single connection button in place of the adapter list, so there is no kind to choose and
// nothing that disables OK once the dialog is open.
CSesnTN3270CfgDlg::CSesnTN3270CfgDlg(QWidget* parent)
    : C3270ProtocolDlgBase(parent), m_pProtocol(std::make_unique<CProtocolTN3270Cfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("TN3270E Emulation Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pUsage = SortedList(this, IDC_USAGE);
    form->addRow("Usage", m_pUsage);
    AddLanguageAndMacro(form, "Language");
    m_pConnection = Button(this, IDC_CONNECTION, "Connection");
    form->addRow(m_pConnection);
    layout->addLayout(form);
    AddModels(layout, "Model &2 (24 by 80)", "Model &3 (32 by 80)", "Model &4 (43 by 80)");
    m_pBeeper = Check(this, IDC_BEEPER, "Beeper Console");
    m_pExtended = Check(this, IDC_EXTENDED, "3270 Extended Data Stream");
    m_pSad = Check(this, IDC_SAD, "QEL &System Activity Display (SAD)");
    m_pSad->hide();
    layout->addWidget(m_pBeeper);
    layout->addWidget(m_pExtended);
    layout->addWidget(m_pSad);
    AddButtons(layout);
    // Keeps the working copy's language up to date while the dialog is open, ahead of OnOK.
    connect(m_pLanguage, &QComboBox::activated, this, [this] { OnSelchangeLanguage(); });
    connect(m_pConnection, &QPushButton::clicked, this, [this] { OnSesTn3270Adaptconfg(); });
}

CSesnTN3270CfgDlg::~CSesnTN3270CfgDlg() = default;

CProtocolBaseCfg& CSesnTN3270CfgDlg::WorkingProtocol() const
{
    return *m_pProtocol;
}

// Transfers the working copy to the controls. The connection button is usable from the start,
// since with bit 0 of m_nMode set it is the way to get OK enabled.
void CSesnTN3270CfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesnTN3270CfgDlg::OnInitDialog");
    m_bSad = m_pProtocol->m_bSystemActivityDisplay;
    m_nModel = m_pProtocol->m_nModel;
    m_bBeeper = m_pProtocol->m_bBeeperConsole;
    m_bExtended = m_pProtocol->m_bExtendedDataStream;
    m_pSad->setChecked(m_bSad);
    m_pBeeper->setChecked(m_bBeeper);
    m_pExtended->setChecked(m_bExtended);
    m_pConnection->setEnabled(true);
    if (m_nMode & 1)
        m_pOk->setEnabled(false);
    InitCboxUse();
    InitLanguageAndMacro(m_pProtocol->m_eLanguage, m_pProtocol->m_strMacroSetName);
    CheckModelRadio(m_nModel, true);
}

// Offers one usage and selects it, whatever session type is stored; OnOK then writes the type of
// that entry into the working copy.
void CSesnTN3270CfgDlg::InitCboxUse()
{
    std::string text;
    SessionTypeEnumToStr(HOST_TYPE_MVS_CONSOLE, text);
    m_pUsage->addItem(QString::fromStdString(text));
    m_pUsage->setCurrentIndex(0);
}

// Written at once, so that ConnectConfig, which is handed the working copy, gets the language now
// selected and not the one from opening.
void CSesnTN3270CfgDlg::OnSelchangeLanguage()
{
    m_pProtocol->m_eLanguage = HostLanguageStrToEnum(SelectedText(m_pLanguage));
}

// Edits the connection inside the working copy and enables OK on success. A cancel leaves an
// already enabled OK enabled.
void CSesnTN3270CfgDlg::OnSesTn3270Adaptconfg()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesnTN3270CfgDlg::OnSesTn3270Adaptconfg");
    if (ConnectConfig(*m_pProtocol))
        m_pOk->setEnabled(true);
}

bool CSesnTN3270CfgDlg::DDV_3270Usage(bool saving, const std::string& usage)
{
    return UsageCheck(this, saving, usage);
}

// Saves usage, model and language first and checks them afterwards; the flags follow only when the
// checks pass. The macro set name is not read from its hidden list, so the working copy keeps the
// one it was given.
bool CSesnTN3270CfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesnTN3270CfgDlg::OnOK");
    // Covers calls that do not come from the button, for instance before the connection has been
    // confirmed in a dialog opened with bit 0 of m_nMode set.
    if (!m_pOk->isEnabled())
        return false;
    const std::string usage = SelectedText(m_pUsage);
    m_pProtocol->m_eSessionType = SessionTypeStrToEnum(usage);
    m_pProtocol->m_nModel = m_nModel;
    const std::string language = SelectedText(m_pLanguage);
    m_pProtocol->m_eLanguage = HostLanguageStrToEnum(language);
    if (!DDV_HostLanguage(true, this, language) || !DDV_3270Usage(true, usage))
        return false;
    m_bSad = m_pSad->isChecked();
    m_bBeeper = m_pBeeper->isChecked();
    m_bExtended = m_pExtended->isChecked();
    m_pProtocol->m_bSystemActivityDisplay = m_bSad;
    m_pProtocol->m_bBeeperConsole = m_bBeeper;
    m_pProtocol->m_bExtendedDataStream = m_bExtended;
    // Reached only after the checks, so an Accepted result means the working copy is complete and
    // GetProtocol can be called.
    done(QDialog::Accepted);
    return true;
}
