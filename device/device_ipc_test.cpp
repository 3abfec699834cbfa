/*
 * Drives the pipe device over real local sockets in a temporary folder, with listener and client
 * mostly in one process. The usual path is SetConfig, Open on both ends, then Accept on the
 * listener, which yields a third device for the connection; bytes then pass between that device
 * and the client. Tests that need another account fork a child, drop its rights and read its exit
 * code. The later fixture puts the accepted end on a poller to check the non-blocking calls. The
 * pipe folder is static state of the device class, so tests that change it affect whatever opens
 * next.
 */
#include "device/device_ipc.h"
#include "device/device_test_util.h"
#include "platform/local_pipe.h"
#include "platform/poller.h"
#include "platform/sys_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

class DeviceIpcTest : public ::testing::Test {
protected:
    // Nothing here creates the "run" subfolder; a test that cares about the folder's mode looks at
    // it after a listener has opened.
    void SetUp() override { CDeviceIpc::SetPipeFolder(m_folder.Path() + "/run"); }
    // The folder is class-wide state that outlives the fixture, so a path inside the temporary
    // folder must not stay set for the next test.
    void TearDown() override { CDeviceIpc::SetPipeFolder(""); }

    // A listening device on name, open.
    std::unique_ptr<CDeviceIpc> Listen(const std::string& name)
    {
        // The ASSERT macros return without a value, so they cannot be used in a helper that
        // returns a pointer. A failed step is recorded and the caller still gets the device, open
        // or not.
        auto server = std::make_unique<CDeviceIpc>();
        EXPECT_TRUE(server->SetConfig(DEVICE_MODE_SERVER, name));
        EXPECT_TRUE(server->Init());
        EXPECT_TRUE(server->Open()) << server->m_nLastError;
        return server;
    }
    // A client device connected to name.
    std::unique_ptr<CDeviceIpc> Call(const std::string& name)
    {
        auto client = std::make_unique<CDeviceIpc>();
        EXPECT_TRUE(client->SetConfig(DEVICE_MODE_CLIENT, name));
        EXPECT_TRUE(client->Open()) << client->m_nLastError;
        return client;
    }

    devtest::TempFolder m_folder;
    devtest::LogCapture m_log;
};

// An installation's programs meet in its "pipes" folder unless
// KVN_PIPE_DIR names another.
TEST_F(DeviceIpcTest, InstallationPipeFolderIsTheBaseFoldersUnlessTheEnvironmentNamesOne)
{
    const char* old = std::getenv("KVN_PIPE_DIR");
    // Copied at once, because the pointer from getenv may be invalid after the environment is
    // changed below.
    const std::string saved = old ? old : "";
    ::unsetenv("KVN_PIPE_DIR");
    // The call both returns the folder and makes it the current one, which the GetPipeFolder check
    // confirms.
    EXPECT_EQ(CDeviceIpc::UseInstallationPipeFolder("/opt/kvn"), "/opt/kvn/pipes");
    EXPECT_EQ(CDeviceIpc::GetPipeFolder(), "/opt/kvn/pipes");
    // A slash at the end of the base folder is not doubled: "/opt/kvn/" gives the same result as
    // "/opt/kvn", and "/" gives "/pipes" rather than "//pipes".
    EXPECT_EQ(CDeviceIpc::UseInstallationPipeFolder("/opt/kvn/"), "/opt/kvn/pipes");
    EXPECT_EQ(CDeviceIpc::UseInstallationPipeFolder("/"), "/pipes");
    ::setenv("KVN_PIPE_DIR", "/run/elsewhere", 1);
    // The environment's folder is taken as it stands, with no "pipes" added, and the base folder
    // passed in plays no part.
    EXPECT_EQ(CDeviceIpc::UseInstallationPipeFolder("/opt/kvn"), "/run/elsewhere");
    EXPECT_EQ(CDeviceIpc::PipePath("KVSVRSVC_PIPE"), "/run/elsewhere/KVSVRSVC_PIPE");
    // A variable that was unset is removed again instead of being set to an empty value, so later
    // tests see the environment as it was.
    if (old)
        ::setenv("KVN_PIPE_DIR", saved.c_str(), 1);
    else
        ::unsetenv("KVN_PIPE_DIR");
    CDeviceIpc::SetPipeFolder(m_folder.Path() + "/run");
}

