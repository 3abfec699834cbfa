#pragma once
// The COM port of the link test and of the AT documentation as this program
// keeps it: the line's settings (termios on a tty; on the simulated line
// layer's socket, the rate the line reports with 8 data bits, no parity and
// one stop bit), and the event mask, time-outs, event character and
// abort-on-error switch that our own reads and writes keep per port, since
// Linux keeps none of them on a descriptor.
#include <cstdint>
#include <string>

struct termios;

namespace kvn::mdmtst {

// COM events, as the event mask names them.
enum : uint32_t {
    kEvRxChar = 0x1,
    kEvRxFlag = 0x2,
    kEvTxEmpty = 0x4,
    kEvCts = 0x8,
    kEvDsr = 0x10,
    kEvRlsd = 0x20,
    kEvBreak = 0x40,
    kEvErr = 0x80,
    kEvRing = 0x100,
};

// Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space. Stop bits: 0 one, 1 one
// and a half, 2 two.
struct CommState {
    uint32_t baudRate = 0;
    int byteSize = 8;
    int parity = 0;
    int stopBits = 0;
    uint8_t eofChar = 0;
    uint8_t evtChar = 0;
    bool abortOnError = false;
};

struct CommTimeouts {
    uint32_t readInterval = 0;
    uint32_t readTotalMultiplier = 0;
    uint32_t readTotalConstant = 0;
    uint32_t writeTotalMultiplier = 0;
    uint32_t writeTotalConstant = 0;
};

// A tty's settings as the state names them, and back (raw, local lines);
// false for a rate or format a line cannot take.
void CommStateFromTermios(const termios& tio, CommState* state);
bool TermiosFromCommState(const CommState& state, termios* tio);
// The port's settings; lineRate is the rate of a port that is no tty.
// False with errno set when the descriptor is not open.
bool GetCommState(int fd, uint32_t lineRate, CommState* state);
// A tty takes rate, byte size, parity and stop bits (raw, local lines);
// another port keeps what the line gives. False with errno set.
bool SetCommState(int fd, const CommState& state);
uint32_t GetCommMask(int fd);
void SetCommMask(int fd, uint32_t mask);
CommTimeouts GetCommTimeouts(int fd);
void SetCommTimeouts(int fd, const CommTimeouts& timeouts);
// What the port kept goes with its descriptor.
void ForgetCommPort(int fd);

// Modem status lines.
enum : uint32_t {
    kMsCtsOn = 0x10,
    kMsDsrOn = 0x20,
    kMsRingOn = 0x40,
    kMsRlsdOn = 0x80,
};
// The status lines of a tty; a channel that is no tty has none (its far
// end is there or not). False when the descriptor is not open.
bool GetCommModemStatus(int fd, uint32_t* status);
// " MS_CTS_ON MS_DSR_ON ..." of a status.
std::string ModemStatusNames(uint32_t status);

// " EV_BREAK EV_CTS ..." of a mask.
std::string CommEventNames(uint32_t mask);

// MdmTstPrintCommState: the port's settings, event mask, time-outs and
// characters printed and traced; 0, or 1 when the state cannot be read.
int MdmTstPrintCommState(int fd, const std::string& port, uint32_t lineRate);

// The set-up of a COM port before its use: its state printed, the event
// mask and the 250-ms character gap set and printed. False when it cannot
// go on (reported).
bool ComSetup(int fd, const std::string& port, uint32_t lineRate);

} // namespace kvn::mdmtst
