// The recently-used list on a temporary key store.
#include "tools/logrd/recent_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

using namespace kvn;
using namespace kvn::logrd;

namespace {

class RecentFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logrd_recentXXXXXX";
        // mkdtemp writes the unique name into tmpl, so it must be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_store = std::make_unique<KeyStore>(m_dir + "/m", m_dir + "/u");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Value(const std::string& name) {
        std::string v;
        // Reads the store directly, without the length limit of RecentFiles, so an overlong name
        // would show here.
        return m_store->GetString(KeyRoot::User, kRecentKey, name, v) ? v : "<missing>";
    }
    uint32_t Count() {
        uint32_t n = 0;
        m_store->GetDword(KeyRoot::User, kRecentKey, "NumberFileNames", n);
        return n;
    }
    std::string m_dir;
    std::unique_ptr<KeyStore> m_store;
};

// After a and b the list is b, a. The other spelling of a is found at place 1, so b moves there
// and the new spelling takes "0"; remembering it again finds place 0 and moves nothing.
TEST_F(RecentFilesTest, CountsCreatedAndSameFileKeptOnce) {
    RecentFiles recent(*m_store);
    EXPECT_TRUE(recent.Load().empty());
    uint32_t max = 0;
    ASSERT_TRUE(m_store->GetDword(KeyRoot::User, kRecentKey, "MaxFileNames", max));
    EXPECT_EQ(max, 8u);
    recent.Remember("/logs/a.log");
    recent.Remember("/logs/b.log");
    recent.Remember("/LOGS/A.log"); // the same file, any case
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(Value("0"), "/LOGS/A.log");
    EXPECT_EQ(Value("1"), "/logs/b.log");
    recent.Remember("/LOGS/A.log");
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(recent.Load(), (std::vector<std::string>{"/LOGS/A.log", "/logs/b.log"}));
}

// With eight names stored, f9 takes the last place: f1 at "7" is overwritten by f2 from "6". The
// count stays 8, so no value "8" appears.
TEST_F(RecentFilesTest, NinthFileDropsTheOldest) {
    RecentFiles recent(*m_store);
    recent.Load();
    for (int i = 1; i <= 9; ++i) recent.Remember("f" + std::to_string(i));
    EXPECT_EQ(Count(), 8u);
    EXPECT_EQ(Value("0"), "f9");
    EXPECT_EQ(Value("7"), "f2");
    EXPECT_EQ(Value("8"), "<missing>");
}

TEST_F(RecentFilesTest, OverlongNameReadsAsMissingAndIsOverwritten) {
    RecentFiles recent(*m_store);
    recent.Load();
    recent.Remember("c");
    recent.Remember("b");
    recent.Remember("a");
    const std::string longName(120, 'x');
    // 120 characters are over the limit and 99 exactly on it, so Load drops "0" and keeps "1".
    ASSERT_TRUE(m_store->SetString(KeyRoot::User, kRecentKey, "0", longName));
    ASSERT_TRUE(m_store->SetString(KeyRoot::User, kRecentKey, "1", std::string(99, 'y')));
    EXPECT_EQ(recent.Load(), (std::vector<std::string>{std::string(99, 'y'), "c"}));
    // The gap at place 0 is reused: nothing shifts and the count stays 3.
    recent.Remember("new");
    EXPECT_EQ(Value("0"), "new");
    EXPECT_EQ(Value("1"), std::string(99, 'y'));
    EXPECT_EQ(Value("2"), "c");
    EXPECT_EQ(Count(), 3u);
}

} // namespace
