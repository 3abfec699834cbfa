// Sources that churn, on the manual clock: closed at accept after their
// ends in a minute, the penalty doubling at each repeat up to 600 s and
// forgotten after 10 minutes without one, a prefix penalised once 16 of its
// addresses are, and the table bounded.
#include "svrcom/stranger_penalties.h"

#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace {

struct Rig {
    explicit Rig(int ends = 3) : penalties({ends, 10s}, &clock) {}
    // Ends of source until a penalty comes; the penalties given.
    std::vector<CStrangerPenalties::Given> EndsOf(const std::string& source, int ends)
    {
        std::vector<CStrangerPenalties::Given> given;
        for (int i = 0; i < ends; ++i)
            for (auto& g : penalties.NoteEnd(source))
                given.push_back(g);
        return given;
    }
    kvn::ManualClock clock;
    CStrangerPenalties penalties;
};

TEST(StrangerPenalties, EndsWithinAMinutePenaliseTheSourceForLongerAtEachRepeat)
{
    Rig rig;
    const std::string source = "ip 10.0.0.1";
    // Two ends a minute apart count apart.
    EXPECT_TRUE(rig.EndsOf(source, 2).empty());
    rig.clock.advance(60s);
    EXPECT_TRUE(rig.EndsOf(source, 2).empty());
    EXPECT_FALSE(rig.penalties.PenaltyOf(source));
    struct Repeat {
        std::chrono::seconds length;
        std::chrono::seconds pause; // before the next repeat's ends
    };
    const Repeat repeats[] = {{10s, 10s}, {20s, 20s}, {40s, 40s}, {80s, 80s}, {160s, 160s},
                              {320s, 320s}, {600s, 600s}, {600s, 600s}};
    for (const Repeat& r : repeats) {
        SCOPED_TRACE(r.length.count());
        const auto given = rig.EndsOf(source, 3 - (r.length == 10s ? 2 : 0));
        ASSERT_EQ(given.size(), 1u);
        EXPECT_EQ(given[0].length, r.length);
        EXPECT_EQ(rig.penalties.PenaltyOf(source), r.length);
        EXPECT_FALSE(rig.penalties.PenaltyOf("ip 10.0.1.1")); // another prefix
        rig.clock.advance(r.pause - 1s);
        EXPECT_EQ(rig.penalties.PenaltyOf(source), 1s);
        rig.clock.advance(1s);
        EXPECT_FALSE(rig.penalties.PenaltyOf(source));
    }
    // Ten minutes without a penalty: it starts again from the first.
    rig.clock.advance(10min);
    const auto again = rig.EndsOf(source, 3);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].length, 10s);
    // Penalties off: nothing counts.
    Rig off(0);
    EXPECT_TRUE(off.EndsOf(source, 100).empty());
}

// 16 addresses of a /24 (or an IPv6 /64) under penalty at once: every
// address of it is closed at accept.
TEST(StrangerPenalties, SixteenPenalisedAddressesPenaliseTheirPrefix)
{
    Rig rig(1);
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(rig.EndsOf("ip 10.1.2." + std::to_string(i), 1).size(), 1u) << i;
    EXPECT_FALSE(rig.penalties.PenaltyOf("ip 10.1.2.200"));
    const auto given = rig.EndsOf("ip 10.1.2.16", 1);
    ASSERT_EQ(given.size(), 2u);
    EXPECT_TRUE(given[1].prefix);
    EXPECT_EQ(given[1].who, "ip 10.1.2.0/24");
    EXPECT_EQ(rig.penalties.PenaltyOf("ip 10.1.2.200"), 10s);
    EXPECT_FALSE(rig.penalties.PenaltyOf("ip 10.1.3.200"));
    rig.clock.advance(10s);
    EXPECT_FALSE(rig.penalties.PenaltyOf("ip 10.1.2.200"));
    // Addresses whose penalties ran out no longer count for their prefix.
    EXPECT_EQ(rig.EndsOf("ip 10.1.2.17", 1).size(), 1u);

    Rig six(1);
    for (int i = 1; i <= 16; ++i)
        six.EndsOf("ip 2001:db8:0:7::" + std::to_string(i), 1);
    EXPECT_EQ(six.penalties.PenaltyOf("ip 2001:db8:0:7:ffff::1"), 10s);
    EXPECT_FALSE(six.penalties.PenaltyOf("ip 2001:db8:0:8::1"));
}

TEST(StrangerPenalties, PrefixesOfSources)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ip 10.1.2.3", "ip 10.1.2.0/24"},
        {"ip 2001:db8::1", "ip 2001:db8:0:0::/64"},
        {"ip 2001:0db8:0001:0002:0003:0004:0005:0006", "ip 2001:db8:1:2::/64"},
        {"ip ::1", "ip 0:0:0:0::/64"},
        // An IPv4 peer of an IPv6 socket is its IPv4 address's prefix.
        {"ip ::ffff:10.1.2.3", "ip 10.1.2.0/24"},
        {"uid 1000", ""},
        {"ip 10.1.2", ""},
        {"ip 300.1.2.3", ""},
        {"ip 1::2::3", ""},
        {"ip 10.1.2.3/8", ""},
        {"ip 10.1.2.3 ", ""},
    };
    for (const auto& [source, prefix] : cases)
        EXPECT_EQ(CStrangerPenalties::PrefixOf(source), prefix) << source;
}

TEST(StrangerPenalties, AtMost65536SourcesAreRemembered)
{
    Rig rig(2);
    for (size_t i = 0; i < CStrangerPenalties::kMaxSources + 10; ++i)
        rig.penalties.NoteEnd("ip 10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                              std::to_string(i % 256));
    EXPECT_EQ(rig.penalties.SourceCount(), CStrangerPenalties::kMaxSources);
    // The oldest went: its next end is its first again.
    EXPECT_TRUE(rig.penalties.NoteEnd("ip 10.0.0.0").empty());
    EXPECT_EQ(rig.penalties.NoteEnd("ip 10.1.0.9").size(), 1u);
}

} // namespace
