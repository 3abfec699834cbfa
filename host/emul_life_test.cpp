// Life cycle, bindings and plug-in wiring of a session.
#include "host/emul_test_support.h"

#include "acp/acp.h"
#include "acp/acp_msg_session.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "host/from_host_thread.h"
#include "host/to_host_thread.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_queue.h"

#include <gtest/gtest.h>

using namespace hosttest;

namespace {

// Builds a new request on each call, because SelectSession takes ownership of the one it is given.
// The default handle 7 and the code page and locale values are what the tests below expect to find
// again in the session or in its answers.
std::unique_ptr<CEmulSelectRequest> Request(IEmulClient* client, uint32_t hAcp = 7)
{
    auto request = std::make_unique<CEmulSelectRequest>();
    request->pHandler = client;
    request->hAcp = hAcp;
    request->nOemCP = 850;
    request->nAnsiCP = 1252;
    request->nLCID = 0x0407;
    return request;
}

// A reader that reads the session's device until it is stopped.
class CTestFromHostThread : public CFromHostThread {
    KVN_DECLARE_THREAD_CLASS(CTestFromHostThread)
public:
    bool DoWork() override
    {
        // ReadLoop returns only once the reader is stopped, so DoWork does its whole job in one
        // call.
        ReadLoop("CTestFromHostThread", MAX_PROCESS_DATA);
        return true;
    }
};
KVN_IMPLEMENT_THREAD_CLASS(CTestFromHostThread)

class CReadingEmul : public CEmul {
public:
    using CEmul::CEmul;
    // The session learns its reader's class through this virtual, so overriding it is enough to
    // make the session run the test reader.
    const CKvnThreadClass& GetFromHostThreadClass() override { return CTestFromHostThread::ThreadClass(); }
};

} // namespace

TEST(SessionSelect, SecondSelectBySameConnectionIsRefused)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(rig.Init());
    FakeClient client;
    LogCapture log;
    EXPECT_TRUE(rig.session.SelectSession(Request(&client)));
    // The second request is a different object with the same pHandler: the refusal goes by the
    // connection, not by the request.
    EXPECT_FALSE(rig.session.SelectSession(Request(&client)));
    EXPECT_NE(log.Text().find("Session: HOST1 is already selected."), std::string::npos);
    // Only the accepted selection asks the connection to bind. A count of 2 would mean the refused
    // one had been passed on as well.
    EXPECT_EQ(rig.router.Count(ACP_CLIHNDLR_BINDEMUL), 1);
    // Bound, it is still refused.
    rig.session.BindEmulNotify(0, &client);
    EXPECT_FALSE(rig.session.SelectSession(Request(&client)));
}

TEST(SessionSelect, BindingSendsContextAndWholeScreenAndTakesCodePages)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(rig.Init());
    FakeClient client;
    // The handle has two halves: 300 in the upper 16 bits and 7 in the lower. The context must
    // bring the whole value back, not just the session part.
    rig.session.SelectSession(Request(&client, (300u << 16) | 7));
    EXPECT_EQ(rig.session.FindEmulClientInfo(&client)->nState, EMUL_CLIENT_SELECTING);
    rig.session.BindEmulNotify(0, &client);
    EXPECT_EQ(rig.session.FindEmulClientInfo(&client)->nState, EMUL_CLIENT_BOUND);
    // Binding queues two messages in a fixed order: the session context first, then the whole
    // screen. The client needs the context's rows and columns to place the cells that follow.
    ASSERT_EQ(client.queued.size(), 2u);
    EXPECT_EQ(client.queued[0].first, static_cast<uint32_t>(ACP_RESPONSE_SELECTSESSION));
    auto* context = static_cast<CAcpSessionContext*>(client.queued[0].second);
    EXPECT_EQ(context->hAcp, (300u << 16) | 7);
    EXPECT_EQ(context->GetRows(), 25u);
    EXPECT_EQ(context->GetCols(), 80u);
    EXPECT_EQ(context->GetKeypad(), static_cast<uint32_t>(GLASS_SERIAL_KEYPAD));
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    // An update for the whole screen carries every cell: 25 rows * 80 columns = 2000.
    EXPECT_EQ(updates[0].fields.cells.size(), 2000u);
    // Code page and locale come from the client's request (850 and 0x0407), and the session has
    // them once the binding is done.
    EXPECT_EQ(rig.session.m_nCurrentOemCP, 850u);
    EXPECT_EQ(rig.session.m_nCurrentLCID, 0x0407u);
    EXPECT_EQ(rig.session.GetClientsRefCnt(), 1);
}

