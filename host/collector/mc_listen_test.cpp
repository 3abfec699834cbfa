#include "host/collector/mc_collector.h"
#include "host/collector/mc_listen.h"
#include "host/collector/mc_message.h"
#include "host/collector/mc_test_support.h"
#include "basui/kvn_server_profile.h"
#include "basui/test_support.h"
#include "log/log_recycle.h"
#include "log/mc_roll_copies.h"
#include "log/log_test_dir.h"
#include "log/trace.h"
#include "platform/event.h"
#include "platform/fake/manual_clock.h"
#include "platform/tcp_socket.h"
#include "platform/testing/descriptor_shortage.h"
#include "platform/testing/file_size_limit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mctest;
using namespace std::string_literals;

// The sender the tests that feed the collector directly name.
const std::string kSource = "127.0.0.1";

// The collector with events a test waits on.
class TestCollector : public CMcCollector {
public:
    TestCollector()
        : CMcCollector(
              [this](const std::string& text, bool) {
                  std::lock_guard<std::mutex> lock(m_screenLock);
                  m_screen += text;
              },
              nullptr,
              [this](const std::string& text) {
                  std::lock_guard<std::mutex> lock(m_screenLock);
                  ++m_nNoted;
                  m_strLastNoted = text;
              })
    {
    }
    void OnMcMessage(const char* data, size_t length, int current, int since, const std::string& source) override
    {
        CMcCollector::OnMcMessage(data, length, current, since, source);
        {
            std::lock_guard<std::mutex> lock(m_screenLock);
            m_sizes.push_back(length);
            m_received += length;
        }
        message.set();
    }
    void OnMcConnectionClosed(int current, int since) override
    {
        CMcCollector::OnMcConnectionClosed(current, since);
        closed.set();
    }
    void OnMcListenReport(bool listening) override
    {
        CMcCollector::OnMcListenReport(listening);
        reported.set();
    }
    std::string Screen()
    {
        std::lock_guard<std::mutex> lock(m_screenLock);
        return m_screen;
    }
    size_t Received()
    {
        std::lock_guard<std::mutex> lock(m_screenLock);
        return m_received;
    }
    // The statistics handed on: how many messages, and the last one.
    std::pair<int, std::string> Noted()
    {
        std::lock_guard<std::mutex> lock(m_screenLock);
        return {m_nNoted, m_strLastNoted};
    }
    std::vector<size_t> Sizes()
    {
        std::lock_guard<std::mutex> lock(m_screenLock);
        return m_sizes;
    }

    kvn::Event message{false};
    kvn::Event closed{false};
    kvn::Event reported{true};

private:
    std::mutex m_screenLock;
    std::string m_screen;
    std::vector<size_t> m_sizes;
    size_t m_received = 0;
    int m_nNoted = 0;
    std::string m_strLastNoted;
};

// Runs in a temporary bin/ with ../logs/, where the collector's log goes.
class McListenTest : public LogDirTest {
protected:
    const std::string m_logPath = "../logs/msgclect.log";
};

TEST_F(McListenTest, SenderLineReachesScreenLogAndStatus)
{
    const int port = FreePort();
    {
        TestCollector collector;
        ASSERT_TRUE(collector.OpenLog(m_logPath));
        EXPECT_NE(s_pMcLogFile, nullptr);
        CMcConnections reader(&collector);
        ASSERT_TRUE(reader.Start());
        CMcListen listener(&collector, &reader);
        ASSERT_TRUE(listener.Init(port));
        ASSERT_TRUE(collector.reported.wait(kWaitMs));
        EXPECT_EQ(collector.GetListenReport(), 1);
        EXPECT_EQ(s_nMcPort.load(), port);

        auto client = Connect(port);
        SendAll(*client, "HELLO");
        ASSERT_TRUE(collector.message.wait(kWaitMs));
        EXPECT_EQ(collector.Screen(), "HELLO\r\n");
        EXPECT_EQ(collector.GetStatusText(), "1 current connection.  (Since startup: 1)");
        EXPECT_EQ(collector.Noted(), std::make_pair(1, std::string("HELLO\r\n")));

        client->Close();
        ASSERT_TRUE(collector.closed.wait(kWaitMs));
        EXPECT_EQ(collector.GetStatusText(), "0 current connections.  (Since startup: 1)");
        EXPECT_EQ(reader.GetCurrentCount(), 0);

        listener.ShutSystem();
        EXPECT_FALSE(listener.IsListening());
        reader.StopWork();
    }
    EXPECT_EQ(s_pMcLogFile, nullptr);
    const std::string log = ReadAll(m_logPath);
    const char* texts[] = {"Message Collector Log Initialization", "HELLO",
                           "Message Collector Log Termination"};
    std::istringstream lines(log);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(count, 3u) << log;
        EXPECT_TRUE(IsStampedLine(line, std::string(texts[count]) + "\r")) << line;
        ++count;
    }
    EXPECT_EQ(count, 3u);
}

