// The manager on the service-control layer's in-process fake, offscreen:
// its sheet with the Service and General pages, boxes answered by the test,
// a service program of the test's own playing KVN_Primary.
#include "svcmgr/gen_page.h"
#include "svcmgr/svc_mgr_app.h"
#include "svcmgr/svc_mgr_sheet.h"
#include "svcmgr/svc_page.h"

#include "basui/ui/help_test_support.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_help_window.h"
#include "log/log_file.h"
#include "log/log_mgr.h"
#include "log/trace.h"
#include "platform/fake/service_layer.h"
#include "platform/version_block.h"
#include "svrsvc/install_keys.h"
#include "svrsvc/kvn_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn;

namespace {

// Built at the first call and handed out again at later ones, since a process can hold one
// QApplication. It is not deleted, so no widget code runs at program exit after its statics are
// gone.
QApplication& App()
{
    // QApplication takes argc by reference and goes on using argv, so both must live as long as it
    // does: statics, not locals.
    static int argc = 1;
    static char name[] = "svcmgr_test";
    static char* argv[] = {name, nullptr};
    // Qt picks its platform plugin while the QApplication is constructed, so the variable has to
    // be set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Processes events until the condition holds (bounded).
bool WaitUntil(const std::function<bool()>& condition, int ms = 30000)
{
    // The condition is tested before the clock, so one that already holds succeeds without an
    // event being processed. The time is looked at between turns: a slow condition or event
    // handler can overrun the limit.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Answers every box that runs while it lives, keeping their texts: with
// its button when the box has it, else Yes, else OK.
class BoxAnswerer {
public:
    // The member initialisers have run before this body, so m_alive exists when the first timer
    // takes its copy.
    explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok)
        : m_answer(answer)
    {
        Arm(m_alive, this);
    }
    // A timer is still pending at this point. Its lambda shares ownership of the flag, so it can
    // read false after this object is gone and return without touching self.
    ~BoxAnswerer() { *m_alive = false; }
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    std::vector<std::string> texts;

private:
    // Re-arms itself at each turn of the event loop instead of waiting for a signal, so it can
    // answer several boxes in a row. Static, with the flag passed along, because a call may come
    // after the object's end.
    static void Arm(std::shared_ptr<bool> alive, BoxAnswerer* self)
    {
        // A zero timer also fires in the nested loop that a modal box runs. That is what lets the
        // box be answered while the code that opened it is still blocked.
        QTimer::singleShot(0, [alive, self] {
            if (!*alive)
                return;
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // The text is taken before the click, which closes the box.
                self->texts.push_back(box->text().toStdString());
                // button() gives null for a standard button the box does not have, which leads to
                // the fallbacks. With the default OK, a box offering just Yes and No is answered
                // Yes.
                QAbstractButton* button = box->button(self->m_answer);
                if (!button)
                    button = box->button(QMessageBox::Yes);
                if (!button)
                    button = box->button(QMessageBox::Ok);
                if (button)
                    button->click();
            }
            Arm(alive, self);
        });
    }

    QMessageBox::StandardButton m_answer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The service's program: reports START_PENDING, then RUNNING unless held,
// keeps every control it receives and stops on the stop or shut-down.
struct Service {
    // Run's body waits on the service's own thread while the handler and the test come from
    // others. The lock covers the hold flags, stop, state and the list of controls.
    std::mutex lock;
    std::condition_variable changed;
    // Set before the start, it keeps the service at START_PENDING until Release() or a stop.
    bool holdStart = false;
    bool holdStop = false; // the stop control leaves it STOP_PENDING
    bool stop = false;
    std::vector<uint32_t> controls;
    scm::ServiceStatusHandle handle = 0;
    uint32_t state = scm::SERVICE_STOPPED;

    // The body returns once stop is set and does not report SERVICE_STOPPED itself; the tests see
    // that state from the layer after the return.
    void Run(scm::FakeServiceLayer& layer, const std::string& name)
    {
        layer.StartServiceCtrlDispatcher(name, [&] {
            handle = layer.RegisterServiceCtrlHandler(name, [&](uint32_t control) {
                std::lock_guard<std::mutex> g(lock);
                controls.push_back(control);
                if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN) {
                    // A stop control with holdStop set gives false, so the body keeps waiting and
                    // the state stays STOP_PENDING. A shut-down gives true whatever holdStop says.
                    stop = control == scm::SERVICE_CONTROL_SHUTDOWN || !holdStop;
                    Report(layer, scm::SERVICE_STOP_PENDING);
                } else {
                    // Any other control, such as 129, is answered with the state as it was, so a
                    // notice does not disturb a running service.
                    Report(layer, state);
                }
                changed.notify_all();
            });
            std::unique_lock<std::mutex> l(lock);
            // The same object serves several starts within one test, and stop is still true from
            // the last run. Without the reset the next start would end before RUNNING.
            stop = false;
            Report(layer, scm::SERVICE_START_PENDING);
            // The wait gives up the lock, so the handler can run during a held start. A stop that
            // arrives then ends the body without RUNNING having been reported.
            changed.wait(l, [&] { return !holdStart || stop; });
            if (!stop)
                Report(layer, scm::SERVICE_RUNNING);
            changed.wait(l, [&] { return stop; });
        });
    }
    // Called with the lock held, from the handler and from Run; it does not take the lock itself,
    // which would deadlock on a plain std::mutex.
    void Report(scm::FakeServiceLayer& layer, uint32_t newState)
    {
        state = newState;
        scm::Status status;
        status.currentState = newState;
        // The same controls are accepted in each state, START_PENDING included, so a held start
        // can still be stopped.
        status.controlsAccepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
        layer.SetServiceStatus(handle, status);
    }
    // Lets a held start go on to RUNNING. It leaves holdStop alone.
    void Release()
    {
        std::lock_guard<std::mutex> g(lock);
        holdStart = false;
        changed.notify_all();
    }
    // Returns a copy, so the caller can compare it while the handler may be adding to the
    // original.
    std::vector<uint32_t> Controls()
    {
        std::lock_guard<std::mutex> g(lock);
        return controls;
    }
};

// Links the two halves of the fake: the program is registered under this path and the service's
// configuration names the same path.
constexpr const char* kImage = "/opt/kvn/bin/kvsvrsvc";

class SvcMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before anything else, because widgets cannot be created without a QApplication.
        App();
        static int n = 0;
        // Process id and counter keep tests and parallel runs apart, as in "svcmgr test 4711-2".
        // The blanks in the name are needed: the View Log test checks that a path holding one
        // reaches the editor whole.
        m_base = fs::temp_directory_path() / ("svcmgr test " + std::to_string(::getpid()) + "-" + std::to_string(++n));
        // A folder left by an earlier process with the same id would bring its old keys and logs
        // into this test.
        fs::remove_all(m_base);
        for (const char* sub : {"bin", "logs", "pipes", "run"})
            fs::create_directories(m_base / sub);
        m_keys = std::make_unique<KeyStore>((m_base / "keys").string(), (m_base / "userkeys").string());
        // The installation's values come first, so that the ones set below replace them where both
        // write the same name.
        ASSERT_TRUE(svc::WriteInstallationKeys(*m_keys, m_base.string()));
        // Moves the service's log into the test's folder, where TearDown removes it.
        ASSERT_TRUE(m_keys->SetString(KeyRoot::Machine, svc::kParametersKey, "LogFileName",
                                      (m_base / "logs" / "kvsvc.log").string()));
        ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, svc::kEventSourceKey, "TypesSupported", 7));
        // The manager's own log at level State, so every line is there.
        ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, KVN_PRODUCT_KEY, "SvcMgrLogTraceLevel", 5));
        // The lambda refers to this fixture, so m_service has to outlive the layer's use of it;
        // the member order below sees to that.
        m_layer.SetProgram(kImage, [this](scm::FakeServiceLayer& layer, const std::string& name) {
            m_service.Run(layer, name);
        });
        uint32_t error = 0;
        auto manager = m_layer.OpenSCManager(true, error);
        scm::Config config;
        config.imagePath = kImage;
        // Demand start is what the tests expect to find as "manual" when the page opens.
        config.startType = scm::SERVICE_DEMAND_START;
        ASSERT_EQ(manager->CreateService(svc::kServiceName, config), scm::ERROR_OK);
    }

    void TearDown() override
    {
        // The manager goes first, then the log files, which do not belong to it and need their own
        // call, and last the folder they lie in.
        m_app.reset();
        CloseLogFiles();
        fs::remove_all(m_base);
    }

    // Starts the manager with these switches (no sheet run).
    bool Init(std::vector<std::string> switches = {})
    {
        // The new manager is built before the assignment destroys an old one. Two interactive
        // managers sharing the run folder would meet the second-start rule, so tests that call
        // Init again reset m_app first.
        m_app = std::make_unique<CKvnSvcMgrApp>(*m_keys, m_layer, (m_base / "run").string());
        svcmgr::SvcMgrContext& context = m_app->Context();
        context.baseDirectory = m_base.string();
        // The first poll comes with the next turn of the event loop; the
        // later ones only when a test takes the poll timer's step.
        context.startPauseMs = 0;
        // The context is filled in between construction and InitInstance, so the start already
        // works with the test's pauses and folder.
        context.stopPauseMs = 0;
        // An hour in milliseconds: longer than a test lasts, so PollNow() decides when a further
        // poll happens.
        context.pollPauseMs = 3600 * 1000;
        // A pause taken through this hook returns at once, so a batch run's polls cost no real
        // time.
        context.sleep = [](uint32_t) {};
        // InitInstance expects the program's name first, as in argv: {"-S"} becomes {"kvsvcmgr",
        // "-S"}.
        switches.insert(switches.begin(), "kvsvcmgr");
        return m_app->InitInstance(switches);
    }

    // Starts the manager and shows its sheet.
    void Show()
    {
        ASSERT_TRUE(Init());
        // Showing the sheet gives the Service page its window. The General page gets its own when
        // its tab is first chosen, which tests using it do themselves.
        Sheet().show();
        QApplication::processEvents();
        ASSERT_TRUE(Page().HasWindow());
    }

    // These three dereference without a check, so they may be used after a successful Init and
    // until m_app is reset. A start that was turned away has no sheet.
    CKvnSvcMgrPropertySheet& Sheet() { return *m_app->Sheet(); }
    CKvnSvcMgrSvcPropertyPage& Page() { return *m_app->ServicePage(); }
    CKvnSvcMgrGenPropertyPage& General() { return *m_app->GeneralPage(); }

    std::unique_ptr<scm::ServiceHandle> Open()
    {
        uint32_t error = 0;
        // Kept in a member so that the manager handle lives on while the caller uses the service
        // handle. The next Open() replaces it, so callers use the result at once and do not store
        // it.
        m_scm = m_layer.OpenSCManager(true, error);
        // Full access is asked for, so the tests call this while the fake's caller counts as an
        // administrator.
        return m_scm->OpenService(svc::kServiceName, scm::SERVICE_ALL_ACCESS, error);
    }

    // Asks the layer afresh at each call. It can therefore differ from Page().StatusText(), which
    // shows what the page last read.
    uint32_t State()
    {
        scm::Status status;
        Open()->QueryServiceStatus(status);
        return status.currentState;
    }

    // Starts the service behind the manager's back and waits for RUNNING.
    void StartService()
    {
        ASSERT_EQ(Open()->StartService(), scm::ERROR_OK);
        // A successful start call means just that the program was launched; RUNNING follows from
        // its own thread.
        ASSERT_TRUE(WaitUntil([&] { return State() == scm::SERVICE_RUNNING; }));
    }

    uint32_t Dword(const char* key, const char* name)
    {
        // No test expects this number, so a value that could not be read does not pass for a
        // stored one.
        uint32_t value = 0xDEAD;
        m_keys->GetDword(KeyRoot::Machine, key, name, value);
        return value;
    }

    // Reads the manager's own log, not the service's kvsvc.log, from the beginning each time. A
    // missing file gives an empty string.
    std::string Log() const
    {
        std::ifstream in(m_base / "logs" / "kvsvcmgr.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static size_t Count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping hits count too: "aa" is
        // found twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    fs::path m_base;
    std::unique_ptr<KeyStore> m_keys;
    // Members are destroyed in reverse order, so the layer goes before the service object that its
    // program refers to.
    Service m_service;
    scm::FakeServiceLayer m_layer;
    std::unique_ptr<scm::ServiceControlManager> m_scm;
    // Declared last and so destroyed first: the manager was given references to the key store and
    // the layer.
    std::unique_ptr<CKvnSvcMgrApp> m_app;
};

TEST_F(SvcMgrTest, ShowsTheServicesStateStartTypeLogFileAndValues)
{
    // Both values differ from what the installation leaves (1 and 0), so the page has to show what
    // is stored. They are set before Show() because the page reads them when it opens.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, svc::kParametersKey, "EventLogLevel", 4));
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, svc::kParametersKey, "PopupOff", 1));
    Show();
    EXPECT_EQ(Page().m_pStatus->text().toStdString(), "Stopped");
    EXPECT_TRUE(Page().m_pStart->isEnabled());
    EXPECT_FALSE(Page().m_pStop->isEnabled());
    EXPECT_TRUE(Page().m_pManualStart->isChecked());
    EXPECT_FALSE(Page().m_pAutoStart->isChecked());
    EXPECT_EQ(Page().m_pLogFile->text().toStdString(), (m_base / "logs" / "kvsvc.log").string());
    EXPECT_EQ(Page().m_pTraceLevel->currentText().toStdString(), "Error");
    EXPECT_EQ(Page().m_pRecycle->text().toStdString(), "7");
    EXPECT_EQ(Page().m_pMaxSize->text().toStdString(), "50");
    EXPECT_TRUE(Page().m_pActivate->isChecked());
    EXPECT_FALSE(Page().m_pAppend->isChecked());
    EXPECT_TRUE(Page().m_pPopupOff->isChecked());
    EXPECT_EQ(Page().m_pEventLevel->currentText().toStdString(), "Success Audit");
    EXPECT_EQ(Page().m_pShutdown->currentText().toStdString(), "Normal shutdown");
    EXPECT_EQ(Page().m_pRecovery->currentText().toStdString(), "Restart server");
    // Filling the controls from the stored values must not count as a change by the user.
    EXPECT_FALSE(Sheet().IsApplyEnabled());
    // The banner: 84 asterisks, ACP version 18.
    const std::string log = Log();
    EXPECT_NE(log.find(std::string(84, '*')), std::string::npos) << log;
    // Together with the check above, this fixes the longest run of asterisks at exactly 84.
    EXPECT_EQ(log.find(std::string(85, '*')), std::string::npos);
    EXPECT_NE(log.find("KORVANE ACP Communications Version:     18"), std::string::npos) << log;
    EXPECT_NE(log.find("KORVANE Service Manager ProductVersion: "), std::string::npos);
    EXPECT_GT(m_app->ProductVersionNumber(), 0);
}

