// The modem and journal half of the serial line library over socat
// pseudo-terminal pairs: a scripted Hayes modem on the far side answers the
// commands; the modem's waits run on a test clock that the sleeps move.
#include "serial/kvserial.h"
#include "serial/kvserial_port.h"

#include "basui/kvn_profile.h"
#include "basui/test_support.h"
#include "platform/key_store.h"
#include "platform/serial_port.h"
#include "serial/serial_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace s = kvn::serial;
using namespace std::chrono_literals;

namespace {

// Log texts and journal names in the tests spell this number out, as in "port: 7", "COM7" and
// COMPORT7.JRN, so a change here needs changes there too.
constexpr int kPort = 7;
constexpr uint32_t kRaised = kvn::kSerialLineCts | kvn::kSerialLineDsr | kvn::kSerialLineRlsd;

// The machine keys of this program live in a folder of its own, set before
// anything reads the key store.
const std::string& MachineKeys()
{
    // The lambda runs once, at the first call, so the variable is set once and every later caller
    // gets the same folder.
    static const std::string folder = [] {
        std::string path = kvn_test::MakeTempFolder();
        ::setenv(kvn::KeyStore::kMachineRootVariable, path.c_str(), 1);
        return path;
    }();
    return folder;
}
// Initialising this at namespace scope runs MachineKeys() before gtest starts a test; SetUp
// asserts it.
const bool kKeysSet = !MachineKeys().empty();

// A Hayes modem on the far side of the pair: each command line (ended by CR)
// is recorded, echoed when echo is on, and answered by the first rule whose
// prefix it starts with. Without a rule it stays silent.
class FakeModem {
public:
    // The thread starts in the constructor's body, when all members, the rules and the lock among
    // them, are already built.
    FakeModem(kvn_test::SocatPtyPair& pair, bool echo) : m_fd(pair.OpenFar()), m_echo(echo)
    {
        m_thread = std::thread([this] { Run(); });
    }
    // Run() looks at the flag at least every 20 ms while the line is quiet, so the join is short.
    // It must come before the members the thread uses are destroyed.
    ~FakeModem()
    {
        m_stop = true;
        m_thread.join();
    }
    // Rules can be added while the thread runs, but must be there before the command they answer.
    // The order counts: for a command that two prefixes fit, the earlier rule replies.
    void On(std::string prefix, std::string reply)
    {
        std::lock_guard lock(m_lock);
        m_rules.emplace_back(std::move(prefix), std::move(reply));
    }
    std::vector<std::string> Commands()
    {
        std::lock_guard lock(m_lock);
        return m_commands;
    }
    // The count covers all commands since this modem was built, not since the last call. Returns
    // false when fewer have come after 10 s.
    bool WaitCommands(size_t count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return m_commands.size() >= count; });
    }

private:
    void Run()
    {
        // Kept across reads, since a command may arrive in pieces: "AT" and then "&F\r" still make
        // the one command "AT&F".
        std::string line;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The short time-out lets the loop see m_stop even when nothing is sent.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            // The echo goes out before the bytes are parsed, so the library sees its own command
            // ahead of the reply, as with a real modem.
            if (m_echo)
                Write(std::string(buffer, static_cast<size_t>(n)));
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\r') {
                    line.push_back(buffer[i]);
                    continue;
                }
                // The reply is copied under the lock and written after it is released, so a slow
                // write holds up neither On() nor Commands(). A waiter in WaitCommands() can
                // therefore wake before the reply is on the line.
                std::string reply;
                {
                    std::lock_guard lock(m_lock);
                    m_commands.push_back(line);
                    for (const auto& [prefix, text] : m_rules)
                        if (line.starts_with(prefix)) {
                            reply = text;
                            break;
                        }
                }
                m_changed.notify_all();
                if (!reply.empty())
                    Write(reply);
                line.clear();
            }
        }
    }
    void Write(const std::string& bytes) { (void)!::write(m_fd, bytes.data(), bytes.size()); }

    int m_fd;
    bool m_echo;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::string>> m_rules;
    std::vector<std::string> m_commands;
    std::thread m_thread;
};

