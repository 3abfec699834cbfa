/*
 * Tests the host manager against fakes: its start and stop, session handles and lookups, script
 * consoles, session lists and the delivery of messages on its thread. Rig joins a recording
 * FakeLinks to a CHostMgr, and what the manager posts to itself stays recorded until a test calls
 * RunOwnPosts, so each asynchronous step runs at a chosen point on the test's own thread. The
 * thread tests replace this by a real thread, for which ThreadLinks forwards the posts, or by a
 * queue that the test empties by hand. The last tests drive a CEmul directly, without a manager,
 * for its bound scripts and keystroke strings.
 */
#include "host/host_mgr.h"

#include "host/emul_host_session.h"
#include "host/host_mgr_thread.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "basui/test_support.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// One recorded message. The defaulted comparison covers all four fields, so a test can compare a
// whole vector of posts and thereby check order and count too.
struct Post {
    uint32_t destination;
    uint32_t id;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const Post&) const = default;
};

// Stands in for the rest of the server: it records what the manager sends and delivers nothing. It
// has no lock, so a test with a second thread has to guard it, as ThreadLinks does.
class FakeLinks : public IHostMgrLinks {
public:
    bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        // Status notices are counted but kept out of m_posts. Returning false leaves the notice
        // with its sender, so a recorded pointer to it could outlive the notice, and tests that
        // look at the last post would find notices there.
        if (id == ACP_MESSAGE_SESSTATUSUPDATE) {
            ++m_nStatusNotices;
            return false; // the sender frees the notice
        }
        m_posts.push_back({destination, id, wParam, lParam});
        return true;
    }
    void LogServerMessage(uint32_t number) override { m_messages.push_back(number); }
    bool IsUserMgrRunning() override { return true; }
    void AddSessionLock(const std::string& name) override { m_locks.push_back(name); }
    bool PostAcpMessageToRexx(uintptr_t script, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        // The script's address is cut to 32 bits to fit the destination field, which loses nothing
        // for the small made-up numbers the tests use, such as 0x77.
        m_scriptPosts.push_back({static_cast<uint32_t>(script), id, wParam, lParam});
        return true;
    }
    // Every script has the same name here; the console test relies on it when it looks up
    // "nightly".
    std::string GetScriptName(uintptr_t) override { return "NIGHTLY"; }

    // The start answers posted to the server manager.
    std::vector<intptr_t> StartAnswers() const
    {
        std::vector<intptr_t> answers;
        for (const Post& p : m_posts) {
            if (p.id == ACP_SVRMGR_INITNOTIFY) {
                // These checks sit in a helper that returns a value, so they are the non-fatal
                // EXPECT kind; ASSERT needs a function returning void.
                EXPECT_EQ(p.destination, HOSTMGR_DEST_SVRMGR);
                EXPECT_EQ(p.wParam, 0x8u);
                answers.push_back(p.lParam);
            }
        }
        return answers;
    }
    // Takes the posts to the host manager's own thread.
    std::vector<Post> TakeOwnPosts()
    {
        std::vector<Post> own;
        // The predicate does two jobs: it copies a post addressed to the host manager and has it
        // erased. Posts to other destinations stay in m_posts, so a later look at m_posts.back()
        // sees only what was not taken.
        std::erase_if(m_posts, [&](const Post& p) {
            if (p.destination != HOSTMGR_DEST_HOST)
                return false;
            own.push_back(p);
            return true;
        });
        return own;
    }

    // Holds everything posted except status notices, oldest first. StartAnswers reads it without
    // removing anything, so a second start answer would show up as an extra element.
    std::vector<Post> m_posts;
    std::vector<uint32_t> m_messages;
    std::vector<std::string> m_locks;
    std::vector<Post> m_scriptPosts; // destination: the script
    int m_nStatusNotices = 0;
};

// A session that does nothing by itself: it stores what it is told and counts or lists the calls.
// Its members are public so that tests can both set a condition and read the outcome.
class FakeSession : public IHostSession {
public:
    explicit FakeSession(std::string name, int kind = 3) : m_strName(std::move(name)), m_nKind(kind) {}
    int GetSessionHandle() const override { return m_nHandle; }
    void SetSessionHandle(int handle) override { m_nHandle = handle; }
    std::string GetSessionName() const override { return m_strName; }
    void SetSessionName(const std::string& name) override { m_strName = name; }
    int GetSessionKind() const override { return m_nKind; }
    int GetEmulType() const override { return 4; }
    int GetSessionState() const override { return m_nState; }
    void SetSessionState(int state) override { m_nState = state; }
    bool IsShuttingDown() const override { return m_bShutdown; }
    bool ShutSystem() override
    {
        // Only marks the session as stopping. No end is reported from here, so a test must call
        // ShutNotify itself to let the manager's stop go on.
        m_bShutdown = true;
        return true;
    }
    void ConnectAtStart() override { ++m_nConnects; }
    bool SelectSession(uintptr_t request) override
    {
        m_selects.push_back(request);
        return true;
    }
    // Records the handler and drops the handle, because the manager has already used the handle to
    // pick this session.
    bool DeselectSession(uint32_t, uintptr_t handler) override
    {
        m_deselects.push_back(handler);
        return true;
    }
    bool TelnetOperation(CTelnetInfo*) override { return true; }

