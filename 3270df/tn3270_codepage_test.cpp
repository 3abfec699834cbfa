/*
 * Checks the translation tables byte by byte against iconv for 11 host pages paired with 3 machine
 * pages. The expected value is what HostRule or MachineRule returns for the byte and, when that is
 * empty, the answer of Converter. The two rule functions restate where the tables depart from
 * iconv, so a changed rule in the tables needs the same change here. The remaining tests pin
 * single characters, the results for unsupported pages and the graphic characters.
 */
#include "3270df/tn3270_codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iconv.h>
#include <optional>
#include <string>

using namespace kvn::tn3270;

namespace {

struct Page {
    int number;
    const char* iconvName;
};

constexpr Page kHostPages[] = {
    {37, "IBM037"},   {273, "IBM273"}, {274, "IBM274"}, {277, "IBM277"}, {278, "IBM278"}, {280, "IBM280"},
    {284, "IBM284"}, {285, "IBM285"}, {297, "IBM297"}, {500, "IBM500"}, {871, "IBM871"},
};
constexpr Page kMachinePages[] = {{1252, "CP1252"}, {437, "IBM437"}, {850, "IBM850"}};

// One byte from one page to the other straight through iconv; 0 when the
// other page lacks the character.
class Converter {
public:
    // iconv_open takes the target page first, the reverse of this constructor's order.
    Converter(const char* from, const char* to) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        // A failed iconv_open leaves no descriptor to close, and the destructor still runs when
        // the ASSERT on Ok() ends the test.
        if (Ok())
            iconv_close(m_cd);
    }
    bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    uint8_t operator()(uint8_t byte)
    {
        char in[1] = {static_cast<char>(byte)};
        char out[8] = {};
        char* ip = in;
        char* op = out;
        size_t il = 1;
        size_t ol = sizeof out;
        size_t r = iconv(m_cd, &ip, &il, &op, &ol);
        // Puts the descriptor back into its initial state, so a byte that failed cannot influence
        // the next one.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        // iconv lowers ol by what it wrote, so sizeof out - ol is the output length. An error or a
        // length other than 1 becomes 0, as the tables have it for a character without a
        // counterpart.
        return (r == static_cast<size_t>(-1) || sizeof out - ol != 1) ? 0 : static_cast<uint8_t>(out[0]);
    }

private:
    iconv_t m_cd;
};

// Where the emulator's tables differ from the published mappings, by rule.
std::optional<uint8_t> HostRule(int ccsid, int page, uint8_t b)
{
    // These two bytes and 0x3F lie inside the range tested further down, so they must be picked
    // out before it.
    if (b == 0x1C || b == 0x1E)
        return b;
    if (b == 0x3F)
        return page == 437 ? 0xF9 : 0x95;
    // Byte 0x00 is left out of the range and falls through to iconv.
    if (b >= 0x01 && b <= 0x3F)
        return 0;
    if (b == 0x40 || b == 0x41)
        return 0x20;
    if (b == 0xE1 || b == 0xFF)
        return 0;
    // This rule holds for every host page, unlike the two for CCSID 500 below.
    if (b == 0x9D)
        return page == 1252 ? 0xE7 : (page == 437 ? ',' : 0x87);
    if (b == 0xBE)
        return '\'';
    if (ccsid == 500 && b == 0xBB)
        return ']';
    if (ccsid == 500 && b == 0xBC)
        return '|';
    // Empty means that iconv decides; a returned 0 is itself a rule, which is why the type is
    // optional.
    return std::nullopt;
}

// Not a mirror of HostRule: host bytes 0x40 and 0x41 both become 0x20, but 0x20 goes back to 0x40
// alone.
std::optional<uint8_t> MachineRule(int ccsid, int page, uint8_t b)
{
    if (b == 0x1C || b == 0x1E)
        return b;
    if ((b >= 0x01 && b <= 0x1F) || b == 0x7F)
        return 0;
    if (b == 0x20)
        return 0x40;
    // Byte 0xFF is the small y with diaeresis in 1252 but the no-break space in 437 and 850, so
    // both codes depend on the page.
    const uint8_t smallYDiaeresis = page == 1252 ? 0xFF : 0x98;
    const uint8_t noBreakSpace = page == 1252 ? 0xA0 : 0xFF;
    if (b == smallYDiaeresis)
        return 0xFF;
    if (b == noBreakSpace)
        return page == 437 ? 0x40 : 0;
    if (ccsid == 500 && b == '|')
        return 0xBC;
    return std::nullopt;
}

