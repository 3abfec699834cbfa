// The TN3270 session against peers over loopback, started by the host
// manager on the real 3270 data-stream plug-in: the scripted TN3270E host of
// these tests (first shown to negotiate with s3270, which nobody here wrote)
// and the Hercules emulator's console, a real TN3270 server.
#include "host/telnet/emul_telnet3270.h"
#include "platform/testing/command_output.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "emul2/emul_fake_services.h"
#include "host/emul_host_session.h"
#include "host/emul_test_support.h"
#include "host/telnet/tn3270_script_host.h"
#include "host/to_host_thread.h"
#include "platform/message_queue.h"
#include "platform/tcp_socket.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/free_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

// A host lookup on a session's thread may have the C library load a
// name-service module whose error text stays with the thread's dl state.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dlerror_run\n";
}

using hosttest::FakeClient;
using tn3270test::Ebcdic;
using tn3270test::kLoopback;
using tn3270test::ScriptedTn3270Host;

namespace {

// The limit of one wait, in milliseconds. StopManager can spend it twice in turn, first on the
// shutdown notice and then on the queue's end.
constexpr uint32_t kWaitMs = 10000;
// An absolute path, because the test checks it with access() before RunS3270 puts the same string
// into its command.
constexpr const char* kS3270 = "/usr/bin/s3270";

// Builds the string byte by byte, so zeros inside a record are kept, where a plain literal would
// be cut at the first one. Taking ints lets values above 127 be written as they are: B({255, 239})
// gives FF EF, the Telnet end-of-record mark that closes the records below.
std::string B(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes)
        out += static_cast<char>(b);
    return out;
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    // Reading the bytes as unsigned keeps 0xFF from being sign-extended and printed as FFFFFFFF.
    // Each byte then fills hex exactly: two digits, a space and the terminator.
    for (unsigned char b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", b);
        out += hex;
    }
    return out;
}

using kvntest::FreePort;