TEST_F(DeviceIpcTest, SetConfigChecksModeAndName)
{
    // The pair of 245 and 246 characters pins the length limit from both sides. The other refusals
    // cover modes that cannot be configured and names that would lead out of the pipe folder.
    struct Case {
        const char* what;
        int mode;
        std::string name;
        bool ok;
    } cases[] = {
        {"server, 245 characters", DEVICE_MODE_SERVER, std::string(245, 'p'), true},
        {"client", DEVICE_MODE_CLIENT, "KvIPC_PIPE", true},
        {"246 characters", DEVICE_MODE_SERVER, std::string(246, 'p'), false},
        {"mode 0", DEVICE_MODE_UNSET, "KvIPC_PIPE", false},
        {"mode 3", DEVICE_MODE_ACCEPTED, "KvIPC_PIPE", false},
        {"empty name", DEVICE_MODE_SERVER, "", false},
        {"slash leaves the folder", DEVICE_MODE_CLIENT, "../etc/x", false},
        {"dot dot", DEVICE_MODE_CLIENT, "..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDeviceIpc device;
        // A valid configuration goes in first, so that a refused one can be seen to leave both
        // mode and name as they were: after the 246 character case the device is still a client
        // named "before".
        ASSERT_TRUE(device.SetConfig(DEVICE_MODE_CLIENT, "before"));
        EXPECT_EQ(device.SetConfig(c.mode, c.name), c.ok);
        EXPECT_EQ(device.GetMode(), c.ok ? c.mode : DEVICE_MODE_CLIENT);
        EXPECT_EQ(device.GetName(), c.ok ? c.name : "before");
    }
}

TEST_F(DeviceIpcTest, OpenFailuresAndAcceptOnClient)
{
    CDeviceIpc unset;
    EXPECT_FALSE(unset.Open());
    EXPECT_EQ(unset.m_nLastError, KV_DEVICE_INVALID_PARAMETER);

    CDeviceIpc client;
    ASSERT_TRUE(client.SetConfig(DEVICE_MODE_CLIENT, "NoServer_PIPE"));
    EXPECT_FALSE(client.Open());
    EXPECT_EQ(client.m_nLastError, 2); // no server: file not found
    // A marker value: it is still there after Accept, which shows that calling Accept on a client
    // returns null without touching the last error.
    client.m_nLastError = 1234;
    EXPECT_EQ(client.Accept(), nullptr);
    EXPECT_EQ(client.m_nLastError, 1234);
    char byte = 0;
    // Reading from a device that never opened does not block; it returns 0 and gives the reason in
    // m_nLastError.
    EXPECT_EQ(client.Read(&byte, 1), 0u);
    EXPECT_EQ(client.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);

    // A name too long for a socket path in this folder.
    CDeviceIpc longName;
    // SetConfig judges the name alone, so 245 characters pass there. The whole path is judged at
    // Open, and a Linux socket address has room for 108 bytes of path.
    ASSERT_TRUE(longName.SetConfig(DEVICE_MODE_SERVER, std::string(245, 'n')));
    EXPECT_FALSE(longName.Open());
    EXPECT_EQ(longName.m_nLastError, KV_DEVICE_INVALID_PARAMETER);
}

TEST_F(DeviceIpcTest, ListenerFolderSocketFileAndSecondListener)
{
    auto server = Listen("KvIPC_PIPE");
    EXPECT_TRUE(server->Open()); // already open
    struct stat st;
    ASSERT_EQ(::stat(CDeviceIpc::GetPipeFolder().c_str(), &st), 0);
    // Other accounts may enter the folder but not create or replace files in it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(CDeviceIpc::PipePath("KvIPC_PIPE").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Connecting to a local socket needs write permission on its file, so 0666 lets any account
    // reach the listener; which users are admitted is decided after the connection is made.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // A second listener on a live name finds it busy.
    CDeviceIpc second;
    ASSERT_TRUE(second.SetConfig(DEVICE_MODE_SERVER, "KvIPC_PIPE"));
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.m_nLastError, 231);

    // Close removes the socket file; a stale file left by an ended process
    // is replaced.
    server->Close();
    EXPECT_NE(::stat(CDeviceIpc::PipePath("KvIPC_PIPE").c_str(), &st), 0);
    const pid_t child = ::fork(); // a listener that ends without cleaning up
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit runs no destructors, so this object cannot tidy up and the socket file stays
        // behind. The exit status carries the result of Listen, where 0 is success.
        kvn::LocalPipe stale;
        ::_exit(stale.Listen(CDeviceIpc::PipePath("Stale_PIPE")));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The file must still be there at this point, or the Listen below would not show that a stale
    // one is replaced.
    ASSERT_EQ(::stat(CDeviceIpc::PipePath("Stale_PIPE").c_str(), &st), 0);
    auto again = Listen("Stale_PIPE");
    EXPECT_TRUE(again->IsOpen());
}

