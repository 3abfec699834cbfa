// The master and slave stations of the modem link test: the device chosen
// on the console, the call, and the block protocol on the call's data
// channel run by a COM thread that reports to the main thread by messages.
#include "tools/mdmtst/mdmtst.h"
#include "tools/mdmtst/mdmtst_comm.h"
#include "tools/mdmtst/mdmtst_tapi.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <thread>

namespace kvn::mdmtst {

namespace {

// NextMessage hands these to the stations' main loops. A restart makes the slave dial again but
// ends the master's loop. An error or a quit ends both.
constexpr uint32_t kMsgRestart = 1025;
constexpr uint32_t kMsgError = 1026;
constexpr uint32_t kMsgQuit = 18;
// The limit applies to one wait, not to a whole block: ReadModemData starts it afresh after each
// portion received, so a slow block may take longer than ten seconds in total.
constexpr int kReadWaitMs = 10000;
// After a disconnect: the pause before the line is reopened, the pause
// before each try, the tries, and the disconnects recovered from.
constexpr auto kDisconnectPause = std::chrono::milliseconds(3000);
constexpr auto kReopenPause = std::chrono::milliseconds(2000);
// With the 2000 ms pause before each try, nine tries mean up to 18 seconds of pauses, spent on the
// main thread while no queued callback runs.
constexpr int kReopenTries = 9;
constexpr int kRecoveredDisconnects = 3;
// The figures 1000 and 200000 in MasterComThread are written out and follow from this size and
// kBlocks: 1000 bytes * 100 blocks * 2 directions = 200000. They must change together.
constexpr size_t kBlockSize = 1000;
constexpr int kBlocks = 100;
// Both sign-ons travel without their terminating zero, so 21 bytes for the slave's and 22 for the
// master's. The reader waits for exactly that count, so both stations must be built with the same
// texts.
constexpr char kSlaveSignOn[] = "TAPITST-CONNECT-SLAVE";
constexpr char kMasterSignOn[] = "TAPITST-CONNECT-MASTER";

// The main thread's queue: thread messages and the layer's callbacks.
struct Queued {
    // The message counts only when callback is null; entries that carry a callback are queued with
    // message 0.
    uint32_t message = 0;
    LinePendingCallback* callback = nullptr;
};

// One instance serves both threads. The lock guards the queue alone; the atomics are shared
// without it. The settings, port and line rate are read by the COM thread without a lock, which
// holds because the main thread sets them before starting it.
struct Station {
    const MdmTstSettings* settings = nullptr;
    // MASTER, SLAVE or ATDOC. It is compared as text to pick the COM thread's function and the
    // privileges for reopening the line, besides being printed.
    std::string role;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<Queued> queue;
    HLINEAPP app = 0;
    uint32_t numDevs = 0;
    uint32_t device = 0;
    HLINE line = 0;
    HCALL call = 0;
    std::string lineName;
    std::string port;
    uint32_t lineRate = 0;
    // The data channel of the current call, -1 when there is none. CloseCom takes it out by an
    // exchange, so of two threads closing at once just one gets the descriptor.
    std::atomic<int> comFd{-1};
    // Held while the COM port is closed and while the main thread reads its
    // modem status, so the status is never read from a closed (or reused)
    // descriptor.
    std::mutex comCloseLock;
    // The close event: the COM thread polls the read end together with the channel, so one byte
    // written to the other end wakes it from either wait.
    int closePipe[2] = {-1, -1};
    // Set with the close event: the COM thread's waits were ended on purpose.
    std::atomic<bool> closing{false};
    // Set by the COM thread when the line's carrier went (the far end hung
    // up): the line's disconnect report decides what follows.
    std::atomic<bool> carrierLost{false};
    std::atomic<bool> finished{false};
    // Counted over the whole run; a successful reconnection does not set it back.
    int disconnects = 0;
    std::thread comThread;
    // Moves only while debug output is on, and runs on across calls.
    std::atomic<int> readCalls{0};
};

Station& St()
{
    static Station station;
    return station;
}

// Called from both threads. The null callback is what marks the entry as a thread message for
// NextMessage.
void Post(uint32_t message)
{
    Station& s = St();
    std::lock_guard guard(s.lock);
    s.queue.push_back({message, nullptr});
    s.cv.notify_all();
}

// The function the dispatcher is built with. The queue then holds the callback until exactly one
// of its two functions is called: run in NextMessage or discard in DiscardQueued.
int PostCallback(void*, LinePendingCallback* callback)
{
    Station& s = St();
    std::lock_guard guard(s.lock);
    s.queue.push_back({0, callback});
    s.cv.notify_all();
    return 1;
}

// The address of this object is passed to lineInitialize, at the start and again after a
// disconnect, so it has to outlive every use of the line library; hence the static.
LineDispatcher& Dispatcher()
{
    static LineDispatcher dispatcher{nullptr, &PostCallback};
    return dispatcher;
}

// Runs callbacks until a thread message arrives; that message.
uint32_t NextMessage()
{
    Station& s = St();
    for (;;) {
        Queued item;
        {
            // The lock is given up at the end of this block, before the callback runs. A callback
            // may call Post, which takes the same lock, and holding it here would deadlock the
            // main thread.
            std::unique_lock guard(s.lock);
            // The condition also covers messages posted before the wait began, whose notification
            // nobody heard.
            s.cv.wait(guard, [&] { return !s.queue.empty(); });
            item = s.queue.front();
            s.queue.pop_front();
        }
        if (item.callback)
            item.callback->run(item.callback);
        else
            return item.message;
    }
}

// Drops the layer's callbacks still queued (and, unless callbacksOnly, the
// thread messages too): after a shut-down of the layer they belong to an
// application that is gone.
void DiscardQueued(bool callbacksOnly = false)
{
    Station& s = St();
    std::lock_guard guard(s.lock);
    std::deque<Queued> kept;
    for (const Queued& item : s.queue) {
        // This runs with the queue locked, so a discard function must not post to the queue.
        if (item.callback)
            item.callback->discard(item.callback);
        else if (callbacksOnly)
            kept.push_back(item);
    }
    // Messages that were kept stay in their order. Without callbacksOnly nothing was kept and the
    // queue ends up empty.
    s.queue.swap(kept);
}

// Ends the COM thread's current wait and its later ones too, since the byte stays in the pipe
// until ResetCloseEvent takes it out.
void SetCloseEvent()
{
    Station& s = St();
    // Set before the byte is written: a COM thread woken by the pipe must already find the flag,
    // or ComThreadFailed would post a failure for a deliberate stop.
    s.closing = true;
    if (s.closePipe[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(s.closePipe[1], &c, 1);
    }
}

// The close event is spent: cleared for the next call.
void ResetCloseEvent()
{
    Station& s = St();
    char drain[16];
    // The pipe does not block, so the read fails once the pipe is empty and the loop ends.
    while (::read(s.closePipe[0], drain, sizeof drain) > 0) {
    }
    s.closing = false;
    s.carrierLost = false;
}

// May be called from either thread and more than once: after the first call the descriptor is -1
// and nothing is done.
void CloseCom()
{
    std::lock_guard closing(St().comCloseLock);
    const int fd = St().comFd.exchange(-1);
    if (fd >= 0) {
        // Done while the number still belongs to this port. After the close the system may give
        // the same number to another file.
        ForgetCommPort(fd);
        ::close(fd);
    }
}

// A COM thread that failed reports it, unless the failure was the line
// going down: the disconnect handling on the main thread then decides.
void ComThreadFailed(const char* reason, uint32_t message)
{
    Station& s = St();
    Out().Print("%s", reason);
    CloseCom();
    // With the carrier lost nothing is posted, and the main thread goes on waiting until the
    // LINECALLSTATE_DISCONNECTED callback reaches Disconnected.
    if (!s.closing && !s.carrierLost)
        Post(message);
}

// ReadModemData: wanted bytes within 10000 ms of silence; 0 success, 1
// failure (time-out, the line's end, the close event).
int ReadModemData(int fd, uint8_t* buffer, size_t size, size_t wanted)
{
    Station& s = St();
    CMdmTstOutput& out = Out();
    // The whole buffer is cleared, not just the wanted part, so the bytes behind the data are
    // zero. MasterComThread relies on that when it measures the text length.
    std::memset(buffer, 0, size);
    // The count is compared before it is raised: with readCount 2 the calls numbered 0, 1 and 2
    // are traced.
    const bool debug = s.settings->debug && s.readCalls++ <= s.settings->readCount;
    if (debug)
        out.Trace("Read - Waiting for Read Events : ");
    size_t have = 0;
    while (have < wanted) {
        pollfd p[2] = {{fd, POLLIN, 0}, {s.closePipe[0], POLLIN, 0}};
        const int n = ::poll(p, 2, kReadWaitMs);
        if (n == 0) {
            out.Print("Read - Wait timeout signaled, no data to read");
            out.Trace("Read - Completed with errors");
            return 1;
        }
        // A signal interrupted the wait. It is simply begun again, with the full time.
        if (n < 0 && errno == EINTR)
            continue;
        // Data already received is taken before the close event counts.
        if (n < 0 || (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)) && (p[1].revents & POLLIN))) {
            out.Trace("Read - Completed with errors");
            return 1;
        }
        // Asks for no more than is still missing, so bytes of the following message stay in the
        // channel for the next call. A readiness that proves false gives EAGAIN and leads back to
        // the poll instead of blocking.
        const ssize_t got = ::recv(fd, buffer + have, wanted - have, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Zero means that the far end closed the channel. Receive errors other than EAGAIN and
        // EINTR are treated the same way, as a lost carrier.
        if (got <= 0) {
            // The carrier is gone.
            s.carrierLost = true;
            out.Trace("Read - Comm Event = [ EV_RLSD ]");
            out.Trace("Read - Completed with errors");
            return 1;
        }
        have += static_cast<size_t>(got);
    }
    if (debug) {
        out.Trace("Read Event complete.");
        MdmTstDumpMemory("Buffer Read from COM port", buffer, have, 1);
    }
    out.Trace("Read - Completed normally");
    return 0;
}

// WriteModemData: every byte; 0 success, 1 failure.
int WriteModemData(int fd, const uint8_t* data, size_t length)
{
    Station& s = St();
    CMdmTstOutput& out = Out();
    out.Trace("Write - Write block to COM port");
    size_t done = 0;
    while (done < length) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {s.closePipe[0], POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // Here the close event wins even when the channel could take more data, the opposite of
        // the order in ReadModemData.
        if (n < 0 || (p[1].revents & POLLIN)) {
            out.Trace("Write - Completed with error");
            return 1;
        }
        if (p[0].revents & (POLLERR | POLLHUP)) {
            s.carrierLost = true;
            out.Trace("Write - Comm Event = [ EV_RLSD ]");
            out.Trace("Write - Completed with error");
            return 1;
        }
        // MSG_NOSIGNAL turns a write to a closed channel into EPIPE; otherwise SIGPIPE would end
        // the whole program. A partial send is normal, and the loop sends the rest.
        const ssize_t put = ::send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (put <= 0) {
            // These two errors mean that the far end has gone, so the disconnect handling takes
            // over. Other errors leave the flag alone and are posted as failures.
            if (put < 0 && (errno == EPIPE || errno == ECONNRESET))
                s.carrierLost = true;
            out.Trace("Write - Completed with error");
            return 1;
        }
        done += static_cast<size_t>(put);
    }
    if (s.settings->debug)
        MdmTstDumpMemory("Buffer written to COM port", data, length, 1);
    out.Trace("Write - Completed normally");
    return 0;
}

// The pattern has no zero byte, because the master measures the echoed block as text. The
// remainder runs from 0 to 254 and 0 becomes 1, so the block starts 1, 1, 2, 3, reaches 254 at
// index 254 and goes on with 1, 1, 2 from index 255.
void BuildBlock(uint8_t* block)
{
    for (size_t i = 0; i < kBlockSize; ++i) {
        const uint8_t b = static_cast<uint8_t>(i % 255);
        block[i] = b == 0 ? 1 : b;
    }
}

// The call's data channel from its "comm/datamodem" identifier; -1 when none.
int CallChannel(HCALL call)
{
    std::vector<uint8_t> block(74);
    auto* id = reinterpret_cast<LINEVARSTRING*>(block.data());
    id->dwTotalSize = static_cast<uint32_t>(block.size());
    // LINECALLSELECT_CALL makes the call handle the one that counts, so line and address are
    // passed as 0.
    const int32_t rc = lineGetID(0, 0, call, LINECALLSELECT_CALL, id, LINE_DEVICE_CLASS_DATAMODEM);
    if (rc != 0) {
        MdmTstPrintLineError("lineGetID failed : ", rc);
        return -1;
    }
    // The identifier must hold at least the four bytes of the handle and lie inside the buffer, or
    // the reads below would leave it.
    if (id->dwStringSize < 4 || id->dwStringOffset + id->dwStringSize > block.size())
        return -1;
    MdmTstDumpMemory("COM PORT Handle and Modem id", block.data() + id->dwStringOffset, id->dwStringSize, 2);
    const uint8_t* p = block.data() + id->dwStringOffset;
    // The handle is stored lowest byte first: 2C 01 00 00 gives 44 + 256 = 300. The top byte is
    // shifted as unsigned because it can reach the sign bit; a handle with that bit set comes out
    // negative, which StartComThread takes as no channel.
    return static_cast<int>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// The order of reads and writes mirrors SlaveComThread: the slave signs on first, the master
// answers and gets its own sign-on back, then each block is sent and its echo awaited. A change on
// one side alone leaves both waiting to read until the time-out.
void MasterComThread(int fd)
{
    CMdmTstOutput& out = Out();
    out.Print("Master station started on %s", St().port.c_str());
    if (!ComSetup(fd, St().port, St().lineRate)) {
        CloseCom();
        Post(kMsgError);
        return;
    }
    // One byte more than a block. ReadModemData leaves it zero, so the strnlen below stops there
    // at the latest.
    uint8_t buffer[kBlockSize + 1];
    auto fail = [](const char* reason) { ComThreadFailed(reason, kMsgError); };
    if (ReadModemData(fd, buffer, sizeof buffer, sizeof kSlaveSignOn - 1))
        return fail("ReadModemData failed : Signon failed, cannot send reliable data!");
    // A wrong text is reported but does not end the test; only a failed read or write does.
    out.Print("Data received %s from Slave",
              std::memcmp(buffer, kSlaveSignOn, sizeof kSlaveSignOn - 1) == 0 ? "CORRECTLY" : "INCORRECTLY");
    if (WriteModemData(fd, reinterpret_cast<const uint8_t*>(kMasterSignOn), sizeof kMasterSignOn - 1))
        return fail("WriteModemData failed : Signon failed, cannot send reliable data!");
    if (ReadModemData(fd, buffer, sizeof buffer, sizeof kMasterSignOn - 1))
        return fail("ReadModemData failed : cannot read reliable data!");
    out.Print("Data received %s from Slave",
              std::memcmp(buffer, kMasterSignOn, sizeof kMasterSignOn - 1) == 0 ? "CORRECTLY" : "INCORRECTLY");
    // The clock covers the 100 blocks and their echoes, not the sign-on before them or the QUIT
    // block after them.
    const auto start = std::chrono::steady_clock::now();
    uint8_t block[kBlockSize];
    BuildBlock(block);
    for (int id = 1; id <= kBlocks; ++id) {
        if (WriteModemData(fd, block, kBlockSize))
            return fail("WriteModemData failed : Data cannot send reliably!");
        if (ReadModemData(fd, buffer, sizeof buffer, kBlockSize))
            return fail("ReadModemData failed : Data cannot received reliably!");
        // Exactly 1000 bytes have arrived by now, so a shorter length means that a zero byte
        // turned up among them, which the pattern never contains.
        const size_t textLength = strnlen(reinterpret_cast<const char*>(buffer), sizeof buffer);
        if (textLength != kBlockSize)
            out.Print("Read found %d bytes, expected 1000 bytes", static_cast<int>(textLength));
        out.Print("Block ID %03d - %s", id, std::memcmp(buffer, block, kBlockSize) == 0 ? "OK" : "ERROR");
    }
    const auto end = std::chrono::steady_clock::now();
    // Just the first four bytes change. The block keeps its full length because the slave reads
    // whole blocks before it looks for the word.
    std::memcpy(block, "QUIT", 4);
    if (WriteModemData(fd, block, kBlockSize))
        return fail("WriteModemData failed : cannot send reliable data!");
    if (ReadModemData(fd, buffer, sizeof buffer, kBlockSize))
        return fail("ReadModemData failed : cannot read reliable data!");
    out.Print("Last Block - %s", std::memcmp(buffer, block, kBlockSize) == 0 ? "OK" : "ERROR");
    // Set before the channel is closed: closing can bring on the disconnect report, and
    // Disconnected must then see a finished test rather than start a recovery.
    St().finished = true;
    CloseCom();
    // The rate of a test shorter than a second is taken over one second.
    const long seconds =
        std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(end - start).count());
    // Whole-number division comes first, so the result is rounded down in steps of 8: 30 seconds
    // give 6666 * 8 = 53328. The 200000 bytes count both directions.
    out.Print("Effective baud rate is %ld baud", 200000 / seconds * 8);
    Post(kMsgQuit);
}

// Sends back whatever arrives and judges none of it; the comparison is the master's task. Read and
// write failures are reported as kMsgQuit, where the master uses kMsgError.
void SlaveComThread(int fd)
{
    CMdmTstOutput& out = Out();
    out.Print("Slave Station started on %s", St().port.c_str());
    if (!ComSetup(fd, St().port, St().lineRate)) {
        CloseCom();
        Post(kMsgError);
        return;
    }
    uint8_t buffer[kBlockSize + 1];
    auto fail = [](const char* reason) { ComThreadFailed(reason, kMsgQuit); };
    if (WriteModemData(fd, reinterpret_cast<const uint8_t*>(kSlaveSignOn), sizeof kSlaveSignOn - 1))
        return fail("WriteModemData failed.");
    if (ReadModemData(fd, buffer, sizeof buffer, sizeof kMasterSignOn - 1))
        return fail("ReadModemData failed.");
    if (WriteModemData(fd, buffer, sizeof kMasterSignOn - 1))
        return fail("WriteModemData failed.");
    // No block count is agreed between the stations; the loop ends with the QUIT block or a
    // failure.
    for (int id = 1;; ++id) {
        out.Print("Processing Block %03d", id);
        if (ReadModemData(fd, buffer, sizeof buffer, kBlockSize))
            return fail("ReadModemData failed.");
        // The echo goes out before the check for QUIT, since the master waits for the last block
        // to come back too. A data block cannot be mistaken for it, as it begins with the bytes 1,
        // 1, 2, 3.
        if (WriteModemData(fd, buffer, kBlockSize))
            return fail("WriteModemData failed.");
        if (::strncasecmp(reinterpret_cast<const char*>(buffer), "QUIT", 4) == 0)
            break;
    }
    St().finished = true;
    // A successful send only means that the bytes were queued. The pause gives the last echo time
    // to go out before the channel is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    CloseCom();
    Post(kMsgQuit);
}

// Runs on the main thread when the call is connected. From here on the descriptor belongs to
// comFd, and CloseCom is what closes it.
void StartComThread()
{
    Station& s = St();
    const int fd = CallChannel(s.call);
    if (fd < 0) {
        Out().Print("Comport %s did not open", s.port.c_str());
        Post(kMsgError);
        return;
    }
    // Assigning to a std::thread that is still joinable would terminate the program, even if its
    // function has long returned.
    if (s.comThread.joinable())
        s.comThread.join();
    // Stored before the thread starts, because a thread that fails at once calls CloseCom and must
    // find the descriptor there.
    s.comFd = fd;
    s.comThread = std::thread(s.role == "SLAVE" ? SlaveComThread : MasterComThread, fd);
}

void MdmTstLineCallback(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2,
                        uintptr_t p3);

// After a disconnect: the line closed, the line library shut down and
// initialised again, the same device reopened (as owner of calls for the
// master) with a pause before each try; a line another application holds
// is tried again. The message that tells the station how to go on.
uint32_t ReopenLine()
{
    Station& s = St();
    if (s.line)
        lineClose(s.line);
    s.line = 0;
    int32_t rc = lineShutdown(s.app);
    if (rc < 0)
        MdmTstPrintLineError("lineShutdown failed : ", rc);
    s.app = 0;
    // What the old application was still to be told is void now.
    DiscardQueued(true);
    rc = lineInitialize(&s.app, &Dispatcher(), MdmTstLineCallback, "KVMDMTST", &s.numDevs);
    if (rc != 0) {
        MdmTstPrintLineError("lineInitialize failed! ", rc);
        s.app = 0;
        return kMsgError;
    }
    // The master needs the owner privilege to be offered incoming calls; a station that only dials
    // out does not.
    const uint32_t privileges = s.role == "MASTER" ? LINECALLPRIVILEGE_OWNER : LINECALLPRIVILEGE_NONE;
    for (int attempt = 0; attempt < kReopenTries; ++attempt) {
        std::this_thread::sleep_for(kReopenPause);
        rc = lineOpen(s.app, s.device, &s.line, kApiVersion, 0, 0, privileges, LINEMEDIAMODE_DATAMODEM, nullptr);
        if (rc == 0)
            return kMsgRestart;
        // A line that did not open must not be closed again by StationEnd.
        s.line = 0;
        MdmTstPrintLineError("lineOpen failed : ", rc);
        if (rc != static_cast<int32_t>(LINEERR_RESOURCEUNAVAIL))
            return kMsgError;
    }
    return kMsgError;
}

// Runs on the main thread, inside a line callback. A finished test needs nothing more, a call
// without a COM thread is dropped, and a test cut short is stopped and its line reopened.
void Disconnected(uintptr_t modes)
{
    Station& s = St();
    CMdmTstOutput& out = Out();
    std::string text = "Call State LINECALLSTATE_DISCONNECTED [";
    const struct {
        uint32_t bit;
        const char* name;
    } kModes[] = {{LINEDISCONNECTMODE_NORMAL, " LINEDISCONNECTMODE_NORMAL"},
                  {LINEDISCONNECTMODE_UNKNOWN, " LINEDISCONNECTMODE_UNKNOWN"},
                  {LINEDISCONNECTMODE_BUSY, " LINEDISCONNECTMODE_BUSY"},
                  {LINEDISCONNECTMODE_NOANSWER, " LINEDISCONNECTMODE_NOANSWER"},
                  {LINEDISCONNECTMODE_UNAVAIL, " LINEDISCONNECTMODE_UNAVAIL"}};
    // The modes are bits, so several names can appear; a mode not in the table leaves the brackets
    // empty.
    for (const auto& m : kModes)
        if (modes & m.bit)
            text += m.name;
    out.Print("%s ]", text.c_str());
    uint32_t status = 0;
    bool statusRead = false;
    {
        // Held for the status read alone. The COM thread takes the same lock in CloseCom, so
        // keeping it until the join below would leave the two threads waiting for each other.
        std::lock_guard closing(s.comCloseLock);
        const int fd = s.comFd.load();
        statusRead = fd >= 0 && GetCommModemStatus(fd, &status);
    }
    if (statusRead)
        out.Print("Modem Status at disconnect [%s]", ModemStatusNames(status).c_str());
    if (s.finished)
        return;
    // A thread stays joinable after its function has returned, so this asks whether one was
    // started and not yet joined, not whether it is still running.
    if (!s.comThread.joinable()) {
        // A call that never connected: dropped, and its idle state asks
        // for the redial.
        if (s.call) {
            const int32_t rc = lineDrop(s.call, nullptr, 0);
            if (rc < 0)
                MdmTstPrintLineError("lineDrop failed during disconnect : ", rc);
        }
        return;
    }
    // A test in progress lost its line: the COM thread's waits end, the
    // call is dropped and the line library started afresh.
    const auto start = std::chrono::steady_clock::now();
    SetCloseEvent();
    s.comThread.join();
    // Counted from before the join, so the time that the thread took to stop is part of the three
    // seconds.
    std::this_thread::sleep_until(start + kDisconnectPause);
    CloseCom();
    if (s.call) {
        const int32_t rc = lineDrop(s.call, nullptr, 0);
        if (rc < 0)
            MdmTstPrintLineError("lineDrop failed during disconnect : ", rc);
        s.call = 0;
    }
    // Needed before the next call: a byte left in the pipe would break the first wait for data of
    // the new COM thread, and a flag left set would silence its failures.
    ResetCloseEvent();
    // Disconnects 1 to 3 go on to ReopenLine; the fourth ends the station with an error.
    if (++s.disconnects > kRecoveredDisconnects) {
        Post(kMsgError);
        return;
    }
    Post(ReopenLine());
}

// Reached through NextMessage, on the main thread, so it may use the Station fields that have no
// lock. It blocks that thread for as long as it runs, which for a disconnect can be many seconds.
void MdmTstLineCallback(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2,
                        uintptr_t p3)
{
    Station& s = St();
    CMdmTstOutput& out = Out();
    out.Trace("%s Messsage Trace hDevice = %x dwMsg = %s CallbackInstance = %x dwParam1 = %x dwParam2 = %x "
              "dwParam3 = %x",
              s.role.c_str(), device, MdmTstLineMessageName(message), static_cast<unsigned>(instance),
              static_cast<unsigned>(p1), static_cast<unsigned>(p2), static_cast<unsigned>(p3));
    switch (message) {
    case LINE_CALLSTATE:
        // For a call state message the device argument carries the call handle, p1 the new state
        // and p2 its details, such as the disconnect modes.
        switch (p1) {
        case LINECALLSTATE_IDLE:
            out.Print("Call state line %s %s", s.role.c_str(), "LINECALLSTATE_IDLE");
            // The call is over, so the handle is cleared before the restart is posted and nothing
            // drops it later. If the test had finished, the slave takes this restart as its end
            // and does not redial.
            s.call = 0;
            Post(kMsgRestart);
            break;
        case LINECALLSTATE_OFFERING: {
            s.call = device;
            // A result that is not negative is just the number of the request; whether the answer
            // succeeded comes later as a LINE_REPLY.
            const int32_t rc = lineAnswer(s.call, nullptr, 0);
            if (rc < 0) {
                MdmTstPrintLineError("lineAnswer failed : ", rc);
                Post(kMsgError);
            } else {
                out.Print("%sStation Answered phone, requestid = %d", s.role.c_str(), rc);
            }
            break;
        }
        case LINECALLSTATE_PROCEEDING:
            s.call = device;
            out.Print("Call state %s", "LINECALLSTATE_PROCEEDING");
            break;
        case LINECALLSTATE_CONNECTED:
            s.call = device;
            out.Print("Call state %s", "LINECALLSTATE_CONNECTED");
            StartComThread();
            break;
        case LINECALLSTATE_DISCONNECTED:
            Disconnected(p2);
            break;
        case LINECALLSTATE_DIALING:
            out.Print("Call state %s", "LINECALLSTATE_DIALING");
            break;
        case LINECALLSTATE_BUSY:
            out.Print("Call state %s", "LINECALLSTATE_BUSY");
            break;
        default:
            break;
        }
        break;
    case LINE_CLOSE:
        out.Print("Line has been forcibly closed, cannot continue!");
        Post(kMsgError);
        break;
    case LINE_REPLY:
        out.Print("LINE_REPLY idRequest=%x, Status=%d, zero=0x%x", static_cast<unsigned>(p1), static_cast<int>(p2),
                  static_cast<unsigned>(p3));
        // Replies are not matched to their requests, so a failed answer, dial or drop alike ends
        // the station.
        if (p2 != 0) {
            out.Print("LINE_REPLY Status error, cannot continue");
            Post(kMsgError);
        }
        break;
    default:
        break;
    }
}

// A console line of the operator's; "" at the end of input.
std::string AskLine(const char* question, size_t maxLength, bool* eof)
{
    std::fputs(question, stdout);
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line)) {
        *eof = true;
        return {};
    }
    // Input with CR LF line ends would otherwise leave the CR at the end of a phone number.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > maxLength)
        line.resize(maxLength);
    return line;
}