TEST(SessionSelect, ExclusiveSessionInUseIsRefusedWithSessionLocked)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    rig.config.m_eUserAccess = HOST_USER_ACCESS_EXCLUSIVE;
    ASSERT_TRUE(rig.Init());
    FakeClient holder("alice"), other("bob");
    ASSERT_TRUE(rig.session.SelectSession(Request(&holder)));
    // Still selecting: nobody holds it yet.
    ASSERT_TRUE(rig.session.SelectSession(Request(&other)));
    // Only now does the exclusive lock take hold: a bound client counts, a selecting one does not.
    // The other client is then detached, which leaves alice as the sole holder.
    rig.session.BindEmulNotify(0, &holder);
    rig.session.DetachEmulClient(&other);

    FakeClient third("carol");
    EXPECT_FALSE(rig.session.SelectSession(Request(&third)));
    ASSERT_EQ(third.immediate.size(), 1u);
    EXPECT_EQ(third.immediate[0].id, static_cast<uint32_t>(ACP_MESSAGE_SESSIONLOCKED));
    // The refusal is addressed to ACP_HSESSION_MAIN in the low 16 bits, since the client has no
    // session yet. The handle it asked for, 7, travels in lParam.
    EXPECT_EQ(third.immediate[0].wParam & 0xFFFF, static_cast<uintptr_t>(ACP_HSESSION_MAIN));
    EXPECT_EQ(third.immediate[0].lParam, 7);
    ASSERT_EQ(rig.router.clientMessages.size(), 1u);
    // The logged insert is the user who holds the session, not the one who was refused, so carol
    // is told about alice.
    EXPECT_EQ(rig.router.clientMessages[0], "3700 alice");
    // The holder asking again meets the lock first.
    EXPECT_FALSE(rig.session.SelectSession(Request(&holder)));
    // This is the holder's first immediate message. The lock check runs before the check for a
    // connection that has already selected, so the holder gets the locked notice too.
    EXPECT_EQ(holder.immediate.size(), 1u);
    // A purging client still holds the session.
    ASSERT_TRUE(rig.session.DeselectSession(7, &holder));
    EXPECT_FALSE(rig.session.SelectSession(Request(&third)));
}

TEST(SessionSelect, DeselectWhileBusyIsAnsweredBusyAndSelectingClientIsLeftAlone)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(rig.Init());
    FakeClient a("a"), b("b"), c("c");
    rig.Bind(a);
    rig.Bind(b);
    // No BindEmulNotify follows for c, so it stays in the selecting state for the rest of the
    // test.
    rig.session.SelectSession(Request(&c));
    EXPECT_TRUE(rig.session.DeselectSession(7, &c)); // still selecting: nothing changes
    EXPECT_FALSE(rig.session.IsBusy());
    // The accepted deselection starts one queue cleanup at the client and keeps the session busy
    // until the purge is reported. That is why b is turned away next.
    ASSERT_TRUE(rig.session.DeselectSession((900u << 16) | 7, &a));
    EXPECT_EQ(a.cleanups, 1);
    EXPECT_FALSE(rig.session.DeselectSession((901u << 16) | 7, &b));
    ASSERT_EQ(b.immediate.size(), 1u);
    EXPECT_EQ(b.immediate[0].id, static_cast<uint32_t>(ACP_MESSAGE_SESSIONBUSY));
    // The answer keeps 901, the upper half of b's handle, but carries ACP_HSESSION_MAIN in place
    // of the session number 7.
    EXPECT_EQ(b.immediate[0].wParam, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 901));
    // The busy check does not apply to the client whose purge is under way: its repeated request
    // counts as accepted, while b's was refused.
    EXPECT_TRUE(rig.session.DeselectSession(7, &a)); // already deselecting
    // Plays the part of the to-client thread, which reports back once the queued updates are
    // dropped. Only this report removes the client's record.
    rig.session.QueuePurgeNotify(&a);
    EXPECT_EQ(rig.session.FindEmulClientInfo(&a), nullptr);
    // Only b is left to count: a is gone, and c is still selecting and so not bound.
    EXPECT_EQ(rig.session.GetBoundClients(), 1);
}

