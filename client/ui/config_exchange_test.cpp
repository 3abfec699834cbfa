// The configuration exchange of the main window over a test link: the
// requests it sends, the responses it takes or ignores, the server sheet's
// outcomes and what goes back, refusals, the wait for files given up and
// the end of the session during the sheet.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_file.h"
#include "basui/ui/kvn_msg_box.h"
#include "client/client_catalogue.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/config_exchange_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "config/file_image.h"
#include "config/host_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/usage_tables.h"
#include "config/user_cfg.h"
#include "log/log_test_dir.h"
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// One file-transfer message the window handed to the link.
struct Sent {
    // The message type; it decides which of the fields below are filled. A request has a destPath
    // but no status or file, a response may have all three.
    uint32_t id;
    uint32_t hAcp;
    uint32_t kind;
    uint32_t status;
    std::string destPath;
    // A copy of the bytes, since the message they come from is released as soon as it is recorded.
    std::vector<uint8_t> file;
};

// Takes the place of the server's end of the link: it accepts each extended message, keeps its
// contents as a Sent and reports success. Tests then read m_sent for the requests and Responses()
// for what went back.
class CConfigLink : public CRecordingHandler {
public:
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        // The message's lparam holds the kind of file: 1 is the user file, 2 the server file.
        Sent s{messageId, message->hAcp, message->lparam, 0, {}, {}};
        // The id tells which class the buffer really is, so the casts are valid only inside these
        // branches. Any other message is recorded with an empty path and file.
        if (messageId == ACP_REQUEST_FILETRANSFER) {
            s.destPath = static_cast<CAcpFileRequest*>(message)->GetDestPath();
        } else if (messageId == ACP_RESPONSE_FILETRANSFER) {
            auto* r = static_cast<CAcpFileResponse*>(message);
            s.status = r->GetStatus();
            s.destPath = r->GetDestPath();
            const auto file = r->GetFile();
            s.file.assign(file.begin(), file.end());
        }
        m_sent.push_back(std::move(s));
        // Released only after s holds its own copies; GetFile's bytes must not be read past this
        // point.
        message->Release(1);
        return true;
    }
    // Keeps the sending order, so a test can expect the user file at index 0 and the server file
    // at index 1.
    std::vector<Sent> Responses() const
    {
        std::vector<Sent> out;
        for (const Sent& s : m_sent)
            if (s.id == ACP_RESPONSE_FILETRANSFER)
                out.push_back(s);
        return out;
    }
    // Grows over the whole test. Tests that run several exchanges in a loop clear it at the start
    // of each pass, or the counts would add up.
    std::vector<Sent> m_sent;
};

// The driver records a box's full text, so these must match the client's messages character for
// character.
const std::string kOkQuestion = "The server configuration will be updated. Do you want to save all changes?";
const std::string kRestartQuestion = "Your new server configuration has been saved. Do you want to restart the server?";
const std::string kReloadQuestion = "Do you want the server to load your user configuration changes now?";

// Sets up a main window with one logged-on server, ALPHA, whose link is m_link. A test calls Start
// to send the requests, then Respond to play the server's answers, and checks the messages on the
// link, the windows the driver saw and the log.
class ConfigExchangeTest : public LogDirTest {
protected:
    void SetUp() override
    {
        // The base goes first because the paths below are built on m_root.
        LogDirTest::SetUp();
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        // This path is relative while Log() reads logs/kvclient.log below m_root, so the two meet
        // only when the working directory is a direct subfolder of m_root.
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        // Name and connection are set before AddServer takes ownership; from then on the
        // descriptor is reached through Server().
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = "ALPHA";
        server->SetConnection(std::make_unique<CSvrConTcpIp>());
        m_config.AddServer(std::move(server));
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
        m_frame->show();
        RegisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
        ClientMainThreadHandlers handlers;
        // Both handlers capture this and use m_frame, so they must be removed before the frame is
        // destroyed.
        handlers.onLogNotifyEx = [this](CAcpLogMessageEx* m) { m_frame->LogNotifyEx(reinterpret_cast<uintptr_t>(m), 0); };
        handlers.onLogNotify = [this](uint32_t hAcp, uint32_t n) { m_frame->UpdateClientUI(hAcp, n, nullptr); };
        SetClientMainThreadHandlers(std::move(handlers));
        LogOn(Server(), m_link, 1);
        // High enough for the exchange to start; the test of an older server overwrites it with
        // 15.
        Server().m_nServerAcpVersion = 18;
        m_frame->AllocResourceID(&Server());
        // The single menu entry gets the first configuration command, which is the one Start
        // issues.
        ASSERT_TRUE(m_frame->AddCfgSvrMenuItem("ALPHA"));
    }

