// CDeviceSerial over the real serial line library (libkvserial.so, bound by
// file name) on socat pseudo-terminal pairs. The control lines of a
// pseudo-terminal are raised and dropped through the library's test entry.
#include "device/device_serial.h"

#include "basui/kvn_profile.h"
#include "basui/test_support.h"
#include "platform/serial_port.h"
#include "platform/shared_library.h"
#include "serial/kvserial.h"
#include "serial/serial_test_support.h"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;

namespace {

constexpr int kPort = 7;
// CTS, DSR and RLSD all up stand for a caller on the line; tests lower some or all of them to end
// or withhold the call.
constexpr int kRaised = kvn::kSerialLineCts | kvn::kSerialLineDsr | kvn::kSerialLineRlsd;

// Gives each test a fresh pseudo-terminal pair as port 7 with its lines raised. The library itself
// stays bound for the whole process, so its state must be set again for each test.
class DeviceSerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pair.Ready());
        m_profile.m_mapSerialPortDevices[kPort] = m_pair.Near();
        s_pProfile = &m_profile;
        CDeviceSerial::SetLibraryFolder(KVN_SERIAL_DIR);
        // No pause after an accept and only 50 ms between failed waits, so the accept test runs
        // quickly. The read error hold keeps its normal 9 seconds.
        CDeviceSerial::SetPauses(9000, 0, 50);
        ASSERT_TRUE(m_library.Open(std::string(KVN_SERIAL_DIR) + "/libkvserial.so"));
        m_setLines = reinterpret_cast<PfnKvSerialTestSetLines>(m_library.Symbol("KvSerialTestSetLines"));
        ASSERT_NE(m_setLines, nullptr);
        m_setLines(kPort, kRaised);
        // LoadSerial passes the log and the profile on only when it first binds, so a later test
        // must give the library its own here.
        ASSERT_TRUE(kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, &m_log.Log(), &m_profile));
    }
    void TearDown() override
    {
        // The profile and the log are members of the fixture and die after TearDown, so the
        // pointers to them are cleared while they still exist.
        s_pProfile = nullptr;
        kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, nullptr, nullptr);
    }

    kvn_test::LogCapture m_log;
    kvn_test::SocatPtyPair m_pair;
    CKvnProfile m_profile;
    kvn::SharedLibrary m_library; // the same loaded library, for its test entry
    PfnKvSerialTestSetLines m_setLines = nullptr;
};

// Needs a process in which nothing has bound the library yet: once bound, LoadSerial answers true
// whatever folder is set. It must therefore run ahead of the fixture's tests when they share a
// process.
TEST(DeviceSerialWithoutLibrary, WrappersAnswerMinus99)
{
    kvn_test::LogCapture log;
    const std::string empty = kvn_test::MakeTempFolder();
    CDeviceSerial::SetLibraryFolder(empty);
    CDeviceSerial device;
    EXPECT_FALSE(device.Init());
    EXPECT_TRUE(log.Has("Cannot load KvSerial.Dll"));
    // Each call attempts the load again and fails again, which shows that wrappers report a
    // missing library on their own and not through the result of Init.
    char buffer[4];
    const int answers[] = {device.KvnCommOpen(1),           device.KvnCommClose(1),
                           device.KvnCommGetStr(1, buffer, 4), device.KvnCommPutStr(1, "x", 1),
                           device.KvnCommSetBaud(1, 9600),  device.KvnCommSetLineC(1, '8', '1', 'N'),
                           device.KvnCommStatus(1),         device.KvnModemCall(1, "1", 10),
                           device.KvnCommJournalStop(1),    device.KvnCommBreak(1)};
    for (int answer : answers)
        EXPECT_EQ(answer, CDeviceSerial::kLibraryMissing);
    EXPECT_FALSE(device.Open(1));
    EXPECT_FALSE(device.CheckConnectionStatus());
    ::rmdir(empty.c_str());
}

