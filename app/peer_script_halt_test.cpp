// Scripts that use peer links, with the REXX component and the application
// component of one process (halts, and replies to a peer's request): real programs on Regina, a peer
// written in the test linked to the application component's peer port, and
// a manual clock for the scripts' timers, so the 10-second slow stop of a
// halted script passes without waiting. A recording thread plays the server
// manager, the host component (the scripts' consoles) and the users
// component (the scripts' states).
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "app/app_test_rig.h"
#include "basui/kvn_os.h"
#include "host/rexx_console_script.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_notf_standin.h"
#include "server/acp_contracts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

// Threads that ran the interpreter may still be ending when the process
// exits; the leak check then scans the heap but not their thread-local
// blocks (reading those crashed the check under load).
extern "C" const char* __lsan_default_options()
{
    return "use_tls=0";
}

namespace {

using apptest::Eventually;
using kvn::peer::BuildPeerRecord;
using kvn::peer::kTypeDataRply;
using kvn::peer::kTypeExec;
using kvn::peer::kTypeUsrData;

class FakeConsole final : public IRexxBinder {
public:
    explicit FakeConsole(int handle) : m_handle(handle) {}
    uint32_t BinderKind() const override { return KV_EMUL_REXX; }
    int BinderSessionHandle() const override { return m_handle; }

private:
    int m_handle;
};

struct StatusSeen {
    std::string name;
    uint32_t state;
    uint32_t hSession;
};

// The server manager, the host component and the users component.
class Components final : public kvn::MessageThread {
public:
    Components() { create(false); }
    ~Components() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    bool Seen(uint32_t id, uintptr_t wParam)
    {
        return Eventually([&] {
            std::lock_guard lock(m_lock);
            for (const kvn::Message& m : m_messages)
                if (m.id == id && m.wParam == wParam)
                    return true;
            return false;
        });
    }
    std::optional<StatusSeen> Status(const std::string& name, uint32_t state,
                                     std::chrono::milliseconds limit = 60000ms)
    {
        std::optional<StatusSeen> found;
        Eventually(
            [&] {
                std::lock_guard lock(m_lock);
                for (const StatusSeen& s : m_statuses)
                    if (s.name == name && s.state == state)
                        found = s;
                return found.has_value();
            },
            limit);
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
        switch (m.id) {
        case ACP_HOSTMGR_BINDREXX: {
            auto* script = reinterpret_cast<IRexxConsoleScript*>(m.wParam);
            m_consoles.push_back(std::make_unique<FakeConsole>(100 + static_cast<int>(m_consoles.size())));
            script->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY,
                                         reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(m_consoles.back().get())),
                                         1);
            break;
        }
        case ACP_HOSTMGR_DETACHREXX:
            reinterpret_cast<CRexx*>(m.wParam)->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, KV_EMUL_REXX, 1);
            break;
        case ACP_MESSAGE_SCRSTATUSUPDATE: {
            auto* status = reinterpret_cast<CAcpScriptStatus*>(m.wParam);
            m_statuses.push_back({status->GetScriptName(), status->GetScriptState(), status->GetBoundSession()});
            status->Release();
            break;
        }
        default:
            break;
        }
        m_messages.push_back(m);
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::vector<kvn::Message> m_messages;
    std::vector<StatusSeen> m_statuses;
    std::vector<std::unique_ptr<FakeConsole>> m_consoles;
};

constexpr uint32_t kOwnDests[] = {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR};

class PeerScriptHaltTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        CKvnOs::s_strRexxVersion = "3.6";
        SetServerStopping(false);
        s_evServerInitialized.set();
        m_previousPipes = CDeviceIpc::GetPipeFolder();
        m_pipes = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipes);
        m_scripts = kvn_test::MakeTempFolder();
        CRexx::SetUserMgrRunning([] { return true; });
        for (uint32_t dest : kOwnDests)
            RegisterComponentThread(dest, components.threadId());
        ASSERT_TRUE(notf.Init());
        StartComponents();
    }

    void TearDown() override
    {
        if (HasFailure() || std::getenv("KVN_DUMP_LOG")) {
            const std::string text = log.Text();
            std::cout << text.substr(text.size() > 30000 ? text.size() - 30000 : 0) << std::endl;
        }
        // The server's order: the application component stops before the
        // REXX component.
        if (app) {
            ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(components.Seen(ACP_SVRMGR_SHUTNOTIFY, KVCID_APP));
            EXPECT_TRUE(m_appQueue->waitEnded(30000));
            app.reset();
        }
        if (rexx) {
            ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(components.Seen(ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX));
            EXPECT_TRUE(m_rexxQueue->waitEnded(30000));
            rexx.reset();
        }
        peers.reset();
        for (uint32_t dest : kOwnDests)
            UnregisterComponentThread(dest, components.threadId());
        CRexx::SetUserMgrRunning(nullptr);
        CDeviceIpc::SetPipeFolder(m_previousPipes);
        std::filesystem::remove_all(m_pipes);
        std::filesystem::remove_all(m_scripts);
    }

    void StartComponents()
    {
        rexx = std::make_unique<CRexxMgr>();
        rexx->SetProgramFolder(KVN_REXXZO_DIR);
        rexx->SetScriptsFolder(m_scripts);
        rexx->SetInterpreterType('R');
        rexx->SetAutoexecDelay(0);
        rexx->SetThreadClock(&clock);
        ASSERT_TRUE(rexx->Init());
        m_rexxQueue = rexx->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, 0, 0));
        ASSERT_TRUE(components.Seen(ACP_SVRMGR_INITNOTIFY, KVCID_REXX));

        peers = std::make_unique<CConfiguredPeers>();
        peers->m_bEnabled = true;
        CPeerCfg loopback;
        loopback.m_strHost = "127.0.0.1";
        peers->AddPeer(loopback);
        app = std::make_unique<CAppMgr>();
        app->SetPeerPortOverride(0);
        app->SetNonZoPortOverride(0);
        ASSERT_TRUE(app->Init());
        m_appQueue = app->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_INITSYSTEM, 0, 0));
        ASSERT_TRUE(components.Seen(ACP_SVRMGR_INITNOTIFY, KVCID_APP));
        ASSERT_TRUE(Eventually([&] { return app->GetPeerPort() != 0; }));
    }

    // The test's peer, linked under `linkId` with its ID exchange done.
    std::unique_ptr<apptest::TestPeer> Link(const std::string& linkId)
    {
        auto peer = std::make_unique<apptest::TestPeer>(app->GetPeerPort());
        EXPECT_TRUE(peer->Connected());
        EXPECT_TRUE(peer->Send(apptest::IdRecord(linkId, "NAME=TEST;REPLY=YES")));
        auto answer = peer->ReadRecord();
        EXPECT_TRUE(answer && answer->linkId == linkId);
        return peer;
    }

    void Write(const std::string& name, const std::string& body)
    {
        std::ofstream(m_scripts + "/" + name) << "/* " << name << " */\ndir = '" << m_scripts << "'\n" << body;
    }
    std::string Read(const std::string& name)
    {
        std::ifstream in(m_scripts + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Starts a script as every starter does; its running status under
    // its display name (the name and the start's number).
    std::optional<StatusSeen> Start(const std::string& name, int number = 1)
    {
        auto* info = new CRexxScriptInfo(name, "", "tester");
        if (!::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u))) {
            delete info;
            return std::nullopt;
        }
        return components.Status(name + " (" + std::to_string(number) + ")", REXX_STATE_RUNNING);
    }
    void Halt(uint32_t hSession)
    {
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_MESSAGE_SCRIPTOPERATION, hSession, 3));
        ASSERT_TRUE(Eventually([&] { return log.Has("CRexx::StopScriptThread ] Exiting"); }));
    }

    kvn_test::LogCapture log;
    Components components;
    CRexxNotfStandIn notf;
    kvn::ManualClock clock; // the scripts' timers
    std::unique_ptr<CRexxMgr> rexx;
    std::unique_ptr<CConfiguredPeers> peers;
    std::unique_ptr<CAppMgr> app;
    std::shared_ptr<kvn::MessageQueue> m_rexxQueue;
    std::shared_ptr<kvn::MessageQueue> m_appQueue;
    std::string m_scripts;
    std::string m_pipes;
    std::string m_previousPipes;
};