TEST_F(SvcMgrTest, AboutShowsTheVersionBlocksProductVersionAndLegalNotice)
{
    Show();
    std::string version, legal;
    // Queued before the click, because the click does not return until the dialog is closed. The
    // timer fires inside the dialog's own loop and may use the locals by reference, since they
    // outlive that loop.
    QTimer::singleShot(0, [&] {
        if (auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            if (auto* label = about->findChild<QLabel*>("productVersion"))
                version = label->text().toStdString();
            if (auto* notice = about->findChild<QPlainTextEdit*>("legalNotice"))
                legal = notice->toPlainText().toStdString();
            // Ends the dialog's loop, which lets the click below return.
            about->accept();
        }
    });
    Sheet().m_pAbout->click();
    // Expected text comes from the same version block the program reads, so a new version number
    // needs no change here.
    EXPECT_EQ(version, *QueryVersionValue("StringFileInfo\\040904b0\\ProductVersion"));
    EXPECT_EQ(legal, *QueryVersionValue("StringFileInfo\\040904b0\\LegalCopyright"));
    EXPECT_TRUE(Sheet().isVisible());
}

TEST_F(SvcMgrTest, ApplyWritesTheValuesAndEventTypesAndNotifiesARunningServiceOnlyForLogValues)
{
    // Started before the sheet is shown, so the page reads "Started" as it opens and no polling is
    // involved.
    StartService();
    Show();
    ASSERT_EQ(Page().StatusText(), "Started");

    // A log value and the event level changed: everything written, 129 sent.
    Page().m_pEventLevel->setCurrentIndex(3);
    Page().m_pTraceLevel->setCurrentIndex(4);
    Page().m_pMaxSize->setText("120");
    Page().m_pAppend->click();
    ASSERT_TRUE(Sheet().IsApplyEnabled());
    Sheet().m_pApply->click();
    EXPECT_FALSE(Sheet().IsApplyEnabled());
    const struct {
        const char* name;
        uint32_t value;
    } stored[] = {{"LogTraceLevel", 4}, {"LogRecycleInterval", 7}, {"LogMaxSize", 120}, {"ActivateLogging", 1},
                  {"AppendLog", 1},     {"PopupOff", 0},         {"EventLogLevel", 3}, {"ShutdownOption", 0},
                  {"RecoveryOption", 1}};
    // The table also holds values nobody touched, such as LogRecycleInterval 7: Apply writes the
    // page's whole set, not just the changed fields.
    for (const auto& s : stored)
        EXPECT_EQ(Dword(svc::kParametersKey, s.name), s.value) << s.name;
    // Event level 3 goes with the types value 7; the next test has level 1 giving 1.
    EXPECT_EQ(Dword(svc::kEventSourceKey, "TypesSupported"), 7u);
    // Three log values changed, yet one notice is sent per Apply, not one per value.
    EXPECT_EQ(m_service.Controls(), std::vector<uint32_t>{129});

    // Only the recovery option: written, nothing sent.
    Page().m_pRecovery->setCurrentIndex(0);
    ASSERT_TRUE(Sheet().IsApplyEnabled());
    Sheet().m_pApply->click();
    EXPECT_EQ(Dword(svc::kParametersKey, "RecoveryOption"), 0u);
    // The list is the same as before, so this Apply added no control.
    EXPECT_EQ(m_service.Controls(), std::vector<uint32_t>{129});

    // A log value changed while the service is stopped: nothing sent.
    scm::Status status;
    // Stopped directly through the layer, so the page does not know of it until the refresh below.
    ASSERT_EQ(Open()->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
    ASSERT_TRUE(WaitUntil([&] { return State() == scm::SERVICE_STOPPED; }));
    Page().RefreshServiceStatus();
    ASSERT_EQ(Page().StatusText(), "Stopped");
    Page().m_pRecycle->setText("30");
    Sheet().m_pApply->click();
    EXPECT_EQ(Dword(svc::kParametersKey, "LogRecycleInterval"), 30u);
    // The stop in this list is the test's own; Apply added nothing after it.
    EXPECT_EQ(m_service.Controls(), (std::vector<uint32_t>{129, scm::SERVICE_CONTROL_STOP}));
    // The changes count as done once they are stored, even though there was no running service to
    // notify.
    EXPECT_FALSE(Page().ParametersChanged());
}

TEST_F(SvcMgrTest, ApplyOfOnlyTheStartTypeChangesItRewritesTheValuesAndSendsNothing)
{
    StartService();
    Show();
    // Changed behind the page: Apply writes the page's values back.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, svc::kParametersKey, "LogMaxSize", 99));
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, svc::kEventSourceKey, "TypesSupported", 31));
    Page().m_pAutoStart->click();
    ASSERT_TRUE(Sheet().IsApplyEnabled());
    Sheet().m_pApply->click();
    scm::Config config;
    ASSERT_EQ(Open()->QueryServiceConfig(config), scm::ERROR_OK);
    EXPECT_EQ(config.startType, static_cast<uint32_t>(scm::SERVICE_AUTO_START));
    // The page still held 50, so its write replaced the 99 set behind it.
    EXPECT_EQ(Dword(svc::kParametersKey, "LogMaxSize"), 50u);
    EXPECT_EQ(Dword(svc::kEventSourceKey, "TypesSupported"), 1u); // EventLogLevel 1
    // Whether to notify depends on what was changed on the page, not on what differs in the store:
    // LogMaxSize went from 99 to 50 here and still no 129 is sent.
    EXPECT_TRUE(m_service.Controls().empty());
}

