/*
 * Simulates telephone lines between processes: a line opened as owner listens on a Unix socket in
 * a shared folder, a call is a connection to that socket, and the bytes 'A' and 'B' tell the
 * caller that it was answered or is busy. The API functions at the end lock the one Layer of the
 * process, change its lines and calls and queue events. An event thread polls the sockets and
 * timers, moves calls on and delivers the queue with the lock released. Initialize must come
 * first, as it loads the scripted definition and starts that thread, and Shutdown stops the thread
 * before it frees what the thread uses.
 */
#include "sim/telephony/telsim_layer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvn::telsim {

namespace {

using Clock = std::chrono::steady_clock;

// LINEERR codes have the top bit set, so the cast makes them negative and keeps them apart from 0
// and from positive request ids.
constexpr int32_t Err(uint32_t code)
{
    return static_cast<int32_t>(code);
}

// One accepted "line" record. Its position in Definition::lines is the device id the API functions
// take.
struct LineDef {
    std::string number;
    std::string name;
    uint32_t bearer = 0;
    uint32_t media = 0;
    uint32_t features = 0;
    // Bytes of padding GetDevCaps asks for beyond the real data; 0 adds none.
    uint32_t extraNeed = 0;
};

// The script of the simulation. The sets hold numbers compared as plain text, so an entry must be
// spelled exactly like the number that is dialled or defined.
struct Definition {
    std::vector<LineDef> lines;
    std::set<std::string> busy;
    std::set<std::string> noAnswer;
    std::set<std::string> resourceUnavail;
    std::set<std::string> lineClose;
    std::set<std::string> dropNoReply;
    long shutdownFailures = 0;
    bool unavailable = false;
    bool lineCreate = false;
};

// Accepts the whole text or nothing and leaves out untouched on failure. Base 0 lets the prefix
// choose: "16" and "0x10" both give 16, while "010" gives 8.
bool ParseNumber(const std::string& text, uint32_t& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoul reports overflow only by setting errno, so an older value must be cleared first.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// A number names a socket file: only characters a dialled number may hold.
bool ValidNumber(const std::string& number)
{
    // Neither '/' nor '.' passes the test below, so a number cannot name a file outside the
    // folder. The length limit keeps the socket path short.
    if (number.empty() || number.size() > 32)
        return false;
    return std::all_of(number.begin(), number.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
               c == '#' || c == '*' || c == '-';
    });
}

// Reads the environment at each call, so a change made before Initialize still takes effect.
std::string Folder()
{
    const char* dir = std::getenv(kFolderVariable);
    return dir ? dir : "";
}

// Takes the file line by line; unknown keywords and malformed records are skipped rather than
// reported. A file that cannot be opened fails the first getline and leaves the defaults, without
// lines.
Definition ReadDefinition(const std::string& folder)
{
    Definition def;
    if (folder.empty())
        return def;
    std::ifstream in(folder + "/" + kDefinitionFile);
    std::string text;
    while (std::getline(in, text)) {
        // Files with CRLF endings would otherwise keep the '\r' as part of the last word or of the
        // name.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        std::istringstream words(text);
        std::string keyword;
        // A blank line fails the extraction, so keyword[0] is looked at only when there is a word.
        if (!(words >> keyword) || keyword[0] == '#')
            continue;
        std::string number;
        if (keyword == "unavailable") {
            def.unavailable = true;
        } else if (keyword == "linecreate") {
            def.lineCreate = true;
        } else if (keyword == "shutdownfails") {
            uint32_t count = 0;
            // "shutdownfails 2" makes the first two Shutdown calls fail and the third succeed.
            // Without a readable count the limit is LONG_MAX, in practice each call.
            def.shutdownFailures = (words >> number) && ParseNumber(number, count) ? count : LONG_MAX;
        } else if (keyword == "line") {
            LineDef line;
            std::string bearer, media, features;
            // A rejected record takes no device id: the next good one gets the position it would
            // have had.
            if (!(words >> line.number >> bearer >> media >> features) || !ValidNumber(line.number) ||
                !ParseNumber(bearer, line.bearer) || !ParseNumber(media, line.media) ||
                !ParseNumber(features, line.features))
                continue;
            // The name is the rest of the line, so it may hold blanks; if nothing follows the
            // features it stays empty.
            std::getline(words >> std::ws, line.name);
            def.lines.push_back(line);
        } else if (words >> number) {
            if (keyword == "busy")
                def.busy.insert(number);
            else if (keyword == "noanswer")
                def.noAnswer.insert(number);
            else if (keyword == "resourceunavail")
                def.resourceUnavail.insert(number);
            else if (keyword == "lineclose")
                def.lineClose.insert(number);
            else if (keyword == "dropnoreply")
                def.dropNoReply.insert(number);
            else if (keyword == "needmore") {
                // Applies only to lines already read, so needmore must stand after its line
                // record. The cap of 1048576 bytes keeps the 32-bit size sums in AppendPart from
                // wrapping.
                std::string bytes;
                uint32_t extra = 0;
                if ((words >> bytes) && ParseNumber(bytes, extra))
                    for (LineDef& line : def.lines)
                        if (line.number == number)
                            line.extraNeed = std::min<uint32_t>(extra, 1u << 20);
            }
        }
    }
    return def;
}

// What the event thread watches a call's socket for.
enum class Phase {
    // A call in this phase is left out of the poll set even if its socket is still open, as after
    // a busy answer.
    None,      // no socket, or nothing more to learn from it
    Ringing,   // calling side: waits for the answer byte
    Offered,   // answering side: waits for its application's answer
    Connected, // both: waits for the other side's hang-up
};

// state and mode are what the application is told, while phase steers the event thread. The struct
// is copied freely and has no destructor, so fd must be closed by hand before a record is erased.
struct Call {
    HCALL handle = 0;
    HLINE line = 0;
    uint32_t device = 0;
    bool inbound = false;
    std::string number; // the number called
    uint32_t state = 0;
    uint32_t mode = 0;
    int fd = -1;
    Phase phase = Phase::None;
    // Set only when no line could be reached; noAnswerDue has a meaning only while this is true.
    bool noAnswerTimer = false;
    Clock::time_point noAnswerDue{};
};

// Both descriptors stay -1 on a line opened without owner privilege, which can place calls but is
// never offered one. As with Call, nothing is closed automatically.
struct Line {
    HLINE handle = 0;
    uint32_t device = 0;
    uintptr_t instance = 0;
    uint32_t privileges = 0;
    int listenFd = -1;
    int lockFd = -1;
    // When not empty, CloseLine deletes this file, so it must be empty whenever the file belongs
    // to another owner.
    std::string socketPath;
};

// The callback's arguments in order. device carries the call handle for LINE_CALLSTATE, the line
// handle for LINE_CLOSE, and 0 for LINE_REPLY and LINE_CREATE.
struct Event {
    uint32_t device;
    uint32_t message;
    uintptr_t instance;
    uintptr_t p1, p2, p3;
};

// Derives from the dispatcher's record type so that a base pointer can travel through the
// dispatcher and be cast back in RunPending or DiscardPending. Each of those deletes it, so just
// one of them may be called, once.
struct Pending : LinePendingCallback {
    LINECALLBACK callback;
    Event event;
};

// Copies the contents and frees the record before the callback, so nothing is left behind if the
// callback throws or runs for long.
void RunPending(LinePendingCallback* self)
{
    auto* p = static_cast<Pending*>(self);
    const LINECALLBACK callback = p->callback;
    const Event e = p->event;
    delete p;
    callback(e.device, e.message, e.instance, e.p1, e.p2, e.p3);
}

void DiscardPending(LinePendingCallback* self)
{
    delete static_cast<Pending*>(self);
}

// shutdown acts on the connection itself, while close only drops this descriptor. GetID may have
// handed out a duplicate, which would otherwise keep the connection up and hide the hang-up from
// the other side. Resetting fd to -1 makes a second call do nothing.
void CloseSocket(int& fd)
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = -1;
    }
}