// A halt does not end a receive without time-out; the slow stop 10 s later
// lets the script's links go, and the application component then ends the
// receive with 5. The link itself stays for the peer.
TEST_F(PeerScriptHaltTest, AHaltedReceiveWithoutLimitEndsWithFiveWhenTheSlowStopReleasesItsLinks)
{
    auto peer = Link("T1");
    Write("rcv.rex", "r = KVN_PEER_RCV('t1')\ncall lineout dir'/after', r\nexit 0\n");
    auto running = Start("rcv.rex");
    ASSERT_TRUE(running);
    ASSERT_TRUE(Eventually([&] { return log.Has("to KV_RECEIVINGDATA."); }));
    Halt(running->hSession);
    // Still waiting: a halt that ended the wait would have reported it by
    // now (this cannot fail falsely on a slow machine).
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(log.Has("KvnPeerRcv completed with rc:"));
    EXPECT_FALSE(components.Status("rcv.rex (1)", REXX_STATE_HALTED, 0ms));

    clock.advance(std::chrono::milliseconds(CRexx::kSlowShutdownMs));
    ASSERT_TRUE(Eventually([&] { return log.Has("KvnPeerRcv completed with rc: 5"); }));
    EXPECT_TRUE(components.Status("rcv.rex (1)", REXX_STATE_HALTED));
    // The halt ends the program after the function: nothing more ran.
    ASSERT_TRUE(Eventually([&] { return log.Has("Ending ** CRexxScriptThread"); }));
    EXPECT_EQ(Read("after"), "");
    // The link is still there for another script.
    Write("send.rex", "call lineout dir'/sent', KVN_PEER_SEND('T1', 'USRDATA', 'still here')\nexit 0\n");
    ASSERT_TRUE(Start("send.rex", 2));
    auto record = peer->ReadRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, kTypeUsrData);
    EXPECT_EQ(record->data.substr(0, 10), "still here");
    EXPECT_TRUE(Eventually([&] { return Read("sent") == "0\n"; })) << Read("sent");
}

// A halt handler's peer calls: a send waits for its own answer (a refusal
// returns the manager's code, not a leftover success) and a receive returns
// 5 at once, as the script was halted.
TEST_F(PeerScriptHaltTest, InAHaltHandlerSendsGetTheirOwnAnswerAndAReceiveEndsAtOnce)
{
    auto peer = Link("T1");
    Write("handler.rex", "signal on halt\n"
                         "call KVN_SUSPEND 3600000\n"
                         "exit 1\n"
                         "halt:\n"
                         "  s1 = KVN_PEER_SEND('t1', 'USRDATA', 'from the handler')\n"
                         "  s2 = KVN_PEER_SEND('NOPE', 'USRDATA', 'x')\n"
                         "  r = KVN_PEER_RCV('T1')\n"
                         "  call lineout dir'/result', s1 s2 '['r']' KVN_PEER_GETLASTERROR()\n"
                         "  exit 0\n");
    auto running = Start("handler.rex");
    ASSERT_TRUE(running);
    ASSERT_TRUE(Eventually([&] { return log.Has("nDelay: 3600000"); }));
    Halt(running->hSession);
    ASSERT_TRUE(Eventually([&] { return !Read("result").empty(); }));
    EXPECT_EQ(Read("result"), "0 4 [] 5\n");
    // The send went out before the function returned.
    auto record = peer->ReadRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, kTypeUsrData);
    EXPECT_EQ(record->data.substr(0, 16), "from the handler");
    EXPECT_TRUE(log.Has("PeerRcv blocking cancel occurred."));
    // The script ends by itself, before any slow stop.
    EXPECT_TRUE(Eventually([&] { return log.Has("REXX script handler.rex (1) has completed."); }));
    EXPECT_FALSE(log.Has("Slow script shutdown timer fired"));
}