    void TearDown() override
    {
        // The order undoes SetUp: first the handlers that call into the frame, then the thread's
        // registration, then the frame itself, and the events still queued before the base cleans
        // up.
        SetClientMainThreadHandlers({});
        UnregisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
        m_frame.reset();
        QApplication::processEvents();
        LogDirTest::TearDown();
    }

    CServerDescriptor& Server() { return *m_config.GetServers()[0]; }
    // Reads the file anew on each call, so the result holds what was logged up to that moment,
    // over all exchanges of the test.
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // Calls the command's handler directly. Calling it while an exchange is waiting gives that one
    // up instead of starting another.
    void Start() { m_frame->OnServerConfig(CKvnClientMainframe::ID_CONFIG_SERVER_FIRST); }

    // A response of the server: with image the file it carries.
    void Respond(uint32_t kind, uint32_t status, const std::vector<uint8_t>& image = {}, uint32_t hAcp = 0,
                 const std::string& dest = {}, const std::string& reason = {})
    {
        // Stays empty when no image is given, so that the response names no local file.
        std::string local;
        if (!image.empty()) {
            // The same file serves every call; opening it for writing truncates it, so nothing of
            // a longer earlier image remains.
            local = (m_root / "served.bin").string();
            // The stream is a temporary that closes at the end of this statement, which puts the
            // bytes on disk before the response refers to the file.
            std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                         static_cast<std::streamsize>(image.size()));
        }
        // An hAcp of 0 means the running exchange; another value plays a response of a different
        // one. With an image the caller's status is not used, because the response then has to say
        // that its file is to be read from local.
        CAcpFileResponse* r = CAcpFileResponse::Create(
            hAcp ? hAcp : m_frame->ConfigExchangeAcp(), kind, image.empty() ? status : ACP_FILE_READ_SOURCE,
            kind == 1 ? "../config/kvuser.dat" : "../config/kvserver.dat", dest.empty() ? "remote" : dest, reason,
            ACP_FILEMODE_READ_SOURCE, ACP_FILEMODE_WRITE_DEST, local);
        // A failed assertion here leaves only Respond; the calling test goes on.
        ASSERT_NE(r, nullptr);
        if (image.empty())
            r->SetU32(24, status); // as the server wrote it, status 0 included
        // Handled within this call. When it brings the second file, the sheet and its questions
        // run in modal loops before Respond returns, so a test must create its ExchangeDriver
        // first.
        m_frame->DispatchAcpMessage(ACP_RESPONSE_FILETRANSFER, reinterpret_cast<uintptr_t>(r), 0);
    }

    // Builds the stored form of a user file with one user. Equal arguments give equal bytes, which
    // the OK test relies on when it compares the returned file with a fresh image.
    static std::vector<uint8_t> UserImage(const std::string& userId, const std::string& password)
    {
        CUserCfg users;
        CUserInfo user;
        user.m_strUserId = userId;
        user.m_strPassword = password;
        users.AddUser(user);
        return kvn::StoreConfigImage(users);
    }
    static std::vector<uint8_t> SystemImage(const std::string& name)
    {
        auto system = std::make_unique<CSysCfg>();
        system->m_strServerName = name;
        return kvn::StoreConfigImage(*system);
    }

    // Expects the answer to an exchange that ended without saving: one response for each file,
    // user file first, with the edit-ended status, the exchange's own handle and no data.
    void ExpectTwoCancelled(const std::vector<Sent>& responses, uint32_t hAcp)
    {
        // Stops here on a wrong count, so the loop cannot index past the end.
        ASSERT_EQ(responses.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(responses[i].kind, i + 1);
            EXPECT_EQ(responses[i].status, static_cast<uint32_t>(ACP_FILE_EDIT_ENDED));
            EXPECT_EQ(responses[i].hAcp, hAcp);
            EXPECT_TRUE(responses[i].file.empty());
        }
    }

    // Declared ahead of the frame, which is given its address, so that it is destroyed later than
    // the frame.
    CKvnClientConfig m_config;
    CConfigLink m_link;
    std::unique_ptr<CKvnClientMainframe> m_frame;
};