TEST_F(SvcMgrTest, CancelAndOkWithApplyDisabledStoreNothingOkWithChangesStores)
{
    const struct {
        const char* name;
        bool change;
        bool ok; // OK, else Cancel
        uint32_t expected;
    } cases[] = {
        {"Cancel after changes", true, false, 50},
        {"OK with Apply disabled", false, true, 50},
        {"OK after changes", true, true, 321},
    };
    // Each round starts a manager of its own, because OK and Cancel both close the sheet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Show();
        // Changed behind the page, so a store would show.
        ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, svc::kParametersKey, "LogMaxSize", 50));
        if (c.change) {
            Page().m_pMaxSize->setText("321");
            General().m_pTraceLevel->setCurrentIndex(3);
        }
        (c.ok ? Sheet().m_pOk : Sheet().m_pCancel)->click();
        EXPECT_FALSE(Sheet().isVisible());
        EXPECT_EQ(Dword(svc::kParametersKey, "LogMaxSize"), c.expected);
        // The General page was never shown: its values stay unstored.
        EXPECT_EQ(Dword(KVN_PRODUCT_KEY, "SvcMgrLogTraceLevel"), 5u);
        // The old manager must be gone before the next Show(): while it lives in the same run
        // folder, another interactive start ends at once and Init() returns false.
        m_app.reset();
        CloseLogFiles();
    }
}

