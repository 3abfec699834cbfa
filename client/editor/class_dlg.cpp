// The session class dialog.
#include "client/editor/class_dlg.h"

#include "basui/ui/kvn_help.h"
#include "client/editor/config_texts.h"
#include "config/class_cfg.h"
#include "config/host_cfg.h"
#include "config/user_cfg.h"
#include "log/trace.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

// Edits a session class through a private copy. SetClass fills the copy, OnInitDialog shows it,
// OnOK checks the input and writes it back, and GetClass hands it out after DoModal has returned
// IDOK. The mode decides whether the name can be changed and must be new. The group and session
// lists are for display and are found by searching the registered configurations for the class
// name; the tab bar has no pages of its own and only switches which list is visible.
CClassDialog::CClassDialog(QWidget* parent) : QDialog(parent), m_pClass(std::make_unique<CClassCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Class Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QString::number(IDC_NAME));
    m_pDescription = new QLineEdit(this);
    m_pDescription->setObjectName(QString::number(IDC_DESCRIPTION));
    QLabel* nameLabel = AddLabelledRow(form, this, "&Name:", IDC_NAME_LABEL, m_pName);
    QLabel* descriptionLabel = AddLabelledRow(form, this, "&Description:", IDC_DESCRIPTION_LABEL, m_pDescription);
    layout->addLayout(form);
    m_pTabs = new QTabBar(this);
    m_pTabs->setObjectName(QString::number(IDC_TAB));
    layout->addWidget(m_pTabs);
    m_pGroupsLabel = new QLabel("Associated Groups:", this);
    m_pGroupsLabel->setObjectName(QString::number(IDC_GROUPS_LABEL));
    m_pGroups = new QListWidget(this);
    m_pGroups->setObjectName(QString::number(IDC_GROUPS));
    m_pSessionsLabel = new QLabel("Associated Sessions:", this);
    m_pSessionsLabel->setObjectName(QString::number(IDC_SESSIONS_LABEL));
    m_pSessions = new QListWidget(this);
    m_pSessions->setObjectName(QString::number(IDC_SESSIONS));
    // Sorting places each item by name whatever the configuration's order, and selection is off
    // because the lists are only for reading.
    for (QListWidget* list : {m_pGroups, m_pSessions}) {
        list->setSortingEnabled(true);
        list->setSelectionMode(QAbstractItemView::NoSelection);
    }
    layout->addWidget(m_pGroupsLabel);
    layout->addWidget(m_pGroups);
    layout->addWidget(m_pSessionsLabel);
    layout->addWidget(m_pSessions);
    auto* buttons = MakeOkCancel(this, [this] { OnOK(); });
    layout->addWidget(buttons);
    // The fields' topics are numbered after the group dialog's.
    for (QWidget* control : std::initializer_list<QWidget*>{nameLabel, descriptionLabel, m_pName, m_pDescription,
                                                           m_pGroups, m_pSessions, m_pGroupsLabel, m_pSessionsLabel})
        CKvnHelp::SetHelpId(control, kvn::help::ControlHelpId(kHelpTemplate, control->objectName().toInt()));
}

// Defined here because the header only forward-declares CClassCfg, and unique_ptr needs the
// complete type to delete it.
CClassDialog::~CClassDialog() = default;

void CClassDialog::SetClass(const CClassCfg& cls)
{
    m_pClass->Copy(cls);
}

// Until OnOK has succeeded this gives back what SetClass supplied, not the text in the edits.
bool CClassDialog::GetClass(CClassCfg& cls) const
{
    cls.Copy(*m_pClass);
    return true;
}

// Any result other than Accepted, such as closing the window, counts as a cancel.
int CClassDialog::DoModal()
{
    return exec() == QDialog::Accepted ? CKvnPropertySheet::IDOK : CKvnPropertySheet::IDCANCEL;
}

