/*
 * Plays the host side of a TN3270E session on loopback, for one client, with waits for input
 * bounded by poll. The constructor only opens the listening socket; m_conn exists after
 * AcceptAndNegotiate has accepted, so that call comes before records are sent or received.
 * Received bytes go through Fill into m_in, and negotiation and ReceiveRecord both take complete
 * units off its front and leave the rest for the next call. Outgoing bytes go through SendRaw,
 * records after Frame has added the header, the doubling and the end mark.
 */
#include "3270df/tn3270_test_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kSb = 0xFA;
constexpr uint8_t kSe = 0xF0;
constexpr uint8_t kWill = 0xFB;
constexpr uint8_t kWont = 0xFC;
constexpr uint8_t kDo = 0xFD;
constexpr uint8_t kDont = 0xFE;
constexpr uint8_t kEor = 0xEF;
constexpr uint8_t kTn3270e = 0x28;
enum : uint8_t {
    kConnect = 0x01,
    kDeviceType = 0x02,
    kFunctions = 0x03,
    kIs = 0x04,
    kRequest = 0x07,
    kSend = 0x08,
};

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever"; a passed deadline must
// instead make poll return at once.
int Remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

// Any failing step returns with m_port still 0, which is how callers see the failure. A socket
// already opened stays in m_listen for the destructor to close.
CTn3270TestHost::CTn3270TestHost()
{
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Port 0 in bind lets the system choose a free port, so getsockname has to read back the one
    // chosen.
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 1) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    m_port = ntohs(addr.sin_port);
}

CTn3270TestHost::~CTn3270TestHost()
{
    if (m_conn >= 0)
        close(m_conn);
    if (m_listen >= 0)
        close(m_listen);
}