// The server around the host manager: routes the sessions' reports to the
// manager's thread and lets the test see every published screen.
class ServerDouble : public IHostMgrLinks, public IEmulRouter, public IEmulTrapHandler {
public:
    bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        // The tests are in order of precedence: a message for the host goes on to the manager's
        // thread whatever its id. The posting branches return before m is taken, and just the
        // remaining messages touch the state that the test waits on.
        if (destination == HOSTMGR_DEST_HOST)
            return kvn::PostToThread(hostThread, id, wParam, lParam);
        // The double plays the trap manager too: it answers a bind request at once by offering
        // itself as the session's trap handler. The cast to IEmulTrapHandler has to come before
        // the one to an integer, since with several base classes that base may lie at another
        // address than the object, and the integer no longer carries a type.
        if (id == ACP_TRAPMGR_BINDEMUL)
            return kvn::PostToThread(hostThread, ACP_EMUL_BINDTRAPHANDLER, wParam,
                                     reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(this)));
        // The answer changes the places of the arguments: what came in lParam goes back as the
        // first argument, and the second says which part has let go.
        if (id == ACP_CLIHNDLR_DETACHEMUL)
            return kvn::PostToThread(hostThread, ACP_EMUL_DETACHEMULNOTIFY, static_cast<uintptr_t>(lParam),
                                     EMUL_PART_CLIENT);
        std::lock_guard lock(m);
        // StartManager waits for the first entry here. It does not look at the value, so a test
        // has to see from the session itself how the start went.
        if (id == ACP_SVRMGR_INITNOTIFY)
            startAnswers.push_back(lParam);
        if (id == ACP_SVRMGR_SHUTNOTIFY)
            ended = true;
        // Waiters are woken for ids that are not recorded as well, because a predicate may depend
        // on something that changed along with the message.
        cv.notify_all();
        return true;
    }
    void LogServerMessage(uint32_t) override {}
    bool IsUserMgrRunning() override { return false; }
    void AddSessionLock(const std::string&) override {}
    bool PostAcpMessageToRexx(uintptr_t, uint32_t, uintptr_t, intptr_t) override { return false; }
    std::string GetScriptName(uintptr_t) override { return {}; }
    bool DisableSessionLock(const std::string&) override { return true; }
    bool RemoveSessionLock(const std::string&) override { return true; }
    void LogClientMessage(IEmulClient*, uint32_t, const std::string&) override {}
    void ShowMessageBox(const std::string&) override {}
    bool PostAcpMessageToScript(uint32_t, uint32_t, uintptr_t, intptr_t) override { return false; }
    bool ScanningEnabled() override { return false; }
    // Does no more than wake the test, so that a predicate on the screen or the state is tried
    // again without waiting out its time slice.
    bool ClearWaitForEmul(bool) override
    {
        std::lock_guard lock(m);
        cv.notify_all();
        return true;
    }
    bool PostAcpMessageToTrapHandler(uint32_t id, uintptr_t session, intptr_t) override
    {
        // Confirms the detach by posting back to the manager's thread, with the same session
        // value, so the trap handler's part is given up without a real handler.
        if (id == ACP_TRAPHANDLER_DETACHEMUL)
            kvn::PostToThread(hostThread, ACP_EMUL_DETACHTRAPHANDLER, session, 0);
        return true;
    }
    template <class Pred>
    bool WaitUntil(Pred pred)
    {
        // The predicate reads the session under its screen lock, which the
        // reader holds while it wakes waiters through m: never test it with
        // m held.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // The predicate is tried before the clock is read, so a condition that already holds
        // succeeds even when the time is used up.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            std::unique_lock lock(m);
            // As the predicate runs without m, a wake-up can fall between the test and this wait
            // and be lost. The 50 ms slice limits the cost of that, and it also catches changes
            // that nobody announces.
            cv.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

    // Set by StartManager once the manager's thread exists and before the first message is posted
    // to it; every forwarding path above needs it.
    kvn::ThreadId hostThread = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<intptr_t> startAnswers;
    // Set by the manager's shutdown notice; StopManager waits for it before it waits for the queue
    // to end.
    bool ended = false;
};

// A client connection that notes the screen sizes it is told and gives
// every message back at once (nothing of the session's pools is held when
// the session goes).
class RecordingClient : public FakeClient {
public:
    RecordingClient() : FakeClient("oper1", true) {}
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        // The id is what makes the downcast valid, so the operation may be read only inside this
        // branch.
        if (messageId == ACP_MESSAGE_TELNETOPERATION) {
            auto* op = static_cast<CAcpTelnetOperation*>(message);
            if (op->GetOperation() == KV_TELNET_SCREENSIZE) {
                std::lock_guard lock(m);
                // The two values are kept as text in the order they come, so 28 and 132 are noted
                // as "28:132".
                sizes.push_back(std::to_string(op->GetFirstValue()) + ":" + std::to_string(op->GetSecondValue()));
            }
        }
        // The message is given back after its values have been copied out; nothing may read it
        // past this point.
        message->Release();
        return true;
    }
    // Holds each size told, in order and with repeats, so a test can compare the whole sequence
    // and notice an extra notice. It is guarded by m; tests read it through ScreenSizes.
    std::vector<std::string> sizes;
};

