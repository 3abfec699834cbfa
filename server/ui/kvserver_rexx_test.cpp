// REXX scripts in a running kvserver: installed in a base tree of its own
// with the starter configuration, the interpreter bridge beside the program
// and two programs in its scripts folder, the server runs "autoexec.rex"
// once it is up; a client logged on as ADMINISTRATOR subscribes to the
// script status, starts "report.rex", sees it run and end with its console
// session, deletes it (the console session ends too) and the server stops
// on SIGTERM after having run scripts. An operator bound to a script's
// console sees its SAY and host command output and types the lines its PULL
// reads; halts from the client end a suspend and a console read.
#include "acceptance/kvserver_rig.h"
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "device/device_tcpip.h"
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "svrcom/acp_test_client.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace svrcomtest;

namespace {

const char* const kAdminPassword = "abcdef";

std::vector<uint8_t> Immediate(uint32_t msgid, uint32_t hAcp, uint32_t lparam)
{
    std::vector<uint8_t> image;
    for (uint32_t word : {0u, msgid, 24u, hAcp, lparam, 0u})
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return image;
}

// One script status as the client reads it.
struct ScriptNote {
    std::string name;
    uint32_t state = 0;
    uint32_t code = 0;
    uint32_t hSession = 0;
};

std::optional<ScriptNote> ReadScriptStatus(const AcpReceived& message)
{
    CAcpBuf* buf = CAcpBuf::CreateFromImage(nullptr, message.image, 1, 18);
    if (!buf)
        return std::nullopt;
    const auto* status = static_cast<const CAcpScriptStatus*>(buf);
    ScriptNote note{status->GetScriptName(), status->GetScriptState(), status->GetUpdateCode(),
                    status->GetBoundSession()};
    buf->Release();
    return note;
}

// The screen's rows, blanks at their ends dropped.
std::vector<std::string> Rows(const std::string& screen, uint32_t cols)
{
    std::vector<std::string> rows;
    for (size_t at = 0; cols && at < screen.size(); at += cols) {
        std::string row = screen.substr(at, cols);
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
    }
    return rows;
}

bool HasRow(const std::vector<std::string>& rows, const std::string& text)
{
    return std::find(rows.begin(), rows.end(), text) != rows.end();
}

std::string Joined(const std::vector<std::string>& rows)
{
    std::ostringstream out;
    for (const std::string& row : rows)
        out << '|' << row << "|\n";
    return out.str();
}

class KvserverRexxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        m_base = fs::temp_directory_path() / ("kvserver-rexx-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\n", KVSERVER_PATH);
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD " << kAdminPassword << "\n";
        // Installed as the installer does it: the program with its plug-ins
        // and the interpreter bridge beside it.
        for (const char* plugin : {"libkvvt.so", "libkvglass.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / plugin, m_base / "bin" / plugin);
        fs::copy_file(KVN_REXXZO_PATH, m_base / "bin" / "libkvrexxzo.so");
        const int collector = mctest::FreePort();
        m_nClientPort = mctest::FreePort();
        while (m_nClientPort == collector)
            m_nClientPort = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), kAdminPassword,
                                                   static_cast<uint32_t>(collector), error,
                                                   static_cast<uint32_t>(m_nClientPort)))
            << error;
    }

    void TearDown() override
    {
        kvntest::KillProgram(m_server);
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    void WriteScript(const std::string& name, const std::string& text)
    {
        std::ofstream(m_base / "scripts" / name) << text;
    }

    // Starts the server and waits until its start has completed.
    void Start()
    {
        m_server = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                         m_base / "stdout");
        ASSERT_GT(m_server, 0);
        ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(90)))
            << Log();
    }

    // Stops the server with SIGTERM; its exit status, or -1 on time-out.
    int Stop() { return kvntest::StopProgram(m_server, std::chrono::seconds(60)); }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit)
    {
        return kvntest::WaitForFileText(m_base / "logs" / "kvserver.log", text, limit);
    }

    std::unique_ptr<AcpTestClient> LogOnAdministrator()
    {
        auto device = std::make_unique<CDeviceTcpip>();
        device->SetConfig(DEVICE_MODE_CLIENT, m_nClientPort, "127.0.0.1");
        if (!device->Init() || !device->Open() || !device->Connect())
            return nullptr;
        auto client = std::make_unique<AcpTestClient>(std::move(device));
        if (client->ConnectAndLogin("ADMINISTRATOR", kAdminPassword) != 1)
            return nullptr;
        return client;
    }

    // An operator logged on as ADMINISTRATOR, its connection compressed.
    std::unique_ptr<acceptance::AcpOperator> OperatorAdministrator()
    {
        auto op = acceptance::AcpOperator::Connect(m_nClientPort);
        if (!op || op->LogOn("ADMINISTRATOR", kAdminPassword, true) != 1)
            return nullptr;
        return op;
    }

    static bool StartScript(AcpTestClient& client, const std::string& name)
    {
        CAcpScriptRequest* request = CAcpScriptRequest::Create(CAcp::MakeAcpHandle(4094, client.NextRequestHandle()), name);
        if (!request)
            return false;
        const bool sent = client.SendRaw(request->Image());
        request->Release();
        return sent;
    }

    // The first script status received so far, or read within a bound, that
    // the condition accepts.
    static std::optional<ScriptNote> WaitForScript(acceptance::AcpOperator& op,
                                                   const std::function<bool(const ScriptNote&)>& accept)
    {
        for (;;) {
            for (const AcpReceived& m : op.Client().Received()) {
                if (m.msgid != ACP_MESSAGE_SCRSTATUSUPDATE)
                    continue;
                std::optional<ScriptNote> note = ReadScriptStatus(m);
                if (note && accept(*note))
                    return note;
            }
            if (!op.WaitFor(ACP_MESSAGE_SCRSTATUSUPDATE))
                return std::nullopt;
        }
    }

    static std::optional<ScriptNote> WaitForScript(acceptance::AcpOperator& op, const std::string& name,
                                                   uint32_t state)
    {
        return WaitForScript(op, [&](const ScriptNote& note) { return note.name == name && note.state == state; });
    }

    // Reads script statuses until one of the name in the state comes.
    static std::optional<ScriptNote> WaitForScript(AcpTestClient& client, const std::string& name, uint32_t state)
    {
        for (;;) {
            AcpReceived message;
            if (!client.WaitFor(ACP_MESSAGE_SCRSTATUSUPDATE, &message))
                return std::nullopt;
            std::optional<ScriptNote> note = ReadScriptStatus(message);
            if (note && note->name == name && note->state == state)
                return note;
        }
    }

    fs::path m_base;
    fs::path m_program;
    int m_nClientPort = 0;
    pid_t m_server = 0;
};

