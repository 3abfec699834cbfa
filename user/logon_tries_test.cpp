// What a logon try waits for, without a server, on a manual clock: a place
// among its source's checks (failures keep theirs for their delays), its
// paced id's turn, and the delays after failures. A try's wake records when
// its next step is due.
#include "user/logon_check_places.h"
#include "user/logon_id_pacing.h"
#include "user/logon_throttle.h"

#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Wakes {
    std::map<uint64_t, kvn::TimePoint> due;
    std::function<bool(kvn::TimePoint)> For(uint64_t ticket)
    {
        return [this, ticket](kvn::TimePoint at) {
            due[ticket] = at;
            return true;
        };
    }
};

// Four checks of one source at once; a failure keeps its place for its
// delay even after its try left; the waiting take the places in order; a
// success gives its place back at once; another source is not held up.
TEST(LogonCheckPlaces, FourChecksOfASourceAtOnceAndFailuresKeepTheirPlaceForTheirDelay)
{
    kvn::ManualClock clock;
    const kvn::TimePoint t0 = clock.now();
    CLogonCheckPlaces places(&clock);
    Wakes wakes;
    const std::string source = "ip 10.0.0.9";
    for (uint64_t t = 1; t <= 4; ++t)
        EXPECT_TRUE(places.Join(t, source, wakes.For(t)).now) << t;
    // The fifth and sixth wait; until a check ends nobody knows when.
    const auto fifth = places.Join(5, source, wakes.For(5));
    EXPECT_FALSE(fifth.now);
    EXPECT_FALSE(fifth.due);
    EXPECT_FALSE(places.Join(6, source, wakes.For(6)).now);
    EXPECT_TRUE(places.Join(7, "ip 10.0.0.7", wakes.For(7)).now);

    // Two failures keep their places 2 s and 8 s; the first leaves (its
    // connection ended): its place stays held all the same.
    places.Release(1, 2000ms);
    places.Leave(1);
    places.Release(2, 8000ms);
    EXPECT_EQ(wakes.due[5], t0 + 2s);
    EXPECT_EQ(wakes.due[6], t0 + 8s);
    EXPECT_FALSE(places.Take(5).now);
    // A success gives its place back at once: the fifth takes it now.
    places.Release(3, 0ms);
    EXPECT_EQ(wakes.due[5], t0);
    EXPECT_TRUE(places.Take(5).now);
    EXPECT_EQ(wakes.due[6], t0 + 2s);
    clock.advance(2s);
    EXPECT_TRUE(places.Take(6).now);
    EXPECT_EQ(places.Taken(source), 4u); // 2 (held), 4, 5, 6
    EXPECT_EQ(places.Waiting(source), 0u);
    // A waiting try that leaves, and one whose check ends without an
    // answer, give theirs back.
    EXPECT_FALSE(places.Join(8, source, wakes.For(8)).now);
    places.Leave(8);
    places.Leave(4);
    EXPECT_EQ(places.Taken(source), 3u);
    clock.advance(6s);
    EXPECT_EQ(places.Taken(source), 2u);
}

// A wake that cannot be told drops its try: the next gets its turn.
TEST(LogonCheckPlaces, ATryThatCannotBeToldLeavesTheLine)
{
    kvn::ManualClock clock;
    CLogonCheckPlaces places(&clock, 1);
    Wakes wakes;
    EXPECT_TRUE(places.Join(1, "uid 1000", wakes.For(1)).now);
    EXPECT_FALSE(places.Join(2, "uid 1000", [](kvn::TimePoint) { return false; }).now);
    EXPECT_FALSE(places.Join(3, "uid 1000", wakes.For(3)).now);
    places.Release(1, 0ms);
    EXPECT_EQ(wakes.due[3], clock.now());
    EXPECT_EQ(places.Waiting("uid 1000"), 1u);
    EXPECT_TRUE(places.Take(3).now);
}

