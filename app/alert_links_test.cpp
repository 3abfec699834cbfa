// The alert links in this process: record parsing and the time stamp; the
// Alert Adapter against the real trap component with a session of the
// test's own (query, INUSE, NOTFOUND, adds, a firing, a cut record, the
// traps dropped when the link closes); the Alert Emitter with a recording
// REXX manager (status records, starts and their results, a late result of
// an earlier link); and the pipes refusing another user. The clients are
// record-mode local pipes written here.
#include "acp/acp_ids.h"
#include "app/alert_handlers.h"
#include "app/alert_record.h"
#include "app/alert_test_client.h"
#include "app/app_mgr.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "device/device_ipc.h"
#include "host/emul.h"
#include "platform/local_pipe.h"
#include "platform/message_thread.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_ref.h"
#include "trap/trap_mgr.h"
#include "trap/trap_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace kvn::alert;
using alerttest::Eventually;

namespace {

constexpr int kWaitMs = 30000;

// ---------------------------------------------------------------------------
// Records

TEST(AlertRecord, FieldsAreFoundBySearchAndReadAsAtoi)
{
    const std::string_view add =
        "A2REQUESTCODE:2INDEX:12BEGINROW:3BEGINCOL:-4SCANLEN:7xRETURNROW:RETURNCOL: 5TARGET:INDEX:99 ERR";
    EXPECT_EQ(NumberAfter(add, "INDEX:"), 12); // the first, not the one in the target
    EXPECT_EQ(NumberAfter(add, "BEGINROW:"), 3);
    EXPECT_EQ(NumberAfter(add, "BEGINCOL:"), -4);
    EXPECT_EQ(NumberAfter(add, "SCANLEN:"), 7);
    EXPECT_EQ(NumberAfter(add, "RETURNROW:"), 0); // empty number
    EXPECT_EQ(NumberAfter(add, "RETURNCOL:"), 5);
    EXPECT_EQ(NumberAfter(add, "RETURNLEN:"), 0); // missing keyword
    EXPECT_EQ(TextAfter(add, "TARGET:"), "INDEX:99 ERR");
    EXPECT_EQ(TextAfter(add, "SESSION:"), "");
    EXPECT_EQ(Atoi("99999999999"), 2147483647);
    EXPECT_EQ(Atoi("-99999999999"), -2147483647 - 1);

    const std::string_view lm = "A2REQUESTCODE:3INDEX:1KEY1:IEA KEY2:WAIT";
    EXPECT_EQ(TextBetween(lm, "KEY1:", "KEY2:"), "IEA ");
    EXPECT_EQ(TextAfter(lm, "KEY2:"), "WAIT");
    EXPECT_EQ(TextBetween("A2REQUESTCODE:3KEY1:ONLY", "KEY1:", "KEY2:"), "ONLY");

    EXPECT_EQ(FindRequests("A2REQUESTCODE:1SESSION:XA2REQUESTCODE:6HANDLE:1", kA2Code),
              (std::vector<size_t>{0, 24}));

    std::string name;
    std::string parameters;
    const struct {
        const char* text;
        const char* name;
        const char* parameters;
    } scripts[] = {{"job.rex a b", "job.rex", "a b"}, {"   job.rex    a  b", "job.rex", "a  b"},
                   {"job.rex", "job.rex", ""},        {"", "", ""}};
    for (const auto& c : scripts) {
        SplitScript(c.text, name, parameters);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(parameters, c.parameters) << c.text;
    }
}

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                                int millis)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