// Whoever may write in a pipe folder could put another file in the socket's
// place: a listener takes only a folder of its own account or root's that no
// one else may write, and says why it refuses one; the pipe does not start.
TEST_F(DeviceIpcTest, APipeFolderOthersMayWriteOrOwnIsRefused)
{
    // The text in why doubles as the expected result: null means that Open succeeds, anything else
    // that it fails with this wording in the log. The sticky bit does not help a folder that
    // everyone may write.
    const struct {
        const char* name;
        mode_t mode;
        bool otherOwner; // owned by uid 65534
        const char* why; // nullptr: taken
    } cases[] = {
        {"own", 0755, false, nullptr},
        {"own, closed", 0700, false, nullptr},
        {"group may write", 0775, false, "may be written by its group or by others (mode 0775)"},
        {"others may write", 0757, false, "may be written by its group or by others (mode 0757)"},
        {"sticky, everyone may write", 01777, false, "may be written by its group or by others (mode 1777)"},
        {"another account's", 0755, true, "belongs to user id 65534, neither this account nor root"},
    };
    bool skipped = false;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder away needs root. Only this case is passed over, so the others are still
        // checked under an ordinary account.
        if (c.otherOwner && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        const std::string folder = m_folder.Path() + "/f" + std::to_string(++n);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // The mode given to mkdir is cut down by the umask, which would turn 0775 into 0755 under
        // a umask of 022; chmod sets it exactly.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.otherOwner) {
            // A group id of -1 leaves the folder's group unchanged.
            ASSERT_EQ(::chown(folder.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        }
        CDeviceIpc::SetPipeFolder(folder);
        CDeviceIpc server;
        ASSERT_TRUE(server.SetConfig(DEVICE_MODE_SERVER, "KvIPC_PIPE"));
        EXPECT_EQ(server.Open(), c.why == nullptr);
        struct stat st;
        // The socket file must exist exactly when Open succeeded. A refused folder gets no file,
        // not even for a moment that leaves traces.
        EXPECT_EQ(::lstat(CDeviceIpc::PipePath("KvIPC_PIPE").c_str(), &st) == 0, c.why == nullptr);
        if (c.why) {
            // The expected text holds the folder's own path, which differs from case to case, so a
            // message logged for an earlier case cannot satisfy this check.
            EXPECT_TRUE(m_log.Contains("Pipe KvIPC_PIPE does not start: the pipe folder " + folder + " " + c.why))
                << m_log.Text();
        }
        // Nothing else is left in the folder.
        EXPECT_EQ(std::system(("test $(ls -A '" + folder + "' | wc -l) = " + (c.why ? "0" : "1")).c_str()), 0);
    }
    // Skipping comes after the loop, so failures of the cases that did run have already been
    // recorded.
    if (skipped)
        GTEST_SKIP() << "needs root to give a folder to another account";
}

TEST_F(DeviceIpcTest, AcceptHandsOutConnectedDeviceAndWriteIsCapped)
{
    auto server = Listen("KvIPC_PIPE");
    // The client connects before Accept begins to wait.
    auto client = Call("KvIPC_PIPE");
    // The connection already waits in the socket's backlog, which is why one thread can play both
    // ends without blocking here.
    std::unique_ptr<CDeviceIpc> accepted = server->Accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->GetMode(), DEVICE_MODE_ACCEPTED);
    EXPECT_TRUE(accepted->IsOpen());
    // Accept hands out a separate device and leaves the listener open for further clients.
    EXPECT_TRUE(server->IsOpen());

    std::vector<char> big(20000);
    // The pattern repeats after 256 bytes, since 7 and 256 share no factor, so a lost or shifted
    // piece shows up in the comparison below unless its length is a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    // One call takes at most 8192 bytes. Of the 20000 offered, 11808 are left for the caller to
    // send again, so callers have to look at the returned count.
    EXPECT_EQ(client->Write(big.data(), big.size()), 8192u);

    std::vector<char> got;
    char buffer[3000];
    // In byte mode reads need not match writes. With a 3000 byte buffer the 8192 bytes take at
    // least three reads, such as 3000, 3000 and 2192.
    while (got.size() < 8192) {
        const size_t n = accepted->Read(buffer, sizeof buffer);
        ASSERT_GT(n, 0u) << accepted->m_nLastError;
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));

    EXPECT_EQ(accepted->Write("ok", 2), 2u);
    // A read returns what is there, here 2 bytes, and does not wait for the buffer to fill.
    EXPECT_EQ(client->Read(buffer, sizeof buffer), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ok");
}

