/*
 * Plays both ends of the REXX console device: the script (Say, Pull, KbHit, ClearScreen) and the
 * session (Read, Write, conditions). Tests of blocking calls put the waiting side in a thread and
 * release it from the main one; joining that thread makes its results readable without a lock.
 * Drain collects output where a test compares what is left.
 */
#include "host/device_rexx.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Takes everything the script has said so far without blocking.
std::string Drain(CDeviceRexx& device)
{
    // A turn sets a condition so that Read cannot block, then clears it so the loop goes on. A
    // condition already set on entry gives an empty string and leaves the output unread.
    std::string shown;
    char buf[2001];
    while (device.GetCondition() == 0) {
        device.ClearScreen(); // makes an empty Read return at once
        size_t n = device.Read(buf, sizeof buf);
        device.ClearCondition();
        if (n == 0)
            break;
        shown.append(buf, n);
    }
    return shown;
}

// Spins until the script's thread is inside Pull. Keys written earlier would count as typed ahead:
// not echoed, and with the backspace kept as a character.
void WaitUntilPulling(CDeviceRexx& device)
{
    while (!device.IsPulling())
        std::this_thread::yield();
}

TEST(DeviceRexx, SayIsReadByTheSessionAndKeptInOrder)
{
    CDeviceRexx device;
    EXPECT_EQ(device.m_nKind, DEVICE_KIND_REXX);
    device.Say("ABC");
    device.Say("DEF");
    char buf[2001];
    ASSERT_EQ(device.Read(buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "ABCDEF");
    // A small read buffer leaves the rest at the front.
    device.Say("0123456789");
    // Five bytes hold four characters and the zero, so six of the ten stay queued.
    ASSERT_EQ(device.Read(buf, 5), 4u);
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(Drain(device), "456789");
}

TEST(DeviceRexx, SayConvertsToOemAndDropsWhatDoesNotFit)
{
    CDeviceRexx device;
    device.Say("\xE9t\xE9");         // e acute in code page 1252
    device.Say("\xE9\x07", 2);       // raw: unchanged
    EXPECT_EQ(Drain(device), "\x82t\x82\xE9\x07");
    // 8192 of the 9000 characters are kept and 808 dropped; the next text finds no room.
    device.Say(std::string(9000, 'x').c_str());
    device.Say("more");
    EXPECT_EQ(Drain(device), std::string(8192, 'x'));
}

TEST(DeviceRexx, TypedLineWithBackspaceGivesPullXZAndEchoes)
{
    CDeviceRexx device;
    char line[3698] = {};
    bool got = false;
    // The array is one byte longer than the size passed, for the zero Pull writes after the
    // characters.
    std::thread script([&] { got = device.Pull(line, 3697); });
    WaitUntilPulling(device);
    for (const char* key : {"X", "Y", "\b", "Z", "\r"})
        device.Write(key, 1);
    script.join();
    EXPECT_TRUE(got);
    EXPECT_STREQ(line, "XZ");
    EXPECT_EQ(device.GetInputCount(), 0u);
    // The echo follows the keys, not the edited line: Y and the backspace both show, and CR comes
    // back as CR LF.
    EXPECT_EQ(Drain(device), "XY\bZ\r\n");
}

TEST(DeviceRexx, InputTypedAheadAndTheBackspaceRules)
{
    CDeviceRexx device;
    char line[16];
    // Not pulling: the backspace stays in the line; nothing is echoed.
    device.Write("A\bB\rnext\r", 9);
    ASSERT_TRUE(device.Pull(line, 15));
    EXPECT_STREQ(line, "A\bB");
    ASSERT_TRUE(device.Pull(line, 15));
    EXPECT_STREQ(line, "next");
    EXPECT_EQ(Drain(device), "");
    // KbHit takes characters one by one, 0 when none.
    device.Write("k\r", 2);
    EXPECT_EQ(device.KbHit(), 'k');
    EXPECT_EQ(device.KbHit(), '\r');
    EXPECT_EQ(device.KbHit(), 0);
}

TEST(DeviceRexx, OverLongPullIsCutAndConsumed)
{
    CDeviceRexx device;
    char line[8];
    device.Write("ABCDEFGHIJ\rok\r", 14);
    // D to J and the CR go with the cut line; otherwise the next pull would return DEF.
    ASSERT_TRUE(device.Pull(line, 3));
    EXPECT_STREQ(line, "ABC");
    ASSERT_TRUE(device.Pull(line, 3));
    EXPECT_STREQ(line, "ok");
}

TEST(DeviceRexx, PullWaitsAgainAfterAStaleLineSignal)
{
    CDeviceRexx device;
    char line[16];
    device.Write("a\r", 2); // signals the line event, taken without waiting
    ASSERT_TRUE(device.Pull(line, 15));
    // The earlier signal can still be set with no line behind it, so Pull has to look for a CR
    // after waking and wait again.
    bool got = false;
    std::thread script([&] { got = device.Pull(line, 15); });
    WaitUntilPulling(device);
    device.Write("b\r", 2);
    script.join();
    EXPECT_TRUE(got);
    EXPECT_STREQ(line, "b");
}

TEST(DeviceRexx, CancelsReleaseBlockedReadAndPull)
{
    CDeviceRexx device;
    char line[16];
    bool got = true;
    std::thread script([&] { got = device.Pull(line, 15); });
    WaitUntilPulling(device);
    device.CancelBlockingPull();
    script.join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(device.IsPulling());

    size_t n = 99;
    std::thread reader([&] { n = device.Read(line, sizeof line); });
    // The reader may not have reached Read yet, so the cancel must be remembered until it does, or
    // the join would hang.
    device.CancelBlockingRead();
    reader.join();
    EXPECT_EQ(n, 0u);
}

TEST(DeviceRexx, ClearScreenConditionReleasesTheScript)
{
    CDeviceRexx device;
    kvn::Event cleared(true);
    std::string screen = "old text";
    // The session's reader: shows output and acts on the conditions.
    std::thread reader([&] {
        char buf[2001];
        for (;;) {
            size_t n = device.Read(buf, sizeof buf);
            // Appended before the condition is checked, so that text returned together with the
            // clear is wiped too.
            screen.append(buf, n);
            int condition = device.GetCondition();
            if (condition & DEVRX_CLEAR_SCREEN) {
                screen.clear();
                device.ClearCondition();
                cleared.set(); // releases the script waiting for the clear
                return;
            }
        }
    });
    device.Say("before");
    device.ClearScreen();
    EXPECT_TRUE(cleared.wait(10000));
    reader.join();
    EXPECT_EQ(screen, "");
    EXPECT_EQ(device.GetCondition(), 0);
}

class FakeConsole : public CDeviceRexxSession {
public:
    int GetAnsiEmulation() const override { return ansi; }
    void SetAnsiEmulation(int on) override { ansi = on; }
    bool IsShuttingDown() const override { return stopping; }
    int ansi = 0;
    bool stopping = false;
};

TEST(DeviceRexx, AnsiSwitchNeedsARunningSession)
{
    CDeviceRexx device;
    EXPECT_EQ(device.EnableAnsiEmulation(), -1);
    FakeConsole console;
    device.BindEmulRexx(&console);
    EXPECT_EQ(device.EnableAnsiEmulation(), 1);
    EXPECT_EQ(device.QueryAnsiEmulation(), 1);
    EXPECT_EQ(device.DisableAnsiEmulation(), 0);
    EXPECT_EQ(console.ansi, 0);
    // Stopping outranks the flag: the answer is -1 although ansi is 0.
    console.stopping = true;
    EXPECT_EQ(device.QueryAnsiEmulation(), -1);
}

} // namespace
