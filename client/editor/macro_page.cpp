// The Function Key Macros page and the Function Key Macro Definitions dialog.
#include "client/editor/macro_page.h"

#include "basui/ui/list_context_menu.h"
#include "basui/ui/whole_combo_entries.h"
#include "client/editor/config_texts.h"
#include "config/host_cfg.h"
#include "config/macro_cfg.h"
#include "config/macro_map.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

namespace {

// Lets the operator list, add, duplicate, edit and delete function key macro sets, and edit one
// set in a dialog. The page finds the chosen row's macro by name in the registered
// CConfiguredHosts, hands a copy to the dialog and writes the result back only after the dialog
// was accepted. The dialog keeps 24 keys in a working copy but has fields for one bank of 12, so
// the visible fields must be stored before another bank is loaded over them. On OK it stores the
// visible bank, compiles every key as a syntax check and then closes.
constexpr const char* kGenericMacro = "Generic Macro";

// The emulation types a set may be written for; the texts are the session
// type names, shown sorted.
constexpr uint32_t kMacroTypes[] = {3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25};

// The bytes are taken as unsigned char because tolower is undefined for negative values, which
// bytes beyond ASCII can have where char is signed.
bool LessIgnoringCase(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

// Works on its own copy, so the caller's order stays. Texts that differ only in case count as
// equal and keep their order.
std::vector<std::string> Sorted(std::vector<std::string> texts)
{
    std::stable_sort(texts.begin(), texts.end(), LessIgnoringCase);
    return texts;
}

std::string FunctionKeyLabel(int key)
{
    return "F" + std::to_string(key) + ":";
}

// Gives a usable map for any type: one without a map of its own gets the common keys.
// LoadSpecificList calls Create itself instead, because it has to see that there is no specific
// map.
std::unique_ptr<CMacroMap> MapForType(uint32_t type)
{
    std::unique_ptr<CMacroMap> map = CMacroMap::Create(type);
    if (!map)
        map = std::make_unique<CMacroMapCommon>();
    map->Init();
    return map;
}

} // namespace

// ---------------------------------------------------------------------------
// CPfkMacroCfgDlg

CPfkMacroCfgDlg::CPfkMacroCfgDlg(QWidget* parent) : QDialog(parent), m_pMacro(std::make_unique<CMacroCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Function Key Macro Definitions");
    auto* layout = new QVBoxLayout(this);

    auto* form = new QFormLayout;
    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QString::number(IDC_NAME));
    m_pName->setMaxLength(static_cast<int>(kMaxName));
    m_pDescription = new QLineEdit(this);
    m_pDescription->setObjectName(QString::number(IDC_DESCRIPTION));
    m_pDescription->setMaxLength(static_cast<int>(kMaxDescription));
    m_pType = new QComboBox(this);
    m_pType->setObjectName(QString::number(IDC_TYPE));
    KeepComboEntriesWhole(m_pType);
    form->addRow("&Name:", m_pName);
    form->addRow("&Description:", m_pDescription);
    form->addRow("Emulation &Type:", m_pType);
    layout->addLayout(form);

    // The list and button come back through references to the member pointers, so one builder
    // serves both groups.
    auto makeGroup = [this](const char* title, int groupId, int listId, int buttonId, QListWidget*& list,
                            QPushButton*& button) {
        auto* group = new QGroupBox(title, this);
        group->setObjectName(QString::number(groupId));
        auto* inner = new QVBoxLayout(group);
        list = new QListWidget(group);
        list->setObjectName(QString::number(listId));
        button = new QPushButton("Insert", group);
        button->setObjectName(QString::number(buttonId));
        // The key field keeps the focus (and its selection) while Insert is
        // clicked.
        button->setFocusPolicy(Qt::NoFocus);
        inner->addWidget(list);
        inner->addWidget(button);
        return group;
    };
    auto* lists = new QHBoxLayout;
    lists->addWidget(makeGroup("Common Keys", IDC_COMMON_GROUP, IDC_COMMON_LIST, IDC_COMMON_INSERT, m_pCommon,
                               m_pCommonInsert));
    m_pSpecificGroup = makeGroup("Emulation Specific Keys", IDC_SPECIFIC_GROUP, IDC_SPECIFIC_LIST,
                                 IDC_SPECIFIC_INSERT, m_pSpecific, m_pSpecificInsert);
    lists->addWidget(m_pSpecificGroup);
    layout->addLayout(lists);