TEST_F(McListenTest, LargeSendArrivesInPiecesAndManySendersAreCounted)
{
    const int port = FreePort();
    TestCollector collector;
    CMcConnections reader(&collector);
    ASSERT_TRUE(reader.Start());
    CMcListen listener(&collector, &reader);
    ASSERT_TRUE(listener.Init(port));
    ASSERT_TRUE(collector.reported.wait(kWaitMs));

    auto big = Connect(port);
    SendAll(*big, std::string(5000, 'm'));
    while (collector.Received() < 5000)
        ASSERT_TRUE(collector.message.wait(kWaitMs));
    std::vector<size_t> sizes = collector.Sizes();
    EXPECT_GE(sizes.size(), 3u);
    for (size_t s : sizes)
        EXPECT_LE(s, 2000u);

    // A second and third sender while the first stays connected.
    auto second = Connect(port);
    auto third = Connect(port);
    SendAll(*second, "two");
    SendAll(*third, "three");
    while (collector.Received() < 5008)
        ASSERT_TRUE(collector.message.wait(kWaitMs));
    EXPECT_EQ(reader.GetSinceStartup(), 3);
    second->Close();
    third->Close();
    big->Close();
    // The count drops before the status text is written: wait for the text.
    while (collector.GetStatusText() != "0 current connections.  (Since startup: 3)")
        ASSERT_TRUE(collector.closed.wait(kWaitMs)) << collector.GetStatusText();
    EXPECT_EQ(reader.GetCurrentCount(), 0);
    listener.ShutSystem();
    reader.StopWork();
    EXPECT_EQ(reader.GetSinceStartup(), 0);
}

