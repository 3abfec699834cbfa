#include "svrcom/pending_updates.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSession = 7;
constexpr uint32_t kRows = 25;
constexpr uint32_t kCols = 80;
constexpr uint32_t kCells = kRows * kCols;

struct Released {
    void operator()(CAcpBuf* b) const
    {
        if (b)
            b->Release();
    }
};
using Update = std::unique_ptr<CAcpBuf, Released>;

AcpKeyCell Cell(uint16_t c, uint16_t a = 7)
{
    return AcpKeyCell{c, a};
}

Update Delta(uint32_t first, std::vector<AcpKeyCell> cells, uint32_t cursor = 0, uint32_t flags = 0,
             uint32_t rows = kRows, uint32_t hSession = kSession)
{
    AcpScreenUpdate u;
    u.cursor = cursor;
    u.flags = flags;
    u.rows = rows;
    u.cols = kCols;
    u.first = first;
    u.cells = std::move(cells);
    return Update(CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_DELTA, hSession, u));
}

// A whole screen of one character.
Update Whole(uint16_t c, uint32_t cursor = 0, uint32_t rows = kRows)
{
    return Delta(0, std::vector<AcpKeyCell>(rows * kCols, Cell(c)), cursor, 0, rows);
}

AcpScreenUpdate Read(const Update& u)
{
    AcpScreenUpdate out;
    EXPECT_TRUE(u && CAcpFullScreen::ReadScreenUpdate(*u, out));
    return out;
}

// A client's screen: applies updates as a console does.
struct Screen {
    std::vector<uint32_t> cells;
    uint32_t cursor = 0;
    uint32_t flags = 0;
    int bells = 0;
    void Apply(const AcpScreenUpdate& u)
    {
        cells.resize(u.rows * u.cols, 0);
        for (size_t i = 0; i < u.cells.size(); ++i)
            cells[u.first + i] = u.cells[i].character | static_cast<uint32_t>(u.cells[i].attributes) << 16;
        cursor = u.cursor;
        flags = u.flags & ~static_cast<uint32_t>(ACP_SCREEN_BELL);
        bells += (u.flags & ACP_SCREEN_BELL) ? 1 : 0;
    }
    bool operator==(const Screen& o) const { return cells == o.cells && cursor == o.cursor && flags == o.flags; }
};

TEST(PendingUpdates, OneMergedUpdateCarriesOnlyWhatDiffersFromWhatWasSent)
{
    CPendingUpdates pending;
    CPendingUpdates::Token token;
    ASSERT_TRUE(pending.Merge(*Whole('a', 5), token));
    EXPECT_FALSE(token.queued);
    const uint32_t first = token.run;
    AcpScreenUpdate sent = Read(Update(pending.Take(kSession, first)));
    EXPECT_EQ(sent.first, 0u);
    EXPECT_EQ(sent.cells.size(), kCells); // nothing was sent before: all of it
    EXPECT_EQ(pending.Take(kSession, first), nullptr); // a run goes once

    // Cell 10 changes and changes back, 1500 changes, the cursor moves: the
    // client needs cell 1500 and the cursor only.
    ASSERT_TRUE(pending.Merge(*Delta(10, {Cell('x')}, 6), token));
    EXPECT_FALSE(token.queued);
    ASSERT_TRUE(pending.Merge(*Delta(10, {Cell('a')}, 7), token));
    EXPECT_TRUE(token.queued); // the same run: its token is moved, not posted again
    ASSERT_TRUE(pending.Merge(*Delta(1500, {Cell('y')}, 8, ACP_SCREEN_NOCURSOR), token));
    EXPECT_EQ(pending.PendingRuns(), 1u);
    sent = Read(Update(pending.Take(kSession, token.run)));
    EXPECT_EQ(sent.first, 1500u);
    ASSERT_EQ(sent.cells.size(), 1u);
    EXPECT_EQ(sent.cells[0].character, 'y');
    EXPECT_EQ(sent.cursor, 8u);
    EXPECT_EQ(sent.flags, static_cast<uint32_t>(ACP_SCREEN_NOCURSOR));
    EXPECT_EQ(sent.rows, kRows);
    EXPECT_EQ(sent.cols, kCols);
}

