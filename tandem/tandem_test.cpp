// Unit tests of the Tandem object: block reads split into frames, the
// bounds of host addresses, typed characters kept out of the log.
#include "tandem/tandem.h"

#include "basui/test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// A serial session with a Tandem emulator whose output to the host is collected in s_device.
struct TandemSession {
    TandemSession()
    {
        session.m_nSessionKind = EMUL_KIND_SERIAL;
        session.m_nEmulType = EMUL_TYPE_TANDEM;
        EXPECT_EQ(CTandem::Create(&session), 0);
        tandem = static_cast<CTandem*>(session.m_pEmul2);
        tandem->m_pfnDeviceWrite = &TandemSession::Write;
        s_device.clear();
    }
    // Create leaves the emulator in m_pEmul2, and this fixture is what deletes it.
    ~TandemSession() { delete session.m_pEmul2; }
    void Feed(const std::string& bytes)
    {
        // Reading the bytes as unsigned keeps values above 0x7F from turning negative.
        for (unsigned char b : bytes) {
            session.m_nProcessChar = b;
            tandem->ProcessFrame();
        }
    }
    static void Write(CEmulBase*, const uint8_t* bytes, int length)
    {
        s_device.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    // Static because Write is a plain function without access to the fixture; the constructor
    // empties it so that output of an earlier test is not counted.
    static inline std::string s_device;
    CEmulBase session;
    CTandem* tandem = nullptr;
};

// Splits what was sent into STX..ETX frames, checking each block check.
std::vector<std::string> Frames(const std::string& sent)
{
    std::vector<std::string> frames;
    size_t at = 0;
    while (at < sent.size()) {
        EXPECT_EQ(sent[at], '\x02');
        const size_t etx = sent.find('\x03', at);
        // The check byte follows ETX, so an ETX at the very end is an incomplete frame too.
        // Leaving the loop is needed, as the position would not move on.
        if (etx == std::string::npos || etx + 1 >= sent.size()) {
            ADD_FAILURE() << "unterminated frame";
            break;
        }
        // The check covers everything after STX, with ETX included.
        uint8_t check = 0;
        for (size_t i = at + 1; i <= etx; ++i)
            check ^= static_cast<uint8_t>(sent[i]);
        EXPECT_EQ(static_cast<uint8_t>(sent[etx + 1]), check);
        frames.push_back(sent.substr(at, etx + 2 - at));
        at = etx + 2;
    }
    return frames;
}

TEST(Tandem, FullPageReadIsSplitIntoFramesOfAtMost1820Bytes)
{
    TandemSession s;
    s.Feed("\x01" "B");
    for (int row = 0; row < 24; ++row)
        s.Feed("\x11" + std::string(1, static_cast<char>(row + 32)) + " " + std::string(80, static_cast<char>('A' + row % 26)));
    // Drops whatever the setup sent, so that only the answer to the read is split.
    TandemSession::s_device.clear();
    s.Feed("\x1b<");
    const auto frames = Frames(TandemSession::s_device);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(0, 2), std::string("\x02 "));
    EXPECT_EQ(frames[1].substr(0, 2), std::string("\x02!"));
    for (const auto& f : frames)
        EXPECT_LE(f.size(), static_cast<size_t>(TANDEM_READ_FRAME_MAX + 2));
    // Two bytes go at each end: STX and the byte after it, ETX and the check. What remains is 80
    // characters and a carriage return per row, 24 times 81 bytes.
    std::string text;
    for (const auto& f : frames)
        text += f.substr(2, f.size() - 4);
    EXPECT_EQ(text.size(), 24u * 81u);
    EXPECT_EQ(text.substr(0, 81), std::string(80, 'A') + "\r");
}

TEST(Tandem, AddressesOutsideThePageTouchNothing)
{
    TandemSession s;
    s.Feed("\x01" "B");
    // Row byte 22 less 32 is row 2, and column byte 20 is column 0, so OLD fills cells 160 to 162.
    s.Feed("\x11\x22\x20OLD");
    const std::vector<uint32_t> before = s.session.m_arrCells;
    s.Feed("\x11\x22\x7fX");  // a column byte above 112 leaves the column: X goes after OLD
    EXPECT_EQ(s.session.m_arrCells[2 * 80 + 3] & 0xFF, static_cast<uint32_t>('X'));
    // '8' is 56, less 32 is row 24, which begins at cell 1920, just past the page.
    s.Feed("\x11" "8 ZZ");    // row 24: nothing written there
    for (int c = 1920; c < 2000; ++c)
        EXPECT_EQ(s.session.m_arrCells[static_cast<size_t>(c)], before[static_cast<size_t>(c)]) << c;
    s.Feed("\x1b-9999C\x1b-99999999D\x1b=\x3f\x3f\x3f\x3f\x1b-0 9999I");
    EXPECT_GE(s.tandem->m_iLoc, 0);
    EXPECT_LT(s.tandem->m_iLoc, s.session.m_nCells);
}

TEST(Tandem, TypedCharactersNeverReachTheLog)
{
    // The capture comes before the session so that the log of its creation is searched as well.
    kvn_test::LogCapture log;
    TandemSession s;
    for (int key : {int('p'), int('W'), int('9'), 0xE100, 0xE001})
        s.tandem->Keyput(key, 0);
    const std::string text = log.Text();
    // Shows that the keys were logged at all; otherwise the leak search would pass on an empty
    // log.
    EXPECT_NE(text.find("Keyput key: char"), std::string::npos);
    EXPECT_NE(text.find("0xe001"), std::string::npos);
    EXPECT_EQ(kvn_test::FindLeak(text, {"0x70", "0x57", "0x39", ": p", ": W", ": 9"}), "");
}

} // namespace
