#pragma once
// The server sheet's list pages of users, user groups and session classes.
// They keep no copies: every command works at once on the active user
// configuration or the active class list, marks the configuration changed
// and refills the list, which is then sorted by its first column.
#include "client/editor/kvn_property_sheet.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CServerDescriptor;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

// One list page: a report list with its row objects and the action menu.
class CConfigListPage : public CKvnSheetPage {
public:
    static constexpr int ID_PM_ADD = 32803;
    static constexpr int ID_PM_EDIT = 32804;
    static constexpr int ID_PM_COPY = 32805;
    static constexpr int ID_PM_DELETE = 32806;

    struct Column {
        QString m_strHeader;
        int m_nWidth;
    };

    CConfigListPage(int idd, int listId, std::vector<Column> columns, bool canDuplicate, QWidget* parent = nullptr);
    ~CConfigListPage() override;

    void OnInitDialog() override;
    // Refills the list from the configuration, sorted by column 0. The row
    // whose first column is currentKey (the element just added or changed)
    // becomes the current and selected row; without one no row is selected.
    void UpdateList(const std::string& currentKey = {});
    // Sorts by the column, ascending, ignoring case.
    void OnColumnClick(int column);
    // The action menu for a row (-1: none hit), its entries enabled or
    // greyed; it becomes the current row.
    QMenu* PrepareActionMenu(int row);
    // A context-menu request of the list (the right button or the Menu
    // key): the menu for the row it is for, run at globalPos.
    void OnContextMenu(int row, const QPoint& globalPos);
    void OnCommand(int id);

    void SetCurrentRow(int row) { m_nCurrentRow = row; }
    int CurrentRow() const { return m_nCurrentRow; }
    QTreeWidget* List() const { return m_pList; }
    QMenu* ActionMenu() const { return m_pMenu; }
    // The texts the list shows, in display order.
    std::vector<std::vector<std::string>> ShownRows() const;
    // The row whose first column is the text, or -1.
    int FindRow(const std::string& key) const;
    // Changes one shown text and the row object behind it, so sorting by
    // that column still follows what is shown.
    void SetShownText(int row, int column, const std::string& text);

protected:
    // One row per configuration element, in array order.
    virtual std::vector<std::vector<std::string>> ConfigRows() const = 0;
    virtual void OnAdd() = 0;
    virtual void OnEdit(const std::string& key) = 0;
    virtual void OnCopy(const std::string& /*key*/) {}
    virtual void OnDelete(const std::string& key) = 0;
    // Marks the configuration changed; user and group changes also ask the
    // main window to offer the server a reload of its users.
    void Changed(int32_t marker, bool users);
    // A question (Yes/No) or a notice (OK) without an icon, titled with the
    // sheet's caption; true for Yes.
    void Notice(const std::string& text);

private:
    void SortBy(int column);

    int m_nListId;
    std::vector<Column> m_columns;
    bool m_bCanDuplicate;
    int m_nCurrentRow = -1;
    QTreeWidget* m_pList = nullptr;
    QMenu* m_pMenu = nullptr;
    // The row objects, owned by the page; each item's data is its index.
    std::vector<std::vector<std::string>> m_rows;
};

class CAllUsersDlg : public CConfigListPage {
public:
    static constexpr int IDD = 144;
    static constexpr int IDC_LIST = 1011;
    // The list's help id is numbered from template 105.
    static constexpr int kHelpTemplate = 105;

    explicit CAllUsersDlg(QWidget* parent = nullptr);

    // The server whose configuration is edited, by its name in the client
    // configuration; the owner sets it before the sheet runs.
    void SetServerName(const std::string& name) { m_strServerName = name; }
    // That server's entry in the client configuration, or null.
    CServerDescriptor* FindServerDescriptor() const;

protected:
    std::vector<std::vector<std::string>> ConfigRows() const override;
    void OnAdd() override;
    void OnEdit(const std::string& key) override;
    void OnCopy(const std::string& key) override;
    void OnDelete(const std::string& key) override;

private:
    bool WindowsLogon(bool& on) const;

    std::string m_strServerName;
};

class CAllGroupsDlg : public CConfigListPage {
public:
    static constexpr int IDD = 145;
    static constexpr int IDC_LIST = 1015;
    // The list's help id is numbered from template 106.
    static constexpr int kHelpTemplate = 106;

    explicit CAllGroupsDlg(QWidget* parent = nullptr);

protected:
    std::vector<std::vector<std::string>> ConfigRows() const override;
    void OnAdd() override;
    void OnEdit(const std::string& key) override;
    void OnCopy(const std::string& key) override;
    void OnDelete(const std::string& key) override;
};

class CClassPropertyPage : public CConfigListPage {
public:
    static constexpr int IDD = 167;
    static constexpr int IDC_LIST = 1190;
    // The list's help id is numbered from template 144.
    static constexpr int kHelpTemplate = 144;

    explicit CClassPropertyPage(QWidget* parent = nullptr);

protected:
    std::vector<std::vector<std::string>> ConfigRows() const override;
    void OnAdd() override;
    void OnEdit(const std::string& key) override;
    void OnDelete(const std::string& key) override;
};
