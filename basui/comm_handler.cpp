/*
 * Keeps the state shared by connection handlers and offers a few free helpers. The handler holds
 * two compression switches, which log every setting, and a start event made of a mutex, a flag and
 * a condition variable; its two post methods refuse everything until a subclass overrides them.
 * Among the helpers, LaunchNotepadProcess calls StartEditorProcess, which gets its arguments from
 * EditorCommand and starts a detached process.
 */
#include "basui/comm_handler.h"

#include "log/trace.h"
#include "platform/process_spawn.h"
#include "platform/tcp_socket.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

// Both switches are already false; the calls are made so that the log shows the starting states.
CCommHandler::CCommHandler() : m_tCreated(std::time(nullptr))
{
    KVN_TRACE(TRACE_MASK_BASE, "CCommHandler::CCommHandler");
    SetCompressionState(false);
    SetDecompressionState(false);
}

CCommHandler::~CCommHandler()
{
    KVN_TRACE(TRACE_MASK_BASE, "CCommHandler::~CCommHandler");
}

bool CCommHandler::PostExtendedMessageToHandler(uint32_t, CAcpBuf*)
{
    return false;
}

bool CCommHandler::PostImmediateMessageToHandler(uint32_t, uintptr_t, uintptr_t)
{
    return false;
}

bool CCommHandler::SetCompressionState(bool compress)
{
    KVN_TRACE(TRACE_MASK_BASE, "CCommHandler::SetCompressionState");
    m_bCompress = compress;
    KVN_LOG(LOG_STATE, "New compression state: %d", compress ? 1 : 0);
    return true;
}

bool CCommHandler::SetDecompressionState(bool decompress)
{
    KVN_TRACE(TRACE_MASK_BASE, "CCommHandler::SetDecompressionState");
    m_bDecompress = decompress;
    KVN_LOG(LOG_STATE, "New decompression state: %d", decompress ? 1 : 0);
    return true;
}

void CCommHandler::SetStartEvent()
{
    std::lock_guard guard(m_eventMutex);
    m_bStartEvent = true;
    m_eventCv.notify_all();
}

void CCommHandler::ResetStartEvent()
{
    std::lock_guard guard(m_eventMutex);
    m_bStartEvent = false;
}

// Returns at once when the flag is set, so a timeout of 0 is a plain query. The condition is
// tested again after each wake-up, so a spurious one does not end the wait.
bool CCommHandler::WaitStartEvent(uint32_t timeoutMs)
{
    std::unique_lock guard(m_eventMutex);
    return m_eventCv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_bStartEvent; });
}

bool IsDottedDecimal(const std::string& text)
{
    KVN_TRACE(TRACE_MASK_BASE, "::IsDottedDecimal");
    if (text.empty() || text.size() >= 64 || text.find('.') == std::string::npos)
        return false;
    for (char c : text) {
        if (c != '.' && (c < '0' || c > '9'))
            return false;
    }
    // Counts runs of digits, not periods. "10..1.2.3" has the runs 10, 1, 2 and 3 and passes,
    // while "10.1.2" has three and fails.
    int parts = 0;
    bool inPart = false;
    for (char c : text) {
        if (c == '.') {
            inPart = false;
        } else if (!inPart) {
            inPart = true;
            ++parts;
        }
    }
    if (parts != 4)
        return false;
    KVN_LOG(LOG_STATE, "Hostname %s is in dotted decimal format.", text.c_str());
    return true;
}

bool MakeDottedDecimal(const std::string& hostName, std::string& address)
{
    KVN_TRACE(TRACE_MASK_BASE, "::MakeDottedDecimal");
    uint32_t value = 0;
    // An empty name is not looked up but reported as ENOENT, so it takes the same logged failure
    // path.
    const int error = hostName.empty() ? ENOENT : kvn::ResolveIPv4(hostName, &value);
    if (error != 0) {
        KVN_LOG(LOG_ERROR, "gethostbyname failed for hostname: %s, rc: %d", hostName.c_str(), error);
        return false;
    }
    address = kvn::FormatIPv4(value);
    KVN_LOG(LOG_STATE, "Returning dotted decimal address: %s, for hostname: %s", address.c_str(), hostName.c_str());
    return true;
}

bool ConvertClientType(int32_t type, std::string& text)
{
    KVN_TRACE(TRACE_MASK_BASE, "::ConvertClientType");
    static const char* const kNames[] = {nullptr, "Modem", "Serial", "TCP/IP", "Local", "Telnet"};
    // The range test guards the index and keeps the null entry 0 from being read. Type 0 leaves
    // the text alone silently; other unknown types are logged too.
    if (type >= KV_CLIENT_TYPE_MODEM && type <= KV_CLIENT_TYPE_TELNET)
        text = kNames[type];
    else if (type != KV_CLIENT_TYPE_NONE)
        KVN_LOG(LOG_TRACE, "Unknown client type value received: %d", type);
    return true;
}

std::vector<std::string> EditorCommand(const std::string& filePath)
{
    std::vector<std::string> argv;
    // VISUAL goes before EDITOR. A variable that is unset, empty or yields no words is passed
    // over, so the result has at least a program and the path.
    for (const char* variable : {"VISUAL", "EDITOR"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            argv = kvn::SplitCommandWords(value);
            if (!argv.empty())
                break;
        }
    }
    if (argv.empty())
        argv.push_back("xdg-open");
    // A path that begins with '-' must not read as an option.
    argv.push_back(!filePath.empty() && filePath[0] == '-' ? "./" + filePath : filePath);
    return argv;
}

bool LaunchNotepadProcess(const std::string& filePath)
{
    StartEditorProcess(filePath);
    return true;
}

bool StartEditorProcess(const std::string& filePath, std::string* program)
{
    KVN_TRACE(TRACE_MASK_BASE, "::LaunchNotepadProcess");
    KVN_LOG(LOG_STATE, "Notepad to be executed for log file: %s", filePath.c_str());
    int error = 0;
    const std::vector<std::string> argv = EditorCommand(filePath);
    // The path is one element of the vector, so blanks in it do not split it. argv[0] below exists
    // because EditorCommand never returns an empty vector.
    if (kvn::SpawnDetached(argv, error))
        return true;
    KVN_LOG(LOG_ERROR, "Failed to start editor %s. nLastError: %d", argv[0].c_str(), error);
    // Written only on failure; callers that do not need the name pass null.
    if (program)
        *program = argv[0];
    return false;
}