// The one layer of the process.
struct Layer {
    // Guards the fields below. Deliver reads the callback and dispatcher without it, which works
    // because Initialize sets them before it starts the event thread.
    std::mutex lock;
    bool initialised = false;
    HLINEAPP app = 0;
    LINECALLBACK callback = nullptr;
    bool hasDispatcher = false;
    LineDispatcher dispatcher{};
    std::string folder;
    Definition def;
    std::set<std::string> resourceUnavailUsed; // once per process and number
    long shutdownFailuresLeft = 0;
    std::map<HLINE, Line> lines;
    std::map<HCALL, Call> calls;
    // One counter serves the application, lines and calls, and starts at 1 so that 0 can stand for
    // no handle.
    uint32_t nextHandle = 1;
    int32_t nextRequest = 1;
    std::deque<Event> events;
    std::thread thread;
    // A pipe that interrupts poll: the event thread watches wake[0] and Wake writes to wake[1].
    int wake[2] = {-1, -1};
    bool stopping = false;

    // A process that ends with the layer still up (its shut-down kept
    // failing, or never came) stops the event thread first.
    ~Layer()
    {
        {
            // The inner scope gives the lock back before the join; the event thread needs it to
            // leave poll and see stopping.
            std::lock_guard guard(lock);
            stopping = true;
            Wake();
        }
        if (thread.joinable()) {
            // If a callback on the event thread ends the process, this destructor runs on that
            // same thread, which cannot join itself.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
        for (auto& [handle, line] : lines)
            CloseLine(line);
        for (int fd : wake)
            if (fd >= 0)
                ::close(fd);
    }

    uint32_t NewHandle() { return nextHandle++; }
    // Ids stay positive: 2147483647 is followed by 1, since 0 means plain success and negative
    // values are errors.
    int32_t NewRequest()
    {
        const int32_t id = nextRequest;
        nextRequest = nextRequest == INT32_MAX ? 1 : nextRequest + 1;
        return id;
    }
    // The write result can be ignored because the pipe does not block, and a full pipe already
    // holds bytes that wake the poll.
    void Wake()
    {
        if (wake[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
        }
    }
    // Needs the lock. The event goes out later from the event thread, in queue order, so a
    // callback never runs inside the function that caused it.
    void Queue(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2 = 0,
               uintptr_t p3 = 0)
    {
        events.push_back({device, message, instance, p1, p2, p3});
        Wake();
    }
    // Gives 0 when the line is no longer in the map.
    uintptr_t InstanceOf(HLINE line) const
    {
        auto it = lines.find(line);
        return it == lines.end() ? 0 : it->second.instance;
    }
    // The event carries its own copy of state and mode, so later changes to the call do not alter
    // what is reported. Leaving out mode clears the one set before.
    void SetState(Call& call, uint32_t state, uint32_t mode = 0)
    {
        call.state = state;
        call.mode = mode;
        Queue(call.handle, LINE_CALLSTATE, InstanceOf(call.line), state, mode, LINECALLPRIVILEGE_OWNER);
    }
    // The call ends: DISCONNECTED with its mode, then IDLE.
    void Disconnect(Call& call, uint32_t mode)
    {
        // Clearing the phase and timer first keeps the event thread from ending the same call
        // again.
        call.phase = Phase::None;
        call.noAnswerTimer = false;
        // The descriptor is shut down but not closed: the other side sees the hang-up, while the
        // record keeps its fd until the call is deallocated or its line closes.
        if (call.fd >= 0)
            ::shutdown(call.fd, SHUT_RDWR);
        // A call already IDLE passes both tests without an event, so disconnecting twice reports
        // the end once.
        if (call.state != LINECALLSTATE_DISCONNECTED && call.state != LINECALLSTATE_IDLE)
            SetState(call, LINECALLSTATE_DISCONNECTED, mode);
        if (call.state != LINECALLSTATE_IDLE)
            SetState(call, LINECALLSTATE_IDLE);
    }
    // Releases what the line holds and erases its calls without queuing events for them. The
    // caller must remove the line itself from the map.
    void CloseLine(Line& line)
    {
        CloseSocket(line.listenFd);
        // The file goes while the lock is still held. In the other order, a new owner could take
        // the lock and bind, and then lose its fresh socket file.
        if (!line.socketPath.empty())
            ::unlink(line.socketPath.c_str());
        if (line.lockFd >= 0) {
            ::close(line.lockFd);
            line.lockFd = -1;
        }
        for (auto it = calls.begin(); it != calls.end();) {
            if (it->second.line == line.handle) {
                CloseSocket(it->second.fd);
                it = calls.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Run();
    void Deliver(const Event& e);
    void OnListen(Line& line);
    void OnCallSocket(Call& call, short revents);
};

// Built on first use, under the language's guarantee that only one thread does so, and destroyed
// at process exit, which runs ~Layer.
Layer& L()
{
    static Layer layer;
    return layer;
}

// Before initialisation the file is read again on each call, so the script can make the layer
// unavailable at any time; afterwards the short circuit skips the file. The API functions test
// this before any handle.
bool ScriptedUnavailable(Layer& l)
{
    return !l.initialised && ReadDefinition(Folder()).unavailable;
}

void Layer::Deliver(const Event& e)
{
    // Runs on the event thread without the lock: the application may call
    // the layer from its callback.
    if (!hasDispatcher) {
        callback(e.device, e.message, e.instance, e.p1, e.p2, e.p3);
        return;
    }
    auto* p = new Pending;
    p->run = RunPending;
    p->discard = DiscardPending;
    p->callback = callback;
    p->event = e;
    // When post returns true the record belongs to the dispatcher; on false it was not taken and
    // is freed here.
    if (!dispatcher.post(dispatcher.context, p))
        DiscardPending(p);
}

// Runs on the event thread with the lock held and takes one waiting caller per poll pass.
void Layer::OnListen(Line& line)
{
    const int fd = ::accept4(line.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // A line carries one call at a time, and an outgoing one counts too. An IDLE call that is not
    // yet deallocated does not block a new caller.
    const bool engaged = std::any_of(calls.begin(), calls.end(), [&](const auto& entry) {
        return entry.second.line == line.handle && entry.second.state != LINECALLSTATE_IDLE;
    });
    if (engaged) {
        const char busy = 'B';
        // MSG_NOSIGNAL stops a caller that has already gone from raising SIGPIPE in this process.
        [[maybe_unused]] ssize_t n = ::send(fd, &busy, 1, MSG_NOSIGNAL);
        ::close(fd);
        return;
    }
    Call call;
    call.handle = NewHandle();
    call.line = line.handle;
    call.device = line.device;
    call.inbound = true;
    call.number = def.lines[line.device].number;
    call.fd = fd;
    call.phase = Phase::Offered;
    // The state must be changed on the record in the map; a change to the local copy would be
    // lost.
    Call& stored = calls[call.handle] = call;
    SetState(stored, LINECALLSTATE_OFFERING);
}

void Layer::OnCallSocket(Call& call, short revents)
{
    if (call.phase == Phase::Ringing && (revents & POLLIN)) {
        char answer = 0;
        // Reads exactly one byte: whatever follows the 'A' is call data and must stay in the
        // socket for the application.
        const ssize_t n = ::recv(call.fd, &answer, 1, 0);
        if (n == 1 && answer == 'A') {
            call.phase = Phase::Connected;
            SetState(call, LINECALLSTATE_CONNECTED);
        } else if (n == 1 && answer == 'B') {
            // The call rests in BUSY, no longer polled, until the application drops or deallocates
            // it.
            call.phase = Phase::None;
            SetState(call, LINECALLSTATE_BUSY, LINEBUSYMODE_STATION);
        } else if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
            Disconnect(call, LINEDISCONNECTMODE_NOANSWER);
        }
        // A hang-up flagged together with the byte is not lost: poll reports it again on the next
        // pass, after the answer has been handled.
        return;
    }
    if (revents & (POLLRDHUP | POLLHUP | POLLERR))
        Disconnect(call, call.phase == Phase::Ringing ? LINEDISCONNECTMODE_NOANSWER : LINEDISCONNECTMODE_NORMAL);
}

// Each pass either delivers the queued events or waits in poll, and holds the lock except during
// those two. The poll set is rebuilt on each waiting pass, so a change to lines or calls needs a
// Wake to be noticed.
void Layer::Run()
{
    std::unique_lock guard(lock);
    while (!stopping) {
        if (!events.empty()) {
            std::deque<Event> ready;
            // Taking the whole batch leaves an empty queue for callbacks to add to while the lock
            // is free.
            ready.swap(events);
            guard.unlock();
            for (const Event& e : ready)
                Deliver(e);
            guard.lock();
            // Starts over rather than polling, since a callback may have queued more events or
            // asked for a stop.
            continue;
        }
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
        // Runs parallel to fds: entry i tells whose descriptor fds[i] is. Slot 0 is the wake pipe
        // and has no owner.
        std::vector<std::pair<bool, uint32_t>> owners{{false, 0}}; // (is call, handle)
        for (auto& [handle, line] : lines)
            if (line.listenFd >= 0) {
                fds.push_back({line.listenFd, POLLIN, 0});
                owners.push_back({false, handle});
            }
        // -1 waits without limit; the loop lowers it to the nearest due time. Timers with 1500 ms
        // and 200 ms left give 200, and one already past gives 0.
        int timeout = -1;
        const auto now = Clock::now();
        for (auto& [handle, call] : calls) {
            if (call.noAnswerTimer) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(call.noAnswerDue - now);
                const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
            if (call.fd < 0 || call.phase == Phase::None)
                continue;
            // POLLIN is asked for only while waiting for the answer byte. Later input belongs to
            // the application, and polling for it would return at once, over and over, until it
            // was read.
            const short want = call.phase == Phase::Ringing ? POLLIN | POLLRDHUP : POLLRDHUP;
            fds.push_back({call.fd, want, 0});
            owners.push_back({true, handle});
        }
        guard.unlock();
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        guard.lock();
        if (stopping)
            break;
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The pipe does not block, so this loop ends when it is empty; any number of wake-ups
            // cost a single pass.
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            if (owners[i].first) {
                auto it = calls.find(owners[i].second);
                // Another thread may have closed or replaced the entry while poll ran unlocked, so
                // both the handle and the descriptor must still match.
                if (it != calls.end() && it->second.fd == fds[i].fd)
                    OnCallSocket(it->second, fds[i].revents);
            } else {
                auto it = lines.find(owners[i].second);
                if (it != lines.end() && it->second.listenFd == fds[i].fd)
                    OnListen(it->second);
            }
        }
        // The clock is read again because the poll may have taken long. Disconnect neither adds
        // nor erases calls, so the loop over the map stays valid.
        const auto after = Clock::now();
        for (auto& [handle, call] : calls)
            if (call.noAnswerTimer && call.noAnswerDue <= after)
                Disconnect(call, LINEDISCONNECTMODE_NOANSWER);
    }
}

// Fills a block's header: false (and only the needed size set) when the
// block cannot hold its fixed part.
template <typename Block>
bool CheckBlock(Block* block, int32_t& rc)
{
    if (!block) {
        rc = Err(LINEERR_INVALPOINTER);
        return false;
    }
    if (block->dwTotalSize < sizeof(Block)) {
        rc = Err(LINEERR_STRUCTURETOOSMALL);
        return false;
    }
    const uint32_t total = block->dwTotalSize;
    // Clears the fixed part behind its first four bytes, which hold dwTotalSize, so fields the
    // caller of this helper does not set read as 0. Bytes beyond the fixed part are not touched.
    std::memset(reinterpret_cast<char*>(block) + sizeof(uint32_t), 0, sizeof(Block) - sizeof(uint32_t));
    block->dwTotalSize = total;
    block->dwNeededSize = sizeof(Block);
    block->dwUsedSize = sizeof(Block);
    rc = 0;
    return true;
}

// Appends a variable part when the block has room; its size and offset are
// set only then. The needed size grows either way.
template <typename Block>
void AppendPart(Block* block, const void* data, uint32_t size, uint32_t& sizeField, uint32_t& offsetField)
{
    // With 110 bytes in total and a fixed part of 100, a part of 6 lands at offset 100 and used
    // and needed become 106. A further 20 raises needed to 126 and is left out, and the
    // application can retry with 126 bytes.
    const uint32_t offset = block->dwNeededSize;
    block->dwNeededSize += size;
    if (block->dwNeededSize <= block->dwTotalSize && block->dwUsedSize == offset) {
        if (data)
            std::memcpy(reinterpret_cast<char*>(block) + offset, data, size);
        else
            std::memset(reinterpret_cast<char*>(block) + offset, 0, size);
        sizeField = size;
        offsetField = offset;
        block->dwUsedSize += size;
    }
}

// The pointer leads into the map: it holds only under the lock and until that call is erased. Null
// means an unknown handle.
Call* FindCall(Layer& l, HCALL handle)
{
    auto it = l.calls.find(handle);
    return it == l.calls.end() ? nullptr : &it->second;
}

Line* FindLine(Layer& l, HLINE handle)
{
    auto it = l.lines.find(handle);
    return it == l.lines.end() ? nullptr : &it->second;
}

// Takes the lock file first, then replaces the socket file and listens. On failure the line may be
// half set up, and the caller must pass it to CloseLine.
bool OpenListener(Layer& l, Line& line, const std::string& number, int32_t& rc)
{
    const std::string base = l.folder + "/" + number;
    line.socketPath = base + ".line";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero must fit as well.
    if (line.socketPath.size() >= sizeof addr.sun_path) {
        rc = Err(LINEERR_OPERATIONFAILED);
        line.socketPath.clear();
        return false;
    }
    // The lock says which process owns the line; a socket file left by a
    // process that died is replaced.
    line.lockFd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a taken line fail at once instead of waiting. flock belongs to the opened
    // file, not the process, so a second owner open in the same process is refused too.
    if (line.lockFd < 0 || ::flock(line.lockFd, LOCK_EX | LOCK_NB) != 0) {
        rc = Err(LINEERR_RESOURCEUNAVAIL);
        // The socket file belongs to the present owner, so CloseLine must not delete it.
        line.socketPath.clear();
        return false;
    }
    ::unlink(line.socketPath.c_str());
    std::memcpy(addr.sun_path, line.socketPath.c_str(), line.socketPath.size() + 1);
    // Non-blocking, so that accept4 returns if the caller vanished after poll; otherwise it would
    // hang the event thread with the lock held.
    line.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (line.listenFd < 0 || ::bind(line.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(line.listenFd, 4) != 0) {
        rc = Err(LINEERR_OPERATIONFAILED);
        return false;
    }
    return true;
}

// Enters and returns with the lock held but frees it for the join, because the event thread must
// take it to finish. The thread object is moved out before that.
void StopThread(Layer& l, std::unique_lock<std::mutex>& guard)
{
    l.stopping = true;
    l.Wake();
    std::thread worker = std::move(l.thread);
    guard.unlock();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach(); // shut down from a callback the layer called itself
        else
            worker.join();
    }
    guard.lock();
}

} // namespace

// Serves one application at a time. The definition loaded here stays in force until the next
// successful Initialize, whatever happens to the file.
int32_t Initialize(HLINEAPP* app, const void* instance, LINECALLBACK callback, uint32_t* numDevs)
{
    Layer& l = L();
    std::unique_lock guard(l.lock);
    if (!app || !callback || !numDevs)
        return Err(LINEERR_INVALPOINTER);
    if (l.initialised)
        return Err(LINEERR_INUSE);
    const std::string folder = Folder();
    Definition def = ReadDefinition(folder);
    if (def.unavailable)
        return Err(LINEERR_OPERATIONUNAVAIL);
    // Created before any field of the session changes. Both ends are non-blocking, which Wake and
    // the draining loop in Run rely on.
    if (::pipe2(l.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return Err(LINEERR_RESOURCEUNAVAIL);
    l.folder = folder;
    l.def = std::move(def);
    l.shutdownFailuresLeft = l.def.shutdownFailures;
    l.callback = callback;
    l.hasDispatcher = instance != nullptr;
    // Copied, so the application's structure need not outlive this call.
    if (instance)
        l.dispatcher = *static_cast<const LineDispatcher*>(instance);
    l.app = l.NewHandle();
    l.initialised = true;
    l.stopping = false;
    l.events.clear();
    *app = l.app;
    *numDevs = static_cast<uint32_t>(l.def.lines.size());
    // Announces a device whose id is one past the last defined line: with two lines, 0 and 1, it
    // reports 2.
    if (l.def.lineCreate)
        l.Queue(0, LINE_CREATE, 0, l.def.lines.size());
    // Started last; the new thread waits for the lock until this function returns and so sees a
    // complete layer.
    l.thread = std::thread([&l] { l.Run(); });
    return 0;
}

int32_t Shutdown(HLINEAPP app)
{
    Layer& l = L();
    std::unique_lock guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    if (!l.initialised || app != l.app)
        return Err(LINEERR_INVALAPPHANDLE);
    // A scripted failure changes nothing but the counter: lines, calls and the event thread carry
    // on, and the application may try again.
    if (l.shutdownFailuresLeft > 0) {
        --l.shutdownFailuresLeft;
        return Err(LINEERR_OPERATIONFAILED);
    }
    // The event thread polls the sockets and the wake pipe, so it has to end before they are
    // closed.
    StopThread(l, guard);
    for (auto& [handle, line] : l.lines)
        l.CloseLine(line);
    l.lines.clear();
    for (auto& [handle, call] : l.calls)
        CloseSocket(call.fd);
    l.calls.clear();
    l.events.clear(); // never delivered: the application has shut down
    for (int& fd : l.wake) {
        ::close(fd);
        fd = -1;
    }
    l.initialised = false;
    l.app = 0;
    return 0;
}

// Offers version 1.4 alone: the range from low to high must include it, and both limits count as
// inside.
int32_t NegotiateAPIVersion(HLINEAPP app, uint32_t device, uint32_t low, uint32_t high, uint32_t* version)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    if (!l.initialised || app != l.app)
        return Err(LINEERR_INVALAPPHANDLE);
    if (device >= l.def.lines.size())
        return Err(LINEERR_BADDEVICEID);
    if (!version)
        return Err(LINEERR_INVALPOINTER);
    if (low > LINE_API_VERSION_1_4 || high < LINE_API_VERSION_1_4)
        return Err(LINEERR_INCOMPATIBLEAPIVERSION);
    *version = LINE_API_VERSION_1_4;
    return 0;
}

int32_t GetDevCaps(HLINEAPP app, uint32_t device, uint32_t version, LINEDEVCAPS* caps)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    if (!l.initialised || app != l.app)
        return Err(LINEERR_INVALAPPHANDLE);
    if (device >= l.def.lines.size())
        return Err(LINEERR_BADDEVICEID);
    if (version != LINE_API_VERSION_1_4)
        return Err(LINEERR_INCOMPATIBLEAPIVERSION);
    int32_t rc = 0;
    if (!CheckBlock(caps, rc))
        return rc;
    const LineDef& def = l.def.lines[device];
    // One more than the device id, so the first line does not get 0.
    caps->dwPermanentLineID = device + 1;
    caps->dwNumAddresses = 1;
    caps->dwBearerModes = def.bearer;
    caps->dwMediaModes = def.media;
    caps->dwLineFeatures = def.features;
    caps->dwMaxRate = 57600;
    // The size includes the terminating zero: a name of four characters takes 5 bytes.
    AppendPart(caps, def.name.c_str(), static_cast<uint32_t>(def.name.size() + 1), caps->dwLineNameSize,
               caps->dwLineNameOffset);
    // Without data the padding is zero-filled. It lets a script force an application to come back
    // with a larger block.
    if (def.extraNeed)
        AppendPart(caps, nullptr, def.extraNeed, caps->dwDevSpecificSize, caps->dwDevSpecificOffset);
    return 0;
}

int32_t GetAddressCaps(HLINEAPP app, uint32_t device, uint32_t address, uint32_t version, LINEADDRESSCAPS* caps)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    if (!l.initialised || app != l.app)
        return Err(LINEERR_INVALAPPHANDLE);
    if (device >= l.def.lines.size())
        return Err(LINEERR_BADDEVICEID);
    // Each line has a single address, number 0; a wrong address is reported ahead of a wrong
    // version.
    if (address != 0 || version != LINE_API_VERSION_1_4)
        return Err(address != 0 ? LINEERR_INVALPARAM : LINEERR_INCOMPATIBLEAPIVERSION);
    int32_t rc = 0;
    if (!CheckBlock(caps, rc))
        return rc;
    const LineDef& def = l.def.lines[device];
    caps->dwLineDeviceID = device;
    caps->dwMaxNumActiveCalls = 1;
    caps->dwCallFeatures = 0;
    AppendPart(caps, def.number.c_str(), static_cast<uint32_t>(def.number.size() + 1), caps->dwAddressSize,
               caps->dwAddressOffset);
    return 0;
}

int32_t GetAddressStatus(HLINE handle, uint32_t address, LINEADDRESSSTATUS* status)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Line* line = l.initialised ? FindLine(l, handle) : nullptr;
    if (!line)
        return Err(LINEERR_INVALLINEHANDLE);
    if (address != 0)
        return Err(LINEERR_INVALPARAM);
    int32_t rc = 0;
    if (!CheckBlock(status, rc))
        return rc;
    uint32_t active = 0;
    // Calls that are IDLE but not yet deallocated are not counted, so a new call is offered again
    // as soon as the old one has ended.
    for (const auto& [h, call] : l.calls)
        if (call.line == handle && call.state != LINECALLSTATE_IDLE)
            ++active;
    status->dwNumInUse = 1;
    status->dwNumActiveCalls = active;
    const LineDef& def = l.def.lines[line->device];
    status->dwAddressFeatures = active == 0 && (def.features & LINEFEATURE_MAKECALL) ? LINEADDRFEATURE_MAKECALL : 0;
    return 0;
}

// For an incoming call the called number is that of the line itself, and for an outgoing one the
// number dialled. Bearer and media mode are fixed and not taken from the line's definition.
int32_t GetCallInfo(HCALL handle, LINECALLINFO* info)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Call* call = l.initialised ? FindCall(l, handle) : nullptr;
    if (!call)
        return Err(LINEERR_INVALCALLHANDLE);
    int32_t rc = 0;
    if (!CheckBlock(info, rc))
        return rc;
    info->hLine = call->line;
    info->dwLineDeviceID = call->device;
    info->dwAddressID = 0;
    info->dwBearerMode = LINEBEARERMODE_VOICE;
    info->dwMediaMode = LINEMEDIAMODE_DATAMODEM;
    info->dwCallID = call->handle;
    info->dwOrigin = call->inbound ? 2 : 1;
    AppendPart(info, call->number.c_str(), static_cast<uint32_t>(call->number.size() + 1), info->dwCalledIDSize,
               info->dwCalledIDOffset);
    return 0;
}