TEST_F(KvserverRexxTest, AClientStartsAReportSeesItRunAndEndAndDeletesIt)
{
    WriteScript("autoexec.rex", "say 'autoexec'\nexit 0\n");
    WriteScript("report.rex", "say 'report'\nexit 0\n");
    Start();
    // The bridge beside the program was loaded and autoexec ran once the
    // server was up.
    EXPECT_TRUE(WaitForLog("REXX API registration successful.", std::chrono::seconds(30))) << Log();
    EXPECT_TRUE(WaitForLog("autoexec.rex start successful.", std::chrono::seconds(30))) << Log();

    auto client = LogOnAdministrator();
    ASSERT_TRUE(client) << Log();
    ASSERT_TRUE(client->SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    CAcpScriptRequest* request = CAcpScriptRequest::Create(CAcp::MakeAcpHandle(4094, 5), "report");
    ASSERT_TRUE(request);
    const bool sent = client->SendRaw(request->Image());
    request->Release();
    ASSERT_TRUE(sent);

    // Handle 1 went to autoexec.
    const std::string name = "report.rex (2)";
    std::optional<ScriptNote> running = WaitForScript(*client, name, CAcpScriptStatus::RUNNING);
    ASSERT_TRUE(running) << Log();
    std::optional<ScriptNote> done = WaitForScript(*client, name, CAcpScriptStatus::DONE);
    ASSERT_TRUE(done) << Log();
    const uint32_t hSession = done->hSession;
    EXPECT_NE(hSession, 0u);
    // Its console is a session the client was told of.
    bool console = false;
    for (const AcpReceived& m : client->Received()) {
        if (m.msgid != ACP_MESSAGE_SESSTATUSUPDATE)
            continue;
        CAcpBuf* buf = CAcpBuf::CreateFromImage(nullptr, m.image, 1, 18);
        ASSERT_TRUE(buf);
        console = console || static_cast<const CAcpSessionStatus*>(buf)->GetSessionHandle() == hSession;
        buf->Release();
    }
    if (!console) {
        AcpReceived status;
        while (!console && client->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE, &status))
            console = status.U32(24) == hSession;
    }
    EXPECT_TRUE(console);

    // The client's delete ends the script and its console session.
    ASSERT_TRUE(client->SendRaw(Immediate(ACP_MESSAGE_SCRIPTOPERATION, hSession, 4)));
    std::optional<ScriptNote> detached = WaitForScript(*client, name, 0);
    ASSERT_TRUE(detached) << Log();
    AcpReceived shut;
    do {
        ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_SHUTSESSIONNOTIFY, &shut)) << Log();
    } while (shut.lparam != hSession);

    EXPECT_EQ(Stop(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("*****  KORVANE Server Shutdown Successful  ***********"), std::string::npos) << log;
    EXPECT_NE(log.find("CRexx count at DestroyRexx exit: 0"), std::string::npos) << log;
}