// Binary mode keeps CR and LF as they are in the file. A file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Lines of a journal without their CR LF.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    // Only a full CR LF ends a line, and text after the last one is dropped: "a\r\nb" gives just
    // "a".
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", from)) {
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// Each test gets its own pair, base folder, profile and clock, but the library's state is global,
// so TearDown has to undo what SetUp set.
class SerialModemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kKeysSet);
        ASSERT_TRUE(m_pair.Ready()) << "socat did not make its pseudo-terminal pair";
        m_base = kvn_test::MakeTempFolder();
        s::CommInit(m_base.c_str());
        m_profile.m_mapSerialPortDevices[kPort] = m_pair.Near();
        // The library keeps a pointer to m_profile, so later changes to the member are seen at the
        // next open; TearDown takes the pointer back before the member dies.
        s::SerialSetProfile(&m_profile);
        s::KvSerialTestSetLines(kPort, kRaised);
        // The modem's sleeps move the test clock, then give the far side a
        // moment: they end as soon as its answer is there.
        s::SetModemTiming({[this] { return m_clock.load(); },
                           [this](int ms) {
                               // The clock moves by the full sleep before any real waiting, so a
                               // time-out of seconds passes in little real time.
                               m_clock += ms;
                               // A sleep of exactly 2000 ms only moves the clock and does not wait
                               // for the far side.
                               if (ms == 2000)
                                   return;
                               // With input already waiting the loop ends at once; otherwise it
                               // gives up after m_quietRounds rounds, by default 1000 x 5 ms = 5
                               // s.
                               for (int i = 0; i < m_quietRounds && s::CommGetInputBytes(kPort) == 0; ++i)
                                   std::this_thread::sleep_for(5ms);
                           }});
    }
    void TearDown() override
    {
        // A test may have closed the port already, so the result is not checked. Closing comes
        // first, while the profile, the clock and the journal's folder still exist.
        s::CommClose(kPort);
        // The timing functions hold this fixture's address, so they must be gone from the library
        // before the fixture is.
        s::SetModemTiming({});
        s::SerialSetProfile(nullptr);
        s::CommInit("");
        std::filesystem::remove_all(m_base);
    }

    kvn_test::LogCapture m_log;
    kvn_test::SocatPtyPair m_pair;
    CKvnProfile m_profile;
    std::string m_base;
    // Atomic because some tests run the modem call, and with it the sleep, on another thread.
    std::atomic<int64_t> m_clock{0};
    int m_quietRounds = 1000; // how long a sleep waits for an answer (5 ms rounds)
};