// Sends longer than one message, or lines a fast sender's kernel hands over
// together, are split across messages, each of them a line of its own: no
// byte is cut to make room for the line end, and the parts keep their order
// on the screen and in the log.
TEST_F(McListenTest, LongAndFastSendsLoseNoByte)
{
    // Text without carriage returns, where a lost or moved byte shows.
    auto numbered = [](const char* format, int count) {
        std::vector<std::string> pieces;
        char piece[32];
        for (int i = 0; i < count; ++i) {
            std::snprintf(piece, sizeof piece, format, i);
            pieces.push_back(piece);
        }
        return pieces;
    };
    auto joinedText = [](const std::vector<std::string>& pieces) {
        std::string text;
        for (const std::string& p : pieces)
            text += p;
        return text;
    };
    struct Case {
        const char* name;
        std::vector<std::string> sends; // back to back on one connection
        std::vector<size_t> sizes;      // the messages, when fixed
    };
    const Case cases[] = {
        {"2000 bytes: a full line and the 3 bytes after it", {joinedText(numbered("%04d,", 400))}, {1997, 3}},
        {"5000 bytes in one send", {joinedText(numbered("%05d;", 1000)).substr(0, 5000)}, {}},
        {"fast lines on a kept connection", numbered("kept-conn message %03d", 250), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent;
        for (const std::string& s : c.sends)
            sent += s;

        const int port = FreePort();
        std::filesystem::remove(m_logPath); // each case's lines alone (a start keeps earlier ones)
        TestCollector collector;
        ASSERT_TRUE(collector.OpenLog(m_logPath));
        CMcConnections reader(&collector);
        ASSERT_TRUE(reader.Start());
        CMcListen listener(&collector, &reader);
        ASSERT_TRUE(listener.Init(port));
        ASSERT_TRUE(collector.reported.wait(kWaitMs));
        auto sender = Connect(port);
        for (const std::string& s : c.sends)
            SendAll(*sender, s);
        while (collector.Received() < sent.size())
            ASSERT_TRUE(collector.message.wait(kWaitMs)) << collector.Received();
        sender->Close();
        listener.ShutSystem();
        reader.StopWork();
        collector.CloseLog();

        EXPECT_EQ(collector.Received(), sent.size());
        const std::vector<size_t> sizes = collector.Sizes();
        for (size_t s : sizes)
            EXPECT_LE(s, kvn::kMcMaxLineText);
        if (!c.sizes.empty()) {
            EXPECT_EQ(sizes, c.sizes);
        }
        // Each message a line; joined again they are what was sent.
        const std::vector<std::string> shown = Lines(collector.Screen());
        EXPECT_EQ(shown.size(), sizes.size());
        std::string joined;
        for (const std::string& line : shown)
            joined += line;
        EXPECT_EQ(joined, sent);
        // The log holds the same lines between its first and last.
        const std::vector<std::string> logged = Lines(ReadAll(m_logPath));
        ASSERT_EQ(logged.size(), shown.size() + 2);
        for (size_t i = 0; i < shown.size(); ++i)
            EXPECT_TRUE(IsStampedLine(logged[i + 1], shown[i])) << i;
    }
}

TEST_F(McListenTest, ListenerThatCannotListenStillReports)
{
    kvn::TcpSocket holder;
    ASSERT_EQ(holder.Listen(kvn::kAnyAddress, 0, 1), 0);
    TestCollector collector;
    CMcConnections reader(&collector);
    ASSERT_TRUE(reader.Start());
    CMcListen listener(&collector, &reader);
    ASSERT_TRUE(listener.Init(holder.LocalPort()));
    ASSERT_TRUE(collector.reported.wait(kWaitMs));
    EXPECT_EQ(collector.GetListenReport(), 0);
    EXPECT_FALSE(listener.IsListening());
    listener.ShutSystem();
    reader.StopWork();
}

TEST_F(McListenTest, ListenerAcceptsAgainOnceDescriptorsAreFree)
{
    kvn_test::LogCapture log;
    const int port = FreePort();
    TestCollector collector;
    CMcConnections reader(&collector);
    ASSERT_TRUE(reader.Start());
    CMcListen listener(&collector, &reader);
    ASSERT_TRUE(listener.Init(port));
    ASSERT_TRUE(collector.reported.wait(kWaitMs));
    // The sender's socket exists before the descriptors run out.
    kvn::TcpSocket sender;
    ASSERT_EQ(sender.Create(), 0);
    const std::string shortLine =
        "Accept on the Message Collector port " + std::to_string(port) + " failed for lack of descriptors";
    {
        kvn_test::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.Exhaust());
        ASSERT_EQ(sender.Connect(kLoopback, port, 5000), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!log.HasWithoutOpening(shortLine) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(log.HasWithoutOpening(shortLine));
    }
    SendAll(sender, "AFTER");
    ASSERT_TRUE(collector.message.wait(kWaitMs));
    EXPECT_EQ(collector.Screen(), "AFTER\r\n");
    EXPECT_TRUE(listener.IsListening());
    EXPECT_EQ(log.Count(shortLine), 1u);
    listener.ShutSystem();
    reader.StopWork();
}

// Polls until the condition holds (bounded); a failure's message says what.
bool WaitUntil(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A sender whose connection comes from source (a 127.0.0.x address).
std::unique_ptr<kvn::TcpSocket> ConnectFrom(int port, const char* source)
{
    auto s = std::make_unique<kvn::TcpSocket>();
    EXPECT_EQ(s->Create(), 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1);
    EXPECT_EQ(::bind(s->Fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(s->Connect(kLoopback, port, 5000), 0);
    return s;
}

// The server ended the connection (waits for the end, bounded).
bool ClosedByServer(kvn::TcpSocket& s)
{
    char b;
    const kvn::IoResult r = s.Receive(&b, 1, static_cast<int>(kWaitMs));
    return r.bytes == 0 && r.error != ETIMEDOUT;
}

// The collector's reader and listener with bounds of a test's choosing.
class BoundedCollector {
public:
    explicit BoundedCollector(const McLimits& limits) : reader(&collector, &clock)
    {
        reader.SetLimits(limits);
        EXPECT_TRUE(reader.Start());
        EXPECT_TRUE(listener.Init(port));
        EXPECT_TRUE(collector.reported.wait(kWaitMs));
    }
    ~BoundedCollector()
    {
        listener.ShutSystem();
        reader.StopWork();
    }
    // Connects from source and waits until the reader holds the connection.
    std::unique_ptr<kvn::TcpSocket> Join(const char* source)
    {
        auto s = ConnectFrom(port, source);
        const int taken = ++m_nJoined;
        EXPECT_TRUE(WaitUntil([&] { return reader.GetSinceStartup() == taken; }));
        return s;
    }
    // Sends a line and waits until it is on the screen.
    bool Say(kvn::TcpSocket& s, const std::string& text)
    {
        SendAll(s, text);
        return WaitUntil([&] { return collector.Screen().find(text + "\r\n") != std::string::npos; });
    }

    const int port = FreePort();
    kvn::ManualClock clock;
    TestCollector collector;
    CMcConnections reader;
    CMcListen listener{&collector, &reader};

private:
    int m_nJoined = 0;
};

TEST_F(McListenTest, ABoundClosesTheConnectionSilentLongestOfTheAddressThatHoldsTheMost)
{
    kvn_test::LogCapture log;
    const std::string episode = "Message Collector connections at their bound";
    BoundedCollector mc({5, 3, 0, false, {}});
    auto kept = mc.Join("127.0.0.2");
    ASSERT_TRUE(mc.Say(*kept, "kept sender"));

    // The bound per address: that address's connection silent longest goes
    // (a2: a1 spoke after a2 came).
    auto a1 = mc.Join("127.0.0.3");
    auto a2 = mc.Join("127.0.0.3");
    auto a3 = mc.Join("127.0.0.3");
    ASSERT_TRUE(mc.Say(*a1, "a1 speaks"));
    auto a4 = mc.Join("127.0.0.3");
    EXPECT_TRUE(ClosedByServer(*a2));
    EXPECT_TRUE(log.Has(episode + " (3 from the address): closed the connection from 127.0.0.3 silent longest"));

    // The bound in all: the address holding the most loses its connection
    // silent longest, whoever comes.
    auto b1 = mc.Join("127.0.0.4");
    auto c1 = mc.Join("127.0.0.5");
    EXPECT_TRUE(ClosedByServer(*a3));
    EXPECT_EQ(mc.reader.GetCurrentCount(), 5);

    auto b2 = mc.Join("127.0.0.4");
    EXPECT_TRUE(ClosedByServer(*a1)); // 127.0.0.3 held the most; a1 spoke before a4 came
    auto d1 = mc.Join("127.0.0.6");
    EXPECT_TRUE(ClosedByServer(*b1)); // now 127.0.0.4 did

    // Every address holds one: of them all, the connection silent longest
    // goes, whenever it came and whichever address the newcomer has (the
    // kept sender spoke after the others came).
    ASSERT_TRUE(mc.Say(*kept, "kept sender speaks"));
    auto e1 = mc.Join("127.0.0.7");
    EXPECT_TRUE(ClosedByServer(*a4));
    auto a5 = mc.Join("127.0.0.3");
    EXPECT_TRUE(ClosedByServer(*c1));
    EXPECT_EQ(mc.reader.GetClosedForRoom(), 6);

    // One line for the whole episode; a close after a quiet minute opens
    // another.
    EXPECT_EQ(log.Count(episode), 1u);
    mc.clock.advance(std::chrono::seconds(60));
    auto f1 = mc.Join("127.0.0.8");
    EXPECT_TRUE(ClosedByServer(*b2));
    EXPECT_EQ(log.Count(episode), 2u);

    // The kept sender was never closed for the others.
    EXPECT_TRUE(mc.Say(*kept, "kept sender still here"));
    EXPECT_EQ(mc.reader.GetCurrentCount(), 5);
}

// A stranger churning from fresh addresses keeps the collector at its bound
// in all, each address holding one connection: a kept sender that
// reconnects and speaks is not the one closed for the next churner (it came
// last, but the churners' oldest connection is silent longer).
TEST_F(McListenTest, AKeptSenderThatReconnectsAmongChurnersIsNotClosedForThem)
{
    BoundedCollector mc({4, 100, 0, false, {}});
    std::vector<std::unique_ptr<kvn::TcpSocket>> churners;
    int fresh = 10;
    const auto churn = [&] {
        const std::string source = "127.0.0." + std::to_string(fresh++);
        churners.push_back(mc.Join(source.c_str()));
        return mc.Say(*churners.back(), "churner " + source);
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(churn());
    std::unique_ptr<kvn::TcpSocket> kept;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (kept) {
            kept->Close();
            ASSERT_TRUE(WaitUntil([&] { return mc.reader.GetCurrentCount() == 3; }));
        }
        kept = mc.Join("127.0.0.2");
        ASSERT_TRUE(mc.Say(*kept, "kept sender line " + std::to_string(round)));
        ASSERT_TRUE(churn());
        EXPECT_TRUE(ClosedByServer(*churners[static_cast<size_t>(round)]));
        EXPECT_TRUE(mc.Say(*kept, "kept sender still here " + std::to_string(round)));
    }
    EXPECT_EQ(mc.reader.GetClosedForRoom(), 3);
}

// A stop reads for at most a second in all: a connection that still holds
// bytes then is closed unread, and one line says how much was left.
TEST_F(McListenTest, AStopReadsForASecondAtMostAndTellsWhatItLeft)
{
    kvn_test::LogCapture log;
    // Every message takes 300 ms of the stop's second.
    class SlowSink : public CMcSink {
    public:
        explicit SlowSink(kvn::ManualClock& clock) : m_clock(clock) {}
        void OnMcMessage(const char*, size_t, int, int, const std::string&) override
        {
            ++messages;
            m_clock.advance(std::chrono::milliseconds(300));
        }
        void OnMcConnectionClosed(int, int) override {}
        void OnMcListenReport(bool) override { reported.set(); }
        std::atomic<int> messages{0};
        kvn::Event reported{true};

    private:
        kvn::ManualClock& m_clock;
    };
    kvn::ManualClock clock;
    SlowSink sink(clock);
    CMcConnections reader(&sink, &clock);
    reader.HoldReads(true);
    ASSERT_TRUE(reader.Start());
    const int port = FreePort();
    CMcListen listener(&sink, &reader);
    ASSERT_TRUE(listener.Init(port));
    ASSERT_TRUE(sink.reported.wait(kWaitMs));
    auto sender = Connect(port);
    SendAll(*sender, std::string(10 * kvn::kMcMaxReceive, 'x'));
    ASSERT_TRUE(WaitUntil([&] {
        int queued = -1;
        return reader.GetSinceStartup() == 1 && ::ioctl(sender->Fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
    }));
    listener.ShutSystem();
    reader.StopWork();
    EXPECT_EQ(sink.messages, 4);
    EXPECT_TRUE(log.Has("Stopping: " + std::to_string(6 * kvn::kMcMaxReceive) +
                        " bytes on 1 Message Collector connections were not read within 1 s."))
        << log.Text();
    EXPECT_TRUE(ClosedByServer(*sender));
}

TEST_F(McListenTest, AConnectionClosedToMakeRoomLosesNoLineItSent)
{
    BoundedCollector mc({1000, 2, 0, false, {}});
    auto one = mc.Join("127.0.0.3");
    auto two = mc.Join("127.0.0.3");
    // Whether the reader took their lines before the third came or takes
    // them when it makes room, none is lost.
    SendAll(*one, "line one");
    SendAll(*two, "line two");
    auto three = mc.Join("127.0.0.3");
    EXPECT_TRUE(WaitUntil([&] {
        const std::string screen = mc.collector.Screen();
        return screen.find("line one\r\n") != std::string::npos && screen.find("line two\r\n") != std::string::npos;
    })) << mc.collector.Screen();
    EXPECT_EQ(mc.reader.GetClosedForRoom(), 1);
    EXPECT_TRUE(mc.Say(*three, "line three"));
}

// The size msgclect.log rolls at: the profile's keyword, else the server
// log's maximum size, else 50 MB.
TEST_F(McListenTest, LogRollsAtTheProfilesSizeOrTheServerLogs)
{
    CKvnServerProfile profile;
    CLogFile serverLog(LOGKIND_SERVER);
    serverLog.SetMaxSize(20);
    const struct {
        const char* name;
        int32_t keyword;   // 0: not given
        bool serverLog;
        int32_t expected;
    } cases[] = {{"keyword", 1, true, 1}, {"server log", 0, true, 20}, {"neither", 0, false, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        profile.m_nMsgCollectMaxLogSize = c.keyword;
        s_pProfile = &profile;
        s_pLogFile = c.serverLog ? &serverLog : nullptr;
        EXPECT_EQ(CMcCollector::McLogMaxSizeMb(), c.expected);
    }
    s_pLogFile = nullptr;

    // At 1 MB the log moves to msgclect.bak and goes on; no line is lost.
    profile.m_nMsgCollectMaxLogSize = 1;
    {
        TestCollector collector;
        ASSERT_TRUE(collector.OpenLog(m_logPath));
        s_pProfile = nullptr;
        const std::string text(1000, 'x');
        for (int i = 0; i < 1100; ++i)
            collector.OnMcMessage(text.data(), text.size(), 1, 1, kSource);
    }
    const std::vector<std::string> older = Lines(ReadAll("../logs/msgclect.bak"));
    const std::vector<std::string> newer = Lines(ReadAll(m_logPath));
    EXPECT_GT(GetLogFileSize("../logs/msgclect.bak"), 1 << 20);
    EXPECT_LT(GetLogFileSize("../logs/msgclect.bak"), (1 << 20) + 1100);
    EXPECT_EQ(older.size() + newer.size(), 1100u + 2);
    EXPECT_TRUE(IsStampedLine(older.front(), "Message Collector Log Initialization"));
    EXPECT_TRUE(IsStampedLine(newer.back(), "Message Collector Log Termination"));
}

// A start keeps the lines of earlier runs (the file is made when missing),
// each run's lines beginning with its initialisation line; a log already
// past its size moves to msgclect.bak before the new run's first line.
TEST_F(McListenTest, EachStartKeepsTheLinesOfEarlierRuns)
{
    const auto run = [&](const std::string& text) {
        TestCollector collector;
        ASSERT_TRUE(collector.OpenLog(m_logPath));
        collector.OnMcMessage(text.data(), text.size(), 1, 1, kSource);
    };
    run("first run");
    run("second run");
    const std::vector<std::string> lines = Lines(ReadAll(m_logPath));
    const std::vector<std::string> expected = {"Message Collector Log Initialization", "first run",
                                               "Message Collector Log Termination",
                                               "Message Collector Log Initialization", "second run",
                                               "Message Collector Log Termination"};
    ASSERT_EQ(lines.size(), expected.size()) << ReadAll(m_logPath);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(IsStampedLine(lines[i], expected[i])) << lines[i];
    EXPECT_FALSE(std::filesystem::exists("../logs/msgclect.bak"));

    CKvnServerProfile profile;
    profile.m_nMsgCollectMaxLogSize = 1;
    const std::string earlier = ReadAll(m_logPath) + std::string((1 << 20) - 1, 'x') + "\r\n";
    WriteFile(m_logPath, earlier);
    run("third run");
    EXPECT_EQ(ReadAll("../logs/msgclect.bak"), earlier);
    const std::vector<std::string> third = Lines(ReadAll(m_logPath));
    ASSERT_EQ(third.size(), 3u);
    EXPECT_TRUE(IsStampedLine(third[0], "Message Collector Log Initialization")) << third[0];
    EXPECT_TRUE(IsStampedLine(third[1], "third run")) << third[1];
}

// While its log cannot be written (the file may not grow, as on a full disk)
// the collector goes on serving its senders: every message reaches the
// screen at once. Ten seconds after the failure the log is tried again, and
// once it writes, one line says how many lines it lost.
TEST_F(McListenTest, CollectorServesOnWhileItsLogCannotBeWritten)
{
    kvn::ManualClock clock;
    const int port = FreePort();
    TestCollector collector;
    ASSERT_TRUE(collector.OpenLog(m_logPath));
    s_pMcLogFile->SetClock(clock);
    CMcConnections reader(&collector);
    ASSERT_TRUE(reader.Start());
    CMcListen listener(&collector, &reader);
    ASSERT_TRUE(listener.Init(port));
    ASSERT_TRUE(collector.reported.wait(kWaitMs));
    auto send = [&](const std::string& text) {
        auto sender = Connect(port);
        SendAll(*sender, text);
        sender->Close();
        while (collector.Screen().find(text + "\r\n") == std::string::npos)
            ASSERT_TRUE(collector.message.wait(kWaitMs)) << collector.Screen();
    };
    send("before");
    {
        kvn_test::FileSizeLimit full;
        ASSERT_TRUE(full.Limit(GetLogFileSize(m_logPath)));
        for (const char* text : {"during 1", "during 2", "during 3"})
            send(text);
        full.Lift();
        send("during 4"); // within ten seconds of the failure: counted only
    }
    EXPECT_EQ(collector.Noted().first, 5);
    clock.advance(CLogFile::kRetryPause);
    send("after");
    EXPECT_EQ(collector.Screen(), "before\r\nduring 1\r\nduring 2\r\nduring 3\r\nduring 4\r\nafter\r\n");
    listener.ShutSystem();
    reader.StopWork();
    collector.CloseLog();

    const std::vector<std::string> lines = Lines(ReadAll(m_logPath));
    ASSERT_EQ(lines.size(), 5u) << ReadAll(m_logPath);
    EXPECT_TRUE(IsStampedLine(lines[0], "Message Collector Log Initialization")) << lines[0];
    EXPECT_TRUE(IsStampedLine(lines[1], "before")) << lines[1];
    EXPECT_TRUE(IsStampedLine(lines[2], "Writing to this log failed (File too large): 4 lines were lost."))
        << lines[2];
    EXPECT_TRUE(IsStampedLine(lines[3], "after")) << lines[3];
    EXPECT_TRUE(IsStampedLine(lines[4], "Message Collector Log Termination")) << lines[4];
}

// A recycle whose copy failed leaves the log disabled: the messages still
// reach the screen, and the next recycle's new file tells how many lines
// were lost meanwhile.
TEST_F(McListenTest, MessagesWhileTheLogIsDisabledAreCountedNotAwaited)
{
    TestCollector collector;
    ASSERT_TRUE(collector.OpenLog(m_logPath));
    std::filesystem::create_directory("../logs/msgclect.err");
    ASSERT_FALSE(RecycleMcLog(s_pMcLogFile, "err"));
    for (const std::string text : {"one", "two"})
        collector.OnMcMessage(text.data(), text.size(), 1, 1, kSource);
    EXPECT_EQ(collector.Screen(), "one\r\ntwo\r\n");
    ASSERT_TRUE(RecycleMcLog(s_pMcLogFile, "old"));
    collector.OnMcMessage("three", 5, 1, 1, kSource);
    const std::vector<std::string> lines = Lines(ReadAll(m_logPath));
    ASSERT_EQ(lines.size(), 2u) << ReadAll(m_logPath);
    EXPECT_TRUE(IsStampedLine(lines[0], "This log was not available: 2 lines were lost.")) << lines[0];
    EXPECT_TRUE(IsStampedLine(lines[1], "three")) << lines[1];
}

// The listener counts the connections it accepted and the reader has not
// taken: beyond 64 in all, or the bound per address, a new one is closed at
// accept (one line each through the strangers' budget), so a reader that
// falls behind never leaves more than the bound + 64 connections open.
TEST_F(McListenTest, ConnectionsTheReaderHasNotTakenAreBoundedAtAccept)
{
    kvn_test::LogCapture log;
    const std::string inAll = "accepted connections wait for the reader already";
    const std::string fromAddress = "accepted connections from the address wait for the reader already";
    const int pending = CMcConnections::kPendingBound;
    {
        BoundedCollector mc({4, 1000, 0, false, {}});
        mc.reader.HoldTakes(true);
        std::vector<std::unique_ptr<kvn::TcpSocket>> senders;
        for (int i = 0; i < pending + 6; ++i) {
            senders.push_back(Connect(mc.port));
            SendAll(*senders.back(), "line " + std::to_string(i));
        }
        ASSERT_TRUE(WaitUntil([&] { return log.Count(inAll) == 6; })) << log.Count(inAll);
        EXPECT_EQ(mc.reader.GetPendingCount(), pending);
        for (int i = pending; i < pending + 6; ++i)
            EXPECT_TRUE(ClosedByServer(*senders[static_cast<size_t>(i)])) << i;
        // Taken at last, they are held within the bound; the lines of those
        // closed to make room were read first.
        mc.reader.HoldTakes(false);
        ASSERT_TRUE(WaitUntil([&] { return mc.reader.GetPendingCount() == 0 && mc.reader.GetSinceStartup() == pending; }));
        EXPECT_LE(mc.reader.GetCurrentCount(), 4);
        EXPECT_TRUE(WaitUntil([&] { return mc.collector.Screen().find("line 63\r\n") != std::string::npos; }));
        const std::string screen = mc.collector.Screen();
        for (int i = 0; i < pending; ++i)
            EXPECT_NE(screen.find("line " + std::to_string(i) + "\r\n"), std::string::npos) << i;
        EXPECT_EQ(screen.find("line 64\r\n"), std::string::npos);
    }
    {
        BoundedCollector mc({4, 3, 0, false, {}});
        mc.reader.HoldTakes(true);
        std::vector<std::unique_ptr<kvn::TcpSocket>> senders;
        for (int i = 0; i < 4; ++i)
            senders.push_back(ConnectFrom(mc.port, "127.0.0.3"));
        senders.push_back(ConnectFrom(mc.port, "127.0.0.4"));
        ASSERT_TRUE(WaitUntil([&] { return log.Count(fromAddress) == 1; }));
        EXPECT_TRUE(ClosedByServer(*senders[3]));
        EXPECT_TRUE(WaitUntil([&] { return mc.reader.GetPendingCount() == 4; }));
    }
}

// A log line cannot lie: every piece of a message between line ends is a
// line of its own behind the collector's stamp; colour sequences go, and
// whatever would run in a terminal that shows the file is written as \xNN.
// The screen still gets the message as it came.
TEST_F(McListenTest, EveryLogLineStartsWithTheStampAndRunsNothingInATerminal)
{
    struct Case {
        const char* name;
        std::vector<std::string> sent;   // one message each
        std::vector<std::string> lines;  // the file's lines after their stamp
    };
    const Case cases[] = {
        {"inner CR LF with a forged stamp",
         {"innocent\r\n12/17/26 18:00:00 SYSTEM HALTED"},
         {"innocent", "12/17/26 18:00:00 SYSTEM HALTED"}},
        {"bare LF, and a final line end adds no line", {"one\ntwo\n"}, {"one", "two"}},
        {"bare CR", {"shown\rover it"}, {"shown", "over it"}},
        {"one trailing CR", {"HI\r"}, {"HI"}},
        {"empty pieces between line ends stay lines", {"a\n\nb"}, {"a", "", "b"}},
        {"ESC sequences and other controls", {"\x1b[2J\x1b]0;title\x07" "clear\x00\x08!"s},
         {"\\x1B[2J\\x1B]0;title\\x07clear\\x00\\x08!"}},
        {"SGR colours dropped, an unfinished one kept", {"\x1b[31mred\x1b[0m, \x1b[1;32mbold\x1b[m \x1b[31"},
         {"red, bold \\x1B[31"}},
        {"bidirectional controls",
         {"invoice\xE2\x80\xAEgpj.exe \xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8E\xE2\x80\x8F"},
         {"invoice\\xE2\\x80\\xAEgpj.exe \\xE2\\x81\\xA6x\\xE2\\x81\\xA9 \\xE2\\x80\\x8E\\xE2\\x80\\x8F"}},
        {"Latin-1, UTF-8, tab and backslash as received; DEL escaped",
         {"caf\xE9 \xC3\xA9t\xC3\xA9 \xE2\x80\x94\tC:\\x41\x7F"}, {"caf\xE9 \xC3\xA9t\xC3\xA9 \xE2\x80\x94\tC:\\x41\\x7F"}},
        {"a continuation is a line of its own", {"first", "\x05" " more", "next"}, {"first", " more", "next"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(m_logPath);
        TestCollector collector;
        ASSERT_TRUE(collector.OpenLog(m_logPath));
        std::string screen;
        for (const std::string& m : c.sent) {
            collector.OnMcMessage(m.data(), m.size(), 1, 1, kSource);
            screen += kvn::ShapeMcMessage(m).text;
        }
        collector.CloseLog();
        EXPECT_EQ(collector.Screen(), screen);
        const std::vector<std::string> lines = Lines(ReadAll(m_logPath));
        ASSERT_EQ(lines.size(), c.lines.size() + 2) << ReadAll(m_logPath);
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(IsStampedLine(lines[i + 1], c.lines[i])) << lines[i + 1];
    }
}

// Senders that connect per line: their connections still in the listening
// socket's queue at an orderly stop are read to their end before the socket
// closes, so every line whose close returned before the stop is kept.
TEST_F(McListenTest, AStopReadsTheConnectionsStillQueuedAtThePort)
{
    BoundedCollector mc(McLimits{});
    ASSERT_TRUE(mc.collector.OpenLog(m_logPath));
    auto before = mc.Join("127.0.0.1");
    ASSERT_TRUE(mc.Say(*before, "taken before"));
    mc.listener.HoldAccepts(true);
    constexpr int kLines = 40;
    for (int i = 0; i < kLines; ++i) {
        auto sender = Connect(mc.port);
        SendAll(*sender, "per-line " + std::to_string(i));
        sender->Close();
    }
    mc.listener.ShutSystem();
    mc.reader.StopWork();
    mc.collector.CloseLog();
    const std::vector<std::string> lines = Lines(ReadAll(m_logPath));
    for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return IsStampedLine(l, "per-line " + std::to_string(i)); }),
                  1)
            << i;
    EXPECT_TRUE(IsStampedLine(lines.back(), "Message Collector Log Termination")) << lines.back();
    EXPECT_TRUE(ClosedByServer(*before));
}

// At a roll an existing msgclect.bak is kept under a stamped name, the
// newest MSGCOLLECT_LOG_COPIES of those stay (other files beside the log,
// a script's recycle copies among them, are never removed), and the server
// log names the sources that wrote most of the rolled file.
TEST_F(McListenTest, ARollKeepsTheEarlierBakAndNamesWhoWroteTheFile)
{
    kvn_test::LogCapture log;
    CKvnServerProfile profile;
    profile.m_nMsgCollectMaxLogSize = 1;
    profile.m_nMcLogCopies = 3;
    s_pProfile = &profile;
    WriteFile("../logs/msgclect.bak", "the bak before\r\n");
    const std::vector<std::string> others = {"../logs/msgclect.bak.20200101-000000", "../logs/msgclect.old",
                                             "../logs/msgclect.20200101-000000.log"};
    for (const std::string& other : others)
        WriteFile(other, "kept\r\n");
    // The roll each file holds, by the tag of its lines.
    const auto rollOf = [](const std::string& path) {
        const std::string text = ReadAll(path);
        const size_t at = text.find("roll ");
        return at == std::string::npos ? text : text.substr(at, 6);
    };
    const auto copies = [&] {
        std::set<std::string> held;
        for (const auto& entry : std::filesystem::directory_iterator("../logs"))
            if (IsMcRollCopy(entry.path().filename().string(), "msgclect.bak"))
                held.insert(rollOf(entry.path().string()));
        return held;
    };
    TestCollector collector;
    ASSERT_TRUE(collector.OpenLog(m_logPath));
    const auto rollWith = [&](int roll) {
        const std::string line = "roll " + std::to_string(roll) + " " + std::string(1000, 'x');
        for (int i = 0;; ++i) {
            const int64_t size = GetLogFileSize(m_logPath);
            collector.OnMcMessage(line.data(), line.size(), 1, 1, i % 4 == 0 ? "127.0.0.1" : "10.0.0.5");
            if (GetLogFileSize(m_logPath) < size)
                return;
        }
    };
    for (int roll = 1; roll <= 3; ++roll)
        rollWith(roll);
    EXPECT_EQ(copies(), (std::set<std::string>{"the bak before\r\n", "roll 1", "roll 2"}));
    EXPECT_EQ(rollOf("../logs/msgclect.bak"), "roll 3");
    rollWith(4);
    EXPECT_EQ(copies(), (std::set<std::string>{"roll 1", "roll 2", "roll 3"}));
    EXPECT_EQ(rollOf("../logs/msgclect.bak"), "roll 4");
    for (const std::string& other : others)
        EXPECT_EQ(ReadAll(other), "kept\r\n") << other;

    EXPECT_EQ(log.Count("The Message Collector log ../logs/msgclect.log reached 1 MB and moved to "
                        "../logs/msgclect.bak; the earlier one was kept as ../logs/msgclect."),
              4u)
        << log.Text();
    EXPECT_EQ(log.Count("; 1 older copy removed. Most of it came from 10.0.0.5 ("), 1u) << log.Text();
    EXPECT_EQ(log.Count(" bytes), 127.0.0.1 ("), 4u) << log.Text();
    s_pProfile = nullptr;
}

// With MSGCOLLECT_ALLOWED_SENDERS only listed senders are taken: another is
// closed at accept (one line through the strangers' budget) and its line is
// never written, also when it waits in the port's queue at a stop.
TEST_F(McListenTest, OnlyAllowedSendersAreTaken)
{
    kvn_test::LogCapture log;
    McLimits limits{1000, 100, 0, true, {}};
    for (const char* entry : {"127.0.0.2", "127.0.1.0/24"}) {
        kvn::AddressPrefix prefix;
        ASSERT_TRUE(kvn::ParseAddressPrefix(entry, &prefix));
        limits.allowedSenders.push_back(prefix);
    }
    BoundedCollector mc(limits);
    auto stranger = ConnectFrom(mc.port, "127.0.0.3");
    SendAll(*stranger, "stranger line");
    EXPECT_TRUE(ClosedByServer(*stranger));
    EXPECT_TRUE(WaitUntil([&] {
        return log.Has("Message Collector connection from 127.0.0.3 closed at once: the address is not among the "
                       "allowed senders");
    }));
    auto listed = mc.Join("127.0.0.2");
    EXPECT_TRUE(mc.Say(*listed, "listed line"));
    auto inPrefix = mc.Join("127.0.1.9");
    EXPECT_TRUE(mc.Say(*inPrefix, "prefix line"));

    mc.listener.HoldAccepts(true);
    for (const auto& [source, text] : {std::pair{"127.0.0.4", "queued stranger"}, std::pair{"127.0.0.2", "queued listed"}}) {
        auto sender = ConnectFrom(mc.port, source);
        SendAll(*sender, text);
        sender->Close();
    }
    mc.listener.ShutSystem();
    mc.reader.StopWork();
    const std::string screen = mc.collector.Screen();
    EXPECT_NE(screen.find("queued listed\r\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("stranger"), std::string::npos) << screen;
    EXPECT_TRUE(log.Has("Message Collector connection from 127.0.0.4 closed at once"));
}

TEST(McListen, ConfiguredPortZeroMeans1090)
{
    TestCollector collector;
    CMcConnections reader(&collector);
    CMcListen listener(&collector, &reader);
    EXPECT_EQ(listener.GetPort(), 1090);
}

} // namespace