CHostCfg Tn3270Host(int port, int model, const std::string& lu, bool generic)
{
    CHostCfg host;
    // StartManager looks the session up as "mvs1", so the two must be changed together.
    host.m_strName = "MVS1";
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolTN3270Cfg>();
    protocol->m_eSessionType = HOST_TYPE_MVS_CONSOLE;
    protocol->m_nModel = static_cast<uint32_t>(model);
    auto comm = std::make_unique<CHostCommTn3270Cfg>();
    comm->m_eType = HOST_COMM_TN3270;
    comm->m_strHostName = "127.0.0.1";
    comm->m_nPort = static_cast<uint32_t>(port);
    comm->m_strLuName = lu;
    comm->m_bGenericLu = generic;
    // Ownership moves inwards to outwards, communication settings into the protocol and the
    // protocol into the host. Both local pointers are empty afterwards, so fields have to be set
    // before the moves.
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// Runs a real host manager against one configured host. A test calls StartManager first, then Bind
// if it needs a client, and reads the session through Screen, Columns and WaitFor. TearDown stops
// the manager, also after a failed assertion.
class Tn3270PeerTest : public ::testing::Test {
protected:
    // The delay is static and so shared by every test in the process, which is why TearDown sets
    // it to 500 again.
    void SetUp() override { CToHostThread::s_nStartDelayMs = 0; }
    void TearDown() override
    {
        CToHostThread::s_nStartDelayMs = 500;
        // A test that skipped or failed before the manager was initialised has no thread to stop,
        // and waiting for its notices would only run into the time limit.
        if (m_started) {
            EXPECT_TRUE(StopManager());
        }
        // Drained last, when the manager has been told to stop and its thread has been waited for.
        m_client.Drain();
    }
    // Goes from configuration to a started session: it adds the host, registers the starter for
    // TN3270, starts the manager's thread, asks it to start its hosts and waits for an answer. It
    // returns null when the manager has no session of that name, which callers check with
    // ASSERT_NE.
    CEmulTelnet3270* StartManager(const CHostCfg& host)
    {
        EXPECT_TRUE(m_hosts.AddHost(0, host));
        m_mgr.SetSessionStarter(HOST_COMM_TN3270, MakeTn3270SessionStarter(CEmulContext{&m_loader, &m_server}));
        EXPECT_TRUE(m_mgr.Init());
        // Must be known before ACP_HOSTMGR_INITSYSTEM is posted, because the double forwards the
        // sessions' messages to this id while they start.
        m_server.hostThread = m_mgr.GetThread()->GetThreadId();
        // The shared pointer keeps the queue object alive here, so StopManager can still wait on
        // it while the thread ends.
        m_mgrQueue = m_mgr.GetThread()->GetQueueHandle();
        m_started = true;
        EXPECT_TRUE(kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_INITSYSTEM));
        EXPECT_TRUE(m_server.WaitUntil([&] { return !m_server.startAnswers.empty(); }));
        std::shared_ptr<IHostSession> held = m_mgr.GetEmulPointer("mvs1");
        if (!held)
            return nullptr;
        // The casts are on references, so a session of another type throws std::bad_cast instead
        // of giving a null pointer. The stored pointer owns nothing: held is released on return,
        // and m_session is of use only while the manager keeps the session.
        m_session = &dynamic_cast<CEmulTelnet3270&>(dynamic_cast<CEmulHostSession&>(*held).GetEmul());
        return m_session;
    }
    bool StopManager()
    {
        m_started = false;
        // A bound client is taken off before the shutdown: first it is deselected, then the host
        // thread is told to purge what it has queued for it.
        if (m_session && m_bound) {
            m_session->DeselectSession(9, &m_client);
            m_session->PostAcpMessageToHost(
                AcpPack<CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY>(0u, static_cast<IEmulClient*>(&m_client)));
            m_bound = false;
        }
        // The steps depend on each other, so the first failure ends the chain: without a
        // successful post there is nothing to wait for. The result is true only if the notice came
        // and the queue ended in time.
        return kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_SHUTSYSTEM) &&
               m_server.WaitUntil([&] { return m_server.ended; }) && m_mgrQueue->waitEnded(kWaitMs);
    }
    // Needs the session from StartManager. It selects the session for the client and then posts
    // the bind notice that would follow in the server.
    void Bind()
    {
        auto request = std::make_unique<CEmulSelectRequest>();
        request->pHandler = &m_client;
        request->hAcp = static_cast<uint32_t>(m_session->m_nSessionHandle);
        m_session->SelectSession(std::move(request));
        kvn::PostToThread(m_server.hostThread, ACP_EMUL_BINDEMULNOTIFY, reinterpret_cast<uintptr_t>(m_session),
                          reinterpret_cast<intptr_t>(static_cast<CEmulBinder*>(&m_client)));
        m_bound = true;
        // The bind is handled on the manager's thread, so the count shows when it is done. Going
        // on sooner could let a message to the clients pass before this one is among them.
        EXPECT_TRUE(m_server.WaitUntil([&] { return m_session->GetBoundClients() == 1; }));
    }
    // The size changes on the reader's thread under the session's lock.
    int Columns() const
    {
        std::lock_guard lock(m_session->GetEmulLock());
        return m_session->m_nColCount;
    }
    std::string Screen()
    {
        // Columns, cell count and contents are read under one lock; otherwise a size change in
        // between could leave the buffer and the line breaks at odds with the text.
        std::lock_guard lock(m_session->GetEmulLock());
        const int cols = m_session->m_nColCount;
        const int cells = m_session->m_nCells;
        std::vector<uint16_t> chars(static_cast<size_t>(cells));
        int count = cells;
        m_session->GetDisplay(chars.data(), 0, count);
        std::string all;
        for (int i = 0; i < count; ++i) {
            // Only the low byte of each 16-bit cell is kept as the character.
            all += static_cast<char>(chars[static_cast<size_t>(i)] & 0xFF);
            // Each row is followed by a newline, so with 80 columns row r begins at r * 81. Text
            // that runs over a row's end is not found by a plain search.
            if ((i + 1) % cols == 0)
                all += '\n';
        }
        return all;
    }
    bool WaitFor(const std::function<bool()>& pred) { return m_server.WaitUntil(pred); }
    std::vector<std::string> ScreenSizes()
    {
        std::lock_guard lock(m_client.m);
        return m_client.sizes;
    }

    // Members are destroyed in reverse order, so this order is a rule: the manager goes before the
    // server double it refers to, the loader before the profile and system doubles it points to,
    // and the client last.
    RecordingClient m_client; // outlives the session
    CFakeEmulProfile m_emulProfile;
    CFakeEmulOs m_emulOs;
    CEmul2Loader m_loader{KVN_PLUGIN_DIR, nullptr, &m_emulProfile, &m_emulOs};
    CConfiguredHosts m_hosts;
    ServerDouble m_server;
    CHostMgr m_mgr{m_server};
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
    CEmulTelnet3270* m_session = nullptr;
    bool m_started = false;
    bool m_bound = false;
};