TEST(SessionPlugin, MissingPluginLeavesTheSessionUnstarted)
{
    LogCapture log;
    SessionRig rig(KVN_HOST_TEST_PLUGINS, 23); // HP: no such library there
    EXPECT_FALSE(rig.Init());
    EXPECT_EQ(rig.session.m_nEmulType, EMUL_TYPE_NONE);
    EXPECT_EQ(rig.session.m_pEmul2, nullptr);
    EXPECT_NE(log.Text().find("Cannot load KvHp.dll. LastError:"), std::string::npos);
    // On shut-down it goes straight to its end.
    EXPECT_FALSE(rig.session.ShutSystem());
    EXPECT_EQ(rig.session.GetSessionState(), EMUL_STATE_STOPPED);
    EXPECT_EQ(rig.router.Count(ACP_HOSTMGR_SHUTNOTIFY), 1);
}

TEST(SessionPlugin, EmulationTypesAndEntriesByConfiguration)
{
    // Success and emulation type are separate results: Init may succeed with EMUL_TYPE_NONE, as
    // for telnet without VT settings. The mouse flag tells whether the mouse entry is expected to
    // be set.
    struct Case {
        const char* name;
        int kind;
        uint32_t connection;
        int sessionType;
        bool ok;
        int emulType;
        bool mouse;
    } cases[] = {
        {"serial VT", EMUL_KIND_SERIAL, HOST_COMM_SERIAL_DIRECT, 20, true, EMUL_TYPE_VT, true},
        {"REXX console", EMUL_KIND_REXX, 0, 0, true, EMUL_TYPE_REXX, false},
        {"Message Collector", EMUL_KIND_MC, HOST_COMM_TCP_SERVER, 0, true, EMUL_TYPE_MC, false},
        {"telnet without VT settings", EMUL_KIND_TELNET, HOST_COMM_TELNET_CLIENT, 0, true, EMUL_TYPE_NONE, false},
        {"3270 adapter", EMUL_KIND_ADAPTER3270, 6, 13, true, EMUL_TYPE_NONE, false},
        {"serial glass, no library", EMUL_KIND_SERIAL, HOST_COMM_SERIAL_DIRECT, 18, false, EMUL_TYPE_NONE, false},
        {"unknown connection", EMUL_KIND_SERIAL, 11, 0, false, EMUL_TYPE_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new rig, because Init leaves its type and entry pointers in the
        // session.
        SessionRig rig(KVN_HOST_TEST_PLUGINS);
        rig.session.m_nSessionKind = c.kind;
        rig.config.m_nConnectionKind = c.connection;
        rig.config.m_nSessionType = c.sessionType;
        EXPECT_EQ(rig.Init(), c.ok);
        EXPECT_EQ(rig.session.m_nEmulType, c.emulType);
        EXPECT_EQ(rig.session.m_pfnMouseClick != nullptr, c.mouse);
    }
}

TEST(SessionPlugin, TelnetWithVtSettingsTakesTheHostName)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    rig.session.m_nSessionKind = EMUL_KIND_TELNET;
    rig.config.m_nConnectionKind = HOST_COMM_TELNET_CLIENT;
    // This flag makes the difference to the telnet row of the table above: with the same kind and
    // connection, the type is now VT instead of NONE.
    rig.config.m_bVtProtocol = true;
    rig.config.m_strHostName = "mvs1.example";
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.session.m_nEmulType, EMUL_TYPE_VT);
    EXPECT_STREQ(rig.session.m_chHostName, "mvs1.example");
    int rows, cols, keypad, reserved;
    rig.session.GetSessionParms(rows, cols, keypad, reserved);
    // The emulation type alone does not settle the keypad: a VT session over telnet gets the
    // telnet one, a VT session on a serial line the serial one.
    EXPECT_EQ(keypad, static_cast<int>(GLASS_TELNET_KEYPAD));
}

