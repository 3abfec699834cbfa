// The service link against a fake service host on the pipe's socket: the
// handler lives on a main thread of the test, which routes the link's
// messages to it as the application does; the test plays the application's
// answers and the service's records.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/test_support.h"
#include "device/device_ipc.h"
#include "platform/bytes.h"
#include "platform/local_pipe.h"
#include "server/ui/kvn_server_app.h"
#include "server/ui/svc_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Upper limit for a single wait, not a delay: the waits return as soon as their condition holds,
// so a passing run does not spend it.
constexpr int kWaitMs = 20000;

// The application's part: answers and requests the handler hands on.
class FakeApp : public ISvcHandlerOwner {
public:
    // Fails until StartMain has published the main thread's id and again after Stop has cleared
    // it. The id is atomic because it is written by the test's thread while others may post.
    bool PostAcpMessageToSvcHandler(uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        return m_main != 0 && kvn::PostToThread(m_main, id, wParam, lParam);
    }
    void OnServiceStopRequest() override { Note([this] { ++m_nStops; }); }
    void OnServiceForceRequest(uint32_t ms) override { Note([&] { m_nForceMs = ms; }); }

    // The change runs under the lock and the waiters are woken after it is released, so a
    // predicate in WaitFor sees either the whole change or nothing of it.
    void Note(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            change();
        }
        m_cv.notify_all();
    }
    // The predicate is evaluated with m_lock held, so it may read the counters directly but must
    // not call Note or WaitFor, which would lock the same mutex again. After a timeout the result
    // is the predicate's last value.
    bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), done);
    }

    std::atomic<kvn::ThreadId> m_main{0};
    std::mutex m_lock;
    std::condition_variable m_cv;
    // -1 until the start is answered, then 0 or 1. Tests wait for a value other than -1, so a test
    // that starts the link again has to set it back first.
    int m_nInitResult = -1;
    // A count rather than a flag, so that a stop answered twice is noticed.
    int m_nShutAnswers = 0;
    int m_nStops = 0;
    uint32_t m_nForceMs = 0;
};

// The main thread: owns the handler and routes to it.
class MainThread : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // The fixture holds this object in a unique_ptr; a thread object that deleted itself at its
    // end would be deleted twice.
    MainThread(FakeApp& app, uint32_t retryMs) : m_app(app), m_nRetryMs(retryMs) { setAutoDelete(false); }

    void OnInitNotify(uintptr_t id, intptr_t result) { m_pHandler->InitNotify(static_cast<uint32_t>(id), result != 0); }
    void OnShutNotify(uintptr_t id, intptr_t result) { m_pHandler->ShutNotify(static_cast<uint32_t>(id), result != 0); }
    // lParam carries a record that the called handler frees, here and in the four functions below,
    // so the pointer must not be used after the call.
    void OnReady(uintptr_t, intptr_t r) { m_pHandler->ServiceReady(reinterpret_cast<CSvcRecord*>(r)); }
    void OnId(uintptr_t, intptr_t r) { m_pHandler->ServiceID(reinterpret_cast<CSvcRecord*>(r)); }
    void OnStop(uintptr_t, intptr_t r) { m_pHandler->ServiceStop(reinterpret_cast<CSvcRecord*>(r)); }
    void OnForce(uintptr_t, intptr_t r) { m_pHandler->ServiceForce(reinterpret_cast<CSvcRecord*>(r)); }
    void OnStatus(uintptr_t, intptr_t r) { m_pHandler->ServiceStatus(reinterpret_cast<CSvcRecord*>(r)); }
    void OnServerStatus(uintptr_t s, intptr_t i)
    {
        m_pHandler->ServerStatus(static_cast<uint32_t>(s), static_cast<uint32_t>(i));
    }
    void OnStopHandler(uintptr_t, intptr_t) { m_pHandler->ShutSystem(); }
    void OnAppInitNotify(uintptr_t id, intptr_t result)
    {
        if (id == KVCID_APP_SVCHANDLER)
            m_app.Note([&] { m_app.m_nInitResult = static_cast<int>(result); });
    }
    void OnAppShutNotify(uintptr_t id, intptr_t result)
    {
        // A stop answered with result 0 is not counted and shows up as a timeout in the waiting
        // test.
        if (id == KVCID_APP_SVCHANDLER && result)
            m_app.Note([&] { ++m_app.m_nShutAnswers; });
    }

