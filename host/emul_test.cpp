// Screen model, screen updates, update-pool cleanup and input of a session,
// with the test plug-in and fake client connections.
#include "host/emul_test_support.h"

#include "emul2/emul2.h"

#include <gtest/gtest.h>

#include <iterator>
#include <thread>
#include <tuple>

using namespace hosttest;

namespace {

std::string At(int cell, const std::string& text)
{
    std::string s = "\x1b";
    s += static_cast<char>(cell >> 8);
    s += static_cast<char>(cell & 0xFF);
    return s + text;
}

struct ScreenTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(rig.Init());
        rig.Settle();
    }
    // Binds the clients, then drops what the binds sent (each bind sends
    // the whole screen to every client bound by then).
    void BindAndDrain(std::initializer_list<FakeClient*> clients)
    {
        for (FakeClient* c : clients)
            rig.Bind(*c);
        for (FakeClient* c : clients)
            c->Drain();
    }
    void BindAndDrain(FakeClient& client) { BindAndDrain({&client}); }
    SessionRig rig{KVN_HOST_TEST_PLUGINS};
};

} // namespace

TEST_F(ScreenTest, OneChangedCellGivesOneUpdateOfThatCell)
{
    FakeClient client;
    BindAndDrain(client);
    rig.Feed(At(10, "X"));
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].cbLength, 52u);
    EXPECT_EQ(updates[0].fields.first, 10u);
    ASSERT_EQ(updates[0].fields.cells.size(), 1u);
    EXPECT_EQ(updates[0].fields.cells[0].character, 'X');
    EXPECT_EQ(updates[0].fields.cells[0].attributes, 2);
    EXPECT_EQ(updates[0].fields.cursor, 11u);
    EXPECT_EQ(updates[0].hAcp & 0xFFFF, 7u);
}

TEST_F(ScreenTest, TwoDistantChangesGiveOneSpanUpdate)
{
    FakeClient client;
    BindAndDrain(client);
    rig.Feed(At(10, "A") + At(1500, "B"));
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.first, 10u);
    EXPECT_EQ(updates[0].fields.cells.size(), 1491u);
    EXPECT_EQ(updates[0].cbLength, 48u + 4u * 1491u);
    EXPECT_EQ(updates[0].fields.cells.front().character, 'A');
    EXPECT_EQ(updates[0].fields.cells.back().character, 'B');
}

TEST_F(ScreenTest, OneUpdateIsSharedByEveryBoundClient)
{
    FakeClient a("a"), b("b"), c("c");
    BindAndDrain({&a, &b, &c});
    rig.Feed(At(100, "Z"));
    // One pool element carries the update; its count is the clients'.
    ASSERT_EQ(a.queued.size(), 1u);
    ASSERT_EQ(b.queued.size(), 1u);
    EXPECT_EQ(a.queued[0].second, b.queued[0].second);
    EXPECT_EQ(a.queued[0].second, c.queued[0].second);
    EXPECT_EQ(a.queued[0].second->pElemHdr->GetRefCount(), 3);
    a.Drain();
    b.Drain();
    EXPECT_EQ(c.Drain().size(), 1u);
}

TEST_F(ScreenTest, NothingChangedPublishesNothing)
{
    FakeClient client;
    BindAndDrain(client);
    rig.Feed("\x0f");           // a scroll request only
    rig.Feed(At(10, "X"));
    client.Drain();
    rig.Feed(At(10, "X"));     // the same character again, cursor back
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 0u);
}

TEST_F(ScreenTest, BellAloneSendsCursorUpdateWithBellFlagOnce)
{
    FakeClient client;
    BindAndDrain(client);
    rig.Feed("\x07");
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.first, 1u);
    EXPECT_EQ(updates[0].fields.cells.size(), 2u);
    EXPECT_EQ(updates[0].fields.flags, ACP_SCREEN_BELL);
    EXPECT_EQ(rig.session.m_bBell, 0);
    rig.Feed("A");
    updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.flags, 0u);
}

TEST_F(ScreenTest, SessionWithoutCursorFlagsEveryUpdate)
{
    FakeClient client;
    BindAndDrain(client);
    rig.session.m_bCursorEnabled = 0;
    rig.Feed("A");
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.flags, ACP_SCREEN_NOCURSOR);
}