TEST(SessionPlugin, SerialVtScreenSizeFollowsTheProtocol)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS, 21);
    rig.config.m_nRows = 27;
    rig.config.m_nCols = 132;
    ASSERT_TRUE(rig.Init());
    // The configured 27 rows become 28 while the columns stay as they are, so the screen has 28 *
    // 132 = 3696 cells. Buffers sized from the configured rows would be one row short.
    EXPECT_EQ(rig.session.m_nCells, 28 * 132);
    int rows, cols, keypad, reserved;
    rig.session.GetSessionParms(rows, cols, keypad, reserved);
    EXPECT_EQ(rows, 28);
    EXPECT_EQ(cols, 132);
    EXPECT_EQ(keypad, static_cast<int>(GLASS_SERIAL_KEYPAD));
}

TEST(SessionPlugin, KeypadByEmulationType)
{
    struct Case {
        int emulType;
        int keypad;
    } cases[] = {
        {1, ACP3270_KEYPAD},          {EMUL_TYPE_HP, HP2392_SERIAL_KEYPAD},
        {EMUL_TYPE_TANDEM, TANDEM_SERIAL_KEYPAD}, {EMUL_TYPE_REXX, VT100_REXX_KEYPAD},
        {EMUL_TYPE_3151, ACP3151_SERIAL_KEYPAD},  {EMUL_TYPE_TN3270E, ACPTN3270_KEYPAD},
        {EMUL_TYPE_GLASS, GLASS_SERIAL_KEYPAD},   {EMUL_TYPE_MC, GLASS_SERIAL_KEYPAD},
    };
    FakeRouter router;
    // There is no loader and Init is not called. GetSessionParms needs only the emulation type, so
    // one session can serve all the cases.
    CEmul session(CEmulContext{nullptr, &router});
    for (const Case& c : cases) {
        session.m_nEmulType = c.emulType;
        int rows, cols, keypad, reserved;
        session.GetSessionParms(rows, cols, keypad, reserved);
        EXPECT_EQ(keypad, c.keypad) << c.emulType;
    }
}

TEST(SessionLife, StartIsReportedOnlyWhenEveryPartIsUp)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(rig.Init());
    // Set by hand in place of a call to InitSystem, so no threads run and the test alone decides
    // when each part reports.
    rig.session.m_bInitSystem = 1;
    rig.session.InitNotify(EMUL_PART_TOHOST, 1);
    EXPECT_EQ(rig.router.Count(ACP_TRAPMGR_BINDEMUL), 0);
    rig.session.InitNotify(EMUL_PART_FROMHOST, 0); // a failed report changes nothing
    EXPECT_EQ(rig.router.Count(ACP_TRAPMGR_BINDEMUL), 0);
    rig.session.InitNotify(EMUL_PART_FROMHOST, 1);
    // With both threads reported up, the session asks the trap manager to bind a trap handler.
    // This is the next stage of the start, not its end.
    EXPECT_EQ(rig.router.Count(ACP_TRAPMGR_BINDEMUL), 1);
    // The flags are the part ids combined: EMUL_PART_TOHOST (32) | EMUL_PART_FROMHOST (64) = 96 =
    // 0x60.
    EXPECT_EQ(rig.session.GetComponentStateFlags(), 0x60u);
    EXPECT_EQ(rig.router.Count(ACP_HOSTMGR_INITNOTIFY), 0);
    FakeTrapHandler trap;
    rig.session.BindTrapHandler(&trap);
    // The bound trap handler is the last part to wait for, so only now does the host manager hear
    // that the session is up.
    EXPECT_EQ(rig.router.Count(ACP_HOSTMGR_INITNOTIFY), 1);
    ASSERT_EQ(trap.messages.size(), 1u);
    EXPECT_EQ(trap.messages[0].id, static_cast<uint32_t>(ACP_TRAPHANDLER_BINDTRAPHANDLERNOTIFY));
}

