// The notification component in a whole server, in this process: kvserver's
// own server manager (CreateServerMgrLink) starts every component from a
// starter configuration, two scripts run on Regina with their mail handlers
// and voice bindings, and the server's stop takes both back before the
// component answers, while the scripts still run. The program sits beside
// the REXX bridge and the VT plug-in, which the server loads from its own
// folder.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "host/mc_test_support.h"
#include "host/to_host_thread.h"
#include "notf/mail_asst.h"
#include "notf/notf_mgr.h"
#include "notf/notf_test_support.h"
#include "notf/voice_asst.h"
#include "platform/key_store.h"
#include "platform/message_thread.h"
#include "rexx/rexx_script_info.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/ui/kvn_server_app.h"
#include "server/ui/server_mgr_link.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace {

using notftest::Eventually;

// The application's thread: keeps what the server manager answers.
class AppThread final : public kvn::MessageThread {
public:
    AppThread() { create(false); }
    ~AppThread() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    std::optional<kvn::Message> Take(uint32_t id)
    {
        std::optional<kvn::Message> found;
        Eventually([&] {
            std::lock_guard lock(m_lock);
            for (auto it = m_messages.begin(); it != m_messages.end(); ++it)
                if (it->id == id) {
                    found = *it;
                    m_messages.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        m_messages.push_back(m);
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::vector<kvn::Message> m_messages;
};

class NotfServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/kvn_notfsrv_XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_base = folder;
        for (const char* sub : {"bin", "config", "logs", "scripts", "keys/machine", "keys/user", "pipes"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "pipes", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv(kvn::KeyStore::kMachineRootVariable, (m_base / "keys/machine").c_str(), 1);
        ::setenv(kvn::KeyStore::kUserRootVariable, (m_base / "keys/user").c_str(), 1);
        ::setenv("KVN_PIPE_DIR", (m_base / "pipes").c_str(), 1);
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        m_oldCwd = fs::current_path();
        fs::current_path(m_base / "bin");
        ASSERT_TRUE(CKvnOs::InitBaseDirectory());
        std::string regina;
        ASSERT_TRUE(CKvnOs::GetObjRexxDirectory(regina));
        const int mcPort = mctest::FreePort();
        int clientPort = mctest::FreePort();
        while (clientPort == mcPort)
            clientPort = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef",
                                                   static_cast<uint32_t>(mcPort), error,
                                                   static_cast<uint32_t>(clientPort)))
            << error;
        // Runs until the flag file exists (a halted program that never calls
        // out would spin on).
        m_flag = (m_base / "scripts/flag").string();
        kvn_test::WriteFile((m_base / "scripts/loop.rex").string(),
                            "parse arg flag\ndo until stream(flag, 'C', 'QUERY EXISTS') \\= ''\n  do 10000; end\nend\n"
                            "exit 0\n");
        CToHostThread::s_nStartDelayMs = 0;
        CAcp::InitAcp();
        RegisterAcpMessages();
        SetServerStopping(false);
    }

    void TearDown() override
    {
        kvn_test::WriteFile(m_flag, "end");
        SetServerStopping(false);
        CToHostThread::s_nStartDelayMs = 500;
        CKvnOs::SetBaseDirectory("");
        ::unsetenv("KVN_PIPE_DIR");
        if (!m_oldCwd.empty())
            fs::current_path(m_oldCwd);
        if (!m_base.empty() && !::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    static int MailHandlers()
    {
        CNotfMgr* mgr = CNotfMgr::GetNotfMgr();
        return mgr && mgr->GetMailAsst() ? mgr->GetMailAsst()->GetHandlerCount() : -1;
    }
    static int VoiceHandlers()
    {
        CNotfMgr* mgr = CNotfMgr::GetNotfMgr();
        return mgr && mgr->GetVoiceAsst() ? mgr->GetVoiceAsst()->GetVoiceHandlerCount() : -1;
    }

    fs::path m_base;
    fs::path m_oldCwd;
    std::string m_flag;
    kvn_test::LogCapture log;
    AppThread app;
};

TEST_F(NotfServerTest, TheStopTakesBothScriptsHandlersAndVoiceBackBeforeTheComponentAnswers)
{
    auto link = CreateServerMgrLink(app.threadId());
    ASSERT_TRUE(link->Init());
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_INITSYSTEM, 0, 0));
    auto started = app.Take(ACP_SVRAPP_INITNOTIFY);
    ASSERT_TRUE(started) << log.Text();
    EXPECT_EQ(started->lParam, 1);
    EXPECT_EQ(link->GetErrorCount(), 0);
    EXPECT_TRUE(log.Has("All InitNotifies received"));

    for (int i = 0; i < 2; ++i) {
        auto* info = new CRexxScriptInfo("loop.rex", m_flag, "tester");
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_STARTSCRIPT, reinterpret_cast<uintptr_t>(info), 0));
    }
    ASSERT_TRUE(Eventually([] { return MailHandlers() == 2 && VoiceHandlers() == 2; })) << log.Text();
    ASSERT_TRUE(Eventually([&] { return log.Has("Bindings complete. Starting script thread"); }));

    SetServerStopping(true);
    const int sessions = link->GetHostSessionCount();
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0));
    // The component answers once both scripts gave both parts back; only
    // then do the scripts end (the REXX component's stop comes later).
    ASSERT_TRUE(Eventually([] { return GetComponentThread(KVDEST_NOTFMGR) == 0; })) << log.Text();
    kvn_test::WriteFile(m_flag, "end");
    ASSERT_TRUE(link->WaitEnded(CKvnServerApp::SlowShutdownTime(sessions))) << log.Text();
    ASSERT_TRUE(app.Take(ACP_SVRAPP_SHUTNOTIFY));

    const std::string text = log.Text();
    const size_t answered = text.find("KVCID_NOTF ShutNotify received");
    ASSERT_NE(answered, std::string::npos) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
    size_t given = 0;
    size_t voice = 0;
    for (size_t at = text.find("ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY message received"); at < answered;
         at = text.find("ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY message received", at + 1))
        ++given;
    for (size_t at = text.find("ACP_VOICEASST_DETACHVOICEASSTNOTIFY message received"); at < answered;
         at = text.find("ACP_VOICEASST_DETACHVOICEASSTNOTIFY message received", at + 1))
        ++voice;
    EXPECT_EQ(given, 2u);
    EXPECT_EQ(voice, 2u);
    EXPECT_LT(answered, text.find("KVCID_REXX ShutNotify received"));
    link.reset();
}

} // namespace
