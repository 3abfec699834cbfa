#pragma once
// A kvserver as an operator runs it, for the acceptance roads: the test
// build installed into a fresh temporary base folder by scripts/install-base,
// its configuration written beforehand with the configuration classes (the
// starter configuration plus the sessions and users a road needs), the
// program started headless on free loopback ports and stopped by SIGTERM.
// Beside it the peers the roads talk to: Debian's telnetd behind socat with
// an unprivileged shell, and an ACP client on the client port whose screen
// updates are folded into the screen each session shows.
#include "acceptance/installed_server.h"
#include "acp/acp_msg_screen.h"
#include "config/host_cfg.h"
#include "config/user_cfg.h"
#include "platform/testing/hercules_peer.h"
#include "svrcom/acp_test_client.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace acceptance {

namespace fs = std::filesystem;

// The administrator's password every road gives its configuration.
inline constexpr const char* kAdminPassword = "Adm1nPw";

// The port helpers and the Hercules peer shared with the other tests.
using kvntest::FreePort;
using kvntest::Hercules;
using kvntest::Listening;

class KvserverRig {
public:
    KvserverRig();
    ~KvserverRig();
    KvserverRig(const KvserverRig&) = delete;
    KvserverRig& operator=(const KvserverRig&) = delete;

    // The starter configuration (ADMINISTRATOR, the Message Collector
    // session on CollectorPort, TCP/IP clients on ClientPort); false with
    // the reason in Error().
    bool WriteStarter();
    // Adds a host session to the configuration written.
    bool AddHost(CHostCfg host);
    // Adds a user, with every authority of the starter group.
    bool AddUser(const std::string& userId, const std::string& password);
    // Adds a user to the group given, which is added first when the
    // configuration has no group of its name.
    bool AddUser(const std::string& userId, const std::string& password, const CGroupInfo& group);
    // The server profile: the most detailed log level, the telnet front end
    // on TelnetPort, and the lines given.
    void WriteProfile(const std::string& more = {});
    // scripts/install-base from the test build into the base folder.
    bool Install();
    // Starts <base>/bin/kvserver and waits until its start completed.
    bool Start();
    // SIGTERM, then waits for the exit; the exit status, -1 when it hung
    // (it is killed then).
    int Stop();

    std::string Log(const std::string& name = "kvserver.log") const;
    // The last lines of the server log and of the program's output, for a
    // failure's message.
    std::string Tail(size_t bytes = 6000) const;
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30),
                    const std::string& name = "kvserver.log") const;
    size_t CountInLog(const std::string& text, const std::string& name = "kvserver.log") const;
    // The names of log files (under logs/ and beside the program) that hold
    // one of the texts.
    std::vector<std::string> LogFilesHolding(const std::vector<std::string>& texts) const;

    const fs::path& Base() const { return m_base; }
    // The running server's process id, 0 when it does not run.
    pid_t ServerPid() const { return m_server.Pid(); }
    int CollectorPort() const { return m_nCollectorPort; }
    int ClientPort() const { return m_nClientPort; }
    int TelnetPort() const { return m_nTelnetPort; }
    const std::string& Error() const { return m_error; }

private:
    InstalledServer m_server;
    fs::path m_base;
    int m_nCollectorPort = 0;
    int m_nClientPort = 0;
    int m_nTelnetPort = 0;
    std::string m_error;
};

// A session's screen as an operator sees it over ACP: each full screen or
// delta received applied to the characters and attributes of its cells.
struct AcpScreenCells {
    uint32_t rows = 0;
    uint32_t cols = 0;
    std::vector<uint16_t> cells;
    std::vector<uint16_t> attributes;

    // A new size clears the screen.
    void Resize(uint32_t newRows, uint32_t newCols)
    {
        if (rows == newRows && cols == newCols)
            return;
        rows = newRows;
        cols = newCols;
        cells.assign(static_cast<size_t>(rows) * cols, ' ');
        attributes.assign(cells.size(), 0);
    }
    // Unchanged cells keep what they show.
    void Apply(const AcpScreenUpdate& update)
    {
        Resize(update.rows, update.cols);
        for (size_t i = 0; i < update.cells.size() && update.first + i < cells.size(); ++i) {
            if (!(update.cells[i].attributes & ACP_CELL_UNCHANGED)) {
                cells[update.first + i] = update.cells[i].character;
                attributes[update.first + i] = update.cells[i].attributes;
            }
        }
    }
    bool operator==(const AcpScreenCells& other) const = default;
};

// An ACP client of the running server: the session list it was given and,
// for each session it selected, the screen its updates build.
class AcpOperator {
public:
    // Connects to the client port; null when the connection failed.
    static std::unique_ptr<AcpOperator> Connect(int port);
    explicit AcpOperator(std::unique_ptr<svrcomtest::AcpTestClient> client);

    // CONNECTREADY, the connect request (compression asked or not) and the
    // logon, typing after the connect request (an operator at the prompt);
    // the authorization code, -1 on failure.
    int LogOn(const std::string& userId, const std::string& password, bool compress = false,
              std::chrono::milliseconds typing = std::chrono::milliseconds(0));
    // The handle of a session by name from the session lists received
    // (waits for one when none came yet); 0 when it is not there.
    uint32_t SessionHandle(const std::string& name);
    // Selects the session and waits for its context; false when the
    // session is not available.
    bool Select(uint32_t hSession);
    // A key to the selected session (a character, or 0x0D for Enter).
    bool Key(uint32_t hSession, uint32_t key);
    bool Type(uint32_t hSession, const std::string& text);
    // Reads screen updates until pred(screen text of the session) holds;
    // false when the connection closed or the limit passed.
    bool WaitScreen(uint32_t hSession, const std::function<bool(const std::string&)>& pred,
                    std::chrono::seconds limit = std::chrono::seconds(30));
    // The session's screen as text, rows * cols characters.
    std::string Screen(uint32_t hSession) const;
    uint32_t Cols(uint32_t hSession) const;
    // The client's WaitFor, bounded: false when the connection closed or
    // the limit passed (the connection is cancelled then).
    bool WaitFor(uint32_t msgid, svrcomtest::AcpReceived* message = nullptr,
                 std::chrono::seconds limit = std::chrono::seconds(30));
    // Feeds one received message to the screens; true when it was an update.
    bool Fold(const svrcomtest::AcpReceived& message);

    svrcomtest::AcpTestClient& Client() { return *m_client; }

private:
    std::unique_ptr<svrcomtest::AcpTestClient> m_client;
    std::map<uint32_t, AcpScreenCells> m_screens;
    size_t m_nFolded = 0; // messages of Received() already folded
};

} // namespace acceptance
