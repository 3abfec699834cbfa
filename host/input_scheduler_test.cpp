// The typists' turns at a session and the bound of what one connection has
// waiting for hosts.
#include "host/input_scheduler.h"

#include "acp/acp_ids.h"
#include "host/to_host_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A key string of count keys, each the taker's letter (freed by whoever
// ends up with it).
CInputScheduler::Message Keys(char taker, uint32_t count)
{
    auto keys = std::make_unique<int[]>(count);
    for (uint32_t i = 0; i < count; ++i)
        keys[i] = taker;
    return AcpPack<CToHostThread, ACP_INPUT_STRING>(count, keys.release());
}

// "A3": the taker's letter and the number of keys of a turn; frees it.
std::string Take(CInputScheduler& input)
{
    const std::optional<CInputScheduler::Message> turn = input.TakeTurn();
    if (!turn)
        return "-";
    std::unique_ptr<int[]> keys(reinterpret_cast<int*>(turn->LParam()));
    return std::string(1, static_cast<char>(keys[0])) + std::to_string(turn->WParam());
}

} // namespace

// Each taker has one turn of one message in each round, its own messages in
// the order they came; a taker that comes later joins the end of the round.
TEST(InputScheduler, TakersTakeTurnsInArrivalOrder)
{
    CInputScheduler input;
    int asked = 0;
    input.SetTurnPoster([&asked] { return ++asked, true; });
    const char a = 'A', b = 'B', c = 'C';
    for (uint32_t n : {1u, 2u, 3u})
        ASSERT_TRUE(input.Queue(&a, Keys('A', n), n));
    ASSERT_TRUE(input.Queue(&b, Keys('B', 1), 1));
    EXPECT_EQ(asked, 1); // one turn asked for at a time
    EXPECT_EQ(input.QueuedKeys(), 7u);
    EXPECT_EQ(input.QueuedKeys(&a), 6u);

    std::vector<std::string> turns;
    turns.push_back(Take(input)); // A1
    ASSERT_TRUE(input.Queue(&c, Keys('C', 2), 2));
    ASSERT_TRUE(input.Queue(&b, Keys('B', 4), 4));
    for (int i = 0; i < 6; ++i)
        turns.push_back(Take(input));
    EXPECT_EQ(turns, (std::vector<std::string>{"A1", "B1", "A2", "C2", "B4", "A3", "-"}));
    EXPECT_EQ(input.QueuedKeys(), 0u);
    // Each turn taken asked for the next while more waited.
    EXPECT_EQ(asked, 6);
}

// Dropping one taker's messages or stopping frees what they carry and gives
// their keys back to their connection's bound; a stopped session takes no
// more.
TEST(InputScheduler, DropAndStopFreeWhatWaitsAndGiveTheKeysBack)
{
    auto bound = std::make_shared<CInputBound>();
    CInputScheduler input;
    const char a = 'A', b = 'B';
    ASSERT_TRUE(input.Queue(&a, Keys('A', 5), 5, bound));
    ASSERT_TRUE(input.Queue(&a, AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(7u, 'x'), 1, bound));
    ASSERT_TRUE(input.Queue(&b, Keys('B', 3), 3));
    EXPECT_EQ(bound->Queued(), 6u);

    EXPECT_EQ(input.Drop(&a), 6u);
    EXPECT_EQ(bound->Queued(), 0u);
    EXPECT_EQ(input.Drop(&a), 0u);
    EXPECT_EQ(input.QueuedKeys(), 3u);

    ASSERT_TRUE(input.Queue(&a, Keys('A', 2), 2, bound));
    EXPECT_EQ(input.Stop(), 5u);
    EXPECT_EQ(bound->Queued(), 0u);
    CInputScheduler::Message refused = Keys('A', 1);
    EXPECT_FALSE(input.Queue(&a, refused, 1, bound));
    EXPECT_EQ(bound->Queued(), 0u);
    CInputScheduler::Release(refused); // still the caller's
    EXPECT_FALSE(input.TakeTurn());
}

// A connection with nothing queued always has room for one message; with
// some, it waits while the message would take it over its bound, until the
// sessions take enough, the connection stops, its stop test says so or the
// time limit passes.
TEST(InputBound, WaitsOverTheBoundUntilRoomStopOrLimit)
{
    using Room = CInputBound::Room;
    const auto never = [] { return false; };
    const auto held = std::make_shared<CInputBound>();
    CInputBound& bound = *held;
    bound.SetBound(10);
    EXPECT_EQ(bound.WaitForRoom(50, std::chrono::hours(1), never), Room::Free);
    bound.Add(8);
    EXPECT_EQ(bound.WaitForRoom(2, std::chrono::hours(1), never), Room::Free);
    EXPECT_EQ(bound.WaitForRoom(3, std::chrono::milliseconds(1), never), Room::TimedOut);

    // A wait ends once enough was taken, and at the stop of the connection.
    std::atomic<int> waits{0};
    bound.SetWaitHook([&waits] { ++waits; });
    std::atomic<Room> room{Room::Stopped};
    std::thread reader([&] { room = bound.WaitForRoom(3, std::chrono::hours(1), never); });
    while (waits.load() == 0)
        std::this_thread::yield();
    bound.Remove(1);
    reader.join();
    EXPECT_EQ(room.load(), Room::Free);

    bound.Add(1);
    // The session it waits for stops (holding none of its keys).
    CInputScheduler input;
    input.WakeOnStop(held);
    std::thread second([&] { room = bound.WaitForRoom(3, std::chrono::hours(1), [&] { return input.IsStopped(); }); });
    while (waits.load() == 1)
        std::this_thread::yield();
    input.Stop();
    second.join();
    EXPECT_EQ(room.load(), Room::Stopped);

    std::thread third([&] { room = bound.WaitForRoom(3, std::chrono::hours(1), never); });
    while (waits.load() == 2)
        std::this_thread::yield();
    bound.Stop();
    third.join();
    EXPECT_EQ(room.load(), Room::Stopped);
    EXPECT_EQ(bound.WaitForRoom(1, std::chrono::hours(1), never), Room::Stopped);
}
