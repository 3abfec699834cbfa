// The simulated telephony layer: blocks, scripted answers, and calls between
// this process and a second one (telsim_peer) over the line sockets.
#include "sim/telephony/telsim_layer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace t = kvn::telsim;

namespace {

// One recorded callback. The thread is kept so that a test can check that events ran on the test
// thread and not on one of the layer's.
struct Ev {
    uint32_t device, message;
    uintptr_t p1, p2;
    std::thread::id thread;
};

// The test's dispatcher: callbacks queue here and run on the test thread.
struct Dispatcher {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<LinePendingCallback*> pending;
    // Not guarded by lock: Record appends here while RunUntil runs callbacks on the test thread,
    // which also does the reading.
    std::vector<Ev> events;
    // Holds the address of this object, so a Dispatcher must not be copied or moved once c has
    // been handed to Initialize.
    LineDispatcher c{this, &Post};

    // Only queues the callback and wakes RunUntil. The pointer stays in pending until it is either
    // run or discarded, one of the two and once.
    static int Post(void* context, LinePendingCallback* callback)
    {
        auto* self = static_cast<Dispatcher*>(context);
        std::lock_guard guard(self->lock);
        self->pending.push_back(callback);
        self->cv.notify_all();
        return 1;
    }
    // Runs callbacks until pred holds; false after 10 s.
    template <typename Pred>
    bool RunUntil(Pred pred)
    {
        // The deadline is fixed once for the whole wait, so a steady flow of events does not
        // extend it while the queue keeps running empty. pred is tested before each callback, so
        // whatever is queued after it holds stays pending for the next call.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            LinePendingCallback* next = nullptr;
            {
                std::unique_lock guard(lock);
                if (!cv.wait_until(guard, end, [&] { return !pending.empty(); }))
                    return false;
                next = pending.front();
                pending.pop_front();
            }
            // Run after the lock is released, because a callback that leads to another Post would
            // otherwise deadlock on the non-recursive mutex.
            next->run(next);
        }
        return true;
    }
    // Releases callbacks that will not be run. The lock is held during discard, so a discard must
    // not post to this dispatcher.
    void DiscardAll()
    {
        std::lock_guard guard(lock);
        for (LinePendingCallback* p : pending)
            p->discard(p);
        pending.clear();
    }
};

// Record reaches the current test's dispatcher through this pointer, which is set in SetUp and
// cleared in TearDown. Callbacks must therefore run between the two.
Dispatcher* g_dispatcher = nullptr;

void Record(uint32_t device, uint32_t message, uintptr_t, uintptr_t p1, uintptr_t p2, uintptr_t)
{
    g_dispatcher->events.push_back({device, message, p1, p2, std::this_thread::get_id()});
}

// Call state events carry the call handle in device, which is why it is compared with call here.
bool HasState(const std::vector<Ev>& events, HCALL call, uint32_t state)
{
    for (const Ev& e : events)
        if (e.message == LINE_CALLSTATE && e.device == call && e.p1 == state)
            return true;
    return false;
}

// Keeps order and repeats, so a test can compare the complete course of a call and not just its
// end.
std::vector<uint32_t> StatesOf(const std::vector<Ev>& events, HCALL call)
{
    std::vector<uint32_t> states;
    for (const Ev& e : events)
        if (e.message == LINE_CALLSTATE && e.device == call)
            states.push_back(static_cast<uint32_t>(e.p1));
    return states;
}

