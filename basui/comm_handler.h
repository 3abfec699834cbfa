#pragma once
// CCommHandler: the common base of a connection's handler at either end
// (the server's per-client handler, the client's per-server link): the
// compression switches of both directions, a start event and a lock for the
// subclass, the creation time, and the two ways other components hand
// messages to the connection's sending thread.
//
// Also the small helpers of the base library: dotted-decimal tests and host
// lookup, client connection type names, and opening a file in the editor.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class CAcpBuf;

class CCommHandler {
public:
    CCommHandler();
    virtual ~CCommHandler();

    CCommHandler(const CCommHandler&) = delete;
    CCommHandler& operator=(const CCommHandler&) = delete;

    // Hand a message object, or a header-only message, to the sending
    // thread; true when it was taken. The base takes nothing.
    virtual bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message);
    virtual bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam);

    bool SetCompressionState(bool compress);
    bool SetDecompressionState(bool decompress);
    bool GetCompressionState() const { return m_bCompress; }
    bool GetDecompressionState() const { return m_bDecompress; }

    // The start event (manual reset, not signalled at first).
    void SetStartEvent();
    void ResetStartEvent();
    bool WaitStartEvent(uint32_t timeoutMs);

    // Used by the subclasses.
    int32_t m_nState = 0;
    // Written by the receiving side, read by the sending thread.
    std::atomic<bool> m_bCompress{false};
    std::atomic<bool> m_bDecompress{false};
    uint8_t m_byFlags = 0;
    std::recursive_mutex m_lock;
    time_t m_tCreated;
    uint8_t m_byReserved[2] = {0, 0};

private:
    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    bool m_bStartEvent = false;
};

// Client connection types.
enum : int32_t {
    KV_CLIENT_TYPE_NONE = 0,
    KV_CLIENT_TYPE_MODEM = 1,
    KV_CLIENT_TYPE_SERIAL = 2,
    KV_CLIENT_TYPE_TCPIP = 3,
    KV_CLIENT_TYPE_LOCAL = 4,
    KV_CLIENT_TYPE_TELNET = 5,
};

// Digits and periods only, four non-empty parts; no range test.
bool IsDottedDecimal(const std::string& text);
// The first IPv4 address of a host name.
bool MakeDottedDecimal(const std::string& hostName, std::string& address);
// The name of a client connection type; 0 and unknown types leave text.
bool ConvertClientType(int32_t type, std::string& text);
// Opens the file in the user's editor ($VISUAL, $EDITOR, else xdg-open),
// started with an argument vector; true whether or not it started.
bool LaunchNotepadProcess(const std::string& filePath);
// The same, telling whether the editor started; when it did not, program
// names the program that could not be started.
bool StartEditorProcess(const std::string& filePath, std::string* program = nullptr);
// The argument vector LaunchNotepadProcess starts (exposed for the tests).
std::vector<std::string> EditorCommand(const std::string& filePath);
