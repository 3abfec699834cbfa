// The mail handler against a real SMTP server: aiosmtpd (Debian's
// python3-aiosmtpd), started by the test on a free loopback port, records
// each message's envelope and data.
#include "basui/test_support.h"
#include "notf/mail_handler.h"
#include "platform/tcp_socket.h"
#include "rexx/rexx.h"
#include "platform/testing/free_port.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// A port nobody listens on now.
using kvntest::FreePort;

class SmtpSink {
public:
    bool Start(const std::string& record)
    {
        m_port = FreePort();
        int out[2];
        if (m_port == 0 || ::pipe(out) != 0)
            return false;
        const std::string port = std::to_string(m_port);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(kPython, kPython, KVN_SMTP_SINK, port.c_str(), record.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // "ready" and its line end once the controller serves (it checks its
        // own port). The pipe stays open until the whole line is in: a sink
        // whose output is unbuffered would otherwise fail on the line end.
        std::string said;
        pollfd fd{out[0], POLLIN, 0};
        while (said.find("ready\n") == std::string::npos && ::poll(&fd, 1, 30000) > 0) {
            char buffer[64];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            said.append(buffer, static_cast<size_t>(n));
        }
        ::close(out[0]);
        return said.find("ready\n") != std::string::npos;
    }
    ~SmtpSink()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 500 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                ::usleep(10000);
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
    }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

bool Installed()
{
    return ::access(kPython, X_OK) == 0 &&
           ::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

TEST(SmtpPeer, AiosmtpdRecordsTheEnvelopeAndTheDataAsSent)
{
    if (!Installed())
        GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps installs it)";
    kvn_test::LogCapture log;
    const std::string folder = kvn_test::MakeTempFolder();
    const std::string record = folder + "/record.json";
    SmtpSink sink;
    ASSERT_TRUE(sink.Start(record));

    CRexx script(RexxBridgeEntries{}, nullptr);
    CMailHandler handler(&script);
    handler.Init();
    handler.InitSystem();
    const std::string server = "127.0.0.1:" + std::to_string(sink.Port());
    EXPECT_EQ(handler.SendEMail(server.c_str(), "kvn@example.org", "a@example.org,b@example.org",
                                "c@example.org", "hidden@example.org", "Nightly report",
                                "first line\n.\nafter the period\n..two"),
              0);

    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << log.Text();
    // The envelope: the sender and every recipient, blind copies too.
    EXPECT_NE(line.find("\"mail_from\": \"kvn@example.org\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"rcpt_tos\": [\"a@example.org\", \"b@example.org\", \"c@example.org\", "
                        "\"hidden@example.org\"]"),
              std::string::npos)
        << line;
    // The data: the header lines, no blind-copy line, the body intact.
    EXPECT_NE(line.find("From: kvn@example.org\\r\\nTo: a@example.org,b@example.org\\r\\ncc: c@example.org\\r\\n"
                        "Subject: Nightly report\\r\\n\\r\\n"
                        "first line\\r\\n.\\r\\nafter the period\\r\\n..two"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("bcc"), std::string::npos) << line;
    EXPECT_FALSE(std::getline(in, line));
    std::filesystem::remove_all(folder);
}

} // namespace