// The results are 6 for a connection, 13 for no carrier, 14 for no dial tone, 15 for busy and 16
// for voice or no answer. CONNECT decides even when another answer stands before it.
TEST_F(SerialModemTest, DiallingJudgesTheAnswer)
{
    struct Case {
        const char* name;
        const char* number;
        bool echo;
        std::string answer;
        const char* sent;
        int result;
    } cases[] = {
        {"a command is sent as it stands", "ATDP5551234", false, "\r\nCONNECT 9600\r\n", "ATDP5551234", 6},
        {"lower case too", "atdp42", true, "\r\nCONNECT\r\n", "atdp42", 6},
        {"a number is tone-dialled", "5551234", true, "\r\nBUSY\r\n", "ATDT5551234", 15},
        {"connect wins over no carrier", "1", false, "\r\nNO CARRIER\r\nCONNECT 2400\r\n", "ATDT1", 6},
        {"after 200 characters of noise", "2", true, std::string(200, 'x') + "\r\nCONNECT\r\n", "ATDT2", 6},
        {"no carrier", "3", false, "\r\nNO CARRIER\r\n", "ATDT3", 13},
        {"no dialtone", "4", false, "\r\nNO DIALTONE\r\n", "ATDT4", 14},
        {"no dial tone", "4", false, "\r\nNO DIAL TONE\r\n", "ATDT4", 14},
        {"voice", "5", false, "\r\nVOICE\r\n", "ATDT5", 16},
        {"no answer", "6", false, "\r\nNO ANSWER\r\n", "ATDT6", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
        {
            // The inner scope joins this modem's thread before the next case, so two modems never
            // read the same far side.
            FakeModem modem(m_pair, c.echo);
            modem.On("AT&F", "\r\nOK\r\n");
            modem.On(c.sent, c.answer);
            EXPECT_EQ(s::ModemCall(kPort, c.number, 0), c.result);
            ASSERT_TRUE(modem.WaitCommands(2));
            // The exact list also proves that nothing but the reset and the dial was sent;
            // "5551234" goes out as "ATDT5551234".
            EXPECT_EQ(modem.Commands(), (std::vector<std::string>{"AT&F", c.sent}));
        }
        EXPECT_EQ(s::CommClose(kPort), kPort);
    }
}

TEST_F(SerialModemTest, BusyStaysUntilCarrierOffHangsUp)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    FakeModem modem(m_pair, false);
    modem.On("AT&F", "OK\r\n");
    modem.On("ATDT", "BUSY\r\n");
    EXPECT_EQ(s::ModemCall(kPort, "5550000", 0), 15);
    EXPECT_EQ(s::ModemStatus(kPort), 15); // carrier still on: nothing changes
    // Only the carrier line (RLSD) goes down. That makes the next ModemStatus send the hang-up,
    // the third command after AT&F and the dial, and turn 15 into 8.
    s::KvSerialTestSetLines(kPort, kvn::kSerialLineCts | kvn::kSerialLineDsr);
    EXPECT_EQ(s::ModemStatus(kPort), 8);
    ASSERT_TRUE(modem.WaitCommands(3));
    EXPECT_EQ(modem.Commands().back(), "ATS0=0H0");
    EXPECT_TRUE(m_log.Has("port: 7 ModemStatus returned 8"));
    // Hung up, it stays hung up without another command.
    EXPECT_EQ(s::ModemStatus(kPort), 8);
    EXPECT_EQ(modem.Commands().size(), 3u);
}

TEST_F(SerialModemTest, SilenceAndTimeOuts)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    {
        // Nothing will answer here, so each sleep waits only 20 x 5 ms = 100 ms of real time.
        m_quietRounds = 20;
        FakeModem silent(m_pair, false);
        // The 0 sets no limit on the wait for a connection, yet a modem that leaves the reset
        // unanswered still ends the call with 7.
        EXPECT_EQ(s::ModemCall(kPort, "1", 0), 7);
        EXPECT_EQ(s::ModemStatus(kPort), 7);
        EXPECT_EQ(s::ModemAnswer(kPort, 0), 7);
        EXPECT_TRUE(m_log.Has("port: 7 modem not responding"));
    }
    {
        // Answers the reset, never the dial: the time-out on the test clock.
        FakeModem deaf(m_pair, true);
        deaf.On("AT&F", "OK\r\n");
        m_clock = 0;
        EXPECT_EQ(s::ModemCall(kPort, "1", 3000), 1);
        // The whole call takes more clock time than its 3000 ms time-out, so the test bounds the
        // total instead of expecting 3000.
        EXPECT_GT(m_clock.load(), 4000);
        EXPECT_LT(m_clock.load(), 7000);
        EXPECT_TRUE(m_log.Has("port: 7 timeout!"));
        EXPECT_EQ(s::ModemStatus(kPort), 1);
    }
    {
        FakeModem answering(m_pair, false);
        // The command is accepted but no CONNECT follows, so the answer wait runs into its
        // time-out and gives 1, not the 7 of a silent modem.
        answering.On("ATS0=2", "OK\r\n");
        m_clock = 0;
        EXPECT_EQ(s::ModemAnswer(kPort, 2000), 1);
        EXPECT_TRUE(m_log.Has("port: 7 modem timeout"));
    }
    // Port 9 is a valid number that was never opened and gives 10; 33 is above the highest port,
    // 32, and gives -1.
    EXPECT_EQ(s::ModemCall(9, "1", 0), 10);
    EXPECT_EQ(s::ModemAnswer(9, 0), 10);
    EXPECT_EQ(s::ModemStatus(9), 10);
    EXPECT_EQ(s::ModemDisconnect(9), 10);
    EXPECT_EQ(s::ModemDisconnect(33), -1);
}