TEST_F(ConfigExchangeTest, AServerBelowAcp16GetsTheBoxAndNothingIsSent)
{
    // One below the lowest version that is accepted.
    Server().m_nServerAcpVersion = 15;
    // Must exist before Start, since the box opens inside that call and would otherwise wait for a
    // click.
    ExchangeDriver driver({Answer(QMessageBox::Ok)});
    Start();
    EXPECT_EQ(driver.m_seen, std::vector<std::string>{"This client is too new to configure the selected server"});
    EXPECT_TRUE(m_link.m_sent.empty());
    EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
}

TEST_F(ConfigExchangeTest, BothFilesAreAskedForIntoAPrivateFolder)
{
    Start();
    ASSERT_TRUE(m_frame->IsConfigExchangeRunning());
    const uint32_t hAcp = m_frame->ConfigExchangeAcp();
    // The low 16 bits of the handle hold the session; the high 16 bits tell one exchange from
    // another.
    EXPECT_EQ(hAcp & 0xFFFF, static_cast<uint32_t>(ACP_HSESSION_MAIN));
    ASSERT_EQ(m_link.m_sent.size(), 2u);
    const std::string folder = m_frame->ConfigExchangeFolder();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may have access, because the user file
    // holds passwords.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (uint32_t kind : {1u, 2u}) {
        const Sent& s = m_link.m_sent[kind - 1];
        EXPECT_EQ(s.id, static_cast<uint32_t>(ACP_REQUEST_FILETRANSFER));
        EXPECT_EQ(s.kind, kind);
        EXPECT_EQ(s.hAcp, hAcp);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the name open.
        EXPECT_EQ(s.destPath.rfind(folder + (kind == 1 ? "/remote.usr_" : "/remote.dat_"), 0), 0u) << s.destPath;
    }
}