// Station start: TAPI, then the device the operator chooses. 0 with a
// device chosen, 1 on failure, 2 when no device was chosen.
int ChooseDevice(Station& s, const char* noDevice, const char* question)
{
    CMdmTstOutput& out = Out();
    out.Print("%sSTATION Setup/Initialization", s.role.c_str());
    out.Print("Processing lineInitialize for TAPI Version %d.%d", 1, 4);
    int32_t rc = lineInitialize(&s.app, &Dispatcher(), MdmTstLineCallback, "KVMDMTST", &s.numDevs);
    if (rc != 0) {
        MdmTstPrintLineError("lineInitialize failed! ", rc);
        return 1;
    }
    out.Print("lineInitialize successful, g_hLineApp = 0x%x, g_dwNumDevs=%u", s.app, s.numDevs);
    if (s.numDevs == 0) {
        out.Print("Your system reports that no TAPI devices are installed.");
        out.Print("This system cannot communicate with Korvane NT Server or Client");
        out.Print("%s", noDevice);
        return 1;
    }
    for (uint32_t device = 0; device < s.numDevs; ++device) {
        out.Print("Processing lineNegotiateAPIVersion for DeviceID=%u to obtain Version 1.4!", device);
        uint32_t version = 0;
        uint32_t ext[4] = {};
        rc = lineNegotiateAPIVersion(s.app, device, kApiVersion, kApiVersion, &version, ext);
        if (rc != 0) {
            MdmTstPrintLineError("lineNegotiateAPIVersion failed : ", rc);
            continue;
        }
        LINEDEVCAPS* caps = ReadDevCaps(s.app, device, 240, &rc);
        if (!caps) {
            MdmTstPrintLineError("lineGetDevCaps failed : ", rc);
            continue;
        }
        const std::string name = LineName(caps);
        bool skip = false;
        // Without the check setting each device whose capabilities can be read is offered. With it
        // the tests form a chain, so just the first one that fails is printed.
        if (s.settings->check) {
            if (!(caps->dwBearerModes & LINEBEARERMODE_VOICE)) {
                out.Print("Device does not support LINEBEARERMODE_VOICE");
                skip = true;
            } else if (!(caps->dwMediaModes & LINEMEDIAMODE_DATAMODEM)) {
                out.Print("Device does not support LINEMEDIAMODE_DATAMODEM");
                skip = true;
            } else if (!(caps->dwLineFeatures & LINEFEATURE_MAKECALL)) {
                out.Print("Device does not support LINEFEATURE_MAKECALL");
                skip = true;
            } else if (name.empty()) {
                out.Print(s.role == "SLAVE" ? "Device does not have a name, cannot support"
                                            : "Device does not have a name, cannot support.");
                skip = true;
            }
        }
        std::string port;
        if (!skip && caps->dwDevSpecificSize > 0 && !AttachedTo(caps, &port)) {
            port = "???";
            if (s.settings->check) {
                out.Print("Registry error : The system cannot find the file specified.");
                skip = true;
            }
        }
        if (port.empty())
            port = s.settings->comPort.empty() ? "???" : s.settings->comPort;
        // Taken out before the capabilities are freed, as they are still needed once the operator
        // has agreed.
        const uint32_t addresses = caps->dwNumAddresses;
        const uint32_t rate = caps->dwMaxRate;
        FreeDevCaps(caps);
        if (skip)
            continue;
        out.Print("This device is %s on %s", name.c_str(), port.c_str());
        if (addresses > 1)
            out.Print("This Device supports multiple addresses, only 1st will be used.");
        for (;;) {
            bool eof = false;
            const std::string answer = AskLine(question, 3, &eof);
            if (eof)
                return 2;
            // An empty line becomes a blank, which is neither yes nor no, so the question is asked
            // again.
            const char c = answer.empty() ? ' ' : answer[0];
            if (c == 'y' || c == 'Y') {
                s.device = device;
                s.lineName = name;
                s.port = port;
                s.lineRate = rate;
                return 0;
            }
            if (c == 'n' || c == 'N') {
                // With 3 devices, refusing device 0 leaves 3 - 0 - 1 = 2.
                out.Print("You have %u devices left to choose.", s.numDevs - device - 1);
                break;
            }
            out.Print("%20s - ?? [%c] y=yes, n=no.", question, c);
        }
    }
    return 2;
}