// A script started by a peer's EXEC that asked for a reply answers it once.
// A DATARPLY naming a link id that is no link goes to the application
// component, which answers 4, and leaves the reply pending for the right
// link, whether it comes before or after the right one.
TEST_F(PeerScriptHaltTest, ADatarplyNamingAnUnknownLinkLeavesThePendingReplyToTheRightLink)
{
    auto peer = Link("T1");
    Write("answer.rex", "r1 = KVN_PEER_SEND('nosuch', 'DATARPLY', 'wrong link')\n"
                        "r2 = KVN_PEER_SEND('', 'DATARPLY', 'right link')\n"
                        "r3 = KVN_PEER_SEND('NOSUCH', 'DATARPLY', 'late')\n"
                        "r4 = KVN_PEER_SEND('', 'DATARPLY', 'again')\n"
                        "call lineout dir'/result', r1 r2 r3 r4\n"
                        "exit 0\n");
    ASSERT_TRUE(peer->Send(BuildPeerRecord(kTypeExec, "", 77, 100, "Ex answer.rex")));
    ASSERT_TRUE(Eventually([&] { return !Read("result").empty(); }));
    EXPECT_EQ(Read("result"), "4 0 4 9\n");
    // The one record on the link is the reply, under the EXEC's token.
    auto record = peer->ReadRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, kTypeDataRply);
    EXPECT_EQ(record->token, 77u);
    EXPECT_EQ(record->data.substr(0, 10), "right link");
    EXPECT_TRUE(log.Has("Unable to find NOSUCH in the map of active peer handlers."));
}

// A peer's EXEC records keep at most the link's bound of scripts running at
// once: those beyond start nothing and, as they asked for a reply, are
// answered at once with the record of a script that could not run. Once the
// running scripts end there is room again. A script that is not there is
// never told in the log as having completed.
TEST_F(PeerScriptHaltTest, APeersExecRecordsKeepNoMoreScriptsRunningThanTheLinksBound)
{
    constexpr int kBound = 4;
    constexpr uint64_t kExecs = 100;
    rexx->SetScriptBounds(kBound, 32);
    apptest::TestPeer peer(app->GetPeerPort());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(apptest::IdRecord("T1", "NAME=KVRUNREX;REPLY=YES;RRR=YES")));
    ASSERT_TRUE(peer.ReadRecord());
    // Each waits until the peer sends it something.
    Write("wait.rex", "r = KVN_PEER_RCV('T1')\nexit 0\n");
    for (uint64_t token = 1; token <= kExecs; ++token)
        ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeExec, "", token, 100, "Ex wait.rex")));
    for (uint64_t token = kBound + 1; token <= kExecs; ++token) {
        SCOPED_TRACE(token);
        auto refused = peer.ReadRecord();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->type, kvn::peer::kTypeDataRerr);
        EXPECT_EQ(refused->token, token);
        EXPECT_EQ(refused->data,
                  "DATARPLY ERROR - RETURN=5;REASON=A system error occurred during execution of REXX script wait.rex");
    }
    EXPECT_EQ(log.Count("REXX script wait.rex from peer link T1 not started: 4 scripts it started are running"),
              kExecs - kBound);
    EXPECT_EQ(rexx->GetScriptCount(), kBound);

    // The peer releases them; each end is told under its EXEC's token.
    ASSERT_TRUE(Eventually([&] { return log.Count("to KV_RECEIVINGDATA.") == static_cast<size_t>(kBound); }));
    for (int i = 0; i < kBound; ++i)
        ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeUsrData, "", 0, 0, "go")));
    std::set<uint64_t> ended;
    for (int i = 0; i < kBound; ++i) {
        auto done = peer.ReadRecord();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->data, "DATARPLY OK - Script completed: wait.rex");
        ended.insert(done->token);
    }
    EXPECT_EQ(ended, (std::set<uint64_t>{1, 2, 3, 4}));

    // Room again; a script that is not there is told as such.
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeExec, "", 200, 100, "Ex missing.rex")));
    auto missing = peer.ReadRecord();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->token, 200u);
    EXPECT_EQ(missing->data,
              "DATARPLY ERROR - RETURN=3;REASON=Failure during initialization - REXX script missing.rex was not found.");
    EXPECT_TRUE(Eventually(
        [&] { return log.Has("REXX script missing.rex (5) was not started: the program was not found."); }));
    EXPECT_FALSE(log.Has("missing.rex (5) has completed"));
}

} // namespace
