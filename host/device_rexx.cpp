/*
 * Carries console text between a script and a host through two fixed buffers, each with its own
 * lock and event. Say fills the output buffer and Read drains it; Write fills the input buffer,
 * which Pull empties by the line and KbHit by the character. While a Pull is in progress, Write
 * also edits the line on backspace and echoes what came through Say. No method here holds both
 * locks at once: Write lets go of the input lock before it echoes.
 */
#include "host/device_rexx.h"

#include "acp/ansi_oem.h"
#include "emul2/emul_keys.h"

#include "log/trace.h"

#include <algorithm>
#include <cstring>

namespace {
// One byte of each buffer is held back for the zero kept behind the text.
constexpr size_t kMaxChars = CDeviceRexx::kBufferSize - 1;
constexpr char kBackspace = 8;
constexpr char kCr = '\r';
} // namespace

CDeviceRexx::CDeviceRexx()
    : CDevice(DEVICE_KIND_REXX), m_achFromHost(kBufferSize, 0), m_achToHost(kBufferSize, 0)
{
}

// Takes zero-terminated ANSI text and converts it to OEM; the overload with a length passes its
// bytes on unchanged.
bool CDeviceRexx::Say(const char* text)
{
    return SayBytes(text, std::strlen(text), true);
}

bool CDeviceRexx::Say(const char* data, size_t length)
{
    return SayBytes(data, length, false);
}

bool CDeviceRexx::SayBytes(const char* data, size_t length, bool convert)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceRexx::Say");
    {
        std::lock_guard<std::mutex> lock(m_outputLock);
        // Text that does not fit is dropped, and the caller still gets true.
        for (size_t i = 0; i < length && m_nLastCharFrom < kMaxChars; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            // Control characters skip the table, so CR, LF and ESC arrive as they are.
            if (convert && c >= 0x20) {
                // The one ANSI to OEM table of the server and the client.
                const unsigned char oem = AnsiToOemChar(c);
                if (oem != c)
                    KVN_LOG(LOG_STATE, "Character translated from %s to %s", kvn::emul::KeyForLog(c).c_str(),
                            kvn::emul::KeyForLog(oem).c_str());
                c = oem;
            }
            m_achFromHost[m_nLastCharFrom++] = static_cast<char>(c);
        }
        m_achFromHost[m_nLastCharFrom] = 0;
    }
    // Set after the lock is released, so a woken Read can take the lock at once.
    m_outputEvent.set();
    return true;
}

// Blocks while the buffer is empty and no condition is set. A return of 0 means that no text was
// delivered, as after a cancel or a screen request, and not that the device has ended.
size_t CDeviceRexx::Read(void* buffer, size_t length)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceRexx::Read");
    if (length == 0)
        return 0;
    std::unique_lock<std::mutex> lock(m_outputLock);
    KVN_LOG(LOG_STATE, "At entry. m_nLastCharFrom: %d  Read buffer length: %d",
            static_cast<int>(m_nLastCharFrom), static_cast<int>(length));
    if (m_nLastCharFrom == 0) {
        if (m_nCondition != 0)
            return 0;
        lock.unlock();
        m_outputEvent.wait();
        lock.lock();
        // The wait is not repeated: a wake without text has to reach the caller, or
        // CancelBlockingRead could not end the read.
        if (m_nLastCharFrom == 0)
            return 0;
    }
    // Leaves room for the closing zero. With 10 characters waiting and a length of 5, 4 are copied
    // and the other 6 move to the front for the next Read.
    size_t n = std::min(length - 1, m_nLastCharFrom);
    char* out = static_cast<char*>(buffer);
    std::memcpy(out, m_achFromHost.data(), n);
    out[n] = 0;
    std::memmove(m_achFromHost.data(), m_achFromHost.data() + n, m_nLastCharFrom - n);
    m_nLastCharFrom -= n;
    m_achFromHost[m_nLastCharFrom] = 0;
    KVN_LOG(LOG_STATE, "At exit. Last char index (i): %d  m_nLastCharFrom: %d",
            static_cast<int>(n), static_cast<int>(m_nLastCharFrom));
    // The buffer echoes what the operator typed: its length only.
    KVN_LOG(LOG_STATE, "At exit. Read Buffer length: %d", static_cast<int>(n));
    return n;
}

// Returns how many characters now wait in the input buffer, not how many of these were taken.
size_t CDeviceRexx::Write(const void* data, size_t length)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceRexx::Write");
    const char* in = static_cast<const char*>(data);
    bool crNoted = false;
    bool pulling = false;
    size_t count;
    {
        std::lock_guard<std::mutex> lock(m_inputLock);
        pulling = m_nPulling != 0;
        for (size_t i = 0; i < length && m_nToHostCount < kMaxChars; ++i) {
            char c = in[i];
            // Outside a Pull a backspace is stored like any other character. During one it removes
            // the last character, but never a CR, so a finished line stays as it is: "AB",
            // backspace, "C", CR gives the line "AC".
            if (c != kBackspace || !pulling) {
                m_achToHost[m_nToHostCount++] = c;
                if (c == kCr)
                    crNoted = true;
            } else if (m_nToHostCount > 0 && m_achToHost[m_nToHostCount - 1] != kCr) {
                --m_nToHostCount;
            }
        }
        m_achToHost[m_nToHostCount] = 0;
        count = m_nToHostCount;
        // The operator's typed characters stay out of the log: only their count.
        KVN_LOG(LOG_STATE, "Characters written to ToHost buffer, count: %d", static_cast<int>(m_nToHostCount));
    }
    if (pulling) {
        Say(in, length);
        // The echo contains only the CR, so the LF that moves to the next line is added here.
        if (crNoted)
            Say("\n", 1);
    }
    if (crNoted) {
        KVN_LOG(LOG_TRACE, "Carriage Return found in ToHost buffer.");
        m_lineEvent.set();
    }
    return count;
}

