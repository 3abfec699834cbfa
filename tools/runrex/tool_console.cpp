/*
 * Prints and logs a tool's messages, drives its single TCP connection and ends its process.
 * LogMessage formats its arguments into one string and hands it to LogText, which decides
 * separately about standard output and the log file. The socket methods that open, connect and
 * send report their own failures through the console, while ReceiveRecord returns the error to its
 * caller. A socket has to be opened before it is connected and used. RunWorker moves the work to a
 * second thread, whose result ends the process through EndProcess, while the calling thread keeps
 * the time limit.
 */
#include "tools/runrex/tool_console.h"

#include "peer/peer_record.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kvn::tools {

namespace {

constexpr int kConnectTimeoutMs = 30000;

std::string Format(const char* format, va_list args)
{
    // The first vsnprintf only measures, but it uses up its argument list, so it gets a copy. For
    // "ab" it returns 2, the buffer takes 3 bytes for the terminating zero, and the resize goes
    // back to 2.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0)
        return {};
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

// getaddrinfo's error for a host name; 0 with the first IPv4 address.
int Resolve(const std::string& host, uint32_t* address)
{
    if (ParseIPv4(host, address))
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // An empty list without an error becomes EAI_NONAME, so a result of 0 always comes with an
    // address.
    if (rc != 0 || list == nullptr) {
        if (list)
            ::freeaddrinfo(list);
        return rc != 0 ? rc : EAI_NONAME;
    }
    *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return 0;
}

} // namespace

int LogLevelFromValue(long value)
{
    return value == 0 ? 0 : value == 1 ? 1 : 2;
}

std::string LogDatePrefix(std::time_t t)
{
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    // The standard date text: "Www Mmm dd hh:mm:ss yyyy".
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    std::string out(text);
    // %e fills a one-digit day with a blank; the resize then guarantees the fixed width whatever
    // the names or the year look like.
    out.resize(24, ' ');
    return out;
}

const char* HostLookupText(int eaiError)
{
    switch (eaiError) {
    case EAI_NONAME:
        return "Unknown host:";
    case EAI_AGAIN:
        return "No response from host:";
    case EAI_FAIL:
        return "Error calling host:";
#ifdef EAI_NODATA
    case EAI_NODATA:
        return "No internet address for:";
#endif
    default:
        return "Cannot find host:";
    }
}

bool ParseDecimal(std::string_view text, long* value)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i == text.size())
        return false;
    long result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With a limit of 127, 12
        // followed by 7 passes because 12 is not above 120 / 10, while 12 followed by 8 fails
        // because 12 is above 119 / 10 = 11.
        if (result > (LONG_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = negative ? -result : result;
    return true;
}

bool SplitHostPort(const std::string& arg, std::string* host, int* port)
{
    const size_t colon = arg.find(':');
    // The port is left alone here, so the caller has to store its default before the call.
    if (colon == std::string::npos) {
        *host = arg;
        return true;
    }
    long value = 0;
    // Both outputs are written only after this check, so a refused argument changes neither.
    // "h:1:2" is refused because its port text is "1:2".
    if (!ParseDecimal(std::string_view(arg).substr(colon + 1), &value) || value < 1 || value > 65535)
        return false;
    *host = arg.substr(0, colon);
    *port = static_cast<int>(value);
    return true;
}

CToolConsole::CToolConsole(std::string logFileName, Clock clock)
    : m_logFileName(std::move(logFileName)), m_clock(std::move(clock))
{
    // Calling an empty std::function would throw, so a missing clock is replaced by the system
    // time.
    if (!m_clock)
        m_clock = [] { return std::time(nullptr); };
}

void CToolConsole::LogMessage(MsgLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    LogText(level, text);
}

void CToolConsole::LogText(MsgLevel level, std::string_view text)
{
    // Silence hides normal messages but never errors, and it has no effect on the log below.
    if (level == MsgLevel::Error || !m_bSilent) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if ((level == MsgLevel::Error && m_nLogLevel >= 1) || m_nLogLevel >= 2)
        WriteLogFile(text);
}

void CToolConsole::WriteLogFile(std::string_view text)
{
    if (m_nLogLevel == 0)
        return;
    // The file is opened and closed for each line, so no line is left in a buffer when the process
    // ends through _exit. If it cannot be opened, the line is dropped and the tool goes on.
    std::FILE* file = std::fopen(m_logFileName.c_str(), "a");
    if (!file)
        return;
    const std::string prefix = LogDatePrefix(m_clock());
    std::fprintf(file, "%s %.*s \n", prefix.c_str(), static_cast<int>(text.size()), text.data());
    std::fclose(file);
}

void CToolConsole::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

bool CToolSocket::Open(CToolConsole& console)
{
    if (m_socket.Create() != 0) {
        console.LogMessage(MsgLevel::Error, "Cannot open socket");
        return false;
    }
    m_bOpen = true;
    return true;
}

bool CToolSocket::Connect(CToolConsole& console, const std::string& host, int port)
{
    uint32_t address = 0;
    if (const int rc = Resolve(host, &address); rc != 0) {
        console.LogMessage(MsgLevel::Error, "%s %s", HostLookupText(rc), host.c_str());
        return false;
    }
    if (const int rc = m_socket.Connect(address, port, kConnectTimeoutMs); rc != 0) {
        console.LogMessage(MsgLevel::Error, "Failed to connect to %s port %i rc=%i", host.c_str(),
                           static_cast<int>(static_cast<int16_t>(port)), rc);
        return false;
    }
    return true;
}

bool CToolSocket::Send(CToolConsole& console, const void* data, size_t count, size_t* sent)
{
    const IoResult result = m_socket.SendAll(data, count, -1);
    // Stored before the error check, so the caller gets the count after a failed send too.
    if (sent)
        *sent = result.bytes;
    if (result.error != 0) {
        console.LogMessage(MsgLevel::Error, "Failed to send message rc=%i", result.error);
        return false;
    }
    return true;
}

size_t CToolSocket::ReceiveRecord(uint8_t* buffer, size_t capacity, int* error)
{
    *error = 0;
    auto fill = [&](size_t from, size_t to) -> bool {
        // One receive may bring only part of what is asked for, so reading goes on until the range
        // is full. A connection closed in the middle of a record gives 0 with *error 0, the same
        // as one closed before it.
        while (from < to) {
            const IoResult r = m_socket.Receive(buffer + from, to - from);
            if (r.error != 0 || r.bytes == 0) {
                *error = r.error;
                return false;
            }
            from += r.bytes;
        }
        return true;
    };
    if (capacity <= peer::kHeaderSize || !fill(0, peer::kHeaderSize))
        return 0;
    // The length comes from the other side and is checked against the buffer before any data is
    // read. After EMSGSIZE the data is still unread, so the next call would not start at a header.
    const size_t length = peer::HeaderDataLength(std::span<const uint8_t>(buffer, peer::kHeaderSize));
    // One byte stays free for the terminating zero.
    if (peer::kHeaderSize + length > capacity - 1) {
        *error = EMSGSIZE;
        return 0;
    }
    if (!fill(peer::kHeaderSize, peer::kHeaderSize + length))
        return 0;
    buffer[peer::kHeaderSize + length] = 0;
    return peer::kHeaderSize + length;
}

void CToolSocket::Close()
{
    // The flag makes a second call harmless.
    if (m_bOpen)
        m_socket.Close();
    m_bOpen = false;
}

void EndProcess(int code)
{
    static std::mutex s_ending;
    s_ending.lock(); // never released: the process ends under it
    // _exit does not flush the standard streams, so buffered output would be lost without these
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void RunWorker(std::function<int()> worker, int timeoutMs)
{
    // The worker ends the process; the waiting thread only learns that it
    // finished, so nothing it holds is freed while the worker runs.
    std::thread([worker = std::move(worker)] { EndProcess(worker()); }).detach();
    // Only a hint that lets the worker start first; nothing depends on it.
    std::this_thread::yield();
    static std::mutex s_never;
    static std::condition_variable s_cv;
    std::unique_lock lock(s_never);
    // Nobody notifies the condition, and the predicate that stays false sends a spurious wakeup
    // back to waiting. Only the time limit can end the wait.
    if (timeoutMs < 0) {
        s_cv.wait(lock, [] { return false; });
        return;
    }
    s_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return false; });
}

} // namespace kvn::tools
