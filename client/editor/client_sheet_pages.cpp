// The Server Connections and General pages of the client sheet.
#include "client/editor/client_sheet_pages.h"

#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/ui/fixed_font.h"
#include "basui/ui/whole_combo_entries.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/log_dialog.h"
#include "client/editor/server_desc_dlg.h"
#include "client/keyboard_cfg.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "config/log_cfg.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

namespace {

// Implements two pages of the client sheet and the keyboard and font helpers they need. The server
// page works on the client configuration itself: adding, editing and copying take effect when the
// server dialog is accepted, and deleting after a confirmed question. The General page works on
// its own copies of the log and keyboard settings, loaded in OnInitDialog and written back in
// OnOK. Server and font names are escaped before they are logged.
std::string Esc(const std::string& text)
{
    return kvn::EscapeForLog(text);
}

// Works byte by byte. The unsigned char parameter is needed because tolower is undefined for
// negative values, which bytes of non-ASCII text can be where char is signed.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The length test makes a text shorter than the prefix fail. An empty prefix matches every text.
bool StartsIgnoringCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

// Only the first %s is replaced, and the value is inserted as plain text, so a server name that
// itself contains %s appears unchanged.
std::string Replace(std::string text, const std::string& value)
{
    const size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

// The selected entry's text; false when nothing is selected or the edit
// holds typed text that is not the selected entry.
bool SelectedText(const QComboBox* list, std::string& text)
{
    // The boxes are editable, so the index can still point at the last chosen entry after the user
    // has typed over it. Comparing the two texts detects that.
    const int index = list->currentIndex();
    if (index < 0 || list->currentText() != list->itemText(index))
        return false;
    text = list->itemText(index).toStdString();
    return true;
}

// The first entry that begins with the text, ignoring case; -1 when none.
int FindPrefix(const QComboBox* list, const std::string& text)
{
    for (int i = 0; i < list->count(); ++i)
        if (StartsIgnoringCase(list->itemText(i).toStdString(), text))
            return i;
    return -1;
}

// Pairs the number stored in the keyboard settings with the name shown in the list; the two
// conversion functions below search this table in either direction.
struct KeyboardLayout {
    uint32_t value;
    const char* name;
};

// The order matters because names are selected by prefix. The name of layout 5 is also the start
// of layout 6's name, so 5 has to come first for FindPrefix to return it.
constexpr KeyboardLayout kLayouts[] = {
    {1, "English (US), QEL 101/102 Enhanced"},
    {2, "English (US), QEL Host Keyboard A"},
    {3, "English (US), QEL Host Keyboard B"},
    {4, "English (US), HOB Electronic Type 7"},
    {5, "English (US), Key Tronic KB 3270 PLUS"},
    {6, "English (US), Key Tronic KB 3270 PLUS (Extra!)"},
    {7, "English (US), 85-Key Laptop Type A"},
    {51, "Japanese QEL 106-Key"},
};
// The two layouts of the older platform family.
constexpr uint32_t kOlderPlatformLayouts[] = {1, 7};

constexpr const char* kDeleteQuestion =
    "Are you sure you want to delete the server connection named %s from the configuration?";
constexpr const char* kInUse = "Server %s is currently in use and cannot be removed.";

} // namespace

// ---------------------------------------------------------------------------
// CServerDescPropertyPage

CServerDescPropertyPage::CServerDescPropertyPage(CKvnClientConfig& config, CServerListOwner* frame, QWidget* parent)
    : CConfigListPage(IDD, IDC_LIST, {{"Name", 100}, {"Connection", 100}, {"Description", 200}}, true, parent),
      m_config(config), m_pFrame(frame)
{
}

std::string CServerDescPropertyPage::ConnectionText(const CServerDescriptor& server)
{
    const CServerConnection* connection = server.GetConnection();
    // A server without a connection is treated as SVRCON_NONE and gets an empty column.
    switch (connection ? connection->GetType() : SVRCON_NONE) {
    case SVRCON_IPC: return "Local";
    case SVRCON_TCPIP: return "TCP/IP";
    case SVRCON_SERIAL: return "Serial";
    case SVRCON_MODEM: return "Modem";
    default: return {};
    }
}

// One sign of activity is enough. A connect state other than disconnected counts as well, so a
// server still on its way to a connection is protected too.
bool CServerDescPropertyPage::IsInUse(const CServerDescriptor& server) const
{
    if (server.m_bBusy || server.m_bConnected || server.IsBound() || server.m_nConnectState != SVRSTATE_DISCONNECTED)
        return true;
    // Without a frame there is no prompt to ask about, and the server counts as free.
    return m_pFrame && m_pFrame->IsLogonPromptOpen(server.GetName());
}

std::vector<std::vector<std::string>> CServerDescPropertyPage::ConfigRows() const
{
    std::vector<std::vector<std::string>> rows;
    // The order has to match the Name, Connection and Description columns given to the base class
    // in the constructor.
    for (const auto& server : m_config.GetServers())
        rows.push_back({server->GetName(), ConnectionText(*server), server->m_strDescription});
    return rows;
}

// Takes ownership of a server that is not yet in the configuration. The dialog edits it through a
// plain pointer; if it is cancelled, the server is destroyed on return and the configuration stays
// untouched.
void CServerDescPropertyPage::AddThroughDialog(std::unique_ptr<CServerDescriptor> server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescPropertyPage::AddThroughDialog");
    CServerDescDlg dialog(this);
    dialog.SetConfig(&m_config);
    dialog.SetServer(server.get());
    dialog.SetMode(CServerDescDlg::MODE_NEW);
    if (dialog.exec() != QDialog::Accepted)
        return;
    s_nConfigChanged = 1;
    // Copied before the move below, after which the pointer is empty but the name is still needed
    // for the list.
    const std::string name = server->GetName();
    KVN_LOG(LOG_TRACE, "Server connection added:  %s", Esc(name).c_str());
    m_config.AddServer(std::move(server));
    UpdateList(name);
}

void CServerDescPropertyPage::OnAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescPropertyPage::OnPmAdd");
    auto server = std::make_unique<CServerDescriptor>();
    // A new server starts with a local connection.
    server->SetConnection(std::make_unique<CSvrConIpc>());
    AddThroughDialog(std::move(server));
}

