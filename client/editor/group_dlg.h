#pragma once
// "User Group Properties": one group's name, description and authorities,
// the session classes its members may use, and its members. OK writes the
// changed memberships into the users of the active user configuration, so a
// user's group name and the group's member list stay in step.
//
// CKvnCheckListBox: the class list, a sorted list whose entries carry a
// check box; ticked entries are drawn on a light grey background.
#include "client/editor/kvn_property_sheet.h"

#include <QDialog>
#include <QListWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CGroupInfo;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;

class CKvnCheckListBox : public QListWidget {
public:
    explicit CKvnCheckListBox(QWidget* owner);

    // Adds an unticked, checkable entry; the list stays sorted.
    QListWidgetItem* AddString(const std::string& text);
    void SetCheck(int index, bool checked);
    bool GetCheck(int index) const;
    // Texts of the ticked entries in list order.
    std::vector<std::string> CheckedTexts() const;

    static const QColor& CheckedBackground();

private:
    QWidget* m_pOwner = nullptr;
};

class CGroupDlg : public QDialog {
public:
    static constexpr int IDD = 150;
    static constexpr int IDC_NAME_LABEL = 1169;
    static constexpr int IDC_DESCRIPTION_LABEL = 1170;
    static constexpr int IDC_NAME = 1038;
    static constexpr int IDC_DESCRIPTION = 1039;
    static constexpr int IDC_TAB = 1141;
    static constexpr int IDC_MANAGE_SCRIPTS = 1143;
    static constexpr int IDC_USE_SCRIPTS = 1144;
    static constexpr int IDC_MODIFY_CONFIG = 1146;
    static constexpr int IDC_RESPOND = 1147;
    static constexpr int IDC_LOGOFF = 1148;
    static constexpr int IDC_READ_ONLY = 1470;
    static constexpr int IDC_UNASSIGNED = 1149;
    static constexpr int IDC_MEMBERS = 1150;
    static constexpr int IDC_ADD = 1151;
    static constexpr int IDC_REMOVE = 1152;
    static constexpr int IDC_REMOVE_ALL = 1153;
    static constexpr int IDC_CLASSES = 1154;
    static constexpr int IDC_SELECT = 1155;
    static constexpr int IDC_SELECT_ALL = 1156;
    static constexpr int IDC_DESELECT = 1157;
    static constexpr int IDC_DESELECT_ALL = 1158;
    static constexpr int IDC_MEMBERS_LABEL = 1159;
    static constexpr int IDC_UNASSIGNED_LABEL = 1160;
    static constexpr int kMaxName = 80;
    static constexpr int kMaxDescription = 128;
    static constexpr int kModeAdd = 1;
    static constexpr int kModeEdit = 2;

    // The authorities in the order a conflict names them; Read Only last.
    enum Authority { kModifyConfig, kManageScripts, kUseScripts, kRespond, kLogoff, kReadOnly, kAuthorities };

    explicit CGroupDlg(QWidget* parent = nullptr);
    ~CGroupDlg() override;

    void SetMode(int mode) { m_nMode = mode; }
    void SetGroup(const CGroupInfo& group);
    bool GetGroup(CGroupInfo& group) const;
    int DoModal();

    void OnInitDialog();
    void OnSelChangeTab(int tab);
    // A click on an authority's box (its new state).
    void OnAuthority(Authority authority, bool checked);
    bool AuthoritiesOK();
    void OnGroupAdd();
    void OnGroupRemove();
    void OnGroupRemoveAll();
    // The Classes tab's buttons: highlighted entries (or all) ticked or not.
    void OnSelect(bool check, bool all);
    bool OnOK();

    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* DescriptionEdit() const { return m_pDescription; }
    QTabBar* TabBar() const { return m_pTabs; }
    QCheckBox* AuthorityBox(Authority authority) const { return m_boxes[authority]; }
    CKvnCheckListBox* ClassList() const { return m_pClasses; }
    QListWidget* UnassignedList() const { return m_pUnassigned; }
    QListWidget* MemberList() const { return m_pMembers; }
    QPushButton* Button(int id) const;

    const std::vector<std::string>& AddedUsers() const { return m_aAddedUsers; }
    const std::vector<std::string>& RemovedUsers() const { return m_aRemovedUsers; }

    static constexpr const char* kNoClassesText = "No Authorized Session Classes";

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    void InitAuthTab();
    void InitMemberTab();
    void InitClassTab();
    void AddUser(const std::string& userId);
    void RemoveUser(const std::string& userId);
    int FindAddedUser(const std::string& userId) const;
    int FindRemovedUser(const std::string& userId) const;
    // Moves the highlighted entries of one list to the other.
    void MoveSelected(QListWidget* from, QListWidget* to, bool adding);
    bool& State(Authority authority);

    std::unique_ptr<CGroupInfo> m_pGroup;
    int m_nMode = kModeAdd;
    bool m_bInitDone = false;
    std::string m_strName;
    std::string m_strDescription;
    std::array<bool, kAuthorities> m_states{};
    std::vector<std::string> m_aAddedUsers;   // newest first
    std::vector<std::string> m_aRemovedUsers; // newest first
    bool m_bAuthoritiesChanged = false;
    bool m_bMembersChanged = false;
    bool m_bClassesChanged = false;

    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pDescription = nullptr;
    QTabBar* m_pTabs = nullptr;
    std::array<QCheckBox*, kAuthorities> m_boxes{};
    CKvnCheckListBox* m_pClasses = nullptr;
    QListWidget* m_pUnassigned = nullptr;
    QListWidget* m_pMembers = nullptr;
    QLabel* m_pUnassignedLabel = nullptr;
    QLabel* m_pMembersLabel = nullptr;
    // The pages of the three tabs.
    QStackedWidget* m_pPages = nullptr;
};