    m_pTabs = new QTabBar(this);
    m_pTabs->setObjectName(QString::number(IDC_TAB));
    layout->addWidget(m_pTabs);
    auto* keys = new QGridLayout;
    // The object names run on from the first id, and the fields fill two blocks of six rows. For i
    // = 7 the row is 1, with the label in column 2 and the edit in column 3.
    for (int i = 0; i < kKeysPerBank; ++i) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::number(IDC_FIRST_LABEL + i));
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(IDC_FIRST_KEY + i));
        // The filter tells the dialog which key field was focused last, which is where Insert
        // writes.
        edit->installEventFilter(this);
        label->setBuddy(edit);
        m_labels[static_cast<size_t>(i)] = label;
        m_keys[static_cast<size_t>(i)] = edit;
        const int column = (i / 6) * 2;
        keys->addWidget(label, i % 6, column);
        keys->addWidget(edit, i % 6, column + 1);
    }
    layout->addLayout(keys);
    layout->addWidget(MakeOkCancel(this, [this] { OnOK(); }));

    // Tab changes made by the code itself are ignored through m_bSwitching, and so is the index -1
    // that a tab bar without tabs reports.
    connect(m_pTabs, &QTabBar::currentChanged, this, [this](int tab) {
        if (!m_bSwitching && tab >= 0)
            OnSelchangeTab(tab);
    });
    // activated comes only from the operator's choice, so selecting the entry in InitCboxType does
    // not write a type back into the working copy.
    connect(m_pType, &QComboBox::activated, this, [this](int) { OnSelchangeType(); });
    connect(m_pCommonInsert, &QPushButton::clicked, this, [this] { OnInsertCommon(); });
    connect(m_pSpecificInsert, &QPushButton::clicked, this, [this] { OnInsertSpecific(); });
}

CPfkMacroCfgDlg::~CPfkMacroCfgDlg() = default;

// Call it before the first show, as the fields are filled from the working copy once, in
// OnInitDialog.
void CPfkMacroCfgDlg::SetMacro(const CMacroCfg& macro)
{
    m_pMacro->Copy(macro);
}

// The type and stored banks reach the working copy while the operator edits, the name and
// description only once OnOK has passed. Take the macro after the dialog was accepted.
void CPfkMacroCfgDlg::GetMacro(CMacroCfg& macro) const
{
    macro.Copy(*m_pMacro);
}

void CPfkMacroCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

// The event is only watched and goes on to the base class, so the field still takes the focus as
// usual. OnKeyFocus counts fields from 1, hence i + 1.
bool CPfkMacroCfgDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn)
        for (int i = 0; i < kKeysPerBank; ++i)
            if (watched == m_keys[static_cast<size_t>(i)])
                OnKeyFocus(i + 1);
    return QDialog::eventFilter(watched, event);
}

void CPfkMacroCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPfkMacroCfgDlg::OnInitDialog");
    m_bInitDone = true;
    // Loading and storing index the array without a bounds check, so it must have a slot for each
    // function key. Missing keys become empty texts.
    m_pMacro->m_arrMacros.resize(CMacroCfg::kFunctionKeys);
    m_pName->setText(QString::fromStdString(m_pMacro->m_strName));
    m_pDescription->setText(QString::fromStdString(m_pMacro->m_strDescription));
    // With MODE_FIXED the name is shown but cannot be changed, so an edited set goes back under
    // the name it came with.
    m_pName->setEnabled((m_nMode & MODE_FIXED) == 0);
    // Removing and adding tabs changes the current one. Unguarded, that would run OnSelchangeTab,
    // which would store the still empty fields over the macros just given.
    m_bSwitching = true;
    while (m_pTabs->count() > 0)
        m_pTabs->removeTab(0);
    m_pTabs->addTab("F1 - F12");
    m_pTabs->addTab("F13 - F24");
    m_bSwitching = false;
    InitCboxType();
    InitCommonList();
    LoadSpecificList();
    DisplayFKeySet(1);
    LoadFkeyMacros(1);
}

// Offers the generic entry plus each listed type that has a name; a type without one is left out.
void CPfkMacroCfgDlg::InitCboxType()
{
    std::vector<std::string> texts{kGenericMacro};
    for (uint32_t type : kMacroTypes) {
        std::string text;
        if (SessionTypeEnumToStr(type, text))
            texts.push_back(text);
    }
    m_pType->clear();
    for (const std::string& text : Sorted(texts))
        m_pType->addItem(QString::fromStdString(text));
    // Generic Macro is looked up unless the call puts another name in its place. A name that is
    // not in the list gives index -1, so nothing is selected.
    std::string current = kGenericMacro;
    SessionTypeEnumToStr(m_pMacro->m_eSessionType, current);
    m_pType->setCurrentIndex(m_pType->findText(QString::fromStdString(current), Qt::MatchExactly | Qt::MatchCaseSensitive));
}