void CClassDialog::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CClassDialog::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClassDialog::OnInitDialog");
    m_bInitDone = true;
    m_strName = m_pClass->m_strName;
    m_strDescription = m_pClass->m_strDescription;
    m_pName->setText(QString::fromStdString(m_strName));
    m_pDescription->setText(QString::fromStdString(m_strDescription));
    // Setting the limit also shortens text already in the edit, so a stored name longer than 80
    // characters is cut here.
    m_pName->setMaxLength(kMaxName);
    m_pDescription->setMaxLength(kMaxDescription);
    // Groups and host sessions refer to a class by its name, so an existing class keeps the name
    // they use.
    m_pName->setEnabled(m_nMode != kModeEdit);
    while (m_pTabs->count() > 0)
        m_pTabs->removeTab(0);
    m_pTabs->addTab("Groups");
    m_pTabs->addTab("Sessions");
    // Connected after the tabs are added: the first tab becomes current at once and would
    // otherwise call the handler before the lists are filled.
    connect(m_pTabs, &QTabBar::currentChanged, this, [this](int tab) { OnSelchangeClassTab(tab); });
    m_pGroups->clear();
    m_pSessions->clear();
    // A class being added has no users to show yet, so its lists stay empty.
    if (m_nMode == kModeEdit) {
        InitGroupsTab();
        InitSessionsTab();
    }
    // No tab signal has reached the handler yet, so the call is made by hand to show the groups
    // and hide the sessions.
    OnSelchangeClassTab(0);
}

void CClassDialog::InitGroupsTab()
{
    const CUserCfg* config = CUserCfg::GetRegistered();
    if (!config)
        return;
    // A group can hold several classes, so its list is searched. The search stops at the first
    // match, and a group appears once even if it names the class twice.
    for (const CGroupInfo& group : config->m_arrGroups) {
        const auto& classes = group.m_lstClasses;
        if (std::find(classes.begin(), classes.end(), m_strName) != classes.end())
            m_pGroups->addItem(QString::fromStdString(group.m_strName));
    }
}

void CClassDialog::InitSessionsTab()
{
    const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    // Hosts without a class have an empty class name, so an empty m_strName would match all of
    // them.
    if (!hosts || m_strName.empty())
        return;
    for (const CHostCfg& host : hosts->m_arrHosts)
        if (host.m_strClass == m_strName)
            m_pSessions->addItem(QString::fromStdString(host.m_strName));
}

void CClassDialog::OnSelchangeClassTab(int tab)
{
    // QTabBar reports -1 when its last tab is removed; that leaves the visible list as it is.
    if (tab != 0 && tab != 1)
        return;
    m_pGroupsLabel->setVisible(tab == 0);
    m_pGroups->setVisible(tab == 0);
    m_pSessionsLabel->setVisible(tab == 1);
    m_pSessions->setVisible(tab == 1);
}

bool CClassDialog::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClassDialog::OnOK");
    // Without this, OK on a dialog never shown would read empty edits instead of the class that
    // was set.
    if (!m_bInitDone)
        OnInitDialog();
    const std::string name = m_pName->text().toStdString();
    const std::string description = m_pDescription->text().toStdString();
    if (!DDV_MaxChars(true, this, name, kMaxName) || !DDV_MaxChars(true, this, description, kMaxDescription))
        return false;
    // Only a new class is checked. An existing one would find itself in the configuration and be
    // refused as a duplicate.
    if (m_nMode != kModeEdit) {
        const CConfiguredClasses* classes = CConfiguredClasses::GetRegistered();
        // The result is an index, so 0 is a match too and only a negative value means that the
        // name is free. Without registered classes the check is skipped.
        if (classes && classes->FindClassByName(name) >= 0) {
            ShowConfigCheckMessage(this, "Class \"" + name + "\" already exists.  Please enter a unique class name.");
            m_pName->setFocus();
            return false;
        }
        if (name.empty()) {
            ShowConfigCheckMessage(this, "The name field cannot be blank.  Please enter a unique class name.");
            m_pName->setFocus();
            return false;
        }
    }
    // Nothing is stored until all checks have passed, so a refused OK leaves the private copy as
    // it was.
    m_strName = name;
    m_strDescription = description;
    m_pClass->m_strName = name;
    m_pClass->m_strDescription = description;
    // Calling accept() here would lead back into OnOK.
    done(QDialog::Accepted);
    return true;
}