// 20 failures of an id within a minute pace it: one turn a second in the
// order the tries came, 16 waiting at most; pacing ends when the failures
// of the last minute are fewer.
TEST(LogonIdPacing, AnIdWithManyFailuresGetsOneTurnAnIntervalAndSixteenWaitAtMost)
{
    kvn::ManualClock clock;
    const kvn::TimePoint t0 = clock.now();
    CLogonIdPacing pacing({20, 1000ms}, &clock);
    Wakes wakes;
    for (int i = 1; i < 20; ++i)
        EXPECT_FALSE(pacing.NoteFailure("ADMINISTRATOR")) << i;
    EXPECT_EQ(pacing.Join(100, "ADMINISTRATOR", wakes.For(100)).result, CLogonIdPacing::Result::Now);
    EXPECT_TRUE(pacing.NoteFailure("ADMINISTRATOR"));
    EXPECT_TRUE(pacing.Paced("ADMINISTRATOR"));
    EXPECT_FALSE(pacing.Paced("OPER1"));
    EXPECT_EQ(pacing.Join(200, "OPER1", wakes.For(200)).result, CLogonIdPacing::Result::Now);

    // The first try takes its turn a second after the failure that began
    // the pacing, the next ones a second apart.
    for (uint64_t t = 1; t <= 16; ++t) {
        const auto turn = pacing.Join(t, "ADMINISTRATOR", wakes.For(t));
        ASSERT_EQ(turn.result, CLogonIdPacing::Result::Wait) << t;
        EXPECT_EQ(*turn.due, t0 + std::chrono::seconds(t)) << t;
    }
    EXPECT_EQ(pacing.Join(17, "ADMINISTRATOR", wakes.For(17)).result, CLogonIdPacing::Result::Full);
    EXPECT_EQ(pacing.Waiting("ADMINISTRATOR"), CLogonIdPacing::kMaxWaiting);
    EXPECT_EQ(pacing.Take(2).result, CLogonIdPacing::Result::Wait); // not first
    clock.advance(1s);
    EXPECT_EQ(pacing.Take(1).result, CLogonIdPacing::Result::Now);
    EXPECT_EQ(wakes.due[2], t0 + 2s);
    // One leaves: those behind it move up.
    pacing.Leave(2);
    EXPECT_EQ(wakes.due[3], t0 + 2s);
    EXPECT_EQ(wakes.due[16], t0 + 15s);

    // A minute after the twentieth failure the id is paced no longer (the
    // tries in line still take their turns).
    clock.advance(59s);
    EXPECT_FALSE(pacing.Paced("ADMINISTRATOR"));
    EXPECT_EQ(pacing.Take(3).result, CLogonIdPacing::Result::Now);
}

struct ThrottleRig {
    ThrottleRig() : throttle(&clock) { throttle.SetLimits({1s, 20}); }
    CLogonThrottle::Step Join(const std::string& source, const std::string& id, bool known = false)
    {
        const uint64_t key = next++;
        CLogonThrottle::Step step = throttle.Join({source, id, known}, [this, key](kvn::TimePoint at) {
            woken[key] = at;
            return true;
        });
        keys[step.ticket] = key;
        return step;
    }
    kvn::ManualClock clock;
    CLogonThrottle throttle;
    uint64_t next = 1;
    std::map<uint64_t, kvn::TimePoint> woken; // by join number
    std::map<CLogonThrottle::Ticket, uint64_t> keys;
};

TEST(LogonThrottle, DelaysDoubleUpTo30Seconds)
{
    ThrottleRig rig;
    const std::pair<int, int64_t> cases[] = {{0, 0}, {1, 1000}, {2, 2000}, {5, 16000}, {6, 30000}, {40, 30000}};
    for (const auto& [failures, ms] : cases)
        EXPECT_EQ(rig.throttle.DelayAfter(failures).count(), ms) << failures;
    rig.throttle.SetLimits({0s, 20});
    EXPECT_EQ(rig.throttle.DelayAfter(3).count(), 0);
}

// Only a failure's answer waits, its delay from the failures of its source
// and of its pair; a right password from the same source is answered at
// once; a success forgets its source's record and its pair's, not another
// id's from the same source.
TEST(LogonThrottle, OnlyAFailuresAnswerWaitsItsDelay)
{
    ThrottleRig rig;
    const std::string source = "ip 10.0.0.9";
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 3; ++i) {
        const auto step = rig.Join(source, "ADMINISTRATOR");
        ASSERT_EQ(step.next, CLogonThrottle::Next::Check) << i;
        delays.push_back(rig.throttle.Answered(step.ticket, false, true).delay);
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
    // The fourth place is free: the right password is checked at once and
    // its answer waits nothing.
    const auto right = rig.Join(source, "OPER1");
    ASSERT_EQ(right.next, CLogonThrottle::Next::Check);
    EXPECT_EQ(rig.throttle.Answered(right.ticket, true, true).delay, 0ms);
    // The guessed id's pair record stays; the source's went.
    const auto guess = rig.Join(source, "ADMINISTRATOR");
    ASSERT_EQ(guess.next, CLogonThrottle::Next::Check);
    EXPECT_EQ(rig.throttle.Answered(guess.ticket, false, true).delay, 8000ms);
    const auto other = rig.Join("ip 10.0.0.7", "OPER2");
    ASSERT_EQ(other.next, CLogonThrottle::Next::Check);
    EXPECT_EQ(rig.throttle.Answered(other.ticket, false, true).delay, 1000ms);
}