TEST_F(SerialModemTest, AnsweringAndWaitsThatACancelEnds)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    FakeModem modem(m_pair, false);
    // The one reply holds the whole course of a call: OK and both RINGs must be passed over until
    // CONNECT gives 6.
    modem.On("ATS0=2", "OK\r\nRING\r\nRING\r\nCONNECT 9600\r\n");
    modem.On("AT&F", "OK\r\n");
    EXPECT_EQ(s::ModemAnswer(kPort, 0), 6);
    EXPECT_EQ(s::ModemDisconnect(kPort), 8);

    // A wait without a time-out ends on the port's cancel, and on its close.
    m_quietRounds = 10;
    auto cancelled = std::async(std::launch::async, [] { return s::ModemCall(kPort, "1", 0); });
    // The count includes the commands of the answer and the hang-up above. Waiting for the dial
    // makes sure the cancel meets a call that is under way.
    ASSERT_TRUE(modem.WaitCommands(4));
    EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
    s::CancelBlocking(kPort);
    // A cancel gives the same result as a time-out, 1, while a close gives 10, the result for a
    // port that is not open.
    EXPECT_EQ(cancelled.get(), 1);
    auto closed = std::async(std::launch::async, [] { return s::ModemCall(kPort, "2", 0); });
    ASSERT_TRUE(modem.WaitCommands(6));
    EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
    s::CommClose(kPort);
    EXPECT_EQ(closed.get(), 10);
}

TEST_F(SerialModemTest, IoJournalIsByteForByte)
{
    const std::string file = m_base + "/io.jrn";
    // Starting on a port that is not open gives 1, and so does stopping when no journal runs. A
    // file that cannot be created, here in a missing folder, gives 7.
    EXPECT_EQ(s::CommJournalStart(kPort, "IO", 'N', file.c_str(), "NONE", "NONE"), 1);
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_EQ(s::CommJournalStop(kPort), 1);
    EXPECT_EQ(s::CommJournalStart(kPort, "IO", 'N', (m_base + "/none/x.jrn").c_str(), "NONE", "NONE"), 7);
    ASSERT_EQ(s::CommJournalStart(kPort, "IO", 'N', file.c_str(), "NONE", "NONE"), 0);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(m_pair.WriteFar("A\n"));
    char buffer[8];
    // Waits up to 5 s for both bytes, so that the read below gets them as one block.
    for (int i = 0; i < 1000 && s::CommGetInputBytes(kPort) < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s::CommGetRexxStr(kPort, buffer, 8), 2);
    ASSERT_EQ(s::CommPutStr(kPort, "z", 1), 1);
    EXPECT_EQ(s::CommJournalStop(kPort), 0);
    // Written after the stop, so none of it may show up in the file.
    ASSERT_EQ(s::CommPutStr(kPort, "after", 5), 5);

    const std::string text = ReadAll(file);
    const size_t first = text.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    // The 24 characters in front of the text differ from run to run and are left out of the
    // comparison.
    EXPECT_EQ(text.substr(24, first - 24), "Journal Started: Record type: IO File: New");
    // Each byte follows its direction letter, and a line feed is written as CR LF: the input "A\n"
    // becomes I A I CR LF, and the output "z" becomes O z. The length counts these 7 bytes.
    EXPECT_EQ(text.substr(first + 2), std::string("\x49\x41\x49\x0D\x0A" "Oz", 7));
}