protected:
    // A true result means only that the two threads were started. Their answers arrive later as
    // ACP_SVCHNDLR_INITNOTIFY, and the connection is made while the second one is handled.
    bool InitInstance() override
    {
        m_pHandler = std::make_unique<CSvcHandler>(m_app);
        m_pHandler->SetConnectRetryMs(m_nRetryMs);
        return m_pHandler->Init() && m_pHandler->InitSystem();
    }
    // Destroys the handler on the thread that created it, while the FakeApp it refers to still
    // exists.
    int ExitInstance() override
    {
        m_pHandler.reset();
        return 0;
    }
    // Frees a record whose message reaches no handler. The range check relies on each id between
    // the two limits carrying a record in lParam; an id placed among them with a plain number
    // there would be deleted as a pointer.
    void ReleaseQueuedMessage(const kvn::Message& msg) override
    {
        if (msg.id >= ACP_SVCHNDLR_SERVICEREADY && msg.id <= ACP_SVCHNDLR_SERVICESTATUS)
            delete reinterpret_cast<CSvcRecord*>(msg.lParam);
    }

private:
    FakeApp& m_app;
    uint32_t m_nRetryMs;
    std::unique_ptr<CSvcHandler> m_pHandler;
};

const AcpMessageEntry s_mainMap[] = {
    KVN_ON_MESSAGE(ACP_SVCHNDLR_INITNOTIFY, MainThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SHUTNOTIFY, MainThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICEREADY, MainThread, OnReady),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICEID, MainThread, OnId),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICESTOP, MainThread, OnStop),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICEFORCE, MainThread, OnForce),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICESTATUS, MainThread, OnStatus),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVERSTATUS, MainThread, OnServerStatus),
    KVN_ON_MESSAGE(ACP_SVRAPP_STOPSVCHANDLER, MainThread, OnStopHandler),
    KVN_ON_MESSAGE(ACP_SVRAPP_INITNOTIFY, MainThread, OnAppInitNotify),
    KVN_ON_MESSAGE(ACP_SVRAPP_SHUTNOTIFY, MainThread, OnAppShutNotify),
};
KVN_IMPLEMENT_MESSAGE_MAP(MainThread, CKvnThread, s_mainMap)

// A service record as the service host writes it.
std::vector<uint8_t> Record(uint32_t type, std::vector<uint32_t> body, uint32_t msglen = 0,
                            uint32_t magic = AcpSvcMsgHdr::kMagic, uint32_t msgver = 1)
{
    kvn::ByteWriter out;
    out.u32le(magic);
    // msglen 0 stands for the real length: a body of one word gives 20 + 4 = 24, three words give
    // 32. Any other value is written as it is, so a test can send 19 with a 20-byte record.
    out.u32le(msglen ? msglen : static_cast<uint32_t>(20 + 4 * body.size()));
    out.u32le(type);
    out.u32le(msgver);
    // The handle, the fifth header word; it is the same in each record the test sends.
    out.u32le(77);
    for (uint32_t w : body)
        out.u32le(w);
    return out.take();
}

// Bytes after the last whole word are dropped: 30 bytes give 7 words. A record cut short therefore
// shows in the size the tests check before they index.
std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes)
{
    kvn::ByteReader in(bytes);
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        words.push_back(in.u32le());
    return words;
}