TEST(PendingUpdates, CursorBellAndNoChangeAtAll)
{
    CPendingUpdates pending;
    CPendingUpdates::Token token;
    ASSERT_TRUE(pending.Merge(*Whole('a', 5), token));
    Update(pending.Take(kSession, token.run));

    // Updates that change no cell and keep the cursor: nothing to send.
    ASSERT_TRUE(pending.Merge(*Delta(1, {Cell('a'), Cell('a')}, 5), token));
    EXPECT_EQ(pending.Take(kSession, token.run), nullptr);

    // A bell rung by the first of two updates rings once; the cursor is the
    // latest; the cells 1 and 2 travel unchanged.
    ASSERT_TRUE(pending.Merge(*Delta(1, {Cell('a'), Cell('a')}, 9, ACP_SCREEN_BELL), token));
    ASSERT_TRUE(pending.Merge(*Delta(1, {Cell('a'), Cell('a')}, 12), token));
    const AcpScreenUpdate sent = Read(Update(pending.Take(kSession, token.run)));
    EXPECT_EQ(sent.first, 1u);
    ASSERT_EQ(sent.cells.size(), 2u);
    EXPECT_EQ(sent.cells[0].character, 'a');
    EXPECT_EQ(sent.cursor, 12u);
    EXPECT_EQ(sent.flags, static_cast<uint32_t>(ACP_SCREEN_BELL));
}

TEST(PendingUpdates, ARunClosedByAnotherMessageKeepsItsImage)
{
    CPendingUpdates pending;
    CPendingUpdates::Token one;
    CPendingUpdates::Token two;
    ASSERT_TRUE(pending.Merge(*Whole('a'), one));
    pending.CloseRuns(); // a select response, say, is queued behind it
    ASSERT_TRUE(pending.Merge(*Delta(5, {Cell('B')}), two));
    EXPECT_FALSE(two.queued); // a run of its own, with a token of its own
    EXPECT_NE(one.run, two.run);
    AcpScreenUpdate sent = Read(Update(pending.Take(kSession, one.run)));
    ASSERT_EQ(sent.cells.size(), kCells);
    EXPECT_EQ(sent.cells[5].character, 'a'); // not the later 'B'
    sent = Read(Update(pending.Take(kSession, two.run)));
    EXPECT_EQ(sent.first, 5u);
    ASSERT_EQ(sent.cells.size(), 1u);
    EXPECT_EQ(sent.cells[0].character, 'B');
}

TEST(PendingUpdates, SessionsAndScreenSizesAreKeptApart)
{
    CPendingUpdates pending;
    CPendingUpdates::Token a;
    CPendingUpdates::Token b;
    CPendingUpdates::Token big;
    ASSERT_TRUE(pending.Merge(*Whole('a'), a));
    ASSERT_TRUE(pending.Merge(*Delta(0, std::vector<AcpKeyCell>(kCells, Cell('b')), 0, 0, kRows, 9), b));
    EXPECT_FALSE(b.queued);
    EXPECT_EQ(b.hSession, 9u);
    // The screen grows to 44 rows while the 25-row update waits.
    ASSERT_TRUE(pending.Merge(*Whole('c', 0, 44), big));
    EXPECT_FALSE(big.queued);
    EXPECT_EQ(Read(Update(pending.Take(kSession, a.run))).cells.size(), kCells);
    EXPECT_EQ(Read(Update(pending.Take(9, b.run))).cells[0].character, 'b');
    const AcpScreenUpdate grown = Read(Update(pending.Take(kSession, big.run)));
    EXPECT_EQ(grown.rows, 44u);
    EXPECT_EQ(grown.cells.size(), 44u * kCols);
    EXPECT_EQ(pending.Sessions(), 2u);
}

TEST(PendingUpdates, ForgottenSessionStartsAfreshAndBadUpdatesAreRefused)
{
    CPendingUpdates pending;
    CPendingUpdates::Token token;
    ASSERT_TRUE(pending.Merge(*Whole('a'), token));
    Update(pending.Take(kSession, token.run));
    ASSERT_TRUE(pending.Merge(*Delta(3, {Cell('q')}), token));
    pending.Forget(kSession); // deselected: the client's next console is new
    EXPECT_EQ(pending.Take(kSession, token.run), nullptr);
    ASSERT_TRUE(pending.Merge(*Whole('a'), token));
    EXPECT_EQ(Read(Update(pending.Take(kSession, token.run))).cells.size(), kCells);

    Update full(CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_FULLSCREEN, kSession,
                                                   AcpScreenUpdate{0, 0, kRows, kCols, 0, {Cell('z')}}));
    EXPECT_FALSE(pending.Merge(*full, token));
    Update cut = Delta(0, {Cell('z'), Cell('z')});
    cut->cbLength -= 4; // two cells announced, one carried
    EXPECT_FALSE(pending.Merge(*cut, token));
}

