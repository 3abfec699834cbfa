/*
 * Exercises message dispatch, posting, clean-up at a thread's end and worker threads. Tests that
 * need exact order and counts use createManual and run the queue themselves with runUntilIdle; the
 * others start a real thread and wait on its queue handle. That handle is taken before the thread
 * is resumed, because an auto-deleting object may be gone at any moment afterwards. The test
 * classes record what reached them in plain members, which are read only once the thread has ended
 * or the queue has been run.
 */
#include "basui/kvn_thread.h"
#include "basui/kvn_worker_thread.h"
#include "basui/acp_ids.h"
#include "log/trace.h"
#include "platform/event.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBaseOnly = 0x1FE0;
constexpr uint32_t kOverridden = 0x1FE1;
constexpr uint32_t kDerivedOnly = 0x1FE2;
constexpr uint32_t kThrows = 0x1FE3;
// Listed in neither map below, so the search runs through the whole chain and finds nothing.
constexpr uint32_t kUnmapped = 0x1FE4;
constexpr uint32_t kBuffer = 0x1FE5; // lParam: a std::string the receiver frees

class CBaseTestThread : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    std::vector<std::string> calls;
    // False makes InitInstance fail, so the thread ends without taking a message from its queue.
    bool startOk = true;
    void OnBaseOnly(uintptr_t w, intptr_t) { calls.push_back("base-only " + std::to_string(w)); }
    void OnOverriddenInBase(uintptr_t, intptr_t) { calls.push_back("base-overridden"); }

protected:
    bool InitInstance() override { return startOk; }
};

const AcpMessageEntry s_baseMap[] = {
    KVN_ON_MESSAGE(kBaseOnly, CBaseTestThread, OnBaseOnly),
    KVN_ON_MESSAGE(kOverridden, CBaseTestThread, OnOverriddenInBase),
};
KVN_IMPLEMENT_MESSAGE_MAP(CBaseTestThread, CKvnThread, s_baseMap)

class CDerivedTestThread : public CBaseTestThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // Counts only strings freed by ReleaseQueuedMessage, not those freed by OnBuffer, so a test
    // can tell which of the two paths a string took.
    int released = 0;
    void OnOverridden(uintptr_t, intptr_t) { calls.push_back("derived-overridden"); }
    void OnDerivedOnly(uintptr_t, intptr_t l) { calls.push_back("derived-only " + std::to_string(l)); }
    void OnThrows(uintptr_t, intptr_t) { throw std::runtime_error("bad"); }
    void OnBuffer(uintptr_t, intptr_t l) { delete reinterpret_cast<std::string*>(l); }

protected:
    // Replaces the default log line. Only kBuffer carries a heap object, so the other ids need no
    // freeing.
    void ReleaseQueuedMessage(const kvn::Message& m) override
    {
        if (m.id == kBuffer) {
            delete reinterpret_cast<std::string*>(m.lParam);
            ++released;
        }
    }
};

// kOverridden stands here and in s_baseMap; this entry is found first. kBaseOnly is missing here
// and is found one map further on.
const AcpMessageEntry s_derivedMap[] = {
    KVN_ON_MESSAGE(kOverridden, CDerivedTestThread, OnOverridden),
    KVN_ON_MESSAGE(kDerivedOnly, CDerivedTestThread, OnDerivedOnly),
    KVN_ON_MESSAGE(kThrows, CDerivedTestThread, OnThrows),
    KVN_ON_MESSAGE(kBuffer, CDerivedTestThread, OnBuffer),
};
KVN_IMPLEMENT_MESSAGE_MAP(CDerivedTestThread, CBaseTestThread, s_derivedMap)

TEST(KvnThread, MessageMapsChainFromDerivedToBase)
{
    CDerivedTestThread t;
    // The object lives on the stack, so it must not delete itself.
    t.setAutoDelete(false);
    ASSERT_TRUE(t.createManual());
    EXPECT_TRUE(t.PostAcpMessage(kBaseOnly, 7, 0));
    EXPECT_TRUE(t.PostAcpMessage(kOverridden, 0, 0));
    EXPECT_TRUE(t.PostAcpMessage(kThrows, 0, 0)); // logged, the loop goes on
    EXPECT_TRUE(t.PostAcpMessage(kUnmapped, 0, 0)); // ignored
    EXPECT_TRUE(t.PostAcpMessage(kDerivedOnly, 0, -3));
    // All five messages count as taken, the throwing and the unmapped one included, though only
    // three leave an entry in calls.
    EXPECT_EQ(t.runUntilIdle(), 5u);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"base-only 7", "derived-overridden", "derived-only -3"}));
}