TEST_F(SvcMgrTest, ADisabledServiceShowsNeitherStartTypeChoosingOneSetsIt)
{
    const struct {
        bool automatic;
        uint32_t expected;
    } cases[] = {{true, scm::SERVICE_AUTO_START}, {false, scm::SERVICE_DEMAND_START}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Set again in each round, since the round before left the service with the start type it
        // chose.
        ASSERT_EQ(Open()->ChangeServiceConfig(scm::SERVICE_DISABLED), scm::ERROR_OK);
        Show();
        EXPECT_FALSE(Page().m_pAutoStart->isChecked());
        EXPECT_FALSE(Page().m_pManualStart->isChecked());
        EXPECT_NE(Log().find("Start type for KORVANE Service is Disabled."), std::string::npos);
        (c.automatic ? Page().m_pAutoStart : Page().m_pManualStart)->click();
        // With neither button checked, choosing either one is a change, manual start included.
        ASSERT_TRUE(Sheet().IsApplyEnabled());
        Sheet().m_pApply->click();
        scm::Config config;
        ASSERT_EQ(Open()->QueryServiceConfig(config), scm::ERROR_OK);
        EXPECT_EQ(config.startType, c.expected);
        m_app.reset();
        CloseLogFiles();
    }
}

TEST_F(SvcMgrTest, StartAndStopPollAsTimerStepsUntilTheServiceGetsThere)
{
    Show();
    Page().m_pStart->click();
    // Both buttons are off while a start is under way, so no second request can be made before the
    // first is settled.
    EXPECT_FALSE(Page().m_pStart->isEnabled());
    EXPECT_FALSE(Page().m_pStop->isEnabled());
    EXPECT_TRUE(Page().IsPolling()); // the window stays live meanwhile
    ASSERT_TRUE(WaitUntil([&] { return State() == scm::SERVICE_RUNNING; }));
    // The first poll may already have run inside WaitUntil, which processes events. If it came
    // after RUNNING, polling is over; if it came before, the next poll is an hour away and is
    // taken by hand.
    if (Page().IsPolling())
        Page().PollNow();
    EXPECT_FALSE(Page().IsPolling());
    EXPECT_EQ(Page().StatusText(), "Started");
    EXPECT_FALSE(Page().m_pStart->isEnabled());
    EXPECT_TRUE(Page().m_pStop->isEnabled());
    EXPECT_NE(Log().find("Successfully started the KORVANE Service"), std::string::npos);

    // Stop asks first: No leaves it running, Yes stops it.
    {
        BoxAnswerer no(QMessageBox::No);
        // The question is modal, so the click returns after it has been answered and the texts can
        // be checked right away.
        Page().m_pStop->click();
        ASSERT_EQ(no.texts, std::vector<std::string>{"Are you sure you want to stop the Velmar KORVANE Service?"});
    }
    // After No the page must not have begun to poll for a stop nobody asked for.
    EXPECT_FALSE(Page().IsPolling());
    EXPECT_EQ(State(), static_cast<uint32_t>(scm::SERVICE_RUNNING));
    {
        BoxAnswerer yes(QMessageBox::Yes);
        Page().m_pStop->click();
        // One box in all: the question. Success is told by the status and the log, not by a second
        // box.
        ASSERT_EQ(yes.texts.size(), 1u);
    }
    ASSERT_TRUE(WaitUntil([&] { return State() == scm::SERVICE_STOPPED; }));
    if (Page().IsPolling())
        Page().PollNow();
    EXPECT_FALSE(Page().IsPolling());
    EXPECT_EQ(Page().StatusText(), "Stopped");
    EXPECT_TRUE(Page().m_pStart->isEnabled());
    EXPECT_FALSE(Page().m_pStop->isEnabled());
    EXPECT_NE(Log().find("Successfully stopped the KORVANE Service"), std::string::npos);
}