// True once fd can be read (or has hung up) within ms.
bool Readable(int fd, int ms)
{
    // poll reports a hang-up or an error even though only POLLIN is asked for, so true does not
    // promise data; the caller learns that from its receive. A timeout gives 0 and a failed poll
    // -1, both false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// The fixture plays the service host: m_listener is the pipe's listening end and m_pConnection the
// server's accepted connection. The server under test runs on m_pMain and its threads, so results
// are read through m_app, the log or the socket.
class SvcHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strFolder = kvn_test::MakeTempFolder();
        ::chmod(m_strFolder.c_str(), 0755);
        // The folder is a static setting, so the handler and the test's listener derive the same
        // pipe path from it.
        CDeviceIpc::SetPipeFolder(m_strFolder);
    }
    void TearDown() override
    {
        // The main thread ends first, while the socket and the folder are still there.
        // ARecordItCannotTakeOrABrokenPipeEndsOnlyTheReader also calls TearDown itself, so this
        // has to work when nothing was started and leave a state SetUp can begin from.
        Stop();
        m_pConnection.reset();
        m_listener.Close();
        CDeviceIpc::SetPipeFolder("");
        std::system(("rm -rf '" + m_strFolder + "'").c_str());
    }

    void Listen() { ASSERT_EQ(m_listener.Listen(CDeviceIpc::PipePath("KVSVRSVC_PIPE")), 0); }

    void StartMain(uint32_t retryMs = 1000)
    {
        // The thread is created suspended so that its id is in m_app before it runs. Otherwise a
        // start answer could be posted while m_main is still 0 and be lost, and the connection
        // would never be tried.
        m_pMain = std::make_unique<MainThread>(m_app, retryMs);
        ASSERT_TRUE(m_pMain->CreateThread(true));
        m_app.m_main = m_pMain->GetThreadId();
        m_pMain->ResumeThread();
    }

    // Starts the link with a listening host and takes its connection.
    void Connect()
    {
        // Listening comes before the start: the server's connect then finds the socket at its
        // first attempt and can complete before Accept is called.
        Listen();
        StartMain();
        ASSERT_TRUE(Readable(m_listener.Fd(), kWaitMs)) << "the server did not connect";
        uint32_t uid = 0;
        ASSERT_EQ(m_listener.Accept(&m_pConnection, &uid), 0);
        ASSERT_TRUE(m_app.WaitFor([&] { return m_app.m_nInitResult != -1; }));
        ASSERT_EQ(m_app.m_nInitResult, 1);
    }

    void Stop()
    {
        if (!m_pMain)
            return;
        // The object is deleted only after the wait for its loop to end, and m_main is cleared
        // before that, so a later post returns false.
        m_pMain->GetQueueHandle()->quit(0);
        m_pMain->GetQueueHandle()->waitEnded(kWaitMs);
        m_app.m_main = 0;
        m_pMain.reset();
    }

    void Post(uint32_t id, uintptr_t w = 0, intptr_t l = 0) { ASSERT_TRUE(m_pMain->PostAcpMessage(id, w, l)); }

    void Send(const std::vector<uint8_t>& bytes)
    {
        // A send may take only part of the bytes; the loop goes on from the first one not yet
        // sent.
        size_t sent = 0;
        while (sent < bytes.size()) {
            const kvn::IoResult r = m_pConnection->Send(bytes.data() + sent, bytes.size() - sent);
            ASSERT_EQ(r.error, 0);
            sent += r.bytes;
        }
    }

    // The next count bytes from the server; fewer when it closed first.
    std::vector<uint8_t> Take(size_t count)
    {
        std::vector<uint8_t> bytes(count);
        size_t got = 0;
        // The wait applies to each piece, not to the whole count. A receive of 0 bytes ends the
        // loop, and the caller sees a shorter vector.
        while (got < count && Readable(m_pConnection->Fd(), kWaitMs)) {
            const kvn::IoResult r = m_pConnection->Receive(bytes.data() + got, count - got);
            if (r.bytes == 0)
                break;
            got += r.bytes;
        }
        bytes.resize(got);
        return bytes;
    }

    // True when the server has closed its end (within the wait).
    bool ServerClosed()
    {
        uint8_t byte;
        // A closed peer makes the socket readable with nothing to receive. An unread byte would
        // make this false, so the expected records must be taken first.
        return Readable(m_pConnection->Fd(), kWaitMs) && m_pConnection->Receive(&byte, 1).bytes == 0;
    }

    bool WaitForLog(const std::string& text)
    {
        // Nothing signals a new log line, so the log is polled. Text logged earlier in the same
        // test matches at once; a repeated line has to be counted instead.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            if (m_log.Has(text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    kvn_test::LogCapture m_log;
    std::string m_strFolder;
    // Declared before m_pMain and therefore destroyed after it, since MainThread keeps a reference
    // to it.
    FakeApp m_app;
    std::unique_ptr<MainThread> m_pMain;
    kvn::LocalPipe m_listener;
    std::unique_ptr<kvn::LocalPipe> m_pConnection;
};

