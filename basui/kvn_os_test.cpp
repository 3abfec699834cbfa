/*
 * Tests CKvnOs and CKvnCrashScope against the real system: temporary folders, the PATH variable,
 * child processes and signals, instead of mocks. Working directory, PATH and the base directory
 * belong to the whole process, so the two fixtures put them back after each test. The termination
 * tests start copies of programs under names of their own with CopyProgram and Spawn, and then
 * read from waitpid how each child ended. The crash tests fork, let the child die of SIGSEGV and
 * have the parent read the log file the child left behind.
 */
#include "basui/kvn_os.h"
#include "basui/test_support.h"
#include "platform/key_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using kvn_test::LogCapture;

// Returns an empty string when getcwd fails, for example because the working directory has been
// deleted.
std::string CurrentFolder()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Builds a fresh folder tree for each test. Under /inst lie bin, config and logs, /other has only
// a bin folder, and /elsewhere is empty, so a test picks the way the base directory is found by
// the folder it changes to before calling InitBaseDirectory.
class BaseDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before a test can change the folder, because TearDown has to return to it.
        m_saved = CurrentFolder();
        m_root = kvn_test::MakeTempFolder();
        // Both key roots lie inside the test's own folder, so values set by one test are gone with
        // the tree and cannot reach the next.
        m_keys = std::make_unique<kvn::KeyStore>(m_root + "/keys/machine", m_root + "/keys/user");
        // Parents stand before their children in the list, since mkdir makes one level at a time.
        for (const char* dir : {"/inst", "/inst/bin", "/inst/config", "/inst/logs", "/other", "/other/bin",
                                "/elsewhere"})
            ::mkdir((m_root + dir).c_str(), 0700);
    }
    void TearDown() override
    {
        // Has to come before the removal, because the tests leave the process inside the tree. If
        // it fails, the assertion ends TearDown at once and the tree stays on disk.
        ASSERT_EQ(::chdir(m_saved.c_str()), 0);
        // The base directory is static state that outlives the fixture object, so it is reset here
        // for the next test.
        CKvnOs::SetBaseDirectory("");
        std::system(("rm -rf " + m_root).c_str());
    }
    std::string m_saved;
    std::string m_root;
    std::unique_ptr<kvn::KeyStore> m_keys;
};

TEST_F(BaseDirectory, ParentOfBinWithConfigAndLogs)
{
    // The installation value points elsewhere and must not be used.
    ASSERT_TRUE(m_keys->SetString(kvn::KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, m_root + "/other"));
    // The current folder is /inst/bin, whose parent holds config and logs. That is enough to make
    // /inst the base, even though the key store names /other.
    ASSERT_EQ(::chdir((m_root + "/inst/bin").c_str()), 0);
    ASSERT_TRUE(CKvnOs::InitBaseDirectory(*m_keys));
    EXPECT_EQ(CKvnOs::GetBaseDirectory(), m_root + "/inst");
    // When the base is found from the current folder, that folder stays as it was; compare the key
    // store case, where it moves.
    EXPECT_EQ(CurrentFolder(), m_root + "/inst/bin");
    std::string dir;
    ASSERT_TRUE(CKvnOs::GetConfigDirectory(dir));
    EXPECT_EQ(dir, m_root + "/inst/config");
    // The fixture creates neither scripts nor temp under /inst. These checks compare the path text
    // and do not look at whether the folders exist.
    ASSERT_TRUE(CKvnOs::GetScriptsDirectory(dir));
    EXPECT_EQ(dir, m_root + "/inst/scripts");
    ASSERT_TRUE(CKvnOs::GetTempDirectory(dir));
    EXPECT_EQ(dir, m_root + "/inst/temp");
    ASSERT_TRUE(CKvnOs::GetBinDirectory(dir));
    EXPECT_EQ(dir, m_root + "/inst/bin");
}