// Gives the current state, which can be ahead of the events: after Disconnect it reads IDLE while
// the DISCONNECTED event may still be waiting.
int32_t GetCallStatus(HCALL handle, LINECALLSTATUS* status)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Call* call = l.initialised ? FindCall(l, handle) : nullptr;
    if (!call)
        return Err(LINEERR_INVALCALLHANDLE);
    int32_t rc = 0;
    if (!CheckBlock(status, rc))
        return rc;
    status->dwCallState = call->state;
    status->dwCallStateMode = call->mode;
    status->dwCallPrivilege = LINECALLPRIVILEGE_OWNER;
    return 0;
}

// Hands the application the data channel of a connected call. Selecting a line or address only
// checks the handle and returns a block with no string.
int32_t GetID(HLINE handle, uint32_t address, HCALL callHandle, uint32_t select, LINEVARSTRING* id,
              const char* deviceClass)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    if (!l.initialised)
        return Err(LINEERR_INVALAPPHANDLE);
    if (!deviceClass || std::strcmp(deviceClass, LINE_DEVICE_CLASS_DATAMODEM) != 0)
        return Err(LINEERR_INVALDEVICECLASS);
    Call* call = nullptr;
    if (select == LINECALLSELECT_CALL) {
        call = FindCall(l, callHandle);
        if (!call)
            return Err(LINEERR_INVALCALLHANDLE);
    } else if (select == LINECALLSELECT_LINE || select == LINECALLSELECT_ADDRESS) {
        if (!FindLine(l, handle))
            return Err(LINEERR_INVALLINEHANDLE);
        if (select == LINECALLSELECT_ADDRESS && address != 0)
            return Err(LINEERR_INVALPARAM);
    } else {
        return Err(LINEERR_INVALPRIVSELECT);
    }
    int32_t rc = 0;
    if (!CheckBlock(id, rc))
        return rc;
    id->dwStringFormat = STRINGFORMAT_BINARY;
    // A line without a call has no data channel yet.
    if (!call || call->state != LINECALLSTATE_CONNECTED || call->fd < 0)
        return 0;
    // Four bytes of descriptor followed by the class name; sizeof counts its terminating zero.
    const uint32_t size = 4 + static_cast<uint32_t>(sizeof LINE_DEVICE_CLASS_DATAMODEM);
    id->dwNeededSize += size;
    // Succeeds with only the needed size raised. This comes before the duplication, so a first try
    // with a small block costs no descriptor.
    if (id->dwNeededSize > id->dwTotalSize)
        return 0;
    // The application gets its own descriptor and has to close it. The layer's later shutdown
    // still ends the connection for both.
    const int fd = ::fcntl(call->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return Err(LINEERR_RESOURCEUNAVAIL);
    uint8_t* out = reinterpret_cast<uint8_t*>(id) + sizeof(LINEVARSTRING);
    const uint32_t value = static_cast<uint32_t>(fd);
    // Stored lowest byte first on any machine: descriptor 300 becomes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    std::memcpy(out + 4, LINE_DEVICE_CLASS_DATAMODEM, sizeof LINE_DEVICE_CLASS_DATAMODEM);
    id->dwStringSize = size;
    id->dwStringOffset = sizeof(LINEVARSTRING);
    id->dwUsedSize += size;
    return 0;
}

