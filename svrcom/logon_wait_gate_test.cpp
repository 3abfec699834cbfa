// The bounds on connections waiting for logon: per source and in all,
// places given back when a connection logs on or ends, room made at the
// source holding the most when every place is taken, and counts that outlive
// the gate while a connection still holds its place.
#include "svrcom/logon_wait_gate.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(LogonWaitGate, BoundsPerSourceAndInAll)
{
    CLogonWaitGate gate({3, 2});
    using Full = CLogonWaitGate::Full;
    struct Step {
        const char* source;
        Full full;
    };
    // Nobody can be closed to make room here (no close is set), so a full
    // gate refuses.
    const Step steps[] = {
        {"ip 1", Full::None}, {"ip 1", Full::None}, {"ip 1", Full::FromAddress},
        {"ip 2", Full::None}, {"ip 3", Full::InAll}, {"ip 2", Full::InAll},
    };
    std::vector<std::unique_ptr<CLogonWaitGate::Place>> places;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        Full full = Full::Alive;
        auto place = gate.Enter(steps[i].source, &full);
        EXPECT_EQ(place != nullptr, steps[i].full == Full::None);
        EXPECT_EQ(full, steps[i].full);
        if (place)
            places.push_back(std::move(place));
    }
    EXPECT_EQ(gate.Waiting(), 3);
    EXPECT_EQ(gate.WaitingFrom("ip 1"), 2);
    // A connection that logs on (or ends) leaves a place for the next.
    places.erase(places.begin());
    EXPECT_EQ(gate.WaitingFrom("ip 1"), 1);
    EXPECT_NE(gate.Enter("ip 3"), nullptr); // given back at once: the temporary ends
    auto kept = gate.Enter("ip 1");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(gate.Enter("ip 4"), nullptr);
}

// Every place taken: a newcomer from a source holding fewer places than the
// source holding the most gets one, and that source's oldest connection
// whose logon is not being answered is closed; a source holding as many as
// any other gets none; the per-source bound stays.
TEST(LogonWaitGate, AFullGateMakesRoomAtTheSourceHoldingTheMost)
{
    CLogonWaitGate gate({6, 4});
    std::map<int, int> closed; // connection number -> times closed
    std::vector<std::unique_ptr<CLogonWaitGate::Place>> places;
    int next = 0;
    const auto enter = [&](const std::string& source, std::string* from = nullptr) {
        auto place = gate.Enter(source, nullptr, from);
        if (place) {
            const int n = next++;
            place->SetClose([&closed, n] {
                ++closed[n];
                return true;
            });
        }
        places.push_back(std::move(place));
        return places.back() != nullptr;
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(enter("ip A")); // 0..3
    ASSERT_TRUE(enter("ip B"));     // 4
    ASSERT_TRUE(enter("ip B"));     // 5
    places[0]->SetLogonInProgress(true); // A's oldest is being answered

    std::string from;
    ASSERT_TRUE(enter("ip C", &from)); // 6: room made at A (4 places) ...
    EXPECT_EQ(from, "ip A");
    EXPECT_EQ(closed, (std::map<int, int>{{1, 1}})); // ... with its oldest not being answered
    EXPECT_EQ(gate.Waiting(), 6);
    EXPECT_EQ(gate.WaitingFrom("ip A"), 3);

    ASSERT_TRUE(enter("ip C", &from)); // A holds 3, the most: its next oldest
    EXPECT_EQ(from, "ip A");
    EXPECT_EQ(closed.count(2), 1u);
    // Now A, B and C hold 2 each: a newcomer from B or C finds no source
    // holding more than itself; one from D does.
    EXPECT_FALSE(enter("ip B"));
    CLogonWaitGate::Full full = CLogonWaitGate::Full::None;
    EXPECT_EQ(gate.Enter("ip C", &full), nullptr);
    EXPECT_EQ(full, CLogonWaitGate::Full::InAll);
    ASSERT_TRUE(enter("ip D", &from));
    EXPECT_EQ(gate.Waiting(), 6);
    // A closed connection's place, when it ends, frees nothing twice.
    places[1].reset();
    places[2].reset();
    EXPECT_EQ(gate.Waiting(), 6);
}

// Connections closed to make room count as ending until their places go:
// while as many are ending as the bound allows, a source that holds places
// gets no further one by closing more, and gets them again as the ends
// come; a source holding none still gets one.
TEST(LogonWaitGate, ConnectionsClosedToMakeRoomAreBoundedUntilTheyHaveEnded)
{
    CLogonWaitGate gate({6, 6, 2});
    std::vector<std::unique_ptr<CLogonWaitGate::Place>> a;
    for (int i = 0; i < 6; ++i) {
        a.push_back(gate.Enter("ip A"));
        ASSERT_NE(a.back(), nullptr);
        a.back()->SetClose([] { return true; });
    }
    std::vector<std::unique_ptr<CLogonWaitGate::Place>> b;
    for (int i = 0; i < 2; ++i) {
        b.push_back(gate.Enter("ip B"));
        ASSERT_NE(b.back(), nullptr) << i;
    }
    EXPECT_EQ(gate.Ending(), 2);
    CLogonWaitGate::Full full = CLogonWaitGate::Full::None;
    EXPECT_EQ(gate.Enter("ip B", &full), nullptr);
    EXPECT_EQ(full, CLogonWaitGate::Full::InAll);
    // A newcomer from a source holding nothing (an operator) is not held
    // back by the ends.
    auto c = gate.Enter("ip C");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gate.Ending(), 3);
    EXPECT_EQ(gate.Waiting(), 6);
    // As closed connections end, B gets places again.
    a[0].reset();
    EXPECT_EQ(gate.Enter("ip B"), nullptr);
    a[1].reset();
    EXPECT_EQ(gate.Ending(), 1);
    auto again = gate.Enter("ip B");
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(gate.Ending(), 2);
}

