// The cleaner on a temporary user key store laid out as the client keeps its
// session entries: listing, deleting bottom-up, switches, the log and the
// 16-bit count.
#include "tools/sesclr/ses_clr.h"

#include "client/client_config.h"
#include "client/client_registry.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using kvn::KeyRoot;
using kvn::KeyStore;
using kvn::sesclr::SesClrMain;

namespace {

// The key whose sub-keys are the servers; the walk from the start key reaches it at depth 2.
const std::string kGroup = "SOFTWARE\\VELMAR\\KORVANE\\Version120\\Servers and Sessions";

// Gives each test its own key store in a temporary folder and runs the cleaner in-process against
// it, so the real user's keys are not involved.
class SesClrTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sesclr_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_store = std::make_unique<KeyStore>(m_dir + "/machine", m_dir + "/user");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Two servers, three sessions with window values; "s2" has a sub-key.
    void WriteSessions() {
        for (const char* s : {"srvA\\s1", "srvA\\s2", "srvB\\s3"}) {
            ASSERT_TRUE(m_store->SetDword(KeyRoot::User, kGroup + "\\" + s, "WindowX", 10));
        }
        // Puts a key below a session, so that s2 can be deleted only after its contents.
        ASSERT_TRUE(m_store->SetDword(KeyRoot::User, kGroup + "\\srvA\\s2\\Fonts", "Size", 12));
    }

    // Calls SesClrMain with a program path in front and returns what it printed; the exit code
    // comes back through `code`.
    std::string Run(std::vector<std::string> args, int& code) {
        args.insert(args.begin(), m_dir + "/KvSesClr");
        bool hasLog = false;
        // Looks at the second character, as the program does. The program path is scanned too, but
        // it starts with "/tmp", so its second character is "t" and does not match.
        for (const auto& a : args) hasLog = hasLog || (a.size() >= 2 && (a[1] == 'f' || a[1] == '?'));
        // Without this the log would go to the current folder under its default name. It is added
        // last, so a help or unknown switch before it ends the run before the name is read.
        if (!hasLog) args.push_back("-f" + LogPath());
        // The pointers refer to the strings in `args`, which must not change from here until the
        // call returns.
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream out, err;
        code = SesClrMain(static_cast<int>(argv.size()), argv.data(), *m_store, out, err);
        return out.str();
    }

    std::string LogPath() const { return m_dir + "/ses.log"; }
    // A missing file reads as an empty string, so comparing with expected text also proves that
    // the file exists.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Takes a path relative to the group key; an empty one means the group key itself.
    bool HasKey(const std::string& rel) const {
        return m_store->KeyExists(KeyRoot::User, kGroup + (rel.empty() ? "" : "\\" + rel));
    }

    std::string m_dir;
    std::unique_ptr<KeyStore> m_store;
};

TEST_F(SesClrTest, ListOnlyPrintsServersAndSessionsAndTouchesNothing) {
    WriteSessions();
    int code = -1;
    const std::string out = Run({"-c"}, code);
    EXPECT_EQ(code, 0);
    // Last sub-key first at every level.
    EXPECT_EQ(out, "Server:srvB\n   Session:s3\nServer:srvA\n   Session:s2\n   Session:s1\n"
                   "Sessions cleared:0\n");
    // The log must match the screen output exactly, including the final count.
    EXPECT_EQ(Slurp(LogPath()), out);
    EXPECT_TRUE(HasKey("srvA\\s2\\Fonts"));
    // A slash works like a hyphen.
    EXPECT_EQ(Run({"/c"}, code), out);
    EXPECT_TRUE(HasKey("srvA\\s1"));
}

TEST_F(SesClrTest, DefaultRunDeletesSessionsBottomUpAndKeepsServers) {
    WriteSessions();
    int code = -1;
    const std::string out = Run({}, code);
    EXPECT_EQ(code, 0);
    // s1, s3 and s2 with its sub-key: four keys.
    EXPECT_NE(out.find("Sessions cleared:4\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Unable"), std::string::npos);
    // Servers are sub-keys of the group at depth 2, and deleting starts one level further down, so
    // they remain even when empty.
    EXPECT_TRUE(HasKey("srvA"));
    EXPECT_TRUE(HasKey("srvB"));
    EXPECT_FALSE(HasKey("srvA\\s1"));
    EXPECT_FALSE(HasKey("srvA\\s2"));
    EXPECT_FALSE(HasKey("srvB\\s3"));
    // The next run finds the servers only.
    EXPECT_EQ(Run({}, code), "Server:srvB\nServer:srvA\nSessions cleared:0\n");
}

