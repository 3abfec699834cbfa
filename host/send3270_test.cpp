/*
 * Checks the parser alone and then the sender against a fake keyboard that records its key codes
 * and can lock itself after a chosen number of keys. Most tests run a table of cases, each under a
 * trace that names the failing one. Sends use a delay of -1 or a recording callback, so no test
 * really sleeps. The last test expects that no profile is registered in the process when it
 * begins.
 */
#include "host/send3270.h"

#include "basui/kvn_server_profile.h"
#include "basui/test_support.h"

#include <gtest/gtest.h>

namespace {

// A keyboard that the host locks after a number of keys.
class FakeKeyboard : public IHllapiKeyboard {
public:
    bool IsInputInhibited() const override { return m_bInhibited; }
    bool IsAdapterInputInhibited() const override { return m_bAdapterInhibited; }
    int Keyput(uint32_t hAcp, int keyCode) override
    {
        EXPECT_EQ(hAcp, 0u);
        m_keys.push_back(keyCode);
        // The lock falls while the nth key is being accepted, so that key is still recorded and
        // the next one meets the lock. The default of -1 never equals a size, which leaves the
        // keyboard unlocked.
        if (static_cast<int>(m_keys.size()) == m_nLockAfter)
            (m_bLockAdapter ? m_bAdapterInhibited : m_bInhibited) = true;
        return 0;
    }
    std::string GetSessionName() const override { return "MVS1"; }

