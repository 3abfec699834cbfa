// The serial line library over socat pseudo-terminal pairs: opening and its
// refusals, reads and writes, line settings, control-line waits and the
// cancels and closes that other threads make.
#include "serial/kvserial.h"

#include "basui/kvn_profile.h"
#include "basui/test_support.h"
#include "platform/serial_port.h"
#include "serial/serial_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace s = kvn::serial;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 5;
constexpr uint32_t kRaised = kvn::kSerialLineCts | kvn::kSerialLineDsr | kvn::kSerialLineRlsd;

class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pair.Ready()) << "socat did not make its pseudo-terminal pair";
        m_profile.m_mapSerialPortDevices[kPort] = m_pair.Near();
        s::SerialSetProfile(&m_profile);
        for (int port = 1; port <= KVSERIAL_MAXPORTS; ++port)
            s::KvSerialTestSetLines(port, kRaised);
    }
    void TearDown() override
    {
        for (int port = 1; port <= KVSERIAL_MAXPORTS; ++port)
            if (s::CommGetBaud(port) != 0)
                s::CommClose(port);
        s::SerialSetProfile(nullptr);
    }
    // Waits (bounded) until count bytes wait on the port.
    bool WaitInput(int port, int count)
    {
        for (int i = 0; i < 1000 && s::CommGetInputBytes(port) < count; ++i)
            std::this_thread::sleep_for(5ms);
        return s::CommGetInputBytes(port) >= count;
    }

    kvn_test::LogCapture m_log;
    kvn_test::SocatPtyPair m_pair;
    CKvnProfile m_profile;
};

TEST_F(SerialLineTest, OpenRefusals)
{
    struct Case {
        const char* name;
        int port;
        int type;
        const char* line;
    } cases[] = {
        {"port 0", 0, DIRECT_CONNECT, "Error. Invalid port: 0"},
        {"port 33", 33, DIRECT_CONNECT, "Error. Invalid port: 33"},
        {"type 3", kPort, 3, "Error. Invalid type: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s::CommOpen(c.port, c.type), 0);
        EXPECT_TRUE(m_log.Has(c.line));
    }
    // A port without an entry is the system's n-1st serial line.
    EXPECT_EQ(s::CommOpen(31, DIRECT_CONNECT), 0);
    EXPECT_TRUE(m_log.Has("Opening port with device name [/dev/ttyS30]"));

    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), 0);
    EXPECT_TRUE(m_log.Has("Error. Port in use: 5"));
    // Two port numbers that name one line.
    m_profile.m_mapSerialPortDevices[6] = m_pair.Near();
    EXPECT_EQ(s::CommOpen(6, MODEM_LINE), 0);
    EXPECT_TRUE(m_log.Has("Error. Port in use: 6"));

    EXPECT_EQ(s::CommClose(kPort), kPort);
    EXPECT_EQ(s::CommClose(kPort), 0);
    EXPECT_TRUE(m_log.Has("port: 5 not open"));
    // Closed ports answer as the table says.
    EXPECT_EQ(s::CommGetStr(kPort, nullptr, 4), -1);
    char b[4];
    EXPECT_EQ(s::CommGetStr(kPort, b, 4), -1);
    EXPECT_EQ(s::CommGetStr(40, b, 4), -1);
    EXPECT_TRUE(m_log.Has("port: 40 exceeds MAXPORTS value: 32"));
    EXPECT_EQ(s::CommPutStr(kPort, "x", 1), 0);
    EXPECT_EQ(s::CommGetBits(kPort), -1);
    EXPECT_EQ(s::CancelBlocking(kPort), -1);
    EXPECT_EQ(s::CommControl(kPort, 1, 1), 1);
    EXPECT_EQ(s::WaitForConnection(kPort), 0);
}