// A connection that begins to end gives its waiting place back at once and
// counts among those alive until its place goes; at the bound of those
// alive every source is refused, one holding no place too.
TEST(LogonWaitGate, EndingConnectionsCountAsAliveUntilTheyAreGone)
{
    CLogonWaitGate gate({2, 2, 0, 3});
    auto a1 = gate.Enter("ip A");
    auto a2 = gate.Enter("ip A");
    ASSERT_TRUE(a1 && a2);
    a1->Ending();
    a1->Ending(); // once only
    EXPECT_EQ(gate.Waiting(), 1);
    EXPECT_EQ(gate.WaitingFrom("ip A"), 1);
    EXPECT_EQ(gate.Alive(), 2);
    auto a3 = gate.Enter("ip A");
    ASSERT_NE(a3, nullptr);
    EXPECT_EQ(gate.Alive(), 3);
    CLogonWaitGate::Full full = CLogonWaitGate::Full::None;
    EXPECT_EQ(gate.Enter("ip B", &full), nullptr);
    EXPECT_EQ(full, CLogonWaitGate::Full::Alive);
    a1.reset();
    EXPECT_EQ(gate.Alive(), 2);
    EXPECT_EQ(gate.Waiting(), 2);
    // Room again: B holds no place and the waiting places are taken, so
    // A's longest waiting connection would be closed; none has a close.
    EXPECT_EQ(gate.Enter("ip B", &full), nullptr);
    EXPECT_EQ(full, CLogonWaitGate::Full::InAll);
    // The default bound is twice the waiting places.
    EXPECT_EQ((CLogonWaitGate::Limits{256, 32}.AliveBound()), 512);
}

// Among the sources holding the most places, the connection that has
// waited longest is closed, whatever the order of the sources' names.
TEST(LogonWaitGate, RoomIsMadeAtTheConnectionThatHasWaitedLongest)
{
    for (const bool oldestSortsFirst : {true, false}) {
        SCOPED_TRACE(oldestSortsFirst);
        CLogonWaitGate gate({3, 3});
        std::vector<std::string> closed;
        std::vector<std::unique_ptr<CLogonWaitGate::Place>> places;
        const std::vector<std::string> sources =
            oldestSortsFirst ? std::vector<std::string>{"ip 1", "ip 5", "ip 9"}
                             : std::vector<std::string>{"ip 9", "ip 5", "ip 1"};
        for (const std::string& source : sources) {
            places.push_back(gate.Enter(source));
            ASSERT_NE(places.back(), nullptr);
            places.back()->SetClose([&closed, source] {
                closed.push_back(source);
                return true;
            });
        }
        for (const char* newcomer : {"ip 3", "ip 4"}) {
            places.push_back(gate.Enter(newcomer));
            ASSERT_NE(places.back(), nullptr) << newcomer;
        }
        EXPECT_EQ(closed, (std::vector<std::string>{sources[0], sources[1]}));
    }
}

TEST(LogonWaitGate, APlaceMayOutliveItsGate)
{
    auto gate = std::make_unique<CLogonWaitGate>(CLogonWaitGate::Limits{256, 32});
    auto place = gate->Enter("ip 7");
    ASSERT_NE(place, nullptr);
    gate.reset();
    place.reset(); // no use of the gone gate
    SUCCEED();
}

} // namespace