// Takes the oldest character without waiting, or returns 0 when there is none. Bytes of 0x80 and
// above come back as positive values.
int CDeviceRexx::KbHit()
{
    std::lock_guard<std::mutex> lock(m_inputLock);
    if (m_nToHostCount == 0)
        return 0;
    unsigned char c = static_cast<unsigned char>(m_achToHost[0]);
    std::memmove(m_achToHost.data(), m_achToHost.data() + 1, m_nToHostCount - 1);
    --m_nToHostCount;
    m_achToHost[m_nToHostCount] = 0;
    if (c == kCr)
        m_lineEvent.reset();
    return c;
}

// Gives the index of the first CR, or -1. The caller must hold m_inputLock; the search stops at
// the count, so old bytes behind it are not found.
long CDeviceRexx::FindCr() const
{
    const void* p = std::memchr(m_achToHost.data(), kCr, m_nToHostCount);
    return p ? static_cast<const char*>(p) - m_achToHost.data() : -1;
}

// Waits for a complete line and hands it over without its CR; false means the wait was cancelled.
// The zero is written behind up to size characters, so destination needs size + 1 bytes.
bool CDeviceRexx::Pull(char* destination, size_t size)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceRexx::Pull");
    std::unique_lock<std::mutex> lock(m_inputLock);
    // Set under the input lock, which Write also holds to read it, so each Write sees one mode for
    // all its characters.
    m_nPulling = 1;
    long cr = FindCr();
    KVN_LOG(LOG_STATE, "Before wait. m_achToHost: %x  CR position: %x",
            static_cast<unsigned>(m_nToHostCount), static_cast<unsigned>(cr));
    if (cr < 0) {
        KVN_LOG(LOG_TRACE, "CR not found in buffer.  Must wait for input.");
        // A line event left over from a line already taken wakes us without
        // a line: wait again until a line or a cancel comes.
        while (cr < 0 && !m_bPullCancelled) {
            // Write and CancelBlockingPull need this lock to deliver what the wait is for.
            lock.unlock();
            m_lineEvent.wait();
            lock.lock();
            cr = FindCr();
        }
        KVN_LOG(LOG_STATE, "Wait is over. m_achToHost: %x  CR position: %x",
                static_cast<unsigned>(m_nToHostCount), static_cast<unsigned>(cr));
    }
    // Uses up the cancel even when a line was found, in which case the line is still returned.
    m_bPullCancelled = false;
    if (cr < 0) {
        m_nPulling = 0;
        return false;
    }
    size_t line = static_cast<size_t>(cr);
    size_t n = std::min(line, size);
    std::memcpy(destination, m_achToHost.data(), n);
    destination[n] = 0;
    // Removes the whole line and its CR, even if only part fitted. For "DIR\rX" the count is 5 and
    // line is 3, so 1 character stays.
    size_t rest = m_nToHostCount - line - 1;
    std::memmove(m_achToHost.data(), m_achToHost.data() + line + 1, rest);
    m_nToHostCount = rest;
    m_achToHost[m_nToHostCount] = 0;
    m_nPulling = 0;
    return true;
}

// Wakes a blocked Read, which returns 0 if no text is waiting. While a condition bit is set, Read
// on an empty buffer returns 0 at once.
bool CDeviceRexx::ClearScreen()
{
    m_nCondition |= DEVRX_CLEAR_SCREEN;
    m_outputEvent.set();
    return true;
}

bool CDeviceRexx::NewScreenRequest()
{
    m_nCondition |= DEVRX_NEW_SCREEN_REQUEST;
    m_outputEvent.set();
    return true;
}

bool CDeviceRexx::CancelBlockingRead()
{
    m_outputEvent.set();
    return true;
}

bool CDeviceRexx::CancelBlockingPull()
{
    {
        std::lock_guard<std::mutex> lock(m_inputLock);
        // The flag is what ends the loop in Pull; the event alone would only make it look for a CR
        // and wait again.
        m_bPullCancelled = true;
    }
    m_lineEvent.set();
    return true;
}

bool CDeviceRexx::BindRexx(IRexxConsoleScript* script)
{
    m_pRexx = script;
    return true;
}

bool CDeviceRexx::DetachRexx()
{
    m_pRexx = nullptr;
    return true;
}

bool CDeviceRexx::BindEmulRexx(CDeviceRexxSession* session)
{
    m_pSession = session;
    return true;
}

size_t CDeviceRexx::GetInputCount()
{
    std::lock_guard<std::mutex> lock(m_inputLock);
    return m_nToHostCount;
}

// A negative request only asks for the current setting; others are passed to the session and
// returned. The result is -1 when no session is bound or it is shutting down.
int CDeviceRexx::AnsiSwitch(int request)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceRexx::AnsiSwitch");
    if (m_pSession == nullptr) {
        KVN_LOG(LOG_ERROR, "CEmulRexx not bound. Operation not done");
        return -1;
    }
    if (m_pSession->IsShuttingDown()) {
        KVN_LOG(LOG_ERROR, "CEmulRexx shutting down. Operation not done");
        return -1;
    }
    if (request < 0)
        return m_pSession->GetAnsiEmulation();
    m_pSession->SetAnsiEmulation(request);
    return request;
}

int CDeviceRexx::EnableAnsiEmulation() { return AnsiSwitch(1); }
int CDeviceRexx::DisableAnsiEmulation() { return AnsiSwitch(0); }
int CDeviceRexx::QueryAnsiEmulation() { return AnsiSwitch(-1); }