TEST(KvnThread, PostAfterEndFailsAndTheSenderKeepsTheObject)
{
    auto* t = new CDerivedTestThread; // deletes itself when its thread ends
    ASSERT_TRUE(t->CreateThread());
    // Both the handle and the id are fetched while the thread is still suspended; after
    // ResumeThread, t may already be deleted and must not be touched.
    auto q = t->GetQueueHandle();
    const kvn::ThreadId id = t->GetThreadId();
    ASSERT_TRUE(t->PostAcpMessage(kBuffer, 0, reinterpret_cast<intptr_t>(new std::string("handled"))));
    ASSERT_TRUE(kvn::PostQuitToThread(id, 0));
    // Created suspended, the thread has a suspend count of 1, and ResumeThread returns the count
    // from before the call.
    EXPECT_EQ(t->ResumeThread(), 1);
    ASSERT_TRUE(q->waitEnded(10000));

    // The unique_ptr stays the owner throughout. If a refused post freed the string as well, it
    // would be freed twice.
    auto buffer = std::make_unique<std::string>("mine");
    EXPECT_FALSE(kvn::PostToThread(id, kBuffer, 0, reinterpret_cast<intptr_t>(buffer.get())));
    EXPECT_EQ(*buffer, "mine");

    // The same check through the object itself: with auto-delete off, it outlives its thread and
    // can still be asked to post.
    CDerivedTestThread kept;
    kept.setAutoDelete(false);
    ASSERT_TRUE(kept.CreateThread(false));
    kvn::PostQuitToThread(kept.GetThreadId(), 0);
    ASSERT_TRUE(kept.GetQueueHandle()->waitEnded(10000));
    EXPECT_FALSE(kept.PostAcpMessage(kBuffer, 0, reinterpret_cast<intptr_t>(buffer.get())));
    EXPECT_EQ(*buffer, "mine");
}

TEST(KvnThread, ObjectsStillQueuedAtTheEndAreReleased)
{
    CDerivedTestThread t;
    t.setAutoDelete(false);
    ASSERT_TRUE(t.createManual());
    t.PostAcpMessage(kBuffer, 0, reinterpret_cast<intptr_t>(new std::string("a")));
    kvn::PostQuitToThread(t.GetThreadId(), 0);
    t.runUntilIdle(); // handles the first, then ends
    EXPECT_TRUE(t.queue().closed());
    // Zero because the message was dispatched and OnBuffer freed the string; nothing was left over
    // to release.
    EXPECT_EQ(t.released, 0);

    // A thread whose start fails never runs its loop: what waits in its
    // queue goes to ReleaseQueuedMessage on the thread before it ends.
    CDerivedTestThread u;
    u.setAutoDelete(false);
    u.startOk = false;
    ASSERT_TRUE(u.CreateThread());
    // Both strings are queued while the thread is suspended. As its start then fails, neither
    // reaches OnBuffer and released ends at 2.
    u.PostAcpMessage(kBuffer, 0, reinterpret_cast<intptr_t>(new std::string("b")));
    u.PostAcpMessage(kBuffer, 0, reinterpret_cast<intptr_t>(new std::string("c")));
    u.ResumeThread();
    ASSERT_TRUE(u.GetQueueHandle()->waitEnded(10000));
    EXPECT_EQ(u.released, 2);
}