TEST_F(SvcHandlerTest, ReadyGetsTheIdentificationStatusFollowsAndTheStopClosesAfterItsStatus)
{
    ASSERT_NO_FATAL_FAILURE(Connect());

    // READY, its header in two pieces (12 + 8), then its body.
    const std::vector<uint8_t> ready = Record(KVSVC_SVCTOSVR_READY, {1});
    // The 24 bytes go out as 12, 8 and 4. The pauses give the reader time to see each piece alone,
    // so it has to collect a full header and then the body.
    Send({ready.begin(), ready.begin() + 12});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Send({ready.begin() + 12, ready.begin() + 20});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Send({ready.begin() + 20, ready.end()});

    const std::vector<uint32_t> id = Words(Take(32));
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id[0], 0x5653564Bu); // "KVSV"
    EXPECT_EQ(id[1], 32u);
    EXPECT_EQ(id[2], KVSVC_SVRTOSVC_ID);
    EXPECT_EQ(id[3], 1u);
    EXPECT_NE(id[4], 0u);
    // The three body words follow: nSvrSvcVersion, dwFlags and nConnectRet, in the order
    // MakeServerIdRecord writes them.
    EXPECT_EQ(id[5], 1u);
    EXPECT_EQ(id[6], 0u);
    EXPECT_EQ(id[7], 0u);
    EXPECT_TRUE(m_log.Has("ACP Service version from KORVANE service: 1"));

    Post(ACP_SVCHNDLR_SERVERSTATUS, 3, 0);
    const std::vector<uint32_t> status = Words(Take(28));
    ASSERT_EQ(status.size(), 7u);
    EXPECT_EQ(status[0], 0x5653564Bu);
    EXPECT_EQ(status[1], 28u);
    EXPECT_EQ(status[2], KVSVC_SVRTOSVC_STATUS);
    EXPECT_EQ(status[3], 1u);
    EXPECT_GT(status[4], id[4]) << "each record has a new handle";
    EXPECT_EQ(status[5], 3u);
    EXPECT_EQ(status[6], 0u);
    // A record written is a trace line (its letter is the 23rd character),
    // not an error.
    ASSERT_TRUE(WaitForLog("Message write succeeded. Bytes written: 28"));
    const std::string text = m_log.Text();
    const size_t written = text.find("Message write succeeded. Bytes written: 28");
    // When the match is in the first line, rfind gives npos, and adding 1 wraps it to 0, the start
    // of the text.
    const size_t lineStart = text.rfind('\n', written) + 1;
    EXPECT_EQ(text.substr(lineStart + 22, 1), "A") << text.substr(lineStart, written - lineStart);

    // The service's identification is logged, its status dropped, an
    // unknown type only logged; the link reads on.
    Send(Record(KVSVC_SVCTOSVR_ID, {1, 0x10, 0}));
    Send(Record(KVSVC_SVCTOSVR_STATUS, {3, 0}));
    Send(Record(7, {}));
    // STOP is the last of the four records. They are read and handled in order, so once the stop
    // is counted the log lines of the three before it can be checked without waiting.
    Send(Record(KVSVC_SVCTOSVR_STOP, {}));
    ASSERT_TRUE(m_app.WaitFor([&] { return m_app.m_nStops == 1; }));
    EXPECT_TRUE(m_log.Has("nSvrSvcVersion: 1 dwFlags: 0x10 nConnectRet: 0"));
    EXPECT_TRUE(m_log.Has("Received KVSVC_SVCTOSVR_STATUS"));
    EXPECT_TRUE(m_log.Has("Unsupported message type: 7"));
    EXPECT_TRUE(m_log.Has("Normal server shutdown requested by KORVANE service"));
    Send(Record(KVSVC_SVCTOSVR_FORCE, {}));
    ASSERT_TRUE(m_app.WaitFor([&] { return m_app.m_nForceMs != 0; }));
    // The FORCE record has no body; the time comes from the handler's kFastShutdownMs.
    EXPECT_EQ(m_app.m_nForceMs, 3000u);
    EXPECT_TRUE(m_log.Has("Fast server shutdown requested by KORVANE service"));

    // The window closes: the closing status, then the link's stop. The
    // status still reaches the service before the pipe closes.
    Post(ACP_SVCHNDLR_SERVERSTATUS, 5, 0);
    Post(ACP_SVRAPP_STOPSVCHANDLER);
    const std::vector<uint32_t> closing = Words(Take(28));
    ASSERT_EQ(closing.size(), 7u);
    EXPECT_EQ(closing[2], KVSVC_SVRTOSVC_STATUS);
    EXPECT_EQ(closing[5], 5u);
    EXPECT_TRUE(ServerClosed());
    ASSERT_TRUE(m_app.WaitFor([&] { return m_app.m_nShutAnswers == 1; }));
    EXPECT_TRUE(WaitForLog("Service read loop exiting due to SvcHandler shutsystem."));

    // After the stop: no more status records, and a second stop request
    // is not answered again.
    Post(ACP_SVCHNDLR_SERVERSTATUS, 7, 0);
    Post(ACP_SVRAPP_STOPSVCHANDLER);
    EXPECT_TRUE(WaitForLog("Message not sent due to ShutSystem"));
    // With the main thread ended, the count can no longer change and is read without the lock.
    Stop();
    EXPECT_EQ(m_app.m_nShutAnswers, 1);
}