TEST_F(SerialLineTest, ReadsWritesAndSettings)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_EQ(s::CommGetOutputBytes(kPort), 4096);
    // Ten bytes waiting, a buffer of four: four now, six left.
    ASSERT_TRUE(m_pair.WriteFar("0123456789"));
    ASSERT_TRUE(WaitInput(kPort, 10));
    char buffer[16] = {};
    EXPECT_EQ(s::CommGetStr(kPort, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(s::CommGetInputBytes(kPort), 6);
    EXPECT_EQ(s::CommGetRexxStr(kPort, buffer, 16), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(s::CommGetRexxStr(kPort, buffer, 16), 0);

    EXPECT_EQ(s::CommPutStr(kPort, "hello", 5), 5);
    EXPECT_EQ(m_pair.ReadFar(5), "hello");

    EXPECT_EQ(s::CommSetBaud(kPort, 19200), 19200);
    EXPECT_EQ(s::CommGetBaud(kPort), 19200);
    EXPECT_EQ(s::CommSetBaud(kPort, 12345), 0);
    EXPECT_EQ(s::CommGetBaud(kPort), 19200);
    EXPECT_EQ(s::CommSetLineC(kPort, '7', '2', 'e'), 0);
    EXPECT_EQ(s::CommGetBits(kPort), 7);
    EXPECT_EQ(s::CommGetStopBits(kPort), 2);
    EXPECT_EQ(s::CommGetParity(kPort), 2);
    struct Bad {
        char bits, stop, parity;
    } bad[] = {{'9', '1', 'N'}, {'8', '4', 'N'}, {'8', '1', 'X'}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(std::string(1, b.bits) + b.stop + b.parity);
        EXPECT_EQ(s::CommSetLineC(kPort, b.bits, b.stop, b.parity), 1);
        EXPECT_EQ(s::CommGetBits(kPort), 7);
        EXPECT_EQ(s::CommGetParity(kPort), 2);
    }
    EXPECT_EQ(s::CommControl(kPort, 0, 0), 0);
    // A pseudo-terminal's lines start raised.
    EXPECT_EQ(s::CommGetStatus(kPort), 0xB1);
    EXPECT_EQ(s::CommStatus(kPort), 1);
    EXPECT_EQ(s::CommConnected(kPort), 1);
    s::KvSerialTestSetLines(kPort, kvn::kSerialLineRlsd);
    EXPECT_EQ(s::CommStatus(kPort), 0);
    EXPECT_EQ(s::CommDCDStatus(kPort), 1);
}

TEST_F(SerialLineTest, CancelAndCloseFromAnotherThread)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    char buffer[8];
    auto blocked = std::async(std::launch::async, [&] { return s::CommGetStr(kPort, buffer, 8); });
    EXPECT_EQ(blocked.wait_for(150ms), std::future_status::timeout);
    EXPECT_EQ(s::CancelBlocking(kPort), 0);
    EXPECT_EQ(blocked.get(), -4);
    EXPECT_TRUE(m_log.Has("port: 5 WaitCommEvent returned with no event. CancelBlocking"));

    // The port still serves the next read.
    auto next = std::async(std::launch::async, [&] { return s::CommGetStr(kPort, buffer, 8); });
    ASSERT_TRUE(m_pair.WriteFar("ab"));
    EXPECT_EQ(next.get(), 2);

    // Closed under a blocked read: the read ends, the line goes after it.
    auto closing = std::async(std::launch::async, [&] { return s::CommGetStr(kPort, buffer, 8); });
    EXPECT_EQ(closing.wait_for(150ms), std::future_status::timeout);
    EXPECT_EQ(s::CommClose(kPort), kPort);
    EXPECT_EQ(closing.get(), -4);
    // And the line opens again.
    EXPECT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
}

TEST_F(SerialLineTest, ControlLineWaits)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    char buffer[8];
    // A DSR drop ends a waiting read with -3.
    auto reading = std::async(std::launch::async, [&] { return s::CommGetStr(kPort, buffer, 8); });
    EXPECT_EQ(reading.wait_for(150ms), std::future_status::timeout);
    s::KvSerialTestSetLines(kPort, kvn::kSerialLineCts | kvn::kSerialLineRlsd);
    EXPECT_EQ(reading.get(), -3);

    // A raise accepts a waiting connection; a change made before the wait
    // is seen too, as a port keeps its event history.
    auto waiting = std::async(std::launch::async, [&] { return s::WaitForConnection(kPort); });
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    s::KvSerialTestSetLines(kPort, kRaised);
    EXPECT_EQ(waiting.get(), 1);
    s::KvSerialTestSetLines(kPort, kvn::kSerialLineCts);
    EXPECT_EQ(s::WaitForConnection(kPort), 1);

    // A cancel ends the wait with 0; lines nobody watches change nothing.
    auto cancelled = std::async(std::launch::async, [&] { return s::WaitForConnection(kPort); });
    s::KvSerialTestSetLines(kPort, kvn::kSerialLineCts | kvn::kSerialLineRlsd);
    EXPECT_EQ(cancelled.wait_for(250ms), std::future_status::timeout);
    s::CancelBlocking(kPort);
    EXPECT_EQ(cancelled.get(), 0);

    // The line state belongs to the port number: it survives a reopen.
    s::CommClose(kPort);
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_EQ(s::CommStatus(kPort), 0);
}

