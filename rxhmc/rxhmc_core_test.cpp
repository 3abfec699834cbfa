// The package's parts that need no interpreter: the connection table, the
// variable table and answers into stems.
#include "rxhmc/rxhmc_output.h"
#include "rxhmc/rxhmc_script_array.h"
#include "rxhmc/rxhmc_vars.h"

#include "log/trace.h"
#include "sim/hmc/hwmca_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kvn::rxhmc::AnswerRecord;
using kvn::rxhmc::CRxHmcScriptArray;

// Exercises three interpreter-free parts in turn: the slot table that ties a script's start time
// to a connection, the list of predefined HWMCA variables, and the path from a raw answer buffer
// through ReadAnswer into stem variables. The table tests build their own table, call
// InitializeOnce first and pair a successful Acquire with a Release, because a slot is emptied
// only when it has been freed and its last use has ended. The answer tests lay record chains in a
// local buffer and replace the interpreter's variable pool with a map.
TEST(RxHmcScriptArray, ThreadsWithTheirOwnKeysNeverShareASlot)
{
    CRxHmcScriptArray table;
    table.InitializeOnce();
    constexpr int kThreads = 16;
    constexpr int kRounds = 300;
    // Who holds each slot now: 0 nobody, else the thread's number + 1.
    std::vector<std::atomic<int>> holder(CRxHmcScriptArray::kSlots);
    std::atomic<int> shared{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Start times run from "202610000 03:00:00" to "202610015 03:00:00". The first nine
        // characters form the key, so the threads differ in the last of them and must get
        // different slots.
        threads.emplace_back([&, t] {
            // Distinct in the first nine characters.
            const std::string startTime = "2026" + std::to_string(10000 + t) + " 03:00:00";
            for (int round = 0; round < kRounds; ++round) {
                // Takes the slot and counts a first use. The later Acquire of the same start time
                // counts a second, hence the two Release calls in a round.
                const int index = table.Acquire(startTime, true);
                if (index < 0) {
                    ++refused;
                    continue;
                }
                // Set anew each round, because a failed compare_exchange_strong overwrites it with
                // the number of the holder it met.
                int nobody = 0;
                if (!holder[index].compare_exchange_strong(nobody, t + 1))
                    ++shared;
                kvn::rxhmc::HmcConnection connection;
                connection.agentSocket = t;
                // Stores the thread's number as the socket. Reading back another number after the
                // second Acquire would show that two threads wrote to one slot.
                table.SetConnection(index, connection);
                // A second call of the same script finds the same slot.
                const int again = table.Acquire(startTime, false);
                if (again != index || table.Connection(index).agentSocket != t)
                    ++shared;
                table.Release(again);
                // The mark has to go before the last Release. After that the slot may go to
                // another thread, which would find the old mark and count a sharing that did not
                // happen.
                holder[index].store(0);
                table.Free(index);
                table.Release(index);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    // Every round ended with Free and a last Release, so no key may be left in the table.
    for (int i = 0; i < CRxHmcScriptArray::kSlots; ++i)
        EXPECT_EQ(table.Key(i), "") << i;
}

TEST(RxHmcScriptArray, KeysAreTheFirstNineCharacters)
{
    CRxHmcScriptArray table;
    table.InitializeOnce();
    bool assigned = false;
    const int first = table.Acquire("20261215 03:00:01", true, &assigned);
    EXPECT_TRUE(assigned);
    // assigned is still true from the call before, so the false expected below proves that Acquire
    // writes it for a found slot too.
    const int second = table.Acquire("20261215 04:59:59", true, &assigned);
    EXPECT_FALSE(assigned);
    EXPECT_EQ(first, second);
    // The ninth character is the blank after the date, so two start times of the same day share a
    // key whatever the hour.
    EXPECT_EQ(table.Key(first), "20261215 ");
    // A short value is its own key; an empty one has none.
    const int shortKey = table.Acquire("123", true);
    EXPECT_NE(shortKey, first);
    EXPECT_EQ(table.Key(shortKey), "123");
    EXPECT_EQ(table.Acquire("", true), -1);
    // Without assignment an unknown key finds nothing.
    EXPECT_EQ(table.Acquire("99999999", false), -1);
    // first and second are the same slot with two uses counted, so it is released twice.
    table.Release(first);
    table.Release(second);
    table.Release(shortKey);
}

TEST(RxHmcScriptArray, AFullTableRefusesAndAFreedSlotIsTakenAgain)
{
    CRxHmcScriptArray table;
    table.InitializeOnce();
    for (int i = 0; i < CRxHmcScriptArray::kSlots; ++i) {
        // Slots are handed out from index 0 upwards. "K" and eight digits make exactly nine
        // characters, so no two keys collide.
        ASSERT_EQ(table.Acquire("K" + std::to_string(10000000 + i), true), i);
        // Release without Free ends the use but keeps the key, so the slot stays taken and the
        // table fills up.
        table.Release(i);
    }
    EXPECT_EQ(table.Acquire("another one", true), -1);
    const int slot = table.Acquire("K10000042", false);
    ASSERT_EQ(slot, 42);
    table.Free(slot);
    table.Release(slot);
    // Slot 42 is the one empty place in a full table, so a new key must land there.
    EXPECT_EQ(table.Acquire("another one", true), 42);
    table.Release(42);
}

TEST(RxHmcScriptArray, ASlotInUseIsClearedOnlyWhenItsLastUseEnds)
{
    CRxHmcScriptArray table;
    table.InitializeOnce();
    // "SAMEKEY.." is nine characters long, so the letters A, B and C that follow fall outside the
    // key and the three start times mean one slot.
    const int waiting = table.Acquire("SAMEKEY..A", true); // a script inside HwmcaWaitEvent
    kvn::rxhmc::HmcConnection connection;
    connection.target = "hmc1";
    table.SetConnection(waiting, connection);
    const int other = table.Acquire("SAMEKEY..B", true); // the same key, another script
    ASSERT_EQ(other, waiting);
    table.Free(other); // that script terminates
    // Ends the second use only. The first is still counted, so key lookup no longer finds the slot
    // but its connection stays readable.
    table.Release(other);
    // Nobody finds the freed slot, nor can it be given away while in use.
    EXPECT_EQ(table.Acquire("SAMEKEY..C", false), -1);
    const int fresh = table.Acquire("NEWKEY....", true);
    EXPECT_NE(fresh, waiting);
    EXPECT_EQ(table.Connection(waiting).target, "hmc1");
    // The last use ends here, and with it the pending Free takes effect: key and connection are
    // emptied together.
    table.Release(waiting);
    EXPECT_EQ(table.Key(waiting), "");
    EXPECT_EQ(table.Connection(waiting).target, "");
    table.Release(fresh);

    // A clearing at first use (after a deregistration) spares slots in use
    // until they are idle.
    const int busy = table.Acquire("BUSY.....", true);
    const int idle = table.Acquire("IDLE.....", true);
    table.Release(idle);
    table.ResetInitialized();
    // True tells the caller that this call did the clearing. The next call returns false until
    // ResetInitialized is called again.
    EXPECT_TRUE(table.InitializeOnce());
    EXPECT_FALSE(table.InitializeOnce());
    EXPECT_EQ(table.Key(idle), "");
    EXPECT_EQ(table.Key(busy), "BUSY.....");
    table.Release(busy);
    // The clearing that passed over this slot while it was in use is made good at its last
    // Release.
    EXPECT_EQ(table.Key(busy), "");
}

TEST(RxHmcVariables, TheTableHoldsEveryConstantOnceWithTheTellingValues)
{
    const auto variables = kvn::rxhmc::HmcVariables();
    // Stops the test on a wrong count, so front() and back() below are not reached with an empty
    // list.
    ASSERT_EQ(variables.size(), 191u);
    std::map<std::string, std::string> byName;
    for (const auto& v : variables)
        EXPECT_TRUE(byName.emplace(v.name, v.value).second) << v.name;
    EXPECT_EQ(std::string(variables.front().name), "HWMCA_DE_NO_ERROR");
    EXPECT_EQ(std::string(variables.back().name), "HWMCA_ACT_PROFILE_LOAD");
    const std::pair<const char*, const char*> telling[] = {
        {"HWMCA_INFINITE_WAIT", "-1"},
        {"HWMCA_MAX_ID_LEN", "80"},
        {"HWMCA_MAX_COMMUNITY_LEN", "16"},
        {"HWMCA_API_PORT", "3161"},
        {"HWMCA_EVENT_ALL_EVENTS", "2047"},
        {"HWMCA_OBJECT_PREFIX", "1.3.6.1.4.1.2.6.42."},
        {"HWMCA_CONSOLE_ID", "1.3.6.1.4.1.2.6.42.0"},
        {"HWMCA_COMMAND_PREFIX", "1.3.6.1.4.1.2.6.42.4."},
        {"HWMCA_GROUP_CONTENTS_SUFFIX", "23.0"},
        {"HWMCA_ACTIVATE_COMMAND", "1.3.6.1.4.1.2.6.42.4.1"},
        {"HWMCA_LOAD_COMMAND", "1.3.6.1.4.1.2.6.42.4.10"},
    };
    // A name absent from the table makes operator[] add an empty value, which then fails the
    // comparison.
    for (const auto& [name, value] : telling)
        EXPECT_EQ(byName[name], value) << name;
    // Only the group contents name a group list.
    for (const auto& v : variables) {
        if (std::string(v.name) != "HWMCA_GROUP_CONTENTS_SUFFIX") {
            EXPECT_FALSE(kvn::rxhmc::IsGroupListId(v.value)) << v.name;
        }
    }
}

namespace {

// Records laid out by hand, as a library would.
struct Chain {
    // Zeroed, so a record's pNext is null until a later Add links it. The records point into this
    // same array, so a copied Chain would still refer to the original's bytes.
    alignas(HwmcaDataType) unsigned char bytes[512] = {};
    size_t used = 0;

    // Appends a record with its data directly behind it, links it to the one before and returns it
    // so that a test can spoil its fields.
    HwmcaDataType* Add(uint32_t type, const void* data, uint32_t length)
    {
        // Rounds up to a multiple of 8 so the next record is aligned: 27 becomes 34 / 8 * 8 = 32,
        // while 32 stays 32.
        used = (used + 7) / 8 * 8;
        auto* r = reinterpret_cast<HwmcaDataType*>(bytes + used);
        used += sizeof *r;
        r->ulType = type;
        r->ulLength = length;
        // used has already moved past the record here, so this is the address the data is copied
        // to.
        r->pData = length ? bytes + used : nullptr;
        if (length)
            std::memcpy(bytes + used, data, length);
        used += length;
        if (last)
            last->pNext = r;
        last = r;
        return r;
    }
    HwmcaDataType* last = nullptr;
};

std::map<std::string, std::string> Store(const std::vector<AnswerRecord>& records, bool group)
{
    std::map<std::string, std::string> vars;
    // Stands in for setting a REXX variable. It copies the value with any zero bytes in it and
    // reports success.
    auto set = [&vars](const std::string& name, std::string_view value) {
        vars[name] = std::string(value);
        return 0ul;
    };
    CTrace trace;
    if (group)
        kvn::rxhmc::ProcessGroupOutput(trace, "OUT.", records, set);
    else
        kvn::rxhmc::ProcessGetOutput(trace, "OUT.", records, set);
    return vars;
}

} // namespace

TEST(RxHmcOutput, EachTypeIsStoredAsTheScriptExpects)
{
    Chain chain;
    const int32_t negative = -3;
    const uint32_t address = 0xC0A80101;
    chain.Add(HWMCA_TYPE_INTEGER, &negative, 4);
    // Length 4 covers the zero in the middle and C but not the literal's own terminator.
    chain.Add(HWMCA_TYPE_OCTETSTRING, "AB\0C", 4);
    chain.Add(HWMCA_TYPE_OBJECTID, "1.2", 3);
    chain.Add(HWMCA_TYPE_NULL, nullptr, 0);
    chain.Add(HWMCA_TYPE_SEQUENCE, nullptr, 0);
    chain.Add(HWMCA_TYPE_IPADDRESS, &address, 4);
    chain.Add(HWMCA_TYPE_TIMETICKS, &address, 4);
    CTrace trace;
    const auto records = kvn::rxhmc::ReadAnswer(trace, chain.bytes, chain.used);
    ASSERT_EQ(records.size(), 7u);

    const auto vars = Store(records, false);
    const std::map<std::string, std::string> expected = {
        {"OUT.0", "7"},
        {"OUT.1.TYPE", "2"},  {"OUT.1.DATA", "-3"},
        {"OUT.2.TYPE", "4"},  {"OUT.2.DATA", std::string("AB\0C", 4)},
        {"OUT.3.TYPE", "6"},  {"OUT.3.DATA", "1.2"},
        {"OUT.4.TYPE", "5"},  {"OUT.4.DATA", ""},
        {"OUT.5.TYPE", "48"}, {"OUT.5.DATA", ""},
        {"OUT.6.TYPE", "64"}, {"OUT.6.DATA", "3232235777"},
        {"OUT.7.TYPE", "67"}, {"OUT.7.DATA", ""},
    };
    // Comparing whole maps also catches variables that should not have been set. The address
    // 0xC0A80101 is expected as the unsigned decimal 3232235777.
    EXPECT_EQ(vars, expected);

    // A group list keeps only the octet strings' texts, up to their zero.
    const auto group = Store(records, true);
    EXPECT_EQ(group.at("OUT.0"), "7");
    EXPECT_EQ(group.at("OUT.2.DATA"), "AB");
    EXPECT_EQ(group.count("OUT.1.DATA") + group.count("OUT.3.DATA") + group.count("OUT.4.DATA"), 0u);
    EXPECT_EQ(group.at("OUT.3.TYPE"), "6");
}

TEST(RxHmcOutput, AChainLeavingItsBufferEndsThere)
{
    CTrace trace;
    {
        SCOPED_TRACE("next record outside");
        Chain chain;
        chain.Add(HWMCA_TYPE_INTEGER, "\1\0\0\0", 4);
        // The address just behind the buffer: the first record counts, the link is not followed.
        chain.last->pNext = reinterpret_cast<HwmcaDataType*>(chain.bytes + sizeof chain.bytes);
        EXPECT_EQ(kvn::rxhmc::ReadAnswer(trace, chain.bytes, chain.used).size(), 1u);
    }
    {
        SCOPED_TRACE("data outside");
        Chain chain;
        chain.Add(HWMCA_TYPE_OCTETSTRING, "abc", 3);
        // 4000 bytes of data cannot lie in a 512-byte buffer, so the second record is dropped
        // although the record itself is inside.
        chain.Add(HWMCA_TYPE_OCTETSTRING, "abc", 3)->ulLength = 4000;
        EXPECT_EQ(kvn::rxhmc::ReadAnswer(trace, chain.bytes, chain.used).size(), 1u);
    }
    {
        SCOPED_TRACE("a loop");
        Chain chain;
        HwmcaDataType* first = chain.Add(HWMCA_TYPE_NULL, nullptr, 0);
        chain.Add(HWMCA_TYPE_NULL, nullptr, 0)->pNext = first;
        // The reader stops after as many records as could fit in the used bytes, here two, and so
        // ends despite the loop.
        EXPECT_EQ(kvn::rxhmc::ReadAnswer(trace, chain.bytes, chain.used).size(), chain.used / sizeof(HwmcaDataType));
    }
    {
        SCOPED_TRACE("a buffer too small for one record");
        Chain chain;
        chain.Add(HWMCA_TYPE_NULL, nullptr, 0);
        // 13 bytes are fewer than one record takes, the same size RXHWMCAGET offers in its first
        // call.
        EXPECT_TRUE(kvn::rxhmc::ReadAnswer(trace, chain.bytes, 13).empty());
    }
}