TEST_F(SvcMgrTest, AStartThatNeverReachesRunningLeavesPollingAfterTenPollsTheTimerShowsTheLaterState)
{
    // No lock is needed yet, since the service's thread does not exist before the start.
    m_service.holdStart = true;
    Show();
    Page().m_pStart->click();
    // Twenty is just a bound that keeps the test from hanging; the log below must show that ten
    // polls were made.
    for (int step = 0; step < 20 && Page().IsPolling(); ++step)
        Page().PollNow();
    EXPECT_FALSE(Page().IsPolling());
    EXPECT_EQ(Count(Log(), "Start pending for the KORVANE Service"), 10u) << Log();
    // When the polls run out the page keeps showing the last state it read and does not call the
    // start failed.
    EXPECT_EQ(Page().StatusText(), "Start Pending");
    m_service.Release();
    ASSERT_TRUE(WaitUntil([&] { return State() == scm::SERVICE_RUNNING; }));
    // The service reached RUNNING after polling had ended, so it takes a status refresh for the
    // page to notice.
    Page().RefreshServiceStatus(); // the status timer's step
    EXPECT_EQ(Page().StatusText(), "Started");
    EXPECT_TRUE(Page().m_pStop->isEnabled());
}

TEST_F(SvcMgrTest, StartOnARunningServiceSaysSoAndAsksTheServerWindowForward)
{
    // The service's server listens in the pipe folder its environment names.
    const fs::path pipes = m_base / "server pipes";
    fs::create_directories(pipes);
    // The variable is set in the service's key, not in this process, so the manager has to look it
    // up there to find the server's folder.
    ASSERT_TRUE(m_keys->SetString(KeyRoot::Machine, svc::kServiceKey, "Environment",
                                  "KVN_PIPE_DIR=" + pipes.string() + "\n"));
    QLocalServer server;
    // Given an absolute path, QLocalServer listens at exactly that place and not in the system's
    // temporary folder.
    ASSERT_TRUE(server.listen(QString::fromStdString((pipes / "KvnServerClass").string())));
    QByteArray request;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, [&request, socket] { request += socket->readAll(); });
    });
    StartService();
    Show();
    // Called directly, because the Start button is disabled while the service runs.
    Page().StartKvnService();
    EXPECT_EQ(Page().StatusText(), "Started");
    // The request may arrive in pieces, so the wait is for its closing newline. The exact
    // comparison that follows also rules out a second request.
    ASSERT_TRUE(WaitUntil([&] { return request.contains("\n"); }));
    EXPECT_EQ(request.toStdString(), "activate\n");
    const std::string log = Log();
    EXPECT_NE(log.find("The KORVANE Service is already started."), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully set the KORVANE Server mainframe as the foreground window."), std::string::npos);
}