// A pseudo-terminal has no control lines: its simulated lines, raised at
// the open, are the caller's raise once, so a client line on it accepts;
// later waits want a change as on any port. A line down at its open
// waits for the raise.
TEST_F(SerialLineTest, LineWithoutControlLinesIsRaisedOnceAtItsOpen)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_EQ(s::WaitForConnection(kPort), 1);
    EXPECT_TRUE(m_log.Has("port: 5 line without control lines of its own raised at its open. Accepting connection."));
    auto again = std::async(std::launch::async, [&] { return s::WaitForConnection(kPort); });
    EXPECT_EQ(again.wait_for(150ms), std::future_status::timeout);
    while (again.wait_for(10ms) == std::future_status::timeout)
        s::CancelBlocking(kPort);
    EXPECT_EQ(again.get(), 0);

    // Reopened: raised again.
    s::CommClose(kPort);
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_EQ(s::WaitForConnection(kPort), 1);

    // Down at its open: the wait wants the raise.
    s::CommClose(kPort);
    s::KvSerialTestSetLines(kPort, 0);
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    auto waiting = std::async(std::launch::async, [&] { return s::WaitForConnection(kPort); });
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    s::KvSerialTestSetLines(kPort, kRaised);
    EXPECT_EQ(waiting.get(), 1);
}

TEST_F(SerialLineTest, WatchedLinesComeFromTheProfile)
{
    // Port 5 watches carrier only: a DSR drop passes, a carrier drop ends the read.
    m_profile.ProcessCommEventProfile("RLSD 5");
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_TRUE(m_log.Has("CommPortCommMask for port 5: EV_RXCHAR  EV_RLSD "));
    char buffer[8];
    auto reading = std::async(std::launch::async, [&] { return s::CommGetStr(kPort, buffer, 8); });
    s::KvSerialTestSetLines(kPort, kvn::kSerialLineCts | kvn::kSerialLineRlsd);
    EXPECT_EQ(reading.wait_for(250ms), std::future_status::timeout);
    s::KvSerialTestSetLines(kPort, kvn::kSerialLineCts);
    EXPECT_EQ(reading.get(), -3);
}

TEST_F(SerialLineTest, FarSideGoneIsAReadError)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    char buffer[8];
    auto reading = std::async(std::launch::async, [&] { return s::CommGetStr(kPort, buffer, 8); });
    EXPECT_EQ(reading.wait_for(150ms), std::future_status::timeout);
    m_pair.Stop();
    EXPECT_EQ(reading.get(), -2);
}

} // namespace