TEST(CodePages, EveryEntryIsIconvsOrARule)
{
    for (const Page& host : kHostPages) {
        for (const Page& machine : kMachinePages) {
            SCOPED_TRACE(std::to_string(host.number) + " with " + std::to_string(machine.number));
            Converter toMachine(host.iconvName, machine.iconvName);
            Converter toHost(machine.iconvName, host.iconvName);
            // Ends the whole test, so an iconv without one of these names fails it instead of
            // skipping the pair.
            ASSERT_TRUE(toMachine.Ok() && toHost.Ok());
            uint8_t e2a[256];
            uint8_t a2e[256];
            ASSERT_EQ(BuildTranslationTables(host.number, machine.number, e2a, a2e), CodePageResult::Ok);
            int differences = 0;
            for (int b = 0; b < 256; ++b) {
                const uint8_t byte = static_cast<uint8_t>(b);
                auto rule = HostRule(host.number, machine.number, byte);
                uint8_t published = toMachine(byte);
                // The optional is tested for presence, so a rule that yields 0 still overrides
                // iconv.
                ASSERT_EQ(e2a[b], rule ? *rule : published) << "host byte " << b;
                rule = MachineRule(host.number, machine.number, byte);
                published = toHost(byte);
                ASSERT_EQ(a2e[b], rule ? *rule : published) << "machine byte " << b;
                differences += (e2a[b] != toMachine(byte)) + (a2e[b] != toHost(byte));
            }
            EXPECT_GT(differences, 0); // the rules did apply
        }
    }
}

TEST(CodePages, KnownCharacters)
{
    uint8_t e2a[256];
    uint8_t a2e[256];
    ASSERT_EQ(BuildTranslationTables(37, 1252, e2a, a2e), CodePageResult::Ok);
    EXPECT_EQ(e2a[0xC1], 'A');
    EXPECT_EQ(e2a[0x4A], 0xA2); // cent sign
    EXPECT_EQ(e2a[0x5F], 0xAC); // not sign
    EXPECT_EQ(a2e['A'], 0xC1);
    EXPECT_EQ(a2e[' '], 0x40);
    EXPECT_EQ(a2e[0xFF], 0xFF); // small y with diaeresis
    // DUP written by the host comes back as DUP.
    EXPECT_EQ(e2a[0x1C], 0x1C);
    EXPECT_EQ(a2e[e2a[0x1C]], 0x1C);
    EXPECT_EQ(a2e[e2a[0x1E]], 0x1E);

    ASSERT_EQ(BuildTranslationTables(273, 1252, e2a, a2e), CodePageResult::Ok);
    EXPECT_EQ(e2a[0x4A], 0xC4); // A with diaeresis
    EXPECT_EQ(a2e[0xC4], 0x4A);

    ASSERT_EQ(BuildTranslationTables(500, 437, e2a, a2e), CodePageResult::Ok);
    EXPECT_EQ(e2a[0xBB], ']');
    EXPECT_EQ(a2e['|'], 0xBC);
    EXPECT_EQ(a2e[0xFF], 0x40); // 437's no-break space
}

TEST(CodePages, UnsupportedPages)
{
    uint8_t e2a[256];
    uint8_t a2e[256];
    uint8_t e2a37[256];
    uint8_t a2e37[256];
    ASSERT_EQ(BuildTranslationTables(37, 850, e2a37, a2e37), CodePageResult::Ok);
    // The last two are real EBCDIC pages outside the supported set. The tables must then equal
    // those built for 37 with the same machine page.
    for (int ccsid : {-1, 0, 1047, 1140}) {
        SCOPED_TRACE(ccsid);
        EXPECT_FALSE(IsSupportedEbcdicPage(ccsid));
        EXPECT_EQ(BuildTranslationTables(ccsid, 850, e2a, a2e), CodePageResult::UnsupportedEbcdic);
        EXPECT_EQ(std::memcmp(e2a, e2a37, 256), 0);
        EXPECT_EQ(std::memcmp(a2e, a2e37, 256), 0);
    }
    for (int page : {0, 1250, 932, 65001}) {
        SCOPED_TRACE(page);
        // The filler makes sure that the zeros checked below were written by the call.
        std::memset(e2a, 0x55, sizeof e2a);
        std::memset(a2e, 0x55, sizeof a2e);
        EXPECT_FALSE(IsSupportedMachinePage(page));
        EXPECT_EQ(BuildTranslationTables(37, page, e2a, a2e), CodePageResult::UnsupportedMachine);
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(e2a[b], 0);
            ASSERT_EQ(a2e[b], 0);
        }
    }
}

TEST(CodePages, GraphicCharacters)
{
    struct Case {
        uint8_t byte;
        int page;
        uint8_t expected;
    };
    // One byte varies with the page: 0x85 is 0xB3 in 437 and 850, '|' in 1252 and a blank in 1250.
    // 0xC1 gives a blank even under 437.
    const Case cases[] = {
        {0x85, 437, 0xB3}, {0x85, 850, 0xB3}, {0x85, 1252, '|'}, {0xA2, 437, 0xC4}, {0xA2, 1252, '-'},
        {0xC5, 850, 0xDA}, {0xC5, 1252, '+'}, {0xD5, 437, 0xBF}, {0xD7, 1252, '-'}, {0xD7, 850, 0xC2},
        {0xC1, 437, ' '},  {0x00, 1252, ' '}, {0x85, 1250, ' '}, {0xA2, 0, ' '},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.byte) + " in " + std::to_string(c.page));
        EXPECT_EQ(ConvertGraphic(c.byte, c.page), c.expected);
    }
}

} // namespace