TEST(AlertRecord, RepliesAndTheSixteenDigitStamp)
{
    EXPECT_EQ(TimeStamp(LocalTime(2026, 3, 4, 9, 5, 3, 7)), "1260304090503007");
    EXPECT_EQ(TimeStamp(LocalTime(1999, 12, 31, 23, 59, 59, 999)), "0991231235959999");
    EXPECT_EQ(A2QueryReply("FOUND"), "A2REQUESTCODE:1STATUS:FOUND");
    EXPECT_EQ(A2QueryReply("FOUND").size(), 27u);
    EXPECT_EQ(A2AddedReply(false, 3, 41), "A2REQUESTCODE:4TRAPTYPE:FSINDEX:3HANDLE:41");
    EXPECT_EQ(A2AddedReply(true, 3, 41), "A2REQUESTCODE:5TRAPTYPE:LMINDEX:3HANDLE:41");
    EXPECT_EQ(A2DeletedReply(41), "A2REQUESTCODE:7HANDLE:41");
    EXPECT_EQ(A2FiredReply(true, 2, 9, "1260304090503007", "IEA123"),
              "A2REQUESTCODE:9TRAPTYPE:LMINDEX:2HANDLE:9TIMESTAMP:1260304090503007RETURNLEN:6RETURNBUF:IEA123");
    // A text that would not fit is cut, and its length says so.
    const std::string cut = A2FiredReply(false, 1, 1, "1260304090503007", std::string(9000, 'x'));
    EXPECT_LE(cut.size(), kMaxReply);
    const std::string_view buf = TextAfter(cut, "RETURNBUF:");
    EXPECT_EQ(NumberAfter(cut, "RETURNLEN:"), static_cast<int32_t>(buf.size()));
    EXPECT_EQ(AeStatus("ACCEPTED"), "AEREQUESTCODE:1STATUS:ACCEPTED");
    EXPECT_EQ(AeStatus("ACCEPTED").size(), 30u);
    EXPECT_EQ(AeStartResult(17, true, "job.rex"), "AEREQUESTCODE:3REQUESTID:17STARTED:YESSCRIPT:job.rex");
}

// ---------------------------------------------------------------------------
// Links

// Keeps what it is posted; as the host manager it binds a session's trap
// handler; as the REXX manager it keeps the start descriptions.
class Recorder final : public kvn::MessageThread {
public:
    Recorder() { create(false); }
    ~Recorder() override
    {
        post(kQuit);
        queue().waitEnded(kWaitMs);
    }
    std::optional<kvn::Message> WaitFor(uint32_t id, uintptr_t wParam)
    {
        std::unique_lock lock(m_lock);
        std::optional<kvn::Message> found;
        m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            for (const kvn::Message& m : m_messages)
                if (m.id == id && m.wParam == wParam)
                    found = m;
            return found.has_value();
        });
        return found;
    }
    std::unique_ptr<CRexxScriptInfo> WaitStart()
    {
        std::unique_lock lock(m_lock);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !m_starts.empty(); }))
            return nullptr;
        auto start = std::move(m_starts.front());
        m_starts.erase(m_starts.begin());
        return start;
    }
    bool hostManager = false;

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        if (hostManager && m.id == ACP_EMUL_BINDTRAPHANDLER)
            reinterpret_cast<CEmul*>(m.wParam)->BindTrapHandler(reinterpret_cast<IEmulTrapHandler*>(m.lParam));
        if (hostManager && m.id == ACP_EMUL_DETACHTRAPHANDLER)
            reinterpret_cast<CEmul*>(m.wParam)->DetachTrapHandler();
        std::lock_guard lock(m_lock);
        if (m.id == ACP_REXXMGR_STARTSCRIPT)
            m_starts.emplace_back(reinterpret_cast<CRexxScriptInfo*>(m.wParam));
        else
            m_messages.push_back(m);
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<kvn::Message> m_messages;
    std::vector<std::unique_ptr<CRexxScriptInfo>> m_starts;
};

// An alert program on one of this process's pipes.
class AlertClient : public alerttest::AlertClient {
public:
    explicit AlertClient(const char* pipeName)
        : alerttest::AlertClient(CDeviceIpc::PipePath(pipeName))
    {
    }
};

std::chrono::system_clock::time_point FixedTime()
{
    return LocalTime(2026, 3, 4, 9, 5, 3, 7);
}

class AlertLinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetServerStopping(false);
        m_previousPipes = CDeviceIpc::GetPipeFolder();
        m_pipes = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipes);
        host.hostManager = true;
        ASSERT_TRUE(RegisterComponentThread(KVDEST_HOSTMGR, host.threadId()));
        ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId()));
        ASSERT_TRUE(RegisterComponentThread(KVDEST_REXXMGR, rexxmgr.threadId()));
        CA2Handler::SetWallClock(&FixedTime);

        session.m_strSessionName = "MC1";
        session.m_nSessionHandle = 7;
        traptest::Show(session, {});
        trapMgr = std::make_unique<CTrapMgr>();
        ASSERT_TRUE(trapMgr->Init());
        trapQueue = trapMgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_INITSYSTEM, 0, 0));
        ASSERT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_INITNOTIFY, KVCID_TRAP));
        ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(&session), 0));
        ASSERT_TRUE(Eventually([&] { return session.GetTrapHandler() != nullptr; }));

        mgr = std::make_unique<CAppMgr>();
        ASSERT_TRUE(mgr->Init());
        mgrQueue = mgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_INITSYSTEM, 0, 0));
        ASSERT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_INITNOTIFY, KVCID_APP));
    }
    void TearDown() override
    {
        // The server's order: the application component, then traps.
        if (mgr) {
            ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_APP));
            EXPECT_TRUE(mgrQueue->waitEnded(kWaitMs));
            mgr.reset();
        }
        if (trapMgr) {
            ::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_TRAP));
            EXPECT_TRUE(trapQueue->waitEnded(kWaitMs));
            trapMgr.reset();
        }
        CA2Handler::SetWallClock(nullptr);
        if (HasFailure() || std::getenv("KVN_DUMP_LOG")) {
            const std::string text = log.Text();
            std::cout << text.substr(text.size() > 30000 ? text.size() - 30000 : 0) << std::endl;
        }
        UnregisterComponentThread(KVDEST_HOSTMGR, host.threadId());
        UnregisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId());
        UnregisterComponentThread(KVDEST_REXXMGR, rexxmgr.threadId());
        CDeviceIpc::SetPipeFolder(m_previousPipes);
        std::filesystem::remove_all(m_pipes);
    }

    CTrapHandler* Handler() { return dynamic_cast<CTrapHandler*>(session.GetTrapHandler()); }

    // Puts the text on a row of the session's screen as a reader would.
    void Publish(int row, const std::string& text)
    {
        {
            std::lock_guard emul(session.GetEmulLock());
            for (size_t i = 0; i < text.size(); ++i)
                session.m_arrCells[80 * static_cast<size_t>(row) + i] = static_cast<unsigned char>(text[i]);
        }
        session.NewScreen(EMUL_NEWSCREEN_SPAN);
    }

    // The REXX manager's answer to a start (a copy, as it sends).
    void Report(uint32_t id, const CRexxScriptInfo& start, intptr_t lParam, int32_t code = 0)
    {
        auto* copy = new CRexxScriptInfo(start);
        copy->m_lCompletionCode = code;
        ASSERT_TRUE(start.m_pRequestor);
        if (id == ACP_REQUESTOR_STARTSCRIPTNOTIFY)
            ASSERT_TRUE(start.m_pRequestor->post(id, reinterpret_cast<uintptr_t>(copy), lParam));
        else
            ASSERT_TRUE(id == ACP_APPMGR_SCRIPTFAILED
                            ? ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTFAILED>(copy, lParam))
                            : ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTCOMPLETED>(copy, lParam)));
    }

    kvn_test::LogCapture log;
    // The session and its router outlive the component threads: the host
    // thread may still be detaching the trap handler while it drains.
    hosttest::FakeRouter router;
    CEmul session{CEmulContext{nullptr, &router}};
    Recorder host;
    Recorder svrmgr;
    Recorder rexxmgr;
    std::unique_ptr<CTrapMgr> trapMgr;
    std::shared_ptr<kvn::MessageQueue> trapQueue;
    std::unique_ptr<CAppMgr> mgr;
    std::shared_ptr<kvn::MessageQueue> mgrQueue;
    std::string m_pipes;
    std::string m_previousPipes;
};

} // namespace

