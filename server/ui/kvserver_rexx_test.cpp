// REXX scripts in a running kvserver: installed in a base tree of its own
// with the starter configuration, the interpreter bridge beside the program
// and two programs in its scripts folder, the server runs "autoexec.rex"
// once it is up; a client logged on as ADMINISTRATOR subscribes to the
// script status, starts "report.rex", sees it run and end with its console
// session, deletes it (the console session ends too) and the server stops
// on SIGTERM after having run scripts.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "device/device_tcpip.h"
#include "host/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "svrcom/acp_test_client.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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

} // namespace