TEST_F(KvserverRexxTest, AnOperatorOnTheConsoleSeesSayAndHostCommandsAndTypesTheLinesPullReads)
{
    const fs::path work = m_base / "work";
    fs::create_directories(work);
    WriteScript("road.rex", "dir = '" + work.string() + "'\n"
                            "say 'ABC'\n"
                            "'echo hi'\n"
                            "say 'RC ECHO' rc\n"
                            "'/bin/false'\n"
                            "say 'RC FALSE' rc\n"
                            "'no-such-command'\n"
                            "say 'RC NONE' rc\n"
                            "'echo x >' dir'/out.txt'\n"
                            "say 'RC FILE' rc\n"
                            "say 'READY'\n"
                            "pull x\n"
                            "say 'GOT' x\n"
                            "parse pull y\n"
                            "say 'LONG' length(y) pos('b', y)\n"
                            "exit 0\n");
    Start();
    auto op = OperatorAdministrator();
    ASSERT_TRUE(op) << Log();
    ASSERT_TRUE(op->Client().SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    ASSERT_TRUE(StartScript(op->Client(), "road"));
    const std::string name = "road.rex (1)";
    std::optional<ScriptNote> running = WaitForScript(*op, name, CAcpScriptStatus::RUNNING);
    ASSERT_TRUE(running) << Log();
    const uint32_t hSession = running->hSession;
    ASSERT_NE(hSession, 0u);

    // Bound to the console, the operator sees what the script wrote: its
    // SAY lines and what each command wrote, with the command's rc.
    ASSERT_TRUE(op->Select(hSession)) << Log();
    const auto rows = [&] { return Rows(op->Screen(hSession), op->Cols(hSession)); };
    ASSERT_TRUE(op->WaitScreen(hSession, [&](const std::string&) { return HasRow(rows(), "READY"); }))
        << Joined(rows()) << Log();
    const std::vector<std::string> screen = rows();
    for (const char* row : {"ABC", "hi", "RC ECHO 0", "RC FALSE 1", "RC NONE 127", "RC FILE 0"}) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(HasRow(screen, row)) << Joined(screen);
    }
    // The shell told why the unknown command did not run.
    EXPECT_NE(Joined(screen).find("no-such-command: not found"), std::string::npos) << Joined(screen);
    // The redirection went to the file, not to the console.
    EXPECT_EQ(kvntest::ReadWholeFile(work / "out.txt"), "x\n");
    EXPECT_FALSE(HasRow(screen, "x")) << Joined(screen);

    // PULL waits for a line the operator types into the console.
    ASSERT_TRUE(op->Type(hSession, "hello\r"));
    EXPECT_TRUE(op->WaitScreen(hSession, [&](const std::string&) { return HasRow(rows(), "GOT HELLO"); }))
        << Joined(rows()) << Log();
    // A 300-character line gives the program its first 255 characters.
    ASSERT_TRUE(op->Type(hSession, std::string(255, 'a') + std::string(45, 'b') + "\r"));
    EXPECT_TRUE(op->WaitScreen(hSession, [&](const std::string&) { return HasRow(rows(), "LONG 255 0"); }))
        << Joined(rows()) << Log();
    EXPECT_TRUE(WaitForScript(*op, name, CAcpScriptStatus::DONE)) << Log();

    EXPECT_EQ(Stop(), 0);
    EXPECT_NE(Log().find("CRexx count at DestroyRexx exit: 0"), std::string::npos) << Log();
}

