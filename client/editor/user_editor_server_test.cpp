// A user added through the Users page, written to the server's kvuser.dat
// by the configuration writer, logs on to a kvserver started over that file
// with the password typed into the editor; the password reaches neither
// log.
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/user_dlgs.h"
#include "client/editor/user_pages.h"
#include "client/ui/client_ui_test_support.h"
#include "config/server_config_files.h"
#include "config/user_cfg.h"
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Needed only to write the starter configuration; the client logs on as the user added through the
// editor, with the other password.
constexpr const char* kAdminPassword = "Starter-Admin-9";
constexpr const char* kNewUser = "EDITED";
// The last two checks search both logs for this as a plain substring, so it has to stay a text
// that no ordinary log line would contain.
constexpr const char* kNewPassword = "Editor-Typed-7";

// Fills the user dialog once it is the active modal window.
void FillUserDialogWhenShown()
{
    // The caller's OnCommand does not return until the dialog closes, so the filling is armed
    // beforehand and runs from a timer inside the dialog's own event loop, looking again every 5
    // ms.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        // The cast gives null while there is no modal window or while it is of another type; the
        // timer then simply tries again at its next tick.
        auto* dialog = dynamic_cast<CUserDlg*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before the fields are touched so that a later tick cannot fill the dialog twice.
        // The timer is deleted later, not here, because its own signal is still running.
        timer->stop();
        timer->deleteLater();
        dialog->UserIdEdit()->setText(kNewUser);
        dialog->PasswordEdit()->setText(kNewPassword);
        dialog->ConfirmEdit()->setText(kNewPassword);
        dialog->GroupList()->setCurrentText(kvn::kStarterAdminGroup);
        QPushButton* ok = dialog->findChild<QPushButton*>("1");
        // The click is posted, so the dialog closes after this handler has returned. With ok as
        // context object, the click is dropped if the button is destroyed first.
        QTimer::singleShot(0, ok, [ok] { ok->click(); });
    });
    timer->start();
}

// Returns the child's pid, which the caller has to reap, or -1 when the fork fails. In the child
// the function does not return: it ends in execve or _exit.
pid_t StartClient(const fs::path& base, const fs::path& program, int port)
{
    // This is the client's whole environment, since execve passes nothing else on. The password
    // travels here and so stays off the command line.
    const std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + base.string(),
        "QT_QPA_PLATFORM=offscreen",
        "XDG_RUNTIME_DIR=" + (base / "run").string(),
        "XDG_CONFIG_HOME=" + (base / "xdg").string(),
        "LSAN_OPTIONS=suppressions=" + (base / "lsan.supp").string(),
        std::string("KVCLIENT_PASSWORD=") + kNewPassword,
    };
    const std::vector<std::string> args = {program.string(), std::string("-C") + kNewUser, "-H127.0.0.1",
                                           "-O" + std::to_string(port)};
    const std::string out = (base / "stdout").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Exit code 126 marks a missing working directory and 127 a failed execve. _exit is used
        // so that the child does not run the test process's exit handlers.
        if (::chdir((base / "bin").c_str()) != 0)
            ::_exit(126);
        // Opened after the chdir, so a relative path would end up below bin. Standard output and
        // standard error share this one file.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // The pointers refer to the strings held by env, which live until execve replaces the
        // process. The list must end in a null pointer, as must argv.
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

class UserEditorServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        // The pid keeps two test processes running at once apart; a tree left by an earlier run
        // with the same pid is removed first.
        m_base = fs::temp_directory_path() / ("kvn-user-editor-" + std::to_string(::getpid()));
        fs::remove_all(m_base);
    }
    void TearDown() override
    {
        // The guard matters beyond skipping a client that was not started: kill with pid -1 would
        // signal every process the user may signal.
        if (m_client > 0) {
            ::kill(m_client, SIGKILL);
            ::waitpid(m_client, nullptr, 0);
        }
        if (m_server > 0) {
            kvntest::StopProgram(m_server, std::chrono::seconds(60));
            kvntest::KillProgram(m_server);
        }
        // The counter and the flags are shared by the whole process and were set by the add, so
        // they are cleared for whatever test runs next.
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        if (!m_base.empty() && !::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    fs::path m_base;
    pid_t m_server = -1;
    pid_t m_client = -1;
};

} // namespace