TEST_F(SerialModemTest, HexJournalLayout)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    const std::string file = m_base + "/hex.jrn";
    ASSERT_EQ(s::CommJournalStart(kPort, "HEX", 'A', file.c_str(), "MAXRECS=5", "TIME=10"), 0);
    // 13 letters and signs plus 3 unprintable bytes fill one row of 16; the 5 bytes of "\ntail"
    // start a second row, 21 in all.
    const std::string data = std::string("Hello, world!\x01\x7f\x80", 16) + "\ntail";
    ASSERT_EQ(s::CommPutStr(kPort, data.data(), static_cast<int>(data.size())), 21);
    ASSERT_EQ(s::CommJournalStop(kPort), 0);

    const std::vector<std::string> lines = Lines(ReadAll(file));
    // The start line, the block's header, the column ruler and two data rows; the stop adds no
    // line of its own.
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 24u);
        EXPECT_EQ(line[2], '/');
        EXPECT_EQ(line[23], ' ');
    }
    EXPECT_TRUE(lines[0].substr(24).starts_with("Journal Started: Record type: HEX File: Append MaxRecords: 5 StopTime: "));
    const std::string header = lines[1].substr(24);
    ASSERT_GE(header.size(), 33u);
    EXPECT_EQ(header.substr(0, 28), "CommJournal COM7:OUTPUT @ 0x");
    // The six characters from 28 to 33 vary and are skipped.
    EXPECT_EQ(header.substr(34), " for 21 bytes");
    EXPECT_EQ(lines[2].substr(24), "        0 1 2 3 4 5 6 7 8 9 A B C D E F   0123456789ABCDEF");
    // In the text column 0x01 and 0x80 become dots, while 0x7f is written as it is.
    EXPECT_EQ(lines[3].substr(24), "0x0000 48656c6c6f2c20776f726c6421017f80 - Hello, world!.\x7f.");
    // The 5 bytes take 10 hex digits, and 22 blanks fill the column up to the 32 of a full row, so
    // the text column stays in place.
    EXPECT_EQ(lines[4].substr(24), "0x0010 0a7461696c" + std::string(22, ' ') + " - .tail");
}

TEST_F(SerialModemTest, AutoStopLimitsAndASecondStart)
{
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    const std::string block(900, 'b');
    struct Case {
        const char* stop1;
        const char* stop2;
        int blockSize;
        int blocksBeforeStop;
    } cases[] = {
        {"MAXBYTES=2K", "NONE", 900, 3},  // 2700 >= 2000
        {"MAXBYTES=1800", "NONE", 900, 2}, // exactly reached
        {"MAXRECS=3", "NONE", 10, 3},
        {"NONE", "MAXRECS=2", 10, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stop1) + " " + c.stop2);
        const std::string file = m_base + "/limit.jrn";
        // All cases share one file; 'N' empties it each time, which the size check below relies
        // on.
        ASSERT_EQ(s::CommJournalStart(kPort, "IO", 'N', file.c_str(), c.stop1, c.stop2), 0);
        for (int i = 1; i <= c.blocksBeforeStop; ++i) {
            // The far side reads each block back so that the output does not pile up in the pair.
            ASSERT_EQ(s::CommPutStr(kPort, block.data(), c.blockSize), c.blockSize);
            (void)m_pair.ReadFar(static_cast<size_t>(c.blockSize));
        }
        // Stopped after the last block: a stop finds nothing to stop.
        EXPECT_EQ(s::CommJournalStop(kPort), 1);
        // The limit ends only the journal: the port still writes, and this byte must not be added
        // to the file.
        ASSERT_EQ(s::CommPutStr(kPort, "x", 1), 1);
        const std::string text = ReadAll(file);
        // Every data byte takes two in the file, so 3 blocks of 900 make 5400. MAXBYTES counts
        // data bytes: 1800 is reached after two blocks, not after the 1800 file bytes of the
        // first. The block that reaches the limit is still journaled whole.
        EXPECT_EQ(text.size() - text.find("\r\n") - 2, static_cast<size_t>(2 * c.blockSize * c.blocksBeforeStop));
    }

    const std::string first = m_base + "/first.jrn";
    const std::string second = m_base + "/second.jrn";
    ASSERT_EQ(s::CommJournalStart(kPort, "IO", 'N', first.c_str(), "NONE", "NONE"), 0);
    // The refused start must leave the running journal as it was and not even create its own file.
    EXPECT_EQ(s::CommJournalStart(kPort, "HEX", 'N', second.c_str(), "NONE", "NONE"), 8);
    EXPECT_TRUE(m_log.Has("port: 7 Error: Journal already active"));
    ASSERT_EQ(s::CommPutStr(kPort, "q", 1), 1);
    struct stat st{};
    EXPECT_NE(::stat(second.c_str(), &st), 0);
    const std::string text = ReadAll(first);
    EXPECT_EQ(text.substr(text.find("\r\n") + 2), "Oq");
    // Closing the port closes its journal.
    EXPECT_EQ(s::CommClose(kPort), kPort);
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_EQ(s::CommJournalStop(kPort), 1);
}