    bool m_bInhibited = false;
    bool m_bAdapterInhibited = false;
    int m_nLockAfter = -1;
    bool m_bLockAdapter = false;
    std::vector<int> m_keys;
};

// Drops the positions so that a result can be compared with a plain list of codes.
std::vector<int> Codes(const std::vector<CHllapiKey>& keys)
{
    std::vector<int> codes;
    for (const CHllapiKey& k : keys)
        codes.push_back(k.nKeyCode);
    return codes;
}

TEST(Send3270Test, MnemonicsGiveTheirKeys)
{
    struct Case {
        const char* text;
        std::vector<int> keys;
        std::vector<int> positions;
    };
    // Keys and positions pair up by index. Each position is that of the "@", so three "@A@x"
    // sequences of four characters start at 0, 4 and 8.
    const Case cases[] = {
        {"ABC@E", {'A', 'B', 'C', 0x1E}, {0, 1, 2, 3}},
        {"@@E", {'@', 'E'}, {0, 2}},
        {"@A@Q", {0xE206}, {0}},
        {"@A@F@A@H@A@J", {0xE20B, 0xE081, 0xE209}, {0, 4, 8}},
        {"@1@9@a@o", {0xE001, 0xE009, 0xE00A, 0xE018}, {0, 2, 4, 6}},
        {"@x@y@z@0", {0xE220, 0xE221, 0xE222, 0xE0C2}, {0, 2, 4, 6}},
        {"@<@L@Z@U@V", {0xE0C8, 0xE0C8, 0xE0C9, 0xE0C6, 0xE0C7}, {0, 2, 4, 6, 8}},
        {"@B@T@C@D@F@I@N", {0xE091, 0xE085, 0xE201, 0xE0C1, 0xE20A, 0xE0C0, 0xE086}, {0, 2, 4, 6, 8, 10, 12}},
        {"@R@$@W@X@Y@|", {0xE1F0, 0xE080, 0xE080, 0xE081, 0xE202, 0x5D}, {0, 2, 4, 6, 8, 10}},
        {"@H@J@Qx", {'x'}, {6}},                // no key, no message
        {"@AB", {'B'}, {2}},                    // "@A" without "@x" gives nothing
        {"A@", {'A', '@'}, {0, 1}},             // a last "@" stands for itself
        {"@@@", {'@', '@'}, {0, 2}},
        {"@A@", {'@'}, {2}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<CHllapiKey> keys = CSend3270::Parse(c.text, "MVS1");
        EXPECT_EQ(Codes(keys), c.keys);
        std::vector<int> positions;
        for (const CHllapiKey& k : keys)
            positions.push_back(k.nPosition);
        EXPECT_EQ(positions, c.positions);
    }
}

TEST(Send3270Test, UnsupportedMnemonicsAreLoggedAndGiveNoKey)
{
    // Must exist before the Parse calls whose messages it is to hold.
    kvn_test::LogCapture log;
    EXPECT_TRUE(CSend3270::Parse("@A@K", "MVS1").empty());
    EXPECT_TRUE(log.Has("Non-Supported HLLAPI sequence: @A@K Session: MVS1"));
    // An unknown mnemonic loses only its own two characters; the text on both sides survives.
    EXPECT_EQ(Codes(CSend3270::Parse("a@?b", "MVS1")), (std::vector<int>{'a', 'b'}));
    EXPECT_TRUE(log.Has("Non-Supported HLLAPI character: ? Session: MVS1"));
    CSend3270::Parse("@H@J@Q@AB", "MVS1");
    // The count covers the whole test: one message for "K" and one for "?". The string just parsed
    // adds none, since H, J and Q are listed without a key and an incomplete "@A" is dropped
    // silently.
    EXPECT_EQ(log.Count("Non-Supported"), 2u);
}

TEST(Send3270Test, AnsiCharactersReachTheKeyboardInTheOemSet)
{
    FakeKeyboard kb;
    // A hex escape runs on through every following hex digit, so the character after \xC4 must not
    // be one; "z" ends it. It also shows that a plain ASCII letter is left unchanged.
    EXPECT_EQ(CSend3270::Send(kb, "\xE9\xC4z@E", -1, {}), CSend3270::kAllSent);
    EXPECT_EQ(kb.m_keys, (std::vector<int>{0x82, 0x8E, 'z', 0x1E}));
}

TEST(Send3270Test, LockedKeyboardStopsTheString)
{
    struct Case {
        const char* name;
        const char* text;
        bool lockedAtStart;
        int lockAfter;
        bool adapter;
        int result;
        std::vector<int> keys;
    };
    // In "A@1@A@QB" with a lock after two keys, the third key starts at 3, so 3 is returned and
    // not the index 2. A lock after the last key still counts as all sent, because no key was
    // refused. "@RAB" starts unlocked and so takes the checked loop: the reset and A go out, and B
    // at 3 is refused.
    const Case cases[] = {
        {"unlocked", "ABC@E", false, -1, false, -1, {'A', 'B', 'C', 0x1E}},
        {"locked at once", "ABC@E", true, -1, false, 0, {}},
        {"locked after the third key", "ABC@ED", false, 3, false, 3, {'A', 'B', 'C'}},
        {"mnemonic position is its @", "A@1@A@QB", false, 2, false, 3, {'A', 0xE001}},
        {"adapter lock", "ABCD", false, 1, true, 1, {'A'}},
        {"lock after the last key", "AB", false, 2, false, -1, {'A', 'B'}},
        {"reset while locked sends all", "@RAB@E", true, -1, false, -1, {0xE1F0, 'A', 'B', 0x1E}},
        {"reset with the adapter locked", "A@R", false, -1, true, -1, {'A', 0xE1F0}},
        {"reset on an unlocked keyboard stops at a lock", "@RAB", false, 2, false, 3, {0xE1F0, 'A'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyboard kb;
        (c.adapter ? kb.m_bAdapterInhibited : kb.m_bInhibited) = c.lockedAtStart;
        kb.m_nLockAfter = c.lockAfter;
        kb.m_bLockAdapter = c.adapter;
        // The empty pause is never called, as the delay of -1 asks for none.
        EXPECT_EQ(CSend3270::Send(kb, c.text, -1, {}), c.result);
        EXPECT_EQ(kb.m_keys, c.keys);
    }
}

TEST(Send3270Test, KeyboardDelayPausesBeforeEachKey)
{
    struct Case {
        const char* name;
        const char* text;
        bool locked;
        int delay;
        std::vector<int> pauses;
    };
    // A mnemonic is one key and costs one pause, so "AB@E" gives three. The reset path pauses as
    // well, even though it ignores the lock.
    const Case cases[] = {
        {"not set", "AB", false, -1, {}},
        {"zero", "AB", false, 0, {}},
        {"set", "AB@E", false, 25, {25, 25, 25}},
        {"locked: no key, no pause", "AB", true, 25, {}},
        {"reset mode", "@RA", true, 40, {40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyboard kb;
        kb.m_bInhibited = c.locked;
        std::vector<int> pauses;
        // At the nth pause n - 1 keys must have arrived: none at the first, one at the second.
        CSend3270::Send(kb, c.text, c.delay, [&](int ms) {
            pauses.push_back(ms);
            // Each pause comes before its key.
            EXPECT_EQ(kb.m_keys.size(), pauses.size() - 1);
        });
        EXPECT_EQ(pauses, c.pauses);
    }
}

TEST(Send3270Test, DelayComesFromTheServerProfile)
{
    EXPECT_EQ(CSend3270::ProfileKeyboardDelay(), -1); // no profile
    CKvnServerProfile profile; // becomes the process's profile
    // Stops the test if another profile is the registered one, since the value set next would then
    // not be the one read.
    ASSERT_EQ(s_pProfile, &profile);
    profile.m_nSend3270KeyboardDelay = 7;
    EXPECT_EQ(CSend3270::ProfileKeyboardDelay(), 7);
}

} // namespace