// Takes things down in the reverse of their dependence: COM thread, channel, call, line, then the
// library. It also serves when no line was opened or no call made, since those handles are then 0
// and skipped.
void StationEnd(Station& s)
{
    CMdmTstOutput& out = Out();
    out.Print("%sStation beginning shutdown", s.role.c_str());
    // Comes before the join, which could otherwise wait out a whole read time-out, or without
    // limit for a write.
    SetCloseEvent();
    if (s.comThread.joinable())
        s.comThread.join();
    CloseCom();
    if (s.call) {
        const int32_t rc = lineDrop(s.call, nullptr, 0);
        if (rc < 0 && s.role == "MASTER")
            MdmTstPrintLineError("lineDrop before shutdown failed : ", rc);
        s.call = 0;
    }
    lineRegisterRequestRecipient(s.app, 0, LINEREQUESTMODE_MAKECALL, 0);
    if (s.line)
        lineClose(s.line);
    s.line = 0;
    const int32_t rc = lineShutdown(s.app);
    // Follows the shutdown so that callbacks queued up to that point are discarded too; nobody
    // reads the queue after this.
    DiscardQueued();
    out.Print("lineShutdown lrc=%x", static_cast<unsigned>(rc));
    out.Print("%sSTATION Shutdown complete!", s.role.c_str());
}