// Random updates, runs closed at random and tokens taken at random in queue
// order, as the to-client thread does: every merged update brings the
// client's screen exactly to the session's screen as of the last update it
// merged, and at the end the client sees the session's last screen.
TEST(PendingUpdates, RandomRunsKeepTheClientEqualToTheSession)
{
    std::mt19937 rng(20240611);
    CPendingUpdates pending;
    Screen session;
    session.cells.assign(kCells, 0);
    Screen client;
    struct Queued {
        CPendingUpdates::Token token;
        Screen expected; // the session's screen at the token's last update
    };
    std::vector<Queued> queue;
    int bellsRung = 0;
    const auto takeFront = [&] {
        Queued front = queue.front();
        queue.erase(queue.begin());
        Update sent(pending.Take(front.token.hSession, front.token.run));
        if (sent)
            client.Apply(Read(sent));
        EXPECT_TRUE(client == front.expected);
    };
    // The whole screen a bind sends first.
    {
        CPendingUpdates::Token token;
        Update whole = Whole(' ');
        session.Apply(Read(whole));
        ASSERT_TRUE(pending.Merge(*whole, token));
        queue.push_back({token, session});
    }
    for (int step = 0; step < 3000; ++step) {
        const int action = static_cast<int>(rng() % 10);
        if (action < 6) {
            const uint32_t first = rng() % kCells;
            const uint32_t count = 1 + rng() % std::min<uint32_t>(kCells - first, rng() % 3 ? 8 : kCells);
            std::vector<AcpKeyCell> cells;
            for (uint32_t i = 0; i < count; ++i)
                cells.push_back(Cell(static_cast<uint16_t>('a' + rng() % 3), static_cast<uint16_t>(rng() % 2)));
            const uint32_t flags = (rng() % 20 == 0 ? ACP_SCREEN_BELL : 0) | (rng() % 2 ? ACP_SCREEN_NOCURSOR : 0);
            Update u = Delta(first, std::move(cells), rng() % kCells, flags);
            bellsRung += (flags & ACP_SCREEN_BELL) ? 1 : 0;
            session.Apply(Read(u));
            CPendingUpdates::Token token;
            ASSERT_TRUE(pending.Merge(*u, token));
            if (token.queued) {
                auto it = std::find_if(queue.begin(), queue.end(),
                                       [&](const Queued& q) { return q.token.run == token.run; });
                ASSERT_NE(it, queue.end());
                queue.erase(it);
            }
            queue.push_back({token, session});
        } else if (action < 7) {
            pending.CloseRuns();
        } else if (!queue.empty()) {
            takeFront();
        }
    }
    while (!queue.empty())
        takeFront();
    EXPECT_TRUE(client == session);
    EXPECT_GE(client.bells, 1);
    EXPECT_LE(client.bells, bellsRung);
    EXPECT_EQ(pending.PendingRuns(), 0u);
}

TEST(PendingUpdates, TakenRunsAreBuiltWhileTheNextUpdatesMerge)
{
    // As a connection does it: one thread merges the session's updates and
    // queues their tokens under the lock; the sending thread takes a run
    // under the lock and builds its update outside it. The client ends equal
    // to the session.
    std::mutex lock;
    std::condition_variable queued;
    CPendingUpdates pending;
    std::deque<CPendingUpdates::Token> tokens;
    bool fed = false;
    Screen session;
    session.cells.assign(kCells, 0);
    Screen client;
    std::thread sender([&] {
        CPendingUpdates::TakenRun taken;
        for (;;) {
            {
                std::unique_lock guard(lock);
                queued.wait(guard, [&] { return fed || !tokens.empty(); });
                if (tokens.empty())
                    return;
                const CPendingUpdates::Token token = tokens.front();
                tokens.pop_front();
                if (!pending.TakeRun(token.hSession, token.run, taken))
                    continue;
            }
            Update sent(pending.BuildTaken(taken));
            if (sent)
                client.Apply(Read(sent));
        }
    });
    std::mt19937 rng(20261216);
    for (int step = 0; step < 5000; ++step) {
        const uint32_t first = rng() % kCells;
        const uint32_t count = 1 + rng() % std::min<uint32_t>(kCells - first, rng() % 3 ? 8 : kCells);
        std::vector<AcpKeyCell> cells;
        for (uint32_t i = 0; i < count; ++i)
            cells.push_back(Cell(static_cast<uint16_t>('a' + rng() % 3), static_cast<uint16_t>(rng() % 2)));
        Update u = Delta(first, std::move(cells), rng() % kCells);
        session.Apply(Read(u));
        std::lock_guard guard(lock);
        if (rng() % 8 == 0)
            pending.CloseRuns(); // another message went between
        CPendingUpdates::Token token;
        ASSERT_TRUE(pending.Merge(*u, token));
        if (token.queued) {
            auto it = std::find_if(tokens.begin(), tokens.end(),
                                   [&](const CPendingUpdates::Token& t) { return t.run == token.run; });
            ASSERT_NE(it, tokens.end());
            tokens.erase(it);
        }
        tokens.push_back(token);
        queued.notify_one();
    }
    {
        std::lock_guard guard(lock);
        fed = true;
    }
    queued.notify_one();
    sender.join();
    EXPECT_TRUE(client == session);
    EXPECT_EQ(pending.PendingRuns(), 0u);
}

} // namespace