TEST_F(AlertLinksTest, AdapterQueriesAddsFiresAndItsTrapsGoWithTheLink)
{
    AlertClient first(kA2PipeName);
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(first.Send("A2REQUESTCODE:1SESSION:mc1"));
    EXPECT_EQ(first.Read(), "A2REQUESTCODE:1STATUS:FOUND");

    // One adapter per session; a bound link asks again in vain.
    AlertClient second(kA2PipeName);
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(second.Send("A2REQUESTCODE:1SESSION:MC1"));
    EXPECT_EQ(second.Read(), "A2REQUESTCODE:1STATUS:INUSE");
    ASSERT_TRUE(first.Send("A2REQUESTCODE:1SESSION:MC1"));
    EXPECT_EQ(first.Read(), "A2REQUESTCODE:1STATUS:INUSE");

    // An unknown session, then an add on the unbound link: refused, no
    // reply (the next query is the next thing answered).
    ASSERT_TRUE(second.Send("A2REQUESTCODE:1SESSION:NOSUCH"));
    EXPECT_EQ(second.Read(), "A2REQUESTCODE:1STATUS:NOTFOUND");
    ASSERT_TRUE(second.Send("A2REQUESTCODE:2INDEX:1TARGET:X"));
    ASSERT_TRUE(Eventually([&] { return log.Has("TrapHandler not bound. Trap not added."); }));

    // A row/column trap whose target holds "INDEX:": the first one counts.
    ASSERT_TRUE(first.Send("A2REQUESTCODE:2INDEX:5BEGINROW:0BEGINCOL:0SCANLEN:0RETURNROW:0RETURNCOL:0"
                           "RETURNLEN:20TARGET:DISK INDEX:7 FULL"));
    const std::optional<std::string> added = first.Read();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->rfind("A2REQUESTCODE:4TRAPTYPE:FSINDEX:5HANDLE:", 0), 0u) << *added;
    const int32_t hFs = NumberAfter(*added, "HANDLE:");
    ASSERT_TRUE(Handler()->FindTrap(hFs).has_value());

    // A record longer than a read is refused whole; the link goes on.
    ASSERT_TRUE(first.Send("A2REQUESTCODE:3INDEX:9KEY1:" + std::string(9000, 'A')));
    ASSERT_TRUE(Eventually([&] { return log.Has("Record longer than 8191 bytes refused."); }));
    ASSERT_TRUE(first.Send("A2REQUESTCODE:3INDEX:6COL1:1COL2:0RETURNCOL:0RETURNLEN:10KEY1:IEA999KEY2:"));
    const std::optional<std::string> lm = first.Read();
    ASSERT_TRUE(lm);
    EXPECT_EQ(lm->rfind("A2REQUESTCODE:5TRAPTYPE:LMINDEX:6HANDLE:", 0), 0u) << *lm;
    const int32_t hLm = NumberAfter(*lm, "HANDLE:");

    // The text shows: a firing record with the stamp and the text.
    Publish(3, "DISK INDEX:7 FULL ON VOL01");
    const std::optional<std::string> fired = first.Read();
    ASSERT_TRUE(fired);
    EXPECT_EQ(*fired, "A2REQUESTCODE:8TRAPTYPE:FSINDEX:5HANDLE:" + std::to_string(hFs) +
                          "TIMESTAMP:1260304090503007RETURNLEN:20RETURNBUF:DISK INDEX:7 FULL ON");
    EXPECT_TRUE(Eventually([&] { return log.Has("timestamp = 1260304090503007, data = DISK INDEX:7 FULL ON"); }));

    // A delete is answered with the handle.
    ASSERT_TRUE(first.Send("A2REQUESTCODE:6HANDLE:" + std::to_string(hLm)));
    EXPECT_EQ(first.Read(), "A2REQUESTCODE:7HANDLE:" + std::to_string(hLm));
    EXPECT_FALSE(Handler()->FindTrap(hLm).has_value());

    // Closing the adapter removes its traps and frees the session.
    first.Close();
    ASSERT_TRUE(Eventually([&] { return !Handler()->FindTrap(hFs).has_value(); }));
    ASSERT_TRUE(Eventually([&] { return mgr->FindA2Session("MC1") == nullptr; }));
    AlertClient third(kA2PipeName);
    ASSERT_TRUE(third.Connected());
    ASSERT_TRUE(third.Send("A2REQUESTCODE:1SESSION:MC1"));
    EXPECT_EQ(third.Read(), "A2REQUESTCODE:1STATUS:FOUND");
}

TEST_F(AlertLinksTest, ServerStopEndsBoundAdaptersAndTheirTraps)
{
    AlertClient adapter(kA2PipeName);
    ASSERT_TRUE(adapter.Connected());
    ASSERT_TRUE(adapter.Send("A2REQUESTCODE:1SESSION:MC1"));
    ASSERT_EQ(adapter.Read(), "A2REQUESTCODE:1STATUS:FOUND");
    ASSERT_TRUE(adapter.Send("A2REQUESTCODE:2INDEX:1TARGET:NEVER SHOWN"));
    const std::optional<std::string> added = adapter.Read();
    ASSERT_TRUE(added);
    const int32_t handle = NumberAfter(*added, "HANDLE:");
    // A second link that has asked nothing yet.
    AlertClient idle(kA2PipeName);
    ASSERT_TRUE(idle.Connected());
    ASSERT_TRUE(Eventually([&] { return log.Count("A2Handler constructed at") == 2; }));

    ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTSYSTEM, 0, 0);
    ASSERT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_APP));
    EXPECT_TRUE(adapter.Closed());
    EXPECT_TRUE(idle.Closed());
    EXPECT_FALSE(Handler()->FindTrap(handle).has_value());
}

