#pragma once
// CKvnPropertySheet: the modal sheet of the client's and a server's
// configuration. A tab of pages with OK and Cancel only (no Apply, no Help):
// OK asks the owner's question, Cancel and closing the window ask before
// changes are dropped, and the owner can close it without any question.
//
// CKvnSheetPage is the base of every page the sheet shows: the page copies
// what it edits when it is first shown (OnInitDialog), checks its fields when
// the sheet's OK is confirmed (OnKillActive) and writes its copy back in
// OnOK. Pages never shown are left alone.
#include <QDialog>
#include <QMessageBox>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QDialogButtonBox;
class QTabWidget;

// The editor's process-wide change marker: 0 while nothing was changed since
// the owner opened the sheet; every confirmed change stores a nonzero value.
extern int32_t s_nConfigChanged;

// The main window's two configuration-changed flags of a server exchange:
// users and groups changed, anything else changed. The server sheet's pages
// set them; the exchange reads and clears them.
struct CConfigChangedFlags {
    bool m_bUsersChanged = false;
    bool m_bSystemChanged = false;
};
CConfigChangedFlags& ServerConfigChangedFlags();
// A confirmed change of a server sheet page other than users and groups.
inline void MarkServerSystemChanged()
{
    s_nConfigChanged = 1;
    ServerConfigChangedFlags().m_bSystemChanged = true;
}

class CKvnSheetPage : public QWidget {
public:
    explicit CKvnSheetPage(QWidget* parent = nullptr) : QWidget(parent) {}

    // Called once, the first time the sheet shows the page.
    virtual void OnInitDialog() {}
    // The page's checks before the sheet applies (a failed check has shown
    // its message); false keeps the sheet open on this page.
    virtual bool OnKillActive() { return true; }
    // Writes the page's working copy back; called only after every shown
    // page passed its checks.
    virtual void OnOK() {}
    virtual bool HasHelpButton() const { return false; }

    // Whether the sheet has shown the page: only such pages are checked and
    // applied at OK.
    bool IsInitDone() const { return m_bShown; }
    // A Yes/No question of the page, titled as its sheet; true for Yes. The
    // pages ask before they delete: No is the default button, so Enter
    // keeps what is there.
    bool AskYesNo(const std::string& text, QMessageBox::Icon icon = QMessageBox::NoIcon);
    // The sheet shows the page: filled once, then checked and applied.
    void EnsureInit()
    {
        Fill();
        m_bShown = true;
    }
    // Fills the page's controls once without counting it as shown, so that
    // the sheet can take its size from every page at the start.
    void Fill()
    {
        if (!m_bFilled) {
            m_bFilled = true;
            OnInitDialog();
        }
    }

private:
    bool m_bFilled = false;
    bool m_bShown = false;
};

class CKvnPropertySheet : public QDialog {
public:
    static constexpr int IDOK = 1;
    static constexpr int IDCANCEL = 2;
    static constexpr uint32_t IDS_CANCEL_CONFIRM = 25006;
    static constexpr uint32_t IDS_CLIENT_CONFIRM = 25008;
    static constexpr uint32_t IDS_SERVER_CONFIRM = 25009;
    static constexpr uint32_t IDS_CLIENT_CAPTION = 61339;
    static constexpr uint32_t IDS_SERVER_CAPTION = 61285;

    CKvnPropertySheet(uint32_t captionId, QWidget* parent = nullptr, int startPage = 0);

    // Pages in display order; the sheet takes ownership.
    void AddPage(CKvnSheetPage* page, const QString& title);
    int GetPageCount() const;
    CKvnSheetPage* GetPage(int index) const;
    CKvnSheetPage* GetActivePage() const;
    void SetActivePage(int index);
    QTabWidget* Tabs() const { return m_pTabs; }

    // The OK and Cancel questions; true when the command was consumed (the
    // sheet stays open), false when it was carried out.
    bool OnCommand(int command);
    // Every way of closing the window (title-bar button, Alt+F4, Escape).
    void OnClose();
    // The owner's close: no question, whatever the marker holds. Posted, so
    // it reaches a sheet that runs its own loop.
    void CancelByOwner();

    uint32_t m_nConfirmId = 0;
    bool m_bNoCancelConfirm = false;
    bool m_bClosing = false;

    // The dialog's own OK and Escape roads, through the questions.
    void accept() override;
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Grows the sheet to what its pages need (never shrinks it).
    void GrowToContents();

private:
    // The library's OK: every shown page checked, then applied.
    bool ApplyPages();
    // The sheet's questions: the exclamation icon for the question before
    // changes are dropped, whose default button is No.
    bool AskYesNo(const std::string& text, bool exclamation);

    QTabWidget* m_pTabs = nullptr;
    QDialogButtonBox* m_pButtons = nullptr;
    int m_nStartPage = 0;
};

// The editor's own check message: a box with the dialog's caption as title,
// the exclamation icon and OK; returns when it was dismissed.
void ShowConfigCheckMessage(QWidget* dialog, const std::string& text);
