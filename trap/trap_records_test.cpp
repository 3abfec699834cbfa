// Trap records: the copy and clamps of CTrap::Init, trap handles, the
// message-trap history and ::CopyWstr.
#include "trap/trap_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

using namespace traptest;

namespace {

// One row of the clamp table: set changes a plain request, field reads the member under test from
// the trap built from it, and expected is that member's value after Init.
struct ClampCase {
    const char* name;
    int32_t type;
    std::function<void(CTrapRequest&)> set;
    std::function<int32_t(const CTrap&)> field;
    int32_t expected;
};

} // namespace

TEST(TrapInit, ClampsRowColumnAndLineModeNumbersOnly)
{
    auto returnLength = [](const CTrap& t) { return t.m_nReturnLength; };
    auto beginCol1 = [](const CTrap& t) { return t.m_nBeginCol1; };
    auto beginCol2 = [](const CTrap& t) { return t.m_nBeginCol2; };
    auto returnCol = [](const CTrap& t) { return t.m_nReturnCol; };
    auto returnRow = [](const CTrap& t) { return t.m_nReturnRow; };
    auto beginRow = [](const CTrap& t) { return t.m_nBeginRow; };
    auto scanLength = [](const CTrap& t) { return t.m_nScanLength; };
    // The cases with begin column 95 differ only in scan length, so they show that the clamp of
    // this column depends on m_nScanLength. The cases at the end expect out-of-range values to
    // come through unchanged for types whose clamps do not cover the field, so a scan rule that
    // reads them must check the range itself.
    const ClampCase cases[] = {
        {"return length 0 becomes 80", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nReturnLength = 0; }, returnLength, 80},
        {"return length 1000 becomes 480", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nReturnLength = 1000; },
         returnLength, 480},
        {"return length 200 stays", TRAP_LINEMODE, [](CTrapRequest& r) { r.m_nReturnLength = 200; }, returnLength, 200},
        {"begin column 95, scan length 1: 80", TRAP_ROWCOLUMN,
         [](CTrapRequest& r) { r.m_nBeginCol1 = 95; r.m_nScanLength = 1; }, beginCol1, 80},
        {"begin column 95, scan length 2: 0", TRAP_ROWCOLUMN,
         [](CTrapRequest& r) { r.m_nBeginCol1 = 95; r.m_nScanLength = 2; }, beginCol1, 0},
        {"begin column 95, scan length 0: stays", TRAP_ROWCOLUMN,
         [](CTrapRequest& r) { r.m_nBeginCol1 = 95; r.m_nScanLength = 0; }, beginCol1, 95},
        {"begin column -4 becomes 0", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nBeginCol1 = -4; }, beginCol1, 0},
        {"return column 80 becomes 79", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nReturnCol = 80; }, returnCol, 79},
        {"return column -3 becomes 0", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nReturnCol = -3; }, returnCol, 0},
        {"return row 44 becomes 43", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nReturnRow = 44; }, returnRow, 43},
        {"begin row 50 becomes 43", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nBeginRow = 50; }, beginRow, 43},
        {"begin row -1 becomes 0", TRAP_LINEMODE, [](CTrapRequest& r) { r.m_nBeginRow = -1; }, beginRow, 0},
        {"scan length 7 becomes 4", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nScanLength = 7; }, scanLength, 4},
        {"line-mode begin column 2 of 95 becomes 80", TRAP_LINEMODE, [](CTrapRequest& r) { r.m_nBeginCol2 = 95; },
         beginCol2, 80},
        {"row/column trap keeps begin column 2", TRAP_ROWCOLUMN, [](CTrapRequest& r) { r.m_nBeginCol2 = 95; },
         beginCol2, 95},
        {"full-screen trap keeps return length 0", TRAP_FULLSCREEN, [](CTrapRequest& r) { r.m_nReturnLength = 0; },
         returnLength, 0},
        {"full-screen trap keeps return column 200", TRAP_FULLSCREEN, [](CTrapRequest& r) { r.m_nReturnCol = 200; },
         returnCol, 200},
        {"message trap keeps begin row -1", TRAP_MESSAGE, [](CTrapRequest& r) { r.m_nBeginRow = -1; }, beginRow, -1},
    };
    // A fresh request and trap for each case keep one case's values out of the next.
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = Request(c.type, "X");
        c.set(*request);
        CTrap trap;
        // A failed Init ends the whole test, while a wrong value below only marks its case and
        // lets the loop go on.
        ASSERT_TRUE(trap.Init(*request));
        EXPECT_EQ(c.field(trap), c.expected);
    }
}