TEST_F(BaseDirectory, InstallPathFromTheKeyStore)
{
    // The stored value ends in a slash, and the expected base below has none, so the slash must be
    // taken off before the path is kept.
    ASSERT_TRUE(m_keys->SetString(kvn::KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, m_root + "/other/"));
    // Neither /elsewhere nor its parent holds config and logs, so the search from the current
    // folder finds nothing and the key store decides.
    ASSERT_EQ(::chdir((m_root + "/elsewhere").c_str()), 0);
    ASSERT_TRUE(CKvnOs::InitBaseDirectory(*m_keys));
    EXPECT_EQ(CKvnOs::GetBaseDirectory(), m_root + "/other");
    // Here the call also changes the working directory, to the bin folder under the installed
    // path.
    EXPECT_EQ(CurrentFolder(), m_root + "/other/bin");
}

TEST_F(BaseDirectory, NeitherFolderNorKey)
{
    LogCapture log;
    ASSERT_EQ(::chdir((m_root + "/elsewhere").c_str()), 0);
    EXPECT_FALSE(CKvnOs::InitBaseDirectory(*m_keys));
    // The marker text shows that a failing getter leaves its output argument alone, so callers may
    // preset a default.
    std::string dir = "untouched";
    EXPECT_FALSE(CKvnOs::GetConfigDirectory(dir));
    EXPECT_EQ(dir, "untouched");
    EXPECT_TRUE(log.Has("Base directory not found"));
}

// Saves PATH around each test, since the tests overwrite or remove it for the whole process,
// including the children it starts later.
class PathEdits : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* path = std::getenv("PATH");
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        m_saved = path ? path : "";
    }
    void TearDown() override { ::setenv("PATH", m_saved.c_str(), 1); }
    // One test removes PATH, and building a string from a null pointer is undefined, hence the
    // check. An unset and an empty PATH look the same through this helper.
    static std::string Path() { return std::getenv("PATH") ? std::getenv("PATH") : ""; }
    std::string m_saved;
};