// An owner open makes the line reachable through its socket. Without that privilege no file is
// touched, and several such opens of one device can exist side by side.
int32_t Open(HLINEAPP app, uint32_t device, HLINE* handle, uint32_t version, uintptr_t instance, uint32_t privileges,
             uint32_t mediaModes)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    if (!l.initialised || app != l.app)
        return Err(LINEERR_INVALAPPHANDLE);
    if (device >= l.def.lines.size())
        return Err(LINEERR_BADDEVICEID);
    if (!handle)
        return Err(LINEERR_INVALPOINTER);
    if (version != LINE_API_VERSION_1_4)
        return Err(LINEERR_INCOMPATIBLEAPIVERSION);
    const LineDef& def = l.def.lines[device];
    // Refuses a mode the line lacks: with 0x14 defined, 0x10 passes, but 0x18 leaves 0x08 over and
    // fails.
    if ((mediaModes & ~def.media) != 0)
        return Err(LINEERR_INVALPARAM);
    // insert reports true only the first time, so the first owner open of a listed number fails
    // and later ones go on. Opens without owner privilege do not use this up.
    if ((privileges & LINECALLPRIVILEGE_OWNER) && l.def.resourceUnavail.count(def.number) &&
        l.resourceUnavailUsed.insert(def.number).second)
        return Err(LINEERR_RESOURCEUNAVAIL);
    Line line;
    line.handle = l.NewHandle();
    line.device = device;
    line.instance = instance;
    line.privileges = privileges;
    if (privileges & LINECALLPRIVILEGE_OWNER) {
        int32_t rc = 0;
        if (!OpenListener(l, line, def.number, rc)) {
            l.CloseLine(line);
            return rc;
        }
        l.Wake();
    }
    l.lines[line.handle] = line;
    *handle = line.handle;
    // Only the message is sent; the line stays open in the layer until the application calls
    // Close.
    if (l.def.lineClose.count(def.number))
        l.Queue(line.handle, LINE_CLOSE, instance, 0);
    return 0;
}