TEST_F(SerialModemTest, AutomaticJournalAtOpen)
{
    // Opened on the same machine folder that the library reads through the environment variable,
    // so a value set here is seen at the next open.
    kvn::KeyStore keys(MachineKeys(), kvn_test::MakeTempFolder());
    ASSERT_TRUE(keys.SetString(kvn::KeyRoot::Machine, KVN_PRODUCT_KEY, "ComJournal", "3"));
    // Port 3 gets the same line as port 7, so it has to be closed before port 7 opens further
    // down.
    m_profile.m_mapSerialPortDevices[3] = m_pair.Near();
    ASSERT_EQ(s::CommOpen(3, DIRECT_CONNECT), 3);
    const std::string journal = m_base + "/JOURNALS/COMPORT3.JRN";
    struct stat st{};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((m_base + "/JOURNALS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(m_log.Has("Start ComJournal (via registry) port 3 file=" + journal));
    EXPECT_EQ(s::CommPutStr(3, "hi", 2), 2);
    EXPECT_EQ(s::CommClose(3), 3);
    EXPECT_TRUE(ReadAll(journal).ends_with("Journal Started: Record type: IO File: New\r\nOhOi"));

    // Another port: the profile's journal port.
    ASSERT_TRUE(keys.DeleteValue(kvn::KeyRoot::Machine, KVN_PRODUCT_KEY, "ComJournal"));
    m_profile.m_nJournalPort = kPort;
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    EXPECT_TRUE(m_log.Has("Start ComJournal (via profile) port 7 file=" + m_base + "/JOURNALS/COMPORT7.JRN"));
    // A result of 0 proves that a journal was really running, beyond what the log line says.
    EXPECT_EQ(s::CommJournalStop(kPort), 0);
}

TEST_F(SerialModemTest, OldJournalInterface)
{
    EXPECT_EQ(s::StartJournal(kPort), -1);
    EXPECT_EQ(s::StopJournal(kPort), -1);
    ASSERT_EQ(s::CommOpen(kPort, DIRECT_CONNECT), kPort);
    // Unlike CommJournalStart, this only switches journaling on and opens no file, so the next
    // write logs the missing file but still sends its byte.
    EXPECT_EQ(s::StartJournal(kPort), 0);
    ASSERT_EQ(s::CommPutStr(kPort, "x", 1), 1);
    EXPECT_TRUE(m_log.Has("Journal set, but no journal file open??"));
    EXPECT_EQ(s::StopJournal(kPort), 0);
    // StopJournal has already switched journaling off, so nothing is left to stop.
    EXPECT_EQ(s::CommJournalStop(kPort), 1);
}

} // namespace