TEST_F(ScreenTest, CursorOnTheCellCountIsOutOfBounds)
{
    FakeClient client;
    BindAndDrain(client);
    rig.Feed(At(30, ""));
    client.Drain();
    rig.Feed("\x0e");
    EXPECT_EQ(rig.session.GetCursorLocation(), 30);
    EXPECT_EQ(client.Drain().size(), 1u); // the cursor update still goes out
}

TEST_F(ScreenTest, EndedLineIsPublishedAtOnceAndLastLineCleared)
{
    FakeTrapHandler trap;
    trap.session = &rig.session;
    rig.session.BindTrapHandler(&trap);
    FakeClient client;
    BindAndDrain(client);
    trap.wakeups = 0;
    rig.Feed(At(160, "ab\ncd"));
    auto updates = client.Drain();
    // The line-mode update at the line end, then the span of "cd".
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].fields.first, 160u);
    EXPECT_EQ(updates[0].fields.cells.size(), 2u);
    EXPECT_EQ(updates[1].fields.first, 162u);
    EXPECT_EQ(trap.wakeups, 2);
    EXPECT_STREQ(rig.session.fe.cLastLine, "cd"); // cleared at the line end
}

TEST_F(ScreenTest, PluginErrorIsLoggedAndProcessingGoesOn)
{
    FakeClient client;
    BindAndDrain(client);
    rig.Feed(At(5, "\x01Z"));
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.cells[0].character, 'Z');
}

TEST_F(ScreenTest, WholeScreenWhileBusyOnlyWithOptionTwo)
{
    FakeClient a("a"), b("b");
    BindAndDrain({&a, &b});
    ASSERT_TRUE(rig.session.DeselectSession(7, &b)); // b is purging: busy
    ASSERT_TRUE(rig.session.IsBusy());
    rig.session.NewScreen(EMUL_NEWSCREEN_WHOLE);
    EXPECT_EQ(a.Drain().size(), 0u);
    rig.session.NewScreen(EMUL_NEWSCREEN_WHOLE_ALWAYS);
    auto updates = a.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.cells.size(), 2000u);
    EXPECT_EQ(updates[0].cbLength, 8048u);
    // The purge ends: b is detached, the session no longer busy.
    rig.session.QueuePurgeNotify(&b);
    EXPECT_FALSE(rig.session.IsBusy());
    EXPECT_EQ(rig.session.GetBoundClients(), 1);
    EXPECT_EQ(rig.router.Count(ACP_CLIHNDLR_DETACHEMUL), 1);
}

// An idle session holds no update pool; the first bind makes it (before the
// whole screen goes out), it stays when the client goes, and it sets up only
// the elements ever held at once.
TEST_F(ScreenTest, UpdatePoolsComeWithTheFirstClientAndStay)
{
    rig.Feed(At(10, "Q"));
    EXPECT_EQ(rig.session.GetOutQueueSet(), nullptr);
    FakeClient a("a"), b("b");
    rig.Bind(a);
    const CAcpQueueSet* pools = rig.session.GetOutQueueSet();
    ASSERT_NE(pools, nullptr);
    ASSERT_EQ(a.Drain().size(), 1u); // the whole screen
    rig.Feed(At(10, "R"));
    rig.Feed(At(11, "S"));
    EXPECT_EQ(a.queued.size(), 2u);
    EXPECT_EQ(pools->GetQueue(0)->GetInitialised(), 2); // two small updates held at once
    EXPECT_EQ(pools->GetQueue(1)->GetInitialised(), 1); // the whole screen's
    EXPECT_EQ(pools->GetQueue(2)->GetInitialised(), 0);
    a.Drain();
    rig.Feed(At(12, "T"));
    a.Drain();
    EXPECT_EQ(pools->GetQueue(0)->GetInitialised(), 2); // a freed element is taken again

    rig.Bind(b);
    ASSERT_TRUE(rig.session.DeselectSession(7, &a));
    rig.session.QueuePurgeNotify(&a);
    ASSERT_TRUE(rig.session.DeselectSession(7, &b));
    rig.session.QueuePurgeNotify(&b);
    EXPECT_EQ(rig.session.GetBoundClients(), 0);
    EXPECT_EQ(rig.session.GetOutQueueSet(), pools);
    rig.Bind(a);
    EXPECT_EQ(rig.session.GetOutQueueSet(), pools);
}