// Each row gives PATH before the call, the folder to add, and PATH after it. /opt/rx2 merely
// starts with /opt/rx and does not count as a match, /opt/rx/ with its slash does, and a PATH that
// already ends in a colon gets no second one.
TEST_F(PathEdits, AppendComparesWholeEntries)
{
    LogCapture log;
    struct Case {
        const char* before;
        const char* dir;
        const char* after;
    };
    const Case cases[] = {
        {"/usr/bin:/opt/rx2", "/opt/rx", "/usr/bin:/opt/rx2:/opt/rx"},
        {"/usr/bin:/opt/rx/", "/opt/rx", "/usr/bin:/opt/rx/"},
        {"/opt/rx:/usr/bin", "/opt/rx", "/opt/rx:/usr/bin"},
        {"/usr/bin:", "/opt/rx", "/usr/bin:/opt/rx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        ::setenv("PATH", c.before, 1);
        // True is expected also when the folder was already there: the result says that the folder
        // is in PATH, not that PATH was changed.
        EXPECT_TRUE(CKvnOs::AppendDirectoryToPath(c.dir));
        EXPECT_EQ(Path(), c.after);
    }
    // The capture spans the whole loop, so this holds as soon as one of the rows with an existing
    // entry has logged it.
    EXPECT_TRUE(log.Has("/opt/rx already exists in the current path."));
    ::setenv("PATH", "", 1);
    // An empty PATH is treated like a missing one, and nothing is appended.
    EXPECT_FALSE(CKvnOs::AppendDirectoryToPath("/opt/rx"));
    EXPECT_TRUE(log.Has("PATH environment variable not defined"));
}

// Unlike the append, this call does not look for an existing entry, so a folder already in PATH
// ends up there twice. What the two share is that a colon already at the joint is not doubled, and
// that a missing PATH is a failure.
TEST_F(PathEdits, PrependAlwaysPrepends)
{
    ::setenv("PATH", "/opt/rx:/usr/bin", 1);
    EXPECT_TRUE(CKvnOs::PrependDirectoryToPath("/opt/rx"));
    EXPECT_EQ(Path(), "/opt/rx:/opt/rx:/usr/bin");
    ::setenv("PATH", ":/usr/bin", 1);
    EXPECT_TRUE(CKvnOs::PrependDirectoryToPath("/opt/rx"));
    EXPECT_EQ(Path(), "/opt/rx:/usr/bin");
    ::unsetenv("PATH");
    EXPECT_FALSE(CKvnOs::PrependDirectoryToPath("/opt/rx"));
}

// A stub named regina, placed in the first PATH folder and made executable, stands in for the
// interpreter. The lookup must return its folder and leave the kind and version in the static
// members.
TEST_F(PathEdits, ReginaFolderIsFoundAndVerified)
{
    const std::string root = kvn_test::MakeTempFolder();
    const std::string program = root + "/regina";
    kvn_test::WriteFile(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0700);
    ::setenv("PATH", (root + ":/usr/bin").c_str(), 1);
    std::string dir;
    ASSERT_TRUE(CKvnOs::GetObjRexxDirectory(dir));
    EXPECT_EQ(dir, root);
    EXPECT_EQ(CKvnOs::s_chRexxKind, 'R');
    // The stub script prints nothing, so the check asks only that some version text was set, not
    // which.
    EXPECT_FALSE(CKvnOs::s_strRexxVersion.empty());
    EXPECT_TRUE(CKvnOs::SetObjRexxDirectoryInSearchPath());
    // The folder is already the first entry, so putting it into the search path leaves PATH
    // unchanged.
    EXPECT_EQ(Path(), root + ":/usr/bin");
    std::system(("rm -rf " + root).c_str());
}

TEST(KvnOs, AccountAndCodePages)
{
    std::string account;
    std::string domain;
    ASSERT_TRUE(CKvnOs::GetUserAccountAndDomain(account, domain));
    // getpwuid returns a pointer to storage that a later call may overwrite, so it is called after
    // the function under test and its result is used right away.
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(account, pw->pw_name);
    EXPECT_FALSE(domain.empty());
    // The expected values are constants, so these calls have to give the same answer whatever
    // locale the test machine is set to.
    EXPECT_EQ(CKvnOs::GetOemCodePage(), 437u);
    EXPECT_EQ(CKvnOs::GetAnsiCodePage(), 1252u);
    EXPECT_EQ(CKvnOs::GetLocaleId(), 0x0409u);
}

// Covers the forms a locale name may take: an underscore or a hyphen before the country, a
// character set after a dot and a modifier after an at sign, both ignored, and a language alone,
// which gets a default country, so de equals de_DE.
TEST(KvnOsTest, LocaleNamesGiveTheLanguageIdsStoredFilesUse)
{
    const struct {
        const char* name;
        uint16_t id;
    } cases[] = {
        {"en_US", 0x0409}, {"en_GB.UTF-8", 0x0809}, {"de_DE", 0x0407}, {"de-CH", 0x0807}, {"de", 0x0407},
        {"fr_CA.ISO-8859-1@euro", 0x0C0C}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ja_JP", 0x0411},
        {"zh_CN", 0x0804}, {"nn_NO", 0x0814}, {"nn", 0x0814}, {"nb_NO", 0x0414},
        // Unknown languages, "C" and "POSIX" take the common locale.
        {"", 0x0409}, {"C", 0x0409}, {"POSIX", 0x0409}, {"xx_YY", 0x0409}, {"english", 0x0409},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CKvnOs::LanguageIdOfLocaleName(c.name), c.id) << c.name;
    // A default layout carries its language twice; the input locale takes
    // the layout's language and the user locale's sort bits.
    EXPECT_EQ(CKvnOs::KeyboardLayoutOf(0x0407), 0x04070407u);
    // The low 16 bits come from the first argument and the high 16 bits from the second: 0x0407
    // and 0x0005 make 0x00050407. In the next check the layout's own high half, 0xF002, is dropped
    // in the same way.
    EXPECT_EQ(CKvnOs::InputLocaleOf(0x04070407, 0x00050409), 0x00050407u);
    EXPECT_EQ(CKvnOs::InputLocaleOf(0xF0020409, 0x00010409), 0x00010409u);
}

// Starts a program with the given arguments and the current environment, and returns its process
// id, or -1 when it could not be started. The caller has to collect the child with waitpid.
pid_t Spawn(const std::string& program, std::vector<std::string> args)
{
    std::vector<char*> argv;
    // By convention the program's own path is argument zero. It is inserted before the pointers
    // are taken, because inserting moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), program);
    for (auto& a : args)
        argv.push_back(a.data());
    // posix_spawn finds the end of the argument list by a null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Gives a program a file name of its own, so that a test can end processes by that name without
// touching others. Reports failure when the source could not be read or was empty.
bool CopyProgram(const std::string& from, const std::string& to)
{
    const std::string data = kvn_test::ReadFile(from);
    kvn_test::WriteFile(to, data);
    return !data.empty() && ::chmod(to.c_str(), 0700) == 0;
}

TEST(KvnOs, TerminateProcessInstancesByUpperCasedName)
{
    LogCapture log;
    const std::string root = kvn_test::MakeTempFolder();
    // The name has 16 characters, one more than the 15 Linux keeps as a process's short name, so
    // comparing with the short name alone would not find these children.
    const std::string victim = root + "/kvn_victim_sleep";
    ASSERT_TRUE(CopyProgram("/bin/sleep", victim));
    // The 300 seconds are far longer than the test needs, so a child that ends early was ended by
    // the call.
    const pid_t a = Spawn(victim, {"300"});
    const pid_t b = Spawn(victim, {"300"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    // Neither the case given here nor that of the file matters, and the log line checked below
    // shows the name in upper case.
    EXPECT_TRUE(CKvnOs::TerminateProcessInstances("Kvn_Victim_Sleep"));
    for (pid_t pid : {a, b}) {
        int status = 0;
        // Collects each child as well as waiting for it, so no process of this name remains for
        // the second call, which must then return false.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    EXPECT_TRUE(log.Has("Number of KVN_VICTIM_SLEEP instances terminated: 2"));
    EXPECT_FALSE(CKvnOs::TerminateProcessInstances("kvn_victim_sleep"));
    std::system(("rm -rf " + root).c_str());
}

// By the whole path: a program of the same name in another folder lives on.
TEST(KvnOs, TerminateProcessInstancesByFullPathSparesTheSameNameElsewhere)
{
    LogCapture log;
    const std::string root = kvn_test::MakeTempFolder();
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/b").c_str(), 0700), 0);
    const std::string mine = root + "/a/kvn_path_victim";
    const std::string other = root + "/b/kvn_path_victim";
    ASSERT_TRUE(CopyProgram("/bin/sleep", mine));
    ASSERT_TRUE(CopyProgram("/bin/sleep", other));
    const pid_t a = Spawn(mine, {"300"});
    const pid_t b = Spawn(other, {"300"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    EXPECT_TRUE(CKvnOs::TerminateProcessInstances(mine, CKvnOs::ProcessMatch::FullPath));
    int status = 0;
    ASSERT_EQ(::waitpid(a, &status, 0), a);
    EXPECT_TRUE(WIFSIGNALED(status));
    // With WNOHANG, a result of 0 means the child exists and has not ended. The check comes after
    // the wait for the first child, when the call has already done its work.
    EXPECT_EQ(::waitpid(b, &status, WNOHANG), 0) << "the same name in another folder was ended";
    // The first child is gone and the second still runs, so a call that compared only the
    // upper-cased file name would find the second one and return true.
    EXPECT_FALSE(CKvnOs::TerminateProcessInstances(root + "/a/KVN_PATH_VICTIM", CKvnOs::ProcessMatch::FullPath));
    ::kill(b, SIGKILL);
    ::waitpid(b, nullptr, 0);
    std::system(("rm -rf " + root).c_str());
}

// A copy of this program named kvn_self_victim runs this test again with
// KVN_SELF_VICTIM set: asking to end every process of its own name must leave
// it alive.
TEST(KvnOs, TerminateProcessInstancesSparesItsOwnProcess)
{
    // This branch runs only in the copy. The variable holds the copy's own file name, and false
    // means that no other process of that name was found.
    if (const char* self = std::getenv("KVN_SELF_VICTIM")) {
        EXPECT_FALSE(CKvnOs::TerminateProcessInstances(self));
        return;
    }
    // A name of this run's own, so test runs side by side never end each
    // other's copies.
    const std::string name = "kvn_self_victim_" + std::to_string(::getpid());
    const std::string root = kvn_test::MakeTempFolder();
    const std::string copy = root + "/" + name;
    // On Linux /proc/self/exe leads to the running program, whatever path it was started from.
    ASSERT_TRUE(CopyProgram("/proc/self/exe", copy));
    ::setenv("KVN_SELF_VICTIM", name.c_str(), 1);
    // The filter limits the copy to this one test. Spawn hands over the environment as it is now,
    // so the variable is set just before and removed right after, which keeps the parent out of
    // the copy's branch.
    const pid_t pid = Spawn(copy, {"--gtest_filter=KvnOs.TerminateProcessInstancesSparesItsOwnProcess"});
    ::unsetenv("KVN_SELF_VICTIM");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A copy that had ended itself would show a signal here instead of an exit. A status of 0 also
    // says that the check inside the copy passed.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::system(("rm -rf " + root).c_str());
}

// Checks the fixed columns of a memory line. The indent shrinks as the thread number gets longer,
// from three blanks for 5 to none for 10000. Short names are filled up with dots, a 50-character
// name is cut, and a null or empty name reads Not Provided. The second address is the last byte of
// the block: 0x1000 + 32 - 1 = 0x101f.
TEST(KvnOs, ReportMemoryLineLayout)
{
    struct Case {
        uint32_t thread;
        const char* name;
        const char* expected;
    };
    const std::string fifty(50, 'N');
    const Case cases[] = {
        {5, "CServerMgr", "   *: CServerMgr ............................ 0x00001000  0x0000101f        32"},
        {100, nullptr, "  *: Not Provided .......................... 0x00001000  0x0000101f        32"},
        {9999, "", " *: Not Provided .......................... 0x00001000  0x0000101f        32"},
        {10000, fifty.c_str(), "*: NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN 0x00001000  0x0000101f        32"},
        {5, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
         "   *: NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN 0x00001000  0x0000101f        32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(CKvnOs::FormatMemoryLine(c.thread, c.name, '*', 0x1000, 32), c.expected);
    }
    LogCapture log;
    EXPECT_EQ(CKvnOs::ReportMemory("CHostMgr", '+', 0x2000, 16), 0);
    EXPECT_TRUE(log.Has("+: CHostMgr .............................. 0x00002000  0x0000200f        16"));
}

TEST(KvnOs, MemoryReportsAndDumps)
{
    LogCapture log;
    EXPECT_TRUE(CKvnOs::ReportGlobalMemoryStatus());
    EXPECT_TRUE(log.Has("**********  Global Memory Status  **********"));
    EXPECT_TRUE(log.Has("Physical memory total size .............. "));
    EXPECT_TRUE(log.Has("Page file memory percent used ............ "));
    EXPECT_TRUE(CKvnOs::ReportProcessMemoryMap("Map"));
    EXPECT_TRUE(log.Has("**********  Map  **********"));

    // Aligned to 16 so that the letters can fill exactly one row of the dump.
    alignas(16) static const char bytes[] = "ABCDEFGHIJKLMNOP";
    // The last offset is included, so 0 to 15 covers 16 bytes. Each group shows the bytes in
    // memory order: 41424344 is ABCD.
    EXPECT_TRUE(CKvnOs::DumpAddressRange("Letters", reinterpret_cast<uintptr_t>(bytes), 0, 15));
    EXPECT_TRUE(log.Has("41424344  45464748  494a4b4c  4d4e4f50  ABCDEFGHIJKLMNOP"));

    // A page that is no longer mapped shows as unreadable.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ::munmap(page, 4096);
    // The dump still succeeds: it must show dots for memory it cannot read and must not crash on
    // it.
    EXPECT_TRUE(CKvnOs::DumpAddressRange("Gone", reinterpret_cast<uintptr_t>(page), 0, 15));
    EXPECT_TRUE(log.Has("........  ........  ........  ........  ................"));
}

TEST(KvnOs, CrashReportWritesRegistersToTheLog)
{
    const std::string root = kvn_test::MakeTempFolder();
    const std::string path = root + "/crash.log";
    // The crash happens in a child, so SIGSEGV ends only that process. The child also has its own
    // copy of s_pLogFile, and the parent's stays as it was.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CLogFile log(LOGKIND_SERVER);
        log.Open(path, false);
        s_pLogFile = &log;
        CKvnOs::InstallCrashReport();
        ::raise(SIGSEGV);
        ::_exit(3); // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The process still has to die of the original signal after the report is written, so whoever
    // started it sees a crash and not a normal exit.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string text = kvn_test::ReadFile(path);
    EXPECT_NE(text.find("***************  Crash report  ***************"), std::string::npos);
    EXPECT_NE(text.find("Signal label .......................... SIGSEGV"), std::string::npos);
    // The name of the program counter depends on the processor: RIP on x86-64, PC on others such
    // as ARM.
    EXPECT_TRUE(text.find("RIP register") != std::string::npos || text.find("PC register") != std::string::npos)
        << text;
    std::system(("rm -rf " + root).c_str());
}


// A thread in a crash scope has the scope's signal stack, and its crash
// report carries the scope's caption and name; the scope's end gives the
// thread its former stack back.
TEST(KvnOs, CrashScopeGivesTheThreadItsStackCaptionAndName)
{
    // The alternate signal stack is a setting of each thread, so a new thread gives the test a
    // state that the main thread does not affect.
    std::thread([] {
        stack_t before = {};
        ASSERT_EQ(::sigaltstack(nullptr, &before), 0);
        {
            CKvnCrashScope scope("Exception in REXX Interpreter", "report.rex (1)");
            ASSERT_NE(scope.GetStack(), nullptr);
            stack_t now = {};
            ASSERT_EQ(::sigaltstack(nullptr, &now), 0);
            EXPECT_EQ(now.ss_sp, scope.GetStack());
            EXPECT_EQ(now.ss_size, CKvnCrashScope::kStackSize);
            // A cleared SS_DISABLE flag means the alternate stack is in force for this thread.
            EXPECT_EQ(now.ss_flags & SS_DISABLE, 0);
        }
        stack_t after = {};
        ASSERT_EQ(::sigaltstack(nullptr, &after), 0);
        // The address is compared only if a stack was in force before, because ss_sp has no
        // meaning while SS_DISABLE is set.
        EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
        if (!(before.ss_flags & SS_DISABLE))
            EXPECT_EQ(after.ss_sp, before.ss_sp);
    }).join();

    const std::string root = kvn_test::MakeTempFolder();
    const std::string path = root + "/crash.log";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CLogFile log(LOGKIND_SERVER);
        log.Open(path, false);
        s_pLogFile = &log;
        CKvnOs::InstallCrashReport();
        // raise sends the signal to the calling thread, so the handler runs in the thread that
        // owns the scope and not in the child's main thread.
        std::thread([] {
            CKvnCrashScope scope("Exception in REXX Interpreter", "report.rex (1)");
            ::raise(SIGSEGV);
        }).join();
        ::_exit(3); // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string text = kvn_test::ReadFile(path);
    // The name line must follow the caption directly, and the report ends its lines with CR LF.
    EXPECT_NE(text.find("***************  Exception in REXX Interpreter  ***************\r\n"
                        "Thread name ........................... report.rex (1)\r\n"),
              std::string::npos)
        << text;
    // The scope's caption replaces the default one, so the default must not appear as well.
    EXPECT_EQ(text.find("Crash report"), std::string::npos);
    std::system(("rm -rf " + root).c_str());
}

} // namespace
