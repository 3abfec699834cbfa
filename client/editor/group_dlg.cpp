// The user group dialog and its check list of session classes.
#include "client/editor/group_dlg.h"

#include "client/editor/config_texts.h"
#include "config/class_cfg.h"
#include "config/user_cfg.h"
#include "log/trace.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The names a conflict gives, in the authorities' order.
constexpr const char* kAuthorityNames[] = {"Modify Server Config", "Halt/Delete Scripts", "Use Scripts",
                                           "Respond to Client Msgs", "Logoff Users"};

// The id, written in decimal, becomes the object name, and CGroupDlg::Button() finds the button
// again by that string: IDC_ADD is stored as "1151". Ids must therefore stay unique among the
// dialog's buttons.
QPushButton* MakeButton(QWidget* parent, const char* text, int id)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::number(id));
    return button;
}

// Compares the whole text with case, so "Ann" and "ann" count as two different users.
bool ListHolds(const QListWidget* list, const QString& text)
{
    return !list->findItems(text, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty();
}

} // namespace

// ---------------------------------------------------------------------------
// CKvnCheckListBox

CKvnCheckListBox::CKvnCheckListBox(QWidget* owner) : QListWidget(owner), m_pOwner(owner)
{
    setSortingEnabled(true);
    setSelectionMode(QAbstractItemView::MultiSelection);
    // Ticked entries stand out on their own background.
    connect(this, &QListWidget::itemChanged, this, [](QListWidgetItem* item) {
        // setBackground raises itemChanged again, so this handler runs once more nested inside
        // itself. That ends there, because setting a background the entry already has emits
        // nothing.
        if (item->checkState() == Qt::Checked)
            item->setBackground(CheckedBackground());
        else
            item->setBackground(QBrush());
    });
}

const QColor& CKvnCheckListBox::CheckedBackground()
{
    static const QColor color(240, 240, 240);
    return color;
}

QListWidgetItem* CKvnCheckListBox::AddString(const std::string& text)
{
    auto* item = new QListWidgetItem(QString::fromStdString(text));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // The check state is set before addItem, while the entry belongs to no list, so adding it
    // emits no itemChanged. A tick set later, through the returned pointer, does emit it and
    // colours the entry.
    item->setCheckState(Qt::Unchecked);
    addItem(item);
    return item;
}