TEST_F(DeviceIpcTest, PeerCloseIsBrokenPipe)
{
    auto server = Listen("KvIPC_PIPE");
    auto client = Call("KvIPC_PIPE");
    auto accepted = server->Accept();
    ASSERT_NE(accepted, nullptr);
    client.reset();
    char buffer[16];
    // The end of the stream shows as 0 bytes plus an error code. A write to the closed peer
    // reports the same code, so a caller can treat both alike.
    EXPECT_EQ(accepted->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(accepted->m_nLastError, 109);
    EXPECT_EQ(accepted->Write("x", 1), 0u);
    EXPECT_EQ(accepted->m_nLastError, 109);
}

TEST_F(DeviceIpcTest, CancelReleasesReadAndLastsButWaitingDataIsReturned)
{
    auto server = Listen("KvIPC_PIPE");
    auto client = Call("KvIPC_PIPE");
    auto accepted = server->Accept();
    ASSERT_NE(accepted, nullptr);

    char buffer[64];
    // Nothing has been sent, so Read has no data to return. The lambda is true when bytes arrived,
    // and the false expected here means that the cancel released it empty-handed.
    EXPECT_FALSE(devtest::CancelWhileBlocked(*client, [&] { return client->Read(buffer, sizeof buffer) > 0; }));
    EXPECT_EQ(client->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);

    // Data already in the pipe is still handed out, then the cancel holds.
    ASSERT_EQ(accepted->Write("late", 4), 4u);
    EXPECT_EQ(client->Read(buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "late");
    // Cleared so that the next check proves this Read set the error, and not the cancelled one
    // further up.
    client->m_nLastError = 0;
    EXPECT_EQ(client->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(client->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    client->m_nLastError = 0;
    // The cancel is lasting and covers both directions: the write is refused although the pipe has
    // room for the byte.
    EXPECT_EQ(client->Write("x", 1), 0u);
    EXPECT_EQ(client->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
}

TEST_F(DeviceIpcTest, CancelReleasesAcceptAndClosesListener)
{
    auto server = Listen("KvIPC_PIPE");
    EXPECT_FALSE(devtest::CancelWhileBlocked(*server, [&] { return server->Accept() != nullptr; }));
    EXPECT_EQ(server->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    EXPECT_FALSE(server->IsOpen());
    // A cancelled listener does not come back through Open; the cancel is reported again instead.
    EXPECT_FALSE(server->Open());
    EXPECT_EQ(server->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
}

TEST_F(DeviceIpcTest, ClientOfUserOutsideAllowedSetIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client under a second user id";
    const uint32_t otherUid = 65534;
    auto server = Listen("KVSVRSVC_PIPE"); // admits root and its own account only
    ASSERT_FALSE(server->IsAdmitted(otherUid));
    const std::string path = CDeviceIpc::PipePath("KVSVRSVC_PIPE");

    // Forked before the accepting thread is started. A child gets a copy of the calling thread
    // alone, and a lock held by another thread at that moment would stay locked in it for good.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Connect as the other user; the server must close the connection.
        ::alarm(5);
        // The exit codes tell the parent which step failed: 2 for the change of user, 3 for the
        // connection, 4 for receiving data that should not have come.
        if (::setuid(otherUid) != 0)
            ::_exit(2);
        kvn::LocalPipe pipe;
        if (pipe.Connect(path) != 0)
            ::_exit(3);
        char byte;
        // Connect succeeds even for a user who is not admitted, since the system completes it
        // before the listener looks at the user id. The refusal shows up here, as an end of stream
        // with 0 bytes.
        const kvn::IoResult r = pipe.Receive(&byte, 1);
        ::_exit(r.bytes == 0 ? 0 : 4);
    }

    std::unique_ptr<CDeviceIpc> accepted;
    // Accept goes on waiting after it turns a client away, so it runs on its own thread. That
    // thread writes accepted, which must not be read here before Join.
    devtest::BlockingCall acceptor([&] { accepted = server->Accept(); });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the refused client was not closed";
    // A refused client neither ends the wait nor reaches the caller.
    EXPECT_FALSE(acceptor.Done());

    // An admitted client (this process's own account) gets through.
    auto client = Call("KVSVRSVC_PIPE");
    acceptor.Join();
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(m_log.Contains("Pipe KVSVRSVC_PIPE: client of user id 65534 refused and closed"));

    // Once every local user is admitted, the same user would be let in.
    server->AllowAllLocalUsers();
    EXPECT_TRUE(server->IsAdmitted(otherUid));
    // An explicit set replaces the admission of all local users: 65534 is in it, 65535 is not.
    server->SetAllowedUsers({otherUid});
    EXPECT_TRUE(server->IsAdmitted(otherUid));
    EXPECT_FALSE(server->IsAdmitted(otherUid + 1));
}

// A pipe for one group: the socket file is 0660 in that group, and the
// listener admits the accounts of the group (the account's own groups, not
// the groups a process happens to carry).
TEST_F(DeviceIpcTest, AGroupsPipeAdmitsItsAccountsOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients under a second user id and group";
    const uint32_t nobody = 65534;   // its account's group is 65534 (nogroup)
    const uint32_t otherGroup = 4242; // no account has it
    struct Case {
        const char* name;
        uint32_t pipeGroup;
        bool carryPipeGroup; // the client process carries the pipe's group
        int expected;        // child's exit: 0 admitted, 3 refused by the mode, 4 closed by the listener
    };
    // Two barriers are told apart. In the second case the file's mode stops Connect, giving 3. In
    // the third the process carries group 4242 and gets past the mode, but the listener goes by
    // the account's own groups and closes the connection, giving 4.
    const Case cases[] = {
        {"the account's own group", nobody, false, 0},
        {"outside the group", otherGroup, false, 3},
        {"group carried by the process only", otherGroup, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<CDeviceIpc>();
        ASSERT_TRUE(server->SetConfig(DEVICE_MODE_SERVER, "KvIPC_PIPE"));
        // Set before Open, because the socket file that Open creates already has to carry this
        // group and mode.
        server->AllowGroup(c.pipeGroup);
        ASSERT_TRUE(server->Open()) << server->m_nLastError;
        const std::string path = CDeviceIpc::PipePath("KvIPC_PIPE");
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_EQ(st.st_gid, c.pipeGroup);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(10);
            const gid_t carried = c.pipeGroup;
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. A count of 0 clears the supplementary groups, so none of root's are
            // carried along by accident.
            if (::setgroups(c.carryPipeGroup ? 1 : 0, &carried) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(2);
            kvn::LocalPipe pipe;
            if (pipe.Connect(path) != 0)
                ::_exit(3);
            char byte = 0;
            // The byte 'A' is the proof of admission; a connection closed by the listener gives 0
            // bytes and so exit code 4.
            const kvn::IoResult r = pipe.Receive(&byte, 1);
            ::_exit(r.bytes == 1 && byte == 'A' ? 0 : 4);
        }
        std::unique_ptr<CDeviceIpc> accepted;
        devtest::BlockingCall acceptor([&] { accepted = server->Accept(); });
        // An admitted child waits in Receive, so the byte has to be sent before waitpid; the other
        // way round both sides would wait until the child's alarm ends it.
        if (c.expected == 0) {
            acceptor.Join();
            ASSERT_NE(accepted, nullptr);
            EXPECT_EQ(accepted->GetPeerUid(), std::optional<uint32_t>(nobody));
            EXPECT_EQ(accepted->Write("A", 1), 1u);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
        if (c.expected != 0) {
            // With no admitted client Accept is still waiting, and it takes a cancel before the
            // thread can be joined.
            EXPECT_FALSE(acceptor.Done());
            server->CancelBlocking();
            acceptor.Join();
            EXPECT_EQ(accepted, nullptr);
        }
        // The log capture lives for the whole test, so the case that logs a refusal stands last;
        // placed earlier, its message could still be found in a case that expects none.
        EXPECT_EQ(m_log.Contains("Pipe KvIPC_PIPE: client of user id 65534 refused and closed"), c.expected == 4);
        // Both are closed before the next round opens the same name, which a live listener would
        // make busy.
        accepted.reset();
        server.reset();
    }
}

} // namespace

namespace {

TEST_F(DeviceIpcTest, ClientLearnsTheListenersAccount)
{
    auto server = Listen("KvIPC_PIPE");
    CDeviceIpc client;
    ASSERT_TRUE(client.SetConfig(DEVICE_MODE_CLIENT, "KvIPC_PIPE"));
    // The peer's id belongs to the connection: it is empty before Open and again after Close.
    EXPECT_FALSE(client.GetPeerUid().has_value()) << "not connected yet";
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.GetPeerUid().has_value());
    EXPECT_EQ(*client.GetPeerUid(), kvn::LocalPipe::OwnUid());
    EXPECT_TRUE(CDeviceIpc::IsRootOrOwnAccount(*client.GetPeerUid()));
    client.Close();
    EXPECT_FALSE(client.GetPeerUid().has_value());

    // The checks above run under any account; what follows needs a listener of a different one.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen under a second user id";
    const uint32_t otherUid = 65534;
    EXPECT_FALSE(CDeviceIpc::IsRootOrOwnAccount(otherUid));
    // The folder the other account listens in: its own.
    const std::string folder = m_folder.Path() + "/other";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The child creates its socket file after giving up root, so the folder has to belong to its
    // account.
    ASSERT_EQ(::chown(folder.c_str(), otherUid, static_cast<gid_t>(-1)), 0);
    CDeviceIpc::SetPipeFolder(folder);
    // Carries one byte from the child once it listens, so that the parent does not try to connect
    // before the socket file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        ::close(ready[0]);
        if (::setuid(otherUid) != 0)
            ::_exit(2);
        kvn::LocalPipe listener;
        if (listener.Listen(CDeviceIpc::PipePath("KvIPC_PIPE")) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        std::unique_ptr<kvn::LocalPipe> accepted;
        uint32_t uid = 0;
        listener.Accept(&accepted, &uid);
        char byte;
        if (accepted)
            accepted->Receive(&byte, 1); // until the client closes
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that exits early makes this read return
    // 0 and fail the test instead of waiting for ever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    CDeviceIpc foreign;
    ASSERT_TRUE(foreign.SetConfig(DEVICE_MODE_CLIENT, "KvIPC_PIPE"));
    // Open succeeds with a listener of any account. The device reports who listens, and a caller
    // who cares has to check GetPeerUid itself, for instance with IsRootOrOwnAccount.
    ASSERT_TRUE(foreign.Open());
    ASSERT_TRUE(foreign.GetPeerUid().has_value());
    EXPECT_EQ(*foreign.GetPeerUid(), otherUid);
    // The child stays in Receive until this end closes, so closing comes before waitpid.
    foreign.Close();
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

TEST_F(DeviceIpcTest, RecordModeKeepsEachWriteWholeAndRefusesLongRecords)
{
    auto server = std::make_unique<CDeviceIpc>();
    // Both ends turn record mode on for themselves, before they open; the accepted device takes it
    // over from the listener.
    server->SetRecordMode(true);
    ASSERT_TRUE(server->SetConfig(DEVICE_MODE_SERVER, "KvA2_PIPE"));
    ASSERT_TRUE(server->Open()) << server->m_nLastError;
    struct stat st;
    ASSERT_EQ(::stat(CDeviceIpc::PipePath("KvA2_PIPE").c_str(), &st), 0);
    // No Allow call was made, and this pipe's file is open to its owner alone, where the one of
    // KvIPC_PIPE is 0666.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto client = std::make_unique<CDeviceIpc>();
    client->SetRecordMode(true);
    ASSERT_TRUE(client->SetConfig(DEVICE_MODE_CLIENT, "KvA2_PIPE"));
    ASSERT_TRUE(client->Open()) << client->m_nLastError;
    std::unique_ptr<CDeviceIpc> accepted = server->Accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->RecordMode());

    // Two writes are two reads, however large the buffer.
    ASSERT_EQ(client->Write("A2REQUESTCODE:1", 15), 15u);
    ASSERT_EQ(client->Write("SESSION:MC1", 11), 11u);
    // 9000 % 8192 is 808, so the record has 908 bytes: below the 8192 a single write takes, but
    // well above the 100 byte read further down.
    const std::string longRecord(9000 % 8192 + 100, 'x');
    ASSERT_EQ(client->Write(longRecord.data(), longRecord.size()), longRecord.size());
    ASSERT_EQ(client->Write("next", 4), 4u);
    char buffer[8191];
    // The buffer has room for both short records together, so getting 15 bytes shows that the
    // boundary between the writes is kept.
    size_t n = accepted->Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "A2REQUESTCODE:1");
    n = accepted->Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "SESSION:MC1");
    // A record longer than the read is refused whole; the next one follows.
    n = accepted->Read(buffer, 100);
    // The rest of the 908 bytes is dropped with the refused record, not handed to the following
    // read, which gets "next" from its first byte.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(accepted->m_nLastError, KV_DEVICE_RECORD_CUT);
    n = accepted->Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "next");
}

namespace {

// An accepted pipe in non-blocking mode on a poller, and its client.
class DeviceIpcNonBlockingTest : public DeviceIpcTest {
protected:
    // A failed ASSERT leaves this helper but not the test that called it. Both ends open in
    // blocking mode, and the accepted one is switched over once it is connected.
    void Connect(bool recordMode = false)
    {
        m_server = std::make_unique<CDeviceIpc>();
        m_server->SetRecordMode(recordMode);
        ASSERT_TRUE(m_server->SetConfig(DEVICE_MODE_SERVER, "KvNB_PIPE"));
        ASSERT_TRUE(m_server->Open()) << m_server->m_nLastError;
        m_client = std::make_unique<CDeviceIpc>();
        m_client->SetRecordMode(recordMode);
        ASSERT_TRUE(m_client->SetConfig(DEVICE_MODE_CLIENT, "KvNB_PIPE"));
        ASSERT_TRUE(m_client->Open()) << m_client->m_nLastError;
        m_accepted = m_server->Accept();
        ASSERT_NE(m_accepted, nullptr);
        // The client stays blocking, so the tests must not let it read more than has been sent.
        ASSERT_TRUE(m_accepted->SetNonBlocking(true)) << m_accepted->m_nLastError;
        ASSERT_NE(m_poller, nullptr);
        // The 1 is the key under which events for this pipe are reported; the tests pass the same
        // value to PollFor.
        ASSERT_EQ(m_poller->Add(m_accepted->GetFd(), kvn::kPollReadable, 1), 0);
    }

    std::unique_ptr<kvn::Poller> m_poller = kvn::MakePoller();
    std::unique_ptr<CDeviceIpc> m_server, m_client, m_accepted;
};

TEST_F(DeviceIpcNonBlockingTest, ReadsAndWritesTellWouldBlockDataAndThePeersClose)
{
    Connect();
    // Non-blocking mode is for connected pipes; a listener refuses it.
    EXPECT_FALSE(m_server->SetNonBlocking(true));
    EXPECT_EQ(m_server->m_nLastError, KV_DEVICE_INVALID_PARAMETER);

    char buffer[16];
    DeviceIoResult r = m_accepted->TryRead(buffer, sizeof buffer);
    EXPECT_EQ(r.status, DeviceIo::WouldBlock);
    // The plain Read also returns at once in this mode. Its 0 bytes are told from a closed pipe by
    // the error KV_DEVICE_NO_DATA.
    devtest::ExpectNoWait(*m_accepted, [&] { EXPECT_EQ(m_accepted->Read(buffer, sizeof buffer), 0u); });
    EXPECT_EQ(m_accepted->m_nLastError, KV_DEVICE_NO_DATA);

    ASSERT_EQ(m_client->Write("hello", 5), 5u);
    ASSERT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollReadable), 0u) << "readable";
    r = m_accepted->TryRead(buffer, sizeof buffer);
    ASSERT_EQ(r.status, DeviceIo::Done);
    EXPECT_EQ(std::string(buffer, r.bytes), "hello");

    // A full pipe: would block, and writable again once the client reads.
    ASSERT_EQ(m_poller->Modify(m_accepted->GetFd(), kvn::kPollReadable | kvn::kPollWritable), 0);
    // The total that went in before the pipe was full; it bounds how much the client may read
    // below.
    const size_t sent = devtest::FillUntilWouldBlock(*m_accepted, 20000, CDeviceIpc::kMaxWriteCount);
    std::vector<char> block(20000);
    size_t taken = 0;
    EXPECT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollWritable, [&] {
        // The client blocks, so reading past sent would hang. Starting n at 1 lets the loop begin,
        // and a read of 0 bytes ends it. Taking everything also matters for the close below, since
        // unread data would turn it into a reset.
        for (size_t n = 1; taken < sent && n > 0; taken += n)
            n = m_client->Read(block.data(), block.size());
    }), 0u) << "writable after the client took " << taken << " of " << sent;

    m_client->Close();
    EXPECT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollHangUp), 0u) << "the peer's close";
    // The client left none of it unread: an orderly end, broken pipe.
    r = m_accepted->TryRead(buffer, sizeof buffer);
    EXPECT_EQ(r.status, DeviceIo::Closed);
    EXPECT_EQ(m_accepted->m_nLastError, kvn::kErrBrokenPipe);
    r = m_accepted->TryWrite("x", 1);
    EXPECT_EQ(r.status, DeviceIo::Closed);
    EXPECT_EQ(m_accepted->m_nLastError, kvn::kErrBrokenPipe);

    // Taken off the poller while GetFd still names the open descriptor, which is no longer so
    // after Close.
    ASSERT_EQ(m_poller->Remove(m_accepted->GetFd()), 0);
    EXPECT_TRUE(m_accepted->Close());
    EXPECT_FALSE(m_accepted->IsNonBlocking());
    EXPECT_EQ(m_accepted->TryRead(buffer, sizeof buffer).status, DeviceIo::Closed);
    // A device closed on this side reports a different error from the broken pipe of a peer that
    // went away.
    EXPECT_EQ(m_accepted->m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
}

TEST_F(DeviceIpcNonBlockingTest, APeerThatClosesWithDataUnreadIsClosedToo)
{
    Connect();
    ASSERT_EQ(m_accepted->TryWrite("unread", 6).status, DeviceIo::Done);
    m_client->Close(); // the system resets the connection
    ASSERT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollHangUp), 0u);
    char buffer[8];
    // The reset comes out as the same status and error as an orderly close, so callers need no
    // separate case for it.
    EXPECT_EQ(m_accepted->TryRead(buffer, sizeof buffer).status, DeviceIo::Closed);
    EXPECT_EQ(m_accepted->m_nLastError, kvn::kErrBrokenPipe);
}

