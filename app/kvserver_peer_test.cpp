// Peer links of a running kvserver (installed in a base tree of its own
// with 127.0.0.1 in its peer list and peers switched on; its scripts write
// their arguments into files the test reads):
// - the foreign-peer port with socat as the foreign program: the
//   connection starts PeerNsvr.rex with "NONZO" on Regina and the program's
//   bytes are kept as NONZO USRDATA; a second program reads exactly
//   "PEERNSVR BUSY" and is closed while the first keeps its link;
// - a family peer written here acting as the script starter: the ID
//   exchange, an EXEC and a USRDATA "ex" record that start job.rex with
//   their arguments, the record reporting job.rex's end and the one
//   reporting a script that does not exist.
#include "app/peer_server_testsupport.h"
#include "peer/peer_record.h"
#include "platform/tcp_socket.h"
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kvn::peer;

namespace {

constexpr auto kWait = 60s;
constexpr int kWaitMs = 60000;

bool HaveProgram(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// socat between a pipe the test writes (held open until Close) and a
// loopback port, its output in a file.
class Socat {
public:
    Socat(const std::vector<std::string>& args, const fs::path& out)
    {
        int input[2];
        if (::pipe(input) != 0)
            return;
        std::vector<std::string> argv = {"socat"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        const std::string outText = out.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(input[0], 0);
            const int fd = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::close(input[0]);
            ::close(input[1]);
            ::execvp("socat", raw.data());
            ::_exit(127);
        }
        ::close(input[0]);
        m_input = input[1];
    }
    ~Socat()
    {
        Close();
        kvntest::KillProgram(m_pid);
    }
    bool Write(const std::string& text) { return ::write(m_input, text.data(), text.size()) == ssize_t(text.size()); }
    void Close()
    {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
    }
    bool Running()
    {
        return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0;
    }
    int Wait(std::chrono::milliseconds limit) { return kvntest::WaitExit(m_pid, limit); }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// A family peer on loopback that writes and reads whole records.
class FamilyPeer {
public:
    explicit FamilyPeer(int port)
    {
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        m_bOpen = m_socket.Create() == 0 && m_socket.Connect(loopback, port, kWaitMs) == 0;
    }
    bool Open() const { return m_bOpen; }
    bool Send(const std::vector<uint8_t>& record)
    {
        return m_socket.SendAll(record.data(), record.size(), kWaitMs).error == 0;
    }
    std::optional<PeerRecord> Read()
    {
        std::vector<uint8_t> image(kHeaderSize);
        if (!ReadExactly(image.data(), kHeaderSize))
            return std::nullopt;
        const size_t length = HeaderDataLength(image);
        image.resize(kHeaderSize + length);
        if (!ReadExactly(image.data() + kHeaderSize, length))
            return std::nullopt;
        PeerRecord rec;
        if (!ParsePeerData(image, rec))
            return std::nullopt;
        return rec;
    }

private:
    bool ReadExactly(uint8_t* out, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            const kvn::IoResult r = m_socket.Receive(out + got, n - got, kWaitMs);
            if (r.error != 0 || r.bytes == 0)
                return false;
            got += r.bytes;
        }
        return true;
    }

    kvn::TcpSocket m_socket;
    bool m_bOpen = false;
};

// Writes its arguments into a file named by its first word.
constexpr char kRecordArgs[] = R"(parse arg tag rest
call charout dir'/'tag, rest
call stream dir'/'tag, 'c', 'close'
exit 0
)";

// Writes the link id it was started with.
constexpr char kForeignServer[] = R"(parse arg linkid
call charout dir'/nsvr', linkid
call stream dir'/nsvr', 'c', 'close'
exit 0
)";

class KvserverPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("socat"))
            GTEST_SKIP() << "socat is installed by scripts/install-deps";
    }
    // A line of the server's log holds every text.
    bool LogLineWith(const std::vector<std::string>& texts) const
    {
        std::istringstream lines(server.Log());
        for (std::string line; std::getline(lines, line);) {
            bool all = true;
            for (const std::string& text : texts)
                all = all && line.find(text) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    }
    std::string Result(const std::string& name) const
    {
        return kvntest::ReadWholeFile(server.Results() / name);
    }

    peertest::PeerServer server{"peer", KVSERVER_PATH, KVN_PLUGIN_DIR};
};

} // namespace