TEST(TrapInit, CopiesTheRequestAndMarksItsType)
{
    auto request = Request(TRAP_LINEMODE, "KEY1");
    request->m_wcTriggerText2 = MakeWideText(u"KEY2");
    request->m_wcExtraText = MakeWideText(u"start.rex");
    request->m_wHint1 = 5;
    request->m_wHint2 = 30000;
    request->m_nSearchStop = 1500;
    request->m_nA2TrapIndex = 3;
    request->m_bDisableAfterFire = 1;
    CTrap trap;
    ASSERT_TRUE(trap.Init(*request));
    request.reset(); // the trap keeps copies of its own
    EXPECT_EQ(Narrow(trap.m_wcTriggerText1.get()), "KEY1");
    EXPECT_EQ(Narrow(trap.m_wcTriggerText2.get()), "KEY2");
    EXPECT_EQ(trap.m_wHint1, 5);
    EXPECT_EQ(trap.m_wHint2, 30000);
    // The requested stop is looked up in m_nOrigSearchStop, because CTrapScanner::FitSearchStop
    // may shorten m_nSearchStop to the screen and restores it from this field.
    EXPECT_EQ(trap.m_nOrigSearchStop, 1500);
    EXPECT_EQ(trap.m_nA2TrapIndex, 3);
    EXPECT_EQ(trap.m_bDisableAfterFire, 1);
    EXPECT_EQ(trap.m_bEnabled, 1);
    EXPECT_EQ(trap.m_nFired, 0);
    // A line-mode trap carries the row/column mark too, so m_bRowColumnTrap alone does not tell
    // the two types apart.
    EXPECT_TRUE(trap.m_bLineModeTrap && trap.m_bRowColumnTrap && !trap.m_bWtorTrap);

    CTrap wtor;
    ASSERT_TRUE(wtor.Init(*Request(TRAP_WTOR)));
    EXPECT_EQ(wtor.m_wcTriggerText1, nullptr); // a missing text stays missing
    EXPECT_TRUE(wtor.m_bWtorTrap && !wtor.m_bRowColumnTrap && !wtor.m_bLineModeTrap);
}

TEST(TrapRequest, HandlesFollowOneAnotherAcrossThreads)
{
    CTrapRequest first;
    CTrapRequest second;
    // Holds only if no other thread builds a request between these two.
    EXPECT_EQ(second.m_hTrap, first.m_hTrap + 1);
    EXPECT_EQ(first.m_nA2TrapIndex, -1);
    EXPECT_EQ(first.m_pRequestor, nullptr);

    // Requests built on several threads at once never share a handle.
    std::vector<int32_t> handles[4];
    // Each thread appends to its own list, so the lists need no lock; they are read only after the
    // joins.
    std::vector<std::thread> threads;
    for (auto& list : handles)
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i)
                list.push_back(CTrapRequest().m_hTrap);
        });
    for (auto& t : threads)
        t.join();
    std::set<int32_t> all;
    for (const auto& list : handles)
        all.insert(list.begin(), list.end());
    // Four threads with 500 requests each make 2000 handles. The set drops repeats, so a single
    // shared handle would leave 1999.
    EXPECT_EQ(all.size(), 2000u);
    // A std::set is ordered, so its first element is the smallest of the new handles.
    EXPECT_GT(*all.begin(), second.m_hTrap);
}

TEST(TrapHistory, KeepsTheNewestKeysUpToItsDepth)
{
    // The last argument is the depth: with 3, adding D drops A, and the list runs from newest to
    // oldest.
    CTrapHistory history(7, 1, TRAP_MESSAGE, 3);
    for (const char16_t* key : {u"A", u"B", u"C", u"D"})
        EXPECT_FALSE(history.OpenKey(key));
    EXPECT_EQ(history.Keys(), (std::list<std::u16string>{u"D", u"C", u"B"}));
    // A known key gives true and keeps its place. The next new key, A, therefore pushes out B and
    // leaves A, D, C; had C moved to the front, the order would be A, C, D.
    EXPECT_TRUE(history.OpenKey(u"C"));
    EXPECT_FALSE(history.OpenKey(u"A")); // pushed out, so new again
    EXPECT_EQ(history.Keys(), (std::list<std::u16string>{u"A", u"D", u"C"}));
    EXPECT_FALSE(history.OpenKey(u"a")) << "keys compare exactly";
    // The key a has just pushed out C, so D is still held at this point. That D counts as new
    // below is therefore due to Flush.
    history.Flush();
    EXPECT_EQ(history.m_nFoundKeys, 0);
    EXPECT_FALSE(history.OpenKey(u"D"));
}

TEST(CopyWstr, CopiesAndKeepsNull)
{
    EXPECT_EQ(CopyWstr(nullptr), nullptr);
    const char16_t text[] = u"SYS1 \u00e9";
    // The copy is an array owned by the caller, released here with delete[].
    std::unique_ptr<char16_t[]> copy(CopyWstr(text));
    ASSERT_NE(copy.get(), text);
    EXPECT_EQ(std::u16string(copy.get()), std::u16string(text));
    // SYS1, the blank and U+00E9 as one UTF-16 unit make 6; the ending 0 is not counted.
    EXPECT_EQ(WstrLen(copy.get()), 6u);
}