// The user file comes from a response that names a destination of its own:
// it lands in the exchange's folder only; a response of another exchange
// does not count. The sheet edits the loaded objects and its Cancel sends
// two status-8 answers without a question about restarting.
TEST_F(ConfigExchangeTest, OnlyTheExchangesResponsesAreTakenAndSavedWhereTheClientChose)
{
    Start();
    const uint32_t hAcp = m_frame->ConfigExchangeAcp();
    const std::string folder = m_frame->ConfigExchangeFolder();
    const fs::path elsewhere = m_root / "elsewhere.dat";
    // Same session, but the high half is one more than the running exchange's, so only that number
    // marks it as foreign.
    Respond(1, 0, UserImage("FOREIGN", "Foreign-Pw-1"), CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, (hAcp >> 16) + 1));
    Respond(1, 0, UserImage("OPERATOR7", "Secret-Pw-77"), 0, elsewhere.string());
    EXPECT_FALSE(fs::exists(elsewhere));

    // Filled inside the step and checked afterwards, because the loaded objects are looked at
    // while the sheet is open and the exchange is over once Respond returns.
    std::string seenUser;
    bool registered = false;
    ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
        if (CUserCfg* users = m_frame->ConfigExchangeUsers(); users && !users->m_arrUsers.empty())
            seenUser = users->m_arrUsers[0].m_strUserId;
        registered = CSysCfg::GetRegistered() == m_frame->ConfigExchangeSystem();
        sheet.OnCommand(CKvnPropertySheet::IDCANCEL);
    })});
    // An empty file counts as arrived. With the user file already in, this completes the pair and
    // opens the sheet.
    Respond(2, ACP_FILE_EMPTY);
    EXPECT_EQ(driver.m_seen, std::vector<std::string>{"Server Configuration"});
    EXPECT_EQ(driver.m_sheetServers, std::vector<std::string>{"ALPHA"}) << "the title names the server";
    EXPECT_EQ(seenUser, "OPERATOR7");
    EXPECT_TRUE(registered);
    ExpectTwoCancelled(m_link.Responses(), hAcp);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
    EXPECT_EQ(m_link.Count(ACP_MESSAGE_RESTARTSERVER, 0), 0u);
    // Neither password may reach the log, not even the one from the response that was ignored.
    const std::string log = Log();
    for (const char* secret : {"Secret-Pw-77", "Foreign-Pw-1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// At its first size the server sheet shows every page's tab whole and is
// no smaller than its layout asks; a long user id shows whole in its list.
TEST_F(ConfigExchangeTest, TheSheetShowsEveryTabAndWholeTextsAtItsFirstSize)
{
    Start();
    Respond(1, 0, UserImage("ADMINISTRATOR_OF_THE_NIGHT", "Night-Pw-1"));
    int tabs = 0;
    std::vector<std::string> cut;
    QSize size;
    QSize minimum;
    QSize hint;
    std::vector<std::pair<int, int>> columns; // width, widest cell of each column of the users list
    ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
        // Sizes are taken in the step, while the sheet is still open at the size it was given at
        // first.
        size = sheet.size();
        minimum = sheet.minimumSizeHint();
        hint = sheet.sizeHint();
        if (auto* tabWidget = sheet.findChild<QTabWidget*>()) {
            QTabBar* bar = tabWidget->tabBar();
            tabs = bar->count();
            // QRect::right() is left plus width minus 1. In a bar 400 wide, a tab at 300 with
            // width 100 ends at 399 and fits; with width 101 it ends at 400 and counts as cut. A
            // negative left means it is scrolled out.
            for (int i = 0; i < bar->count(); ++i)
                if (bar->tabRect(i).left() < 0 || bar->tabRect(i).right() >= bar->width())
                    cut.push_back(bar->tabText(i).toStdString());
        }
        if (CKvnSheetPage* users = sheet.GetPage(0)) {
            // The page is initialised before its list is looked up, as its controls need not exist
            // earlier.
            users->EnsureInit();
            if (auto* list = users->findChild<QTreeWidget*>()) {
                // sizeHintForColumn is public in QAbstractItemView but protected in QTreeView,
                // hence the base class pointer.
                const QAbstractItemView* cells = list;
                for (int c = 0; c < list->columnCount(); ++c)
                    columns.emplace_back(list->columnWidth(c), cells->sizeHintForColumn(c));
            }
        }
        sheet.OnCommand(CKvnPropertySheet::IDCANCEL);
    })});
    Respond(2, ACP_FILE_EMPTY);
    ASSERT_EQ(driver.m_seen, std::vector<std::string>{"Server Configuration"});
    EXPECT_EQ(tabs, 8);
    EXPECT_EQ(cut, std::vector<std::string>{}) << "tabs not shown whole";
    EXPECT_GE(size.width(), minimum.width());
    EXPECT_GE(size.height(), minimum.height());
    EXPECT_GE(size.width(), hint.width());
    // Its height is the hint's as far as the screen has room.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // For example, with 900 pixels available and a hint of 700 the sheet needs at least 600, and
    // with a hint of 500 it needs 500.
    EXPECT_GE(size.height(), std::min(hint.height(), screen.height() * 2 / 3));
    // Without this, a list that was not found would let the loop below pass with nothing checked.
    ASSERT_FALSE(columns.empty());
    for (size_t c = 0; c < columns.size(); ++c)
        EXPECT_GE(columns[c].first, columns[c].second) << "column " << c;
}

TEST_F(ConfigExchangeTest, AFileThatCameWithDataButDoesNotLoadIsAnsweredWithoutTheSheet)
{
    Start();
    const uint32_t hAcp = m_frame->ConfigExchangeAcp();
    // No steps: a window that opens is recorded and closed. Message boxes are tolerated here; only
    // the sheet's caption is ruled out below.
    ExchangeDriver driver({});
    Respond(1, 0, std::vector<uint8_t>(64, 0x5A));
    // This file is valid, so the failure can come only from the user file, which the logged
    // message must name.
    Respond(2, 0, SystemImage("SRV"));
    QApplication::processEvents();
    for (const std::string& seen : driver.m_seen)
        EXPECT_NE(seen, "Server Configuration");
    ExpectTwoCancelled(m_link.Responses(), hAcp);
    EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
    EXPECT_NE(Log().find("Configuration transfer failure.  Failed to transfer ../config/kvuser.dat."), std::string::npos)
        << Log();
}