bool Prepare(Station& s, const MdmTstSettings& settings, const char* role)
{
    // Only the address is kept, so the settings must live as long as the station runs.
    s.settings = &settings;
    s.role = role;
    return ::pipe2(s.closePipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

// The 162-byte call parameters of the slave's call.
std::vector<uint8_t> CallParams()
{
    std::vector<uint8_t> params(162, 0);
    // Writes a number lowest byte first at a byte offset, so the layout does not depend on how a
    // compiler pads a struct: 162 becomes A2 00 00 00. Fields not put here stay zero.
    auto put = [&](size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            params[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(LINECALLPARAMS_TOTALSIZE, 162);
    put(LINECALLPARAMS_BEARERMODE, LINEBEARERMODE_VOICE);
    put(LINECALLPARAMS_MEDIAMODE, LINEMEDIAMODE_DATAMODEM);
    put(LINECALLPARAMS_CALLPARAMFLAGS, LINECALLPARAMFLAGS_IDLE);
    put(LINECALLPARAMS_ADDRESSMODE, LINEADDRESSMODE_ADDRESSID);
    return params;
}

} // namespace

int MasterStation(const MdmTstSettings& settings)
{
    Station& s = St();
    if (!Prepare(s, settings, "MASTER"))
        return 1;
    const int chosen = ChooseDevice(s, "Cannot funciton as a MasterStation, will shutdown.", "Use this device as the MasterStation? ");
    // With 1 there is no device to work with and the station leaves at once; 2, where the operator
    // took none, still goes through StationEnd.
    if (chosen == 1)
        return 1;
    int code = 0;
    if (chosen == 0) {
        const int32_t rc = lineOpen(s.app, s.device, &s.line, kApiVersion, 0, 0, LINECALLPRIVILEGE_OWNER,
                                    LINEMEDIAMODE_DATAMODEM, nullptr);
        if (rc != 0) {
            MdmTstPrintLineError("lineOpen failed : ", rc);
            code = 1;
        } else {
            Out().Print("%s Station waiting for call.", s.role.c_str());
            // Answering and testing happen inside NextMessage, as callbacks and in the COM thread
            // they start. The three known messages all end the loop, and the code stays 0 for each
            // of them.
            for (bool run = true; run;) {
                switch (NextMessage()) {
                case kMsgError:
                    Out().Print("%s Station encountered an error", s.role.c_str());
                    run = false;
                    break;
                case kMsgRestart:
                    Out().Print("%s Station encountered restart", s.role.c_str());
                    run = false;
                    break;
                case kMsgQuit:
                    run = false;
                    break;
                default:
                    break;
                }
            }
        }
    }
    StationEnd(s);
    return code;
}

int SlaveStation(const MdmTstSettings& settings)
{
    Station& s = St();
    if (!Prepare(s, settings, "SLAVE"))
        return 1;
    const int chosen = ChooseDevice(s, "Cannot funciton as a SlaveStation, will shutdown.", "Use this device as the SlaveStation? ");
    if (chosen == 1)
        return 1;
    if (chosen == 2) {
        StationEnd(s);
        return 0;
    }
    std::string number;
    for (;;) {
        bool eof = false;
        number = AskLine("Enter the phone number of the Master Station : ", 18, &eof);
        if (eof) {
            StationEnd(s);
            return 0;
        }
        char question[128];
        std::snprintf(question, sizeof question, "Use this phone number to contact the Master Station %s? [Y,N,Q] ",
                      number.c_str());
        const std::string answer = AskLine(question, 3, &eof);
        // The end of input and an empty line both count as quit, so the questions cannot repeat
        // forever on a closed console.
        const char c = eof || answer.empty() ? 'q' : answer[0];
        if (c == 'y' || c == 'Y')
            break;
        if (c == 'q' || c == 'Q') {
            StationEnd(s);
            return 0;
        }
        if (c != 'n' && c != 'N')
            Out().Print("%20s - Do not understand [%c], Enter y=yes, n=no, q=quit", question, c);
    }
    int32_t rc = lineOpen(s.app, s.device, &s.line, kApiVersion, 0, 0, LINECALLPRIVILEGE_NONE,
                          LINEMEDIAMODE_DATAMODEM, nullptr);
    if (rc != 0) {
        MdmTstPrintLineError("lineOpen failed : ", rc);
        StationEnd(s);
        return 1;
    }
    const std::vector<uint8_t> params = CallParams();
    auto dial = [&]() -> bool {
        // Cleared before the call is made, as the disconnect and restart handling both read it to
        // tell a completed test from one to be repeated.
        s.finished = false;
        rc = lineMakeCall(s.line, &s.call, number.c_str(), 0, params.data());
        // A negative result means that the request was refused at once. Otherwise the progress
        // arrives later through MdmTstLineCallback.
        if (rc < 0) {
            MdmTstPrintLineError("lineMakeCall failed : ", rc);
            return false;
        }
        Out().Print("%s Station calling Master Station at %s.", s.role.c_str(), number.c_str());
        return true;
    };
    if (!dial()) {
        StationEnd(s);
        return 1;
    }
    int code = 0;
    int attempts = 0;
    for (bool run = true; run;) {
        switch (NextMessage()) {
        case kMsgRestart:
            if (s.finished) {
                run = false;
                break;
            }
            // The first call is not counted, so two restarts redial by themselves and the third
            // asks the operator: three calls in all. Restarts after a reopened line count as well,
            // and choosing r begins the count again.
            if (++attempts <= 2) {
                run = dial();
                code = run ? 0 : 1;
                break;
            }
            for (;;) {
                Out().Print("Have called Master at %s without connection", number.c_str());
                bool eof = false;
                const std::string answer = AskLine("Continue retry or quit [r][Q] :", 3, &eof);
                const char c = eof || answer.empty() ? 'q' : answer[0];
                if (c == 'r' || c == 'R') {
                    attempts = 0;
                    run = dial();
                    code = run ? 0 : 1;
                    // Leaves the question loop only; whether the station goes on depends on what
                    // dial returned.
                    break;
                }
                if (c == 'q' || c == 'Q') {
                    run = false;
                    break;
                }
                Out().Print("?[%c], Enter r=retry, q=quit", c);
            }
            break;
        case kMsgError:
            Out().Print("%s Station terminated due to errors!", s.role.c_str());
            run = false;
            break;
        case kMsgQuit:
            run = false;
            break;
        default:
            break;
        }
    }
    StationEnd(s);
    return code;
}

int AtDocStation(const MdmTstSettings& settings)
{
    Station& s = St();
    if (!Prepare(s, settings, "ATDOC"))
        return 1;
    const int chosen =
        ChooseDevice(s, "Cannot document AT commands, will shutdown.", "Use this device to Document AT commands? ");
    if (chosen == 1)
        return 1;
    int code = 0;
    if (chosen == 0) {
        const int32_t rc = lineOpen(s.app, s.device, &s.line, kApiVersion, 0, 0, LINECALLPRIVILEGE_NONE,
                                    LINEMEDIAMODE_DATAMODEM, nullptr);
        if (rc != 0) {
            MdmTstPrintLineError("lineOpen failed : ", rc);
            code = 1;
        } else {
            // Called directly, with no call made and no message loop, so line callbacks that
            // arrive meanwhile are never run and StationEnd discards them.
            code = AtCommandThread(s.lineName, s.port);
            if (code == 0)
                s.finished = true;
        }
    }
    StationEnd(s);
    return code;
}

} // namespace kvn::mdmtst
