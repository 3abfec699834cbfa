#pragma once
// SerialPort: one serial line (a tty or a pseudo-terminal) opened for reading
// and writing without becoming the caller's controlling terminal, exclusive,
// in raw mode with the modem's local lines ignored. Reads and writes never
// block; WaitReadable and WaitWritable wait on the line and a wake-up
// descriptor together. Failures return false or -1 with errno set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kvn {

// Input control lines, as the serial library reports them.
enum : uint32_t {
    kSerialLineCts = 0x10,
    kSerialLineDsr = 0x20,
    kSerialLineRing = 0x40,
    kSerialLineRlsd = 0x80,
};

// Line settings in the numbering the serial library reports: stop bits 0 one,
// 1 one and a half, 2 two; parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
struct SerialSettings {
    int baudRate = 9600;
    int byteSize = 8;
    int stopBits = 0;
    int parity = 0;
    bool parityCheck = false;
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // What names the opened line (the device number of a terminal), so two
    // paths of one line can be told apart from two lines.
    uint64_t LineId() const { return m_lineId; }

    bool GetSettings(SerialSettings& settings) const;
    // False for a rate or format the line does not take (nothing changes).
    bool SetSettings(const SerialSettings& settings);
    // The input control lines; false when the line has none (a
    // pseudo-terminal).
    bool GetLines(uint32_t& lines) const;
    bool SetDtr(bool on);
    bool SetRts(bool on);
    bool SetBreak(bool on);
    int InputBytes() const;
    int OutputBytes() const;
    bool Purge();
    ssize_t ReadSome(void* buffer, size_t count);
    ssize_t WriteSome(const void* data, size_t count);

    enum class WaitResult { Ready, Woken, TimedOut, HungUp, Error };
    // Waits until the line is readable (writable), hangs up, wakeFd becomes
    // readable (a wake-up wins) or the time passes (timeoutMs < 0: none).
    WaitResult WaitReadable(int wakeFd, int timeoutMs) const;
    WaitResult WaitWritable(int wakeFd, int timeoutMs) const;

private:
    WaitResult Wait(short events, int wakeFd, int timeoutMs) const;

    int m_fd = -1;
    uint64_t m_lineId = 0;
};

} // namespace kvn