TEST_F(ScreenTest, WithoutClientsTheScannerIsStillWokenAndPreviousImageRefreshed)
{
    FakeTrapHandler trap;
    trap.session = &rig.session;
    rig.session.BindTrapHandler(&trap);
    trap.wakeups = 0;
    rig.Feed(At(10, "Q"));
    EXPECT_EQ(trap.wakeups, 1);
    FakeClient client;
    BindAndDrain(client);
    rig.Feed(At(10, "Q")); // no change against the refreshed image
    EXPECT_EQ(client.Drain().size(), 0u);
}

TEST_F(ScreenTest, ReaderWaitsForTheTrapScanner)
{
    FakeTrapHandler trap;
    trap.session = &rig.session;
    trap.scanning = true;
    trap.scanAtOnce = false;
    rig.session.BindTrapHandler(&trap);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        rig.Feed("A");
        done = true;
    });
    while (trap.wakeups == 0)
        std::this_thread::yield();
    EXPECT_FALSE(done.load());
    rig.session.ClearWaitForTrap();
    reader.join();
    EXPECT_TRUE(done.load());
}

// The fifth update finds the pools past their full mark: no update goes out,
// every client drops the session's queued updates, and when the last one
// has confirmed every client gets the whole screen once.
TEST_F(ScreenTest, FifthUpdateWithPoolsFullPurgesEveryClientAndResendsOnce)
{
    rig.session.m_nPoolElemCount[0] = 4; // full mark at 4 elements in use
    ASSERT_TRUE(rig.session.ReallocateEmulOutQueueSet());
    FakeClient a("a"), b("b");
    BindAndDrain({&a, &b});
    rig.session.m_nDeltaCounter = 0;
    for (int i = 0; i < 4; ++i)
        rig.Feed(At(200 + i, "x"));
    EXPECT_EQ(a.queued.size(), 4u);
    EXPECT_TRUE(rig.session.GetOutQueueSet()->GetQueueFullStatus());

    rig.Feed(At(300, "y"));
    EXPECT_EQ(a.cleanups, 1);
    EXPECT_EQ(b.cleanups, 1);
    EXPECT_EQ(a.dropped, 4);
    EXPECT_EQ(b.dropped, 4);
    EXPECT_EQ(rig.session.GetBoundClients(), 0);
    EXPECT_EQ(rig.session.GetClientsInPurge(), 2);
    EXPECT_TRUE(rig.session.IsBusy());
    rig.Feed(At(301, "z")); // changes go on in the cells meanwhile

    rig.session.QueuePurgeNotify(&a);
    EXPECT_EQ(a.Drain().size(), 0u);
    rig.session.QueuePurgeNotify(&b);
    for (FakeClient* c : {&a, &b}) {
        auto updates = c->Drain();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].fields.first, 0u);
        EXPECT_EQ(updates[0].fields.cells.size(), 2000u);
        EXPECT_EQ(updates[0].fields.cells[301].character, 'z');
    }
    EXPECT_FALSE(rig.session.IsBusy());
    EXPECT_EQ(rig.session.GetCleanupState(), EMUL_CLEANUP_DONE);
    EXPECT_EQ(rig.session.GetBoundClients(), 2);
    EXPECT_FALSE(rig.session.GetOutQueueSet()->GetQueueFullStatus());
}

TEST_F(ScreenTest, NoBufferStartsTheCleanupInsteadOfDroppingTheChange)
{
    rig.session.m_nPoolElemCount[0] = 1;
    ASSERT_TRUE(rig.session.ReallocateEmulOutQueueSet());
    FakeClient client;
    BindAndDrain(client);
    rig.Feed(At(10, "1"));
    ASSERT_EQ(client.queued.size(), 1u); // held: the one small element is taken
    rig.Feed(At(11, "2"));
    EXPECT_EQ(client.cleanups, 1);
    rig.session.QueuePurgeNotify(&client);
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.cells.size(), 2000u);
    EXPECT_EQ(updates[0].fields.cells[11].character, '2');
}