    std::string m_strName;
    int m_nKind;
    int m_nHandle = 0;
    // The starting state differs from HOST_SESSION_RUNNING, so a session counts as running only
    // after InitNotify or a test has set that state.
    int m_nState = 2;
    bool m_bShutdown = false;
    int m_nConnects = 0;
    std::vector<uintptr_t> m_selects;
    std::vector<uintptr_t> m_deselects;
};

// Builds the nested configuration down to the communication part, which carries the kind. The
// protocol part is the VT one whatever the kind, so a host made with HOST_COMM_TN3270 differs from
// a telnet one in m_eType alone.
CHostCfg MakeHost(const std::string& name, uint32_t kind, bool enabled = true)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = enabled;
    host.m_pProtocolCfg = std::make_unique<CProtocolVtCfg>();
    host.m_pProtocolCfg->m_pCommCfg = std::make_unique<CHostCommBaseCfg>();
    host.m_pProtocolCfg->m_pCommCfg->m_eType = kind;
    return host;
}

// A host manager whose telnet sessions start (fake sessions) and whose other
// kinds have no session class yet.
struct Rig {
    Rig()
    {
        // Only the telnet client kind gets a starter; a host of another kind therefore fails to
        // start, which the start table uses. The lambda captures this, so a Rig must stay where it
        // was built and not be copied or moved.
        mgr.SetSessionStarter(HOST_COMM_TELNET_CLIENT, [this](CHostMgr& m, const CHostCfg& host) {
            auto session = std::make_shared<FakeSession>(host.m_strName);
            // The rig keeps a second reference, so a test can still inspect a session after the
            // manager has let go of it.
            sessions.push_back(session);
            m.AddSession(session);
            return true;
        });
    }
    // Delivers what the manager posted to its own thread.
    void RunOwnPosts()
    {
        // Works through one batch: the posts are taken out before the first is delivered, so
        // anything posted during delivery waits for the next call. A test that expects a chain of
        // two own messages needs two calls.
        for (const Post& p : links.TakeOwnPosts()) {
            if (p.id == ACP_HOSTMGR_INITNOTIFY)
                mgr.InitNotify(reinterpret_cast<const void*>(p.wParam), static_cast<int>(p.lParam));
            else if (p.id == ACP_HOSTMGR_SHUTNOTIFY)
                mgr.ShutNotify(reinterpret_cast<const void*>(p.wParam), static_cast<int>(p.lParam));
            else if (p.id == ACP_HOSTMGR_DESTROY)
                destroyed = mgr.Destroy();
        }
    }
    // Must be declared before the manager, which is built with a reference to it. Members are
    // destroyed in reverse order, so the links also outlive the manager.
    FakeLinks links;
    CHostMgr mgr{links};
    std::vector<std::shared_ptr<FakeSession>> sessions;
    bool destroyed = false;
};

// With an empty configuration no session will ever report, so InitSystem has to give the
// successful answer 1 itself, within the call.
TEST(HostMgrTest, NoConfiguredSessionsAnswerAtOnce)
{
    Rig rig;
    CConfiguredHosts hosts;
    rig.mgr.InitSystem(&hosts);
    EXPECT_EQ(rig.links.StartAnswers(), std::vector<intptr_t>{1});
    EXPECT_EQ(rig.links.m_messages, std::vector<uint32_t>{HOSTMGR_MSG_INIT_OK});
    EXPECT_FALSE(rig.mgr.IsStarting());
}

