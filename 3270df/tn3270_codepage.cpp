/*
 * Builds a pair of 256-byte tables between an EBCDIC page and a machine page by matching both
 * through Unicode. The matches are filled in first and a set of fixed rules then overwrites some
 * entries, so the rules have the last word. A zero entry stands for a character with no
 * counterpart. Graphic characters take a separate path through a small list of their own and do
 * not use these tables.
 */
#include "3270df/tn3270_codepage.h"

#include "3270df/codepage_data.inc"

#include <cstring>
#include <iterator>

namespace kvn::tn3270 {

namespace {

constexpr uint16_t kNoChar = 0xFFFF;
constexpr int kPage1252 = 1252;
constexpr int kPage437 = 437;
constexpr int kPage850 = 850;
constexpr int kCcsid37 = 37;
constexpr int kCcsid500 = 500;
constexpr uint8_t kDup = 0x1C;
constexpr uint8_t kFieldMark = 0x1E;

int IndexOf(const int* pages, size_t count, int page)
{
    for (size_t i = 0; i < count; ++i)
        if (pages[i] == page)
            return static_cast<int>(i);
    return -1;
}

// The byte of a page that holds a Unicode character, -1 when none does.
int ByteOf(const uint16_t (&page)[256], uint16_t unicode)
{
    // Without this test, an undefined position on one page would match an undefined one on the
    // other.
    if (unicode == kNoChar)
        return -1;
    // When a character occurs twice on a page, the lowest byte wins.
    for (int b = 0; b < 256; ++b)
        if (page[b] == unicode)
            return b;
    return -1;
}

// Must run after the Unicode matches are in place. Within it, ranges are cleared before their
// exceptions are written back, so the order of the steps matters.
void ApplyRules(int ccsid, int machinePage, uint8_t (&e2a)[256], uint8_t (&a2e)[256])
{
    const bool is1252 = machinePage == kPage1252;
    const bool is437 = machinePage == kPage437;
    // 1: controls are nulls, except DUP, FIELD MARK and the host's SUB.
    for (int b = 0x01; b <= 0x3F; ++b)
        e2a[b] = 0;
    for (int b = 0x01; b <= 0x1F; ++b)
        a2e[b] = 0;
    a2e[0x7F] = 0;
    // These entries were just zeroed by the loops above and have to be restored after them.
    e2a[kDup] = kDup;
    e2a[kFieldMark] = kFieldMark;
    a2e[kDup] = kDup;
    a2e[kFieldMark] = kFieldMark;
    e2a[0x3F] = is437 ? 0xF9 : 0x95;
    // 2: both host blanks are the blank.
    e2a[0x40] = 0x20;
    e2a[0x41] = 0x20;
    a2e[0x20] = 0x40;
    // 3
    e2a[0xE1] = 0;
    e2a[0xFF] = 0;
    // 4: small y with diaeresis and the no-break space.
    a2e[is1252 ? 0xFF : 0x98] = 0xFF;
    // On 1252 the small y is 0xFF itself, so 0xA0 is the entry to clear. On the other pages it is
    // 0x98, which leaves 0xFF to become the EBCDIC blank 0x40 on 437 and 0 elsewhere.
    if (is1252)
        a2e[0xA0] = 0;
    else
        a2e[0xFF] = is437 ? 0x40 : 0;
    // 5
    e2a[0x9D] = is1252 ? 0xE7 : (is437 ? ',' : 0x87);
    e2a[0xBE] = '\'';
    // 6
    if (ccsid == kCcsid500) {
        e2a[0xBB] = ']';
        e2a[0xBC] = '|';
        a2e[static_cast<uint8_t>('|')] = 0xBC;
    }
}

} // namespace

bool IsSupportedEbcdicPage(int ccsid)
{
    return IndexOf(kEbcdicPages, std::size(kEbcdicPages), ccsid) >= 0;
}

bool IsSupportedMachinePage(int page)
{
    return IndexOf(kMachinePages, std::size(kMachinePages), page) >= 0;
}

CodePageResult BuildTranslationTables(int ebcdicPage, int machinePage, uint8_t (&ebcdicToAcp)[256],
                                      uint8_t (&acpToEbcdic)[256])
{
    // Cleared before the first check, so an unsupported machine page leaves both tables zero.
    std::memset(ebcdicToAcp, 0, sizeof ebcdicToAcp);
    std::memset(acpToEbcdic, 0, sizeof acpToEbcdic);
    int m = IndexOf(kMachinePages, std::size(kMachinePages), machinePage);
    if (m < 0)
        return CodePageResult::UnsupportedMachine;
    CodePageResult result = CodePageResult::Ok;
    int e = IndexOf(kEbcdicPages, std::size(kEbcdicPages), ebcdicPage);
    if (e < 0) {
        // An unknown EBCDIC page still yields usable tables, built from page 37, and the result
        // tells the caller of the substitution.
        e = IndexOf(kEbcdicPages, std::size(kEbcdicPages), kCcsid37);
        result = CodePageResult::UnsupportedEbcdic;
    }
    const uint16_t(&host)[256] = kEbcdicUnicode[e];
    const uint16_t(&machine)[256] = kMachineUnicode[m];
    // 7: a character the other page lacks stays 0.
    for (int b = 0; b < 256; ++b) {
        // The same b serves twice, first as a host byte and then as a machine byte. For the letter
        // A, host 0xC1 finds 0x41 and machine 0x41 finds 0xC1.
        int a = ByteOf(machine, host[b]);
        if (a >= 0)
            ebcdicToAcp[b] = static_cast<uint8_t>(a);
        int x = ByteOf(host, machine[b]);
        if (x >= 0)
            acpToEbcdic[b] = static_cast<uint8_t>(x);
    }
    // Passes the page actually used, so after a fallback the rules for 37 apply and not those of
    // the page asked for.
    ApplyRules(kEbcdicPages[e], machinePage, ebcdicToAcp, acpToEbcdic);
    return result;
}

// Byte 0xC4 gives 0xC0 on 437 and 850 and '+' on 1252. A byte not listed, or another machine page,
// gives a blank.
uint8_t ConvertGraphic(uint8_t byte, int machinePage)
{
    struct Graphic {
        uint8_t byte;
        uint8_t box;   // 437 and 850
        uint8_t ascii; // 1252
    };
    static constexpr Graphic kGraphics[] = {
        {0x85, 0xB3, '|'}, {0xA2, 0xC4, '-'}, {0xC4, 0xC0, '+'}, {0xC5, 0xDA, '+'},
        {0xC6, 0xC3, '+'}, {0xC7, 0xC1, '-'}, {0xD3, 0xC5, '+'}, {0xD4, 0xD9, '+'},
        {0xD5, 0xBF, '+'}, {0xD6, 0xB4, '+'}, {0xD7, 0xC2, '-'},
    };
    const bool box = machinePage == kPage437 || machinePage == kPage850;
    if (!box && machinePage != kPage1252)
        return ' ';
    for (const Graphic& g : kGraphics)
        if (g.byte == byte)
            return box ? g.box : g.ascii;
    return ' ';
}

} // namespace kvn::tn3270