TEST_F(KvserverRexxTest, AHaltFromTheClientEndsASuspendAndAConsoleRead)
{
    WriteScript("sleeper.rex", "call kvn_suspend 60000\nsay 'AWAKE'\nexit 0\n");
    WriteScript("reader.rex", "pull x\nsay 'READ' x\nexit 0\n");
    Start();
    auto op = OperatorAdministrator();
    ASSERT_TRUE(op) << Log();
    ASSERT_TRUE(op->Client().SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    ASSERT_TRUE(StartScript(op->Client(), "sleeper"));
    ASSERT_TRUE(StartScript(op->Client(), "reader"));
    struct Waiting {
        std::string name;
        const char* waitLog;
    };
    for (const Waiting& script : {Waiting{"sleeper.rex (1)", "nDelay: 60000"},
                                  Waiting{"reader.rex (2)", "CR not found in buffer.  Must wait for input."}}) {
        SCOPED_TRACE(script.name);
        std::optional<ScriptNote> running = WaitForScript(*op, script.name, CAcpScriptStatus::RUNNING);
        ASSERT_TRUE(running) << Log();
        // The script waits; the client's halt (operation 3 on its console
        // session) ends the wait long before the minute is up, and the
        // program does not go on.
        ASSERT_TRUE(WaitForLog(script.waitLog, std::chrono::seconds(30))) << Log();
        ASSERT_TRUE(op->Client().SendRaw(Immediate(ACP_MESSAGE_SCRIPTOPERATION, running->hSession, 3)));
        std::optional<ScriptNote> ended = WaitForScript(*op, [&](const ScriptNote& note) {
            return note.name == script.name && note.state >= CAcpScriptStatus::HALTED;
        });
        ASSERT_TRUE(ended) << Log();
        EXPECT_EQ(ended->state, CAcpScriptStatus::HALTED);
    }
    EXPECT_EQ(Stop(), 0);
    EXPECT_NE(Log().find("CRexx count at DestroyRexx exit: 0"), std::string::npos) << Log();
}

// A user keeps at most its bound of scripts running at once
// (MAX_SCRIPTS_PER_USER): a start beyond it is refused with 31602 and starts
// nothing, the log telling why; once one of them has ended a start runs
// again. Each start waits for its answer before the next is sent.
TEST_F(KvserverRexxTest, AUsersStartBeyondItsBoundOfRunningScriptsIsRefused)
{
    std::ofstream(m_base / "config" / "kvsvrprf.txt", std::ios::app) << "MAX_SCRIPTS_PER_USER 2\n";
    WriteScript("wait.rex", "call kvn_suspend 600000\nexit 0\n");
    Start();
    auto op = OperatorAdministrator();
    ASSERT_TRUE(op) << Log();
    ASSERT_TRUE(op->Client().SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    std::vector<uint32_t> consoles;
    for (const char* name : {"wait.rex (1)", "wait.rex (2)"}) {
        ASSERT_TRUE(StartScript(op->Client(), "wait"));
        std::optional<ScriptNote> running = WaitForScript(*op, name, CAcpScriptStatus::RUNNING);
        ASSERT_TRUE(running) << Log();
        consoles.push_back(running->hSession);
    }
    ASSERT_TRUE(StartScript(op->Client(), "wait"));
    AcpReceived refusal;
    do {
        ASSERT_TRUE(op->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &refusal)) << Log();
    } while (refusal.U32(24) != 31602);
    std::string text(refusal.image.begin() + 28, refusal.image.end());
    EXPECT_EQ(text.substr(0, text.find('\0')), "wait.rex");
    EXPECT_TRUE(WaitForLog("Userid ADMINISTRATOR: REXX script wait.rex not started: 2 of its scripts are running",
                           std::chrono::seconds(30)))
        << Log();
    EXPECT_EQ(Log().find("is starting REXX script: wait.rex (3)"), std::string::npos);

    // One ends: there is room for one more.
    ASSERT_TRUE(op->Client().SendRaw(Immediate(ACP_MESSAGE_SCRIPTOPERATION, consoles[0], 3)));
    ASSERT_TRUE(WaitForScript(*op, "wait.rex (1)", CAcpScriptStatus::HALTED)) << Log();
    ASSERT_TRUE(StartScript(op->Client(), "wait"));
    std::optional<ScriptNote> third = WaitForScript(*op, "wait.rex (3)", CAcpScriptStatus::RUNNING);
    ASSERT_TRUE(third) << Log();
    for (uint32_t hSession : {consoles[1], third->hSession})
        ASSERT_TRUE(op->Client().SendRaw(Immediate(ACP_MESSAGE_SCRIPTOPERATION, hSession, 3)));
    for (const char* name : {"wait.rex (2)", "wait.rex (3)"})
        ASSERT_TRUE(WaitForScript(*op, name, CAcpScriptStatus::HALTED)) << Log();
    EXPECT_EQ(Stop(), 0);
}

TEST_F(KvserverRexxTest, ConsoleAndProgramFunctionsAnswerAScriptInTheServer)
{
    WriteScript("fns.rex", "r.1 = kvn_suspend(0)\n"
                           "r.2 = kvn_start_program('  other.rex  a b')\n"
                           "r.3 = kvn_start_program('  missing.rex')\n"
                           "r.4 = kvn_stop_program(31999)\n"
                           "me = kvn_whoami()\n"
                           "w = kvn_whois(me)\n"
                           "r.5 = kvn_ansi('x') = kvn_ansi()\n"
                           "say 'FNS' r.1 r.2 r.3 r.4 r.5 me word(w, words(w))\n"
                           "say 'WHOIS' Raised('call kvn_whois -1')\n"
                           "say 'SUSPEND' Raised('call kvn_suspend -1')\n"
                           "pull\n"
                           "exit 0\n"
                           "Raised: procedure\n"
                           "signal on syntax name Syntax\n"
                           "interpret arg(1)\n"
                           "return 'none'\n"
                           "Syntax: return rc\n");
    // The started program exits 0 only when it got its parameters.
    WriteScript("other.rex", "parse arg p\nif p == 'a b' then exit 0\nexit 1\n");
    Start();
    auto op = OperatorAdministrator();
    ASSERT_TRUE(op) << Log();
    ASSERT_TRUE(op->Client().SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    ASSERT_TRUE(StartScript(op->Client(), "fns"));
    std::optional<ScriptNote> running = WaitForScript(*op, "fns.rex (1)", CAcpScriptStatus::RUNNING);
    ASSERT_TRUE(running) << Log();
    const uint32_t hSession = running->hSession;
    ASSERT_TRUE(op->Select(hSession)) << Log();
    const auto rows = [&] { return Rows(op->Screen(hSession), op->Cols(hSession)); };
    ASSERT_TRUE(op->WaitScreen(hSession, [&](const std::string&) { return HasRow(rows(), "SUSPEND 40"); }))
        << Joined(rows()) << Log();
    const std::vector<std::string> screen = rows();
    // Suspend 0, two starts, the stop of no script and the invalid option
    // answering the current setting; its own handle is Running; a negative
    // handle and a negative time raise error 40.
    EXPECT_TRUE(HasRow(screen, "FNS 0 0 0 0 1 1 Running")) << Joined(screen);
    EXPECT_TRUE(HasRow(screen, "WHOIS 40")) << Joined(screen);
    EXPECT_TRUE(WaitForLog("Invalid input parameter: x. Querying current AnsiEmulation setting", std::chrono::seconds(5)))
        << Log();
    // The started program ran with its two words; the missing one failed.
    EXPECT_TRUE(WaitForScript(*op, "other.rex (2)", CAcpScriptStatus::DONE)) << Log();
    EXPECT_TRUE(WaitForScript(*op, "missing.rex (3)", CAcpScriptStatus::FAILED)) << Log();

    ASSERT_TRUE(op->Type(hSession, "\r"));
    EXPECT_TRUE(WaitForScript(*op, "fns.rex (1)", CAcpScriptStatus::DONE)) << Log();
    EXPECT_EQ(Stop(), 0);
}

} // namespace
