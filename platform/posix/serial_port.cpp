/*
 * Drives a serial line through termios, modem-control ioctls and poll. Open takes the line
 * exclusively, puts it in raw non-blocking mode and only then stores the descriptor, so m_fd >= 0
 * is the mark of an open port that the other methods test first. Reads and writes return at once
 * with what is possible; a caller that wants to wait uses WaitReadable or WaitWritable, which
 * share Wait and can be cut short through a second descriptor.
 */
#include "platform/serial_port.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kvn {

namespace {

struct BaudEntry {
    int rate;
    speed_t code;
};

constexpr BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// Leaves code untouched when the rate is not in the table; SetSettings turns that into EINVAL.
bool BaudCode(int rate, speed_t& code)
{
    for (const BaudEntry& e : kBauds)
        if (e.rate == rate) {
            code = e.code;
            return true;
        }
    return false;
}

// A speed code outside the table reads back as 0, which BaudCode in turn refuses.
int BaudRate(speed_t code)
{
    for (const BaudEntry& e : kBauds)
        if (e.code == code)
            return e.rate;
    return 0;
}

} // namespace

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open(const std::string& path)
{
    // The old line goes first, so a failed Open leaves the port closed rather than on its former
    // line.
    Close();
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
    // becoming the process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tio{};
    // This also turns away paths that are not terminals, since tcgetattr fails on them.
    if (::tcgetattr(fd, &tio) != 0) {
        // close may overwrite errno, so the reason for the failure is kept across it.
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    // Only one holder at a time, as a COM port is opened unshared.
    if (::ioctl(fd, TIOCEXCL) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores the carrier line, so a device that does not raise it can still be used; CREAD
    // turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
    struct stat st{};
    // A character device is identified by its device number, so two paths to the same device give
    // the same id.
    if (::fstat(fd, &st) == 0)
        m_lineId = S_ISCHR(st.st_mode) ? static_cast<uint64_t>(st.st_rdev) : static_cast<uint64_t>(st.st_ino);
    m_fd = fd;
    return true;
}

void SerialPort::Close()
{
    // The exclusive mode goes with the line's last holder; clearing it here
    // would open a line another holder still has.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_lineId = 0;
}

bool SerialPort::GetSettings(SerialSettings& settings) const
{
    termios tio{};
    if (m_fd < 0 || ::tcgetattr(m_fd, &tio) != 0)
        return false;
    settings.baudRate = BaudRate(::cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
    case CS5:
        settings.byteSize = 5;
        break;
    case CS6:
        settings.byteSize = 6;
        break;
    case CS7:
        settings.byteSize = 7;
        break;
    default:
        settings.byteSize = 8;
        break;
    }
    // One and a half stop bits read back as two: SetSettings stores 1 and 2 alike as CSTOPB.
    settings.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 0;
    // Parity numbers are 0 none, 1 odd, 2 even, 3 mark and 4 space. CMSPAR makes the parity bit
    // constant, and PARODD then picks mark over space.
    if (!(tio.c_cflag & PARENB))
        settings.parity = 0;
    else if (tio.c_cflag & CMSPAR)
        settings.parity = (tio.c_cflag & PARODD) ? 3 : 4;
    else
        settings.parity = (tio.c_cflag & PARODD) ? 1 : 2;
    settings.parityCheck = (tio.c_iflag & INPCK) != 0;
    return true;
}

bool SerialPort::SetSettings(const SerialSettings& settings)
{
    termios tio{};
    if (m_fd < 0 || ::tcgetattr(m_fd, &tio) != 0)
        return false;
    speed_t code = 0;
    // Everything is checked before the line is touched, so a refused request changes nothing. The
    // byteSize range also keeps the kSizes index within 0 to 3.
    if (!BaudCode(settings.baudRate, code) || settings.byteSize < 5 || settings.byteSize > 8 ||
        settings.parity < 0 || settings.parity > 4 || settings.stopBits < 0 || settings.stopBits > 2) {
        errno = EINVAL;
        return false;
    }
    ::cfsetispeed(&tio, code);
    ::cfsetospeed(&tio, code);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | kSizes[settings.byteSize - 5];
    // One and a half stop bits exist only as the two-stop-bit setting here.
    if (settings.stopBits == 0)
        tio.c_cflag &= ~CSTOPB;
    else
        tio.c_cflag |= CSTOPB;
    // All three bits are cleared first; going from mark to even would otherwise leave PARODD and
    // CMSPAR set.
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (settings.parity) {
    case 1:
        tio.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        tio.c_cflag |= PARENB;
        break;
    case 3:
        tio.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        tio.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // Without parity there is nothing to check, so parityCheck then reads back as false.
    if (settings.parityCheck && settings.parity != 0)
        tio.c_iflag |= INPCK;
    else
        tio.c_iflag &= ~INPCK;
    return ::tcsetattr(m_fd, TCSANOW, &tio) == 0;
}

bool SerialPort::GetLines(uint32_t& lines) const
{
    int status = 0;
    if (m_fd < 0 || ::ioctl(m_fd, TIOCMGET, &status) != 0)
        return false;
    lines = 0;
    if (status & TIOCM_CTS)
        lines |= kSerialLineCts;
    if (status & TIOCM_DSR)
        lines |= kSerialLineDsr;
    if (status & TIOCM_RNG)
        lines |= kSerialLineRing;
    if (status & TIOCM_CAR)
        lines |= kSerialLineRlsd;
    return true;
}

bool SerialPort::SetDtr(bool on)
{
    // TIOCMBIS and TIOCMBIC change only the bits passed, so RTS keeps its level.
    int bit = TIOCM_DTR;
    return m_fd >= 0 && ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool SerialPort::SetRts(bool on)
{
    int bit = TIOCM_RTS;
    return m_fd >= 0 && ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool SerialPort::SetBreak(bool on)
{
    return m_fd >= 0 && ::ioctl(m_fd, on ? TIOCSBRK : TIOCCBRK) == 0;
}

int SerialPort::InputBytes() const
{
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

int SerialPort::OutputBytes() const
{
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, TIOCOUTQ, &n) != 0)
        return 0;
    return n;
}

bool SerialPort::Purge()
{
    return m_fd >= 0 && ::tcflush(m_fd, TCIOFLUSH) == 0;
}

ssize_t SerialPort::ReadSome(void* buffer, size_t count)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::read(m_fd, buffer, count);
}

ssize_t SerialPort::WriteSome(const void* data, size_t count)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::write(m_fd, data, count);
}

SerialPort::WaitResult SerialPort::WaitReadable(int wakeFd, int timeoutMs) const
{
    return Wait(POLLIN, wakeFd, timeoutMs);
}

SerialPort::WaitResult SerialPort::WaitWritable(int wakeFd, int timeoutMs) const
{
    return Wait(POLLOUT, wakeFd, timeoutMs);
}

SerialPort::WaitResult SerialPort::Wait(short events, int wakeFd, int timeoutMs) const
{
    // poll skips a negative descriptor, so a wakeFd of -1 means no wake-up source. Hang-up and
    // error are reported without being asked for.
    pollfd p[2] = {{wakeFd, POLLIN, 0}, {m_fd, events, 0}};
    for (;;) {
        const int n = ::poll(p, 2, timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Error;
        }
        if (n == 0)
            return WaitResult::TimedOut;
        // The wake-up is looked at first, so a line with steady traffic cannot hold it back.
        if (p[0].revents & POLLIN)
            return WaitResult::Woken;
        // A hung-up line stays readable (its reads fail): the hang-up wins.
        if (p[1].revents & (POLLHUP | POLLERR))
            return WaitResult::HungUp;
        if (p[1].revents & events)
            return WaitResult::Ready;
        if (p[1].revents & POLLNVAL)
            return WaitResult::Error;
        return WaitResult::TimedOut;
    }
}

} // namespace kvn
