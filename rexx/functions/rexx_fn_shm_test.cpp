// The shared-memory functions on POSIX blocks: sharing, the owner-only
// mode, temporary blocks, reads and writes past the end, a block another
// program shrinks, refused names, and what the server removes at its end.
#include "basui/test_support.h"
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_shm.h"
#include "rexx/testdata/fn_call.h"
#include "rexx/testdata/inert_run_time.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using rexx_test::Value;

class ShmSource final : public IRexxRunTimeSource {
public:
    IRexxRunTime* RunTime() override { return &rexx; }
    void HaltOwnThread() override {}
    InertRunTime rexx{"shm.rex (1)", "alice"};
};

bool Exists(const std::string& name)
{
    return std::filesystem::exists("/dev/shm/kvn." + name);
}

class RexxShmTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        RemoveScriptBlocks();
        for (const std::string& n : {Name("blk"), Name("tmp"), Name("other"), Name("left")})
            shm_unlink(("/kvn." + n).c_str());
    }
    // A name of this process only: tests run in parallel.
    static std::string Name(const std::string& base) { return base + "_" + std::to_string(::getpid()); }

    kvn_test::LogCapture log;
    ShmSource source;
    RexxRunTimeScope scope{&source};
};

TEST_F(RexxShmTest, TwoScriptsShareAnOwnerOnlyBlock)
{
    const std::string blk = Name("blk");
    EXPECT_EQ(Value(KvnShrAlloc, {blk, "16"}), "0");
    EXPECT_EQ(Value(KvnShrWrite, {blk, "0", "abc"}), "0");
    // Another script (here: the same process) opens and reads it.
    EXPECT_EQ(Value(KvnShrAccess, {blk}), "0");
    EXPECT_EQ(Value(KvnShrRead, {blk, "0", "3"}), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/kvn." + blk).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 17); // the size asked for and one byte
    // Bytes with zeros and past the first written one.
    EXPECT_EQ(Value(KvnShrWrite, {blk, "10", std::string("x\0y", 3)}), "0");
    EXPECT_EQ(Value(KvnShrRead, {blk, "9", "5"}), std::string("\0x\0y\0", 5));
    // KVN_SHRFREE clears the first byte only.
    EXPECT_EQ(Value(KvnShrFree, {blk}), "0");
    EXPECT_EQ(Value(KvnShrRead, {blk, "0", "3"}), std::string("\0bc", 3));
    // The whole block reads; one byte more does not, and the server lives on.
    EXPECT_EQ(Value(KvnShrRead, {blk, "0", "17"}).size(), 17u);
    EXPECT_EQ(Value(KvnShrRead, {blk, "15", "5"}), "");
    EXPECT_EQ(Value(KvnShrWrite, {blk, "15", "abc"}), "-2");
    EXPECT_EQ(Value(KvnShrRead, {blk, "0", "3"}), std::string("\0bc", 3));
}

TEST_F(RexxShmTest, ANameNobodyHoldsGivesATemporaryBlock)
{
    const std::string tmp = Name("tmp");
    EXPECT_EQ(Value(KvnShrAccess, {tmp}), "-1");
    EXPECT_EQ(Value(KvnShrWrite, {tmp, "4", "abc"}), "0");
    EXPECT_FALSE(Exists(tmp));
    EXPECT_EQ(Value(KvnShrRead, {tmp, "4", "3"}), std::string(3, '\0'));
    EXPECT_EQ(Value(KvnShrFree, {tmp}), "0");
    EXPECT_FALSE(Exists(tmp));
    EXPECT_EQ(Value(KvnShrAccess, {tmp}), "-1");
    EXPECT_EQ(ShrCreatedCount(), 0u);
}

TEST_F(RexxShmTest, RefusedNamesSizesOffsetsAndCounts)
{
    const std::string blk = Name("blk");
    const struct {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {KvnShrAlloc, {"a/b", "4"}, "-1"},
        {KvnShrAlloc, {"", "4"}, "-1"},
        {KvnShrAlloc, {blk, "-1"}, "-1"},
        {KvnShrAlloc, {blk, "2147483647"}, "-1"},
        {KvnShrAccess, {"../x"}, "-1"},
        {KvnShrWrite, {"a/b", "0", "x"}, "-1"},
        {KvnShrFree, {"/"}, "-1"},
        {KvnShrRead, {"a/b", "0", "1"}, ""},
        {KvnShrWrite, {blk, "-1", "x"}, "-2"},
        {KvnShrRead, {blk, "-1", "1"}, ""},
        {KvnShrRead, {blk, "0", "-1"}, ""},
        {KvnShrRead, {blk, "0", "65536"}, ""},
        {KvnShrAlloc, {blk}, "<rc 40>"},
        {KvnShrRead, {blk, "0"}, "<rc 40>"},
        {KvnShrWrite, {blk, "0", "x", "y"}, "<rc 40>"},
        {KvnShrFree, {}, "<rc 40>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("()") : c.args[0] + " " + std::to_string(c.args.size()));
        EXPECT_EQ(Value(c.handler, c.args), c.expected);
    }
    EXPECT_FALSE(Exists(blk));
    EXPECT_EQ(ShrCreatedCount(), 0u);
}

TEST_F(RexxShmTest, AnotherProgramsBlockKeepsItsSizeAndStaysAtTheEnd)
{
    const std::string other = Name("other");
    const std::string object = "/kvn." + other;
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    EXPECT_EQ(Value(KvnShrAlloc, {other, "4"}), "0");
    EXPECT_EQ(Value(KvnShrWrite, {other, "90", "end"}), "0");
    EXPECT_EQ(Value(KvnShrRead, {other, "90", "3"}), "end");
    // The program shrinks it under the server: reads and writes past the
    // new end fail, nothing faults.
    ASSERT_EQ(ftruncate(fd, 2), 0);
    EXPECT_EQ(Value(KvnShrRead, {other, "90", "3"}), "");
    EXPECT_EQ(Value(KvnShrWrite, {other, "90", "x"}), "-2");
    EXPECT_EQ(Value(KvnShrFree, {other}), "0");
    ::close(fd);
    // The server's end removes only what it created.
    const std::string blk = Name("blk");
    EXPECT_EQ(Value(KvnShrAlloc, {blk, "1"}), "0");
    RemoveScriptBlocks();
    EXPECT_FALSE(Exists(blk));
    EXPECT_TRUE(Exists(other));
}

TEST_F(RexxShmTest, TheNextStartRemovesWhatAKilledRunLeft)
{
    const std::string dir = kvn_test::MakeTempFolder();
    const std::string record = dir + "/kvshm.lst";
    ShrSetRecordFile(record);
    const std::string left = Name("left");
    EXPECT_EQ(Value(KvnShrAlloc, {left, "8"}), "0");
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "/kvn." + left);
    // A name another program made is never in the record; a line of another
    // form is skipped.
    std::ofstream(record, std::ios::app) << "/etc/passwd\n";
    // The run is "killed": its names stay, the next start reads the record.
    ShrSetRecordFile("");
    ShrForgetBlocks();
    EXPECT_TRUE(Exists(left));
    ShrSetRecordFile(record);
    EXPECT_FALSE(Exists(left));
    ShrSetRecordFile("");
    std::filesystem::remove_all(dir);
}

} // namespace