TEST_F(SvcMgrTest, ANonAdministratorSeesTheStatusAndGetsTheAuthorityBoxes)
{
    StartService();
    // Switched after StartService(), which needs full access to the service.
    m_layer.SetCallerIsAdministrator(false);
    Show();
    EXPECT_EQ(Page().StatusText(), "Started");
    EXPECT_FALSE(Page().IsAdmin());
    EXPECT_FALSE(Page().m_pTraceLevel->isEnabled());
    EXPECT_FALSE(Page().m_pAutoStart->isEnabled());
    // Start and stop stay on offer to a non-administrator; the refusal comes when one of them is
    // tried.
    EXPECT_TRUE(Page().m_pStart->isEnabled() || Page().m_pStop->isEnabled());
    {
        // The default OK suits the refusals. The stop question gets Yes when it has no OK button,
        // and so goes on to its refusal.
        BoxAnswerer ok;
        Page().StartKvnService();
        Page().OnSvcStopButton(); // the question, then the refusal
        // The fields are disabled and cannot be changed, so Apply is enabled by hand to reach its
        // refusal.
        Sheet().SetModified(true);
        Sheet().m_pApply->click();
        // The whole list is compared, so the order counts and an extra box would fail the test.
        EXPECT_EQ(ok.texts, (std::vector<std::string>{
                                "You do not have sufficient authority to start the KORVANE Service.",
                                "Are you sure you want to stop the Velmar KORVANE Service?",
                                "You do not have sufficient authority to stop the KORVANE Service.",
                                "You do not have sufficient authority to change the KORVANE Service event logging "
                                "options."}));
    }
    EXPECT_NE(Log().find("Service manager registry open failed. nRet: 5"), std::string::npos); // no box
    // State() opens the service with full access, so the right is given back before the check that
    // the refused stop left it running.
    m_layer.SetCallerIsAdministrator(true);
    EXPECT_EQ(State(), static_cast<uint32_t>(scm::SERVICE_RUNNING));
}

TEST_F(SvcMgrTest, GeneralPageClearingActivateWritesTheLastLineAndStopsTheLog)
{
    Show();
    // The General page has no window until its tab is chosen and the events are processed.
    Sheet().m_pTabs->setCurrentIndex(1);
    QApplication::processEvents();
    ASSERT_TRUE(General().HasWindow());
    EXPECT_EQ(General().m_pLogFile->text().toStdString(), (m_base / "logs" / "kvsvcmgr.log").string());
    EXPECT_TRUE(General().m_pActivate->isChecked());
    EXPECT_EQ(General().m_pTraceLevel->currentText().toStdString(), "State");

    // Sizes out of the log's range are stored as entered; the log keeps its size.
    for (const char* size : {"0", "600"}) {
        General().m_pMaxSize->setText(size);
        Sheet().m_pApply->click();
        // The key holds the number as typed, 0 or 600, while the open log stays at 50.
        EXPECT_EQ(Dword(KVN_PRODUCT_KEY, "SvcMgrLogMaxSize"), static_cast<uint32_t>(std::stoi(size)));
        EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 50);
    }
    General().m_pMaxSize->setText("12");
    Sheet().m_pApply->click();
    // A size within the range reaches the open log at once, without a restart of the manager.
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 12);

    General().m_pActivate->click();
    Sheet().m_pApply->click();
    EXPECT_EQ(Dword(KVN_PRODUCT_KEY, "SvcMgrActivateLogging"), 0u);
    std::string log = Log();
    // Trailing newlines are dropped so that the text after the last remaining one is the last
    // line. With no newline at all, rfind gives npos, npos + 1 wraps to 0 and the whole text is
    // taken.
    while (!log.empty() && log.back() == '\n')
        log.pop_back();
    EXPECT_NE(log.substr(log.rfind('\n') + 1).find("KORVANE Service Manager logging is not active."),
              std::string::npos)
        << log;
    const size_t size = log.size();
    Page().RefreshServiceStatus();
    // Nothing has changed since the last Apply, so the button is enabled by force to make the
    // manager do work that it might log.
    Sheet().m_pApply->setEnabled(true);
    Sheet().m_pApply->click();
    std::string after = Log();
    while (!after.empty() && after.back() == '\n')
        after.pop_back();
    // Both texts were trimmed in the same way, so equal sizes mean that no line was added.
    EXPECT_EQ(after.size(), size) << "the stopped log was written to";
}

TEST_F(SvcMgrTest, WithoutTheCurrentVersionKeyTheBoxShowsAndTheDefaultsAreUsed)
{
    // This also removes the trace level 5 from SetUp, which is why the default 1 is expected
    // below.
    ASSERT_TRUE(m_keys->DeleteKey(KeyRoot::Machine, KVN_PRODUCT_KEY));
    std::vector<std::string> texts;
    // The box runs before any window: answered like the others.
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            texts.push_back(box->text().toStdString());
            box->accept();
        }
    });
    // The box runs inside this call. Without the timer queued above, Init would wait in it for
    // good.
    ASSERT_TRUE(Init());
    EXPECT_EQ(texts, std::vector<std::string>{"KORVANE Service Manager registry open failed, rc: 2"});
    const svcmgr::SvcMgrLogValues& values = General().Values();
    EXPECT_EQ(values.traceLevel, 1u);
    EXPECT_EQ(values.recycleInterval, 7u);
    EXPECT_EQ(values.maxSize, 50u);
    EXPECT_EQ(values.activateLogging, 1u);
    EXPECT_EQ(values.appendLog, 0u);
    EXPECT_NE(Log().find("KORVANE Service Manager ProductVersion"), std::string::npos); // logging on by default
}