// Runs s3270 with the actions given on its standard input; its output.
std::string RunS3270(const std::string& actions)
{
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // chose.
    char path[] = "/tmp/kvn_s3270_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {};
    const ssize_t wrote = ::write(fd, actions.data(), actions.size());
    ::close(fd);
    std::string output;
    // A short or failed write skips the run, since half a script could leave s3270 without its
    // Quit. The caller then gets an empty string, and its searches fail.
    if (wrote == static_cast<ssize_t>(actions.size())) {
        // The limit of 30 seconds turns a hanging emulator into a failed test and leaves room for
        // the script's own wait of 10. Error text is merged in, so it shows up in the failure
        // messages.
        output = kvntest::CommandOutput(std::string("timeout 30 ") + kS3270 + " -model 3278-2 < " + path + " 2>&1");
    }
    std::remove(path);
    return output;
}

// The scripted host is trusted only because s3270 negotiates TN3270E with it
// and shows its screen.
TEST(ScriptedTn3270HostTest, S3270NegotiatesTn3270eWithIt)
{
    if (::access(kS3270, X_OK) != 0)
        GTEST_SKIP() << kS3270 << " is not installed (scripts/install-deps installs it)";
    ScriptedTn3270Host host({});
    ASSERT_TRUE(host.Listening());
    // The script waits up to 10 seconds for the host to write, then prints 80 characters from row
    // 0, column 0, and asks for the connection state and LU name. The checks below search this
    // output.
    const std::string output = RunS3270("Connect(127.0.0.1:" + std::to_string(host.Port()) +
                                        ")\nWait(10,Output)\nAscii(0,0,80)\nQuery(ConnectionState)\n"
                                        "Query(LuName)\nQuit()\n");
    EXPECT_TRUE(host.WaitNegotiated()) << output;
    EXPECT_NE(output.find("KVN SCRIPTED HOST"), std::string::npos) << output;
    EXPECT_NE(output.find("tn3270e"), std::string::npos) << output;
    EXPECT_NE(output.find("LU01"), std::string::npos) << output;
    // Only the first ten characters are compared, because a client may add a suffix such as "-E"
    // to the device type.
    EXPECT_EQ(host.RequestedType().substr(0, 10), "IBM-3278-2");
}

