/*
 * Checks that a stored secret opens to the same text, that values of another form are refused, and
 * that only a folder closed to group and others counts as private. The refusal cases start from a
 * valid image and damage one property each, next to an empty value and one of a foreign size. The
 * folder test works on a real temporary directory and changes its mode step by step.
 */
#include "platform/user_secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(UserSecret, RoundTripHidesTextAndLength)
{
    const std::string cases[] = {"", "a", "secret", "exactly-32-bytes-long-password!!",
                                 std::string(kvn::kUserSecretMaxLength, 'x')};
    for (const std::string& secret : cases) {
        SCOPED_TRACE(secret);
        const std::vector<uint8_t> stored = kvn::ProtectUserSecret(secret);
        ASSERT_EQ(stored.size(), 1 + kvn::kUserSecretImage);
        EXPECT_NE(stored.size(), 32u); // never mistaken for the older 32-byte form
        EXPECT_EQ(stored[0], kvn::kUserSecretVersion);
        // A very short text could turn up in the image by chance, so only longer ones are searched
        // for.
        if (secret.size() >= 4) {
            const std::string image(stored.begin(), stored.end());
            EXPECT_EQ(image.find(secret), std::string::npos);
        }
        // The old content shows that the output is replaced, even by an empty secret.
        std::string back = "stale";
        ASSERT_TRUE(kvn::UnprotectUserSecret(stored, back));
        EXPECT_EQ(back, secret);
    }
}

TEST(UserSecret, RefusesWhatItCannotHoldAndWhatIsNotItsForm)
{
    EXPECT_TRUE(kvn::ProtectUserSecret(std::string(kvn::kUserSecretMaxLength + 1, 'x')).empty());
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    EXPECT_TRUE(kvn::ProtectUserSecret(std::string("a\0b", 3)).empty());

    std::vector<uint8_t> good = kvn::ProtectUserSecret("pw");
    std::vector<uint8_t> badVersion = good;
    badVersion[0] = 9;
    std::vector<uint8_t> shortValue(good.begin(), good.end() - 1);
    std::vector<uint8_t> dirtyPadding = good;
    dirtyPadding.back() ^= 0x01; // a padding byte that no longer opens to zero
    std::vector<uint8_t> unterminated = kvn::ProtectUserSecret(std::string(kvn::kUserSecretMaxLength, 'x'));
    // This byte opened to zero before. Turning all its bits makes it open to 0xFF.
    unterminated.back() ^= 0xFF;
    const std::vector<uint8_t> cases[] = {{}, std::vector<uint8_t>(32, 0x41), badVersion, shortValue,
                                          dirtyPadding, unterminated};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::string out = "stale";
        EXPECT_FALSE(kvn::UnprotectUserSecret(cases[i], out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(UserSecret, PrivateFolderIsOwnersOnly)
{
    char tmpl[] = "/tmp/kvn_secret_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_TRUE(kvn::IsPrivateFolder(dir));
    // Each mode leaves group or others at least one bit; 0701 gives others search permission
    // alone.
    for (mode_t mode : {0750, 0705, 0701, 0770, 0755}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        EXPECT_FALSE(kvn::IsPrivateFolder(dir));
    }
    EXPECT_FALSE(kvn::IsPrivateFolder(dir + "/missing"));
    const std::string file = dir + "/file";
    // If creat fails, close gets -1 and fails too, so one check covers both calls.
    ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
    // Its mode 0600 would pass, but it is not a directory.
    EXPECT_FALSE(kvn::IsPrivateFolder(file));
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}

} // namespace