TEST(SessionLife, StopDuringSelectionsIsCarriedOutAfterTheLastBinding)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(rig.Init());
    rig.session.m_nSessionState = EMUL_STATE_RUNNING;
    FakeClient a("a"), b("b");
    rig.session.SelectSession(Request(&a));
    rig.session.SelectSession(Request(&b));
    // The stop is accepted but put off: two clients are between selection and binding, and both
    // bindings must arrive first. Binding a still leaves b pending.
    EXPECT_TRUE(rig.session.ShutSystem());
    EXPECT_FALSE(rig.session.IsShuttingDown());
    rig.session.BindEmulNotify(0, &a);
    EXPECT_FALSE(rig.session.IsShuttingDown());
    rig.session.BindEmulNotify(0, &b);
    EXPECT_TRUE(rig.session.IsShuttingDown());
    EXPECT_EQ(rig.session.GetSessionState(), EMUL_STATE_STOPPING);
    // One notice goes out for the stop, although two clients are bound.
    EXPECT_EQ(rig.router.Count(ACP_MESSAGE_SHUTSESSIONNOTIFY), 1);
    ASSERT_EQ(rig.router.locks.size(), 1u);
    EXPECT_EQ(rig.router.locks[0], "disable HOST1");
}

TEST(SessionLife, DuplicateEndOfTheTrapHandlerDoesNotDestroy)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(rig.Init());
    FakeTrapHandler trap;
    rig.session.BindTrapHandler(&trap);
    rig.session.m_nSessionState = EMUL_STATE_RUNNING;
    rig.session.ShutSystem();
    // No threads were started here, so the trap handler is the only part still to end, and its
    // report completes the stop.
    rig.session.ShutNotify(EMUL_PART_TRAPHANDLER, 1);
    EXPECT_EQ(rig.session.GetSessionState(), EMUL_STATE_STOPPED); // every part had ended
    EXPECT_EQ(rig.router.Count(ACP_HOSTMGR_SHUTNOTIFY), 1);
    // The count must stay at 1: a repeated report must not tell the host manager a second time
    // that the session has ended.
    rig.session.ShutNotify(EMUL_PART_TRAPHANDLER, 1);
    EXPECT_EQ(rig.router.Count(ACP_HOSTMGR_SHUTNOTIFY), 1);
}

