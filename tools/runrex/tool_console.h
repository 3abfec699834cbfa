#pragma once
// The console frame the network tools (KvRunRex, KvSend) share: messages by
// level on standard output and in an optional log file of the current
// folder, the socket operations with their messages, and the end of the
// process by exactly one thread.
#include "platform/tcp_socket.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kvn::tools {

enum class MsgLevel { Normal = 0, Error = 3 };

// The level a -loglevel value gives: 0 none, 1 errors, anything else all.
int LogLevelFromValue(long value);

// The first 24 characters of the standard date text of t in local time
// ("Tue Dec 15 14:40:44 2026").
std::string LogDatePrefix(std::time_t t);

// The text that names a failed host lookup by getaddrinfo's error.
const char* HostLookupText(int eaiError);

// Splits "host:port" at its first colon. False when the port is not a
// decimal number from 1 to 65535; a host without a colon keeps *port.
bool SplitHostPort(const std::string& arg, std::string* host, int* port);

// Reads a whole decimal number (an optional sign, digits only); false for
// anything else or a value beyond a long.
bool ParseDecimal(std::string_view text, long* value);

class CToolConsole {
public:
    using Clock = std::function<std::time_t()>;

    explicit CToolConsole(std::string logFileName, Clock clock = nullptr);

    // ToolLogMessage: formats, prints by level and switches, logs by level.
    void LogMessage(MsgLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The same for a text taken as it stands (never as a format).
    void LogText(MsgLevel level, std::string_view text);
    // ToolWriteLogFile: appends one log line (date prefix, text, a blank);
    // nothing at log level 0.
    void WriteLogFile(std::string_view text);
    // Debug output on standard output, unconditionally.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const std::string& LogFileName() const { return m_logFileName; }

    bool m_bDebug = false;
    bool m_bSilent = false;
    int m_nLogLevel = 0;

private:
    std::string m_logFileName;
    Clock m_clock;
};

// The tool's one TCP connection.
class CToolSocket {
public:
    // ToolOpenSocket: "Cannot open socket" when none can be made.
    bool Open(CToolConsole& console);
    // ToolConnect: resolves the host (a dotted address as it stands) and
    // connects. A lookup failure prints its text and the host; a refused
    // or failed connect prints "Failed to connect to %s port %i rc=%i".
    bool Connect(CToolConsole& console, const std::string& host, int port);
    // ToolSend: every byte in one call; "Failed to send message rc=%i".
    bool Send(CToolConsole& console, const void* data, size_t count, size_t* sent);
    // ToolReceive: one whole peer record (its 20-byte header, then the data
    // length it announces) into buffer, which holds capacity bytes and keeps
    // one spare for a terminating zero. The bytes received; 0 with *error
    // set when it failed (0 for a closed connection).
    size_t ReceiveRecord(uint8_t* buffer, size_t capacity, int* error);
    // ToolCloseSocket.
    void Close();

private:
    TcpSocket m_socket;
    bool m_bOpen = false;
};

// Ends the process with code after flushing standard output. Only the first
// caller ends it; any later caller waits for the end.
[[noreturn]] void EndProcess(int code);

// Runs worker on a thread of its own, which ends the process itself when
// it returns (with its result); the calling thread waits at most timeoutMs
// (-1 without limit). Returns only when the wait timed out.
void RunWorker(std::function<int()> worker, int timeoutMs);

} // namespace kvn::tools
