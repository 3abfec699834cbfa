// Traps on bytes above 127 in a running kvserver: a telnet VT session fed
// by a host the test plays (a loopback listener that writes Latin-1 and
// UTF-8 lines) and the Message Collector session (the lines sent by the
// script with KVN_MC_SEND). autoexec.rex on Regina reads each line with
// KVN_LOAD and sets a full-screen trap (KVN_SET_TRAP) and a message trap
// (KVN_SET_TRAP2) on it; each result goes to a file as hexadecimal.
#include "platform/tcp_socket.h"
#include "rexx/rexx_server_test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// (screen bytes, target): each line begins with its target.
struct Row {
    const char* name;
    std::string bytes;
    std::string target;
};
const Row kRows[] = {
    {"Latin-1 e acute", "caf\xE9 noir", "caf\xE9"},
    {"Latin-1 o umlaut", "St\xF6rung SYSA", "St\xF6rung"},
    {"Latin-1 sharp s", "Stra\xDF" "e gesperrt", "Stra\xDF" "e"},
    {"UTF-8 sharp s", "Stra\xC3\x9F" "e frei", "Stra\xC3\x9F" "e"},
};
constexpr const char* kLastLine = "END-OF-ROWS";

std::string Hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

// The host: every connection gets the rows, each ended by CR LF, and is
// held (what it sends is read and dropped) until the host stops.
class LineHost {
public:
    LineHost()
    {
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        // A port below 32768, away from the ones the system hands out.
        std::mt19937 random(static_cast<unsigned>(::getpid()));
        for (int attempt = 0; attempt < 50 && m_port == 0; ++attempt) {
            const int port = 20000 + static_cast<int>(random() % 12768);
            if (m_listener.Listen(loopback, port) == 0)
                m_port = port;
        }
        if (m_port != 0)
            m_thread = std::thread([this] { Serve(); });
    }
    ~LineHost()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int Port() const { return m_port; }

private:
    void Serve()
    {
        std::string text;
        for (const Row& row : kRows)
            text += row.bytes + "\r\n";
        text += std::string(kLastLine) + "\r\n";
        std::vector<std::unique_ptr<kvn::TcpSocket>> lines;
        while (!m_stop) {
            pollfd p{m_listener.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                std::unique_ptr<kvn::TcpSocket> accepted;
                uint32_t peer = 0;
                if (m_listener.Accept(&accepted, &peer) == 0) {
                    accepted->SendAll(text.data(), text.size(), 10000);
                    lines.push_back(std::move(accepted));
                }
            }
            char drop[512];
            for (auto& line : lines)
                line->Receive(drop, sizeof drop, 0);
        }
    }

    kvn::TcpSocket m_listener;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The script: %VARIABLES% is filled in by the test (the results file,
// and per row its target, the rest of its bytes in hexadecimal and its
// length). The collector gets its rows from the script itself.
constexpr char kScript[] = R"(/* traps on bytes above 127 */
%VARIABLES%
call report 'mc.select', KVN_SELECT('MSGCOLLECTOR')
do i = 1 to words(targets)
  call KVN_MC_SEND '', x2c(word(targets, i))x2c(word(rest, i))
end
call KVN_MC_SEND '', 'END-OF-ROWS'
call report 'mc.ready', waitfor('END-OF-ROWS')
call traps 'mc'
call report 'vt.select', KVN_SELECT('UNIX1')
call report 'vt.ready', waitfor('END-OF-ROWS')
call traps 'vt'
call report 'done', 1
exit 0

/* For each target: the line as KVN_LOAD reads it from the target on, a
   full-screen trap's text, the whole line and a message trap's text. */
traps: procedure expose targets results lengths
  parse arg session
  do i = 1 to words(targets)
    target = x2c(word(targets, i))
    n = word(lengths, i)
    at = pos(target, KVN_LOAD(0, 1920)) - 1
    call report session'.'i'.load', c2x(KVN_LOAD(at, n))
    trap = KVN_SET_TRAP(target, 0, 1919, 0, n)
    call report session'.'i'.full', c2x(KVN_CHECK_TRAP(trap, 5000))
    call report session'.'i'.line', c2x(KVN_LOAD(at - at // 80, 80))
    trap = KVN_SET_TRAP2(i, 0, 10, target, 0)
    call report session'.'i'.message', c2x(KVN_CHECK_TRAP(trap, 5000))
  end
  return

/* Waits (at most about 10 s) until the screen shows the text. */
waitfor: procedure
  parse arg text
  do 100
    if pos(text, KVN_LOAD(0, 1920)) > 0 then return 1
    call KVN_SCREEN_WAIT 100
  end
  return 0

report: procedure expose results
  parse arg what, value
  call lineout results, what'='value
  call lineout results
  return
)";

class RexxTrapServerTest : public rexxtest::KvserverScriptTest {
protected:
    void SetUp() override { MakeTree("trap", {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"}); }
};

TEST_F(RexxTrapServerTest, TrapsFireOnTheBytesKvnLoadReads)
{
    LineHost host;
    ASSERT_NE(host.Port(), 0) << "no loopback port to listen on";
    std::string targets, rest, lengths;
    for (const Row& row : kRows) {
        targets += (targets.empty() ? "" : " ") + Hex(row.target);
        rest += (rest.empty() ? "" : " ") + Hex(row.bytes.substr(row.target.size()));
        lengths += (lengths.empty() ? "" : " ") + std::to_string(row.bytes.size());
    }
    std::string script = kScript;
    script.replace(script.find("%VARIABLES%"), 11,
                   "results = '" + ResultsFile().string() + "'\ntargets = '" + targets + "'\nrest = '" +
                       rest + "'\nlengths = '" + lengths + "'");
    ASSERT_NO_FATAL_FAILURE(
        Start([&](const fs::path& config) { return AddVtSession(config, host.Port()); }, script));

    std::map<std::string, std::string> r = WaitDone(std::chrono::seconds(180));
    ASSERT_TRUE(r.count("done")) << Log();
    EXPECT_EQ(r["mc.select"], "0");
    EXPECT_EQ(r["mc.ready"], "1");
    EXPECT_EQ(r["vt.select"], "0");
    EXPECT_EQ(r["vt.ready"], "1");
    for (const char* session : {"mc", "vt"}) {
        int i = 0;
        for (const Row& row : kRows) {
            SCOPED_TRACE(std::string(session) + ": " + row.name);
            const std::string key = std::string(session) + "." + std::to_string(++i);
            // KVN_LOAD reads the bytes the host sent; both traps fire on
            // them and return what KVN_LOAD reads.
            EXPECT_EQ(r[key + ".load"], Hex(row.bytes));
            EXPECT_EQ(r[key + ".full"], r[key + ".load"]);
            EXPECT_EQ(r[key + ".line"].substr(0, Hex(row.bytes).size()), Hex(row.bytes));
            EXPECT_EQ(r[key + ".message"], r[key + ".line"]);
        }
    }
    kvntest::StopProgram(m_pid, std::chrono::seconds(60));
}

} // namespace