TEST_F(ConfigExchangeTest, ARefusalEndsTheExchangeWithItsMessage)
{
    const struct {
        uint32_t kind;
        uint32_t status;
        std::string reason;
        std::string text;
    } cases[] = {
        {1, ACP_FILE_READ_FAILED, "", "Configuration transfer failure.  Failed to read ../config/kvuser.dat."},
        {2, ACP_FILE_OPEN_FAILED, "", "Configuration transfer failure.  Failed to open ../config/kvserver.dat."},
        {1, ACP_FILE_LOCKED, "OPERATOR2", "The server is currently being configured by OPERATOR2."},
        {1, ACP_FILE_REFUSED, "", "You are not authorized to perform server configuration."},
        // A response that says nothing is there carries no file to edit.
        {2, 0, "", "Configuration transfer failure.  Failed to transfer ../config/kvserver.dat."},
    };
    for (const auto& c : cases) {
        m_link.m_sent.clear();
        Start();
        // Handle and folder are read now because the refusal ends the exchange inside Respond.
        const uint32_t hAcp = m_frame->ConfigExchangeAcp();
        const std::string folder = m_frame->ConfigExchangeFolder();
        Respond(c.kind, c.status, {}, 0, {}, c.reason);
        EXPECT_FALSE(m_frame->IsConfigExchangeRunning()) << c.text;
        EXPECT_FALSE(fs::exists(folder)) << c.text;
        // Both files are answered although the server responded about only one of them.
        ExpectTwoCancelled(m_link.Responses(), hAcp);
        // The log is not emptied between cases, but the texts all differ, so an earlier case
        // cannot satisfy a later one.
        EXPECT_NE(Log().find(c.text), std::string::npos) << c.text;
    }
}

TEST_F(ConfigExchangeTest, AnExchangeWithoutFilesIsGivenUpAfterItsWaitOrAtTheNextCommand)
{
    m_frame->SetConfigWaitMs(20);
    Start();
    std::string folder = m_frame->ConfigExchangeFolder();
    // One file alone does not complete the exchange, so the wait still runs out, and its password
    // copy must go with the folder.
    Respond(1, 0, UserImage("OPERATOR7", "Pw-Kept-Secret"));
    // Timers fire only while events are processed. The loop gives up after 2000 rounds of at least
    // 1 ms each, so a timer that never fires fails the test instead of hanging it.
    for (int i = 0; i < 2000 && m_frame->IsConfigExchangeRunning(); ++i) {
        QApplication::processEvents();
        ::usleep(1000);
    }
    EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(m_link.Responses().size(), 2u);

    // A repeated command gives up the waiting exchange; the one after it
    // starts afresh.
    m_frame->SetConfigWaitMs(600000);
    // The wait is now 600000 ms, ten minutes, so a timeout cannot be what ends this exchange.
    Start();
    folder = m_frame->ConfigExchangeFolder();
    const uint32_t first = m_frame->ConfigExchangeAcp();
    Start();
    EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
    EXPECT_FALSE(fs::exists(folder));
    Start();
    EXPECT_TRUE(m_frame->IsConfigExchangeRunning());
    EXPECT_NE(m_frame->ConfigExchangeAcp(), first);
    // A late file of the given-up exchange is not taken.
    Respond(1, 0, UserImage("LATE", "x"), first);
    // Both late files are delivered: had they been taken, the pair would be complete and the sheet
    // would have opened.
    Respond(2, 0, SystemImage("LATE"), first);
    EXPECT_TRUE(m_frame->IsConfigExchangeRunning());
    EXPECT_EQ(m_frame->ConfigSheet(), nullptr);
    EXPECT_EQ(Log().find("Pw-Kept-Secret"), std::string::npos);
}

