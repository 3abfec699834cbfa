// The COM port, modem and journal functions on a fake script whose serial
// device drives the real serial library over a socat pseudo-terminal pair:
// the pool's marks, the arguments as the library receives them, the texts
// of parity and stop bits, the journal's argument rules, and -99 without
// the library.
#include "rexx/rexx_functions.h"
#include "rexx/rexx_pool_info.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/inert_run_time.h"

#include "basui/kvn_os.h"
#include "basui/kvn_profile.h"
#include "basui/test_support.h"
#include "device/device_serial.h"
#include "platform/shared_library.h"
#include "serial/kvserial.h"
#include "serial/serial_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Supplies what the COM functions draw from a script's run time: a real CDeviceSerial and a port
// pool. The pool pointer starts null, which stands for a script without a pool until a test
// assigns one.
class FakeRunTime final : public InertRunTime {
public:
    FakeRunTime() : InertRunTime("com.rex (1)", "ops") {}
    CDeviceSerial* GetCommDevice() override { return &device; }
    std::shared_ptr<CRexxPoolInfo> GetRexxPoolInfo() override { return pool; }

    CDeviceSerial device;
    std::shared_ptr<CRexxPoolInfo> pool;
};

class FakeSource final : public IRexxRunTimeSource {
public:
    IRexxRunTime* RunTime() override { return &rexx; }
    void HaltOwnThread() override {}
    FakeRunTime rexx;
};

// Plays the caller's side of the return protocol. The handler gets a 256-byte buffer and may put
// its own heap block in strptr for a longer text, which then belongs to this object.
struct Result {
    char buffer[256] = {};
    RXSTRING rx{sizeof buffer, buffer};
    ~Result()
    {
        // Comparing pointers tells who owns the text: the built-in array must not reach free,
        // while a replaced block would leak without it.
        if (rx.strptr != buffer)
            std::free(rx.strptr);
    }
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

// Calls a function; its result text, or "rc=N" when it returned a code.
std::string Call(RexxFunctionHandler* handler, const std::vector<std::string>& args)
{
    // The entries borrow the bytes of args, which outlive the handler call. The explicit length
    // lets a zero byte inside an argument through, and an empty string arrives as a non-null
    // pointer with length 0.
    std::vector<RXSTRING> argv;
    for (const std::string& a : args)
        argv.push_back(RXSTRING{a.size(), const_cast<char*>(a.data())});
    Result result;
    const ULONG rc = handler("KVN_COM", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result.rx);
    return rc == 0 ? result.Text() : "rc=" + std::to_string(rc);
}

// Joins the real serial library to a pseudo-terminal pair: the near end is the line the functions
// open, and the test reads and writes the far end as the device would.
class RexxComportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pair.Ready());
        m_base = kvn_test::MakeTempFolder();
        CKvnOs::SetBaseDirectory(m_base);
        // Port 3 is the live near end. Port 4 names a path in the new folder that nothing creates,
        // so opening it fails. The tests use the two as the working and the failing port.
        m_profile.m_mapSerialPortDevices[3] = m_pair.Near();
        m_profile.m_mapSerialPortDevices[4] = m_base + "/no-such-line";
        // A global pointer to a member of this fixture, so TearDown has to clear it before the
        // fixture is destroyed.
        s_pProfile = &m_profile;
        CDeviceSerial::SetLibraryFolder(KVN_SERIAL_DIR);
        ASSERT_TRUE(kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, &m_log.Log(), &m_profile));
        ASSERT_TRUE(m_library.Open(std::string(KVN_SERIAL_DIR) + "/libkvserial.so"));
        auto init = reinterpret_cast<PfnCommInit>(m_library.Symbol("CommInit"));
        // A fatal check, because the next line calls through this pointer.
        ASSERT_NE(init, nullptr);
        init(m_base.c_str());
    }
    void TearDown() override
    {
        // Closes the port while the profile and the log are still in place. The result is ignored,
        // since a test may have closed the port already or never opened it.
        Call(KvnCommClose, {"3"});
        s_pProfile = nullptr;
        // Takes the fixture's log and profile away from the library before the members themselves
        // are destroyed.
        kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, nullptr, nullptr);
        std::filesystem::remove_all(m_base);
    }

    kvn_test::LogCapture m_log;
    kvn_test::SocatPtyPair m_pair;
    CKvnProfile m_profile;
    std::string m_base;
    kvn::SharedLibrary m_library;
    FakeSource m_source;
    // Declared after m_source so that it is built on a live object and destroyed before it.
    // Swapping the two would leave the scope pointing at a dead source.
    RexxRunTimeScope m_scope{&m_source};
};