TEST_F(DeviceSerialTest, OpenReadWriteClose)
{
    CDeviceSerial device;
    ASSERT_TRUE(device.Init());
    EXPECT_EQ(device.m_nAuxiliary, KVSERIAL_VERSION);
    EXPECT_TRUE(m_log.Has("All KvSerial entry points resolved"));

    // Port 0 never reaches the library; port 33 is refused by it.
    EXPECT_FALSE(device.Open(0));
    EXPECT_TRUE(m_log.Has("Invalid port number: 0"));
    EXPECT_FALSE(m_log.Has("Opening port: 0"));
    EXPECT_FALSE(device.Open(33));
    EXPECT_TRUE(m_log.Has("Error. Invalid port: 33"));
    EXPECT_NE(device.m_nLastError, 0);

    ASSERT_TRUE(device.Open(kPort));
    EXPECT_EQ(device.GetHandle(), kPort);
    // Code 2 turns into the letter E on the way in, and the library reports 2 again below, so the
    // mapping is checked in both directions.
    EXPECT_TRUE(device.SetConfig(19200, '7', '1', CDeviceSerial::ParityLetter(2)));
    EXPECT_EQ(device.KvnCommGetBaud(kPort), 19200);
    EXPECT_EQ(device.KvnCommGetParity(kPort), 2);
    // A refused rate reaches a script as 0, not as -1.
    EXPECT_EQ(device.KvnCommSetBaud(kPort, 12345), 0);
    EXPECT_TRUE(device.CheckConnectionStatus());

    ASSERT_TRUE(m_pair.WriteFar("secret"));
    char buffer[32] = {};
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 6u);
    EXPECT_EQ(std::string(buffer, 6), "secret");
    // The bytes themselves never reach the log.
    EXPECT_TRUE(m_log.Has("Read 6 bytes of data"));
    EXPECT_EQ(kvn_test::FindLeak(m_log.Text(), {"secret"}), "");

    EXPECT_EQ(device.Write("reply", 5), 5u);
    EXPECT_EQ(m_pair.ReadFar(5), "reply");

    EXPECT_TRUE(device.Close());
    // The first Close has already taken the handle, so the second finds -1. The port number is
    // kept, which is why the log can still name port 7.
    EXPECT_FALSE(device.Close());
    EXPECT_TRUE(m_log.Has("Port not open: 7"));
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0u);
    // The port is free again for another device.
    CDeviceSerial other;
    ASSERT_TRUE(other.Init());
    EXPECT_TRUE(other.Open(kPort));
}

// Covers the path from a lowered line through Read to the waiting thread. The read is essential,
// since WaitForDisconnect does not watch the line itself.
TEST_F(DeviceSerialTest, LineDropWakesWaitForDisconnect)
{
    CDeviceSerial device;
    ASSERT_TRUE(device.Init());
    ASSERT_TRUE(device.Open(kPort));
    char buffer[16];
    auto reading = std::async(std::launch::async, [&] { return device.Read(buffer, sizeof buffer); });
    auto waiting = std::async(std::launch::async, [&] { return device.WaitForDisconnect(); });
    // Still waiting after 150 ms shows that no disconnect event was left set by Open.
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    // CTS alone stays up, so DSR and RLSD drop.
    m_setLines(kPort, kvn::kSerialLineCts);
    EXPECT_EQ(reading.get(), 0u);
    EXPECT_EQ(device.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(m_log.Has("Disconnection due to closed connection"));
}

TEST_F(DeviceSerialTest, AcceptAndCancel)
{
    // Lines down before the port opens, so Accept has to wait instead of finding a caller at once.
    m_setLines(kPort, 0);
    // Made with new because the test ends with the Release that deletes it.
    CDeviceSerial* device = new CDeviceSerial;
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Open(kPort));
    auto accepting = std::async(std::launch::async, [&] { return device->Accept(); });
    EXPECT_EQ(accepting.wait_for(150ms), std::future_status::timeout);
    m_setLines(kPort, kRaised);
    EXPECT_EQ(accepting.get(), device);
    EXPECT_TRUE(m_log.Has("Connection accepted on port: 7"));

    // A cancel ends a waiting accept and every later wait until the next open.
    auto again = std::async(std::launch::async, [&] { return device->Accept(); });
    EXPECT_EQ(again.wait_for(150ms), std::future_status::timeout);
    EXPECT_TRUE(device->CancelBlocking());
    EXPECT_EQ(again.get(), nullptr);
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    // CancelBlocking sets the cancel event but not the disconnect event, and no read is running to
    // do so, so the test signals it to keep the next wait from blocking for ever.
    device->SignalDisconnect();
    EXPECT_FALSE(device->WaitForDisconnect());

    // Shared by reference count: the last release deletes it.
    EXPECT_EQ(device->AddRef(), 2);
    EXPECT_EQ(device->Release(), 1);
    EXPECT_EQ(device->Release(), 0);
}

