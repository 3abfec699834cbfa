// The simulated console's script: parsing, and the record chain it lays out.
#include "sim/hmc/hmc_scenario.h"
#include "sim/hmc/hwmca_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kvn::hmcsim;

namespace {

// The chain at the start of buffer, as (type, bytes of the given length).
std::vector<std::pair<uint32_t, std::string>> Walk(const unsigned char* buffer)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    // Follows pNext to the null that ends the chain, so the buffer must hold at least one record.
    // Each value is cut at ulLength, which leaves the terminating zero out; a null pData reads as
    // empty.
    for (auto* r = reinterpret_cast<const HwmcaDataType*>(buffer); r; r = r->pNext)
        out.emplace_back(r->ulType, r->pData ? std::string(static_cast<const char*>(r->pData), r->ulLength) : "");
    return out;
}

std::string Bytes32(uint32_t v)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

} // namespace

TEST(HmcScenario, ParsesEveryStatement)
{
    const char* text =
        "# a console\n"
        "initialize 0 socket 40 address 16909060\n"
        "terminate HWMCA_DE_TIMEOUT\n"
        "command 105\n"
        "build 9\n"
        "get 1.3.6.1.4.1.2.6.42.0.1.0 size 500\n"
        "  octets CON1 a\\x01b\\\\\n"
        "  integer -5\n"
        "get 1.3.6.1.4.1.2.6.42.1.1.23.0 rc HWMCA_DE_NO_SUCH_OBJECT\n"
        "event\n"
        "  null\n"
        "  sequence\n"
        "  address 3232235777\n"
        "  objectid 1.3.6\n"
        "  type 99 xyz\n"
        "event rc 19\n";
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario(text, s, error)) << error;
    EXPECT_EQ(s.initializeRc, 0);
    EXPECT_EQ(s.agentSocket, 40);
    // 16909060 is 1 * 16777216 + 2 * 65536 + 3 * 256 + 4, so each byte differs and a swapped order
    // would show.
    EXPECT_EQ(s.agentAddress, 0x01020304u);
    EXPECT_EQ(s.terminateRc, HWMCA_DE_TIMEOUT);
    EXPECT_EQ(s.commandRc, 105);
    EXPECT_EQ(s.buildRc, 9);
    ASSERT_EQ(s.gets.size(), 2u);
    const Answer& a = s.gets.at("1.3.6.1.4.1.2.6.42.0.1.0");
    EXPECT_EQ(a.size, 500u);
    ASSERT_EQ(a.records.size(), 2u);
    EXPECT_EQ(a.records[0].type, HWMCA_TYPE_OCTETSTRING);
    // The literal is split after \x01 because b is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(a.records[0].data, std::string("CON1 a\x01" "b\\"));
    EXPECT_EQ(a.records[1].type, HWMCA_TYPE_INTEGER);
    EXPECT_EQ(a.records[1].data, Bytes32(static_cast<uint32_t>(-5)));
    EXPECT_EQ(s.gets.at("1.3.6.1.4.1.2.6.42.1.1.23.0").rc, HWMCA_DE_NO_SUCH_OBJECT);
    ASSERT_EQ(s.events.size(), 2u);
    const std::vector<Record>& e = s.events[0].records;
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].type, HWMCA_TYPE_NULL);
    EXPECT_EQ(e[1].type, HWMCA_TYPE_SEQUENCE);
    EXPECT_EQ(e[2].type, HWMCA_TYPE_IPADDRESS);
    EXPECT_EQ(e[2].data, Bytes32(3232235777u));
    EXPECT_EQ(e[3].type, HWMCA_TYPE_OBJECTID);
    EXPECT_EQ(e[4].type, 99u);
    EXPECT_EQ(e[4].data, "xyz");
    // The script gives the plain number 19 here, so this also ties the named constant to that
    // value.
    EXPECT_EQ(s.events[1].rc, HWMCA_DE_TIMEOUT);
}