void CServerDescPropertyPage::OnEdit(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescPropertyPage::OnPmEdit");
    KVN_LOG(LOG_TRACE, "Server found in list:  %s", Esc(key).c_str());
    CServerDescriptor* server = m_config.FindServerByName(key);
    if (!server)
        return;
    CServerDescDlg dialog(this);
    dialog.SetConfig(&m_config);
    // The dialog gets the configured descriptor itself, not a copy, so after OK only the change
    // flag and the list need updating.
    dialog.SetServer(server);
    dialog.SetMode(CServerDescDlg::MODE_EDIT);
    if (dialog.exec() != QDialog::Accepted)
        return;
    s_nConfigChanged = 1;
    UpdateList(key);
}

// Builds a second descriptor from the source's name, description and connection settings and
// passes it on as a new server. Users, sessions and connection state are not taken over, and
// nothing is added unless the dialog is accepted.
void CServerDescPropertyPage::OnCopy(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescPropertyPage::OnPmCopy");
    KVN_LOG(LOG_TRACE, "Server found in list:  %s", Esc(key).c_str());
    const CServerDescriptor* source = m_config.FindServerByName(key);
    if (!source)
        return;
    auto copy = std::make_unique<CServerDescriptor>();
    // The name is taken over unchanged, so the dialog opens with the source's name in it.
    copy->m_strName = source->m_strName;
    copy->m_strDescription = source->m_strDescription;
    const CServerConnection* connection = source->GetConnection();
    // A dynamic_cast of a null pointer gives null, so a source without a connection passes all the
    // tests and reaches the last branch.
    if (const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(connection)) {
        auto same = std::make_unique<CSvrConTcpIp>();
        same->m_strHost = tcpip->m_strHost;
        same->m_nPort = tcpip->m_nPort;
        copy->SetConnection(std::move(same));
    } else if (const auto* modem = dynamic_cast<const CSvrConModem*>(connection)) {
        auto same = std::make_unique<CSvrConModem>();
        same->m_strModemName = modem->m_strModemName;
        same->m_strPhoneNumber = modem->m_strPhoneNumber;
        copy->SetConnection(std::move(same));
    } else if (dynamic_cast<const CSvrConSerial*>(connection)) {
        // A line belongs to one connection: the copy starts from the defaults.
        copy->SetConnection(std::make_unique<CSvrConSerial>());
    } else {
        // Reached for a local connection, for no connection and for a type not tested above; the
        // copy is local in each case.
        copy->SetConnection(std::make_unique<CSvrConIpc>());
    }
    AddThroughDialog(std::move(copy));
}