TEST_F(DeviceSerialTest, ReadErrorHoldEndsOnCancel)
{
    // A hold of ten minutes cannot run out during the test, so a read that returns must have been
    // ended by the cancel.
    CDeviceSerial::SetPauses(600000, 0, 50);
    CDeviceSerial device;
    ASSERT_TRUE(device.Init());
    ASSERT_TRUE(device.Open(kPort));
    char buffer[16];
    auto reading = std::async(std::launch::async, [&] { return device.Read(buffer, sizeof buffer); });
    m_pair.Stop(); // the far side goes: a read error, then the hold
    // Polls the log for at most 2000 times 5 ms, about 10 seconds, so that the cancel comes after
    // the error has been met and not before the read.
    for (int i = 0; i < 2000 && !m_log.Has("KV_DEVICE_SYSTEM_ERROR detected"); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    device.CancelBlocking();
    ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0u);
    // The code was stored before the hold began, so the read still reports the line error and not
    // the cancel that cut the pause short.
    EXPECT_EQ(device.m_nLastError, KV_DEVICE_SYSTEM_ERROR);
}

TEST_F(DeviceSerialTest, PortClosedByAnotherHolder)
{
    CDeviceSerial device;
    ASSERT_TRUE(device.Init());
    ASSERT_TRUE(device.Open(kPort));
    // A script's device closes the port under a blocked read: the read ends
    // with the cancel, the next finds the port gone and lets it go.
    char buffer[16];
    auto reading = std::async(std::launch::async, [&] { return device.Read(buffer, sizeof buffer); });
    EXPECT_EQ(reading.wait_for(150ms), std::future_status::timeout);
    CDeviceSerial script;
    // The library answers a successful close with the port number, and the wrapper passes it on
    // unchanged.
    EXPECT_EQ(script.KvnCommClose(kPort), kPort);
    EXPECT_EQ(reading.get(), 0u);
    EXPECT_EQ(device.m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    // The cancelled read leaves the handle at 7 because the device was not stopped itself. Only
    // the next read, with that same handle, learns that the port is gone.
    EXPECT_FALSE(device.WasClosedUnder());
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(device.WasClosedUnder());
    EXPECT_EQ(device.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    EXPECT_EQ(device.GetHandle(), -1);
    EXPECT_TRUE(m_log.Has("Port: 7 was closed by another holder"));
    // The port opens again for another holder, and the device's close
    // leaves that one alone.
    ASSERT_EQ(script.KvnCommOpen(kPort), kPort);
    // The handle is already -1, so Close returns false without calling the library. Had it kept 7,
    // it would have closed the port the script has just opened.
    EXPECT_FALSE(device.Close());
    // An answer of 8 data bits shows that the script's port is still open after the device's
    // Close.
    EXPECT_EQ(script.KvnCommGetBits(kPort), 8);
    EXPECT_EQ(script.KvnCommClose(kPort), kPort);
}

} // namespace
