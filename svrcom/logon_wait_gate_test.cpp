// The bounds on connections waiting for logon: per client address and in
// all, places given back when a connection logs on or ends, and counts that
// outlive the gate while a connection still holds its place.
#include "svrcom/logon_wait_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(LogonWaitGate, BoundsPerAddressAndInAll)
{
    CLogonWaitGate gate({3, 2});
    struct Step {
        uint32_t address;
        const char* full; // nullptr: admitted
    };
    const Step steps[] = {
        {1, nullptr}, {1, nullptr}, {1, "from the address"}, {2, nullptr}, {3, "in all"}, {2, "in all"},
    };
    std::vector<std::unique_ptr<CLogonWaitGate::Place>> places;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const char* full = "unset";
        auto place = gate.Enter(steps[i].address, &full);
        EXPECT_EQ(place != nullptr, steps[i].full == nullptr);
        EXPECT_EQ(full ? std::string(full) : std::string(), steps[i].full ? steps[i].full : "");
        if (place)
            places.push_back(std::move(place));
    }
    EXPECT_EQ(gate.Waiting(), 3);
    EXPECT_EQ(gate.WaitingFrom(1), 2);
    // A connection that logs on (or ends) leaves a place for the next.
    places.erase(places.begin());
    EXPECT_EQ(gate.WaitingFrom(1), 1);
    EXPECT_NE(gate.Enter(3), nullptr); // given back at once: the temporary ends
    auto kept = gate.Enter(1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(gate.Enter(4), nullptr);
}

TEST(LogonWaitGate, APlaceMayOutliveItsGate)
{
    auto gate = std::make_unique<CLogonWaitGate>(CLogonWaitGate::Limits{256, 32});
    auto place = gate->Enter(7);
    ASSERT_NE(place, nullptr);
    gate.reset();
    place.reset(); // no use of the gone gate
    SUCCEED();
}

} // namespace