// The whole road with real threads: start, host bytes through the reader to a
// bound client, a key through the to-host thread, stop with a bound client.
TEST(SessionLife, ThreadsStartCarryDataAndStopInOrder)
{
    CToHostThread::s_nStartDelayMs = 0;
    // The router, the loader and the loader's doubles are declared before the session that points
    // to them, so they are destroyed after it.
    FakeRouter router;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader(KVN_HOST_TEST_PLUGINS, nullptr, &profile, &os);
    CReadingEmul session(CEmulContext{&loader, &router});
    session.m_nSessionKind = EMUL_KIND_SERIAL;
    session.m_nSessionHandle = 9;
    auto* device = new FakeDevice;
    session.SetDevice(device);
    CEmulSessionConfig config;
    config.m_strName = "LIVE";
    config.m_nConnectionKind = HOST_COMM_SERIAL_DIRECT;
    config.m_nSessionType = 19;
    ASSERT_TRUE(session.Init(config));
    ASSERT_TRUE(session.InitSystem());

    // The host manager's part: pass the reports on.
    Posted report;
    // The threads report to the router, not to the session. The test waits for each report and
    // hands it on through InitNotify; without that the start would not go on.
    ASSERT_TRUE(router.WaitFor(ACP_EMUL_INITNOTIFYFROMHOST, &report));
    EXPECT_EQ(report.wParam, reinterpret_cast<uintptr_t>(&session));
    session.InitNotify(EMUL_PART_FROMHOST, 1);
    ASSERT_TRUE(router.WaitFor(ACP_EMUL_INITNOTIFYTOHOST));
    session.InitNotify(EMUL_PART_TOHOST, 1);
    ASSERT_TRUE(router.WaitFor(ACP_TRAPMGR_BINDEMUL));
    FakeTrapHandler trap;
    trap.session = &session;
    session.BindTrapHandler(&trap);
    ASSERT_TRUE(router.WaitFor(ACP_HOSTMGR_INITNOTIFY));

    FakeClient client;
    auto request = std::make_unique<CEmulSelectRequest>();
    request->pHandler = &client;
    request->hAcp = 9;
    session.SelectSession(std::move(request));
    session.BindEmulNotify(0, &client);
    // Empties the queue of the context and the first screen, so that the later Drain returns only
    // what the reader caused. The received count is not reset by this.
    client.Drain();

    // The length 5 is needed because the second byte is zero: built from the bare literal, the
    // string would end after one byte. The bytes 00 0a match the first cell 10 expected below, and
    // "Hi" the two cells.
    device->Give(std::string("\x1b\x00\x0aHi", 5));
    while (client.received == 2) // context and whole screen came before
        std::this_thread::yield();
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.first, 10u);
    EXPECT_EQ(updates[0].fields.cells.size(), 2u);

    ASSERT_TRUE(session.PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(9u, 'k')));
    // The key is written by the to-host thread, so the test polls the device until something has
    // arrived.
    while (device->Written().empty())
        std::this_thread::yield();
    EXPECT_EQ(device->Written(), "k");

    // Stop: the reader ends; the to-host thread waits for the client.
    EXPECT_TRUE(session.ShutSystem());
    ASSERT_TRUE(router.WaitFor(ACP_EMUL_SHUTNOTIFYFROMHOST));
    session.ShutNotify(EMUL_PART_FROMHOST, 1);
    // Once the reader has ended, the session asks each bound client to detach. The to-host thread
    // has to outlast that, which the zero count below confirms.
    ASSERT_TRUE(router.WaitFor(ACP_CLIHNDLR_DETACHEMUL, &report));
    EXPECT_EQ(report.wParam, reinterpret_cast<uintptr_t>(&client));
    EXPECT_EQ(router.Count(ACP_EMUL_SHUTNOTIFYTOHOST), 0);
    session.ShutNotify(EMUL_PART_CLIENT, 1); // the connection reports its detachment
    ASSERT_TRUE(router.WaitFor(ACP_EMUL_SHUTNOTIFYTOHOST));
    session.ShutNotify(EMUL_PART_TOHOST, 1);
    EXPECT_EQ(session.GetSessionState(), EMUL_STATE_STOPPING); // the trap handler is still bound
    // The trap handler is told to detach only as the last part. Its own report then brings the
    // state from STOPPING to STOPPED.
    EXPECT_EQ(trap.messages.back().id, static_cast<uint32_t>(ACP_TRAPHANDLER_DETACHEMUL));
    session.ShutNotify(EMUL_PART_TRAPHANDLER, 1);
    EXPECT_EQ(session.GetSessionState(), EMUL_STATE_STOPPED);
    ASSERT_TRUE(router.WaitFor(ACP_HOSTMGR_SHUTNOTIFY));
    // The delay is static and so shared by later sessions in this process, hence it is set back
    // here.
    CToHostThread::s_nStartDelayMs = 500;
}

namespace {

class CTelnetLikeEmul : public CEmul {
public:
    using CEmul::CEmul;
    // Replaces the real handling of a failed connect with a counter, so the test can tell how
    // often the timer led to it.
    bool SendConnectFailedOnTimer() override
    {
        ++connectFailures;
        return true;
    }
    int connectFailures = 0;
};

} // namespace

