#pragma once
// The two pages of the client sheet.
//
// CServerDescPropertyPage ("Server Connections") lists the servers of the
// client configuration and adds, duplicates, edits and removes them through
// the Server Connection dialog. It works on the running client's
// configuration itself: a confirmed action stays when the sheet is
// cancelled; kvclient.dat receives it with the sheet's next OK.
//
// CCliGeneralPropertyPage ("General") edits the client log settings, the
// fixed-pitch font of the console windows and the keyboard layout, on
// working copies written back by the page's OK.
#include "client/editor/kvn_property_page.h"
#include "client/editor/server_list_owner.h"
#include "client/editor/user_pages.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKeyboardCfg;
class CKvnClientConfig;
class CLogCfg;
class CServerDescriptor;
class QCheckBox;
class QComboBox;
class QPushButton;

class CServerDescPropertyPage : public CConfigListPage {
public:
    static constexpr int IDD = 181;
    static constexpr int IDC_LIST = 1317;

    // frame: the running client's main window, whose tree loses a removed
    // server (none in a sheet without one).
    explicit CServerDescPropertyPage(CKvnClientConfig& config, CServerListOwner* frame = nullptr,
                                     QWidget* parent = nullptr);

    // The connection kind's text of a server's row ("Local", "TCP/IP",
    // "Serial", "Modem"; empty for none of them).
    static std::string ConnectionText(const CServerDescriptor& server);
    // Whether the client has a link to the server, or one under way (busy,
    // connected, bound, a link state other than disconnected, a logon
    // prompt open): such a server cannot be removed.
    bool IsInUse(const CServerDescriptor& server) const;

protected:
    std::vector<std::vector<std::string>> ConfigRows() const override;
    void OnAdd() override;
    void OnEdit(const std::string& key) override;
    void OnCopy(const std::string& key) override;
    void OnDelete(const std::string& key) override;

private:
    // Runs the dialog in its new-entry mode on a descriptor outside the
    // configuration; OK adds it.
    void AddThroughDialog(std::unique_ptr<CServerDescriptor> server);

    CKvnClientConfig& m_config;
    CServerListOwner* m_pFrame;
};

// Keyboard layouts by value and display name. No match gives layout 1.
uint32_t KBLayoutStrToEnum(const std::string& name);
// False (and an empty text) for a value without a layout.
bool KBEnumToLayoutStr(uint32_t value, std::string& name);

// One font the system offers, as the font list needs to know it.
struct CFontFace {
    std::string m_strFamily;
    bool m_bFixedPitch = false;
    bool m_bLatin = false; // has the Latin writing system
    int m_nWeight = 400;
    bool m_bItalic = false;
};

// The font list's entries from the fonts in the order given: each font is
// named by its family, " Bold" for weight 700 and " Italic" for italic; it
// is left out when its name starts with '@', when it is not of fixed pitch
// or not Latin, or when an entry of the same name (ignoring case) is listed.
// found receives the number of fonts seen. Sorted ignoring case.
std::vector<std::string> BuildFontList(const std::vector<CFontFace>& faces, int& found);
// Every style of every family of the font database.
std::vector<CFontFace> EnumerateFontFaces();

class CCliGeneralPropertyPage : public CKvnPropertyPage {
public:
    static constexpr int IDD = 107;
    static constexpr int IDC_ACTIVATE_LOG = 1359;
    static constexpr int IDC_LOG_PROP = 1360;
    static constexpr int IDC_KB_LAYOUT = 1370;
    static constexpr int IDC_FONT = 1371;

    explicit CCliGeneralPropertyPage(CKvnClientConfig& config, QWidget* parent = nullptr);
    ~CCliGeneralPropertyPage() override;

    void OnInitDialog() override;
    void OnOK() override;
    void OnActivateLog();
    void OnLogProp();
    void OnSelChangeCliGeneralKBLayout();
    // Makes the layout effective for the system: there is nothing to install
    // here (the consoles code their keys for the stored layout themselves),
    // so it is always kept.
    bool InstallKeyboardLayout(uint32_t value);

    const CLogCfg& GetWorkingLog() const { return *m_pLog; }
    QCheckBox* LogCheck() const { return m_pCheck; }
    QPushButton* LogPropButton() const { return m_pLogProp; }
    QComboBox* LayoutList() const { return m_pLayout; }
    QComboBox* FontList() const { return m_pFont; }

private:
    CKvnClientConfig& m_config;
    std::unique_ptr<CLogCfg> m_pLog;
    std::unique_ptr<CKeyboardCfg> m_pKeyboard;
    std::string m_strSessionFont;
    bool m_bLayoutChanged = false;
    int32_t m_nCheck = 0;
    uint32_t m_nOpenLayout = 1; // the layout when the page opened
    QCheckBox* m_pCheck = nullptr;
    QPushButton* m_pLogProp = nullptr;
    QComboBox* m_pLayout = nullptr;
    QComboBox* m_pFont = nullptr;
};