TEST_F(KvserverPeerTest, AForeignProgramStartsItsServerScriptAndASecondIsBusy)
{
    ASSERT_TRUE(server.Configure(true, true, "SERVER_LOG_TRACE_LEVEL STATE\n"));
    server.WriteScript("PeerNsvr.rex", kForeignServer);
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string target = "TCP:127.0.0.1:" + std::to_string(server.ForeignPort());

    // The first program: its connection starts PeerNsvr.rex with NONZO.
    Socat first({"-", target}, server.Base() / "first.out");
    ASSERT_TRUE(first.Write("status of job 42\n"));
    ASSERT_TRUE(kvntest::WaitForFileText(server.Results() / "nsvr", "NONZO", kWait)) << server.Log();
    EXPECT_EQ(Result("nsvr"), "NONZO");
    // Its bytes are kept for the script's receive as a USRDATA record.
    ASSERT_TRUE(server.WaitForLog("There are now 1 unreceived message(s).", kWait)) << server.Log();
    EXPECT_TRUE(LogLineWith({"Adding waiting message: ", "USRDATA ", "status of job 42\\x0A"})) << server.Log();

    // A second program reads exactly "PEERNSVR BUSY" and the end.
    const fs::path busyOut = server.Base() / "second.out";
    Socat second({"-u", target, "STDOUT"}, busyOut);
    EXPECT_EQ(second.Wait(kWait), 0);
    EXPECT_EQ(kvntest::ReadWholeFile(busyOut), "PEERNSVR BUSY");

    // The first keeps its link: more bytes are kept and nothing ended it.
    ASSERT_TRUE(first.Write("status of job 43\n"));
    EXPECT_TRUE(server.WaitForLog("There are now 2 unreceived message(s).", kWait)) << server.Log();
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(kvntest::ReadWholeFile(server.Base() / "first.out"), "");
    EXPECT_NE(server.Log().find("Request for 2nd NONZO Server denied"), std::string::npos);

    first.Close();
    EXPECT_EQ(first.Wait(kWait), 0);
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    // The script ran once (a second start would have added to its file).
    EXPECT_EQ(Result("nsvr"), "NONZO");
}

TEST_F(KvserverPeerTest, TheScriptStarterStartsScriptsAndHearsHowTheyEnded)
{
    ASSERT_TRUE(server.Configure(true, false, "SERVER_LOG_TRACE_LEVEL STATE\n"));
    server.WriteScript("job.rex", kRecordArgs);
    ASSERT_TRUE(server.Start()) << server.Log();
    FamilyPeer peer(server.PeerPort());
    ASSERT_TRUE(peer.Open());

    // The ID exchange: the same link id, no reply asked, the starter's mark.
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeId, "RUNREX1", 0, 0, "NAME=KVRUNREX;REPLY=YES;RRR=YES")));
    auto id = peer.Read();
    ASSERT_TRUE(id) << server.Log();
    EXPECT_EQ(id->type, "ID");
    EXPECT_EQ(id->linkId, "RUNREX1");
    EXPECT_NE(id->data.find("REPLY=NO"), std::string::npos) << id->data;
    EXPECT_TRUE(id->data.ends_with(";RRR=OK")) << id->data;

    // An EXEC asking for a reply: job.rex runs with its arguments and its
    // end comes back under the EXEC's token.
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeExec, "", 5, 100, "Ex job.rex exec a b")));
    auto done = peer.Read();
    ASSERT_TRUE(done) << server.Log();
    EXPECT_EQ(done->type, "DATARERR");
    EXPECT_EQ(done->token, 5u);
    EXPECT_EQ(done->data, "DATARPLY OK - Script completed: job.rex");
    EXPECT_EQ(Result("exec"), "a b");

    // USRDATA with the prefix starts it too (no reply asked: no record);
    // "Execute" is data kept for a receive.
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeUsrData, "", 6, 0, "Execute job.rex kept x")));
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeUsrData, "", 7, 0, "ex job.rex usr c")));
    ASSERT_TRUE(kvntest::WaitForFileText(server.Results() / "usr", "c", kWait)) << server.Log();
    EXPECT_TRUE(LogLineWith({"Adding waiting message: ", "Execute job.rex kept x"})) << server.Log();
    EXPECT_FALSE(fs::exists(server.Results() / "kept"));

    // A script that does not exist: the failure record under its token.
    ASSERT_TRUE(peer.Send(BuildPeerRecord(kTypeExec, "", 9, 100, "Ex missing.rex")));
    auto failed = peer.Read();
    ASSERT_TRUE(failed) << server.Log();
    EXPECT_EQ(failed->type, "DATARERR");
    EXPECT_EQ(failed->token, 9u);
    EXPECT_EQ(failed->data,
              "DATARPLY ERROR - RETURN=3;REASON=Failure during initialization - REXX script missing.rex was not found.");

    EXPECT_EQ(server.Stop(), 0) << server.Log();
}