void CKvnCheckListBox::SetCheck(int index, bool checked)
{
    // item() gives null for an index outside 0..count()-1, so such an index is ignored here and
    // reads as unticked in GetCheck.
    if (QListWidgetItem* entry = item(index))
        entry->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

bool CKvnCheckListBox::GetCheck(int index) const
{
    const QListWidgetItem* entry = item(index);
    return entry && entry->checkState() == Qt::Checked;
}

std::vector<std::string> CKvnCheckListBox::CheckedTexts() const
{
    std::vector<std::string> texts;
    for (int i = 0; i < count(); ++i)
        if (GetCheck(i))
            texts.push_back(item(i)->text().toStdString());
    return texts;
}

// ---------------------------------------------------------------------------
// CGroupDlg

CGroupDlg::CGroupDlg(QWidget* parent) : QDialog(parent), m_pGroup(std::make_unique<CGroupInfo>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("User Group Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QString::number(IDC_NAME));
    m_pDescription = new QLineEdit(this);
    m_pDescription->setObjectName(QString::number(IDC_DESCRIPTION));
    AddLabelledRow(form, this, "&Name:", IDC_NAME_LABEL, m_pName);
    AddLabelledRow(form, this, "&Description:", IDC_DESCRIPTION_LABEL, m_pDescription);
    layout->addLayout(form);

    m_pTabs = new QTabBar(this);
    m_pTabs->setObjectName(QString::number(IDC_TAB));
    layout->addWidget(m_pTabs);
    // One page per tab, all of one size: the tab bar keeps its place and the
    // dialog its size whichever tab shows.
    m_pPages = new QStackedWidget(this);
    layout->addWidget(m_pPages, 1);

    // Authorities.
    auto* authPage = new QWidget(m_pPages);
    auto* authLayout = new QVBoxLayout(authPage);
    // The rows set the order on the page, which differs from the enum order. That does no harm,
    // since each box is stored in m_boxes under its own authority value.
    const std::pair<Authority, std::pair<const char*, int>> boxes[] = {
        {kModifyConfig, {"&Modify Server Config", IDC_MODIFY_CONFIG}},
        {kRespond, {"&Respond to Client Msgs", IDC_RESPOND}},
        {kManageScripts, {"&Stop/Halt/Delete Scripts", IDC_MANAGE_SCRIPTS}},
        {kUseScripts, {"&Use Scripts", IDC_USE_SCRIPTS}},
        {kLogoff, {"&Logoff Users", IDC_LOGOFF}},
        // Alt+R is Respond's.
        {kReadOnly, {"Read &Only Session", IDC_READ_ONLY}},
    };
    for (const auto& [authority, label] : boxes) {
        auto* box = new QCheckBox(label.first, authPage);
        box->setObjectName(QString::number(label.second));
        m_boxes[authority] = box;
        authLayout->addWidget(box);
        // clicked is used rather than toggled because setChecked does not emit it. InitAuthTab and
        // OnAuthority can thus set boxes from code without starting another authority check.
        connect(box, &QCheckBox::clicked, this, [this, a = authority](bool checked) { OnAuthority(a, checked); });
    }
    authLayout->addStretch(1);
    m_pPages->addWidget(authPage);

    // Classes.
    auto* classPage = new QWidget(m_pPages);
    auto* classLayout = new QVBoxLayout(classPage);
    m_pClasses = new CKvnCheckListBox(classPage);
    m_pClasses->setObjectName(QString::number(IDC_CLASSES));
    classLayout->addWidget(m_pClasses);
    auto* classButtons = new QHBoxLayout;
    const std::pair<const char*, int> classIds[] = {
        {"&Select", IDC_SELECT}, {"D&eselect", IDC_DESELECT}, {"Select All", IDC_SELECT_ALL}, {"Deselect All", IDC_DESELECT_ALL}};
    for (const auto& [text, id] : classIds) {
        QPushButton* button = MakeButton(classPage, text, id);
        classButtons->addWidget(button);
        // The two flags turn four ids into one handler: IDC_SELECT gives check true and all false,
        // IDC_DESELECT_ALL gives check false and all true.
        const bool check = id == IDC_SELECT || id == IDC_SELECT_ALL;
        const bool all = id == IDC_SELECT_ALL || id == IDC_DESELECT_ALL;
        connect(button, &QPushButton::clicked, this, [this, check, all] { OnSelect(check, all); });
    }
    classLayout->addLayout(classButtons);
    m_pPages->addWidget(classPage);
    // A mere change of highlight also marks the classes as changed. OnOK then rebuilds the class
    // list from the ticks.
    connect(m_pClasses, &QListWidget::itemSelectionChanged, this, [this] { m_bClassesChanged = true; });
    connect(m_pClasses, &QListWidget::itemChanged, this, [this] { m_bClassesChanged = true; });

    // Members.
    auto* memberPage = new QWidget(m_pPages);
    auto* members = new QGridLayout(memberPage);
    m_pUnassignedLabel = new QLabel("Unassigned Users:", memberPage);
    m_pUnassignedLabel->setObjectName(QString::number(IDC_UNASSIGNED_LABEL));
    m_pMembersLabel = new QLabel("Group Members:", memberPage);
    m_pMembersLabel->setObjectName(QString::number(IDC_MEMBERS_LABEL));
    m_pUnassigned = new QListWidget(memberPage);
    m_pUnassigned->setObjectName(QString::number(IDC_UNASSIGNED));
    m_pMembers = new QListWidget(memberPage);
    m_pMembers->setObjectName(QString::number(IDC_MEMBERS));
    // Multi-selection lets several users move in one step, and selectAll in OnGroupRemoveAll
    // depends on it, as it selects nothing in a single-selection list.
    for (QListWidget* list : {m_pUnassigned, m_pMembers}) {
        list->setSortingEnabled(true);
        list->setSelectionMode(QAbstractItemView::MultiSelection);
    }
    auto* memberButtons = new QVBoxLayout;
    QPushButton* add = MakeButton(memberPage, "&Add >>", IDC_ADD);
    QPushButton* remove = MakeButton(memberPage, "<< &Remove", IDC_REMOVE);
    QPushButton* removeAll = MakeButton(memberPage, "Remove A&ll", IDC_REMOVE_ALL);
    memberButtons->addWidget(add);
    memberButtons->addWidget(remove);
    memberButtons->addWidget(removeAll);
    memberButtons->addStretch(1);
    members->addWidget(m_pUnassignedLabel, 0, 0);
    members->addWidget(m_pMembersLabel, 0, 2);
    members->addWidget(m_pUnassigned, 1, 0);
    members->addLayout(memberButtons, 1, 1);
    members->addWidget(m_pMembers, 1, 2);
    m_pPages->addWidget(memberPage);
    connect(add, &QPushButton::clicked, this, [this] { OnGroupAdd(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnGroupRemove(); });
    connect(removeAll, &QPushButton::clicked, this, [this] { OnGroupRemoveAll(); });

    auto* buttons = MakeOkCancel(this, [this] { OnOK(); });
    layout->addWidget(buttons);
}

// Defined here rather than in the header, where CGroupInfo is only forward declared: the
// unique_ptr needs the complete type to delete it.
CGroupDlg::~CGroupDlg() = default;

// Replaces the held group without touching the widgets, so it has to be called before OnInitDialog
// runs, as does SetMode, for the dialog to show the right data.
void CGroupDlg::SetGroup(const CGroupInfo& group)
{
    m_pGroup->Copy(group);
}

// Gives the group as OnOK last stored it. After a cancel that is still the group passed to
// SetGroup, since pending edits live outside m_pGroup.
bool CGroupDlg::GetGroup(CGroupInfo& group) const
{
    group.Copy(*m_pGroup);
    return true;
}

// exec() shows the dialog, which leads through showEvent to OnInitDialog.
int CGroupDlg::DoModal()
{
    return exec() == QDialog::Accepted ? CKvnPropertySheet::IDOK : CKvnPropertySheet::IDCANCEL;
}

QPushButton* CGroupDlg::Button(int id) const
{
    return findChild<QPushButton*>(QString::number(id));
}

void CGroupDlg::showEvent(QShowEvent* event)
{
    // The dialog is filled on its first show alone, so hiding and showing it again keeps what the
    // operator has entered.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

bool& CGroupDlg::State(Authority authority)
{
    return m_states[authority];
}

// Both callers in this class guard this with m_bInitDone, because each run reloads the fields from
// m_pGroup, dropping pending edits, and adds one more connection to the tab bar.
void CGroupDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CGroupDlg::OnInitDialog");
    m_bInitDone = true;
    m_strName = m_pGroup->m_strName;
    m_strDescription = m_pGroup->m_strDescription;
    m_states[kModifyConfig] = m_pGroup->m_bModifyServerConfig;
    m_states[kManageScripts] = m_pGroup->m_bManageScripts;
    m_states[kUseScripts] = m_pGroup->m_bUseScripts;
    m_states[kRespond] = m_pGroup->m_bRespondToMessages;
    m_states[kLogoff] = m_pGroup->m_bLogoffUsers;
    m_states[kReadOnly] = m_pGroup->m_bReadOnlySession;
    m_pName->setText(QString::fromStdString(m_strName));
    m_pDescription->setText(QString::fromStdString(m_strDescription));
    m_pName->setMaxLength(kMaxName);
    m_pDescription->setMaxLength(kMaxDescription);
    // An existing group's name is locked because users refer to their group by name. OnOK rewrites
    // the group name of added and removed users only, so members who stay would keep the old one.
    m_pName->setEnabled(m_nMode != kModeEdit);
    while (m_pTabs->count() > 0)
        m_pTabs->removeTab(0);
    m_pTabs->addTab("Authorities");
    m_pTabs->addTab("Classes");
    m_pTabs->addTab("Members");
    // Connected after the tabs are added, since adding the first tab already emits currentChanged.
    // The first page is instead chosen by the direct call at the end.
    connect(m_pTabs, &QTabBar::currentChanged, this, [this](int tab) { OnSelChangeTab(tab); });
    InitAuthTab();
    InitMemberTab();
    InitClassTab();
    OnSelChangeTab(0);
}

void CGroupDlg::InitAuthTab()
{
    for (int a = 0; a < kAuthorities; ++a)
        m_boxes[a]->setChecked(m_states[a]);
}

// Unassigned users come from the active configuration, being those with an empty group name, while
// members come from the group itself. When adding a group the member list starts empty.
void CGroupDlg::InitMemberTab()
{
    m_pUnassigned->clear();
    m_pMembers->clear();
    if (const CUserCfg* config = CUserCfg::GetRegistered()) {
        for (const CUserInfo& user : config->m_arrUsers) {
            const QString id = QString::fromStdString(user.m_strUserId);
            if (user.m_strGroup.empty() && !ListHolds(m_pUnassigned, id))
                m_pUnassigned->addItem(id);
        }
    }
    if (m_nMode == kModeEdit) {
        for (const std::string& member : m_pGroup->m_lstMembers) {
            const QString id = QString::fromStdString(member);
            if (!ListHolds(m_pMembers, id))
                m_pMembers->addItem(id);
        }
    }
}

void CGroupDlg::InitClassTab()
{
    // clear() and the ticks set below can raise the list's signals, which set m_bClassesChanged.
    // The earlier value is kept here and put back at the end.
    const bool changed = m_bClassesChanged;
    m_pClasses->clear();
    const CConfiguredClasses* classes = CConfiguredClasses::GetRegistered();
    if (classes && classes->TotalClasses() > 0) {
        for (const CClassCfg& cls : classes->m_arrClasses) {
            QListWidgetItem* item = m_pClasses->AddString(cls.m_strName);
            const auto& names = m_pGroup->m_lstClasses;
            if (std::find(names.begin(), names.end(), cls.m_strName) != names.end())
                item->setCheckState(Qt::Checked);
        }
    } else {
        // A placeholder row for an empty configuration. It can be ticked like any other, so OnOK
        // filters this text out.
        m_pClasses->AddString(kNoClassesText);
    }
    // Filling the list is no change of the operator's.
    m_bClassesChanged = changed;
}

void CGroupDlg::OnSelChangeTab(int tab)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CGroupDlg::OnSelChangeTab");
    // Tab numbers are also page numbers: 0 Authorities, 1 Classes, 2 Members, in the order the
    // constructor added the pages. The tab bar reports -1 when it has no current tab, which ends
    // up here too.
    if (tab < 0 || tab > 2) {
        KVN_LOG(LOG_ERROR, "User Group Properties dialog unknown tab selected: %d", tab);
        return;
    }
    m_pPages->setCurrentIndex(tab);
}

void CGroupDlg::OnAuthority(Authority authority, bool checked)
{
    if (!checked) {
        // The box has already cleared itself by the time of the click, so it is ticked again.
        // m_states has not been touched yet and still holds true. The test uses the stored group
        // name, not the text in the name field.
        if (authority == kModifyConfig && m_pGroup->m_strName == "Administrators") {
            m_boxes[authority]->setChecked(true);
            ShowConfigCheckMessage(this, "Modify Server Config authorization required by Administrators");
            return;
        }
        State(authority) = false;
        m_bAuthoritiesChanged = true;
        return;
    }
    // The new state is entered first, because AuthoritiesOK judges m_states as a whole. If it
    // finds a conflict, both the state and the box are rolled back, so the box clicked last is the
    // one that yields.
    State(authority) = true;
    if (AuthoritiesOK()) {
        m_bAuthoritiesChanged = true;
        return;
    }
    State(authority) = false;
    m_boxes[authority]->setChecked(false);
}

// Read Only excludes each of the other authorities, and without it any combination passes. The
// check works the same whether Read Only or the other box was clicked.
bool CGroupDlg::AuthoritiesOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CGroupDlg::AuthoritiesOK");
    if (!m_states[kReadOnly])
        return true;
    // Stops at the first conflict, so one message appears per click. With Use Scripts (2) and
    // Logoff (4) set, ticking Read Only names "Use Scripts". kAuthorityNames must follow the enum
    // order up to kReadOnly, as it is indexed by the same value.
    for (int a = kModifyConfig; a < kReadOnly; ++a) {
        if (m_states[a]) {
            const std::string text = std::string("Read Only authorization conflicts with ") + kAuthorityNames[a];
            KVN_LOG(LOG_ERROR, "%s", text.c_str());
            ShowConfigCheckMessage(this, text);
            return false;
        }
    }
    return true;
}

void CGroupDlg::OnSelect(bool check, bool all)
{
    for (int i = 0; i < m_pClasses->count(); ++i) {
        QListWidgetItem* item = m_pClasses->item(i);
        // Highlight and tick are separate: the highlight picks the entries, the tick is what OnOK
        // stores. Handled entries lose their highlight, except with the "All" buttons, which leave
        // it alone.
        if (all || item->isSelected()) {
            item->setCheckState(check ? Qt::Checked : Qt::Unchecked);
            if (!all)
                item->setSelected(false);
        }
    }
    m_bClassesChanged = true;
    m_pClasses->viewport()->update();
}

// Returns the position in the list, or -1 when the user is not in it.
int CGroupDlg::FindAddedUser(const std::string& userId) const
{
    auto found = std::find(m_aAddedUsers.begin(), m_aAddedUsers.end(), userId);
    return found == m_aAddedUsers.end() ? -1 : static_cast<int>(found - m_aAddedUsers.begin());
}

int CGroupDlg::FindRemovedUser(const std::string& userId) const
{
    auto found = std::find(m_aRemovedUsers.begin(), m_aRemovedUsers.end(), userId);
    return found == m_aRemovedUsers.end() ? -1 : static_cast<int>(found - m_aRemovedUsers.begin());
}

// Taking the id out of the removed list before adding it keeps each user in at most one of the two
// lists, so the last move wins. RemoveUser mirrors this. Whether the move changes anything against
// the original membership is decided in OnOK.
void CGroupDlg::AddUser(const std::string& userId)
{
    if (int index = FindRemovedUser(userId); index >= 0)
        m_aRemovedUsers.erase(m_aRemovedUsers.begin() + index);
    if (FindAddedUser(userId) < 0)
        m_aAddedUsers.insert(m_aAddedUsers.begin(), userId);
}

void CGroupDlg::RemoveUser(const std::string& userId)
{
    if (int index = FindAddedUser(userId); index >= 0)
        m_aAddedUsers.erase(m_aAddedUsers.begin() + index);
    if (FindRemovedUser(userId) < 0)
        m_aRemovedUsers.insert(m_aRemovedUsers.begin(), userId);
}

void CGroupDlg::MoveSelected(QListWidget* from, QListWidget* to, bool adding)
{
    const CUserCfg* config = CUserCfg::GetRegistered();
    if (!config || config->TotalUsers() == 0)
        return;
    // Set even when nothing is highlighted; OnOK then rebuilds the member list from what is shown.
    m_bMembersChanged = true;
    QList<QListWidgetItem*> taken = from->selectedItems();
    if (taken.size() > config->TotalUsers())
        taken = taken.mid(0, config->TotalUsers());
    // Clears the target's old highlight so that the entries just moved are the ones left
    // highlighted, and the opposite button can move them straight back.
    if (!taken.isEmpty() && to->count() > 0)
        to->clearSelection();
    // The texts are copied out first because the loop deletes the source entries, after which the
    // pointers in taken may no longer be read.
    QStringList ids;
    for (QListWidgetItem* item : taken)
        ids.push_back(item->text());
    for (const QString& id : ids) {
        auto* item = new QListWidgetItem(id);
        // The entry must be in the list before it is selected, as selection belongs to the list
        // and not to the entry.
        to->addItem(item);
        item->setSelected(true);
        adding ? AddUser(id.toStdString()) : RemoveUser(id.toStdString());
        const QList<QListWidgetItem*> found = from->findItems(id, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // takeItem detaches the entry and passes its ownership to the caller, so it has to be
        // deleted here.
        if (!found.isEmpty())
            delete from->takeItem(from->row(found.first()));
    }
}

void CGroupDlg::OnGroupAdd()
{
    MoveSelected(m_pUnassigned, m_pMembers, true);
}

void CGroupDlg::OnGroupRemove()
{
    MoveSelected(m_pMembers, m_pUnassigned, false);
}

void CGroupDlg::OnGroupRemoveAll()
{
    m_bMembersChanged = true;
    if (m_pMembers->count() == 0)
        return;
    m_pMembers->selectAll();
    OnGroupRemove();
}

// Checks everything first and stores afterwards: each return of false comes before the first write
// to m_pGroup or the configuration, and leaves the dialog open.
bool CGroupDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CGroupDlg::OnOK");
    // When OK is called on a dialog that was never shown, the fields and m_states are still blank
    // and would overwrite the group's data, so they are loaded first.
    if (!m_bInitDone)
        OnInitDialog();
    if (m_strName.empty()) {
        m_strName = m_pName->text().toStdString();
        if (m_strName.empty()) {
            ShowConfigCheckMessage(this, "The name field cannot be blank. Please enter a unique group name.");
            m_pName->setFocus();
            return false;
        }
    }
    const std::string name = m_pName->text().toStdString();
    const std::string description = m_pDescription->text().toStdString();
    if (!DDV_MaxChars(true, this, name, kMaxName) || !DDV_MaxChars(true, this, description, kMaxDescription))
        return false;
    // Skipped when editing, since the group would find its own name in the configuration and be
    // refused as a duplicate.
    if (m_nMode != kModeEdit) {
        const CUserCfg* config = CUserCfg::GetRegistered();
        if (config && config->FindGroupByName(name) >= 0) {
            ShowConfigCheckMessage(this, "Group \"" + name + "\" already exists.  Please enter a unique group name.");
            m_pName->setFocus();
            return false;
        }
        // Reached when m_strName was already set and the field was emptied later. For example,
        // "Ops" is refused as a duplicate, which leaves m_strName as "Ops"; the operator clears
        // the field and presses OK, and the first blank test is passed over.
        if (name.empty()) {
            ShowConfigCheckMessage(this, "The name field cannot be blank.  Please enter a unique group name.");
            m_pName->setFocus();
            return false;
        }
    }
    m_strName = name;
    m_strDescription = description;
    m_pGroup->m_strName = name;
    m_pGroup->m_strDescription = description;
    m_pGroup->m_bModifyServerConfig = m_states[kModifyConfig];
    m_pGroup->m_bManageScripts = m_states[kManageScripts];
    m_pGroup->m_bUseScripts = m_states[kUseScripts];
    m_pGroup->m_bRespondToMessages = m_states[kRespond];
    m_pGroup->m_bLogoffUsers = m_states[kLogoff];
    m_pGroup->m_bReadOnlySession = m_states[kReadOnly];

    if (m_bMembersChanged) {
        CUserCfg* config = CUserCfg::GetRegistered();
        const auto& members = m_pGroup->m_lstMembers;
        // Looks in the membership as it was before the edit, through a reference, so m_lstMembers
        // may be replaced only after both loops. It filters out moves that cancel out: a user
        // added and then removed again is in m_aRemovedUsers but not held, and a member removed
        // and added back is in m_aAddedUsers but held; neither is written.
        auto held = [&members](const std::string& id) {
            return std::find(members.begin(), members.end(), id) != members.end();
        };
        if (config) {
            for (const std::string& id : m_aAddedUsers)
                if (!id.empty() && !held(id))
                    config->SetGroupName(id, name);
            // An empty group name makes the user unassigned, which is the test InitMemberTab uses
            // to list users on the left.
            for (const std::string& id : m_aRemovedUsers)
                if (!id.empty() && held(id))
                    config->SetGroupName(id, std::string());
        }
        m_aAddedUsers.clear();
        m_aRemovedUsers.clear();
        std::vector<std::string> listed;
        for (int i = 0; i < m_pMembers->count(); ++i)
            listed.push_back(m_pMembers->item(i)->text().toStdString());
        m_pGroup->m_lstMembers = std::move(listed);
    }
    // If the class list was not touched, m_lstClasses stays as it is, including names that have no
    // entry in the list.
    if (m_bClassesChanged) {
        std::vector<std::string> classes;
        for (const std::string& name : m_pClasses->CheckedTexts())
            if (name != kNoClassesText)
                classes.push_back(name);
        m_pGroup->m_lstClasses = std::move(classes);
    }
    // done() closes the dialog directly. accept() is overridden to call OnOK, so using it here
    // would recurse without end.
    done(QDialog::Accepted);
    return true;
}
