/*
 * Checks the key store from both sides: through its public calls and through the folders, files,
 * owners and modes those calls leave on disk. Each test works on a store of its own in a fresh
 * temporary folder, sets values, and then reads them back, looks at the files directly, or tampers
 * with them before the next call. The later tests fork child processes that open the same two
 * roots, so what they show rests on the files and not on one object's memory. LastError is read
 * straight after the call it belongs to, because the next failed call on the thread replaces it.
 * The umask, the environment variables and the damage report belong to the whole process and so
 * reach beyond the test that sets them.
 */
#include "platform/key_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kProductKey = KVN_PRODUCT_KEY;

// Gives each test an empty folder with the machine and user roots side by side in it. The fixture
// only names the two roots: the folders themselves appear with the first write, or when a test
// makes them beforehand to choose their owner.
class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kvn_keys_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_store = std::make_unique<kvn::KeyStore>(m_dir + "/machine", m_dir + "/user");
    }
    // Runs even when SetUp failed. m_dir is then still empty and rm -rf gets no operand, so
    // nothing is removed.
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    std::string m_dir;
    std::unique_ptr<kvn::KeyStore> m_store;
};

TEST_F(KeyStoreTest, ValuesRoundTripByType)
{
    auto& ks = *m_store;
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", "/opt/kvn"));
    // The top bit is set, so a number passed through a signed type or cut short on its way to the
    // file would show up here.
    ASSERT_TRUE(ks.SetDword(kvn::KeyRoot::Machine, kProductKey, "SerialJournal", 0xDEADBEEF));
    // The block starts with a zero byte and ends with 255, so handling it as zero-ended text would
    // lose all of it.
    ASSERT_TRUE(ks.SetBinary(kvn::KeyRoot::User, "Software\\Kvn\\Client", "Placement", {0, 1, 2, 255}));

    std::string s;
    uint32_t d = 0;
    std::vector<uint8_t> b;
    EXPECT_TRUE(ks.GetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", s));
    EXPECT_EQ(s, "/opt/kvn");
    EXPECT_TRUE(ks.GetDword(kvn::KeyRoot::Machine, kProductKey, "SerialJournal", d));
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_TRUE(ks.GetBinary(kvn::KeyRoot::User, "Software\\Kvn\\Client", "Placement", b));
    EXPECT_EQ(b, (std::vector<uint8_t>{0, 1, 2, 255}));

    // The wrong type, a missing value and a missing key all fail.
    EXPECT_FALSE(ks.GetDword(kvn::KeyRoot::Machine, kProductKey, "InstallPath", d));
    // The value exists but holds a string, so the reason is EINVAL; ENOENT is kept for names and
    // keys that are not there.
    EXPECT_EQ(kvn::KeyStore::LastError(), EINVAL);
    EXPECT_FALSE(ks.GetString(kvn::KeyRoot::Machine, kProductKey, "Nothing", s));
    EXPECT_EQ(kvn::KeyStore::LastError(), ENOENT);
    // The same path and name exist below the machine root, so this also shows that a lookup in one
    // root never falls back to the other.
    EXPECT_FALSE(ks.GetString(kvn::KeyRoot::User, kProductKey, "InstallPath", s));
    EXPECT_EQ(kvn::KeyStore::LastError(), ENOENT);

    // Overwriting keeps one value.
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", "/srv/kvn"));
    std::vector<std::string> names;
    ASSERT_TRUE(ks.EnumValues(kvn::KeyRoot::Machine, kProductKey, names));
    // InstallPath was written last but stays in front: overwriting changes the value in its place.
    // Removing and appending it would give SerialJournal first.
    EXPECT_EQ(names, (std::vector<std::string>{"InstallPath", "SerialJournal"}));
    EXPECT_TRUE(ks.GetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", s));
    EXPECT_EQ(s, "/srv/kvn");
}

TEST_F(KeyStoreTest, EnumerateAndDelete)
{
    auto& ks = *m_store;
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers\\alpha", "Host", "a"));
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers\\beta", "Host", "b"));
    // Makes a key without any value; it must still be listed among the sub-keys below.
    ASSERT_TRUE(ks.CreateKey(kvn::KeyRoot::User, "Software\\Kvn\\12\\Sessions"));

    std::vector<std::string> keys;
    ASSERT_TRUE(ks.EnumSubKeys(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers", keys));
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "beta"}));
    // keys still holds alpha and beta from the call before, so the exact match below also shows
    // that the list is replaced and not added to.
    ASSERT_TRUE(ks.EnumSubKeys(kvn::KeyRoot::User, "Software\\Kvn\\12", keys));
    EXPECT_EQ(keys, (std::vector<std::string>{"Servers", "Sessions"}));

    EXPECT_TRUE(ks.DeleteValue(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers\\alpha", "Host"));
    // The first call removed the value, so deleting it again is a failure and not a silent
    // success.
    EXPECT_FALSE(ks.DeleteValue(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers\\alpha", "Host"));
    // A key outlives its last value; only DeleteKey removes it.
    EXPECT_TRUE(ks.KeyExists(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers\\alpha"));

    EXPECT_TRUE(ks.DeleteKey(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers"));
    // beta still had a value of its own and goes with its parent, while the sibling Sessions
    // stays.
    EXPECT_FALSE(ks.KeyExists(kvn::KeyRoot::User, "Software\\Kvn\\12\\Servers\\beta"));
    EXPECT_TRUE(ks.KeyExists(kvn::KeyRoot::User, "Software\\Kvn\\12\\Sessions"));
    EXPECT_FALSE(ks.DeleteKey(kvn::KeyRoot::User, ""));
}

TEST_F(KeyStoreTest, KeyPathsCannotLeaveTheRoot)
{
    auto& ks = *m_store;
    // Each path would break the mapping of parts to folders. From the machine root, the first goes
    // down into SOFTWARE, up twice and ends in "etc" beside the root. A slash would make two
    // folders of one part. Names with a leading dot are kept for the store's own files, such as
    // .lock and .values.damaged. A part called "values" would put a folder where the parent key's
    // values file belongs.
    for (const char* bad : {"SOFTWARE\\..\\..\\etc", "a/b", "SOFTWARE\\.", "SOFTWARE\\.hidden", "x\\values"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ks.SetString(kvn::KeyRoot::Machine, bad, "v", "x"));
        EXPECT_EQ(kvn::KeyStore::LastError(), EINVAL);
    }
}

TEST_F(KeyStoreTest, FilesAreOwnerOnly)
{
    auto& ks = *m_store;
    ::umask(022);
    // The umask of 022 set above would by itself leave files at 0644 and folders at 0755, so the
    // 0600 and 0700 expected below have to come from the store.
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", "/opt/kvn"));
    struct stat st;
    const std::string folder = m_dir + "/machine/SOFTWARE/VELMAR/KORVANE/CurrentVersion";
    ASSERT_EQ(::stat((folder + "/values").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KeyStoreTest, RootWritingToAnotherAccountsStoreLeavesItThatAccounts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to write a store another account owns";
    // Any id other than root's 0 would do; chown takes the bare number.
    const uid_t other = 65534;
    // The root folder is made and given away before the first write, because its owner is what
    // decides who gets the files created below it.
    ASSERT_EQ(::mkdir((m_dir + "/machine").c_str(), 0700), 0);
    ASSERT_EQ(::chown((m_dir + "/machine").c_str(), other, other), 0);
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\KVN_Primary\\Parameters";
    ASSERT_TRUE(m_store->SetDword(kvn::KeyRoot::Machine, key, "LogTraceLevel", 3));
    // The rename puts a new file, created by root, in place of the first one, so the hand-over has
    // to happen on every write and not just when the key is created.
    ASSERT_TRUE(m_store->SetDword(kvn::KeyRoot::Machine, key, "LogMaxSize", 9)); // rewritten by rename
    std::string folder = m_dir + "/machine";
    std::vector<std::string> paths;
    // folder grows by one part per round and a copy of each stage is kept, from machine/SYSTEM
    // down to the Parameters folder. Afterwards folder names the key's own folder, which the two
    // file paths below build on.
    for (const char* part : {"SYSTEM", "CurrentControlSet", "Services", "KVN_Primary", "Parameters"})
        paths.push_back(folder += std::string("/") + part);
    paths.push_back(folder + "/values");
    // The lock file counts as well: files are open to their owner only, so one left to root would
    // shut the store's owner out of its own keys.
    paths.push_back(folder + "/.lock");
    for (const std::string& path : paths) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, other) << path;
    }
    // A store root owns keeps root's files.
    ASSERT_TRUE(m_store->SetDword(kvn::KeyRoot::User, "Software", "X", 1));
    struct stat st;
    ASSERT_EQ(::stat((m_dir + "/user/Software/values").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(KeyStoreTest, EnvironmentPointsTheRoots)
{
    ::setenv(kvn::KeyStore::kMachineRootVariable, (m_dir + "/m").c_str(), 1);
    ::setenv(kvn::KeyStore::kUserRootVariable, (m_dir + "/u").c_str(), 1);
    // Built only after both variables are set, since the constructor takes the roots from the
    // environment.
    kvn::KeyStore ks;
    EXPECT_EQ(ks.RootFolder(kvn::KeyRoot::Machine), m_dir + "/m");
    EXPECT_EQ(ks.RootFolder(kvn::KeyRoot::User), m_dir + "/u");
    ::unsetenv(kvn::KeyStore::kUserRootVariable);
    ::setenv("XDG_CONFIG_HOME", (m_dir + "/xdg").c_str(), 1);
    // With the user root's own variable gone, the default is put together from XDG_CONFIG_HOME and
    // "kvn/keys".
    EXPECT_EQ(kvn::KeyStore::DefaultUserRoot(), m_dir + "/xdg/kvn/keys");
    ::unsetenv(kvn::KeyStore::kMachineRootVariable);
    ::unsetenv("XDG_CONFIG_HOME");
}

// A writer that died after writing its temporary file but before the rename
// leaves the old value readable, and the next write goes through and
// removes the dead writer's copy (an earlier build's fixed name too), but
// not a sub-key of a name like it.
TEST_F(KeyStoreTest, LeftoverTemporaryFileKeepsOldValue)
{
    auto& ks = *m_store;
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", "/old"));
    // This sub-key is a folder lying beside the temporary files and sharing their prefix, so a
    // clean-up that went by the name alone would take it too.
    ASSERT_TRUE(ks.CreateKey(kvn::KeyRoot::Machine, std::string(kProductKey) + "\\values.kvnsave-SubKey"));
    const std::string folder = m_dir + "/machine/SOFTWARE/VELMAR/KORVANE/CurrentVersion";
    for (const char* dead : {"values.tmp", "values.kvnsave-a1B2c3"}) {
        std::ofstream torn(folder + "/" + dead, std::ios::binary);
        torn << "KVKS\x01\x00\x00\x00garbage-half-written";
    }
    std::string s;
    // Read before any new write, so the old value has to come through with both leftovers still in
    // the folder.
    EXPECT_TRUE(ks.GetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", s));
    EXPECT_EQ(s, "/old");
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", "/new"));
    EXPECT_TRUE(ks.GetString(kvn::KeyRoot::Machine, kProductKey, "InstallPath", s));
    EXPECT_EQ(s, "/new");
    struct stat st;
    EXPECT_NE(::stat((folder + "/values.tmp").c_str(), &st), 0);
    EXPECT_NE(::stat((folder + "/values.kvnsave-a1B2c3").c_str(), &st), 0);
    EXPECT_TRUE(ks.KeyExists(kvn::KeyRoot::Machine, std::string(kProductKey) + "\\values.kvnsave-SubKey"));
}

// A values file that does not load (here: overwritten with other bytes of
// its size) is kept aside, never replaced by a change: every read and change
// of its key fails until the kept file is removed, the report names the
// kept file once, and the key's neighbours are untouched.
TEST_F(KeyStoreTest, ADamagedValuesFileIsKeptAsideAndItsKeyRefused)
{
    auto& ks = *m_store;
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\KVN_Primary\\Parameters";
    ASSERT_TRUE(ks.SetString(kvn::KeyRoot::Machine, key, "LogFileName", "/opt/kvn/logs/kvsvc.log"));
    ASSERT_TRUE(ks.SetDword(kvn::KeyRoot::Machine, key, "LogMaxSize", 9));
    ASSERT_TRUE(ks.SetDword(kvn::KeyRoot::Machine, kProductKey, "Neighbour", 1));
    const std::string folder = m_dir + "/machine/SYSTEM/CurrentControlSet/Services/KVN_Primary/Parameters";
    const std::string kept = folder + "/.values.damaged";
    std::string damaged;
    {
        std::ifstream in(folder + "/values", std::ios::binary);
        damaged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Byte i becomes the low eight bits of 0x5A ^ (i * 37): 0x5A for 0, 0x7F for 1, and 0x59
        // for 7, where 37 * 7 = 0x103 no longer fits a byte. Only the size of the old contents
        // remains.
        for (size_t i = 0; i < damaged.size(); ++i)
            damaged[i] = static_cast<char>(0x5A ^ (i * 37));
        std::ofstream(folder + "/values", std::ios::binary | std::ios::trunc) << damaged;
    }
    std::vector<std::string> reports;
    // The report is process-wide and refers to a local list, so it has to be taken back before the
    // list goes out of scope.
    kvn::KeyStore::SetDamageReport([&](const std::string& file) { reports.push_back(file); });

    uint32_t d = 0;
    std::string text;
    std::vector<std::string> names;
    // The damage is discovered here: a plain read is enough to move the file aside.
    EXPECT_FALSE(ks.GetDword(kvn::KeyRoot::Machine, key, "LogMaxSize", d));
    EXPECT_EQ(kvn::KeyStore::LastError(), kvn::KeyStore::kDamagedKey);
    // Kept as it was found; no values made up in its place.
    struct stat st;
    // The file was moved, not copied, and no empty one was written in its place.
    EXPECT_NE(::stat((folder + "/values").c_str(), &st), 0);
    {
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
    }
    EXPECT_EQ(ks.DamagedFile(kvn::KeyRoot::Machine, key), kept);
    EXPECT_EQ(ks.DamagedFile(kvn::KeyRoot::Machine, kProductKey), "");
    // Every later read and change is refused too.
    EXPECT_FALSE(ks.GetString(kvn::KeyRoot::Machine, key, "LogFileName", text));
    EXPECT_EQ(kvn::KeyStore::LastError(), kvn::KeyStore::kDamagedKey);
    // Listing fails instead of returning an empty list, which a caller would take for a key
    // without values.
    EXPECT_FALSE(ks.EnumValues(kvn::KeyRoot::Machine, key, names));
    EXPECT_FALSE(ks.SetString(kvn::KeyRoot::Machine, key, "LogFileName", "/elsewhere"));
    EXPECT_EQ(kvn::KeyStore::LastError(), kvn::KeyStore::kDamagedKey);
    EXPECT_FALSE(ks.DeleteValue(kvn::KeyRoot::Machine, key, "LogMaxSize"));
    EXPECT_NE(::stat((folder + "/values").c_str(), &st), 0);
    // Five calls were refused above, yet there is one report.
    EXPECT_EQ(reports, std::vector<std::string>{kept});
    EXPECT_TRUE(ks.GetDword(kvn::KeyRoot::Machine, kProductKey, "Neighbour", d));

    // Removed by the administrator: the key is empty and takes values again.
    ASSERT_EQ(::unlink(kept.c_str()), 0);
    // The refusal rests on the kept file itself: once it is gone, the key's folder is simply one
    // without values, and the same store object accepts it without being reopened.
    EXPECT_TRUE(ks.EnumValues(kvn::KeyRoot::Machine, key, names));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(ks.SetDword(kvn::KeyRoot::Machine, key, "LogMaxSize", 10));
    EXPECT_TRUE(ks.GetDword(kvn::KeyRoot::Machine, key, "LogMaxSize", d));
    EXPECT_EQ(d, 10u);
    kvn::KeyStore::SetDamageReport({});
}

// A values file an operator put back while the kept copy of an earlier
// damage is still there, and that does not load either, never replaces that
// copy: it stays where it is, and the key stays refused. Once the kept copy
// is removed, the next read keeps the second one aside.
TEST_F(KeyStoreTest, ASecondDamagedValuesFileNeverReplacesTheKeptOne)
{
    auto& ks = *m_store;
    const char* key = "SOFTWARE\\VELMAR\\KORVANE\\Twice";
    // Creates the key's folder, so that the helper below can put files into it behind the store's
    // back.
    ASSERT_TRUE(ks.SetDword(kvn::KeyRoot::Machine, key, "Value", 1));
    const std::string folder = m_dir + "/machine/SOFTWARE/VELMAR/KORVANE/Twice";
    const std::string values = folder + "/values";
    const std::string kept = folder + "/.values.damaged";
    const auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened gives "(none)", which keeps a missing file apart from an
        // empty one.
        return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "(none)";
    };
    std::vector<std::string> reports;
    kvn::KeyStore::SetDamageReport([&](const std::string& file) { reports.push_back(file); });
    uint32_t d = 0;

    write(values, "the first damage");
    EXPECT_FALSE(ks.GetDword(kvn::KeyRoot::Machine, key, "Value", d));
    EXPECT_EQ(read(kept), "the first damage");

    // Plays the operator putting a file back while the kept copy is still in place.
    write(values, "the second damage");
    EXPECT_FALSE(ks.GetDword(kvn::KeyRoot::Machine, key, "Value", d));
    EXPECT_EQ(kvn::KeyStore::LastError(), kvn::KeyStore::kDamagedKey);
    EXPECT_FALSE(ks.SetDword(kvn::KeyRoot::Machine, key, "Value", 2));
    EXPECT_EQ(kvn::KeyStore::LastError(), kvn::KeyStore::kDamagedKey);
    EXPECT_EQ(read(kept), "the first damage");
    EXPECT_EQ(read(values), "the second damage");
    // The second report names the values file, since that one was not moved. It comes once,
    // although both the read and the change were refused.
    EXPECT_EQ(reports, (std::vector<std::string>{kept, values}));

    ASSERT_EQ(::unlink(kept.c_str()), 0);
    // With the kept name free again, this read moves the second file there; it is still refused,
    // because the file it met does not load.
    EXPECT_FALSE(ks.GetDword(kvn::KeyRoot::Machine, key, "Value", d));
    EXPECT_EQ(read(kept), "the second damage");
    EXPECT_EQ(read(values), "(none)");
    kvn::KeyStore::SetDamageReport({});
}

// Two processes setting different values of one key lose none of them: the
// rewrite of the values file is serialised by the key's lock.
TEST_F(KeyStoreTest, ConcurrentWritersLoseNoValue)
{
    const std::string key = "SOFTWARE\\VELMAR\\KORVANE\\Shared";
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // The child has to end in _exit: returning would carry it on through the test runner and
        // into TearDown, which deletes the folder the other processes are using.
        if (children[c] == 0) {
            kvn::KeyStore child(m_dir + "/machine", m_dir + "/user");
            bool ok = true;
            // Each call reads the whole list, adds one value and rewrites the file. Without a lock
            // that holds between processes, a child could read the list, miss a value the other
            // adds meanwhile, and drop it with its own rename. The call stands before "&& ok", so
            // one failure does not skip the writes after it.
            for (int i = 0; i < 40; ++i)
                ok = child.SetDword(kvn::KeyRoot::Machine, key, "v" + std::to_string(c) + "_" + std::to_string(i),
                                    static_cast<uint32_t>(i)) && ok;
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code means something only for a child that ended by itself, so WIFEXITED is
        // asked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> names;
    ASSERT_TRUE(m_store->EnumValues(kvn::KeyRoot::Machine, key, names));
    // Two children with 40 names each, v0_0 to v0_39 and v1_0 to v1_39, none of them shared.
    EXPECT_EQ(names.size(), 80u);
}

// A child process rewrites a large value again and again and is killed at
// some point of a write; the value read afterwards is always one complete
// version, never a mix.
TEST_F(KeyStoreTest, KilledWriterNeverLeavesATornValue)
{
    auto& ks = *m_store;
    const std::string key = "SOFTWARE\\VELMAR\\KORVANE\\Crash";
    // Zero marks the starting version, and the size makes each write long enough for the kill to
    // have a chance of landing inside one.
    ASSERT_TRUE(ks.SetBinary(kvn::KeyRoot::Machine, key, "Blob", std::vector<uint8_t>(200000, 0)));
    for (int round = 0; round < 3; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            kvn::KeyStore child(m_dir + "/machine", m_dir + "/user");
            // The loop has no end; the child leaves it only through the parent's SIGKILL.
            for (int gen = 1;; ++gen) {
                // Runs from 1 to 200 and never gives 0: generation 1 fills with 2, 199 with 200,
                // and 200 with 1 again. A child's data therefore cannot be mistaken for the
                // starting version.
                const auto fill = static_cast<uint8_t>(1 + gen % 200);
                child.SetBinary(kvn::KeyRoot::Machine, key, "Blob", std::vector<uint8_t>(200000, fill));
                // One byte tells the parent that three whole writes are done; the child goes
                // straight on writing, so the kill arrives at an arbitrary point.
                if (gen == 3) {
                    char c = 'r';
                    (void)!::write(ready[1], &c, 1);
                }
            }
        }
        ::close(ready[1]);
        char c;
        // Blocks until that byte arrives. The parent has closed its own writing end, so a child
        // that died early gives end of file and a failed check instead of an endless wait.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        std::vector<uint8_t> blob;
        ASSERT_TRUE(ks.GetBinary(kvn::KeyRoot::Machine, key, "Blob", blob));
        ASSERT_EQ(blob.size(), 200000u);
        const uint8_t first = blob.front();
        EXPECT_NE(first, 0); // the child's third write had finished
        // Every byte has to equal the first one; a block put together from two generations would
        // count fewer than 200000.
        EXPECT_EQ(std::count(blob.begin(), blob.end(), first), 200000);
    }
}

} // namespace