// A generic LU: the session reaches the data state, shows the CONNECT name
// on its status row and the host's screen; then records that ask for
// responses, a query and a Read Partition Read Buffer are answered.
TEST_F(Tn3270PeerTest, GenericLuNegotiatesAndAnswersRecords)
{
    ScriptedTn3270Host host({});
    ASSERT_TRUE(host.Listening());
    ASSERT_NE(StartManager(Tn3270Host(host.Port(), 2, "", true)), nullptr);
    ASSERT_TRUE(host.WaitNegotiated());
    ASSERT_TRUE(WaitFor([&] { return Screen().find("KVN SCRIPTED HOST") != std::string::npos; })) << Screen();
    EXPECT_TRUE(WaitFor([&] { return m_session->GetCurrentState() == 407; }));
    EXPECT_EQ(host.RequestedType(), "IBM-3278-2");
    EXPECT_EQ(host.AskedFunctions(), B({2}));
    // Row 24, counted from 0, lies below the 24 rows of a model 2 screen. It starts at 24 * 81 =
    // 1944, as each row before it takes 80 cells and a newline.
    const std::string status = Screen().substr(24 * 81, 80);
    EXPECT_EQ(status.substr(30, 4), "LU01") << status;
    EXPECT_EQ(status.substr(64, 8), "TN3270E ");

    // Good and bad records with ALWAYS-RESPONSE.
    host.Send(B({0, 0, 2, 0, 1, 0xF1, 0xC2, 0x11, 0x40, 0x40}) + Ebcdic("GOOD") + B({255, 239}));
    // The record sent had response flag 2 and sequence number 0 1 in its five-byte header. The
    // answer is of type 2, has 0 for a positive response in its third byte and repeats 0 1. The
    // text also replaced "KVN " at the start of the screen, leaving "GOODSCRIPTED HOST" for the
    // last check.
    EXPECT_TRUE(host.WaitReceived(B({2, 0, 0, 0, 1, 0, 255, 239})));
    host.Send(B({0, 0, 2, 0, 2, 0xF1, 0xC2, 0x1D, 0x62, 255, 239}));
    // The negative answer differs in its third byte, 1, and in its data byte, 2 where the good
    // record had 0. The sequence number 0 2 ties it to the second record.
    EXPECT_TRUE(host.WaitReceived(B({2, 0, 1, 0, 2, 2, 255, 239})));
    // A query: the reply's summary.
    host.Send(B({0, 0, 0, 0, 3, 0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02, 255, 239}));
    // The length 00 0C counts itself: two length bytes, 81 80 and eight codes make 12. As the
    // end-of-record mark follows directly, the summary has to be the last field of the reply.
    EXPECT_TRUE(host.WaitReceived(B({0x00, 0x0C, 0x81, 0x80, 0x81, 0xA6, 0x86, 0x87, 0x88, 0x85, 0xA8, 0x99, 255,
                                     239})));
    // A Read Partition Read Buffer: the buffer with the screen's text.
    host.Send(B({0, 0, 0, 0, 4, 0xF3, 0x00, 0x05, 0x01, 0x00, 0xF2, 255, 239}));
    // (The bad record was still drawn: its field attribute replaced the G.)
    EXPECT_TRUE(host.WaitReceived(B({0x1D, 0x62}) + Ebcdic("OODSCRIPTED HOST"))) << Hex(host.Received());
}

