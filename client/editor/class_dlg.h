#pragma once
// "Class Properties": a session class's name and description, with the
// groups and host sessions that name the class shown read-only on two tabs.
#include "client/editor/kvn_property_sheet.h"

#include <QDialog>

#include <memory>
#include <string>

class CClassCfg;
class QLabel;
class QLineEdit;
class QListWidget;
class QTabBar;

class CClassDialog : public QDialog {
public:
    static constexpr int IDD = 168;
    static constexpr int IDC_NAME_LABEL = 1196;
    static constexpr int IDC_DESCRIPTION_LABEL = 1197;
    static constexpr int IDC_NAME = 1198;
    static constexpr int IDC_DESCRIPTION = 1199;
    static constexpr int IDC_TAB = 1200;
    static constexpr int IDC_GROUPS = 1202;
    static constexpr int IDC_SESSIONS = 1203;
    static constexpr int IDC_GROUPS_LABEL = 1204;
    static constexpr int IDC_SESSIONS_LABEL = 1205;
    // The template the help ids of the name, description and list controls
    // are numbered from (the User Group Properties dialog's).
    static constexpr int kHelpTemplate = 150;
    static constexpr int kMaxName = 80;
    static constexpr int kMaxDescription = 128;
    static constexpr int kModeAdd = 1;
    static constexpr int kModeEdit = 2;

    explicit CClassDialog(QWidget* parent = nullptr);
    ~CClassDialog() override;

    void SetMode(int mode) { m_nMode = mode; }
    void SetClass(const CClassCfg& cls);
    bool GetClass(CClassCfg& cls) const;
    int DoModal();

    void OnInitDialog();
    void OnSelchangeClassTab(int tab);
    bool OnOK();

    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* DescriptionEdit() const { return m_pDescription; }
    QTabBar* TabBar() const { return m_pTabs; }
    QListWidget* GroupList() const { return m_pGroups; }
    QListWidget* SessionList() const { return m_pSessions; }

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    void InitGroupsTab();
    void InitSessionsTab();

    std::unique_ptr<CClassCfg> m_pClass;
    int m_nMode = kModeAdd;
    bool m_bInitDone = false;
    std::string m_strName;
    std::string m_strDescription;
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pDescription = nullptr;
    QTabBar* m_pTabs = nullptr;
    QListWidget* m_pGroups = nullptr;
    QListWidget* m_pSessions = nullptr;
    QLabel* m_pGroupsLabel = nullptr;
    QLabel* m_pSessionsLabel = nullptr;
};