// These keys do not depend on the emulation type, so the list is filled once and not again when
// the type changes.
void CPfkMacroCfgDlg::InitCommonList()
{
    CMacroMapCommon map;
    map.Init();
    std::vector<std::string> names;
    map.GetMacroStrings(names);
    m_pCommon->clear();
    for (const std::string& name : Sorted(names))
        m_pCommon->addItem(QString::fromStdString(name));
}

void CPfkMacroCfgDlg::LoadSpecificList()
{
    m_pSpecific->clear();
    // No map means the type has no keys of its own; the list then stays empty and the whole group
    // is disabled.
    std::unique_ptr<CMacroMap> map = CMacroMap::Create(m_pMacro->m_eSessionType);
    std::vector<std::string> names;
    if (map) {
        map->Init();
        map->GetMacroStrings(names);
        for (const std::string& name : Sorted(names))
            m_pSpecific->addItem(QString::fromStdString(name));
    }
    const bool specific = map != nullptr;
    m_pSpecific->setEnabled(specific);
    m_pSpecificInsert->setEnabled(specific);
    m_pSpecificGroup->setEnabled(specific);
}

// Sets the labels and tab only, not the key texts. Bank 2 starts at 12 + 1, so its labels run from
// F13 to F24.
void CPfkMacroCfgDlg::DisplayFKeySet(int bank)
{
    const int first = bank == 2 ? kKeysPerBank + 1 : 1;
    for (int i = 0; i < kKeysPerBank; ++i)
        m_labels[static_cast<size_t>(i)]->setText(QString::fromStdString(FunctionKeyLabel(first + i)));
    // The tab also moves when the syntax check walks the banks. The guard keeps that from
    // re-entering OnSelchangeTab and storing fields in the middle of a switch.
    m_bSwitching = true;
    m_pTabs->setCurrentIndex(bank - 1);
    m_bSwitching = false;
    // Insert does nothing until a field gets the focus again, as the remembered key number
    // belonged to the bank shown before.
    m_nInsertKey = 0;
    m_pInsertTarget = nullptr;
}

// Overwrites all twelve fields. Array indexes count from 0, so the first field of bank 2 shows
// element 12, the macro of F13.
void CPfkMacroCfgDlg::LoadFkeyMacros(int bank)
{
    const size_t first = bank == 2 ? kKeysPerBank : 0;
    for (size_t i = 0; i < kKeysPerBank; ++i)
        m_keys[i]->setText(QString::fromStdString(m_pMacro->m_arrMacros[first + i]));
}

// The bank must be the one whose texts are in the fields now; with the other one, its twelve
// macros would be replaced by these.
void CPfkMacroCfgDlg::StoreFkeyMacros(int bank)
{
    const size_t first = bank == 2 ? kKeysPerBank : 0;
    for (size_t i = 0; i < kKeysPerBank; ++i)
        m_pMacro->m_arrMacros[first + i] = m_keys[i]->text().toStdString();
}

// Does not save the fields it replaces, so callers store the old bank first. m_nBank follows along
// so that the next store goes to the right half.
void CPfkMacroCfgDlg::ShowBank(int bank)
{
    m_nBank = bank;
    DisplayFKeySet(bank);
    LoadFkeyMacros(bank);
}

void CPfkMacroCfgDlg::OnSelchangeTab(int tab)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPfkMacroCfgDlg::OnSelchangeTab");
    const int bank = tab == 1 ? 2 : 1;
    // Stored under the old m_nBank before ShowBank changes it. Going from the first tab to the
    // second saves elements 0..11, then loads 12..23.
    StoreFkeyMacros(m_nBank);
    ShowBank(bank);
}

void CPfkMacroCfgDlg::OnSelchangeType()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPfkMacroCfgDlg::OnSelchangeType");
    if (m_pType->currentIndex() < 0)
        return;
    // The key texts stay as typed when the type changes; OnOK checks them against the map of the
    // type chosen last.
    m_pMacro->m_eSessionType = SessionTypeStrToEnum(m_pType->currentText().toStdString());
    LoadSpecificList();
}