TEST_F(Tn3270PeerTest, RejectReason4ShowsItsTextAndEnds)
{
    ScriptedTn3270Host::Options options;
    options.rejectReason = 4;
    ScriptedTn3270Host host(options);
    ASSERT_TRUE(host.Listening());
    ASSERT_NE(StartManager(Tn3270Host(host.Port(), 2, "", false)), nullptr);
    // StartManager still returned a session, so a refusal by the host shows in the state and on
    // the screen and not as a failed start.
    EXPECT_TRUE(WaitFor([&] { return m_session->GetCurrentState() == 9999; }));
    EXPECT_TRUE(WaitFor([&] {
        return Screen().find("The server does not support the requested device-type.") != std::string::npos;
    })) << Screen();
}

TEST_F(Tn3270PeerTest, FunctionCounterRequestsAreAgreed)
{
    struct Case {
        const char* name;
        ScriptedTn3270Host::Functions functions;
        // The function codes that the host must hold as agreed at the end, one byte each; an empty
        // string means that none were agreed.
        std::string agreed;
    };
    const std::vector<Case> cases = {
        {"an empty FUNCTIONS REQUEST", ScriptedTn3270Host::Functions::EmptyRequest, ""},
        {"BIND-IMAGE alone", ScriptedTn3270Host::Functions::CounterBindImage, B({0})},
    };
    m_emulProfile.m_bDefaultBindImage = 1; // asks for BIND-IMAGE, RESPONSES and SYSREQ
    // All hosts listen before the session starts, each on its own port, and they live until the
    // test ends, so a reconnect finds the next one ready.
    std::vector<std::unique_ptr<ScriptedTn3270Host>> hosts;
    for (const Case& c : cases) {
        ScriptedTn3270Host::Options options;
        options.functions = c.functions;
        hosts.push_back(std::make_unique<ScriptedTn3270Host>(options));
        ASSERT_TRUE(hosts.back()->Listening());
    }
    ASSERT_NE(StartManager(Tn3270Host(hosts[0]->Port(), 2, "", true)), nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ScriptedTn3270Host& host = *hosts[i];
        if (i > 0) {
            // The next host is reached by a new connect of the same session.
            auto* request = new CTelnetInfo;
            request->m_nOperation = TELNET_OP_DISCONNECT;
            request->m_nOrigin = TELNET_ORIGIN_HOSTMGR;
            request->m_pSession = m_session;
            // Each request is first entered with the session and then handed to the manager; the
            // test does not delete it.
            m_session->AddTelnetInfo(request);
            m_mgr.TelnetOperation(m_session, request);
            // The connect may follow only when the old connection is gone, or the two operations
            // would overlap.
            ASSERT_TRUE(WaitFor([&] { return !m_session->IsHostConnected(); }));
            auto* connect = new CTelnetInfo;
            connect->m_nOperation = TELNET_OP_CONNECT;
            connect->m_nOrigin = TELNET_ORIGIN_HOSTMGR;
            connect->m_pSession = m_session;
            connect->m_strHostName = "127.0.0.1";
            connect->m_nPort = host.Port();
            m_session->AddTelnetInfo(connect);
            m_mgr.TelnetOperation(m_session, connect);
        }
        ASSERT_TRUE(host.WaitNegotiated());
        // The second host is asked for the full set again, so what the first host cut down is not
        // carried over to a new connection.
        EXPECT_EQ(host.AskedFunctions(), B({0, 2, 4}));
        EXPECT_EQ(host.AgreedFunctions(), cases[i].agreed);
        EXPECT_TRUE(WaitFor([&] { return Screen().find("KVN SCRIPTED HOST") != std::string::npos; })) << Screen();
        EXPECT_TRUE(WaitFor([&] { return m_session->GetCurrentState() == 407; }));
    }
}