TEST_F(ScreenTest, CleanupWithoutClientsEndsAtOnce)
{
    rig.session.EnableQueueCleanup(EMUL_CLEANUP_REASON_QUEUEFULL);
    EXPECT_FALSE(rig.session.IsBusy());
    EXPECT_EQ(rig.session.GetCleanupState(), EMUL_CLEANUP_DONE);
    FakeClient client;
    rig.Bind(client);
    EXPECT_EQ(client.Drain().size(), 1u); // the bind's whole screen goes out
}

TEST_F(ScreenTest, KeyResultsAreMatchedAsWholeValues)
{
    struct Case {
        int key;
        size_t updates;
        std::string device;
    } cases[] = {
        {'S', 0, "S"}, // screen result: nothing changed, so no update
        {'C', 1, "C"}, // a cursor result always sends the cursor
        {'D', 1, "D"},
        {'F', 0, std::string("FFkey pressed") + '\0'},
        {'3', 0, "3"},
        {'x', 0, "x"},
    };
    FakeClient client;
    BindAndDrain(client);
    int cursor = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        rig.Feed(At(cursor, ""));
        rig.session.m_pEmul2->m_iLoc = cursor;
        client.Drain();
        rig.device->written.clear();
        rig.session.Keyput(7, c.key);
        EXPECT_EQ(client.Drain().size(), c.updates);
        EXPECT_EQ(rig.device->Written(), c.device);
        cursor += 10;
    }
}

TEST_F(ScreenTest, ScreenKeyResultPublishesTheChange)
{
    FakeClient client;
    BindAndDrain(client);
    rig.session.m_arrCells[42] = (2u << 16) | 'K'; // as the plug-in's keyput would
    rig.session.Keyput(7, 'S');
    auto updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.first, 42u);
}

TEST_F(ScreenTest, KeyEchoTextStartsAgainAfter2046Keys)
{
    for (int i = 0; i < 2046; ++i)
        rig.session.Keyput(7, 'a');
    EXPECT_EQ(std::strlen(rig.session.m_pEmul2->m_achKeys), 2046u);
    rig.session.Keyput(7, 'b');
    EXPECT_EQ(rig.session.m_pEmul2->m_achKeys[0], 'b');
    EXPECT_EQ(rig.session.m_pEmul2->m_achKeys[1], '\0');
}

TEST_F(ScreenTest, ClickGoesToThePluginsMouseEntry)
{
    rig.session.MouseClick(7, (1 << 24) | (8 << 8) | 7);
    EXPECT_EQ(rig.device->Written(), "M\x07");
}

TEST_F(ScreenTest, ScanCodeWritesItsLowByte)
{
    rig.session.Scancodeput(7, 0x1234);
    EXPECT_EQ(rig.device->Written(), "\x34");
}

TEST(ScreenRexx, ClickWithoutMouseEntryMovesTheCursorByKeys)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    rig.session.m_nSessionKind = EMUL_KIND_REXX;
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.session.m_nEmulType, EMUL_TYPE_REXX);
    rig.session.m_iCursor = 10 * 80 + 5;
    rig.session.m_pEmul2->m_iLoc = rig.session.m_iCursor;
    rig.session.MouseClick(7, (1 << 24) | (8 << 8) | 7);
    EXPECT_EQ(rig.device->Written(), "\xC6\xC6\xC9\xC9");
    rig.device->written.clear();
    rig.session.MouseClick(7, (2 << 24) | 1);
    EXPECT_EQ(rig.device->Written(), "");
}

TEST_F(ScreenTest, KeyStringGoesThroughKeyputInOrder)
{
    std::unique_ptr<int[]> keys(new int[3]{'a', 'b', 'C'});
    FakeClient client;
    BindAndDrain(client);
    rig.session.KeyputString(3, std::move(keys));
    EXPECT_EQ(rig.device->Written(), "abC");
    EXPECT_EQ(client.Drain().size(), 1u); // 'C' answers with a cursor move
}