// The start answer by the sessions' reports.
TEST(HostMgrTest, StartAnswerCountsStartedSkippedAndFailed)
{
    // One row of the start table. Answers are compared twice, right after InitSystem and after the
    // reports, which shows both when the answer came and that it came once.
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, bool>> hosts;   // kind, start flag
        std::vector<intptr_t> answersAfterStart;       // before any report
        std::vector<int> reports;                       // InitNotify results of the started sessions
        std::vector<intptr_t> answersAtEnd;
        std::vector<uint32_t> messages;
    };
    // In the first row the telnet session starts but the serial kind has no starter, so answer 0
    // comes during InitSystem, and the telnet session's later report of 1 adds no second answer.
    // In the row with reports {1, 0} nothing is answered at first; the reports then give a single
    // 0, and no message is logged for it.
    const Case cases[] = {
        {"one failed start answers at once",
         {{HOST_COMM_TELNET_CLIENT, true}, {HOST_COMM_SERIAL_DIRECT, true}}, {0}, {1}, {0},
         {HOSTMGR_MSG_INIT_FAILED}},
        {"kind without a session class fails", {{HOST_COMM_TN3270, true}}, {0}, {}, {0}, {HOSTMGR_MSG_INIT_FAILED}},
        {"one skipped, one started", {{HOST_COMM_TELNET_CLIENT, true}, {HOST_COMM_TELNET_CLIENT, false}}, {}, {1},
         {1}, {HOSTMGR_MSG_INIT_OK}},
        {"every one skipped", {{HOST_COMM_TELNET_CLIENT, false}, {HOST_COMM_SERIAL_DIRECT, false}}, {1}, {}, {1},
         {HOSTMGR_MSG_INIT_OK}},
        {"a started session reports failure", {{HOST_COMM_TELNET_CLIENT, true}, {HOST_COMM_TELNET_CLIENT, true}}, {},
         {1, 0}, {0}, {}},
        {"two started", {{HOST_COMM_TELNET_CLIENT, true}, {HOST_COMM_TELNET_CLIENT, true}}, {}, {1, 1}, {1},
         {HOSTMGR_MSG_INIT_OK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        CConfiguredHosts hosts;
        for (size_t i = 0; i < c.hosts.size(); ++i)
            hosts.m_arrHosts.push_back(MakeHost("S" + std::to_string(i), c.hosts[i].first, c.hosts[i].second));
        rig.mgr.InitSystem(&hosts);
        // Checked before any own post is delivered: for the row with every host skipped, answer 1
        // must already be there although the skipped sessions' reports are still waiting.
        EXPECT_EQ(rig.links.StartAnswers(), c.answersAfterStart);
        rig.RunOwnPosts(); // the skipped sessions' reports
        // Guards the indexing below. Being an ASSERT, it leaves the whole test, so the rows after
        // a failing one are not run.
        ASSERT_LE(c.reports.size(), rig.sessions.size());
        for (size_t i = 0; i < c.reports.size(); ++i)
            rig.mgr.InitNotify(rig.sessions[i].get(), c.reports[i]);
        // The list still contains the answers seen after the start. For the row that failed at
        // once it must be {0} again, not {0, 1}.
        EXPECT_EQ(rig.links.StartAnswers(), c.answersAtEnd);
        EXPECT_EQ(rig.links.m_messages, c.messages);
        EXPECT_FALSE(rig.mgr.IsStarting());
    }
}

// Follows one session from configuration to running: the start gives it handle 1, and its good
// report then sets the state, makes it connect, registers its name as a lock and sends one status
// notice.
TEST(HostMgrTest, StartedSessionRunsAndIsAnnounced)
{
    Rig rig;
    CConfiguredHosts hosts;
    hosts.m_arrHosts.push_back(MakeHost("TELNET1", HOST_COMM_TELNET_CLIENT));
    rig.mgr.InitSystem(&hosts);
    ASSERT_EQ(rig.sessions.size(), 1u);
    FakeSession& s = *rig.sessions[0];
    EXPECT_EQ(s.m_nHandle, 1);
    rig.mgr.InitNotify(&s, 1);
    EXPECT_EQ(s.m_nState, HOST_SESSION_RUNNING);
    EXPECT_EQ(s.m_nConnects, 1);
    EXPECT_EQ(rig.links.m_locks, std::vector<std::string>{"TELNET1"});
    EXPECT_EQ(rig.links.m_nStatusNotices, 1);
    EXPECT_EQ(rig.mgr.GetStarted(), 1);
    // A report for a session the manager does not hold changes nothing.
    FakeSession stranger("X");
    // The stranger has a valid address but was never added, so the lookup fails, and the count of
    // started sessions must stay at 1.
    EXPECT_FALSE(rig.mgr.InitNotify(&stranger, 1));
    EXPECT_EQ(rig.mgr.GetStarted(), 1);
}

// A session that reports itself by another pointer than its interface (the
// session object behind an adapter).
class KeyedSession : public FakeSession {
public:
    using FakeSession::FakeSession;
    // The address of a member differs from the address of the object, so a manager that compared
    // interface pointers would miss this session.
    const void* MessageKey() const override { return &m_key; }
    int m_key = 0;
};

// Reports and FindSession must go by MessageKey. The session's own pointer is refused, while the
// address of m_key is accepted and leads back to the same session.
TEST(HostMgrTest, ReportsFindTheSessionByItsMessageKey)
{
    Rig rig;
    auto s = std::make_shared<KeyedSession>("K");
    rig.mgr.AddSession(s);
    EXPECT_FALSE(rig.mgr.InitNotify(s.get(), 1)); // not its key
    EXPECT_TRUE(rig.mgr.InitNotify(&s->m_key, 1));
    EXPECT_EQ(s->m_nState, HOST_SESSION_RUNNING);
    EXPECT_EQ(rig.mgr.FindSession(&s->m_key), s);
}

TEST(HostMgrTest, ScriptConsolesTakeTheScriptsName)
{
    Rig rig;
    // Without a starter no console can be made, so the script gets a bind answer with 0 in both
    // arguments instead of being left waiting.
    rig.mgr.BindRexx(0x77); // no console session class: the script hears so
    EXPECT_EQ(rig.links.m_scriptPosts, (std::vector<Post>{{0x77, ACP_REXX_BINDREXXNOTIFY, 0, 0}}));
    rig.mgr.SetRexxSessionStarter([](CHostMgr& m, uintptr_t) {
        // The console is added without a name; the lookup below succeeds only if the manager gives
        // it the script's name afterwards.
        auto s = std::make_shared<FakeSession>("", 4);
        m.AddSession(s);
        return s;
    });
    rig.mgr.BindRexx(0x78);
    const auto console = rig.mgr.GetEmulPointer("nightly");
    ASSERT_TRUE(console);
    // Still just the refusal sent to script 0x77: the bind of 0x78 made a console and posted
    // nothing more through these links.
    EXPECT_EQ(rig.links.m_scriptPosts.size(), 1u);
    // The console is named by its session pointer, not by the script. Detaching asks it to shut
    // down; the test's own reference keeps it readable.
    rig.mgr.DetachRexx(console.get());
    EXPECT_TRUE(console->IsShuttingDown());
}

// Handles move forward from the last one given and wrap after kMaxHandle, passing over those in
// use. A freed handle is thus not reused at once: after C gives up 3 the next session gets 4, so a
// late message with an old handle is less likely to hit a new session.
TEST(HostMgrTest, HandlesWrapAndSkipThoseInUse)
{
    CHostSessionList list;
    auto a = std::make_shared<FakeSession>("A");
    auto b = std::make_shared<FakeSession>("B");
    auto c = std::make_shared<FakeSession>("C");
    EXPECT_EQ(list.AddSession(a), 1);
    EXPECT_EQ(list.AddSession(b), 2);
    EXPECT_EQ(list.AddSession(c), 3);
    list.RemoveSession(c.get());
    for (int expected = 4; expected <= CHostSessionList::kMaxHandle; ++expected) {
        auto t = std::make_shared<FakeSession>("T");
        // Each temporary session is removed again, so the loop moves the position on without
        // filling the list. ASSERT stops at the first wrong handle rather than failing for each
        // one that follows.
        ASSERT_EQ(list.AddSession(t), expected);
        list.RemoveSession(t.get());
    }
    auto d = std::make_shared<FakeSession>("D");
    EXPECT_EQ(list.AddSession(d), 3); // 1 and 2 are in use
    auto e = std::make_shared<FakeSession>("E");
    EXPECT_EQ(list.AddSession(e), 4);
    // Handle 1 becomes free here, yet the next session still gets 5, because the search continues
    // after E's 4 and reaches 1 only after the wrap.
    list.RemoveSession(a.get());
    for (int expected = 5; expected <= CHostSessionList::kMaxHandle; ++expected) {
        auto t = std::make_shared<FakeSession>("T");
        ASSERT_EQ(list.AddSession(t), expected);
        list.RemoveSession(t.get());
    }
    auto f = std::make_shared<FakeSession>("F");
    EXPECT_EQ(list.AddSession(f), 1); // free again after A left
    auto g = std::make_shared<FakeSession>("G");
    // After F took 1, the handles 2, 3 and 4 belong to B, D and E, so the search passes over three
    // and ends at 5.
    EXPECT_EQ(list.AddSession(g), 5);
}

TEST(HostMgrTest, SessionLookupIgnoresCase)
{
    Rig rig;
    auto prod = std::make_shared<FakeSession>("PROD1");
    rig.mgr.AddSession(prod);
    rig.mgr.AddSession(std::make_shared<FakeSession>("Test2"));
    struct Case {
        const char* name;
        FakeSession* expected;
    };
    // Case is ignored but the whole name must match: "prod" is only the beginning of PROD1 and
    // finds nothing, and neither does an empty name.
    for (const Case& c : {Case{"prod1", prod.get()}, Case{"PROD1", prod.get()}, Case{"Prod1", prod.get()},
                          Case{"prod", nullptr}, Case{"", nullptr}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.mgr.GetEmulPointer(c.name).get(), c.expected);
    }
    EXPECT_EQ(rig.mgr.GetSession(prod->m_nHandle).get(), prod.get());
    EXPECT_EQ(rig.mgr.GetSession(999), nullptr);
}

// A user who may see sessions whose names begin with OPS. It separates the sessions it was told
// about (m_recorded) from those in the list it was sent (m_listed).
class FakeUser : public IHostSessionUser {
public:
    void AddSessionInfo(IHostSession& s) override { m_recorded.push_back(s.GetSessionName()); }
    bool IsAuthorizedSession(IHostSession& s) override { return s.GetSessionName().find("OPS") == 0; }
    bool PostSessionList(CAcpBuf* list) override
    {
        auto* sl = static_cast<CAcpSessionList*>(list);
        uint32_t handle = 0, type = 0;
        std::string name;
        // GetSession returns false past the last entry, which ends the loop; no count is needed.
        for (uint32_t i = 0; sl->GetSession(i, handle, name, type); ++i)
            m_listed.push_back(name);
        EXPECT_EQ(list->hAcp, 0x00C90000u);
        // The receiver owns the list and has to release it, after the last read of its fields.
        list->Release();
        return true;
    }
    std::vector<std::string> m_recorded;
    std::vector<std::string> m_listed;
};

// Two filters apply in turn. OPS2 is not running and appears nowhere; PAY1 is running, so the user
// is told of it, but it is not authorized and so is missing from the list.
TEST(HostMgrTest, SessionListHoldsRunningSessionsTheUserMaySee)
{
    Rig rig;
    const struct {
        const char* name;
        bool running;
    } sessions[] = {{"OPS1", true}, {"PAY1", true}, {"OPS2", false}, {"OPS3", true}};
    for (const auto& s : sessions) {
        auto session = std::make_shared<FakeSession>(s.name);
        if (s.running)
            session->SetSessionState(HOST_SESSION_RUNNING);
        rig.mgr.AddSession(session);
    }
    FakeUser user;
    EXPECT_TRUE(rig.mgr.SendSessionList(0x00C90000u, user));
    EXPECT_EQ(user.m_listed, (std::vector<std::string>{"OPS1", "OPS3"}));
    EXPECT_EQ(user.m_recorded, (std::vector<std::string>{"OPS1", "PAY1", "OPS3"}));
}

// The low 16 bits of the handle choose the session and the high 16 bits belong to the request.
// 0x00CB0001 therefore reaches session 1, which is A, whatever its upper half holds.
TEST(HostMgrTest, SelectionsGoToTheSessionTheHandleNames)
{
    Rig rig;
    EXPECT_FALSE(rig.mgr.SelectSession(1, 0x100)); // no sessions at all
    auto a = std::make_shared<FakeSession>("A");
    auto b = std::make_shared<FakeSession>("B");
    rig.mgr.AddSession(a);
    rig.mgr.AddSession(b);
    EXPECT_TRUE(rig.mgr.SelectSession(0x00CA0002u, 0x100)); // request handle 202, session 2
    EXPECT_FALSE(rig.mgr.SelectSession(7, 0x200));
    // A session that is shutting down takes neither a selection nor a deselection, even though its
    // handle is still listed.
    b->m_bShutdown = true;
    EXPECT_FALSE(rig.mgr.SelectSession(2, 0x300));
    EXPECT_FALSE(rig.mgr.DeselectSession(2, 0x400));
    EXPECT_TRUE(rig.mgr.DeselectSession(0x00CB0001u, 0x500));
    EXPECT_EQ(b->m_selects, std::vector<uintptr_t>{0x100});
    EXPECT_EQ(a->m_deselects, std::vector<uintptr_t>{0x500});
    EXPECT_TRUE(a->m_selects.empty());
}

// With no session to wait for, the manager posts itself an end notice with a null session and
// result 1, so that this stop takes the same path as one with sessions.
TEST(HostMgrTest, StopWithoutSessionsEndsThroughItsOwnNotice)
{
    Rig rig;
    rig.mgr.ShutSystem();
    // This takes the notice out of the recording, so the test has to deliver it by hand in the
    // next step. RunOwnPosts then finds the destroy message which that delivery caused.
    const auto own = rig.links.TakeOwnPosts();
    EXPECT_EQ(own, (std::vector<Post>{{HOSTMGR_DEST_HOST, ACP_HOSTMGR_SHUTNOTIFY, 0, 1}}));
    rig.mgr.ShutNotify(nullptr, 1);
    rig.RunOwnPosts();
    EXPECT_TRUE(rig.destroyed);
    EXPECT_EQ(rig.mgr.GetState(), MGR_STATE_DISABLED);
}

// The manager is destroyed after the last session has reported its end, while a reader that holds
// a session can go on using it after it left the list.
TEST(HostMgrTest, StopDestroysEachSessionOnItsEndAndReadersKeepTheirs)
{
    Rig rig;
    auto a = std::make_shared<FakeSession>("A", 1); // serial
    auto b = std::make_shared<FakeSession>("B");
    rig.mgr.AddSession(a);
    rig.mgr.AddSession(b);
    // Without this the test's own reference would keep A alive, and the check on the held session
    // would prove nothing about the reader's reference.
    a.reset(); // the manager's list holds the sessions
    std::shared_ptr<IHostSession> held = rig.mgr.GetEmulPointer("a");
    ASSERT_TRUE(held);
    rig.mgr.ShutSystem();
    EXPECT_TRUE(held->IsShuttingDown());
    EXPECT_TRUE(b->m_bShutdown);
    rig.mgr.ShutNotify(held.get(), 1);
    EXPECT_EQ(rig.mgr.GetEmulPointer("A"), nullptr);
    EXPECT_EQ(held->GetSessionName(), "A"); // still alive for its reader
    EXPECT_EQ(rig.links.m_posts.back(), (Post{HOSTMGR_DEST_MAIN, ACP_SVRAPP_REINITSVRSTATUS, 18, 0}));
    // B has not reported its end yet, so there must be no destroy message among the own posts. It
    // appears after B's report below.
    rig.RunOwnPosts();
    EXPECT_FALSE(rig.destroyed);
    rig.mgr.ShutNotify(b.get(), 1);
    rig.RunOwnPosts();
    EXPECT_TRUE(rig.destroyed);
    EXPECT_EQ(rig.mgr.GetSessionCount(), 0);
}

// One thread looks a name up while the other adds and removes it 2000 times. The lookup may find
// nothing, but a session it does return is held by a shared pointer, so its removal cannot destroy
// it during the read.
TEST(HostMgrTest, LookupsFromOtherThreadsWhileTheListChanges)
{
    Rig rig;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            if (auto s = rig.mgr.GetEmulPointer("moving")) {
                EXPECT_EQ(s->GetSessionName(), "MOVING");
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto s = std::make_shared<FakeSession>("MOVING");
        rig.mgr.AddSession(s);
        rig.mgr.RemoveSession(s.get());
    }
    // Must be set before join, or the reader would loop on and join would not return.
    done = true;
    reader.join();
}

// The time comes in as an argument, so the result does not depend on the clock; the second message
// replaces text and time but adds to the count.
TEST(HostMgrTest, McStatisticsKeepTheLastMessageAndTheCount)
{
    Rig rig;
    rig.mgr.NoteMcMessage("first", 100);
    rig.mgr.NoteMcMessage("second", 200);
    CMcStatistics stats = rig.mgr.GetMcStatistics();
    EXPECT_EQ(stats.strLastMessage, "second");
    EXPECT_EQ(stats.tLastMessage, 200);
    EXPECT_EQ(stats.nMessagesReceived, 2);
}

} // namespace

