// kvserver as the service's child: started while the service KVN_Primary
// runs in its installation's key store, it connects to a fake service host listening on the
// pipe's socket, answers READY with its identification, reports its status,
// stops on STOP after the closing status, ends on FORCE after the fast
// shut-down wait, and runs on without a listener or after a record it
// cannot take.
#include "host/collector/mc_test_support.h"
#include "platform/bytes.h"
#include "platform/key_store.h"
#include "platform/local_pipe.h"
#include "platform/service_manager.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMagic = 0x5653564B; // "KVSV"

std::vector<uint8_t> Record(uint32_t type, std::vector<uint32_t> body, uint32_t msglen = 0)
{
    kvn::ByteWriter out;
    out.u32le(kMagic);
    out.u32le(msglen ? msglen : static_cast<uint32_t>(20 + 4 * body.size()));
    out.u32le(type);
    out.u32le(1);
    out.u32le(9);
    for (uint32_t w : body)
        out.u32le(w);
    return out.take();
}

class KvserverServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        m_base = fs::temp_directory_path() / ("kvserver-svc-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\n", KVSERVER_PATH);
        fs::create_directories(m_base / "pipes");
        std::ofstream(m_base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        for (const char* plugin : {"libkvvt.so", "libkvglass.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / plugin, m_base / "bin" / plugin);
        std::string error;
        const int collectorPort = mctest::FreePort();
        int clientPort = mctest::FreePort();
        while (clientPort == collectorPort)
            clientPort = mctest::FreePort();
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef", collectorPort, error,
                                                   clientPort))
            << error;
        // The service KVN_Primary runs in the installation's key store (a
        // dummy plays it), so the server starts in service mode.
        m_pStore = std::make_unique<kvn::KeyStore>((m_base / "keys").string(), (m_base / "userkeys").string());
        m_pScm = std::make_unique<kvn::scm::ServiceManager>(*m_pStore, true);
        kvn::scm::Config config;
        config.imagePath = SCM_DUMMY_PATH;
        ASSERT_EQ(m_pScm->CreateService("KVN_Primary", config), kvn::scm::ERROR_OK);
        uint32_t scmError = 0;
        m_pService = m_pScm->OpenService("KVN_Primary", kvn::scm::SERVICE_ALL_ACCESS, scmError);
        ASSERT_TRUE(m_pService) << scmError;
        ASSERT_EQ(m_pService->StartService(), kvn::scm::ERROR_OK);
    }

    void TearDown() override
    {
        kvntest::KillProgram(m_server);
        m_pHost.reset();
        m_listener.Close();
        kvn::scm::Status status;
        if (m_pService && m_pService->ControlService(kvn::scm::SERVICE_CONTROL_STOP, status) == kvn::scm::ERROR_OK) {
            for (int i = 0; i < 200 && status.currentState != kvn::scm::SERVICE_STOPPED; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                m_pService->QueryServiceStatus(status);
            }
        }
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    void Listen() { ASSERT_EQ(m_listener.Listen((m_base / "pipes" / "KVSVRSVC_PIPE").string()), 0); }

    void StartServer()
    {
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
        env.push_back("KVN_PIPE_DIR=" + (m_base / "pipes").string());
        m_server = kvntest::StartProgram(m_program, m_base / "bin", env, m_base / "stdout");
        ASSERT_GE(m_server, 0);
    }

    // The server's connection to the fake host, and READY sent on it.
    void AcceptAndSendReady()
    {
        pollfd p{m_listener.Fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the server did not connect\n" << Log();
        uint32_t uid = 0;
        ASSERT_EQ(m_listener.Accept(&m_pHost, &uid), 0);
        Send(Record(0, {1}));
    }

    void Send(const std::vector<uint8_t>& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const kvn::IoResult r = m_pHost->Send(bytes.data() + sent, bytes.size() - sent);
            ASSERT_EQ(r.error, 0);
            sent += r.bytes;
        }
    }

    // The next record from the server as words; empty once it closed.
    std::vector<uint32_t> NextRecord()
    {
        std::vector<uint8_t> bytes;
        size_t want = 20;
        while (bytes.size() < want) {
            pollfd p{m_pHost->Fd(), POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1)
                return {};
            uint8_t chunk[100];
            const kvn::IoResult r = m_pHost->Receive(chunk, want - bytes.size());
            if (r.bytes == 0)
                return {};
            bytes.insert(bytes.end(), chunk, chunk + r.bytes);
            if (bytes.size() == 20) {
                kvn::ByteReader in(bytes);
                in.u32le();
                want = std::min<uint32_t>(in.u32le(), 100);
            }
        }
        kvn::ByteReader in(bytes);
        std::vector<uint32_t> words;
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
            words.push_back(in.u32le());
        return words;
    }

    // Reads status records until one with the status; false when the
    // server closed first.
    bool WaitForStatus(uint32_t status)
    {
        for (std::vector<uint32_t> r = NextRecord(); !r.empty(); r = NextRecord()) {
            if (r.size() == 7 && r[2] == 6 && r[5] == status)
                return true;
        }
        return false;
    }

    int WaitExit(std::chrono::seconds limit) { return kvntest::WaitExit(m_server, limit); }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return kvntest::WaitForFileText(m_base / "logs" / "kvserver.log", text, limit);
    }

    fs::path m_base;
    fs::path m_program;
    pid_t m_server = 0;
    kvn::LocalPipe m_listener;
    std::unique_ptr<kvn::LocalPipe> m_pHost;
    std::unique_ptr<kvn::KeyStore> m_pStore;
    std::unique_ptr<kvn::scm::ServiceManager> m_pScm;
    std::unique_ptr<kvn::scm::ServiceHandle> m_pService; // lives no longer than m_pScm
};

