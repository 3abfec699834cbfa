/*
 * Checks the round trip between a stored object and its file: toy images are written to a
 * temporary folder, loaded or saved through the kvn functions, and compared by content or by the
 * error reported. The fixture makes a new folder before a test and deletes it afterwards, so tests
 * share no files. Further tests cover file permissions, the rule that tells plain from scrambled
 * images, and the lock file beside a configuration file.
 */
#include "config/file_image.h"
#include "config/archive_test_classes.h"
#include "config/file_lock.h"

#include "acp/acp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class FileImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the path has to sit in a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "kvn-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string PathOf(const char* name) const { return (m_dir / name).string(); }

    static void WriteRaw(const std::string& path, const Bytes& bytes)
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the caller reads it back.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

    static mode_t ModeOf(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // Masks off the file type bits, leaving the permission bits to compare with values such as
        // 0600.
        return st.st_mode & 07777;
    }

    fs::path m_dir;
};

TEST_F(FileImageTest, PlainAndScrambledImagesBothLoad)
{
    const Bytes plain = ToyImage();
    Bytes scrambled = plain;
    CAcp::ScrambleImage(scrambled.data(), scrambled.size());
    // If scrambling changed nothing, the two cases below would load the same bytes twice.
    ASSERT_NE(scrambled, plain);

    struct Case {
        const char* name;
        const Bytes& image;
        bool scrambled;
    } cases[] = {{"plain.dat", plain, false}, {"scrambled.dat", scrambled, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRaw(PathOf(c.name), c.image);
        auto result = kvn::LoadConfigFile(PathOf(c.name), RuntimeClassOf<CToyRoot>(), ToyRegistry());
        ASSERT_TRUE(result.root) << result.detail;
        EXPECT_EQ(result.scrambled, c.scrambled);
        EXPECT_EQ(result.length, plain.size());
        EXPECT_EQ(static_cast<CToyRoot*>(result.root.get())->m_strName, ToyLongName());
    }
}

TEST_F(FileImageTest, SaveWritesTheScrambledImageAndReplacesTheOldFile)
{
    const std::string path = PathOf("kvuser.dat");
    WriteRaw(path, Bytes(5000, 0xAA)); // longer than the image: no stale tail may stay

    Bytes plain = ToyImage();
    auto root = kvn::LoadConfigImage(plain, RuntimeClassOf<CToyRoot>(), ToyRegistry());
    const auto saved = kvn::SaveConfigFile(path, *root, kvn::FileAccess::OwnerOnly);
    ASSERT_TRUE(saved.ok()) << saved.detail;

    Bytes onDisk;
    ASSERT_EQ(kvn::ReadWholeFile(path, onDisk), 0);
    // Starts from a new toy image because LoadConfigImage takes its vector as mutable and may have
    // rewritten plain.
    Bytes expected = ToyImage();
    CAcp::ScrambleImage(expected.data(), expected.size());
    EXPECT_EQ(onDisk, expected);
    EXPECT_EQ(ModeOf(path), 0600u);
    // Only the file itself is left in the folder: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FileImageTest, SaveKeepsTheModeOfAnExistingSharedFile)
{
    const std::string path = PathOf("kvserver.dat");
    WriteRaw(path, {1, 2, 3});
    // 0640 differs from the 0644 of a new file, so a kept mode can be told from a default one.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    CToyRoot root;
    ASSERT_TRUE(kvn::SaveConfigFile(path, root).ok());
    EXPECT_EQ(ModeOf(path), 0640u);
    ASSERT_TRUE(kvn::SaveConfigFile(PathOf("new.dat"), root).ok());
    EXPECT_EQ(ModeOf(PathOf("new.dat")), 0644u);
}

TEST_F(FileImageTest, FailuresAreReportedAndLoseNothing)
{
    // Missing file: the errno of the open.
    auto missing = kvn::LoadConfigFile(PathOf("none.dat"), RuntimeClassOf<CToyRoot>(), ToyRegistry());
    EXPECT_FALSE(missing.root);
    EXPECT_EQ(missing.fileError, ENOENT);

    // Damaged image: the archive's cause.
    Bytes cut = ToyImage();
    cut.resize(cut.size() - 1);
    WriteRaw(PathOf("cut.dat"), cut);
    auto damaged = kvn::LoadConfigFile(PathOf("cut.dat"), RuntimeClassOf<CToyRoot>(), ToyRegistry());
    EXPECT_FALSE(damaged.root);
    EXPECT_EQ(damaged.archiveCause, CArchiveException::endOfFile);

    // A null root.
    WriteRaw(PathOf("null.dat"), {0x00, 0x00});
    // Two bytes cannot hold the class name, so this image counts as scrambled; a rotation leaves
    // zeros as zeros, and the null record is still what gets read.
    EXPECT_EQ(kvn::LoadConfigFile(PathOf("null.dat"), RuntimeClassOf<CToyRoot>(), ToyRegistry()).archiveCause,
              CArchiveException::badClass);

    // A write into a missing folder fails and creates nothing.
    CToyRoot root;
    const auto failed = kvn::SaveConfigFile(PathOf("no/such/kvserver.dat"), root);
    EXPECT_EQ(failed.fileError, ENOENT);

    // A root that cannot be stored leaves the old file untouched.
    const std::string path = PathOf("keep.dat");
    WriteRaw(path, {9, 9, 9});
    // Storing has to fail before the file is replaced, or the three bytes read back below would be
    // gone.
    CToyBase notStorable;
    const auto refused = kvn::SaveConfigFile(path, notStorable);
    EXPECT_EQ(refused.archiveCause, CArchiveException::badClass);
    Bytes kept;
    ASSERT_EQ(kvn::ReadWholeFile(path, kept), 0);
    EXPECT_EQ(kept, (Bytes{9, 9, 9}));
}

TEST_F(FileImageTest, RootNameDecidesPlainOrScrambled)
{
    // The name counts only when it starts before n - len(name), n = min(80, length).
    struct Case {
        // The name has 8 letters. With 100 bytes n is 80 and the limit 72, so offset 71 counts but
        // 72 does not, although the name would still end within the window. With 25 bytes the
        // limit is 17, so 10 counts and 17 does not.
        size_t offset;
        size_t length;
        bool scrambled;
    } cases[] = {{0, 100, false}, {71, 100, false}, {72, 100, true}, {10, 25, false}, {17, 25, true}};
    const std::string name = "CToyRoot";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes image(c.length, 0);
        std::copy(name.begin(), name.end(), image.begin() + static_cast<long>(c.offset));
        EXPECT_EQ(kvn::IsScrambledConfigImage(image, RuntimeClassOf<CToyRoot>()), c.scrambled);
    }
}

TEST_F(FileImageTest, LockIsHeldByOneHolderAtATime)
{
    const std::string path = PathOf("kvuser.dat");
    kvn::ConfigFileLock first;
    kvn::ConfigFileLock second;
    ASSERT_EQ(first.TryLock(path), 0);
    EXPECT_EQ(second.TryLock(path), EWOULDBLOCK);
    EXPECT_FALSE(second.IsLocked());

    // The move hands over the open descriptor, so the lock stays held without a gap and second is
    // refused until moved lets go.
    kvn::ConfigFileLock moved = std::move(first);
    EXPECT_EQ(second.TryLock(path), EWOULDBLOCK);
    moved.Unlock();
    EXPECT_EQ(second.TryLock(path), 0);
    EXPECT_TRUE(fs::exists(kvn::ConfigFileLock::LockPathFor(path)));

    EXPECT_EQ(kvn::ConfigFileLock().TryLock(PathOf("no/such/file")), ENOENT);
}

} // namespace