// Takes the field's position from 1 to 12, whichever bank is shown. Position 3 stands for F3 in
// bank 1 and for F15 in bank 2.
void CPfkMacroCfgDlg::OnKeyFocus(int n)
{
    if (n < 1 || n > kKeysPerBank)
        return;
    m_pInsertTarget = m_keys[static_cast<size_t>(n - 1)];
    m_nInsertKey = n + (m_nBank == 2 ? kKeysPerBank : 0);
}

void CPfkMacroCfgDlg::OnInsertCommon()
{
    Insert(m_pCommon);
}

void CPfkMacroCfgDlg::OnInsertSpecific()
{
    Insert(m_pSpecific);
}

void CPfkMacroCfgDlg::Insert(QListWidget* list)
{
    QListWidgetItem* item = list->currentItem();
    // A list can have a current item that is not selected, so both are asked for. The target field
    // is remembered from its last focus, because clicking in the list takes the focus away from
    // it.
    if (!m_pInsertTarget || m_nInsertKey == 0 || !item || !item->isSelected())
        return;
    const std::string text = std::string(kvn::LoadMacroString(kvn::IDS_MACRO_ESCAPE)) +
                             kvn::LoadMacroString(kvn::IDS_MACRO_NAME_START) + item->text().toStdString() +
                             kvn::LoadMacroString(kvn::IDS_MACRO_NAME_END);
    // Goes in at the field's cursor and replaces any selected text, leaving the rest of the macro
    // as it is.
    m_pInsertTarget->insert(QString::fromStdString(text));
}

// Reads the macros from the working copy, and ShowBank reloads the fields from it, so the caller
// must store the visible bank first. It stops at the first macro that fails, with its bank on
// display; when all pass, bank 2 is left showing.
bool CPfkMacroCfgDlg::CheckMacroSyntax()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPfkMacroCfgDlg::CheckMacroSyntax");
    std::unique_ptr<CMacroMap> map = MapForType(m_pMacro->m_eSessionType);
    for (int bank = 1; bank <= 2; ++bank) {
        ShowBank(bank);
        const size_t first = bank == 2 ? kKeysPerBank : 0;
        for (size_t i = 0; i < kKeysPerBank; ++i) {
            // The compiled codes are thrown away; only whether the macro compiles matters here.
            std::vector<uint32_t> scratch;
            if (CCompiledMacroCfg::CompileMacro(m_pMacro->m_arrMacros[first + i], scratch, *map))
                continue;
            // The key number is the array index plus one: i = 2 in bank 2 is element 14, reported
            // as F15.
            KVN_LOG(LOG_TRACE, "Macro of F%d failed syntax check.", static_cast<int>(first + i + 1));
            ShowConfigCheckMessage(this, "Macro failed syntax check.");
            m_keys[i]->setFocus();
            return false;
        }
    }
    return true;
}

bool CPfkMacroCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPfkMacroCfgDlg::OnOK");
    const std::string description = m_pDescription->text().toStdString();
    const std::string name = m_pName->text().toStdString();
    if (!DDV_MaxChars(true, this, description, kMaxDescription) || !DDV_MaxChars(true, this, name, kMaxName))
        return false;
    // In this mode the name must be new among the registered macros and not blank. Either refusal
    // keeps the dialog open with the focus on the name.
    if (m_nMode & MODE_UNIQUE) {
        const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
        std::string refusal;
        if (hosts && hosts->FindMacroByName(name) >= 0)
            refusal = "Macro \"" + name + "\" already exists.  Please enter a unique name.";
        else if (name.empty())
            refusal = "The NAME field cannot be blank.  Please enter a unique name.";
        if (!refusal.empty()) {
            ShowConfigCheckMessage(this, refusal);
            m_pName->setFocus();
            return false;
        }
    }
    // Must come before the check, which reloads both banks from the working copy and would
    // otherwise lose what was just typed in the visible fields.
    StoreFkeyMacros(m_nBank);
    if (!CheckMacroSyntax())
        return false;
    // Name and description are taken over last, so a refused OK leaves the working copy's own as
    // they were.
    m_pMacro->m_strName = name;
    m_pMacro->m_strDescription = description;
    // The base class is named so that the dialog closes as Accepted without passing through an
    // override of accept.
    QDialog::accept();
    return true;
}

// ---------------------------------------------------------------------------
// CKbMacroPropertyPage