// The telnet timers are thread timers of the to-host thread: one connect
// timer at a time, answered as a failed connect when it fires, then gone.
TEST(SessionTimers, ConnectTimerFiresOnceAndEchoTimerStops)
{
    kvn::ManualClock clock;
    // Gives the test's own thread a message queue driven by the manual clock. The timers then fire
    // only when the clock is advanced and the queue is run.
    kvn::AttachedQueue queue(&clock);
    FakeRouter router;
    CTelnetLikeEmul session(CEmulContext{nullptr, &router});
    session.m_nSessionKind = EMUL_KIND_TELNET;
    ASSERT_TRUE(session.StartConnectTimer(1000));
    const uint32_t first = session.m_nConnectTimer;
    ASSERT_NE(first, 0u);
    session.StartConnectTimer(1000); // already active: the same timer
    EXPECT_EQ(session.m_nConnectTimer, first);
    EXPECT_TRUE(session.m_evConnectTimerStarted.isSet());
    session.StartEchoTimer(300);
    ASSERT_NE(session.m_nEchoTimer, 0u);

    // Stands in for the message loop of the to-host thread: wParam carries the timer id, and Timer
    // decides by it which of the two has fired.
    auto dispatch = [&](const kvn::Message& m) {
        if (m.id == kvn::kTimerMessage)
            session.Timer(static_cast<uint32_t>(m.wParam));
    };
    // At 300 ms only the echo timer is due. It clears itself and must not count as a failed
    // connect.
    clock.advance(std::chrono::milliseconds(300));
    queue->runUntilIdle(dispatch);
    EXPECT_EQ(session.m_nEchoTimer, 0u);
    EXPECT_EQ(session.connectFailures, 0);
    // 300 + 700 = 1000 ms, exactly the connect timer's period.
    clock.advance(std::chrono::milliseconds(700));
    queue->runUntilIdle(dispatch);
    EXPECT_EQ(session.connectFailures, 1);
    EXPECT_EQ(session.m_nConnectTimer, 0u);
    // Five further periods bring no second failure, so the timer was really removed and not just
    // forgotten by the session.
    clock.advance(std::chrono::milliseconds(5000));
    queue->runUntilIdle(dispatch);
    EXPECT_EQ(session.connectFailures, 1);
    EXPECT_EQ(queue->timerCount(), 0u);
}

TEST(SessionThreads, KeystrokeLogTexts)
{
    // Names are padded with blanks to seven characters, the length of NEWLINE. An ordinary
    // character is logged as "char" rather than by its value, and other codes appear in lower-case
    // hex.
    struct Case {
        uint32_t key;
        const char* text;
    } cases[] = {
        {13, "CR     "}, {0x4E0D, "CR     "}, {0xE100, "ENTER  "}, {0xE086, "NEWLINE"}, {'a', "char"}, {0x1B, "0x1b"}, {0xE001, "0xe001"},
    };
    for (const Case& c : cases) {
        char text[16];
        CToHostThread::DescribeKey(c.key, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.key;
    }
}

TEST(SessionConfig, TakenFromTheConfiguredHostSession)
{
    CHostCfg host;
    host.m_strName = "VT1";
    host.m_eUserAccess = HOST_USER_ACCESS_EXCLUSIVE;
    host.m_strClass = "Prod";
    auto vt = std::make_unique<CProtocolVtCfg>();
    vt->m_nRows = 43;
    vt->m_nColumns = 80;
    auto comm = std::make_unique<CHostCommTelnetClientCfg>();
    comm->m_eType = HOST_COMM_TELNET_CLIENT;
    comm->m_strHostAddress = "mvs2.example";
    // Ownership moves from comm to the protocol and then to the host configuration, so comm and vt
    // are null from here on.
    vt->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(vt);
    const CEmulSessionConfig config = MakeEmulSessionConfig(host);
    EXPECT_EQ(config.m_strName, "VT1");
    EXPECT_EQ(config.m_eUserAccess, HOST_USER_ACCESS_EXCLUSIVE);
    EXPECT_EQ(config.m_nConnectionKind, HOST_COMM_TELNET_CLIENT);
    // The test sets no session type. It follows from the protocol object being a VT configuration,
    // as does the VT flag checked next.
    EXPECT_EQ(config.m_nSessionType, static_cast<int>(HOST_TYPE_VT220));
    EXPECT_TRUE(config.m_bVtProtocol);
    EXPECT_EQ(config.m_nRows, 43);
    EXPECT_EQ(config.m_strHostName, "mvs2.example");
    EXPECT_EQ(config.m_strClass, "Prod");
    // A host without a protocol configuration must be accepted as well: the connection kind is
    // then 0 and the class empty.
    EXPECT_EQ(MakeEmulSessionConfig(CHostCfg{}).m_nConnectionKind, 0u);
    EXPECT_EQ(MakeEmulSessionConfig(CHostCfg{}).m_strClass, "");
}