// OK: both files go back as the sheet left them, then the restart and
// reload questions decide what is asked of the server.
TEST_F(ConfigExchangeTest, OkSendsBothFilesThenAsksAboutRestartAndReload)
{
    const struct {
        bool usersChanged;
        QMessageBox::StandardButton restart;
        // NoButton means that the reload question must not appear at all.
        QMessageBox::StandardButton reload;
        uint32_t posted; // 0: nothing
    } cases[] = {
        {false, QMessageBox::No, QMessageBox::NoButton, 0},
        {false, QMessageBox::Yes, QMessageBox::NoButton, ACP_MESSAGE_RESTARTSERVER},
        {true, QMessageBox::No, QMessageBox::Yes, ACP_MESSAGE_UPDATEUSERCFG},
        {true, QMessageBox::No, QMessageBox::No, 0},
    };
    for (const auto& c : cases) {
        m_link.m_sent.clear();
        m_link.m_posts.clear();
        Start();
        const uint32_t hAcp = m_frame->ConfigExchangeAcp();
        const std::string folder = m_frame->ConfigExchangeFolder();
        Respond(1, 0, UserImage("OPERATOR7", "Secret-Pw-77"));
        // The steps must follow the order in which the windows open: sheet, save question, restart
        // question and, in some cases, reload question.
        std::vector<ExchangeDriver::Step> steps = {
            Sheet([&](CKvnPropertySheet& sheet) {
                // Changes the loaded object directly, as an edit in the sheet would; the name is
                // looked for again in the file sent back.
                m_frame->ConfigExchangeSystem()->m_strServerName = "RENAMED";
                ServerConfigChangedFlags().m_bUsersChanged = c.usersChanged;
                s_nConfigChanged = 1;
                sheet.OnCommand(CKvnPropertySheet::IDOK);
            }),
            Answer(QMessageBox::Yes), Answer(c.restart)};
        if (c.reload != QMessageBox::NoButton)
            steps.push_back(Answer(c.reload));
        ExchangeDriver driver(steps);
        Respond(2, 0, SystemImage("SRV"));
        // Zero means that each window was of the type its step was written for and none came
        // beyond the steps.
        EXPECT_EQ(driver.m_unexpected, 0);
        std::vector<std::string> asked = {"Server Configuration", kOkQuestion, kRestartQuestion};
        if (c.reload != QMessageBox::NoButton)
            asked.push_back(kReloadQuestion);
        EXPECT_EQ(driver.m_seen, asked);

        const std::vector<Sent> responses = m_link.Responses();
        ASSERT_EQ(responses.size(), 2u);
        EXPECT_EQ(responses[0].kind, 1u);
        EXPECT_EQ(responses[1].kind, 2u);
        for (const Sent& r : responses) {
            EXPECT_EQ(r.hAcp, hAcp);
            EXPECT_EQ(r.status, static_cast<uint32_t>(ACP_FILE_FOLLOWS));
            // The destination is the server's own path, not that of the local copy.
            EXPECT_EQ(r.destPath, r.kind == 1 ? "../config/kvuser.dat" : "../config/kvserver.dat");
        }
        std::vector<uint8_t> image = responses[1].file;
        auto loaded = kvn::LoadConfigImage(image, RuntimeClassOf<CSysCfg>(), kvn::ServerConfigRegistry());
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(static_cast<CSysCfg*>(loaded.get())->m_strServerName, "RENAMED");
        EXPECT_EQ(responses[0].file, UserImage("OPERATOR7", "Secret-Pw-77"));
        EXPECT_FALSE(fs::exists(folder));
        const uint32_t hNone = CAcp::MakeAcpHandle(ACP_HSESSION_NONE, 0);
        // Both ids are counted in every case, so the message that was not chosen is shown to be
        // absent. In the second row restart counts 1 and the user update 0.
        for (uint32_t id : {uint32_t{ACP_MESSAGE_RESTARTSERVER}, uint32_t{ACP_MESSAGE_UPDATEUSERCFG}}) {
            size_t n = 0;
            for (const auto& [posted, h, v] : m_link.m_posts)
                n += posted == id && h == hNone ? 1 : 0;
            EXPECT_EQ(n, id == c.posted ? 1u : 0u) << id;
        }
        // Must be reset by the end of the exchange, or one pass's change would influence the
        // questions of the next.
        EXPECT_FALSE(ServerConfigChangedFlags().m_bUsersChanged);
    }
    EXPECT_EQ(Log().find("Secret-Pw-77"), std::string::npos);
}