// A flood from one source: at most 4 of its guesses are checked each time
// their delays have run, so its guesses a minute stay few, while a try
// that came before them is answered first.
TEST(LogonThrottle, OneSourcesGuessesAMinuteAreBoundedByItsFourPlaces)
{
    ThrottleRig rig;
    const std::string source = "ip 10.0.0.9";
    const kvn::TimePoint t0 = rig.clock.now();
    std::vector<CLogonThrottle::Step> waiting;
    int checked = 0;
    // 32 tries at once (a source's connections waiting for logon).
    for (int i = 0; i < 32; ++i) {
        const auto step = rig.Join(source, "ADMINISTRATOR");
        if (step.next == CLogonThrottle::Next::Check) {
            ++checked;
            rig.throttle.Answered(step.ticket, false, false);
        } else {
            waiting.push_back(step);
        }
    }
    EXPECT_EQ(checked, 4);
    // A minute passes; each try is checked when its turn comes.
    for (auto now = t0; now <= t0 + 60s; now += 100ms) {
        rig.clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - rig.clock.now()));
        for (auto it = waiting.begin(); it != waiting.end();) {
            const auto step = rig.throttle.Advance(it->ticket);
            if (step.next == CLogonThrottle::Next::Check) {
                ++checked;
                rig.throttle.Answered(it->ticket, false, false);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Delays of 1, 2, 4, 8, 16 and then 30 s on 4 places: 13 checks in the
    // first minute (and 8 a minute once every delay is 30 s).
    EXPECT_EQ(checked, 13);
}

// A paced id: a try from a source not known for it waits its turn, whatever
// its password; one from a source known for it is checked at once; beyond
// 16 waiting a try is refused unchecked.
TEST(LogonThrottle, APacedIdsTriesFromUnknownSourcesWaitTheirTurn)
{
    ThrottleRig rig;
    const kvn::TimePoint t0 = rig.clock.now();
    for (int i = 0; i < 20; ++i) {
        const auto step = rig.Join("ip 10.0.1." + std::to_string(i), "ADMINISTRATOR");
        ASSERT_EQ(step.next, CLogonThrottle::Next::Check);
        EXPECT_EQ(rig.throttle.Answered(step.ticket, false, true).pacingBegan, i == 19);
    }
    EXPECT_TRUE(rig.throttle.IdPaced("ADMINISTRATOR"));
    // The 21st address waits a second after the failure that began it,
    // whatever its password ...
    const auto first = rig.Join("ip 10.0.1.21", "ADMINISTRATOR");
    ASSERT_EQ(first.next, CLogonThrottle::Next::Wait);
    EXPECT_EQ(*first.due, t0 + 1s);
    // ... the id's own known address is checked at once.
    const auto known = rig.Join("ip 10.0.0.1", "ADMINISTRATOR", true);
    EXPECT_EQ(known.next, CLogonThrottle::Next::Check);
    rig.throttle.Answered(known.ticket, true, true);
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(rig.Join("ip 10.0.2." + std::to_string(i), "ADMINISTRATOR").next, CLogonThrottle::Next::Wait);
    // Beyond 16 waiting: refused unchecked.
    EXPECT_EQ(rig.Join("ip 10.0.3.1", "ADMINISTRATOR").next, CLogonThrottle::Next::Refuse);
    EXPECT_EQ(rig.throttle.WaitingForId("ADMINISTRATOR"), CLogonIdPacing::kMaxWaiting);
    EXPECT_EQ(rig.throttle.Advance(first.ticket).next, CLogonThrottle::Next::Wait);
    rig.clock.advance(1s);
    EXPECT_EQ(rig.throttle.Advance(first.ticket).next, CLogonThrottle::Next::Check);
    rig.throttle.Leave(first.ticket);
    EXPECT_EQ(rig.throttle.WaitingForId("ADMINISTRATOR"), CLogonIdPacing::kMaxWaiting - 1);
}

TEST(LogonThrottle, RecordsAreBoundedByForgettingTheOldestFailure)
{
    ThrottleRig rig;
    for (size_t i = 0; i < CLogonThrottle::kMaxKeys; ++i) {
        const auto step = rig.Join("ip 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "U");
        ASSERT_EQ(step.next, CLogonThrottle::Next::Check);
        rig.throttle.Answered(step.ticket, false, false);
        rig.clock.advance(1ms);
    }
    EXPECT_EQ(rig.throttle.KeyCount(), CLogonThrottle::kMaxKeys);
}

} // namespace