TEST_F(ScreenTest, ScreenCopiesForScriptsStopAtTheLastCell)
{
    rig.Feed(At(1998, "XY"));
    struct Case {
        int first;
        int count;
        int copied;
    } cases[] = {{1998, 5, 2}, {0, 3, 3}, {2000, 4, 0}, {-1, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        uint16_t chars[8] = {};
        uint16_t attrs[8] = {};
        int count = c.count;
        EXPECT_TRUE(rig.session.GetDisplay(chars, c.first, count));
        EXPECT_EQ(count, c.copied);
        count = c.count;
        EXPECT_TRUE(rig.session.GetAttributes(attrs, c.first, count));
        EXPECT_EQ(count, c.copied);
        if (c.first == 1998) {
            EXPECT_EQ(chars[0], 'X');
            EXPECT_EQ(chars[1], 'Y');
            EXPECT_EQ(attrs[1], 2);
        }
    }
}

// The VT library's block entry against its byte-by-byte entry: the same
// receives give every client the same updates, the trap scanner the same
// wake-ups (line mode or not), the host the same replies, and the session
// the same cells, cursor and current line.
TEST(BlockFeeding, ClientsSeeTheSameThroughEitherEntry)
{
    struct Side {
        SessionRig rig{KVN_PLUGIN_DIR, 20}; // the real VT plug-in, VT220
        FakeClient client;
        FakeTrapHandler trap;
        std::vector<std::pair<int, bool>> wakeups;
    };
    Side block;
    Side bytewise;
    for (Side* side : {&block, &bytewise}) {
        ASSERT_TRUE(side->rig.Init());
        side->trap.session = &side->rig.session;
        side->rig.session.BindTrapHandler(&side->trap);
        side->rig.Settle();
        side->rig.Bind(side->client);
        side->client.Drain();
    }
    ASSERT_NE(block.rig.session.m_pfnProcessBlock, nullptr);
    bytewise.rig.session.m_pfnProcessBlock = nullptr;

    // Lines longer than a row, line ends, a scroll region, renditions,
    // erasing, graphics, a bell, a status request, C1 and 8-bit bytes.
    std::string stream;
    for (int i = 0; i < 40; ++i) {
        stream += "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 7 % 170), 'a' + i % 26);
        stream += i % 3 ? "\r\n" : "\n";
        if (i % 5 == 0)
            stream += "\x1b[3;12r\x1b[12;1H\n\n\x1b[r";
        if (i % 7 == 0)
            stream += "\x1b[1;31mred\x1b[0m\x1b[K\x1b(0qx\x1b(B\x07\x1b[6n";
        if (i % 11 == 0)
            stream += "\x9b" "5;5H\xe9\xa0\x85wrapped";
    }
    const size_t sizes[] = {1, 3, 7, 64, 500, 2000};
    size_t at = 0;
    for (int n = 0; at < stream.size(); ++n) {
        const std::string receive = stream.substr(at, sizes[static_cast<size_t>(n) % std::size(sizes)]);
        at += receive.size();
        SCOPED_TRACE(at);
        for (Side* side : {&block, &bytewise}) {
            side->trap.wakeups = 0;
            side->rig.Feed(receive);
            side->wakeups.emplace_back(side->trap.wakeups, side->trap.lastLineMode);
        }
        const auto ours = block.client.Drain();
        const auto theirs = bytewise.client.Drain();
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t u = 0; u < ours.size(); ++u) {
            const AcpScreenUpdate& a = ours[u].fields;
            const AcpScreenUpdate& b = theirs[u].fields;
            EXPECT_EQ(ours[u].cbLength, theirs[u].cbLength);
            EXPECT_EQ(std::tie(a.cursor, a.flags, a.rows, a.cols, a.first),
                      std::tie(b.cursor, b.flags, b.rows, b.cols, b.first));
            ASSERT_EQ(a.cells.size(), b.cells.size());
            for (size_t c = 0; c < a.cells.size(); ++c)
                ASSERT_EQ(std::tie(a.cells[c].character, a.cells[c].attributes),
                          std::tie(b.cells[c].character, b.cells[c].attributes));
        }
        EXPECT_EQ(block.wakeups.back(), bytewise.wakeups.back());
        EXPECT_EQ(block.rig.session.m_arrCells, bytewise.rig.session.m_arrCells);
        EXPECT_EQ(block.rig.session.m_iCursor, bytewise.rig.session.m_iCursor);
        EXPECT_STREQ(block.rig.session.fe.cLastLine, bytewise.rig.session.fe.cLastLine);
    }
    EXPECT_EQ(block.rig.device->Written(), bytewise.rig.device->Written());
    EXPECT_FALSE(block.rig.device->Written().empty()); // the status requests were answered
}