// The entries as the client writes them: every session's geometry goes, the
// client finds none at its next start, and the servers' own entries stay.
TEST_F(SesClrTest, EntriesWrittenByTheClientRegistryAreCleared) {
    CKvnClientConfig config;
    // The configuration takes ownership of the server, so the raw pointer is fetched before the
    // move and stays usable while `config` lives.
    auto add = [&](const std::string& name) {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        server->m_strUserId = "OPER";
        CServerDescriptor* raw = server.get();
        config.AddServer(std::move(server));
        return raw;
    };
    CServerDescriptor* a = add("srvA");
    CServerDescriptor* b = add("srvB");
    {
        // This registry ends with the block, before the cleaner runs. The check after the run uses
        // a new one on the same store.
        CClientRegistry registry(*m_store);
        ClientWindowRect rect;
        ASSERT_EQ(registry.Init(config, rect), 0);
        // Three sessions on two servers, which is the count expected below.
        for (auto [server, session] : {std::pair{a, "TSO"}, std::pair{a, "Generic_REXX_Session"}, std::pair{b, "CICS"}}) {
            auto record = std::make_unique<CRegSessionRecord>();
            record->m_pServer = server;
            record->m_nTop = 10;
            record->m_nBottom = 410;
            record->m_nLeft = 10;
            record->m_nRight = 610;
            record->m_strSessionName = session;
            record->m_strWindowSize = "Max";
            ASSERT_EQ(registry.RegSetSession(std::move(record)), 0);
        }
    }
    // Proves that the client writes where the cleaner looks. Otherwise the checks for missing keys
    // below would pass without anything having been deleted.
    ASSERT_TRUE(HasKey("srvA\\TSO"));
    int code = -1;
    const std::string out = Run({}, code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("Sessions cleared:3\n"), std::string::npos) << out;
    EXPECT_FALSE(HasKey("srvA\\TSO"));
    EXPECT_FALSE(HasKey("srvA\\Generic_REXX_Session"));
    EXPECT_FALSE(HasKey("srvB\\CICS"));

    CClientRegistry registry(*m_store);
    ClientWindowRect rect;
    ASSERT_EQ(registry.Init(config, rect), 0);
    EXPECT_EQ(a->m_strUserId, "OPER"); // the server entry is not the cleaner's
    CSessionDescriptor* tso = a->AddSession("TSO", 1);
    registry.LoadSessions(*a);
    // The values written above were a bottom of 410 and the size "Max"; a session loaded after the
    // run must show neither.
    EXPECT_FALSE(tso->m_bRegComplete);
    EXPECT_EQ(tso->m_nBottom, 0);
    EXPECT_TRUE(tso->m_strWindowSize.empty());
    CSessionDescriptor rexx(a, "REXX", 0);
    // A result other than zero tells that no stored entry was loaded for the generic session.
    EXPECT_NE(registry.LoadGenericRexxSession(rexx), 0);
    EXPECT_FALSE(rexx.m_bRegComplete);
}

// The failure travels upwards: "c" stays, so "b" is not empty and stays, and the same then holds
// for "a" and "ses". That is why the count is 0 although three of these keys lie within the
// deleting depths.
TEST_F(SesClrTest, KeysMoreThanTwoLevelsBelowASessionStayAndBlockTheirParents) {
    // Depth 6 is never deleted, so its parent (depth 5) cannot be.
    const std::string deep = "srv\\ses\\a\\b\\c";
    ASSERT_TRUE(m_store->CreateKey(KeyRoot::User, kGroup + "\\" + deep));
    int code = -1;
    const std::string out = Run({}, code);
    EXPECT_NE(out.find("Unable to delete key:SOFTWARE\\VELMAR\\KORVANE\\Version120\\"
                       "Servers and Sessions\\srv\\ses\\a\\b\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Sessions cleared:0\n"), std::string::npos) << out;
    EXPECT_TRUE(HasKey(deep));
}

