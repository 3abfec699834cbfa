/*
 * Reads, sets and prints a serial port's settings, event mask and time-outs. GetCommState and
 * SetCommState reach a tty through two converters between termios and CommState, which share one
 * speed table and one coding of parity and stop bits. Mask and time-outs are not passed to the
 * kernel here: they sit in one process-wide map keyed by descriptor number, behind one mutex.
 * ComSetup prints the port as it stands before it stores new values. ForgetCommPort belongs with
 * the closing of a descriptor, since its number may be used again.
 */
#include "tools/mdmtst/mdmtst_comm.h"

#include "tools/mdmtst/mdmtst.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace kvn::mdmtst {

namespace {

struct PortRecord {
    uint32_t mask = 0;
    CommTimeouts timeouts;
};

struct Ports {
    std::mutex lock;
    std::map<int, PortRecord> byFd;
};

Ports& P()
{
    static Ports ports;
    return ports;
}

// Searched both ways, by speed_t and by rate, since a B constant need not equal its number of bits
// per second. A rate outside the table finds no match and cannot be set.
const struct {
    speed_t speed;
    uint32_t rate;
} kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

const char* ParityName(int parity)
{
    static const char* const kNames[] = {"NOPARITY", "ODDPARITY", "EVENPARITY", "MARKPARITY", "SPACEPARITY"};
    return parity >= 0 && parity < 5 ? kNames[parity] : nullptr;
}

const char* StopBitsName(int stopBits)
{
    static const char* const kNames[] = {"ONESTOPBIT", "ONE5STOPBITS", "TWOSTOPBITS"};
    return stopBits >= 0 && stopBits < 3 ? kNames[stopBits] : nullptr;
}

void PrintTimeouts(const CommTimeouts& t)
{
    CMdmTstOutput& out = Out();
    out.Print("  ReadIntervalTimeout         = %u", t.readInterval);
    out.Print("  ReadTotalTimeoutMultiplier  = %u", t.readTotalMultiplier);
    out.Print("  ReadTotalTimeoutConstant    = %u", t.readTotalConstant);
    out.Print("  WriteTotalTimeoutMultiplier = %u", t.writeTotalMultiplier);
    out.Print("  WriteTotalTimeoutConstant   = %u", t.writeTotalConstant);
}

} // namespace

void CommStateFromTermios(const termios& tio, CommState* state)
{
    const speed_t speed = ::cfgetospeed(&tio);
    // No match leaves baudRate as the caller had it; GetCommState clears the state first, so there
    // an unlisted speed shows as 0.
    for (const auto& s : kSpeeds)
        if (s.speed == speed)
            state->baudRate = s.rate;
    switch (tio.c_cflag & CSIZE) {
    case CS5: state->byteSize = 5; break;
    case CS6: state->byteSize = 6; break;
    case CS7: state->byteSize = 7; break;
    default: state->byteSize = 8; break;
    }
    // Mark and space parity are PARENB with CMSPAR, and PARODD tells them apart: with it the
    // result is 3, mark, without it 4, space.
    if (!(tio.c_cflag & PARENB))
        state->parity = 0;
    else if (tio.c_cflag & CMSPAR)
        state->parity = (tio.c_cflag & PARODD) ? 3 : 4;
    else
        state->parity = (tio.c_cflag & PARODD) ? 1 : 2;
    state->stopBits = (tio.c_cflag & CSTOPB) ? 2 : 0;
    // The line's end-of-file character; the event character and the abort
    // on errors are our reads' own, which use neither.
    state->eofChar = tio.c_cc[VEOF];
}

bool TermiosFromCommState(const CommState& state, termios* tio)
{
    // 0 stands for not found. The table has no rate of 0, so a state whose rate could not be read
    // is refused. The checks come before the first change, so tio is untouched on false.
    speed_t speed = 0;
    for (const auto& s : kSpeeds)
        if (s.rate == state.baudRate)
            speed = s.speed;
    // A line has no one and a half stop bits here.
    if (speed == 0 || state.byteSize < 5 || state.byteSize > 8 || !ParityName(state.parity) ||
        !StopBitsName(state.stopBits) || state.stopBits == 1)
        return false;
    ::cfmakeraw(tio);
    tio->c_cflag |= CLOCAL | CREAD;
    // The old format bits have to go first, as the new ones are only ORed in: a CS8 left in place
    // would swallow CS7.
    tio->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR | CSTOPB | CSIZE);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio->c_cflag |= kSizes[state.byteSize - 5];
    if (state.parity != 0)
        tio->c_cflag |= PARENB | (state.parity == 1 || state.parity == 3 ? PARODD : 0) |
                        (state.parity >= 3 ? CMSPAR : 0);
    if (state.stopBits == 2)
        tio->c_cflag |= CSTOPB;
    ::cfsetispeed(tio, speed);
    ::cfsetospeed(tio, speed);
    return true;
}

bool GetCommState(int fd, uint32_t lineRate, CommState* state)
{
    struct stat st {};
    // fstat only asks whether the descriptor is open, since a port that is no tty is still valid
    // here. A negative one skips the call, so its errno is set by hand.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        errno = fd < 0 ? EBADF : errno;
        return false;
    }
    *state = CommState{};
    termios tio{};
    if (!::isatty(fd) || ::tcgetattr(fd, &tio) != 0) {
        // The simulated line's channel: bytes of 8 bits, no framing.
        state->baudRate = lineRate;
        return true;
    }
    CommStateFromTermios(tio, state);
    return true;
}

