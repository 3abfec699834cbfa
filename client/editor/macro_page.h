#pragma once
// Function-key macro sets: the page "Function Key Macros" lists the sets of
// the registered host list, and the dialog "Function Key Macro Definitions"
// edits one set (name, description, session type and the texts of F1 to
// F24 on two banks), checking every text against the macro language of the
// set's type before it accepts it. No sheet holds the page; a sheet that
// adds it gets the behaviour below.
#include "client/editor/kvn_property_sheet.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMacroCfg;
class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QTabBar;
class QTreeWidget;

class CPfkMacroCfgDlg : public QDialog {
public:
    static constexpr int IDD = 176;
    static constexpr int IDC_NAME = 1250;
    static constexpr int IDC_DESCRIPTION = 1251;
    static constexpr int IDC_TYPE = 1252;
    static constexpr int IDC_COMMON_LIST = 1253;
    static constexpr int IDC_COMMON_INSERT = 1254;
    static constexpr int IDC_SPECIFIC_INSERT = 1255;
    static constexpr int IDC_SPECIFIC_LIST = 1256;
    static constexpr int IDC_TAB = 1257;
    static constexpr int IDC_FIRST_LABEL = 1258;
    static constexpr int IDC_FIRST_KEY = 1238;
    static constexpr int IDC_COMMON_GROUP = 1271;
    static constexpr int IDC_SPECIFIC_GROUP = 1272;
    static constexpr size_t kMaxName = 24;
    static constexpr size_t kMaxDescription = 128;
    static constexpr int kKeysPerBank = 12;
    // Mode bits: the name must be new; the name is fixed.
    static constexpr uint32_t MODE_UNIQUE = 1;
    static constexpr uint32_t MODE_FIXED = 2;

    explicit CPfkMacroCfgDlg(QWidget* parent = nullptr);
    ~CPfkMacroCfgDlg() override;

    void SetMode(uint32_t mode) { m_nMode = mode; }
    uint32_t GetMode() const { return m_nMode; }
    void SetMacro(const CMacroCfg& macro);
    void GetMacro(CMacroCfg& macro) const;

    void OnInitDialog();
    // The saving exchange; false (its message shown) keeps the dialog open.
    bool OnOK();
    // Compiles the twelve texts of each bank in turn; a failure shows its
    // message and leaves the failing key's bank shown with its field focused.
    bool CheckMacroSyntax();
    void OnSelchangeTab(int tab);
    void OnSelchangeType();
    // Inserts the selected name of the common (or the type's) list at the
    // insert target.
    void OnInsertCommon();
    void OnInsertSpecific();
    // Key field n (1 to 12) of the shown bank received the focus.
    void OnKeyFocus(int n);

    int ShownBank() const { return m_nBank; }
    // The key (1 to 24) Insert writes to; 0 when none.
    int InsertKey() const { return m_nInsertKey; }
    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* DescriptionEdit() const { return m_pDescription; }
    QComboBox* TypeList() const { return m_pType; }
    QListWidget* CommonList() const { return m_pCommon; }
    QListWidget* SpecificList() const { return m_pSpecific; }
    QPushButton* CommonInsert() const { return m_pCommonInsert; }
    QPushButton* SpecificInsert() const { return m_pSpecificInsert; }
    QGroupBox* SpecificGroup() const { return m_pSpecificGroup; }
    QTabBar* Tabs() const { return m_pTabs; }
    // Field n (1 to 12) of the shown bank, and its label.
    QLineEdit* KeyEdit(int n) const { return m_keys[static_cast<size_t>(n - 1)]; }
    QLabel* KeyLabel(int n) const { return m_labels[static_cast<size_t>(n - 1)]; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void accept() override { OnOK(); }

private:
    void InitCboxType();
    void InitCommonList();
    void LoadSpecificList();
    // Shows bank 1 or 2: labels, tab, insert target cleared.
    void DisplayFKeySet(int bank);
    void LoadFkeyMacros(int bank);
    void StoreFkeyMacros(int bank);
    void Insert(QListWidget* list);
    void ShowBank(int bank);

    std::unique_ptr<CMacroCfg> m_pMacro;
    uint32_t m_nMode = MODE_UNIQUE;
    int m_nBank = 1;
    int m_nInsertKey = 0;
    QLineEdit* m_pInsertTarget = nullptr;
    bool m_bInitDone = false;
    bool m_bSwitching = false;

    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pDescription = nullptr;
    QComboBox* m_pType = nullptr;
    QListWidget* m_pCommon = nullptr;
    QListWidget* m_pSpecific = nullptr;
    QPushButton* m_pCommonInsert = nullptr;
    QPushButton* m_pSpecificInsert = nullptr;
    QGroupBox* m_pSpecificGroup = nullptr;
    QTabBar* m_pTabs = nullptr;
    std::array<QLabel*, kKeysPerBank> m_labels{};
    std::array<QLineEdit*, kKeysPerBank> m_keys{};
};

class CKbMacroPropertyPage : public CKvnSheetPage {
public:
    static constexpr int IDD = 174;
    static constexpr int IDC_LIST = 1231;
    static constexpr int ID_PM_ADD = 32926;
    static constexpr int ID_PM_COPY = 32927;
    static constexpr int ID_PM_DELETE = 32928;
    static constexpr int ID_PM_EDIT = 32929;

    explicit CKbMacroPropertyPage(QWidget* parent = nullptr);
    ~CKbMacroPropertyPage() override;

    void OnInitDialog() override;
    // Rows in reverse configuration order (a new row goes on top). The row
    // of the set named currentName (the one just added or changed) becomes
    // the current and selected row; without one no row is selected.
    void UpdateList(const std::string& currentName = {});
    // The menu for a row (-1: none hit), which becomes the current row.
    QMenu* PrepareActionMenu(int row);
    void OnPmAdd();
    void OnPmEdit();
    void OnPmCopy();
    void OnPmDelete();

    int CurrentRow() const { return m_nCurrentRow; }
    QTreeWidget* List() const { return m_pList; }
    QMenu* ActionMenu() const { return m_pMenu; }

private:
    void OnContextMenu(int row, const QPoint& globalPos);
    void InsertRow(const CMacroCfg& macro);
    // Makes the row of the set's name the current and selected one.
    void SelectRow(const std::string& name);
    // The configured set of the current row's name: its index, -1 when none.
    int FindCurrent(CMacroCfg& macro) const;

    int m_nCurrentRow = -1;
    QTreeWidget* m_pList = nullptr;
    QMenu* m_pMenu = nullptr;
};