// Removes a server after checking that it is idle, both before and after the question. The tree
// item, the descriptor and the list row go in that order, and the application is then told the
// name by message.
void CServerDescPropertyPage::OnDelete(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescPropertyPage::OnPmDelete");
    KVN_LOG(LOG_TRACE, "Server found in list:  %s", Esc(key).c_str());
    size_t index = 0;
    const CServerDescriptor* server = m_config.FindServerByName(key);
    if (!server || !m_config.FindServerIndexByName(key, index))
        return;
    if (IsInUse(*server)) {
        Notice(Replace(kInUse, key));
        return;
    }
    if (!AskYesNo(Replace(kDeleteQuestion, key)))
        return;
    // The question ran a loop: look the server up again before it goes.
    server = m_config.FindServerByName(key);
    // While the question was open the server may have gone, moved to another index or come into
    // use. The index is therefore fetched again, and a failed test ends the deletion without a
    // notice.
    if (!server || !m_config.FindServerIndexByName(key, index) || IsInUse(*server))
        return;
    s_nConfigChanged = 1;
    // The tree item goes first: it refers to the descriptor.
    if (m_pFrame)
        m_pFrame->RemoveServerItem(key);
    m_config.RemoveServer(index);
    UpdateList();
    // The message outlives this call, so it carries its own heap copy of the name. If posting
    // succeeds the receiver owns the string; if it fails the string is deleted here.
    auto* name = new std::string(key);
    if (!PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_REGDELETESERVER, reinterpret_cast<uintptr_t>(name), 0))
        delete name;
}

// ---------------------------------------------------------------------------
// Keyboard layouts and fonts

uint32_t KBLayoutStrToEnum(const std::string& name)
{
    // The comparison is exact and includes case, unlike the prefix search used for the boxes.
    for (const KeyboardLayout& layout : kLayouts)
        if (name == layout.name)
            return layout.value;
    // An unknown name becomes layout 1, the first in the table.
    return 1;
}

// An unknown number empties the name and returns false: 7 gives the 85-key laptop layout, while 8
// gives false. OnInitDialog then selects nothing.
bool KBEnumToLayoutStr(uint32_t value, std::string& name)
{
    for (const KeyboardLayout& layout : kLayouts) {
        if (layout.value == value) {
            name = layout.name;
            return true;
        }
    }
    name.clear();
    return false;
}

// Turns font faces into the names offered in the font box. Each face is given its full name first,
// then passes the filters or is logged with the reason it was left out. found counts all faces,
// including the dropped ones, so it can exceed the size of the result.
std::vector<std::string> BuildFontList(const std::vector<CFontFace>& faces, int& found)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::EnumFontProc");
    std::vector<std::string> listed;
    found = 0;
    for (const CFontFace& face : faces) {
        ++found;
        std::string name = face.m_strFamily;
        // Only weight 700 adds Bold, so a Courier New face with weight 700 and italic becomes
        // Courier New Bold Italic. Other weights share the plain name, and after the first of them
        // the rest are dropped as already listed.
        if (face.m_nWeight == 700)
            name += " Bold";
        if (face.m_bItalic)
            name += " Italic";
        // The tests run in order and the first that applies gives the logged reason. A vertical
        // font that is also proportional is reported as vertical.
        const char* reason = nullptr;
        if (!name.empty() && name[0] == '@')
            reason = "vertical font";
        else if (!face.m_bFixedPitch)
            reason = "not fixed pitch";
        else if (!face.m_bLatin)
            reason = "character set";
        else if (std::any_of(listed.begin(), listed.end(),
                             [&name](const std::string& entry) { return Lower(entry) == Lower(name); }))
            reason = "already listed";
        if (reason) {
            KVN_LOG(LOG_STATE, "Font %s not listed: %s.", Esc(name).c_str(), reason);
            continue;
        }
        listed.push_back(std::move(name));
    }
    // Case is ignored here as in the duplicate test. A plain name sorts before the same name with
    // Bold or Italic added, so FindPrefix meets the plain face first.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
    return listed;
}

// Gives one entry for each style of each family, so a family with four styles yields four faces
// for BuildFontList to name and filter.
std::vector<CFontFace> EnumerateFontFaces()
{
    std::vector<CFontFace> faces;
    for (const QString& family : QFontDatabase::families()) {
        const bool fixed = QFontDatabase::isFixedPitch(family);
        const bool latin = QFontDatabase::writingSystems(family).contains(QFontDatabase::Latin);
        for (const QString& style : QFontDatabase::styles(family)) {
            CFontFace face;
            face.m_strFamily = family.toStdString();
            // Both the family and the single style have to be fixed pitch.
            face.m_bFixedPitch = fixed && QFontDatabase::isFixedPitch(family, style);
            face.m_bLatin = latin;
            face.m_nWeight = QFontDatabase::weight(family, style);
            face.m_bItalic = QFontDatabase::italic(family, style);
            faces.push_back(std::move(face));
        }
    }
    return faces;
}