TEST_F(SvcHandlerTest, ARecordItCannotTakeOrABrokenPipeEndsOnlyTheReader)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes; // empty: the service host closes its end
        const char* line;
    };
    // Record builds whole words only: 20 + 4 * 21 = 104 bytes, the nearest length above 101, which
    // is then cut down.
    std::vector<uint8_t> tooLong = Record(KVSVC_SVCTOSVR_STATUS, std::vector<uint32_t>(21, 0));
    ASSERT_EQ(tooLong.size(), 104u);
    // Byte 4 is the lowest byte of the little-endian msglen; the other three are 0, so changing it
    // alone turns 104 into 101.
    tooLong[4] = 101; // msglen 101 of a 104-byte stream
    tooLong.resize(101);
    const Case cases[] = {
        {"length 101", tooLong, "Record refused on KVSVRSVC_PIPE pipe. magic: 0x5653564b msglen: 101 msgver: 1"},
        {"length 19", Record(KVSVC_SVCTOSVR_STOP, {}, 19), "msglen: 19 msgver: 1"},
        {"wrong magic", Record(KVSVC_SVCTOSVR_STOP, {}, 0, 0x5653564C), "magic: 0x5653564c"},
        {"version 2", Record(KVSVC_SVCTOSVR_STOP, {}, 0, AcpSvcMsgHdr::kMagic, 2), "msgver: 2"},
        {"service host ends", {}, "Connection closed on KVSVRSVC_PIPE pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new link, because a reader that has ended is not started again. The
        // first pass discards the fixture's own unused SetUp.
        TearDown();
        // A 1 left from the case before would let Connect pass without waiting for this start. No
        // main thread runs here, so the lock is not needed.
        m_app.m_nInitResult = -1;
        m_app.m_nShutAnswers = 0;
        m_app.m_nStops = 0;
        SetUp();
        ASSERT_NO_FATAL_FAILURE(Connect());
        // The log is kept across the cases, so the reader's exit is recognized by a rising count,
        // taken before anything is sent that could end it.
        const size_t before = m_log.Count("Exiting KORVANE server service thread");
        if (c.bytes.empty())
            m_pConnection->Cancel(true); // our end shut down, the socket kept for reading
        else
            Send(c.bytes);
        EXPECT_TRUE(WaitForLog(c.line));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (m_log.Count("Exiting KORVANE server service thread") == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(m_log.Count("Exiting KORVANE server service thread"), before);
        EXPECT_EQ(m_app.m_nStops, 0) << "the refused STOP was not acted on";

        // The writer runs on: a status still reaches a service that reads.
        Post(ACP_SVCHNDLR_SERVERSTATUS, 4, 0);
        if (!c.bytes.empty()) {
            const std::vector<uint32_t> status = Words(Take(28));
            ASSERT_EQ(status.size(), 7u);
            EXPECT_EQ(status[5], 4u);
        }
        // The link's stop still completes without the reader.
        EXPECT_EQ(m_app.m_nShutAnswers, 0);
        // The reader's end, reported earlier, did not answer the stop by itself; the writer's end
        // after this request completes it.
        Post(ACP_SVRAPP_STOPSVCHANDLER);
        ASSERT_TRUE(m_app.WaitFor([&] { return m_app.m_nShutAnswers == 1; }));
    }
}

TEST_F(SvcHandlerTest, WithoutAListenerFourAttemptsThenTheStartGoesOnWithoutTheLink)
{
    // Four attempts have three waits between them: about 30 ms here instead of 3 s with the
    // default delay.
    ASSERT_NO_FATAL_FAILURE(StartMain(10));
    ASSERT_TRUE(m_app.WaitFor([&] { return m_app.m_nInitResult != -1; }));
    EXPECT_EQ(m_app.m_nInitResult, 0);
    EXPECT_EQ(m_log.Count("Service connection attempt "), 4u);
    EXPECT_TRUE(m_log.Has("KORVANE Service connection failed. nLastError: 2"));
    // The released reader finds no connection and ends; a status record
    // is not written anywhere, and the stop is still answered.
    EXPECT_TRUE(WaitForLog("Exiting KORVANE server service thread"));
    Post(ACP_SVCHNDLR_SERVERSTATUS, 4, 0);
    Post(ACP_SVRAPP_STOPSVCHANDLER);
    ASSERT_TRUE(m_app.WaitFor([&] { return m_app.m_nShutAnswers == 1; }));
    // No wait is needed: the writer handles the queued status before it ends, and the stop is
    // answered only after its end.
    EXPECT_TRUE(m_log.Has("Message write failed. nLastError: 0x20000002"));
}

TEST_F(SvcHandlerTest, AListenerOfAnotherAccountIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen under a second user id";
    // The other account listens in a folder of its own.
    ASSERT_EQ(::chown(m_strFolder.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    // The child writes one byte once it listens. Starting the server earlier could make attempts
    // fail for want of a listener rather than for its account.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked before the server's threads are started, since a child keeps only the calling thread
    // and a lock held by another would stay locked in it. The child leaves through _exit or a
    // signal, so it never runs the rest of the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        ::close(ready[0]);
        if (::setuid(65534) != 0)
            ::_exit(2);
        kvn::LocalPipe listener;
        if (listener.Listen(CDeviceIpc::PipePath("KVSVRSVC_PIPE")) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        // Holds every connection until it is killed.
        std::vector<std::unique_ptr<kvn::LocalPipe>> held;
        for (;;) {
            std::unique_ptr<kvn::LocalPipe> next;
            uint32_t uid = 0;
            if (listener.Accept(&next, &uid) == 0)
                held.push_back(std::move(next));
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // A child that failed has closed its end without writing; the parent's copy is closed too, so
    // the read returns 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    StartMain(10);
    // EXPECT rather than ASSERT, so that the child is still killed and reaped when the wait fails.
    EXPECT_TRUE(m_app.WaitFor([&] { return m_app.m_nInitResult != -1; }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(m_app.m_nInitResult, 0);
    // One refusal for each attempt: a refused listener does not end the retries.
    EXPECT_EQ(m_log.Count("Service pipe listener of user id 65534 refused"), 4u);
    // Error 5 here and 2 without a listener: the log tells a refused one from an absent one.
    EXPECT_TRUE(m_log.Has("KORVANE Service connection failed. nLastError: 5"));
    EXPECT_FALSE(m_log.Has("KORVANE Service connection succeeded"));
}

} // namespace
