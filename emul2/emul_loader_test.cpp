/*
 * Loads small test plug-ins through CEmul2Loader and judges the outcome by return values, the
 * entry table and the logged text. The fixture sends that text to a file of its own, which LogText
 * reads back whole on each call. Successful loads use bit 0x100 and refused ones 0x200, while the
 * table test needs neither a loader nor the fixture. Each loader is a local of its test, so it
 * goes before the log, profile and os it was given.
 */
#include "emul2/emul_loader.h"

#include "emul2/emul_fake_services.h"
#include "log/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Descriptions differ only in bit and file, so the log speaks of Tiny whichever file is tried.
CEmulLibraryInfo Tiny(int bit, const char* file)
{
    return {bit, "Tiny.dll", file, "tiny_", "Tiny.DLL", true};
}

// Captures the log lines the loader writes.
class EmulLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run side by side from sharing a log.
        path = std::filesystem::temp_directory_path() / ("emul_loader_" + std::to_string(::getpid()) + ".log");
        log.Open(path.string(), false);
        log.SetEnabled(true);
        log.SetTrace(true);
        log.SetMask(TRACE_MASK_ALL);
        log.SetThreshold(LOG_STATE);
        saved = s_pLogFile;
        s_pLogFile = &log;
    }
    void TearDown() override
    {
        // The global pointer is put back before the log closes, so it is not left on a closed log.
        s_pLogFile = saved;
        log.Close();
        std::filesystem::remove(path);
    }
    std::string LogText()
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path path;
    CLogFile log;
    CLogFile* saved = nullptr;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
};

TEST(EmulLibraryTable, OneMappingOfNames)
{
    // Comparing pointers, not contents, shows that each spelling and bit 4 lead to the same table
    // entry.
    const CEmulLibraryInfo* vt = CEmul2Loader::FindLibrary("KvVt.dll");
    ASSERT_NE(vt, nullptr);
    EXPECT_STREQ(vt->pszFileName, "libkvvt.so");
    EXPECT_EQ(vt, CEmul2Loader::FindLibrary("kvvt"));
    EXPECT_EQ(vt, CEmul2Loader::FindLibrary("libkvvt.so"));
    EXPECT_EQ(vt, CEmul2Loader::FindLibrary(4));
    EXPECT_STREQ(CEmul2Loader::FindLibrary(2)->pszPrefix, "glass_");
    EXPECT_EQ(CEmul2Loader::FindLibrary("nothing"), nullptr);
}

TEST_F(EmulLoaderTest, LoadsInOrderAndLeavesOptionalEntriesEmpty)
{
    CEmul2Loader loader(KVN_PLUGIN_DIR, &log, &profile, &os);
    ASSERT_TRUE(loader.Load(Tiny(0x100, "libtinyok.so")));
    const CEmulEntries* e = loader.Entries(0x100);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nVersion, 2);
    EXPECT_EQ(e->pfnMouseClick, nullptr);
    EXPECT_EQ(e->pfnReport, nullptr);
    EXPECT_NE(e->pfnNew, nullptr);
    EXPECT_EQ(loader.LoadedMask(), 0x100u);
    EXPECT_NE(LogText().find("Tiny.DLL version 2 loaded. Expected version: 2"), std::string::npos);

    // The library-wide calls came in order, the version entry last.
    kvn::SharedLibrary probe;
    // This open reaches the image the loader already mapped, so tiny_calls shows the calls the
    // loader made rather than an empty list.
    ASSERT_TRUE(probe.Open(std::string(KVN_PLUGIN_DIR) + "/libtinyok.so"));
    auto calls = reinterpret_cast<const char* (*)()>(probe.Symbol("tiny_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_STREQ(calls(), "SetLog,SetProfile,SetKvnOs,version");

    // A second load of the same library loads nothing.
    EXPECT_TRUE(loader.Load(Tiny(0x100, "libtinyok.so")));
    EXPECT_NE(LogText().find("Emulator DLL already loaded: 256"), std::string::npos);
}

TEST_F(EmulLoaderTest, SessionWithoutMouseClickEntryNeverCallsIt)
{
    CEmul2Loader loader(KVN_PLUGIN_DIR, &log, &profile, &os);
    ASSERT_TRUE(loader.Load(Tiny(0x100, "libtinyok.so")));
    const CEmulEntries* e = loader.Entries(0x100);
    CEmulBase session;
    ASSERT_EQ(e->pfnNew(&session), 0);
    ASSERT_NE(session.m_pEmul2, nullptr);
    session.m_nProcessChar = 'A';
    EXPECT_EQ(e->pfnProcess(&session), EMUL_PROCESS_SCREEN);
    // CEmulBase does not delete its emulator, and the destructor's code lies in the library, so
    // the object must go while the loader still lives.
    delete session.m_pEmul2;
}

TEST_F(EmulLoaderTest, RefusesLibraries)
{
    CEmul2Loader loader(KVN_PLUGIN_DIR, &log, &profile, &os);
    struct Case { const char* file; const char* text; } cases[] = {
        {"libtinynover.so", "Cannot locate the tiny_version function. LastError: "},
        {"libtinystale.so", "Tiny.dll was built for another emulator interface"},
        {"libmissing.so", "Cannot load Tiny.dll. LastError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(loader.Load(Tiny(0x200, c.file)));
        // A refused library leaves no entry behind, so the next case can use bit 0x200 again.
        EXPECT_EQ(loader.Entries(0x200), nullptr);
        EXPECT_NE(LogText().find(c.text), std::string::npos);
    }
    EXPECT_EQ(loader.LoadedMask(), 0u);
}

TEST_F(EmulLoaderTest, UnknownRequestBitCountsAsLoaded)
{
    CEmul2Loader loader(KVN_PLUGIN_DIR, &log, &profile, &os);
    EXPECT_TRUE(loader.LoadEmul2(0x1000));
    EXPECT_NE(LogText().find("HostMgr: Invalid emulation request: 4096"), std::string::npos);
}

} // namespace