// Gives each test its own folder and dispatcher. A test writes its definition with Define and then
// calls Init; TearDown shuts down an application that is still open.
class TelsimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/kvn_telsim_XXXXXX";
        // mkdtemp replaces the X characters in place, so name has to be a writable array and not a
        // pointer to a literal.
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        ::setenv(t::kFolderVariable, m_dir.c_str(), 1);
        g_dispatcher = &m_dispatcher;
    }
    void TearDown() override
    {
        // Tests that shut down themselves set m_app to 0, which keeps this from shutting down the
        // same handle twice.
        if (m_app) {
            EXPECT_EQ(t::Shutdown(m_app), 0);
        }
        // Comes after Shutdown so that callbacks queued up to and during the shutdown are released
        // as well.
        m_dispatcher.DiscardAll();
        g_dispatcher = nullptr;
        ::unsetenv(t::kFolderVariable);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // Replaces the previous definition. The temporary stream is closed at the end of the
    // statement, so the text is on file before a following Init.
    void Define(const std::string& text) { std::ofstream(m_dir + "/lines.txt") << text; }
    // Passes the address of the dispatcher block as the instance argument and returns the number
    // of line devices found.
    uint32_t Init()
    {
        uint32_t count = 0;
        EXPECT_EQ(t::Initialize(&m_app, &m_dispatcher.c, Record, &count), 0);
        return count;
    }

    std::string m_dir;
    Dispatcher m_dispatcher;
    HLINEAPP m_app = 0;
};

// Device numbers follow the order of the line entries: device 0 is number 100 and device 1 is
// number 200. The busy entry adds no device, so Init returns 2.
constexpr const char* kLines = "# two modems and a number that is busy\n"
                               "line 100 0x1 0x10 0x8 Sim Modem 100\n"
                               "line 200 0x1 0x10 0x8 Sim Modem 200\n"
                               "busy 300\n";

TEST_F(TelsimTest, BlocksReportWhatTheyNeedAndRefuseLessThanTheirFixedPart)
{
    Define(std::string(kLines) + "needmore 200 2000\n");
    ASSERT_EQ(Init(), 2u);
    uint32_t version = 0;
    EXPECT_EQ(t::NegotiateAPIVersion(m_app, 0, 0x10003, 0x10003, &version), int32_t(LINEERR_INCOMPATIBLEAPIVERSION));
    ASSERT_EQ(t::NegotiateAPIVersion(m_app, 0, LINE_API_VERSION_1_4, LINE_API_VERSION_1_4, &version), 0);
    EXPECT_EQ(version, LINE_API_VERSION_1_4);

    alignas(8) uint8_t small[sizeof(LINEDEVCAPS)] = {};
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(small);
    // Four bytes short of the fixed part is an error, while exactly the fixed part succeeds and
    // reports in dwNeededSize what a full answer takes.
    caps->dwTotalSize = sizeof(LINEDEVCAPS) - 4;
    EXPECT_EQ(t::GetDevCaps(m_app, 0, version, caps), int32_t(LINEERR_STRUCTURETOOSMALL));
    caps->dwTotalSize = sizeof(LINEDEVCAPS);
    ASSERT_EQ(t::GetDevCaps(m_app, 0, version, caps), 0);
    // sizeof of the literal counts the terminating null: 13 characters and 1 make 14 bytes beyond
    // the fixed part.
    EXPECT_EQ(caps->dwNeededSize, sizeof(LINEDEVCAPS) + sizeof "Sim Modem 100");
    EXPECT_EQ(caps->dwLineNameSize, 0u); // no room: not copied
    EXPECT_EQ(caps->dwMediaModes, LINEMEDIAMODE_DATAMODEM);

    std::vector<uint8_t> big(4096);
    caps = reinterpret_cast<LINEDEVCAPS*>(big.data());
    caps->dwTotalSize = 1264;
    ASSERT_EQ(t::GetDevCaps(m_app, 1, version, caps), 0);
    // The needmore entry adds its 2000 bytes to the 14 of the name. That exceeds the 1264 offered,
    // yet the name itself fits and must be copied.
    EXPECT_EQ(caps->dwNeededSize, sizeof(LINEDEVCAPS) + sizeof "Sim Modem 200" + 2000);
    EXPECT_GT(caps->dwNeededSize, 1264u);
    EXPECT_STREQ(reinterpret_cast<const char*>(big.data() + caps->dwLineNameOffset), "Sim Modem 200");
    // With two devices the valid numbers are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(t::GetDevCaps(m_app, 2, version, caps), int32_t(LINEERR_BADDEVICEID));

    // A line without a call: its data-modem identifier has no descriptor.
    HLINE line = 0;
    ASSERT_EQ(t::Open(m_app, 1, &line, version, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_DATAMODEM), 0);
    alignas(8) uint8_t idBlock[64] = {};
    auto* id = reinterpret_cast<LINEVARSTRING*>(idBlock);
    id->dwTotalSize = sizeof idBlock;
    EXPECT_EQ(t::GetID(line, 0, 0, LINECALLSELECT_LINE, id, LINE_DEVICE_CLASS_DATAMODEM), 0);
    EXPECT_EQ(id->dwStringSize, 0u);
    EXPECT_EQ(t::GetID(line, 0, 0, LINECALLSELECT_LINE, id, "wave/in"), int32_t(LINEERR_INVALDEVICECLASS));
    EXPECT_EQ(t::Close(line), 0);
    // The first Close ends the handle, so the same value is refused the second time.
    EXPECT_EQ(t::Close(line), int32_t(LINEERR_INVALLINEHANDLE));
}

