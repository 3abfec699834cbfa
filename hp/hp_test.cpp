// Unit tests of the HP object: the timed pause, the display memory bounds
// while paging, typed characters kept out of the log.
#include "hp/hp.h"

#include "basui/test_support.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_plugin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Drives a CHp directly: Feed passes host bytes through Process, the tests press keys through
// Keyput, and the results are read from the object's own fields. The session owns the emulator
// through m_pEmul2 and the destructor deletes it, so hp is only a typed view of the same object.
// Device output goes to the static s_device, which the sessions share and each new one clears.
struct HpSession {
    HpSession()
    {
        session.m_nSessionKind = EMUL_KIND_SERIAL;
        session.m_nEmulType = EMUL_TYPE_HP;
        EXPECT_EQ(CHp::Create(&session), 0);
        hp = static_cast<CHp*>(session.m_pEmul2);
        hp->m_pfnDeviceWrite = &HpSession::Write;
        s_device.clear();
    }
    ~HpSession() { delete session.m_pEmul2; }
    void Feed(const std::string& bytes)
    {
        // Unsigned, so that bytes above 0x7F do not turn negative.
        for (unsigned char b : bytes) {
            session.m_nProcessChar = b;
            hp->Process();
            ASSERT_LE(hp->WindowRow(), HP_WINDOW_TOP_MAX);
        }
    }
    static void Write(CEmulBase*, const uint8_t* bytes, int length)
    {
        s_device.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    static inline std::string s_device;
    CEmulBase session;
    CHp* hp = nullptr;
};

TEST(Hp, PauseGoesThroughTheServicesClock)
{
    CFakeEmulOs os;
    kvn::emul::SetKvnOs(&os);
    HpSession s;
    s.Feed("\x1b@\x1b@");
    kvn::emul::SetKvnOs(nullptr);
    // Two ESC @ sequences add up to 2000 ms, 1000 each.
    EXPECT_EQ(os.m_nPausedMs, 2000);
}

TEST(Hp, PagingStaysInsideTheDisplayMemory)
{
    HpSession s;
    // Starts on the bottom row, so that the line feeds scroll the window through memory.
    s.Feed("\x1b&a23y0C");
    for (int n = 0; n < 200; ++n)
        s.Feed("scrolled line " + std::to_string(n) + "\n");
    EXPECT_EQ(s.hp->m_nWindowTop, HP_WINDOW_TOP_MAX);
    for (int n = 0; n < 6; ++n) {
        s.hp->Keyput(0xE0C4, 0); // page up to the top and beyond
        ASSERT_GE(s.hp->WindowRow(), 0);
    }
    EXPECT_EQ(s.hp->m_nWindowTop, 0);
    for (int n = 0; n < 6; ++n) {
        s.hp->Keyput(0xE0C5, 0);
        ASSERT_LE(s.hp->WindowRow(), HP_WINDOW_TOP_MAX);
    }
    EXPECT_EQ(s.hp->m_nWindowTop, HP_WINDOW_TOP_MAX);
    // The literal is split before F because F is a hex digit and would be read as part of the \x1b
    // escape.
    s.Feed("\x1b&a10y0C\x1bU\x1b" "F\x1b&a119R\x1bH\x1b&a95R\x1bl\x1b&a5y0C\x1bU\x1b" "F\x1bm");
    EXPECT_LE(s.hp->m_nWindowTop, HP_WINDOW_TOP_MAX);
}

TEST(Hp, FullSoftKeyDefinitionIsStored)
{
    HpSession s;
    s.Feed("\x1b&f8k16d80L0123456789ABCDEF" + std::string(80, 'x'));
    // The label is cut to six characters, although all 16 bytes were consumed.
    EXPECT_STREQ(s.hp->m_achLabels[7], "012345");
    EXPECT_EQ(std::string(s.hp->m_achKeyStrings[7]), std::string(80, 'x'));
    EXPECT_EQ(s.hp->m_nState, 0);
    EXPECT_EQ(s.session.m_strErrorText, "");
}

TEST(Hp, TypedCharactersNeverReachTheLog)
{
    kvn_test::LogCapture log;
    HpSession s;
    for (int key : {int('p'), int('W'), int('9'), 0xE100, 0xE001})
        s.hp->Keyput(key, 0);
    // Block mode sends the same characters through TypeBlock instead of KeyCharMode.
    s.Feed("\x1b&k1B");
    for (int key : {int('p'), int('W'), int('9'), 0xE100})
        s.hp->Keyput(key, 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Keyput key: char"), std::string::npos);
    // Function keys stay readable in the log; only characters are masked.
    EXPECT_NE(text.find("0xe001"), std::string::npos);
    EXPECT_EQ(kvn_test::FindLeak(text, {"0x70", "0x57", "0x39", ": p", ": W", ": 9", "pW9"}), "");
}

} // namespace