bool SetCommState(int fd, const CommState& state)
{
    if (!::isatty(fd)) {
        struct stat st {};
        return fd >= 0 && ::fstat(fd, &st) == 0;
    }
    // Starting from the present settings keeps what the conversion does not touch, such as the
    // end-of-file character.
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    if (!TermiosFromCommState(state, &tio)) {
        errno = EINVAL;
        return false;
    }
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

uint32_t GetCommMask(int fd)
{
    std::lock_guard guard(P().lock);
    auto it = P().byFd.find(fd);
    return it == P().byFd.end() ? 0 : it->second.mask;
}

void SetCommMask(int fd, uint32_t mask)
{
    std::lock_guard guard(P().lock);
    P().byFd[fd].mask = mask;
}

CommTimeouts GetCommTimeouts(int fd)
{
    std::lock_guard guard(P().lock);
    auto it = P().byFd.find(fd);
    return it == P().byFd.end() ? CommTimeouts{} : it->second.timeouts;
}

void SetCommTimeouts(int fd, const CommTimeouts& timeouts)
{
    std::lock_guard guard(P().lock);
    P().byFd[fd].timeouts = timeouts;
}

// Without this a new port given the same descriptor number would start with the old one's mask and
// time-outs. Erasing an unknown number does nothing.
void ForgetCommPort(int fd)
{
    std::lock_guard guard(P().lock);
    P().byFd.erase(fd);
}

bool GetCommModemStatus(int fd, uint32_t* status)
{
    *status = 0;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    int lines = 0;
    // A tty that refuses TIOCMGET is answered like a channel, with status 0 and true. So true says
    // that the descriptor is open, not that the lines were read.
    if (!::isatty(fd) || ::ioctl(fd, TIOCMGET, &lines) != 0)
        return true;
    if (lines & TIOCM_CTS)
        *status |= kMsCtsOn;
    if (lines & TIOCM_DSR)
        *status |= kMsDsrOn;
    if (lines & TIOCM_RI)
        *status |= kMsRingOn;
    if (lines & TIOCM_CD)
        *status |= kMsRlsdOn;
    return true;
}

std::string ModemStatusNames(uint32_t status)
{
    std::string text;
    if (status & kMsCtsOn)
        text += " MS_CTS_ON";
    if (status & kMsDsrOn)
        text += " MS_DSR_ON";
    if (status & kMsRingOn)
        text += " MS_RING_ON";
    if (status & kMsRlsdOn)
        text += " MS_RLSD_ON";
    return text;
}

std::string CommEventNames(uint32_t mask)
{
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{kEvBreak, " EV_BREAK"}, {kEvCts, " EV_CTS"},       {kEvDsr, " EV_DSR"},
                  {kEvErr, " EV_ERR"},     {kEvRing, " EV_RING"},     {kEvRlsd, " EV_RLSD"},
                  {kEvRxChar, " EV_RXCHAR"}, {kEvRxFlag, " EV_RXFLAG"}, {kEvTxEmpty, " EV_TXEMPTY"}};
    std::string text;
    for (const auto& n : kNames)
        if (mask & n.bit)
            text += n.name;
    return text;
}

int MdmTstPrintCommState(int fd, const std::string& port, uint32_t lineRate)
{
    CMdmTstOutput& out = Out();
    CommState state;
    if (!GetCommState(fd, lineRate, &state)) {
        // Saved at once, as the Print below may change errno before it is reported.
        const int error = errno;
        out.Print("GetCommState failed for %s, cannot continue", port.c_str());
        MdmTstReportError("", error);
        return 1;
    }
    out.Print("COM Port Attributes.");
    out.Print("BaudRate = %u", state.baudRate);
    out.Print("ByteSize = %d", state.byteSize);
    if (const char* name = ParityName(state.parity))
        out.Print("Parity   = %s", name);
    else
        out.Print("Parity   = %d", state.parity);
    if (const char* name = StopBitsName(state.stopBits))
        out.Print("StopBits = %s", name);
    else
        out.Print("StopBits = %d", state.stopBits);
    // The default shown is whatever the map holds now: an empty list for a port never set, but the
    // first set-up's values when ComSetup runs again without ForgetCommPort.
    out.Print("Default COM Event Mask [%s]", CommEventNames(GetCommMask(fd)).c_str());
    out.Print("Default COM Timeout values:");
    PrintTimeouts(GetCommTimeouts(fd));
    out.Print("Default EofChar is 0x%x", state.eofChar);
    out.Print("Default EvtChar is 0x%x", state.evtChar);
    out.Print("Default fAbortOnError is %s", state.abortOnError ? "TRUE" : "FALSE");
    return 0;
}

bool ComSetup(int fd, const std::string& port, uint32_t lineRate)
{
    CMdmTstOutput& out = Out();
    if (MdmTstPrintCommState(fd, port, lineRate) != 0)
        return false;
    // 0xFA in all, printed in the name table's order and not by bit: EV_BREAK EV_CTS EV_DSR EV_ERR
    // EV_RLSD EV_RXFLAG.
    const uint32_t mask = kEvRxFlag | kEvCts | kEvDsr | kEvRlsd | kEvBreak | kEvErr;
    SetCommMask(fd, mask);
    out.Print("New COM Event Mask is [%s]", CommEventNames(mask).c_str());
    // The totals stay 0 from the initializers, and the store replaces the whole record, so totals
    // set earlier are lost.
    CommTimeouts timeouts;
    timeouts.readInterval = 250;
    SetCommTimeouts(fd, timeouts);
    out.Print("New Timeout values are:");
    PrintTimeouts(timeouts);
    return true;
}

} // namespace kvn::mdmtst