// send may take only part of the buffer, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would end
// the test process.
bool CTn3270TestHost::SendRaw(const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Does one poll and one recv, adding up to 4096 bytes to m_in, so a record may need several calls.
// False covers a timeout, an error and the client closing the connection (recv returns 0).
bool CTn3270TestHost::Fill(int timeoutMs)
{
    pollfd p{m_conn, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    uint8_t buf[4096];
    ssize_t n = recv(m_conn, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    m_in.insert(m_in.end(), buf, buf + n);
    return true;
}

bool CTn3270TestHost::AcceptAndNegotiate(int timeoutMs)
{
    // One deadline covers the accept and every later Fill, so a client that sends in small pieces
    // cannot stretch the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{m_listen, POLLIN, 0};
    if (m_listen < 0 || poll(&p, 1, timeoutMs) <= 0)
        return false;
    m_conn = accept(m_listen, nullptr, nullptr);
    if (m_conn < 0 || !SendRaw({kIac, kDo, kTn3270e}))
        return false;
    for (;;) {
        // Take whole telnet commands from the front of what came in.
        size_t i = 0;
        // An option command is three bytes (IAC, verb, option), so with fewer the loop stops and
        // waits for more.
        while (i + 2 < m_in.size() + 0 && m_in[i] == kIac) {
            const uint8_t verb = m_in[i + 1];
            if (verb == kWill || verb == kWont || verb == kDo || verb == kDont) {
                const uint8_t option = m_in[i + 2];
                i += 3;
                if (option == kTn3270e) {
                    // The client's WILL starts the exchange: the host asks for the device type,
                    // the client requests one, then requests functions, and the answer to that
                    // ends the negotiation.
                    if (verb == kWill) {
                        if (!SendRaw({kIac, kSb, kTn3270e, kSend, kDeviceType, kIac, kSe}))
                            return false;
                    } else if (verb == kWont) {
                        return false;
                    }
                } else if (verb == kWill) {
                    // Every other option is turned down, WILL with DONT and DO with WONT. WONT and
                    // DONT need no answer.
                    SendRaw({kIac, kDont, option});
                } else if (verb == kDo) {
                    SendRaw({kIac, kWont, option});
                }
                continue;
            }
            if (verb != kSb)
                return false;
            size_t end = i + 2;
            while (end + 1 < m_in.size() && !(m_in[end] == kIac && m_in[end + 1] == kSe))
                ++end;
            // i still points at the IAC of this subnegotiation, so the erase after the loop keeps
            // it whole for the next pass.
            if (end + 1 >= m_in.size())
                break; // wait for the rest
            Bytes sb(m_in.begin() + static_cast<std::ptrdiff_t>(i + 2), m_in.begin() + static_cast<std::ptrdiff_t>(end));
            i = end + 2;
            if (sb.size() >= 3 && sb[0] == kTn3270e && sb[1] == kDeviceType && sb[2] == kRequest) {
                size_t t = 3;
                m_deviceType.clear();
                // The type ends at a CONNECT byte or at the end of the request; a resource name
                // after CONNECT is ignored, and the reply names LU1 in its place.
                while (t < sb.size() && sb[t] != kConnect)
                    m_deviceType += static_cast<char>(sb[t++]);
                Bytes reply = {kIac, kSb, kTn3270e, kDeviceType, kIs};
                reply.insert(reply.end(), m_deviceType.begin(), m_deviceType.end());
                for (uint8_t c : Bytes{kConnect, 'L', 'U', '1', kIac, kSe})
                    reply.push_back(c);
                if (!SendRaw(reply))
                    return false;
            } else if (sb.size() >= 3 && sb[0] == kTn3270e && sb[1] == kFunctions && sb[2] == kRequest) {
                // No functions (plain 3270-DATA records), or the ones asked for.
                Bytes reply = {kIac, kSb, kTn3270e, kFunctions, kIs};
                // The first three bytes are the option, FUNCTIONS and REQUEST; the requested
                // function codes follow them.
                if (m_agreeFunctions)
                    reply.insert(reply.end(), sb.begin() + 3, sb.end());
                reply.insert(reply.end(), {kIac, kSe});
                if (!SendRaw(reply))
                    return false;
                // Bytes behind the functions request may already belong to the first record, so
                // only the handled part is removed.
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        }
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(i));
        if (!Fill(Remaining(deadline)))
            return false;
    }
}

CTn3270TestHost::Bytes CTn3270TestHost::Frame(const Bytes& data, uint16_t sequence)
{
    // The five header bytes are three zeros and the sequence number, high byte first. The number
    // is doubled like data: sequence 0x00FF goes out as 00 00 00 00 FF FF.
    Bytes out = {0x00, 0x00, 0x00};
    for (uint8_t b : {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)}) {
        out.push_back(b);
        if (b == kIac)
            out.push_back(kIac);
    }
    for (uint8_t b : data) {
        out.push_back(b);
        if (b == kIac)
            out.push_back(kIac);
    }
    out.push_back(kIac);
    out.push_back(kEor);
    return out;
}

CTn3270TestHost::Bytes CTn3270TestHost::SendRecord(const Bytes& data)
{
    // The first record has number 0, and the 16-bit counter returns to 0 after 65535.
    Bytes framed = Frame(data, m_sequence++);
    SendRaw(framed);
    return framed;
}

bool CTn3270TestHost::ReceiveRecord(Bytes* record, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Decoding starts afresh from the front of m_in on each pass, since nothing is erased
        // until IAC EOR is found. A record split over several reads therefore comes out once and
        // complete.
        Bytes out;
        for (size_t i = 0; i < m_in.size(); ++i) {
            if (m_in[i] != kIac) {
                out.push_back(m_in[i]);
                continue;
            }
            // A lone IAC at the end cannot be judged until its second byte arrives.
            if (i + 1 >= m_in.size())
                break;
            if (m_in[i + 1] == kEor) {
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(i + 2));
                *record = std::move(out);
                return true;
            }
            if (m_in[i + 1] == kIac)
                out.push_back(kIac);
            ++i; // another telnet command between records is dropped
        }
        if (!Fill(Remaining(deadline)))
            return false;
    }
}
