#pragma once
// The server sheet's "Host Sessions" page: the configured host sessions with
// their state, type and connection, and an action menu to add a session,
// change it in the Session Properties dialog, remove it or rename it in
// place. Every confirmed command works at once on the registered host list,
// whose additions and removals keep the COM-port, IP-port and PCI-slot
// registers up to date.
#include "client/editor/user_pages.h"

#include <functional>
#include <string>

class CHostCfg;
class QAction;

class CSessionPropertyPage : public CConfigListPage {
public:
    static constexpr int IDD = 151;
    static constexpr int IDC_LIST = 1035;
    static constexpr int ID_PM_RENAME = 32807;
    // The in-place editor takes at most this many characters.
    static constexpr int kMaxLabel = 64;

    // Runs the Session Properties dialog on the session (a new one when
    // isNew); true when the operator saved it, the session then holding the
    // result.
    using PropertiesDialog = std::function<bool(QWidget* parent, CHostCfg& host, bool isNew)>;

    explicit CSessionPropertyPage(QWidget* parent = nullptr);
    ~CSessionPropertyPage() override;

    void OnInitDialog() override;
    // Without a dialog, Add and Properties do nothing.
    void SetPropertiesDialog(PropertiesDialog dialog) { m_runDialog = std::move(dialog); }

    // Starts editing the current row's name in place.
    void OnSessionsPmRename();
    // The end of an in-place edit that was confirmed (Enter or leaving the
    // field; Escape renames nothing): the text, trimmed, becomes the name
    // unless another session has it or it is blank.
    void OnEndLabelEdit(const std::string& text);
    // The name under in-place editing (empty when none).
    const std::string& OldName() const { return m_strOldName; }
    QAction* RenameAction() const { return m_pRename; }

protected:
    std::vector<std::vector<std::string>> ConfigRows() const override;
    void OnAdd() override;
    void OnEdit(const std::string& key) override;
    void OnDelete(const std::string& key) override;

private:
    // Renames the session at the index in the host list; the result of
    // CConfiguredHosts::RenameHost. Warns first when a keyboard map names
    // the session, since the server's maps do not follow the new name.
    int RenameStoredHost(int index, const std::string& oldName, const std::string& newName);
    void Warn(const std::string& text);

    PropertiesDialog m_runDialog;
    QAction* m_pRename = nullptr;
    std::string m_strOldName;
};

// Whether a keyboard map of the active set lists the session by name.
bool KeyboardMapNamesSession(const std::string& sessionName);