TEST_F(DeviceIpcNonBlockingTest, ACancelledPipeHandsOutWhatWaitsThenSaysCancelled)
{
    Connect();
    ASSERT_EQ(m_client->Write("late", 4), 4u);
    ASSERT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollReadable), 0u);
    std::thread other([&] { m_accepted->CancelBlocking(); });
    // Joining here makes sure that the cancel is complete before the reads, so their results do
    // not depend on timing.
    other.join();
    char buffer[16];
    DeviceIoResult r = m_accepted->TryRead(buffer, sizeof buffer);
    // Data that arrived before the cancel goes first; the cancelled status appears once the pipe
    // is empty.
    ASSERT_EQ(r.status, DeviceIo::Done);
    EXPECT_EQ(std::string(buffer, r.bytes), "late");
    r = m_accepted->TryRead(buffer, sizeof buffer);
    EXPECT_EQ(r.status, DeviceIo::Cancelled);
    EXPECT_EQ(m_accepted->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    EXPECT_EQ(m_accepted->TryWrite("x", 1).status, DeviceIo::Cancelled);
}

TEST_F(DeviceIpcNonBlockingTest, RecordModeDropsALongRecordAndReadsTheNextWhole)
{
    Connect(true);
    const std::string longRecord(300, 'x');
    ASSERT_EQ(m_client->Write(longRecord.data(), longRecord.size()), longRecord.size());
    ASSERT_EQ(m_client->Write("next", 4), 4u);
    ASSERT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollReadable), 0u);
    char buffer[100];
    DeviceIoResult r = m_accepted->TryRead(buffer, sizeof buffer);
    // The status is Failed and not Closed: one 300 byte record did not fit the 100 byte buffer,
    // but the pipe can still be used.
    EXPECT_EQ(r.status, DeviceIo::Failed);
    EXPECT_EQ(r.error, KV_DEVICE_RECORD_CUT);
    r = m_accepted->TryRead(buffer, sizeof buffer);
    ASSERT_EQ(r.status, DeviceIo::Done);
    EXPECT_EQ(std::string(buffer, r.bytes), "next");
    // Nothing of the long record is left over to be read as a record of its own.
    EXPECT_EQ(m_accepted->TryRead(buffer, sizeof buffer).status, DeviceIo::WouldBlock);
}

} // namespace