// Returns a request id once the call record exists. From there on, busy, no answer and unreachable
// numbers are reported by events and not by the return value.
int32_t MakeCall(HLINE handle, HCALL* callOut, const char* destination)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Line* line = l.initialised ? FindLine(l, handle) : nullptr;
    if (!line)
        return Err(LINEERR_INVALLINEHANDLE);
    if (!callOut || !destination)
        return Err(LINEERR_INVALPOINTER);
    const std::string number = destination;
    if (!ValidNumber(number))
        return Err(LINEERR_INVALPARAM);
    Call call;
    call.handle = l.NewHandle();
    call.line = handle;
    call.device = line->device;
    call.number = number;
    const int32_t request = l.NewRequest();
    Call& c = l.calls[call.handle] = call;
    *callOut = c.handle;
    // Queued ahead of the states, so the application sees the request completed before DIALING.
    l.Queue(0, LINE_REPLY, line->instance, static_cast<uintptr_t>(request), 0);
    l.SetState(c, LINECALLSTATE_DIALING);
    if (l.def.busy.count(number)) {
        l.SetState(c, LINECALLSTATE_BUSY, LINEBUSYMODE_STATION);
        return request;
    }
    if (l.def.noAnswer.count(number)) {
        l.Disconnect(c, LINEDISCONNECTMODE_NOANSWER);
        return request;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = l.folder + "/" + number + ".line";
    // A blocking socket will do, as connecting to a listening Unix socket does not wait for
    // accept. Success only means that the line exists; its answer byte comes later.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = false;
    if (fd >= 0 && !l.folder.empty() && path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (connected) {
        c.fd = fd;
        c.phase = Phase::Ringing;
        l.SetState(c, LINECALLSTATE_PROCEEDING);
    } else {
        if (fd >= 0)
            ::close(fd);
        // An unreachable number behaves like a telephone nobody picks up: the call stays in
        // DIALING until Run finds the timer due and disconnects it.
        c.noAnswerTimer = true;
        c.noAnswerDue = Clock::now() + std::chrono::milliseconds(kNoAnswerMs);
    }
    l.Wake();
    return request;
}

int32_t Answer(HCALL handle)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Call* call = l.initialised ? FindCall(l, handle) : nullptr;
    if (!call)
        return Err(LINEERR_INVALCALLHANDLE);
    // The state alone is not enough: the phase shows that the socket is still waiting for an
    // answer.
    if (!call->inbound || call->state != LINECALLSTATE_OFFERING || call->phase != Phase::Offered)
        return Err(LINEERR_INVALCALLSTATE);
    const char answer = 'A';
    // Sent before anything changes, so if the byte cannot go out the call remains OFFERING and no
    // reply is queued.
    if (::send(call->fd, &answer, 1, MSG_NOSIGNAL) != 1) {
        // The caller hung up first: the event thread reports it.
        return Err(LINEERR_OPERATIONFAILED);
    }
    const int32_t request = l.NewRequest();
    call->phase = Phase::Connected;
    l.Queue(0, LINE_REPLY, l.InstanceOf(call->line), static_cast<uintptr_t>(request), 0);
    l.SetState(*call, LINECALLSTATE_CONNECTED);
    return request;
}

