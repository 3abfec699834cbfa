// The modem device over the simulated telephony layer: configuration, the
// line's open, calls between a dialling and an answering device with the
// link check, the data channel, closing, and the dial-back mark.
#include "device/device_modem.h"
#include "device/device_test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kText(kModemLinkCheckText, kModemLinkCheckSize);

// Lines: 100 answers, 200 dials, 300 is busy.
constexpr const char* kLines = "line 100 0x1 0x10 0x8 Sim Modem 100\n"
                               "line 200 0x1 0x10 0x8 Sim Modem 200\n"
                               "line 10 0x1 0x10 0x8 Sim Modem 10\n"
                               "busy 300\n";

class ModemCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/kvn_modemcall_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        ::setenv("KVN_TELSIM_DIR", m_dir.c_str(), 1);
        ModemDelays delays;
        delays.linkCheckPauseMs = 20;
        delays.openRetryMs = 20;
        delays.connectWaitMs = 20000;
        delays.replyStepMs = 20;
        delays.replyBoundMs = 200;
        CDeviceModem::SetDelays(delays);
        CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
    }
    void TearDown() override
    {
        CDeviceModem::Shutdown();
        CDeviceModem::SetDelays(ModemDelays{});
        fs::remove_all(m_dir);
    }
    void Start(const std::string& extra = "")
    {
        std::ofstream(m_dir + "/lines.txt") << kLines << extra;
        CDeviceModem probe;
        ASSERT_TRUE(probe.Init());
        ASSERT_EQ(CDeviceModem::GetDeviceCount(), 3);
    }
    // A caller that is not a modem device: a raw connection to the line's
    // socket, past the layer's answer byte.
    int RawCall(const std::string& number)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Its reads end after a generous limit: a line that never answers
        // fails the test rather than hanging it.
        const timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = m_dir + "/" + number + ".line";
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        char answer = 0;
        if (::recv(fd, &answer, 1, MSG_WAITALL) != 1 || answer != 'A') {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static std::string RecvExactly(int fd, size_t count)
    {
        std::string out(count, '\0');
        const ssize_t n = ::recv(fd, out.data(), count, MSG_WAITALL);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    static bool ReadAll(CDevice& device, std::vector<uint8_t>& out, size_t count)
    {
        out.resize(count);
        size_t got = 0;
        while (got < count) {
            const size_t n = device.Read(out.data() + got, count - got);
            if (n == 0)
                return false;
            got += n;
        }
        return true;
    }

    devtest::LogCapture m_log;
    std::string m_dir;
};

TEST(ModemLinkMatcher, Table)
{
    struct Case {
        const char* name;
        std::string input;
        CModemLinkMatcher::Result result;
        size_t consumed;
    };
    const std::string broken = kText.substr(0, 1) + "X"; // a start that fails at once
    std::string fiveBroken, sevenBroken;
    for (int i = 0; i < 5; ++i)
        fiveBroken += broken;
    for (int i = 0; i < 7; ++i)
        sevenBroken += broken;
    const Case cases[] = {
        {"exact text", kText, CModemLinkMatcher::Result::Matched, 6},
        {"six foreign bytes", "ATZ\r\nO", CModemLinkMatcher::Result::Failed, 6},
        {"noise, then the text", "ab" + kText, CModemLinkMatcher::Result::Matched, 8},
        {"five failed starts, then the text", fiveBroken + kText, CModemLinkMatcher::Result::Matched, 16},
        {"seven failed starts", sevenBroken, CModemLinkMatcher::Result::TooManyStarts, 13},
        {"text with its last byte wrong", kText.substr(0, 5) + "?", CModemLinkMatcher::Result::Failed, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CModemLinkMatcher matcher;
        CModemLinkMatcher::Result result = CModemLinkMatcher::Result::More;
        size_t consumed = 0;
        while (consumed < c.input.size() && result == CModemLinkMatcher::Result::More)
            result = matcher.Feed(static_cast<uint8_t>(c.input[consumed++]));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(consumed, c.consumed);
    }
    CModemLinkMatcher matcher;
    for (char c : kText)
        matcher.Feed(static_cast<uint8_t>(c));
    EXPECT_EQ(matcher.OutcomeLine(true), "Handshake text " + kText + " received " + kText + " 3c 4b 76 4e 4c 3e OK");
}

TEST_F(ModemCallTest, SetConfigAndOpenRefusals)
{
    {
        // Without telephony devices nothing is configured.
        CDeviceModem device;
        EXPECT_FALSE(device.SetConfig("Sim Modem 100", DEVICE_MODE_SERVER, nullptr));
        EXPECT_TRUE(m_log.Contains("SetConfig failed, number of devices: 0"));
        EXPECT_FALSE(device.Open());
    }
    Start();
    struct Case {
        const char* name;
        int mode;
        const char* number;
        bool ok;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, DEVICE_MODE_SERVER, nullptr, false, "SetConfig failed, device name not provided."},
        {"Sim Modem 200", DEVICE_MODE_CLIENT, "", false, "SetConfig failed, phone number not provided."},
        {"Sim Modem 200", DEVICE_MODE_CLIENT, nullptr, false, "SetConfig failed, phone number not provided."},
        {"Sim Modem 200", 3, "100", false, nullptr},
        {"Sim Modem 100", DEVICE_MODE_SERVER, nullptr, true, nullptr},
        {"Sim Modem 200", DEVICE_MODE_CLIENT, "100", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(none)");
        CDeviceModem device;
        EXPECT_EQ(device.SetConfig(c.name, c.mode, c.number), c.ok);
        if (c.line)
            EXPECT_TRUE(m_log.Contains(c.line));
    }
    // A later call without a name or number keeps the ones set.
    CDeviceModem device;
    ASSERT_TRUE(device.SetConfig("Sim Modem 200", DEVICE_MODE_CLIENT, "100"));
    EXPECT_TRUE(device.SetConfig(nullptr, DEVICE_MODE_CLIENT, nullptr));
    EXPECT_EQ(device.GetPhoneNumber(), "100");

    // An unknown modem name, and a name that only begins like a line's:
    // each Open fails and the next does not wait for a Close.
    for (const char* name : {"No Such Modem", "Sim Modem 1"}) {
        SCOPED_TRACE(name);
        CDeviceModem unknown;
        ASSERT_TRUE(unknown.SetConfig(name, DEVICE_MODE_SERVER, nullptr));
        EXPECT_FALSE(unknown.Open());
        EXPECT_TRUE(m_log.Contains(std::string("DeviceOpen failed, unable to find match for modem device name: ") +
                                   name));
        EXPECT_FALSE(unknown.Open());
        EXPECT_FALSE(unknown.IsOpen());
    }
    // Accept and Connect on a device that is not open.
    CDeviceModem closed;
    ASSERT_TRUE(closed.SetConfig("Sim Modem 100", DEVICE_MODE_SERVER, nullptr));
    EXPECT_EQ(closed.AcceptCall(0), nullptr);
    EXPECT_FALSE(closed.Connect());
    EXPECT_TRUE(m_log.Contains("DeviceAccept failed, mode: 1, modem status: 2"));
    EXPECT_TRUE(m_log.Contains("DeviceConnect failed, mode: 1, modem status: 2"));
}

TEST_F(ModemCallTest, CallPassesTheLinkCheckAndCarriesDataBothWays)
{
    Start();
    CDeviceModem answering, dialling;
    ASSERT_TRUE(answering.SetConfig("Sim Modem 100", DEVICE_MODE_SERVER, nullptr));
    ASSERT_TRUE(answering.Open());
    ASSERT_TRUE(dialling.SetConfig("Sim Modem 200", DEVICE_MODE_CLIENT, "100"));
    ASSERT_TRUE(dialling.Open());
    auto accepted = std::async(std::launch::async, [&] { return answering.AcceptCall(20000); });
    ASSERT_TRUE(dialling.Connect());
    ASSERT_EQ(accepted.get(), &answering);
    EXPECT_FALSE(answering.IsForeignConnection());
    EXPECT_FALSE(dialling.IsForeignConnection());
    EXPECT_TRUE(m_log.Contains("Handshake successful, Client & Server connected!"));
    EXPECT_TRUE(m_log.Contains(" OK"));

    // 10,000 bytes to the answering side and back.
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    auto echo = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got;
        return ReadAll(answering, got, data.size()) && answering.Write(got.data(), got.size()) == got.size();
    });
    ASSERT_EQ(dialling.Write(data.data(), data.size()), data.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadAll(dialling, back, data.size()));
    EXPECT_TRUE(echo.get());
    EXPECT_EQ(back, data);

    // Close under a blocked reader ends the read first; the other side
    // sees the call end.
    {
        uint8_t byte = 0;
        size_t n = 1;
        devtest::BlockingCall reader([&] { n = dialling.Read(&byte, 1); });
        ASSERT_TRUE(reader.WaitStarted());
        EXPECT_TRUE(dialling.Close());
        reader.Join();
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(dialling.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    }
    EXPECT_TRUE(answering.WaitForDisconnect());
    EXPECT_TRUE(m_log.Contains("Call disconnected, connection closed!"));
    EXPECT_EQ(dialling.Read(data.data(), 1), 0u);
    EXPECT_TRUE(answering.Close());
    EXPECT_EQ(CDeviceModem::GetDeviceListSize(), 0u);

    // The line answers the next caller.
    ASSERT_TRUE(answering.Open());
    ASSERT_TRUE(dialling.Open());
    accepted = std::async(std::launch::async, [&] { return answering.AcceptCall(20000); });
    EXPECT_TRUE(dialling.Connect());
    EXPECT_EQ(accepted.get(), &answering);
    // A cancelled reader gets KV_DEVICE_CANCEL_BLOCKING.
    {
        uint8_t byte = 0;
        size_t n = 1;
        devtest::BlockingCall reader([&] { n = answering.Read(&byte, 1); });
        ASSERT_TRUE(reader.WaitStarted());
        answering.CancelBlocking();
        reader.Join();
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(answering.m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    }
    answering.Close();
    dialling.Close();
}

TEST_F(ModemCallTest, ForeignCallersAreFlagged)
{
    Start();
    std::string sevenBroken;
    for (int i = 0; i < 7; ++i)
        sevenBroken += kText.substr(0, 1) + "X";
    struct Case {
        const char* name;
        std::string send; // then the caller hangs up
        bool foreign;
        const char* line;
    };
    const Case cases[] = {
        {"a caller that sends nothing", "", true, "Error occurred while reading handshaking buffer"},
        {"seven sightings of the first byte", sevenBroken, true, "Handshake, too many first matches"},
        {"a caller that knows the text", kText, false, "Handshake successful"},
    };
    CDeviceModem answering;
    ASSERT_TRUE(answering.SetConfig("Sim Modem 100", DEVICE_MODE_SERVER, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(answering.Open());
        auto accepted = std::async(std::launch::async, [&] { return answering.AcceptCall(20000); });
        const int fd = RawCall("100");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(RecvExactly(fd, kModemLinkCheckSize), kText);
        if (!c.send.empty())
            ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.send.size()));
        if (c.foreign)
            ::shutdown(fd, SHUT_RDWR);
        EXPECT_EQ(accepted.get(), &answering);
        EXPECT_EQ(answering.TakeForeignConnection(), c.foreign);
        EXPECT_FALSE(answering.IsForeignConnection());
        EXPECT_TRUE(m_log.Contains(c.line));
        ::close(fd);
        answering.Close();
    }
}

TEST_F(ModemCallTest, UnansweredBusyAndRetriedLines)
{
    Start("resourceunavail 100\n");
    // The first owner open of line 100 is refused once; the retry opens it.
    CDeviceModem answering;
    ASSERT_TRUE(answering.SetConfig("Sim Modem 100", DEVICE_MODE_SERVER, nullptr));
    ASSERT_TRUE(answering.Open());
    EXPECT_TRUE(m_log.Contains("Encountered LINEERR_RESOURCEUNAVAIL error.  Will retry ModemLineOpen in 1 seconds..."));
    // No call within the time-out.
    EXPECT_EQ(answering.AcceptCall(1000), nullptr);
    EXPECT_EQ(answering.m_nLastError, KV_DEVICE_TIMEOUT);
    EXPECT_TRUE(m_log.Contains("DeviceAccept wait failed, timeout occurred."));
    // A cancel ends the wait.
    {
        CDeviceModem* result = &answering;
        devtest::BlockingCall waiter([&] { result = answering.AcceptCall(); });
        ASSERT_TRUE(waiter.WaitStarted());
        answering.CancelBlocking();
        waiter.Join();
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(answering.m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    }
    answering.Close();

    // A busy number.
    CDeviceModem dialling;
    ASSERT_TRUE(dialling.SetConfig("Sim Modem 200", DEVICE_MODE_CLIENT, "300"));
    ASSERT_TRUE(dialling.Open());
    EXPECT_FALSE(dialling.Connect());
    EXPECT_EQ(dialling.GetCallState(), MODEM_STATE_BUSY);
    EXPECT_EQ(dialling.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    EXPECT_TRUE(m_log.Contains("Couldn't start communications, connection closed!"));
    dialling.Close();
    // A number nobody answers (no listening line) ends as a closed call.
    ASSERT_TRUE(dialling.SetConfig(nullptr, DEVICE_MODE_CLIENT, "400"));
    ASSERT_TRUE(dialling.Open());
    EXPECT_FALSE(dialling.Connect());
    EXPECT_EQ(dialling.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    dialling.Close();
}

TEST_F(ModemCallTest, DropWithoutReplyEndsCloseAtTheBound)
{
    Start("dropnoreply 200\n");
    CDeviceModem answering, dialling;
    ASSERT_TRUE(answering.SetConfig("Sim Modem 100", DEVICE_MODE_SERVER, nullptr));
    ASSERT_TRUE(answering.Open());
    ASSERT_TRUE(dialling.SetConfig("Sim Modem 200", DEVICE_MODE_CLIENT, "100"));
    ASSERT_TRUE(dialling.Open());
    auto accepted = std::async(std::launch::async, [&] { return answering.AcceptCall(20000); });
    ASSERT_TRUE(dialling.Connect());
    ASSERT_EQ(accepted.get(), &answering);
    EXPECT_TRUE(dialling.Close());
    EXPECT_TRUE(m_log.Contains("WAIT_TIMEOUT trying: FALSE"));
    EXPECT_TRUE(m_log.Contains("WaitForReply: no answer to the drop within 200 ms, the call is hung up"));
    // Hung up anyway: the answering side sees the call end.
    EXPECT_TRUE(answering.WaitForDisconnect());
    answering.Close();
}

TEST_F(ModemCallTest, DialBackMarkAndReferences)
{
    CDeviceModem device;
    EXPECT_TRUE(device.WaitForDialBackCompletion()); // no dial-back: at once
    device.DialBackInProgress(true);
    EXPECT_TRUE(device.IsDialBackInProgress());
    {
        bool result = false;
        devtest::BlockingCall waiter([&] { result = device.WaitForDialBackCompletion(); });
        ASSERT_TRUE(waiter.WaitStarted());
        device.DialBackInProgress(false);
        waiter.Join();
        EXPECT_TRUE(result);
    }
    device.DialBackInProgress(true);
    {
        bool result = true;
        devtest::BlockingCall waiter([&] { result = device.WaitForDialBackCompletion(); });
        ASSERT_TRUE(waiter.WaitStarted());
        device.CancelBlocking();
        waiter.Join();
        EXPECT_FALSE(result);
        EXPECT_EQ(device.m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    }
    EXPECT_TRUE(m_log.Contains("Setting m_bDialBackInProgress = true"));
    EXPECT_FALSE(device.WaitForDisconnect());
    EXPECT_TRUE(m_log.Contains("WaitForDisconnect failed, connection already closed."));

    // The second reference holds the connection lock until it is given
    // back; the count's end deletes the device.
    auto* shared = new CDeviceModem;
    EXPECT_EQ(shared->AddRef(), 2);
    EXPECT_EQ(shared->Release(), 1);
    EXPECT_EQ(shared->AddRef(), 2);
    EXPECT_EQ(shared->Release(), 1);
    EXPECT_EQ(shared->Release(), 0);
}

} // namespace
