// The alarm command sender. Plain POSIX sockets and stdio: the module is
// linked into nothing of the system's and writes no log but its own trace
// file. Every command keeps its state on the stack, so commands may run on
// several threads at once.
#include "alarm/kvalarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Set by alarm_init; until then the command entry points return KVALARM_ERR_NOT_INIT without
// connecting.
std::atomic<bool> s_started{false};
// The limit for a single wait, not for a whole command: at 30000, the connect, the greeting and
// each reply may take up to 30 seconds apiece.
std::atomic<int> s_timeoutMs{30000};

// A relative name, so the file is created in the current directory of the calling process.
constexpr char kTraceFile[] = "KvAlarm.Log";
constexpr int kDelayMs = 100;
constexpr size_t kTraceShortMax = 2048; // shorter replies are traced on one line

// The local date and time as the C library's ctime gives it, without its
// line end ("Tue Dec 15 05:36:59 2026").
void TimeText(char (&out)[32])
{
    // Fixed English names keep the lines the same in every locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = ::time(nullptr);
    struct tm tm{};
    ::localtime_r(&now, &tm);
    std::snprintf(out, sizeof out, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm.tm_wday % 7],
                  kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
}

// One trace line: the time, a blank, the text, " \n".
__attribute__((format(printf, 2, 3))) void Trace(int flags, const char* format, ...)
{
    if ((flags & KVALARM_TRACE_FILE) == 0)
        return;
    // Leaves 512 characters beyond the longest command text for the words around it; anything
    // longer is cut by vsnprintf.
    char text[KVALARM_TEXT_MAX + 512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char when[32];
    TimeText(when);
    // Opened and closed for each line, so no handle is kept between calls. If it cannot be opened
    // the line is dropped and the command goes on.
    FILE* file = std::fopen(kTraceFile, "a");
    if (!file)
        return;
    std::fprintf(file, "%s %s \n", when, text);
    std::fclose(file);
}

void Sleep100()
{
    struct timespec delay{0, kDelayMs * 1000000L};
    // When a signal interrupts it, nanosleep stores the time left in delay, so the next round
    // sleeps only the remainder.
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// Waits until the socket is ready for events; false on a time-out or error.
bool WaitReady(int fd, short events)
{
    struct pollfd pfd{fd, events, 0};
    for (;;) {
        // An interrupted poll starts again with the full time limit. A positive result may also
        // mean an error or hang-up on the socket, which the caller's next socket call then
        // reports.
        const int n = ::poll(&pfd, 1, s_timeoutMs.load());
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// One read of at most max bytes within the time limit; -1 on failure.
ssize_t ReceiveOnce(int fd, char* buffer, size_t max)
{
    if (!WaitReady(fd, POLLIN))
        return -1;
    for (;;) {
        // Returns 0 when the peer has closed the connection; the callers take that as an empty
        // text, not as a failure.
        const ssize_t n = ::recv(fd, buffer, max, 0);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

const char* LookupErrorText(int error)
{
    switch (error) {
    case EAI_NONAME:
        return "Unknown host:";
    case EAI_AGAIN:
        return "No response from host:";
    case EAI_FAIL:
        return "Error calling host:";
#ifdef EAI_NODATA
    // Not every C library defines this code, hence the condition.
    case EAI_NODATA:
        return "No internet address for:";
#endif
    default:
        return "Cannot find host:";
    }
}

// Resolves, connects and reads the greeting. The connected socket, or an
// error (negative) with nothing left open.
int ConnectHost(int flags, const char* host, int32_t port)
{
    if (port <= 0)
        port = KVALARM_DEFAULT_PORT;
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A dotted address is used directly and needs no name lookup; only other texts go to
    // getaddrinfo.
    if (!host || ::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        struct addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* found = nullptr;
        // A null or empty host counts as unknown without asking the resolver, so past this block
        // host is never null.
        const int error = host && *host ? ::getaddrinfo(host, nullptr, &hints, &found) : EAI_NONAME;
        if (error != 0 || !found) {
            if (found)
                ::freeaddrinfo(found);
            Trace(flags, "Call host error: %s %s", LookupErrorText(error), host ? host : "");
            return KVALARM_ERR_HOST;
        }
        // The AF_INET hint is what makes this cast valid. Only the first address found is tried.
        addr.sin_addr = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }

    // Non-blocking, so that connect returns at once with EINPROGRESS and WaitReady can bound the
    // wait with the time limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Trace(flags, "Call host error: Cannot open socket rc=%i", errno);
        return KVALARM_ERR_SOCKET;
    }
    Trace(flags, "Calling %s %i...", host, port);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            Trace(flags, "Connect error rc=%i", errno);
            ::close(fd);
            return KVALARM_ERR_CONNECT;
        }
        if (!WaitReady(fd, POLLOUT)) {
            Trace(flags, "Connect timed out");
            ::close(fd);
            return KVALARM_ERR_RECEIVE;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            Trace(flags, "Connect error rc=%i", error);
            ::close(fd);
            return KVALARM_ERR_CONNECT;
        }
    }
    // Blocking from here on; every read waits through poll first.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Trace(flags, "Connected to %s port %i", host, port);

    // ReceiveOnce takes just what has arrived, so the pause gives a text sent in several pieces
    // time to come in.
    Sleep100();
    // One byte more than is ever read, and zeroed, so the greeting always ends in a zero byte for
    // the trace.
    char greeting[KVALARM_GREETING_MAX + 1] = {};
    const ssize_t n = ReceiveOnce(fd, greeting, KVALARM_GREETING_MAX);
    if (n < 0) {
        Trace(flags, "read error rc=%i\n", errno);
        ::close(fd);
        return KVALARM_ERR_RECEIVE;
    }
    Trace(flags, "received data: %s\n", greeting);
    return fd;
}

// Sends one text and reads its reply into reply (when given). 0, or an
// error with the socket closed.
int SendText(int flags, int fd, const char* text, char* reply)
{
    // One buffer per thread, so commands running at once do not mix their texts. It keeps its
    // content between calls and is therefore cleared first.
    static thread_local char buffer[KVALARM_TEXT_MAX + 1];
    std::memset(buffer, 0, sizeof buffer);
    std::strncpy(buffer, text, KVALARM_TEXT_MAX);
    Trace(flags, "Sending:\n\n%s", buffer);

    const size_t length = std::strlen(buffer);
    size_t sent = 0;
    // send may accept only part of the text, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the host process.
    while (sent < length) {
        const ssize_t n = ::send(fd, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    // An empty text is an error as well: nothing was sent, so no reply is waited for.
    if (length == 0 || sent < length) {
        Trace(flags, "receive error rc=%i\n", errno);
        ::close(fd);
        return KVALARM_ERR_SEND;
    }

    Sleep100();
    static thread_local char received[KVALARM_REPLY_MAX + 1];
    std::memset(received, 0, sizeof received);
    const ssize_t n = ReceiveOnce(fd, received, KVALARM_REPLY_MAX);
    if (n < 0) {
        Trace(flags, "receive error rc=%i\n", errno);
        ::close(fd);
        return KVALARM_ERR_RECEIVE;
    }
    // Trace would cut a long reply to its own buffer, so from kTraceShortMax characters on the
    // reply is written straight to the file.
    if (std::strlen(received) < kTraceShortMax) {
        Trace(flags, "received data: %s\n", received);
    } else if (flags & KVALARM_TRACE_FILE) {
        Trace(flags, "received data:\n");
        FILE* file = std::fopen(kTraceFile, "a");
        if (file) {
            std::fprintf(file, "%s \n", received);
            std::fclose(file);
        }
    }
    // The caller's buffer needs room for KVALARM_REPLY_MAX characters and the end byte. A zero
    // byte within the reply ends the copy.
    if (reply)
        std::memcpy(reply, received, std::strlen(received) + 1);
    return 0;
}

void CloseSocket(int flags, int fd)
{
    ::close(fd);
    Trace(flags, "Socket closed");
}

bool TextFits(const char* text)
{
    // Looks at one character past the limit at most, enough to tell "too long" without reading to
    // the end of the text.
    return text && ::strnlen(text, KVALARM_TEXT_MAX + 1) <= KVALARM_TEXT_MAX;
}

int32_t Command(int32_t flags, const char* host, int32_t port, const char* text, char* reply)
{
    if (!TextFits(text)) {
        Trace(flags, "Text refused: longer than %i characters", KVALARM_TEXT_MAX);
        return KVALARM_ERR_SEND;
    }
    const int fd = ConnectHost(flags, host, port);
    if (fd < 0)
        return fd;
    // On an error SendText has already closed the socket. Closing it again here could hit a
    // descriptor that another thread has just been given.
    const int rc = SendText(flags, fd, text, reply);
    if (rc != 0)
        return rc;
    CloseSocket(flags, fd);
    return 0;
}

// Picks the -Channel and -Send parts out of one line and sends each as its own command over one
// connection. "-Channel 5 -Send hello" becomes "setchannel 5 " (the blank before -Send stays) and
// then "send hello". The channel goes first wherever it stands in the line. With neither part, the
// call connects, reads the greeting, closes and returns 0.
int32_t CommandScan(int32_t flags, const char* host, int32_t port, const char* text)
{
    if (!TextFits(text)) {
        Trace(flags, "Text refused: longer than %i characters", KVALARM_TEXT_MAX);
        return KVALARM_ERR_SEND;
    }
    const int fd = ConnectHost(flags, host, port);
    if (fd < 0)
        return fd;
    char scan[KVALARM_SCAN_MAX + 1] = {};
    // Text beyond KVALARM_SCAN_MAX is ignored; the zeroed extra byte ends the copy.
    std::strncpy(scan, text, KVALARM_SCAN_MAX);
    // The command words are at most two characters longer than the options they replace, so the 32
    // spare bytes suffice.
    static thread_local char command[KVALARM_SCAN_MAX + 32];

    static constexpr char kChannel[] = "-Channel ";
    static constexpr char kSend[] = "-Send ";
    if (const char* channel = std::strstr(scan, kChannel)) {
        channel += sizeof kChannel - 1;
        const char* end = std::strstr(channel, "-Send");
        const size_t length = end ? static_cast<size_t>(end - channel) : std::strlen(channel);
        std::snprintf(command, sizeof command, "setchannel %.*s", static_cast<int>(length), channel);
        const int rc = SendText(flags, fd, command, nullptr);
        if (rc != 0)
            return rc;
    }
    if (const char* message = std::strstr(scan, kSend)) {
        std::snprintf(command, sizeof command, "send %s", message + sizeof kSend - 1);
        const int rc = SendText(flags, fd, command, nullptr);
        if (rc != 0)
            return rc;
    }
    CloseSocket(flags, fd);
    return 0;
}

} // namespace

// C linkage keeps the plain names for lookup at run time, and the attribute exports them even when
// the build hides symbols by default.
#define KVALARM_EXPORT extern "C" __attribute__((visibility("default")))

KVALARM_EXPORT int32_t alarm_version(void)
{
    return KVALARM_VERSION;
}

KVALARM_EXPORT int32_t alarm_init(int32_t flags)
{
    Trace(flags, "KvAlarm DLL init called version=%i", KVALARM_VERSION);
    s_started.store(true);
    return 0;
}

KVALARM_EXPORT int32_t alarm_exit(int32_t flags)
{
    Trace(flags, "KvAlarm DLL init exit");
    return 0;
}

KVALARM_EXPORT int32_t alarm_cmd(int32_t flags, const char* host, int32_t port, const char* text)
{
    if (!s_started.load())
        return KVALARM_ERR_NOT_INIT;
    Trace(flags, "KvAlarm DLL invoked (Cmd).\n\n type = %i\n host = %s\n port = %i\n text = %s", flags,
          host ? host : "", port, text ? text : "");
    return Command(flags, host, port, text, nullptr);
}

// When reply is given, it ends up holding either the server's answer or the error code as decimal
// text, matching the return value. It is written even when the call fails early, so it must be a
// valid buffer each time.
KVALARM_EXPORT int32_t alarm_cmdEx(int32_t flags, const char* host, int32_t port, const char* text, char* reply)
{
    if (!reply)
        return KVALARM_ERR_SEND;
    std::strcpy(reply, "KvAlarm CmdEx Init");
    if (!s_started.load()) {
        std::strcpy(reply, "-10");
        return KVALARM_ERR_NOT_INIT;
    }
    Trace(flags, "KvAlarm DLL invoked (cmdEx) .\n\n type = %i\n host = %s\n port = %i\n text = %s", flags,
          host ? host : "", port, text ? text : "");
    const int32_t rc = Command(flags, host, port, text, reply);
    if (rc != 0) {
        // The longest 32-bit value, "-2147483648", takes 12 bytes with its end byte and fits in
        // the 16.
        std::snprintf(reply, 16, "%d", rc);
        Trace(flags, "Error on connect_host: %s", reply);
    }
    return rc;
}

KVALARM_EXPORT int32_t alarm_cmdScan(int32_t flags, const char* host, int32_t port, const char* text)
{
    if (!s_started.load())
        return KVALARM_ERR_NOT_INIT;
    Trace(flags, "KvAlarm DLL invoked (cmdScan).\n\n type = %i\n host = %s\n port = %i\n text = %s", flags,
          host ? host : "", port, text ? text : "");
    return CommandScan(flags, host, port, text);
}

// Takes effect from the next wait, also in commands already running. As poll defines it, 0 does
// not wait at all and a negative value waits without limit.
void kvn::alarm::SetTimeoutMs(int milliseconds)
{
    s_timeoutMs.store(milliseconds);
}

// Puts the module back to its state before alarm_init; a changed time limit stays.
void kvn::alarm::ResetForTest()
{
    s_started.store(false);
}