// Ends the call but keeps its record, so its status can still be read until DeallocateCall.
int32_t Drop(HCALL handle)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Call* call = l.initialised ? FindCall(l, handle) : nullptr;
    if (!call)
        return Err(LINEERR_INVALCALLHANDLE);
    if (call->state == LINECALLSTATE_IDLE)
        return Err(LINEERR_INVALCALLSTATE);
    const int32_t request = l.NewRequest();
    if (call->device < l.def.lines.size() && l.def.dropNoReply.count(l.def.lines[call->device].number))
        return request; // accepted, then never answered: the call stays up
    // The reply goes ahead of the DISCONNECTED and IDLE events that Disconnect queues.
    l.Queue(0, LINE_REPLY, l.InstanceOf(call->line), static_cast<uintptr_t>(request), 0);
    l.Disconnect(*call, LINEDISCONNECTMODE_NORMAL);
    return request;
}

// Works in any state and queues no event. If the call is still up, closing the socket is what
// hangs up on the other side.
int32_t DeallocateCall(HCALL handle)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Call* call = l.initialised ? FindCall(l, handle) : nullptr;
    if (!call)
        return Err(LINEERR_INVALCALLHANDLE);
    CloseSocket(call->fd);
    l.calls.erase(handle);
    // The event thread may be polling the closed descriptor and has to build a new set.
    l.Wake();
    return 0;
}

// Also removes the calls of the line, so their handles become invalid without a final state event.
int32_t Close(HLINE handle)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    Line* line = l.initialised ? FindLine(l, handle) : nullptr;
    if (!line)
        return Err(LINEERR_INVALLINEHANDLE);
    l.CloseLine(*line);
    l.lines.erase(handle);
    l.Wake();
    return 0;
}

// Checks its arguments and keeps no registration; enabling and disabling both succeed.
int32_t RegisterRequestRecipient(HLINEAPP app, uint32_t requestMode, uint32_t enable)
{
    Layer& l = L();
    std::lock_guard guard(l.lock);
    if (ScriptedUnavailable(l))
        return Err(LINEERR_OPERATIONUNAVAIL);
    if (!l.initialised || app != l.app)
        return Err(LINEERR_INVALAPPHANDLE);
    if (requestMode != LINEREQUESTMODE_MAKECALL || enable > 1)
        return Err(LINEERR_INVALPARAM);
    return 0;
}

} // namespace kvn::telsim