TEST_F(AlertLinksTest, EmitterStatusStartsAndResults)
{
    AlertClient emitter(kAePipeName);
    ASSERT_TRUE(emitter.Connected());
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:1STATUS:ACCEPTED");

    // One emitter at a time: the second is told and closed.
    AlertClient second(kAePipeName);
    ASSERT_TRUE(second.Connected());
    EXPECT_EQ(second.Read(), "AEREQUESTCODE:1STATUS:INUSE");
    EXPECT_TRUE(second.Closed());

    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2REQUESTID:17SCRIPT:job.rex a b"));
    std::unique_ptr<CRexxScriptInfo> job = rexxmgr.WaitStart();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->m_strScriptName, "job.rex");
    EXPECT_EQ(job->m_strParameters, "a b");
    EXPECT_EQ(job->m_strOwner, "AlertEmitter");
    EXPECT_EQ(job->m_lAlertEmitter, 17);
    EXPECT_TRUE(job->m_bSystemStarted);
    Report(ACP_REQUESTOR_STARTSCRIPTNOTIFY, *job, 1);
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:17STARTED:YESSCRIPT:job.rex");

    // Without a request number the answer carries 0.
    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2SCRIPT:plain.rex"));
    std::unique_ptr<CRexxScriptInfo> plain = rexxmgr.WaitStart();
    ASSERT_TRUE(plain);
    Report(ACP_REQUESTOR_STARTSCRIPTNOTIFY, *plain, 1);
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:0STARTED:YESSCRIPT:plain.rex");

    // A missing script: YES when it starts, NO when it ends with -3; other
    // ends say nothing more.
    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2REQUESTID:17SCRIPT:../gone.rex"));
    std::unique_ptr<CRexxScriptInfo> gone = rexxmgr.WaitStart();
    ASSERT_TRUE(gone);
    Report(ACP_REQUESTOR_STARTSCRIPTNOTIFY, *gone, 1);
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:17STARTED:YESSCRIPT:../gone.rex");
    Report(ACP_APPMGR_SCRIPTCOMPLETED, *job, 0, 0);
    Report(ACP_APPMGR_SCRIPTFAILED, *gone, 0, -3);
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:17STARTED:NOSCRIPT:../gone.rex");

    // Requests without a script, or of another code, start nothing.
    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2REQUESTID:4"));
    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:9SCRIPT:x.rex"));
    ASSERT_TRUE(Eventually([&] { return log.Has("Invalid Alert Emitter request 9 received."); }));

    // A result that comes after its link ended never reaches the next one.
    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2REQUESTID:5SCRIPT:late.rex"));
    std::unique_ptr<CRexxScriptInfo> late = rexxmgr.WaitStart();
    ASSERT_TRUE(late);
    emitter.Close();
    // Until the old link has ended a new emitter is told INUSE.
    std::unique_ptr<AlertClient> nextOwned;
    ASSERT_TRUE(Eventually([&] {
        nextOwned = std::make_unique<AlertClient>(kAePipeName);
        return nextOwned->Read() == "AEREQUESTCODE:1STATUS:ACCEPTED";
    }));
    AlertClient& next = *nextOwned;
    Report(ACP_REQUESTOR_STARTSCRIPTNOTIFY, *late, 1);
    ASSERT_TRUE(next.Send("AEREQUESTCODE:2REQUESTID:6SCRIPT:now.rex"));
    std::unique_ptr<CRexxScriptInfo> now = rexxmgr.WaitStart();
    ASSERT_TRUE(now);
    EXPECT_NE(now->m_lAlertEmitterLink, late->m_lAlertEmitterLink);
    Report(ACP_REQUESTOR_STARTSCRIPTNOTIFY, *now, 1);
    EXPECT_EQ(next.Read(), "AEREQUESTCODE:3REQUESTID:6STARTED:YESSCRIPT:now.rex");
    EXPECT_TRUE(log.Has("late.rex for an Alert Emitter link that has ended is dropped."));
}

TEST_F(AlertLinksTest, AnotherUserCannotUseEitherPipe)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "skipped: only root can connect as another user";
    for (const char* name : {kA2PipeName, kAePipeName})
        EXPECT_TRUE(alerttest::RefusedToAnotherUser(CDeviceIpc::PipePath(name))) << name;
    EXPECT_FALSE(log.Has("A2Handler constructed at"));
    EXPECT_FALSE(log.Has("AEHandler constructed at"));
}
