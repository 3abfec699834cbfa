/*
 * Checks the macro compiler against real macro maps, then the map factory and its name lists, and
 * finally the defaults and copying of both configuration classes. MapFor gives the tests an
 * initialised map for a session type. The expected values pin the key codes: common names run from
 * 0xE300 to 0xE320 and the Tandem names from 0xE380 to 0xE382, so a change to either table shows
 * up here.
 */
#include "config/macro_cfg.h"
#include "config/macro_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<CMacroMap> MapFor(uint32_t sessionType)
{
    std::unique_ptr<CMacroMap> map = CMacroMap::Create(sessionType);
    // Create returns null for a type without a map of its own, such as VT220, and the common map
    // then stands in.
    if (!map)
        map = std::make_unique<CMacroMapCommon>();
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(map->Init());
    return map;
}

TEST(MacroCompile, EdgeTable)
{
    // Each row gives a text, the keys left in the vector and the result. The invalid rows show the
    // two kinds of error: "~[BAD]A" skips the name and still yields 0x41 for the A, while "A~[CR"
    // stops at the open name and keeps only the 0x41 gathered before it.
    struct Case {
        const char* name;
        uint32_t sessionType;
        std::string text;
        std::vector<uint32_t> keys;
        bool valid;
    } cases[] = {
        {"plain letters", HOST_TYPE_VT220, "ABC", {0x41, 0x42, 0x43}, true},
        {"empty text", HOST_TYPE_VT220, "", {}, true},
        {"8-bit character", HOST_TYPE_VT220, "\xE9", {0xE9}, true},
        {"escaped escape", HOST_TYPE_VT220, "~~", {0x7E}, true},
        {"named key", HOST_TYPE_VT220, "~[CR]", {0xE30D}, true},
        {"named key then letter", HOST_TYPE_VT220, "~[ESC]x", {0xE31B, 0x78}, true},
        {"first and last names", HOST_TYPE_VT220, "~[NUL]~[DEL]", {0xE300, 0xE320}, true},
        {"blank inside a name", HOST_TYPE_VT220, "~[LF (10)]", {0xE30A}, true},
        {"name end outside a name", HOST_TYPE_VT220, "~[CR]]", {0xE30D, 0x5D}, true},
        {"names are case-sensitive", HOST_TYPE_VT220, "~[cr]", {}, false},
        {"blanks count", HOST_TYPE_VT220, "~[ CR]", {}, false},
        {"empty name", HOST_TYPE_VT220, "~[]", {}, false},
        {"unknown escape", HOST_TYPE_VT220, "~x", {}, false},
        {"scan goes on after a bad escape", HOST_TYPE_VT220, "~xA", {0x41}, false},
        {"lone escape at the end", HOST_TYPE_VT220, "A~", {0x41}, false},
        {"name start at the end", HOST_TYPE_VT220, "A~[", {0x41}, false},
        {"unterminated name", HOST_TYPE_VT220, "A~[CR", {0x41}, false},
        {"unknown name, scan goes on", HOST_TYPE_VT220, "~[BAD]A", {0x41}, false},
        {"Tandem name", HOST_TYPE_TANDEM_6530, "~[Turnaround]", {0xE382}, true},
        {"Tandem names with blanks", HOST_TYPE_TANDEM_6530, "~[Current Page]~[Cursor Position]",
         {0xE380, 0xE381}, true},
        {"common name through the Tandem sub-map", HOST_TYPE_TANDEM_6530, "~[DEL]", {0xE320}, true},
        {"Tandem name on a common map", HOST_TYPE_VT220, "~[Turnaround]", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = MapFor(c.sessionType);
        // The old value would survive in rows that expect no keys, such as the empty text, if the
        // compiler did not clear the vector.
        std::vector<uint32_t> keys = {0xDEAD};   // emptied first
        EXPECT_EQ(CCompiledMacroCfg::CompileMacro(c.text, keys, *map), c.valid);
        // Keys are compared for invalid rows too, since callers can see what was gathered around
        // an error.
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(MacroMap, CreateAndNameLists)
{
    for (uint32_t type = 0; type <= 30; ++type) {
        SCOPED_TRACE(type);
        auto map = CMacroMap::Create(type);
        // The cast checks the class of the map as well as its presence, because it also gives null
        // for a map of another class.
        if (type == HOST_TYPE_TANDEM_6530)
            EXPECT_NE(dynamic_cast<CMacroMapTandem*>(map.get()), nullptr);
        else
            EXPECT_EQ(map, nullptr);
    }

    // The base class has no names of its own, so both Init and a lookup fail.
    CMacroMap plain;
    EXPECT_FALSE(plain.Init());
    uint16_t acp = 0;
    EXPECT_FALSE(plain.StringToAcp("CR", acp));

    // The old entry proves that the list is replaced, not extended; the later calls that reuse
    // this vector rely on that.
    std::vector<std::string> names = {"stale"};
    auto tandem = MapFor(HOST_TYPE_TANDEM_6530);
    ASSERT_TRUE(tandem->GetMacroStrings(names));
    // Only the map's own names are listed, although a lookup also reaches common names such as
    // DEL, as the compile table shows.
    EXPECT_EQ(names, (std::vector<std::string>{"Current Page", "Cursor Position", "Turnaround"}));

    auto common = MapFor(HOST_TYPE_VT220);
    ASSERT_TRUE(common->GetMacroStrings(names));
    // Stops the test here on a wrong size, since the lines below index the vector. Places 0 to 32
    // make 33 names, and the last, DEL, gets 0xE300 + 32 = 0xE320.
    ASSERT_EQ(names.size(), 33u);
    EXPECT_EQ(names.front(), "NUL");
    EXPECT_EQ(names[10], "LF (10)");
    EXPECT_EQ(names[12], "LF (12)");
    EXPECT_EQ(names.back(), "DEL");
    // Every common name maps to 0xE300 plus its place in the table.
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(common->StringToAcp(names[i], acp)) << names[i];
        EXPECT_EQ(acp, 0xE300 + i) << names[i];
    }
    // Init again rebuilds rather than appends.
    ASSERT_TRUE(common->Init());
    common->GetMacroStrings(names);
    // An Init that appended would give 66 names.
    EXPECT_EQ(names.size(), 33u);
}

TEST(MacroCfg, DefaultsAndCopy)
{
    CMacroCfg fresh;
    EXPECT_EQ(fresh.m_nVersion, 1u);
    EXPECT_EQ(fresh.m_eSessionType, static_cast<uint32_t>(HOST_TYPE_NONE));
    // Must hold before element 23, the macro of F24, is read.
    ASSERT_EQ(fresh.m_arrMacros.size(), 24u);
    EXPECT_TRUE(fresh.m_arrMacros[23].empty());

    CMacroCfg source;
    source.m_strName = "TANDEM";
    source.m_strDescription = "keys";
    source.m_eSessionType = HOST_TYPE_TANDEM_6530;
    // Two entries instead of 24 show that copying does not pad the array.
    source.m_arrMacros = {"~[Turnaround]", "B"};
    fresh.Assign(source);
    EXPECT_EQ(fresh.m_strName, "TANDEM");
    EXPECT_EQ(fresh.m_strDescription, "keys");
    EXPECT_EQ(fresh.m_eSessionType, static_cast<uint32_t>(HOST_TYPE_TANDEM_6530));
    EXPECT_EQ(fresh.m_arrMacros, source.m_arrMacros);   // takes the other's size
}

TEST(CompiledMacroCfg, CopyNeverShares)
{
    CCompiledMacroCfg a;
    a.m_arrCompiled = {{0x41}, {0xE30D, 0x42}};
    CCompiledMacroCfg b;
    // The target starts with more macros than the source, so any left over after the copy would
    // show.
    b.m_arrCompiled = {{1}, {2}, {3}};
    b.Copy(a);
    EXPECT_EQ(b.m_arrCompiled, a.m_arrCompiled);
    // Changing the copy and then reading the source proves that the inner vectors are separate
    // too.
    b.m_arrCompiled[0][0] = 0x43;
    EXPECT_EQ(a.m_arrCompiled[0][0], 0x41u);
    EXPECT_TRUE(b.RemoveAllPFKMacros());
    EXPECT_TRUE(b.m_arrCompiled.empty());
}

} // namespace
