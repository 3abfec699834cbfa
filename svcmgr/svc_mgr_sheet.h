#pragma once
// CKvnSvcMgrPropertySheet: the manager's one window, a sheet of the Service
// and General pages with OK, Cancel, Apply, About and What's This?, and the
// two help buttons at its top right: CntxHelp (context help: the next click
// shows the help of what was clicked) and TopcHelp (the help's contents).
// Apply stores the pages in a fixed order (ApplyChanges); Cancel and closing
// store nothing.
#include <QDialog>

#include <string>

class CKvnSvcMgrGenPropertyPage;
class CKvnSvcMgrPropertyPage;
class CKvnSvcMgrSvcPropertyPage;
class QPushButton;
class QTabWidget;
class QToolButton;

class CKvnSvcMgrPropertySheet : public QDialog {
public:
    // The result of a sheet closed by its window's close button.
    static constexpr int IDCLOSE = 8;
    // The help buttons.
    static constexpr int IDC_CNTXHELP = 1053;
    static constexpr int IDC_TOPCHELP = 1054;

    explicit CKvnSvcMgrPropertySheet(QWidget* parent = nullptr);
    ~CKvnSvcMgrPropertySheet() override;

    // The Service page first, the General page second.
    void AddPages(CKvnSvcMgrSvcPropertyPage* service, CKvnSvcMgrGenPropertyPage* general);
    // The texts of the About box.
    void SetVersionTexts(const std::string& productVersion, const std::string& legalNotice);

    void OnOK();
    void OnApply();
    void OnCancel();
    // Stores the pages: the Service page's start type, values, log values and
    // event types, the notification of a running service, then the General
    // page when it was shown. Returns false.
    bool ApplyChanges();
    void SetModified(bool modified);
    bool IsApplyEnabled() const;
    // Runs the About box modally.
    void OnAbout();
    // Brings the sheet to the front (a second start asked for it).
    void BringToFront();

    QTabWidget* m_pTabs = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
    QPushButton* m_pApply = nullptr;
    QPushButton* m_pAbout = nullptr;
    QPushButton* m_pWhatsThis = nullptr;
    QToolButton* m_pCntxHelp = nullptr;
    QToolButton* m_pTopcHelp = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override { OnCancel(); }

private:
    void OnPageChanged(int index);
    void PlaceHelpButtons();

    CKvnSvcMgrSvcPropertyPage* m_pSvcPage = nullptr;
    CKvnSvcMgrGenPropertyPage* m_pGenPage = nullptr;
    std::string m_strProductVersion;
    std::string m_strLegalNotice;
};