TEST_F(SvcMgrTest, BatchRunsStartOrStopWithoutWindowOrBox)
{
    // With the key gone an interactive start would open a box, so each round also shows that a
    // batch run opens none.
    ASSERT_TRUE(m_keys->DeleteKey(KeyRoot::Machine, KVN_PRODUCT_KEY));
    const struct {
        std::vector<std::string> switches;
        uint32_t before;
        uint32_t after;
    } cases[] = {
        {{"-S"}, scm::SERVICE_STOPPED, scm::SERVICE_RUNNING},
        {{"-P"}, scm::SERVICE_RUNNING, scm::SERVICE_STOPPED},
        {{"-S", "-P"}, scm::SERVICE_RUNNING, scm::SERVICE_STOPPED},
        {{"-B"}, scm::SERVICE_STOPPED, scm::SERVICE_STOPPED},
        {{"-B"}, scm::SERVICE_RUNNING, scm::SERVICE_RUNNING},
    };
    // The third case gives both switches: the service ends stopped, so -P decides. -B alone leaves
    // either state as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.switches));
        // The service is moved only when it is not yet in the state wanted, so a running one is
        // not started twice and a stopped one gets no stop control.
        if (c.before == scm::SERVICE_RUNNING && State() != scm::SERVICE_RUNNING)
            StartService();
        if (c.before == scm::SERVICE_STOPPED && State() != scm::SERVICE_STOPPED) {
            scm::Status status;
            ASSERT_EQ(Open()->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
            ASSERT_TRUE(WaitUntil([&] { return State() == scm::SERVICE_STOPPED; }));
        }
        // A box would never be answered here: a batch run shows none.
        ASSERT_TRUE(Init(c.switches));
        EXPECT_TRUE(m_app->CommandLine().m_bBatch);
        m_app->Run();
        EXPECT_FALSE(Sheet().isVisible());
        // Run() may return shortly before the service's thread gets there, so the end state is
        // waited for.
        EXPECT_TRUE(WaitUntil([&] { return State() == c.after; })) << State();
        EXPECT_FALSE(Page().HasWindow());
        // The box's text went to the log instead.
        EXPECT_NE(Log().find("KORVANE Service Manager registry open failed, rc: 2"), std::string::npos);
        m_app.reset();
        CloseLogFiles();
    }
}

// Parameters whose values file does not load are neither shown nor started
// on: a batch start says why naming the file they are kept in, leaves the
// service stopped (the program ends with 1), and the log names the file
// once; the sheet says the same in a box.
TEST_F(SvcMgrTest, DamagedParametersRefuseABatchStartAndAreNamed)
{
    // The key store keeps a key as a folder of the same path below its root, with the values in a
    // file named "values".
    const fs::path folder =
        m_base / "keys" / "SYSTEM" / "CurrentControlSet" / "Services" / "KVN_Primary" / "Parameters";
    // The unnamed stream is closed at the end of this statement, so the damaged text is on disk
    // before the manager starts.
    std::ofstream(folder / "values", std::ios::binary | std::ios::trunc) << "not a values file";
    const std::string kept = (folder / ".values.damaged").string();
    ASSERT_TRUE(Init({"-S"}));
    m_app->Run();
    EXPECT_EQ(State(), scm::SERVICE_STOPPED);
    EXPECT_EQ(m_app->Context().batchFailure,
              "The KORVANE Service was not started: its parameters do not load (the damaged file is kept as " + kept +
                  ").");
    EXPECT_EQ(Count(Log(), "A key's values file does not load: it is kept as " + kept), 1u) << Log();
    EXPECT_TRUE(fs::exists(kept));
    // The damaged file is moved, not copied, so the key has no values file from here on.
    EXPECT_FALSE(fs::exists(folder / "values"));
    m_app.reset();
    CloseLogFiles();

    // Created before Init, so it answers the box whether that opens during the start or in a later
    // turn of the loop. By now just the kept file is left, and it alone must bring the box up.
    BoxAnswerer answer;
    ASSERT_TRUE(Init());
    ASSERT_TRUE(WaitUntil([&] { return !answer.texts.empty(); }));
    EXPECT_EQ(answer.texts[0], "The KORVANE Service's parameters do not load: the damaged file is kept as " + kept +
                                   ". Remove it, then set the parameters again and Apply them.");
}

// A batch stop that leaves the service still stopping when its polls end
// says so and fails: a script is never told a stop succeeded that did not.
TEST_F(SvcMgrTest, ABatchStopLeftStopPendingSaysWhyAndFails)
{
    // An ASSERT inside a helper ends the helper, not the test; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(StartService());
    {
        // The service's thread is already running and its handler reads the flag, so it is set
        // under the lock.
        std::lock_guard<std::mutex> g(m_service.lock);
        m_service.holdStop = true;
    }
    ASSERT_TRUE(Init({"-P"}));
    m_app->Run();
    EXPECT_EQ(State(), scm::SERVICE_STOP_PENDING);
    const std::string why = "The KORVANE Service did not report that it stopped: it is still STOP_PENDING.";
    EXPECT_EQ(m_app->Context().batchFailure, why);
    EXPECT_NE(Log().find(why), std::string::npos) << Log();
    // One log line for each poll, so the count shows that the stop was given its full number of
    // polls.
    EXPECT_EQ(Count(Log(), "Stop pending for the KORVANE Service"), static_cast<size_t>(CKvnSvcMgrSvcPropertyPage::kStopPolls));
}

TEST_F(SvcMgrTest, ASecondInteractiveStartActivatesTheFirstAndEnds)
{
    Show();
    // Built here and not through Init(), which would replace the first manager. Sharing its run
    // folder is what lets the two find each other.
    CKvnSvcMgrApp second(*m_keys, m_layer, (m_base / "run").string());
    second.Context().baseDirectory = m_base.string();
    EXPECT_FALSE(second.InitInstance({"kvsvcmgr"}));
    EXPECT_EQ(second.Sheet(), nullptr);
    // The first manager handles the request in its own event loop, which WaitUntil keeps turning.
    ASSERT_TRUE(WaitUntil(
        [&] { return Log().find("Activation requested by another start") != std::string::npos; }));
    // A batch run takes no part in the rule.
    CKvnSvcMgrApp batch(*m_keys, m_layer, (m_base / "run").string());
    batch.Context().baseDirectory = m_base.string();
    // The first manager is still running in the same run folder here, and the batch start is
    // accepted all the same.
    EXPECT_TRUE(batch.InitInstance({"kvsvcmgr", "-B"}));
}

