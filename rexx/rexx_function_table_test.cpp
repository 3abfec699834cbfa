/*
 * Checks the function table against its declared size, order and naming rules, then the walk that
 * feeds it to the interpreter bridge. The walk is given a recording function instead of a real
 * registrar, and what it records is compared with the table entry by entry. The last test calls
 * the handlers directly through the table and expects REXX_INCORRECT_CALL from all but three named
 * ones.
 */
#include "rexx/rexx_function_table.h"

#include "rexx/rexx_conventions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(RexxFunctionTable, HoldsEveryNameOnceInRegistrationOrder)
{
    const auto table = RexxFunctionTable();
    ASSERT_EQ(table.size(), REXX_FUNCTION_COUNT);
    std::set<std::string> names;
    std::set<const void*> handlers;
    for (const RexxFunctionEntry& entry : table) {
        SCOPED_TRACE(entry.name);
        const std::string name = entry.name;
        EXPECT_EQ(name.rfind("KVN_", 0), 0u);
        for (char c : name)
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        EXPECT_TRUE(names.insert(name).second);
        ASSERT_NE(entry.handler, nullptr);
        // Two names sharing one handler would fail here, which catches a copied table row with
        // only its name changed.
        EXPECT_TRUE(handlers.insert(reinterpret_cast<const void*>(entry.handler)).second);
    }
    // Where the families meet.
    const std::pair<size_t, const char*> positions[] = {
        {1, "KVN_SELECT"},      {12, "KVN_SCREEN_WAIT"}, {13, "KVN_SET_TRAP"},
        {22, "KVN_GET_LINE"},   {24, "KVN_ANSI"},        {34, "KVN_LOCK"},
        {36, "KVN_CRASH"},      {37, "KVN_LOG"},         {50, "KVN_COMBREAK"},
        {71, "KVN_VOICEANSWER"}, {84, "KVN_SEND_MESSAGE"}, {88, "KVN_GETENV"},
        {91, "KVN_USER_SETPSW"}, {96, "KVN_SHRALLOC"},    {101, "KVN_PEER_OPEN"},
        {108, "KVN_RXQUEUE_GET"}, {115, "KVN_TELNET_OPEN"}, {120, "KVN_ALARM_CONFIG"},
        {129, "KVN_ALARM_PARSE"},
    };
    // Positions count from 1, so order 129 is table[128], the last entry.
    for (const auto& [order, name] : positions)
        EXPECT_STREQ(table[order - 1].name, name) << "order " << order;
}

// The registrar is a plain function pointer and cannot carry state, so the calls are collected in
// a global that the test clears first.
std::vector<std::pair<std::string, RexxFunctionHandler*>> g_seen;

int Record(const char* name, RexxFunctionHandler* handler)
{
    g_seen.emplace_back(name, handler);
    return 30; // a failed single call does not stop the walk
}

TEST(RexxFunctionTable, WalkCallsTheBridgeOncePerEntryInOrder)
{
    g_seen.clear();
    EXPECT_TRUE(RegisterDeregisterRexxApi(Record));
    const auto table = RexxFunctionTable();
    ASSERT_EQ(g_seen.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(g_seen[i].first, table[i].name);
        EXPECT_EQ(g_seen[i].second, table[i].handler);
    }
    EXPECT_FALSE(RegisterDeregisterRexxApi(nullptr));
}

TEST(RexxFunctionTable, FunctionsNotBuiltRefuseEveryCall)
{
    // Built functions that answer a call with one argument.
    const std::set<std::string> answering = {"KVN_ALARM_CONFIG", "KVN_ALARM_UNLOAD", "KVN_GET_GMT"};
    char buffer[256];
    RXSTRING arg{1, const_cast<char*>("1")};
    for (const RexxFunctionEntry& entry : RexxFunctionTable()) {
        SCOPED_TRACE(entry.name);
        if (answering.count(entry.name))
            continue;
        // A handler may change the length or pointer in the result, so each call gets a fresh one
        // over the same buffer.
        RXSTRING result{sizeof buffer, buffer};
        EXPECT_EQ(entry.handler(entry.name, 1, &arg, "SESSION", &result), REXX_INCORRECT_CALL);
    }
}

} // namespace