// On port 3271 the session asks for every function and then for RESPONSES
// alone; a host that answers each request with the same counter-request is
// left after the second, not asked forever.
TEST_F(Tn3270PeerTest, Port3271CounterRequestLoopEnds)
{
    if (kvn::TcpSocket::ProbeBind(kLoopback, 3271) != 0)
        GTEST_SKIP() << "127.0.0.1:3271 is busy";
    ScriptedTn3270Host::Options options;
    options.port = 3271;
    options.functions = ScriptedTn3270Host::Functions::RepeatCounter;
    ScriptedTn3270Host host(options);
    // The port can be taken between the probe above and the host's own bind, so this is a second
    // reason to skip and not a failure.
    if (!host.Listening())
        GTEST_SKIP() << "127.0.0.1:3271 is busy";
    ASSERT_NE(StartManager(Tn3270Host(3271, 2, "", true)), nullptr);
    EXPECT_TRUE(WaitFor([&] { return m_session->GetCurrentState() == 9999; }));
    EXPECT_EQ(host.AskedFunctions(), B({0, 2, 4}));
    // Counted after the session has reached its end state, so exactly two requests shows that it
    // stopped by itself.
    EXPECT_EQ(host.FunctionRequests(), 2);
}

TEST_F(Tn3270PeerTest, EraseWriteAlternateOnModel5TellsClientsTheScreenSize)
{
    ScriptedTn3270Host host({});
    ASSERT_TRUE(host.Listening());
    ASSERT_NE(StartManager(Tn3270Host(host.Port(), 5, "", true)), nullptr);
    // Bound right after the start, so the client is there before the host switches to the wide
    // screen.
    Bind();
    ASSERT_TRUE(host.WaitNegotiated());
    ASSERT_TRUE(WaitFor([&] { return Screen().find("KVN SCRIPTED HOST") != std::string::npos; })) << Screen();
    host.Send(B({0, 0, 2, 0, 9, 0x7E, 0xC2, 0x11, 0x40, 0x40}) + Ebcdic("WIDE SCREEN") + B({255, 239}));
    // The command byte 7E is Erase/Write Alternate. Its positive response, with sequence number 0
    // 9, shows that the session accepted the record, but the notice to the client may still be on
    // its way, hence the wait below.
    ASSERT_TRUE(host.WaitReceived(B({2, 0, 0, 0, 9, 0, 255, 239})));
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<std::string> sizes = ScreenSizes();
        return !sizes.empty() && sizes.back() == "28:132";
    }));
    // The rows include the status row: 24 + 1 gives 25 and 27 + 1 gives 28. Comparing the full
    // list also fails on a repeated or intermediate size.
    EXPECT_EQ(ScreenSizes(), (std::vector<std::string>{"25:80", "28:132"}));
    EXPECT_EQ(Columns(), 132);
}

// Hercules negotiates TN3270 (terminal type, end of record, binary) and
// sends its connection screen, which appears in the session's cells.
TEST_F(Tn3270PeerTest, HerculesConsoleScreenAppears)
{
    if (!kvntest::Hercules::Installed())
        GTEST_SKIP() << kvntest::Hercules::kProgram << " is not installed (scripts/install-deps installs it)";
    kvntest::Hercules hercules;
    ASSERT_TRUE(hercules.WaitListening()) << hercules.Log();
    ASSERT_NE(StartManager(Tn3270Host(hercules.Port(), 2, "", false)), nullptr);
    // There is no scripted negotiation to wait for here, so the arrival of the screen text is the
    // sign that it succeeded. The emulator's log is added to the failure message.
    ASSERT_TRUE(WaitFor([&] { return Screen().find("Hercules") != std::string::npos; }))
        << Screen() << hercules.Log();
    EXPECT_TRUE(WaitFor([&] { return m_session->GetCurrentState() == 407; }));
    EXPECT_EQ(m_session->GetRegime(), 1576);
    EXPECT_NE(Screen().find("Device number"), std::string::npos) << Screen();
}

} // namespace