TEST_F(RexxComportTest, OpenAndCloseKeepThePoolsMarks)
{
    FakeRunTime& rexx = m_source.rexx;
    // No pool, and a pool without ports: nothing is opened.
    EXPECT_EQ(Call(KvnCommOpen, {"0"}), "0");
    rexx.pool = std::make_shared<CRexxPoolInfo>(std::vector<uint32_t>{});
    EXPECT_EQ(Call(KvnCommOpen, {"0"}), "0");
    EXPECT_TRUE(m_log.Has("GetNextAvailablePort returned 0"));
    EXPECT_FALSE(m_log.Has("Opening port"));

    // Argument "0" draws the next free port from the pool. With {3, 4} the first draw gives 3,
    // which opens and stays marked as in use.
    rexx.pool = std::make_shared<CRexxPoolInfo>(std::vector<uint32_t>{3, 4});
    EXPECT_EQ(Call(KvnCommOpen, {"0"}), "3");
    EXPECT_TRUE(rexx.pool->IsInUse(3));
    EXPECT_TRUE(m_log.Has("Kvn_ComOpen(0) returned 3 for port 3"));
    // The next pooled port does not open: it goes back to the pool.
    EXPECT_EQ(Call(KvnCommOpen, {"0"}), "0");
    EXPECT_FALSE(rexx.pool->IsInUse(4));
    // Named, it stays marked although it failed.
    EXPECT_EQ(Call(KvnCommOpen, {"4"}), "0");
    EXPECT_TRUE(rexx.pool->IsInUse(4));
    EXPECT_TRUE(m_log.Has("Kvn_ComOpen(4) returned 0 "));
    // Every pool port in use.
    const size_t tried = m_log.Count("Opening port with device name");
    // Port 3 is open and port 4 is still marked by the failed named open, so the pool has nothing
    // to give. A failed open would also return 0, so the unchanged count of attempts is what tells
    // the two cases apart.
    EXPECT_EQ(Call(KvnCommOpen, {"0"}), "0");
    EXPECT_EQ(m_log.Count("Opening port with device name"), tried);
    // Closing clears the mark whether or not the line was open: port 4 never opened and gives 0,
    // port 3 was open and gives its own number.
    EXPECT_EQ(Call(KvnCommClose, {"4"}), "0");
    EXPECT_FALSE(rexx.pool->IsInUse(4));
    EXPECT_EQ(Call(KvnCommClose, {"3"}), "3");
    EXPECT_FALSE(rexx.pool->IsInUse(3));
    EXPECT_EQ(Call(KvnCommOpen, {}), "rc=40");
    EXPECT_EQ(Call(KvnCommClose, {"3", "4"}), "rc=40");
}