// Opens a trace log in a temporary file for the scope of a test.
class TraceLog {
public:
    TraceLog()
    {
        char name[] = "/tmp/kvn_thread_test_XXXXXX";
        const int fd = mkstemp(name);
        // mkstemp is used to reserve a unique name; the log opens the path itself, so this
        // descriptor is not needed.
        close(fd);
        m_path = name;
        m_log.Open(m_path, false);
        m_log.SetEnabled(true);
        m_log.SetTrace(true);
        m_log.SetMask(TRACE_MASK_ALL);
        m_log.SetThreshold(LOG_VERBOSE);
        // Published last, once level and mask are set, so no line is written under half-made
        // settings.
        s_pLogFile = &m_log;
    }
    ~TraceLog()
    {
        // Withdrawn before m_log is destroyed, so that later lines do not go to a dead log. It
        // becomes null rather than an earlier log, so these captures do not nest.
        s_pLogFile = nullptr;
        std::remove(m_path.c_str());
    }
    std::string Text()
    {
        // Lines still in the stdio buffer are not in the file yet, and the separate stream below
        // would miss them.
        std::fflush(m_log.m_pFile);
        std::ifstream in(m_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string m_path;
    CLogFile m_log{LOGKIND_SERVER};
};

TEST(KvnThread, PostTracesTheMessageByNameOrNumber)
{
    CKvnThread::SetAcpNameLookup([](uint32_t id) -> const char* {
        if (id == kBaseOnly)
            return "ACP_TEST_BASEONLY";
        return id == kOverridden ? "" : nullptr;
    });
    CDerivedTestThread t;
    t.setAutoDelete(false);
    ASSERT_TRUE(t.createManual());
    {
        // Scoped so that the log is closed before the queue is run, leaving only the lines of the
        // two posts in it.
        TraceLog log;
        t.PostAcpMessage(kBaseOnly, 0, 0);
        t.PostAcpMessage(kOverridden, 0, 0); // empty name: by number
        const std::string text = log.Text();
        const std::string id = std::to_string(t.GetThreadId());
        EXPECT_NE(text.find("To: " + id + " msgid: ACP_TEST_BASEONLY"), std::string::npos) << text;
        // The number is expected in decimal: 0x1FE1 appears as 8161.
        EXPECT_NE(text.find("To: " + id + " msgid: " + std::to_string(kOverridden)), std::string::npos) << text;
    }
    // The lookup belongs to the whole process, so it is taken out again for the tests that follow.
    CKvnThread::SetAcpNameLookup(nullptr);
    t.runUntilIdle();
}

// A worker that blocks reading one end of a socket pair.
class CReaderThread : public CKvnWorkerThread {
public:
    int fd = -1;
    bool returnAtOnce = false;
    bool result = true;
    std::string got;
    kvn::Event* blocked = nullptr;
    bool DoWork() override
    {
        if (returnAtOnce)
            return result;
        // Tells the test that the body has got past the early return and is about to wait.
        if (blocked)
            blocked->set();
        for (;;) {
            // With no time-out given, the wait lasts until there is data, the peer closes or
            // StopWork is called.
            if (WaitReadable(fd) != kvn::Wakeup::WaitResult::Readable)
                return true; // stopped
            char c;
            // A closed peer also makes the descriptor readable, but read then returns 0, which
            // ends the body.
            if (read(fd, &c, 1) != 1)
                return true; // closed
            got.push_back(c);
        }
    }
};

TEST(KvnWorkerThread, EndsWithExitCodeZeroHoweverItsBodyEnds)
{
    struct Case {
        const char* name;
        bool returnAtOnce;
        bool result;
        bool stop;     // end it with StopWork
        bool closePeer; // end it by closing the device's other end
    };
    // The first two cases differ only in what DoWork returns; the exit code must be 0 for both.
    const Case cases[] = {
        {"returns true at once", true, true, false, false},
        {"returns false at once", true, false, false, false},
        {"stopped while blocked", false, true, true, false},
        {"device closed", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The worker keeps a pointer to this local, so the iteration must not finish before
        // waitEnded has succeeded.
        kvn::Event blocked(true);
        auto* w = new CReaderThread; // auto-delete
        w->fd = sv[0];
        w->returnAtOnce = c.returnAtOnce;
        w->result = c.result;
        w->blocked = &blocked;
        ASSERT_TRUE(w->CreateThread());
        auto q = w->GetQueueHandle();
        w->ResumeThread();
        if (c.stop) {
            ASSERT_TRUE(blocked.wait(10000));
            EXPECT_TRUE(w->StopWork());
        }
        if (c.closePeer)
            close(sv[1]);
        ASSERT_TRUE(q->waitEnded(10000));
        EXPECT_EQ(q->exitCode(), 0);
        // Closed only after the thread has ended, since the worker reads from it until then.
        close(sv[0]);
        // In the closing case sv[1] is closed already; a second close could hit an unrelated
        // descriptor that has reused the number.
        if (!c.closePeer)
            close(sv[1]);
    }
}

TEST(KvnWorkerThread, DefaultBodyEndsAtOnce)
{
    // CreateObject returns the base pointer, but this record's function makes a CKvnWorkerThread,
    // so the downcast fits. The object deletes itself at its thread's end.
    CKvnWorkerThread* w = static_cast<CKvnWorkerThread*>(CKvnWorkerThread::ThreadClass().CreateObject());
    ASSERT_TRUE(w->CreateThread());
    auto q = w->GetQueueHandle();
    w->ResumeThread();
    ASSERT_TRUE(q->waitEnded(10000));
    EXPECT_EQ(q->exitCode(), 0);
    EXPECT_STREQ(CKvnWorkerThread::ThreadClass().m_lpszClassName, "CKvnWorkerThread");
}

} // namespace
