#include "platform/durable_file.h"
#include "platform/testing/file_size_limit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class DurableFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvn_save_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/kvuser.dat";
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
    // The names in the folder.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        DIR* dir = ::opendir(m_dir.c_str());
        while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        if (dir)
            ::closedir(dir);
        return names;
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::string m_dir;
    std::string m_path;
};

// A shorter image leaves no stale tail, the mode asked for is the file's
// whatever the umask, and the copy the check sees is the marked temporary
// beside the file, already holding the new bytes.
TEST_F(DurableFileTest, ReplacesTheFileThroughAMarkedTemporaryCopy)
{
    std::ofstream(m_path) << "the old contents, longer than the new";
    const mode_t saved = ::umask(077);
    std::string seen;
    std::string seenText;
    EXPECT_EQ(kvn::ReplaceFileDurably(m_path, Bytes("new"), 0640,
                                      [&](const std::string& written) {
                                          seen = written;
                                          seenText = Read(written);
                                          return true;
                                      }),
              0);
    ::umask(saved);
    EXPECT_EQ(Read(m_path), "new");
    EXPECT_EQ(Mode(m_path), 0640u);
    ASSERT_EQ(seen.rfind(m_dir + "/", 0), 0u) << seen;
    EXPECT_TRUE(kvn::IsSaveTemporaryName(seen.substr(m_dir.size() + 1), "kvuser.dat")) << seen;
    EXPECT_EQ(seenText, "new");
    EXPECT_EQ(Names(), std::vector<std::string>{"kvuser.dat"});

    // A file that did not exist is made.
    EXPECT_EQ(kvn::ReplaceFileDurably(m_dir + "/fresh", Bytes("made"), 0600), 0);
    EXPECT_EQ(Read(m_dir + "/fresh"), "made");
    EXPECT_EQ(Mode(m_dir + "/fresh"), 0600u);
}

// A refused check, a write that fails (a full disk) and a folder that is not
// there each leave the old file as it was and no temporary copy.
TEST_F(DurableFileTest, AFailedSaveLeavesTheOldFileAndNoCopy)
{
    std::ofstream(m_path) << "kept";
    EXPECT_EQ(kvn::ReplaceFileDurably(m_path, Bytes("refused"), 0600, [](const std::string&) { return false; }),
              ECANCELED);
    EXPECT_EQ(Read(m_path), "kept");
    EXPECT_EQ(Names(), std::vector<std::string>{"kvuser.dat"});

    {
        kvn_test::FileSizeLimit limit;
        ASSERT_TRUE(limit.Limit(4));
        EXPECT_EQ(kvn::ReplaceFileDurably(m_path, Bytes("too long for the disk"), 0600), EFBIG);
    }
    EXPECT_EQ(Read(m_path), "kept");
    EXPECT_EQ(Names(), std::vector<std::string>{"kvuser.dat"});

    EXPECT_EQ(kvn::ReplaceFileDurably(m_dir + "/none/kvuser.dat", Bytes("x"), 0600), ENOENT);
}

TEST(DurableFileNames, OnlyTheMarkWithSixLettersAndDigitsIsASaveCopy)
{
    const struct {
        const char* name;
        bool copy;
    } cases[] = {
        {"kvuser.dat.kvnsave-a1B2c3", true},
        {"kvuser.dat.kvnsave-ZZZZZZ", true},
        {"kvuser.dat.kvnsave-a1B2c", false},   // five
        {"kvuser.dat.kvnsave-a1B2c3d", false}, // seven
        {"kvuser.dat.kvnsave-a1-2c3", false},
        {"kvuser.dat.a1B2c3", false},          // no mark
        {"kvuser.dat.kvnsave.a1B2c3", false},
        {"kvserver.dat.kvnsave-a1B2c3", false}, // another file's
        {"xkvuser.dat.kvnsave-a1B2c3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvn::IsSaveTemporaryName(c.name, "kvuser.dat"), c.copy);
    }
}

} // namespace