TEST_F(RexxComportTest, LineSettingsReadsAndWrites)
{
    ASSERT_EQ(Call(KvnCommOpen, {"3"}), "3");
    EXPECT_EQ(Call(KvnCommSetLineC, {"3", "8", "1", "N"}), "0");
    // The log shows the library's codes and not the script's texts: stop bits "1" arrive as 0 and
    // parity "N" as 0. The getters below turn the codes back into "1" and "N".
    EXPECT_TRUE(m_log.Has("port: 3 ByteSize:8 StopBits: 0 Parity:0"));
    EXPECT_EQ(Call(KvnCommGetBits, {"3"}), "8");
    EXPECT_EQ(Call(KvnCommGetParity, {"3"}), "N");
    EXPECT_EQ(Call(KvnCommGetStopBits, {"3"}), "1");
    // Parity may be a lower-case word; it is read back as the single letter "E".
    EXPECT_EQ(Call(KvnCommSetLineC, {"3", "7", "2", "even"}), "0");
    EXPECT_EQ(Call(KvnCommGetParity, {"3"}), "E");
    EXPECT_EQ(Call(KvnCommGetStopBits, {"3"}), "2");
    EXPECT_EQ(Call(KvnCommSetLineC, {"3", "8", "", "N"}), "1");
    // Success is reported as the new rate, unlike the line settings above, where it is 0.
    EXPECT_EQ(Call(KvnCommSetBaud, {"3", "19200"}), "19200");
    EXPECT_EQ(Call(KvnCommGetBaud, {"3"}), "19200");
    EXPECT_EQ(Call(KvnCommCtrl, {"3", "1", "1"}), "0");
    EXPECT_EQ(Call(KvnCommStatus, {"3"}), "177");
    EXPECT_EQ(Call(KvnCommOutputBytes, {"3"}), "4096");

    // A last argument of "1" adds a carriage return: three bytes go in, the zero byte among them,
    // and four are counted and arrive. With "0" the two bytes of "xy" go out as they are.
    EXPECT_EQ(Call(KvnCommPutStr, {"3", std::string("a\0c", 3), "1"}), "4");
    EXPECT_EQ(m_pair.ReadFar(4), std::string("a\0c\r", 4));
    EXPECT_EQ(Call(KvnCommPutStr, {"3", "xy", "0"}), "2");
    EXPECT_EQ(m_pair.ReadFar(2), "xy");

    ASSERT_TRUE(m_pair.WriteFar("hello"));
    // The bytes cross the pseudo-terminal pair in their own time, so this polls for up to 1000
    // waits of 5 ms, about five seconds. If they never arrive, the check after the loop fails.
    for (int i = 0; i < 1000 && Call(KvnCommInputBytes, {"3"}) != "5"; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Call(KvnCommInputBytes, {"3"}), "5");
    // Reading consumes the queue: three of the five bytes, then the two that are left although far
    // more are asked for, then an empty text.
    EXPECT_EQ(Call(KvnCommGetStr, {"3", "3"}), "hel");
    EXPECT_EQ(Call(KvnCommGetStr, {"3", "99999999"}), "lo");
    EXPECT_EQ(Call(KvnCommGetStr, {"3", "10"}), "");

    // A port that is not open.
    EXPECT_EQ(Call(KvnCommPutStr, {"5", "abc", "1"}), "0");
    EXPECT_EQ(Call(KvnCommGetStr, {"5", "10"}), "");
    EXPECT_EQ(Call(KvnCommGetParity, {"5"}), "?");
    EXPECT_EQ(Call(KvnCommGetStopBits, {"5"}), "0");
    // The modem functions answer 10 for port 5, which is not open; port number 40 gets the
    // separate answer -1.
    EXPECT_EQ(Call(KvnModemStatus, {"5"}), "10");
    EXPECT_EQ(Call(KvnModemCall, {"5", "123", "1000"}), "10");
    EXPECT_EQ(Call(KvnModemAnswer, {"5", "1000"}), "10");
    EXPECT_EQ(Call(KvnModemDisconnect, {"5"}), "10");
    EXPECT_EQ(Call(KvnModemDisconnect, {"40"}), "-1");
    EXPECT_EQ(Call(KvnCommPutStr, {"3", "abc"}), "rc=40");
    EXPECT_EQ(Call(KvnModemCall, {"3", "123"}), "rc=40");
}

TEST_F(RexxComportTest, JournalArguments)
{
    ASSERT_EQ(Call(KvnCommOpen, {"3"}), "3");
    const std::string fifty = "MAXRECS=" + std::string(42, '1');
    // The result of a refused start is the position of the argument at fault: journal type "XML"
    // gives 2, file option "X" gives 3. Two TIME conditions are blamed on the fourth argument, and
    // a MAXRECS after an empty fourth argument on the fifth.
    struct Case {
        std::vector<std::string> args;
        const char* result;
        bool started;
    } cases[] = {
        {{"0"}, "1", false},
        {{"3", "XML"}, "2", false},
        {{"3", "IO", "X"}, "3", false},
        {{"3", "IO", "A", "BOGUS=1"}, "4", false},
        {{"3", "IO", "A", "TIME=10"}, "0", true},
        {{"3", "IO", "A", "TIME=10", "TIME=5"}, "4", false},
        {{"3", "IO", "A", fifty}, "4", false},
        {{"3", "HEX", "A", "", "MAXRECS=1"}, "5", false},
        {{"3", "hex", "new", "maxbytes=2k", "time=5"}, "0", true},
        {{"3", "", "", "", ""}, "0", true},
        {{"3"}, "0", true},
        {{"4"}, "1", false},
    };
    const std::string file = m_base + "/JOURNALS/COMPORT3.JRN";
    // The cases share one port, so each must stop what it started. The stop is also the proof: it
    // gives 0 when a journal was running and 1 when none was.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(Call(KvnComJournalStart, c.args), c.result);
        EXPECT_EQ(Call(KvnComJournalStop, {"3"}), c.started ? "0" : "1");
    }
    // Lower-case input is logged in upper case and the file option by its first letter: "new"
    // becomes N and "2k" becomes 2K. A stop condition that was not given shows as NONE.
    EXPECT_TRUE(m_log.Has("Type: HEX FileInfo: N FileName: " + file + " AutoStop1: MAXBYTES=2K autoStop2: TIME=5"));
    EXPECT_TRUE(m_log.Has("Type: IO FileInfo: A FileName: " + file + " AutoStop1: TIME=10 autoStop2: NONE"));
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(Call(KvnComJournalStop, {"0"}), "1");
    EXPECT_EQ(Call(KvnComJournalStop, {"-2"}), "1");
    EXPECT_EQ(Call(KvnComJournalStart, {}), "rc=40");
    // Six arguments, one more than the fullest call accepted in the table.
    EXPECT_EQ(Call(KvnComJournalStart, {"3", "IO", "A", "", "", ""}), "rc=40");
}