// ---------------------------------------------------------------------------
// CCliGeneralPropertyPage

CCliGeneralPropertyPage::CCliGeneralPropertyPage(CKvnClientConfig& config, QWidget* parent)
    : CKvnPropertyPage(parent), m_config(config), m_pLog(std::make_unique<CLogCfg>()),
      m_pKeyboard(std::make_unique<CKeyboardCfg>())
{
    setObjectName(QString::number(IDD));
    auto* layout = new QVBoxLayout(this);
    auto* io = new QGroupBox("Host Session Input/Output", this);
    auto* ioLayout = new QGridLayout(io);
    m_pFont = new QComboBox(io);
    m_pFont->setObjectName(QString::number(IDC_FONT));
    // Typing in an editable box can search the entries, while NoInsert keeps typed text from
    // becoming an entry. SelectedText relies on this to tell listed names from typed ones.
    m_pFont->setEditable(true);
    m_pFont->setInsertPolicy(QComboBox::NoInsert);
    m_pLayout = new QComboBox(io);
    m_pLayout->setObjectName(QString::number(IDC_KB_LAYOUT));
    m_pLayout->setEditable(true);
    m_pLayout->setInsertPolicy(QComboBox::NoInsert);
    for (QComboBox* box : {m_pFont, m_pLayout}) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        KeepComboEntriesWhole(box);
    }
    ioLayout->addWidget(new QLabel("Display Font", io), 0, 0);
    ioLayout->addWidget(m_pFont, 0, 1);
    ioLayout->addWidget(new QLabel("Keyboard Layout:", io), 1, 0);
    ioLayout->addWidget(m_pLayout, 1, 1);
    layout->addWidget(io);
    auto* log = new QGroupBox("Client Log", this);
    auto* logLayout = new QHBoxLayout(log);
    m_pCheck = new QCheckBox("&Activate client logging", log);
    m_pCheck->setObjectName(QString::number(IDC_ACTIVATE_LOG));
    m_pLogProp = new QPushButton("&Properties...", log);
    m_pLogProp->setObjectName(QString::number(IDC_LOG_PROP));
    logLayout->addWidget(m_pCheck);
    logLayout->addWidget(m_pLogProp);
    layout->addWidget(log);
    layout->addStretch(1);
    // clicked is sent for user clicks but not for setChecked(), so the handler can set the box
    // itself without being called again.
    connect(m_pCheck, &QCheckBox::clicked, this, [this] { OnActivateLog(); });
    connect(m_pLogProp, &QPushButton::clicked, this, [this] { OnLogProp(); });
    connect(m_pLayout, &QComboBox::currentIndexChanged, this, [this] { OnSelChangeCliGeneralKBLayout(); });
}

CCliGeneralPropertyPage::~CCliGeneralPropertyPage() = default;

void CCliGeneralPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CCliGeneralPropertyPage::OnInitDialog");
    // The page edits these copies; the configuration sees the changes only when OnOK writes them
    // back.
    m_config.GetClientLog(*m_pLog);
    m_config.GetKeyboardCfg(*m_pKeyboard);
    m_nCheck = m_pLog->m_bEnabled ? 1 : 0;
    m_pCheck->setChecked(m_nCheck == 1);
    m_pLogProp->setEnabled(m_nCheck == 1);

    int found = 0;
    const std::vector<std::string> fonts = BuildFontList(EnumerateFontFaces(), found);
    KVN_LOG(LOG_TRACE, "fonts found:  %d  listed:  %d", found, static_cast<int>(fonts.size()));
    // Filling and selecting would otherwise send index changes, and the layout box would be marked
    // as changed before the user touched it. The blocks last until this function returns.
    const QSignalBlocker blockFonts(m_pFont);
    const QSignalBlocker blockLayouts(m_pLayout);
    for (const std::string& font : fonts)
        m_pFont->addItem(QString::fromStdString(font));
    m_config.GetSessionFont(m_strSessionFont);
    // A configured font the system does not have shows as the fixed-pitch
    // family the consoles draw with; the stored name changes only on OK.
    int font = FindPrefix(m_pFont, m_strSessionFont);
    const SessionFontName configured = ParseSessionFontName(m_strSessionFont);
    // A prefix match is not enough by itself: a stored Courier would match an installed Courier
    // New although the family Courier is absent. The family must exist and a listed name must
    // match, or the fallback family is used.
    if (!QFontDatabase::hasFamily(configured.family) || font < 0)
        font = FindPrefix(m_pFont, InstalledFontFamily(configured.family).toStdString());
    // If the fallback is not listed either, this is -1: nothing is selected, and OnOK keeps the
    // stored font.
    m_pFont->setCurrentIndex(font);

    if (CKvnOs::s_nPlatform == 1) {
        for (const KeyboardLayout& layout : kLayouts)
            m_pLayout->addItem(layout.name);
    } else {
        // Only layouts 1 and 7 are offered here, and their names come from the shared table so
        // that they convert back to the same numbers.
        for (uint32_t value : kOlderPlatformLayouts) {
            std::string name;
            KBEnumToLayoutStr(value, name);
            m_pLayout->addItem(QString::fromStdString(name));
        }
    }
    std::string layoutName;
    // Nothing is selected if the number is unknown or its layout is not offered in this list, as
    // with 51 when only 1 and 7 are shown. OnOK then leaves the stored number alone.
    m_pLayout->setCurrentIndex(KBEnumToLayoutStr(m_pKeyboard->m_nKeyboardType, layoutName)
                                   ? FindPrefix(m_pLayout, layoutName)
                                   : -1);

    // Remembered so that OnOK can go back to it if installing a newly chosen layout fails.
    m_nOpenLayout = m_pKeyboard->m_nKeyboardType;
    // Filled, each box is at least as wide as its longest name (the sheet
    // grows to it, KeepComboEntriesWhole), and its edit shows a name from
    // its start.
    for (QComboBox* box : {m_pFont, m_pLayout})
        if (box->lineEdit())
            box->lineEdit()->setCursorPosition(0);
}

void CCliGeneralPropertyPage::OnActivateLog()
{
    // m_nCheck holds the state that OnOK stores. It is flipped here and the box is set to follow,
    // so a direct call without a click keeps the two in step as well.
    m_nCheck = m_nCheck == 1 ? 0 : 1;
    m_pCheck->setChecked(m_nCheck == 1);
    m_pLogProp->setEnabled(m_nCheck == 1);
}

void CCliGeneralPropertyPage::OnLogProp()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CCliGeneralPropertyPage::OnLogProp");
    CLogDialog dialog(this);
    // The dialog receives the page's copy of the log settings. Accepting it updates that copy, and
    // the configuration changes only with the page's own OnOK.
    dialog.SetLog(*m_pLog);
    if (dialog.exec() != QDialog::Accepted)
        return;
    s_nConfigChanged = 1;
    dialog.GetLog(*m_pLog);
}

void CCliGeneralPropertyPage::OnSelChangeCliGeneralKBLayout()
{
    // Choosing another layout and then going back still counts as a change.
    m_bLayoutChanged = true;
}

// There is nothing to install, so this logs the request and returns true, which tells OnOK to keep
// the chosen layout.
bool CCliGeneralPropertyPage::InstallKeyboardLayout(uint32_t value)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CCliGeneralPropertyPage::InstallKeyboardLayout");
    KVN_LOG(LOG_TRACE, "Keyboard layout %d needs no installation on this system; nothing installed.",
            static_cast<int>(value));
    return true;
}

// Writes the page's copies to the configuration. A box with no selection, or with typed text that
// is not the selected entry, leaves its stored setting as it was.
void CCliGeneralPropertyPage::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CCliGeneralPropertyPage::OnOK");
    // Set from the check box last, so it overrides whatever enabled flag the log dialog returned.
    m_pLog->m_bEnabled = m_nCheck == 1;
    std::string text;
    if (SelectedText(m_pLayout, text)) {
        KVN_LOG(LOG_TRACE, "Configuration keyboard layout: %s", text.c_str());
        m_pKeyboard->m_nKeyboardType = KBLayoutStrToEnum(text);
        // Installation is attempted only after a layout change; if it is refused, the layout from
        // when the page opened is put back.
        if (m_bLayoutChanged && !InstallKeyboardLayout(m_pKeyboard->m_nKeyboardType))
            m_pKeyboard->m_nKeyboardType = m_nOpenLayout;
    }
    // If the stored font was missing and a fallback was selected for display, OK stores that
    // fallback as the new session font.
    if (SelectedText(m_pFont, text)) {
        m_strSessionFont = text;
        m_config.SetSessionFont(text);
        KVN_LOG(LOG_TRACE, "Configuration session font: %s", Esc(text).c_str());
    }
    m_config.SetClientLog(*m_pLog);
    m_config.SetKeyboardCfg(*m_pKeyboard);
}