TEST_F(SvcMgrTest, ViewLogOpensTheLogPathAsOneArgumentInTheEditor)
{
    // $EDITOR is split at blanks: the script's own path has none.
    const fs::path script = fs::temp_directory_path() / ("svcmgr-editor-" + std::to_string(::getpid()) + ".sh");
    const fs::path record = m_base / "editor-args";
    // The script prints each argument in brackets: a path split at its blank would give two pairs
    // instead of one. It writes to a temporary name and renames it, so the waiting test cannot
    // read a half-written record.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << record.string()
                          << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // A null QByteArray means the variable was not set, an empty one that it was set to nothing.
    // The restoring code at the end keeps the two apart.
    const QByteArray oldVisual = qgetenv("VISUAL"), oldEditor = qgetenv("EDITOR");
    // By convention VISUAL is preferred to EDITOR, so a value from the user's environment could
    // start another editor.
    qunsetenv("VISUAL");
    qputenv("EDITOR", QByteArray::fromStdString(script.string()));
    Show();
    // Chosen before the table is filled, because the table takes the General page's button, which
    // needs the page's window.
    Sheet().m_pTabs->setCurrentIndex(1);
    QApplication::processEvents();
    const struct {
        QPushButton* button;
        fs::path expected;
    } cases[] = {
        {General().m_pViewLog, m_base / "logs" / "kvsvcmgr.log"},
        {Page().m_pViewLog, m_base / "logs" / "kvsvc.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The record of the round before would satisfy the wait at once.
        fs::remove(record);
        ASSERT_NE(c.expected.string().find(' '), std::string::npos); // the base folder holds a blank
        c.button->click();
        // The editor is a separate process that finishes in its own time.
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }));
        std::ifstream in(record);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, "[" + c.expected.string() + "]");
    }
    if (oldVisual.isNull())
        qunsetenv("VISUAL");
    else
        qputenv("VISUAL", oldVisual);
    if (oldEditor.isNull())
        qunsetenv("EDITOR");
    else
        qputenv("EDITOR", oldEditor);
    fs::remove(script);
}

// The manager's help, read from the help folder beside the test's folder as
// the program reads it beside its own.
TEST_F(SvcMgrTest, HelpButtonsOpenTheContentsAndTheNextClicksHelp)
{
    Show();
    CKvnHelp* help = m_app->Help();
    ASSERT_TRUE(help);
    ASSERT_EQ(help->Error(), "");
    auto* topics = Sheet().findChild<QToolButton*>("1054");
    auto* context = Sheet().findChild<QToolButton*>("1053");
    ASSERT_TRUE(topics && context);
    // Both at the top right, TopcHelp 24 pixels left of CntxHelp.
    EXPECT_EQ(context->geometry(), QRect(Sheet().width() - 26, 2, 20, 20));
    // In a sheet 400 pixels wide CntxHelp starts at 374 and TopcHelp at 350. Both are laid out
    // from the right edge.
    EXPECT_EQ(topics->x(), context->x() - 24);

    topics->click();
    ASSERT_TRUE(help->Window());
    EXPECT_TRUE(help->Window()->isVisible());
    EXPECT_EQ(help->Window()->CurrentAnchor(), "contents");

    // CntxHelp, then a click on a field: the field's topic, and the field
    // itself is not clicked.
    context->click();
    EXPECT_TRUE(help->InContextHelpMode());
    const QPointF at = Page().m_pActivate->rect().center();
    QMouseEvent press(QEvent::MouseButtonPress, at, Page().m_pActivate->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // Delivered straight to the field and handled before the call returns, so the help must step
    // in before the check box sees the press.
    QApplication::sendEvent(Page().m_pActivate, &press);
    // An anchor is made of the page's number and the control's: 182 for the Service page here, 183
    // for the General page below.
    EXPECT_EQ(help->PopupAnchor(), "ctl-182-1007");
    // A check box that had been toggled would have enabled Apply.
    EXPECT_FALSE(Sheet().IsApplyEnabled());
    // "What's This?" starts the same mode; F1 on a field shows its topic.
    Sheet().m_pWhatsThis->click();
    EXPECT_TRUE(help->InContextHelpMode());
    // The mode is left first, so that F1 is tried in the ordinary state.
    help->LeaveContextHelpMode();
    Sheet().m_pTabs->setCurrentIndex(1);
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(General().m_pRecycle, &f1);
    EXPECT_EQ(help->PopupAnchor(), "ctl-183-1003");
}

TEST_F(SvcMgrTest, EveryControlOfBothPagesHasATopic)
{
    Show();
    ASSERT_TRUE(m_app->Help());
    const QWidget* const pages[] = {&Page(), &General()};
    // A control added to a page needs its count raised here as well as a topic in the help file.
    const size_t controls[] = {16, 7};
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint32_t> ids = kvn_test::HelpIdsOf(pages[i]);
        // The page has an id of its own, so 17 and 8 ids are expected.
        EXPECT_EQ(ids.size(), controls[i] + 1); // the page and its controls
        EXPECT_EQ(kvn_test::MissingTopics(m_app->Help()->File(), ids), "");
    }
    // The ids the pages answer with: 0x80000000 + page template x 65536 + control.
    const std::vector<uint32_t> service = kvn_test::HelpIdsOf(&Page());
    // Worked out, the id is 0x80B60417: 182 is 0xB6 in the upper half and 1047 is 0x417 in the
    // lower. The u suffix keeps the sum unsigned, as the ids are.
    EXPECT_NE(std::find(service.begin(), service.end(), 0x80000000u + 182 * 65536 + 1047), service.end());
}

} // namespace