CKbMacroPropertyPage::CKbMacroPropertyPage(QWidget* parent) : CKvnSheetPage(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Function Key Macros");
    auto* layout = new QVBoxLayout(this);
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName(QString::number(IDC_LIST));
    m_pList->setRootIsDecorated(false);
    m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_pList);
    layout->addWidget(new QLabel("HINT: Right-click in the list to get an action menu.", this));
    // The row under the pointer is worked out from the viewport position, while the menu opens at
    // the global one.
    InstallListContextMenu(
        m_pList,
        [this](const QPoint& viewportPos, const QPoint& globalPos) {
            OnContextMenu(ListRowAt(m_pList, viewportPos), globalPos);
        },
        MenuKeyRow::Selected);
}

CKbMacroPropertyPage::~CKbMacroPropertyPage() = default;

void CKbMacroPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKbMacroPropertyPage::OnInitDialog");
    m_pMenu = new QMenu(this);
    // An entry without text stands for the separator. The ids become the actions' object names,
    // which PrepareActionMenu reads back to tell the entries apart.
    const std::pair<const char*, int> entries[] = {
        {"Add...", ID_PM_ADD}, {"Duplicate...", ID_PM_COPY}, {"Remove", ID_PM_DELETE}, {nullptr, 0}, {"Properties...", ID_PM_EDIT}};
    for (const auto& [text, id] : entries) {
        if (!text) {
            m_pMenu->addSeparator();
            continue;
        }
        QAction* action = m_pMenu->addAction(text);
        action->setObjectName(QString::number(id));
        // The id is copied into a capture of its own, because structured bindings could not be
        // captured by name before C++20.
        connect(action, &QAction::triggered, this, [this, id = id] {
            switch (id) {
            case ID_PM_ADD: OnPmAdd(); break;
            case ID_PM_COPY: OnPmCopy(); break;
            case ID_PM_DELETE: OnPmDelete(); break;
            default: OnPmEdit(); break;
            }
        });
    }
    m_pList->setColumnCount(3);
    m_pList->setHeaderLabels({"Name", "Applicable Session Type", "Description"});
    m_pList->setColumnWidth(0, 100);
    m_pList->setColumnWidth(1, 150);
    m_pList->setColumnWidth(2, 200);
    m_pList->header()->setSectionsClickable(false);
    UpdateList();
}

// Each row goes in at the top, so a full load shows the macros in reverse: A, B, C appear as C, B,
// A. A row number is therefore no index into the hosts' macros.
void CKbMacroPropertyPage::InsertRow(const CMacroCfg& macro)
{
    auto* item = new QTreeWidgetItem;
    item->setText(0, QString::fromStdString(macro.m_strName));
    item->setText(2, QString::fromStdString(macro.m_strDescription));
    m_pList->insertTopLevelItem(0, item);
}

// Rebuilds the whole list from the registered hosts and selects the named row. With an empty name,
// no row is selected.
void CKbMacroPropertyPage::UpdateList(const std::string& currentName)
{
    m_pList->clear();
    const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts)
        return;
    for (int i = 0; i < hosts->TotalMacros(); ++i) {
        CMacroCfg macro;
        if (hosts->GetMacro(i, macro))
            InsertRow(macro);
    }
    SelectRow(currentName);
}

// The first row with exactly this name is taken. With an empty or unknown name the row becomes -1,
// and edit, duplicate and delete then find no macro to act on.
void CKbMacroPropertyPage::SelectRow(const std::string& name)
{
    int row = -1;
    for (int i = 0; !name.empty() && i < m_pList->topLevelItemCount() && row < 0; ++i)
        if (m_pList->topLevelItem(i)->text(0).toStdString() == name)
            row = i;
    // The keys act on the row just added or changed, never on one nobody chose.
    SelectListRow(m_pList, row);
    m_nCurrentRow = row;
}

// Makes the row the current one for the actions that follow and returns the menu without showing
// it.
QMenu* CKbMacroPropertyPage::PrepareActionMenu(int row)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKbMacroPropertyPage::OnContextMenu");
    // The menu is made in OnInitDialog, so the page must be initialized before m_pMenu is used.
    EnsureInit();
    m_nCurrentRow = row >= 0 && row < m_pList->topLevelItemCount() ? row : -1;
    if (m_nCurrentRow < 0)
        KVN_LOG(LOG_STATE, "No item hit.");
    else
        KVN_LOG(LOG_STATE, "Item hit.  Current Item: %d", m_nCurrentRow);
    // Add needs no row and stays available on the empty part of the list; the other three are
    // enabled only when a row was hit.
    for (QAction* action : m_pMenu->actions()) {
        const int id = action->objectName().toInt();
        if (id == ID_PM_EDIT || id == ID_PM_COPY || id == ID_PM_DELETE)
            action->setEnabled(m_nCurrentRow >= 0);
    }
    return m_pMenu;
}