TEST(HmcScenario, RefusesFaultsByLine)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // Each script holds one fault and the exact message expected. The blank lines of the third
    // case prove that skipped lines are counted, and "bad statement" is the text used when no
    // parser gave a reason.
    const Case cases[] = {
        {"octets x\n", "line 1: unknown statement"},
        {"get 1.2\n  integer\n", "line 2: a number is missing"},
        {"\n\nget 1.2 size 99999999999\n", "line 3: a bad size"},
        {"event rc NOT_A_CODE\n", "line 1: a bad code"},
        {"event\n  octets \\q\n", "line 2: a bad escape"},
        {"initialize 0 port 3\n", "line 1: bad statement"},
        {"get\n", "line 1: bad statement"},
        {"event colour red\n", "line 1: unknown option"},
    };
    for (const Case& c : cases) {
        // Names the script in a failure message, since the cases share the same checks.
        SCOPED_TRACE(c.text);
        Scenario s;
        std::string error;
        EXPECT_FALSE(ParseScenario(c.text, s, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(HmcScenario, LaysRecordsOutAsOneChainInsideTheBuffer)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario("event size 600\n octets NAME\n integer 7\n null\n objectid 1.2.3\n address 1\n", s,
                              error))
        << error;
    const Answer& answer = s.events[0];
    const size_t laid = LayoutSize(answer.records);
    // The declared 600 wins because the five records need less: 148 bytes with a 24-byte header
    // aligned to 8.
    EXPECT_EQ(AnswerSize(answer), 600u);
    // Elements of the record type give the buffer the alignment LayOut needs. The division rounds
    // down, so the extra elements cover the remainder: 148 / 24 + 2 = 8 elements, or 192 bytes.
    std::vector<HwmcaDataType> storage(laid / sizeof(HwmcaDataType) + 2);
    auto* buffer = reinterpret_cast<unsigned char*>(storage.data());
    LayOut(answer.records, buffer);
    const auto chain = Walk(buffer);
    ASSERT_EQ(chain.size(), 5u);
    EXPECT_EQ(chain[0], std::make_pair(uint32_t(HWMCA_TYPE_OCTETSTRING), std::string("NAME")));
    EXPECT_EQ(chain[1], std::make_pair(uint32_t(HWMCA_TYPE_INTEGER), Bytes32(7)));
    EXPECT_EQ(chain[2], std::make_pair(uint32_t(HWMCA_TYPE_NULL), std::string()));
    EXPECT_EQ(chain[3], std::make_pair(uint32_t(HWMCA_TYPE_OBJECTID), std::string("1.2.3")));
    EXPECT_EQ(chain[4], std::make_pair(uint32_t(HWMCA_TYPE_IPADDRESS), Bytes32(1)));
    // Texts carry a terminating zero that their length does not count, and
    // every byte of the chain lies inside the laid-out size.
    for (auto* r = reinterpret_cast<const HwmcaDataType*>(buffer); r; r = r->pNext) {
        // r + 1 is the end of the record's header, so this checks the header itself, and the check
        // on pData below covers its bytes.
        EXPECT_LE(reinterpret_cast<const unsigned char*>(r + 1), buffer + laid);
        if (r->ulType == HWMCA_TYPE_OCTETSTRING) {
            EXPECT_EQ(static_cast<const char*>(r->pData)[r->ulLength], '\0');
        }
        if (r->pData) {
            EXPECT_LE(static_cast<const unsigned char*>(r->pData) + r->ulLength, buffer + laid);
        }
    }
    // An answer without records takes no room, in line with the rule that an answer of size 0
    // holds no record.
    EXPECT_EQ(LayoutSize({}), 0u);
}

TEST(HmcScenario, EscapesBytesForTheRecord)
{
    // The length 7 is given because the text has a zero inside, where a plain C string would end.
    // The blank stays as it is, while the zero, the backslash and 0xFF are escaped.
    EXPECT_EQ(EscapeBytes(std::string("ab c\0\\\xff", 7)), "ab c\\x00\\x5C\\xFF");
}

TEST(HmcScenario, NumericConstantsAreFoundByName)
{
    long value = 0;
    ASSERT_TRUE(LookUpConstant("HWMCA_API_PORT", value));
    EXPECT_EQ(value, 3161);
    EXPECT_FALSE(LookUpConstant("HWMCA_OBJECT_PREFIX", value)); // a text
    // An unknown name and the text constant above fail alike, since neither has a row in the
    // number table.
    EXPECT_FALSE(LookUpConstant("HWMCA_NOTHING", value));
}