// Goes through an unknown switch, the help switches and the two log modes in one store. The order
// matters, because the log comparisons at the end count on the first three runs not having written
// a log.
TEST_F(SesClrTest, SwitchesByTheirSecondCharacter) {
    WriteSessions();
    int code = -1;
    std::string out = Run({"-x"}, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.rfind("Unknown switch\nKvSesClr version 2\n", 0), 0u) << out;
    EXPECT_TRUE(HasKey("srvA\\s1"));
    // The unknown switch ended the run before the log was opened, so not even an empty file was
    // created.
    EXPECT_FALSE(fs::exists(LogPath()));

    out = Run({"-?"}, code);
    EXPECT_EQ(out.rfind("KvSesClr version 2\n", 0), 0u);
    EXPECT_NE(out.find("KvSesClr [-?] [-f<LogFileName>] [-t] [-c]\n"), std::string::npos);
    // Any first character will do, and the letter may be upper case.
    out = Run({"xH"}, code);
    EXPECT_EQ(out.rfind("KvSesClr version 2\n", 0), 0u);
    EXPECT_TRUE(HasKey("srvA\\s1"));

    // "-t" empties the log first; without it the log is appended to.
    Run({"-C"}, code);
    Run({"-C"}, code);
    const std::string once = "Server:srvB\n   Session:s3\nServer:srvA\n   Session:s2\n   Session:s1\n"
                             "Sessions cleared:0\n";
    // Two runs in append mode leave their lines one after the other. As -C deletes nothing, both
    // runs list the same keys.
    EXPECT_EQ(Slurp(LogPath()), once + once);
    Run({"-c", "-t"}, code);
    // Only the lines of the last run are left, although two earlier runs had filled the file.
    EXPECT_EQ(Slurp(LogPath()), once);
}

// With an empty store the walk creates its start key, finds nothing below it and still reports a
// count.
TEST_F(SesClrTest, MissingStartKeyIsCreatedAndCountsZero) {
    int code = -1;
    EXPECT_EQ(Run({}, code), "Sessions cleared:0\n");
    EXPECT_TRUE(m_store->KeyExists(KeyRoot::User, "SOFTWARE\\VELMAR\\KORVANE"));
}

// Calls the walk directly, because SesClrMain starts its own state at zero. From 65535, the one
// deleted session brings the 16-bit count to 0. No log file is set, so the lines go to `out` only.
TEST_F(SesClrTest, CountWrapsAt65536) {
    ASSERT_TRUE(m_store->CreateKey(KeyRoot::User, kGroup + "\\srv\\ses"));
    kvn::sesclr::SesClrState state;
    state.cleared = 65535;
    std::ostringstream out;
    kvn::sesclr::ClearSessionKeys(*m_store, state, out, "SOFTWARE\\VELMAR\\", "KORVANE", 0);
    EXPECT_EQ(state.cleared, 0);
    EXPECT_FALSE(HasKey("srv\\ses"));
}

TEST(SesClrLogName, DefaultFromProgramPath) {
    EXPECT_EQ(kvn::sesclr::DefaultLogFileName("/opt/kvn/bin/KvSesClr"), "KvSesClr.log");
    EXPECT_EQ(kvn::sesclr::DefaultLogFileName("KvSesClr.exe"), "KvSesClr.log");
    // The cut is at the first dot of the file name, not the last: "a.b.c" becomes "a". The dot in
    // "./" is gone with the folder.
    EXPECT_EQ(kvn::sesclr::DefaultLogFileName("./a.b.c"), "a.log");
}

// The program itself: "-f" alone keeps the default name in the current
// folder, "-fname" logs there; the store comes from the environment.
TEST_F(SesClrTest, ProgramLogsToDefaultOrNamedFile) {
    WriteSessions();
    // Changing to the temporary folder makes the default log land there, and the two variables
    // point the program at the same folders that m_store uses.
    const std::string cmd = "cd '" + m_dir + "' && KVN_USER_KEYS='" + m_dir + "/user' KVN_MACHINE_KEYS='" +
                            m_dir + "/machine' " KVSESCLR_PATH;
    int status = std::system((cmd + " -c -f >out1.txt").c_str());
    // std::system returns a wait status, not an exit code, so a normal exit is checked before the
    // code is extracted.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Slurp(m_dir + "/KvSesClr.log"), Slurp(m_dir + "/out1.txt"));
    EXPECT_NE(Slurp(m_dir + "/KvSesClr.log").find("   Session:s2\n"), std::string::npos);
    status = std::system((cmd + " -fname.log >out2.txt").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // Without -c this run deletes: three sessions and the one sub-key make four.
    EXPECT_NE(Slurp(m_dir + "/name.log").find("Sessions cleared:4\n"), std::string::npos);
    // The keys were deleted by another process, and m_store, which was opened before that, must
    // see them gone.
    EXPECT_FALSE(HasKey("srvA\\s1"));
}

} // namespace