TEST_F(KvserverServiceTest, AnswersReadyReportsItsStatusAndStopsOnStop)
{
    ASSERT_NO_FATAL_FAILURE(Listen());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(AcceptAndSendReady());

    // The start's status (2) may come first: it is sent as soon as the
    // pipe is connected.
    std::vector<uint32_t> id = NextRecord();
    while (id.size() == 7 && id[2] == 6)
        id = NextRecord();
    ASSERT_EQ(id.size(), 8u) << Log();
    const std::vector<uint32_t> expected = {kMagic, 32, 5, 1, id[4], 1, 0, 0};
    EXPECT_EQ(id, expected);
    EXPECT_NE(id[4], 0u);
    ASSERT_TRUE(WaitForStatus(3)) << "running without errors\n" << Log();
    for (const char* line : {"KORVANE Execution Mode:        Service",
                             "KORVANE server running as NT service. Opening service communications",
                             "KORVANE Service connection succeeded",
                             "InitNotify received from ServiceHandler. initResult: 1",
                             "KORVANE Server initialization completed successfully."})
        EXPECT_TRUE(WaitForLog(line, std::chrono::seconds(10))) << line;

    Send(Record(7, {}));
    ASSERT_TRUE(WaitForLog("Unsupported message type: 7")) << Log();

    Send(Record(2, {}));
    ASSERT_TRUE(WaitForStatus(5)) << "closing\n" << Log();
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 0) << Log();
    EXPECT_TRUE(NextRecord().empty()) << "nothing after the closing status";
    const std::string log = Log();
    for (const char* line : {"Normal server shutdown requested by KORVANE service",
                             "*****  KORVANE Server Shutdown Successful  ***********",
                             "ShutNotify received from ServiceHandler. shutResult: 1",
                             "Exiting application due to Close request and ComponentStateFlags zero"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Are you sure"), std::string::npos);
}

// Under the service there is no display: a start that cannot read kvuser.dat
// tells the service SVR_FAILED, closes the link and ends with status 1.
TEST_F(KvserverServiceTest, AStartThatCannotReadItsConfigurationReportsFailedAndEnds)
{
    const fs::path users = m_base / "config" / "kvuser.dat";
    const std::string whole = kvntest::ReadWholeFile(users);
    std::ofstream(users, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    ASSERT_NO_FATAL_FAILURE(Listen());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(AcceptAndSendReady());
    ASSERT_TRUE(WaitForStatus(8)) << "failed\n" << Log();
    EXPECT_TRUE(NextRecord().empty()) << "nothing after the failed status";
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 1) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find("Initialization Successful"), std::string::npos) << log;
    EXPECT_NE(log.find("The server did not start: "), std::string::npos) << log;
    const std::string printed = kvntest::ReadWholeFile(m_base / "stdout");
    EXPECT_NE(printed.find("kvserver: the server did not start: " + users.string() + ": the file is damaged"),
              std::string::npos)
        << printed;
}