TEST_F(ConfigExchangeTest, ALocalWriteThatFailsSendsNoFileAndAsksNothingMore)
{
    // With 2 failing, the user file has no write error of its own, yet it must not be sent either:
    // both files go back or neither does.
    for (uint32_t failing : {1u, 2u}) {
        m_link.m_sent.clear();
        m_frame->SetConfigWriteFailure([failing](uint32_t kind) { return kind == failing; });
        Start();
        const uint32_t hAcp = m_frame->ConfigExchangeAcp();
        Respond(1, 0, UserImage("OPERATOR7", "pw"));
        ExchangeDriver driver({Sheet([](CKvnPropertySheet& sheet) { sheet.OnCommand(CKvnPropertySheet::IDOK); }),
                            Answer(QMessageBox::Yes)});
        Respond(2, ACP_FILE_EMPTY);
        // The list ends with the save question; no restart question may follow a failed write.
        EXPECT_EQ(driver.m_seen, (std::vector<std::string>{"Server Configuration", kOkQuestion})) << failing;
        ExpectTwoCancelled(m_link.Responses(), hAcp);
        EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
    }
}

// The end of the session while the sheet runs: the sheet goes without a
// question, the server is answered and the password copies are gone at once.
TEST_F(ConfigExchangeTest, TheEndOfTheSessionClosesTheSheetAndDeletesTheCopies)
{
    Start();
    const uint32_t hAcp = m_frame->ConfigExchangeAcp();
    const std::string folder = m_frame->ConfigExchangeFolder();
    Respond(1, 0, UserImage("OPERATOR7", "pw"));
    bool goneAtOnce = false;
    // This step gives the sheet no command; ending the exchange has to close it, or the modal loop
    // would not return.
    ExchangeDriver driver({Sheet([&](CKvnPropertySheet&) {
        s_nConfigChanged = 1;
        m_frame->EndConfigExchange();
        // Checked inside the step, so the folder must be gone before the sheet's loop has unwound.
        goneAtOnce = !fs::exists(folder);
    })});
    Respond(2, ACP_FILE_EMPTY);
    EXPECT_EQ(driver.m_seen, std::vector<std::string>{"Server Configuration"});
    EXPECT_TRUE(goneAtOnce);
    ExpectTwoCancelled(m_link.Responses(), hAcp);
    EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
    EXPECT_EQ(m_frame->ConfigSheet(), nullptr);
    // This variable lives outside the fixture, so the 1 set above would carry over into later
    // tests.
    s_nConfigChanged = 0;
}

// A loaded kvserver.dat whose registers hold neither its Message Collector
// port nor its serial session's COM port, but a stale mark: the sheet sees
// the registers rebuilt from the sessions.
TEST_F(ConfigExchangeTest, TheSheetSeesRegistersRebuiltFromTheLoadedSessions)
{
    // Only the stored bytes leave the block below; the objects they were made from are gone before
    // the exchange starts.
    std::vector<uint8_t> image;
    {
        auto system = std::make_unique<CSysCfg>();
        CHostCfg collector;
        collector.m_strName = "Collector";
        collector.m_pProtocolCfg = std::make_unique<CProtocolMsgColCfg>();
        collector.m_pProtocolCfg->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
        auto port = std::make_unique<CHostCommTcpServerCfg>();
        port->m_eType = HOST_COMM_TCP_SERVER;
        port->m_nPort = 1190;
        collector.m_pProtocolCfg->m_pCommCfg = std::move(port);
        system->m_pConfiguredHosts->m_arrHosts.push_back(std::move(collector));
        system->m_arrCommPortUsage.assign(33, 0);
        // No host in this image uses port 5, so the mark has nothing behind it and must read 0
        // once the registers are rebuilt.
        system->m_arrCommPortUsage[5] = 2;
        image = kvn::StoreConfigImage(*system);
    }
    Start();
    Respond(1, ACP_FILE_EMPTY);
    // Both start at values other than those expected, 0 against 2 and 1 against 0, so a step that
    // never ran would fail the test.
    uint32_t collectorPort = 0;
    uint32_t stalePort = 1;
    ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
        // Asked while the sheet is open, since that is when its pages depend on the registers.
        collectorPort = ::IpPortCheckUsage(1190);
        stalePort = ::CommPortCheckUsage(5);
        sheet.OnCommand(CKvnPropertySheet::IDCANCEL);
    })});
    Respond(2, 0, image);
    EXPECT_EQ(driver.m_seen, std::vector<std::string>{"Server Configuration"});
    EXPECT_EQ(collectorPort, 2u);
    EXPECT_EQ(stalePort, 0u);
}

} // namespace