// exec returns once the menu is closed, and a chosen action works on the row set just before.
void CKbMacroPropertyPage::OnContextMenu(int row, const QPoint& globalPos)
{
    PrepareActionMenu(row)->exec(globalPos);
}

// Goes from the current row to its name and from there to the index among the hosts' macros, since
// the two orders differ. Returns -1, with macro untouched, when there are no hosts, no valid row
// or no macro of that name.
int CKbMacroPropertyPage::FindCurrent(CMacroCfg& macro) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKbMacroPropertyPage::FindCurrent");
    const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts || m_nCurrentRow < 0 || m_nCurrentRow >= m_pList->topLevelItemCount())
        return -1;
    const std::string name = m_pList->topLevelItem(m_nCurrentRow)->text(0).toStdString();
    KVN_LOG(LOG_TRACE, "Macro found in list:  %s", kvn::EscapeForLog(name).c_str());
    const int index = hosts->FindMacroByName(name);
    if (index < 0)
        return -1;
    KVN_LOG(LOG_TRACE, "Macro found in list:  %d", index);
    hosts->GetMacro(index, macro);
    return index;
}

void CKbMacroPropertyPage::OnPmAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKbMacroPropertyPage::OnPmAdd");
    EnsureInit();
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts)
        return;
    CPfkMacroCfgDlg dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Reached only after OK, so a cancelled dialog marks no change and leaves the hosts alone.
    MarkServerSystemChanged();
    CMacroCfg macro;
    dialog.GetMacro(macro);
    hosts->AddMacro(macro);
    InsertRow(macro);
    // Also makes the new row current, so a following action works on it.
    SelectRow(macro.m_strName);
}

void CKbMacroPropertyPage::OnPmEdit()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKbMacroPropertyPage::OnPmEdit");
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    CMacroCfg macro;
    const int index = FindCurrent(macro);
    if (!hosts || index < 0)
        return;
    CPfkMacroCfgDlg dialog(this);
    dialog.SetMacro(macro);
    // Set before exec, because the dialog reads the mode when it is first shown.
    dialog.SetMode(CPfkMacroCfgDlg::MODE_FIXED);
    if (dialog.exec() != QDialog::Accepted)
        return;
    MarkServerSystemChanged();
    KVN_LOG(LOG_TRACE, "Updating Macros.");
    // The edited set replaces the old one by removal and addition. The index was found before the
    // dialog opened and must be used before AddMacro changes the collection.
    hosts->RemoveMacro(index);
    dialog.GetMacro(macro);
    hosts->AddMacro(macro);
    // Rebuilt rather than patched, as the row texts may have changed; the edited macro is found
    // again by its name.
    UpdateList(macro.m_strName);
}

void CKbMacroPropertyPage::OnPmCopy()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKbMacroPropertyPage::OnPmCopy");
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    CMacroCfg macro;
    if (!hosts || FindCurrent(macro) < 0)
        return;
    CPfkMacroCfgDlg dialog(this);
    // The dialog starts with everything the source has, its name included. The source itself
    // stays, as nothing is removed here.
    dialog.SetMacro(macro);
    if (dialog.exec() != QDialog::Accepted)
        return;
    MarkServerSystemChanged();
    KVN_LOG(LOG_TRACE, "Updating Macros.");
    dialog.GetMacro(macro);
    hosts->AddMacro(macro);
    UpdateList(macro.m_strName);
}

void CKbMacroPropertyPage::OnPmDelete()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKbMacroPropertyPage::OnPmDelete");
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    CMacroCfg macro;
    const int index = FindCurrent(macro);
    if (!hosts || index < 0)
        return;
    // Asked before anything is marked or removed, so answering no leaves everything as it was.
    if (!AskYesNo("Are you sure you want to delete macro " + macro.m_strName + " from the configuration?"))
        return;
    MarkServerSystemChanged();
    hosts->RemoveMacro(index);
    // No name is given, so no row is current afterwards and a second delete needs a new choice.
    UpdateList();
}