TEST_F(RexxComportTest, AHaltEndsAModemWait)
{
    ASSERT_EQ(Call(KvnCommOpen, {"3"}), "3");
    // A silent modem and no time-out: only the port's cancel ends the call.
    auto waiting = std::async(std::launch::async, [this] {
        // The fixture's scope was opened on the test's own thread. The worker opens another over
        // the same source, so both threads reach the same device.
        RexxRunTimeScope scope(&m_source);
        return Call(KvnModemCall, {"3", "123", "0"});
    });
    // Seeing the modem reset command at the far end proves that the call is under way. A cancel
    // sent before that could find nothing to end.
    EXPECT_EQ(m_pair.ReadFar(5), "AT&F\r");
    m_source.rexx.device.CancelModemWait();
    EXPECT_EQ(waiting.get(), "1");
    // Nothing under way: nothing to end.
    m_source.rexx.device.CancelModemWait();
    // The idle cancel must leave the port usable: the status is 1 and not the 10 of a port that is
    // not open.
    EXPECT_EQ(Call(KvnModemStatus, {"3"}), "1");
}

TEST(RexxComportWithoutLibrary, EveryFunctionPassesMinus99)
{
    kvn_test::LogCapture log;
    const std::string empty = kvn_test::MakeTempFolder();
    CDeviceSerial::SetLibraryFolder(empty);
    FakeSource source;
    RexxRunTimeScope scope(&source);
    source.rexx.pool = std::make_shared<CRexxPoolInfo>(std::vector<uint32_t>{3});
    // The marking rule is the same as for a line that fails to open: a port drawn with "0" goes
    // back to the pool, while one named by the script stays marked.
    EXPECT_EQ(Call(KvnCommOpen, {"0"}), "-99");
    EXPECT_FALSE(source.rexx.pool->IsInUse(3));
    EXPECT_EQ(Call(KvnCommOpen, {"3"}), "-99");
    EXPECT_TRUE(source.rexx.pool->IsInUse(3));
    // Three readers return something other than the code -99: parity gives "?", stop bits "0" and
    // the string read an empty text.
    const struct {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        const char* result;
    } cases[] = {
        {KvnCommClose, {"3"}, "-99"},
        {KvnCommBreak, {"3"}, "-99"},
        {KvnCommCtrl, {"3", "1", "0"}, "-99"},
        {KvnCommSetBaud, {"3", "9600"}, "-99"},
        {KvnCommSetLineC, {"3", "8", "1", "N"}, "-99"},
        {KvnCommGetBaud, {"3"}, "-99"},
        {KvnCommGetBits, {"3"}, "-99"},
        {KvnCommGetParity, {"3"}, "?"},
        {KvnCommGetStopBits, {"3"}, "0"},
        {KvnCommStatus, {"3"}, "-99"},
        {KvnCommInputBytes, {"3"}, "-99"},
        {KvnCommOutputBytes, {"3"}, "-99"},
        {KvnCommGetStr, {"3", "10"}, ""},
        {KvnCommPutStr, {"3", "abc", "1"}, "-99"},
        {KvnModemCall, {"3", "123", "0"}, "-99"},
        {KvnModemAnswer, {"3", "0"}, "-99"},
        {KvnModemDisconnect, {"3"}, "-99"},
        {KvnModemStatus, {"3"}, "-99"},
        {KvnComJournalStart, {"3"}, "-99"},
        {KvnComJournalStop, {"3"}, "-99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.result);
        EXPECT_EQ(Call(c.handler, c.args), c.result);
    }
    // The mark left by the named open was cleared by the table's first case: the close returns -99
    // but still gives the port back.
    EXPECT_FALSE(source.rexx.pool->IsInUse(3));
}

} // namespace