// A service that does not listen: the link gives up, the failed start's
// SVR_FAILED finds no pipe, and the process ends all the same.
TEST_F(KvserverServiceTest, AFailedStartEndsAlsoWhenTheLinkGaveUp)
{
    const fs::path users = m_base / "config" / "kvuser.dat";
    const std::string whole = kvntest::ReadWholeFile(users);
    std::ofstream(users, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 1) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("KORVANE Service connection failed. nLastError:"), std::string::npos) << log;
    EXPECT_NE(log.find("The server did not start: "), std::string::npos) << log;
    EXPECT_NE(kvntest::ReadWholeFile(m_base / "stdout").find("kvserver: the server did not start: "),
              std::string::npos);
}

TEST_F(KvserverServiceTest, ForceEndsTheProcessAfterTheFastShutdownWait)
{
    ASSERT_NO_FATAL_FAILURE(Listen());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(AcceptAndSendReady());
    ASSERT_TRUE(WaitForStatus(3)) << Log();

    const auto sent = std::chrono::steady_clock::now();
    Send(Record(3, {}));
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 0);
    // No stop was under way: the server manager never ends, so the whole
    // wait runs out before the process ends.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(3000));
    const std::string log = Log();
    for (const char* line : {"Fast server shutdown requested by KORVANE service",
                             "About to wait for s_evShutdownWait...",
                             "Server shutdown timeout occurred. Exiting process."})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("KORVANE Server Shutdown Successful"), std::string::npos);
}

TEST_F(KvserverServiceTest, WithoutListenerTriesFourTimesAndRunsOn)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(WaitForLog("KORVANE Service connection failed. SvcHndlr InitNotify FALSE")) << Log();
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****")) << Log();
    std::string log = Log();
    // The time of day of each attempt's line ("MM/DD/YY HH:MM:SS:mmm ..."), in ms.
    std::vector<long> times;
    for (size_t at = log.find("Service connection attempt "); at != std::string::npos;
         at = log.find("Service connection attempt ", at + 1)) {
        const size_t line = log.rfind('\n', at) + 1;
        int h = 0, m = 0, sec = 0, ms = 0;
        ASSERT_EQ(std::sscanf(log.c_str() + line + 9, "%d:%d:%d:%d", &h, &m, &sec, &ms), 4) << log.substr(line, 40);
        times.push_back(((h * 60L + m) * 60 + sec) * 1000 + ms);
    }
    ASSERT_EQ(times.size(), 4u);
    for (size_t i = 1; i < times.size(); ++i) // a second apart (midnight aside)
        EXPECT_TRUE(times[i] - times[i - 1] >= 990 || times[i] < times[i - 1]) << i;
    EXPECT_NE(log.find("Errors detected during KORVANE server initialization."), std::string::npos);

    ASSERT_EQ(::kill(m_server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 0);
    log = Log();
    EXPECT_NE(log.find("Exiting application due to Close request and ComponentStateFlags zero"), std::string::npos)
        << log;
}

TEST_F(KvserverServiceTest, ARecordTooLongEndsTheReaderWhileTheServerRunsOn)
{
    ASSERT_NO_FATAL_FAILURE(Listen());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(AcceptAndSendReady());
    ASSERT_TRUE(WaitForStatus(3)) << Log();

    std::vector<uint8_t> tooLong = Record(4, std::vector<uint32_t>(21, 0));
    tooLong[4] = 101;
    tooLong.resize(101);
    Send(tooLong);
    ASSERT_TRUE(WaitForLog("Exiting KORVANE server service thread")) << Log();
    EXPECT_NE(Log().find("msglen: 101"), std::string::npos);

    // The server runs on and still reports to the service; a STOP can no
    // longer be read, but a close of the server stops it as before.
    Send(Record(2, {}));
    ASSERT_EQ(::kill(m_server, SIGTERM), 0);
    ASSERT_TRUE(WaitForStatus(5)) << Log();
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(Log().find("Normal server shutdown requested by KORVANE service"), std::string::npos);
}

} // namespace