TEST_F(TelsimTest, ScriptedAnswers)
{
    Define(std::string(kLines) + "resourceunavail 100\nlineclose 200\nnoanswer 400\n");
    ASSERT_EQ(Init(), 2u);
    HLINE line = 0;
    // RESOURCEUNAVAIL once, then the line opens.
    EXPECT_EQ(t::Open(m_app, 0, &line, LINE_API_VERSION_1_4, 0, LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_DATAMODEM),
              int32_t(LINEERR_RESOURCEUNAVAIL));
    // The arguments are the same as before; only the first open as owner is refused.
    EXPECT_EQ(t::Open(m_app, 0, &line, LINE_API_VERSION_1_4, 0, LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_DATAMODEM), 0);
    // LINE_CLOSE after the open.
    HLINE closing = 0;
    // Opened without owner privilege, so only the lineclose entry for 200 comes into play.
    ASSERT_EQ(t::Open(m_app, 1, &closing, LINE_API_VERSION_1_4, 7, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_DATAMODEM), 0);
    auto& events = m_dispatcher.events;
    ASSERT_TRUE(m_dispatcher.RunUntil([&] {
        for (const Ev& e : events)
            if (e.message == LINE_CLOSE && e.device == closing)
                return true;
        return false;
    }));
    // Busy, and not answered.
    HCALL busy = 0, unanswered = 0;
    // A positive result is a request number, not a status. The matching LINE_REPLY arrives later,
    // but the call handle is already set on return.
    const int32_t request = t::MakeCall(line, &busy, "300");
    ASSERT_GT(request, 0);
    ASSERT_NE(busy, 0u);
    ASSERT_GT(t::MakeCall(line, &unanswered, "400"), 0);
    // Both calls are under way together, so the wait covers both end states and assumes no order
    // between them.
    ASSERT_TRUE(m_dispatcher.RunUntil([&] {
        return HasState(events, busy, LINECALLSTATE_BUSY) && HasState(events, unanswered, LINECALLSTATE_IDLE);
    }));
    // No PROCEEDING appears, since nobody took the call; it goes from dialing straight to
    // disconnected and idle.
    EXPECT_EQ(StatesOf(events, unanswered),
              (std::vector<uint32_t>{LINECALLSTATE_DIALING, LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
    bool replied = false;
    for (const Ev& e : events) {
        // LINE_REPLY carries the request number in p1 and the result in p2, where 0 means success.
        // One match among all the events is enough.
        replied |= e.message == LINE_REPLY && e.p1 == static_cast<uintptr_t>(request) && e.p2 == 0;
        EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(replied);
    // The number becomes part of a socket file name, so a destination that would lead out of the
    // folder has to be refused.
    EXPECT_EQ(t::MakeCall(line, &busy, "../100"), int32_t(LINEERR_INVALPARAM));
    EXPECT_EQ(t::Shutdown(m_app), 0);
    m_app = 0;

    // The whole layer unavailable.
    Define(std::string(kLines) + "unavailable\n");
    uint32_t count = 0;
    EXPECT_EQ(t::Initialize(&m_app, nullptr, Record, &count), int32_t(LINEERR_OPERATIONUNAVAIL));
    m_app = 0;
    // Under "unavailable" the answer does not depend on the handle: 1 comes from no successful
    // Initialize of this definition, and still no handle error is returned.
    EXPECT_EQ(t::Open(1, 0, &line, LINE_API_VERSION_1_4, 0, 1, 16), int32_t(LINEERR_OPERATIONUNAVAIL));
    EXPECT_EQ(t::Shutdown(1), int32_t(LINEERR_OPERATIONUNAVAIL));
}

TEST_F(TelsimTest, CallToANumberNobodyListensOnIsNotAnswered)
{
    Define(kLines);
    ASSERT_EQ(Init(), 2u);
    HLINE line = 0;
    ASSERT_EQ(t::Open(m_app, 1, &line, LINE_API_VERSION_1_4, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_DATAMODEM), 0);
    HCALL call = 0;
    // 555 has no entry in kLines, unlike 400 in ScriptedAnswers. What counts here is that no
    // "555.line" socket exists. The ringing takes kNoAnswerMs, 2 s, well within the 10 s of
    // RunUntil.
    ASSERT_GT(t::MakeCall(line, &call, "555"), 0);
    auto& events = m_dispatcher.events;
    ASSERT_TRUE(m_dispatcher.RunUntil([&] { return HasState(events, call, LINECALLSTATE_IDLE); }));
    for (const Ev& e : events) {
        if (e.message == LINE_CALLSTATE && e.p1 == LINECALLSTATE_DISCONNECTED) {
            // For a disconnected state p2 carries the reason.
            EXPECT_EQ(e.p2, LINEDISCONNECTMODE_NOANSWER);
        }
    }
    EXPECT_EQ(t::DeallocateCall(call), 0);
}

// The answering line in a second process.
class Peer {
public:
    // The child inherits KVN_TELSIM_DIR from this process, so the definition must be written
    // before Start. device is the device number, passed on as the peer's last argument.
    bool Start(const std::string& device)
    {
        int in[2], out[2];
        // Close-on-exec drops the original pipe ends in the child, while the copies made by dup2
        // on 0 and 1 survive. Without it the child would hold a writing end of its own input and
        // never see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(KVN_TELSIM_PEER, KVN_TELSIM_PEER, KVN_TELSIM_LIBRARY, "answer", device.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // This side writes commands to m_in and reads the peer's output from m_out; the names are
        // from the peer's point of view.
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }
    // Asks the peer to quit and gives it up to 100 waits of 50 ms, about 5 s, before killing it.
    ~Peer()
    {
        if (m_pid > 0) {
            Send("quit");
            ::close(m_in);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // If the loop already collected the child, waitpid now returns -1 and not 0, so a
            // process number that is no longer ours is not killed.
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
            ::close(m_out);
        }
    }
    void Send(const std::string& command)
    {
        // The newline completes the command, since the peer reads its input line by line.
        const std::string line = command + "\n";
        [[maybe_unused]] ssize_t n = ::write(m_in, line.data(), line.size());
    }
    // Waits (at most 10 s) for a line of the peer that begins with text.
    bool Expect(const std::string& text)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t eol;
            // Lines before the match are consumed too, so calls to Expect must follow the order of
            // the peer's output. Text after the match stays in m_buffer for the next call.
            while ((eol = m_buffer.find('\n')) != std::string::npos) {
                const std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                m_lines.push_back(line);
                // Only the beginning is compared, so "STATE 1" would also accept "STATE 100".
                if (line.rfind(text, 0) == 0)
                    return true;
            }
            // Computed anew each round, so output that does not match cannot stretch the 10 s.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[256];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            // The end of the pipe means that the peer has exited, so waiting longer is pointless.
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

// Returns the descriptor of the call's data channel, or -1 if the request fails or the identifier
// is shorter than four bytes.
int DataDescriptor(HCALL call)
{
    alignas(8) uint8_t block[64] = {};
    auto* id = reinterpret_cast<LINEVARSTRING*>(block);
    id->dwTotalSize = sizeof block;
    if (t::GetID(0, 0, call, LINECALLSELECT_CALL, id, LINE_DEVICE_CLASS_DATAMODEM) != 0 || id->dwStringSize < 4)
        return -1;
    const uint8_t* p = block + id->dwStringOffset;
    return static_cast<int>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Collects up to count bytes, since one read may deliver fewer. At the end of the stream, on an
// error or after 10 s without data it returns what it has, possibly nothing.
std::string ReadSome(int fd, size_t count)
{
    std::string text;
    while (text.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        char chunk[64];
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - text.size()));
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

TEST_F(TelsimTest, TwoProcessesCallEachOtherAndEitherDropEndsBothSides)
{
    for (const bool peerDrops : {false, true}) {
        SCOPED_TRACE(peerDrops ? "the answering side drops" : "the calling side drops");
        Define(kLines);
        // Declared inside the loop, so each pass gets a fresh process and the old one is gone
        // before its number is called again.
        Peer peer;
        ASSERT_TRUE(peer.Start("0"));
        // The call may only be placed once the peer listens; before that no "100.line" socket
        // would answer it.
        ASSERT_TRUE(peer.Expect("READY"));
        ASSERT_EQ(Init(), 2u);
        HLINE line = 0;
        ASSERT_EQ(t::Open(m_app, 1, &line, LINE_API_VERSION_1_4, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_DATAMODEM), 0);
        HCALL call = 0;
        ASSERT_GT(t::MakeCall(line, &call, "100"), 0);
        auto& events = m_dispatcher.events;
        ASSERT_TRUE(m_dispatcher.RunUntil([&] { return HasState(events, call, LINECALLSTATE_CONNECTED); }));
        ASSERT_TRUE(peer.Expect("STATE 100")); // CONNECTED on the answering side
        // The test closes this descriptor itself at the end of the pass, after checking that the
        // channel has ended.
        const int fd = DataDescriptor(call);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadSome(fd, 7), "welcome");
        ASSERT_EQ(::write(fd, "hello", 5), 5);
        ASSERT_TRUE(peer.Expect("DATA hello"));

        if (peerDrops)
            peer.Send("drop");
        else
            ASSERT_GT(t::Drop(call), 0);
        ASSERT_TRUE(m_dispatcher.RunUntil([&] { return HasState(events, call, LINECALLSTATE_IDLE); }));
        EXPECT_EQ(StatesOf(events, call),
                  (std::vector<uint32_t>{LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING, LINECALLSTATE_CONNECTED,
                                         LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
        // The peer prints states in hexadecimal: 4000 is DISCONNECTED and 1 is IDLE. The earlier
        // "STATE 100" was consumed above, so it cannot satisfy the second check.
        ASSERT_TRUE(peer.Expect("STATE 4000"));
        ASSERT_TRUE(peer.Expect("STATE 1"));
        EXPECT_EQ(ReadSome(fd, 1), ""); // the data channel ends too
        ::close(fd);
        EXPECT_EQ(t::DeallocateCall(call), 0);
        EXPECT_EQ(t::Shutdown(m_app), 0);
        m_app = 0;
        // The next pass uses the same dispatcher, and events left over from this one could be
        // taken for those of its call.
        m_dispatcher.DiscardAll();
        events.clear();
    }
}

} // namespace