namespace {

// Routing of a running manager thread: its own destination goes to its
// thread, the server manager's answers are recorded.
class ThreadLinks : public FakeLinks {
public:
    bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        // Goes straight to the thread's queue, without a record and without the lock, so
        // TakeOwnPosts has nothing to find with these links.
        if (destination == HOSTMGR_DEST_HOST)
            return kvn::PostToThread(m_hostThread, id, wParam, lParam);
        {
            // The vectors of FakeLinks are filled on the manager's thread and read on the test's.
            // The block ends the lock before an event is set, so a woken test finds the record
            // complete and the mutex free.
            std::lock_guard lock(m_mutex);
            FakeLinks::PostAcpMessage(destination, id, wParam, lParam);
        }
        if (id == ACP_SVRMGR_INITNOTIFY)
            m_evStarted.set();
        if (id == ACP_SVRMGR_SHUTNOTIFY)
            m_evEnded.set();
        return true;
    }
    // Known only after Init has made the thread, so the test sets it before it posts the first
    // message.
    kvn::ThreadId m_hostThread = 0;
    std::mutex m_mutex;
    kvn::Event m_evStarted{true};
    kvn::Event m_evEnded{true};
};

// Runs the whole life of the manager on its real thread. The events are waited for with a limit,
// so a lost message fails the test instead of hanging it.
TEST(HostMgrThreadTest, StartsAndStopsOnItsThread)
{
    ThreadLinks links;
    CHostMgr mgr(links);
    ASSERT_TRUE(mgr.Init());
    links.m_hostThread = mgr.GetThread()->GetThreadId();
    EXPECT_EQ(GetComponentThread(HOSTMGR_DEST_HOST), links.m_hostThread); // destination 4
    // Fetched while the thread still runs, so that its end can be awaited through the queue after
    // the stop.
    const auto queue = mgr.GetThread()->GetQueueHandle();
    ASSERT_TRUE(mgr.GetThread()->PostAcpMessage(ACP_HOSTMGR_INITSYSTEM, 0, 0));
    ASSERT_TRUE(links.m_evStarted.wait(10000));
    ASSERT_TRUE(kvn::PostToThread(links.m_hostThread, ACP_HOSTMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(links.m_evEnded.wait(10000));
    EXPECT_TRUE(queue->waitEnded(10000));
    // The thread's end must also clear its entry in the routing table.
    EXPECT_EQ(GetComponentThread(HOSTMGR_DEST_HOST), 0u);
    std::lock_guard lock(links.m_mutex);
    EXPECT_EQ(links.m_posts.back(), (Post{HOSTMGR_DEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, 0x8, 1}));
    EXPECT_EQ(links.StartAnswers(), std::vector<intptr_t>{1}); // no configured sessions
}

} // namespace

namespace {

// A session core held by the manager: reports name it by its CEmul pointer,
// and the manager's thread hands the part reports to it.
TEST(HostMgrThreadTest, SessionCoreReportsReachTheSession)
{
    kvn_test::LogCapture log;
    FakeLinks links;
    // In manual mode the posted messages wait until runUntilIdle, which handles them on the test's
    // thread; the checks that follow it therefore need no waiting and no lock.
    CHostMgr mgr(links, CComponentMgr::ThreadMode::Manual);
    ASSERT_TRUE(mgr.Init());
    auto emul = std::make_unique<CEmul>(CEmulContext{});
    // The adapter takes over the CEmul, so this is a plain pointer. It stays valid because the
    // test holds the session to its end, even after the manager has removed it.
    CEmul* core = emul.get();
    core->m_strSessionName = "CORE1";
    auto session = std::make_shared<CEmulHostSession>(std::move(emul));
    mgr.AddSession(session);
    EXPECT_EQ(core->m_nSessionHandle, 1);
    EXPECT_EQ(mgr.GetEmulPointer("core1"), session);

    CKvnThread* thread = mgr.GetManualThread();
    // For this message the second argument is the part, here 512, and not a result. The log line
    // checked below shows that the number reached the core.
    ASSERT_TRUE(thread->PostAcpMessage(ACP_EMUL_SHUTNOTIFYOTHER, reinterpret_cast<uintptr_t>(core), 512));
    ASSERT_TRUE(thread->PostAcpMessage(ACP_HOSTMGR_INITNOTIFY, reinterpret_cast<uintptr_t>(core), 1));
    thread->runUntilIdle();
    EXPECT_TRUE(log.Has("Duplicate ShutNotify received from CTrapHandlerThread detach."));
    EXPECT_EQ(core->GetSessionState(), HOST_SESSION_RUNNING);
    EXPECT_EQ(mgr.GetStarted(), 1);

    // A selection of a session that does not exist is refused and its
    // request freed (the leak check would see it otherwise).
    auto* request = new CEmulSelectRequest;
    // 0x00C90063 splits into request 0xC9, which is 201, and session 0x63, which is 99.
    request->hAcp = 0x00C90063; // session 99
    ASSERT_TRUE(thread->PostAcpMessage(AcpPack<CHostMgrThread, ACP_HOSTMGR_SELECTSESSION>(request, 0u)));
    thread->runUntilIdle();
    EXPECT_TRUE(log.Has("Session not found. Selection aborted. hSession: 99."));

    // Script bindings, screen requests, a script's end and session lists go
    // through the manager's thread to the session they name.
    struct : IEmulRexxSession {
        void SignalWait() override {}
        bool HasScript() const override { return true; }
        std::string ScriptName() const override { return "watch.rex"; }
        bool PostAcpMessageToRexx(uint32_t id, uintptr_t, intptr_t) override
        {
            ids.push_back(id);
            return true;
        }
        std::vector<uint32_t> ids;
    } script;
    // The two script messages carry the script first and the session second, the other way round
    // from the screen and stop messages below.
    const auto key = reinterpret_cast<intptr_t>(core);
    ASSERT_TRUE(thread->PostAcpMessage(ACP_EMUL_BINDREXXSESSION, reinterpret_cast<uintptr_t>(&script), key));
    ASSERT_TRUE(thread->PostAcpMessage(ACP_EMUL_NEWSCREENREQUEST, reinterpret_cast<uintptr_t>(core), 0));
    ASSERT_TRUE(thread->PostAcpMessage(ACP_EMUL_STOPSCRIPTNOTIFY, reinterpret_cast<uintptr_t>(core), 0));
    ASSERT_TRUE(thread->PostAcpMessage(ACP_EMUL_DETACHREXXSESSION, reinterpret_cast<uintptr_t>(&script), key));
    thread->runUntilIdle();
    // Makes sure that front and back exist and are not the same element. Only these two are
    // checked, so other notices may lie between them.
    ASSERT_GE(script.ids.size(), 2u);
    EXPECT_EQ(script.ids.front(), static_cast<uint32_t>(ACP_REXX_BINDREXXSESSIONNOTIFY));
    EXPECT_EQ(script.ids.back(), static_cast<uint32_t>(ACP_REXX_DETACHREXXSESSIONNOTIFY));
    EXPECT_TRUE(log.Has("NewScreenRequest is not supported by this session."));
    EXPECT_TRUE(log.Has("Received ACP_EMUL_STOPSCRIPTNOTIFY"));
    EXPECT_TRUE(log.Has("Invalid STOPSCRIPTNOTIFY message to non-REXX Emul. Skipping."));

    class : public IHostSessionUser {
    public:
        void AddSessionInfo(IHostSession& s) override { recorded.push_back(s.GetSessionName()); }
        bool IsAuthorizedSession(IHostSession&) override { return true; }
        bool PostSessionList(CAcpBuf* list) override
        {
            list->Release();
            return true;
        }
        std::vector<std::string> recorded;
    } user;
    // The manager's thread reaches a user only while it is enlisted; the request itself carries
    // nothing but the pointer.
    IHostSessionUser::Enlist(&user);
    ASSERT_TRUE(thread->PostAcpMessage(
        AcpPack<CHostMgrThread, ACP_HOSTMGR_SENDSESSIONLIST>(0x00C90000u, static_cast<IHostSessionUser*>(&user))));
    thread->runUntilIdle();
    EXPECT_EQ(user.recorded, std::vector<std::string>{"CORE1"});
    // A user that ended before its request was taken is not reached.
    IHostSessionUser::Delist(&user);
    ASSERT_TRUE(thread->PostAcpMessage(
        AcpPack<CHostMgrThread, ACP_HOSTMGR_SENDSESSIONLIST>(0x00C90000u, static_cast<IHostSessionUser*>(&user))));
    thread->runUntilIdle();
    EXPECT_EQ(user.recorded, std::vector<std::string>{"CORE1"});

    // A report for a session the manager no longer holds is dropped.
    mgr.RemoveSession(session.get());
    ASSERT_TRUE(thread->PostAcpMessage(ACP_EMUL_SHUTNOTIFYOTHER, reinterpret_cast<uintptr_t>(core), 4096));
    thread->runUntilIdle();
    EXPECT_FALSE(log.Has("Duplicate ShutNotify received from CRexxThread detach."));
}

} // namespace

namespace {

// A script that accepts each message and keeps no record, for tests that look at the session core
// alone.
class FakeRexxSession : public IEmulRexxSession {
public:
    void SignalWait() override {}
    bool HasScript() const override { return false; }
    std::string ScriptName() const override { return "test.rex"; }
    bool PostAcpMessageToRexx(uint32_t, uintptr_t, intptr_t) override { return true; }
};

// The session core's lines for a bound script, and its keystroke strings.
TEST(EmulScriptTest, BoundScriptReadsLinesAndKeysStopAtALock)
{
    kvn_test::LogCapture log;
    CEmul emul{CEmulContext{}};
    emul.m_strSessionName = "TN1";
    FakeRexxSession script;
    emul.BindRexxSession(&script);
    std::array<uint16_t, 81> dest{};
    // The first read fails because nothing has been recorded for the script so far. Without this
    // call the NewLine below would have no history to write to.
    EXPECT_FALSE(emul.GetLine(&script, dest)); // makes the history
    std::strcpy(emul.fe.cLastLine, "IEE136I LOCAL TIME");
    emul.NewLine();
    EXPECT_TRUE(emul.GetLine(&script, dest));
    EXPECT_EQ(dest[0], 'I');
    // The text has 18 characters, in dest[0] to dest[17], so the end mark is at dest[18].
    EXPECT_EQ(dest[18], 0);
    emul.DetachRexxSession(&script);
    emul.NewLine();
    EXPECT_FALSE(emul.GetLine(&script, dest)); // no record any more

    EXPECT_EQ(emul.Send3270("ABC"), 0);
    EXPECT_TRUE(log.Has("Send3270 not implemented for this session type"));
    emul.m_bInputInhibited = 1;
    // With input inhibited nothing is sent, and the result is 0.
    EXPECT_EQ(emul.Send3270Common("X@E"), 0);
}

// A script bound twice (a select of the session it holds) is one bound
// script: one release brings the count back to zero.
TEST(EmulScriptTest, RepeatedBindCountsOnce)
{
    CEmul emul{CEmulContext{}};
    emul.m_strSessionName = "TN1";
    FakeRexxSession one;
    FakeRexxSession two;
    EXPECT_TRUE(emul.BindRexxSession(&one));
    // The repeated bind still succeeds but leaves the count at 1, so a script does not have to
    // track how often it was bound.
    EXPECT_TRUE(emul.BindRexxSession(&one));
    EXPECT_EQ(emul.GetRexxSessionsRefCnt(), 1);
    EXPECT_TRUE(emul.BindRexxSession(&two));
    EXPECT_EQ(emul.GetRexxSessionsRefCnt(), 2);
    emul.DetachRexxSession(&one);
    EXPECT_EQ(emul.GetRexxSessionsRefCnt(), 1);
    emul.DetachRexxSession(&two);
    EXPECT_EQ(emul.GetRexxSessionsRefCnt(), 0);
}

} // namespace