TEST_F(UserEditorServerTest, UserAddedInEditorLogsOn)
{
    const fs::path serverBase = m_base / "server";
    const fs::path program = kvntest::MakeBaseTree(serverBase, "leak:libfontconfig\n", KVSERVER_PATH);
    const fs::path config = serverBase / "config";
    const int collector = mctest::FreePort();
    int port = mctest::FreePort();
    // The first port is not held while the second is drawn, so both calls may give the same
    // number; the draw is repeated until they differ.
    while (port == collector)
        port = mctest::FreePort();
    std::string error;
    ASSERT_TRUE(kvn::WriteStarterConfiguration(config.string(), kAdminPassword, static_cast<uint32_t>(collector), error,
                                               static_cast<uint32_t>(port)))
        << error;

    // The editor's road: the loaded file is the active user configuration,
    // the Users page adds to it, the writer stores it.
    const std::string userFile = (config / kvn::kUserConfigFileName).string();
    {
        kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(userFile);
        auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
        ASSERT_NE(users, nullptr) << loaded.detail;
        // The page is given no configuration, so it has to find the registered one. Were another
        // object registered, the add would miss the one saved below.
        ASSERT_EQ(CUserCfg::GetRegistered(), users);
        CAllUsersDlg page;
        page.EnsureInit();
        FillUserDialogWhenShown();
        page.OnCommand(CConfigListPage::ID_PM_ADD);
        ASSERT_GE(users->FindUserById(kNewUser), 0);
        EXPECT_TRUE(ServerConfigChangedFlags().m_bUsersChanged);
        const int admins = users->FindGroupByName(kvn::kStarterAdminGroup);
        // A negative index means not found and would turn into a huge one in the cast below.
        ASSERT_GE(admins, 0);
        const auto& members = users->m_arrGroups[static_cast<size_t>(admins)].m_lstMembers;
        EXPECT_EQ(std::count(members.begin(), members.end(), kNewUser), 1);
        ASSERT_TRUE(kvn::SaveUserConfigFile(userFile, *users).ok());
    }

    // Started after the save, because the server takes its users from the file on disk.
    m_server = kvntest::StartProgram(program, serverBase / "bin", kvntest::BaseTreeEnvironment(serverBase),
                                     serverBase / "stdout", true);
    const fs::path serverLog = serverBase / "logs" / "kvserver.log";
    ASSERT_TRUE(kvntest::WaitForFileText(serverLog, "*****  KORVANE Server Initialization Successful  *****",
                                         std::chrono::seconds(90)))
        << kvntest::ReadWholeFile(serverLog);

    const fs::path clientBase = m_base / "client";
    for (const char* sub : {"bin", "config", "logs", "temp", "run", "xdg"})
        fs::create_directories(clientBase / sub);
    fs::permissions(clientBase / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(clientBase / "lsan.supp") << "leak:libfontconfig\n";
    const fs::path client = clientBase / "bin" / "kvclient";
    fs::copy_file(KVCLIENT_PATH, client);
    m_client = StartClient(clientBase, client, port);
    const fs::path clientLog = clientBase / "logs" / "kvclient.log";
    ASSERT_TRUE(kvntest::WaitForFileText(clientLog, std::string("Logon successful to Server 127.0.0.1 (User ID ") + kNewUser + ")",
                                         std::chrono::seconds(90)))
        << kvntest::ReadWholeFile(clientLog) << kvntest::ReadWholeFile(serverLog);
    ::kill(m_client, SIGTERM);
    // Waiting for the exit first means that lines the client writes while shutting down are
    // searched for the password too.
    EXPECT_EQ(kvntest::WaitExit(m_client, std::chrono::seconds(60)), 0);
    EXPECT_EQ(kvntest::ReadWholeFile(clientLog).find(kNewPassword), std::string::npos);
    EXPECT_EQ(kvntest::ReadWholeFile(serverLog).find(kNewPassword), std::string::npos);
}
