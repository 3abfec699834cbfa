#pragma once
// CKvnSvcMgrPropertyPage: the base of the manager's two pages, and the
// context they share: the key store, the service-control layer, the batch
// switch, the manager's log path and the pauses of the start and stop polls
// (tests shorten them).
#include "platform/key_store.h"
#include "platform/service_manager.h"

#include <QMessageBox>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class CKvnSvcMgrPropertySheet;
class QLineEdit;

namespace kvn::svcmgr {

struct SvcMgrContext {
    KeyStore* keys = nullptr;
    scm::ServiceLayer* layer = nullptr;
    // No window: boxes are logged, the page's texts and buttons left alone,
    // and the polls block.
    bool batch = false;
    std::string baseDirectory;
    // The manager's own log file.
    std::string logFilePath;
    // The polls' pauses in ms: before the first start poll, before the first
    // stop poll, and between polls.
    uint32_t startPauseMs = 500;
    uint32_t stopPauseMs = 1000;
    uint32_t pollPauseMs = 2000;
    // How a batch run waits; a plain sleep when empty.
    std::function<void(uint32_t ms)> sleep;
    // Texts of boxes a batch run met before its log was open (written once
    // it is).
    std::vector<std::string> pendingLog;
    // Why a batch start or stop failed (the first reason; empty when the
    // service ended in the state asked for): the program says it on
    // standard error and ends with 1.
    std::string batchFailure;
};

} // namespace kvn::svcmgr

class CKvnSvcMgrPropertyPage : public QWidget {
public:
    CKvnSvcMgrPropertyPage(kvn::svcmgr::SvcMgrContext& context, const QString& title, QWidget* parent = nullptr);

    void SetSheet(CKvnSvcMgrPropertySheet* sheet) { m_pSheet = sheet; }
    CKvnSvcMgrPropertySheet* GetSheet() const { return m_pSheet; }
    const QString& Title() const { return m_strTitle; }
    bool IsAdmin() const { return m_bAdmin; }

    // Whether the page's window exists: OnInitDialog ran (the page was shown).
    bool HasWindow() const { return m_bInitialised; }
    // Runs OnInitDialog once, the first time the page is shown.
    void EnsureInitialised();
    // The page became the sheet's current page.
    virtual void OnSetActive() {}

    // Shows a box with the text modally and returns the button pressed; in
    // batch mode only logs the text (at level 20) and returns noAnswer.
    int ShowBox(QMessageBox::Icon icon, const std::string& text,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                QMessageBox::StandardButton noAnswer = QMessageBox::Ok);

protected:
    virtual bool OnInitDialog() = 0;
    // The page's template and control ids, by which a help request on a
    // control finds its topic in the manager's help file.
    void SetHelpIds(int templateId, std::initializer_list<std::pair<QWidget*, int>> controls);
    // Marks the page changed: the sheet's Apply button is enabled.
    void SetModified();
    void Sleep(uint32_t ms) const;
    // An edit of up to three decimal digits, and the number it holds (0
    // when empty).
    static QLineEdit* NumberEdit(QWidget* parent);
    static uint32_t DecimalValue(const QLineEdit* edit);

    kvn::svcmgr::SvcMgrContext& m_context;
    CKvnSvcMgrPropertySheet* m_pSheet = nullptr;
    QString m_strTitle;
    bool m_bAdmin = false;
    bool m_bInitialised = false;
};
