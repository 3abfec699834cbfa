/*
 * Checks the static helpers of CAcp against fixed values: versions, request handles, packed
 * session and request handles, message numbers, key codes and the service pipe header. The key
 * name tests run in a fixture that calls InitAcp first; the others call the helpers without it.
 * The request and service handles come from running counters, so those tests compare neighbouring
 * values and assume no particular start.
 */
#include "acp/acp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AcpStatics, VersionsAndClientCheck)
{
    EXPECT_EQ(CAcp::GetAcpVersion(), 18u);
    EXPECT_EQ(CAcp::GetSvcVersion(), 1u);
    EXPECT_FALSE(CAcp::IsSupportedClient(0));
    EXPECT_FALSE(CAcp::IsSupportedClient(6));
    EXPECT_TRUE(CAcp::IsSupportedClient(7));
    EXPECT_TRUE(CAcp::IsSupportedClient(18));
}

TEST(AcpStatics, RequestHandlesWrapTo200)
{
    // Run the counter round once: handles stay in 200..65535, 65535 is
    // followed by 200 and 200 by 201.
    std::vector<uint16_t> seen;
    // One round has 65336 handles (200 to 65535), so 70000 calls pass the wrap at least once
    // wherever the counter stands at the start.
    seen.reserve(70000);
    for (int i = 0; i < 70000; ++i)
        seen.push_back(CAcp::CreateRequestHandle());
    size_t wrapAt = 0;
    // Starts at 1 so that every value has a predecessor; a 200 in first place would not show a
    // wrap.
    for (size_t i = 1; i < seen.size(); ++i) {
        ASSERT_GE(seen[i], 200);
        if (seen[i] == 200)
            wrapAt = i;
        else
            ASSERT_EQ(seen[i], static_cast<uint16_t>(seen[i - 1] + 1)) << i;
    }
    ASSERT_GT(wrapAt, 0u);
    EXPECT_EQ(seen[wrapAt - 1], 65535);
    EXPECT_EQ(seen[wrapAt + 1], 201);
}

TEST(AcpStatics, AcpHandleComposition)
{
    // The first argument fills the low half and the second the high half: 4094 is 0x0FFE and 201
    // is 0x00C9.
    EXPECT_EQ(CAcp::MakeAcpHandle(4094, 201), 0x00C90FFEu);
    // Only the low 16 bits of the first argument are kept, so 0x12345 becomes 0x2345 and does not
    // spill into the high half.
    EXPECT_EQ(CAcp::MakeAcpHandle(0x12345, 0xFFF), 0x0FFF2345u);
    uint16_t low = 0, high = 0;
    CAcp::SplitAcpHandle(0xFFFF0FFC, low, high);
    EXPECT_EQ(low, ACP_HSESSION_CLIENTMGR);
    EXPECT_EQ(high, 0xFFFF);
}

TEST(AcpStatics, DecodeMessageNumbers)
{
    // The thousands give the component and the last two digits the sequence: 32701 is component
    // 32, sequence 1. The hundreds digit 7 means level 20 for components 3 and 32 alike, but only
    // component 3 has the log flag set, so the digit alone does not decide the flags.
    struct Case {
        uint32_t number;
        AcpMessageNumber expected;
    } cases[] = {
        {3700, {3, 20, 0, true, true}},
        {32701, {32, 20, 1, true, false}},
        {1100, {1, 10, 0, false, true}},
        {29599, {29, 50, 99, false, true}},
        {30999, {30, 40, 99, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const AcpMessageNumber d = CAcp::DecodeMessageId(c.number);
        EXPECT_EQ(d.component, c.expected.component);
        EXPECT_EQ(d.level, c.expected.level);
        EXPECT_EQ(d.sequence, c.expected.sequence);
        EXPECT_EQ(d.users, c.expected.users);
        EXPECT_EQ(d.log, c.expected.log);
    }
}

class AcpKeys : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture.
    static void SetUpTestSuite() { CAcp::InitAcp(); }
};

TEST_F(AcpKeys, NamesToCodes)
{
    // Modifiers are 1 for ALT, 2 for CTRL and 4 for SHIFT. The codes do not follow the alphabet
    // throughout: CTRL_U is 20 above CTRL_A, but CTRL_V is 0xE281 instead of 0xE277, so they
    // cannot be computed from the letter.
    struct Case {
        const char* name;
        uint16_t code;
        uint16_t modifiers;
    } cases[] = {
        {"PA1_KEY", 0xE220, 0},          {"CTRL_A_KEY", 0xE262, 2},      {"9_KEY", 0x39, 0},
        {"PERIOD_KEY", 0x2E, 0},         {"CENT_SIGN_KEY", 0x9B, 0},     {"CTRL_PF24_KEY", 0xE048, 2},
        {"ALT_PF1_KEY", 0xE097, 1},      {"ALT_PF24_KEY", 0xE0AE, 1},    {"SHIFT_CURSOR_RIGHT_KEY", 0xE0D9, 4},
        {"SHIFT_SCROLL_LOCK_KEY", 0xE0DC, 4}, {"CTRL_INSERT_KEY", 0xE0E0, 2}, {"ALT_CURSOR_RIGHT_KEY", 0xE0F9, 1},
        {"ENTER_KEY", 0xE100, 0},        {"RIGHT_CONTROL_MODIFIER_KEY", 0xE103, 2}, {"CTRL_U_KEY", 0xE276, 2},
        {"CTRL_V_KEY", 0xE281, 2},       {"CTRL_Z_KEY", 0xE285, 2},      {"ALT_Z_KEY", 0xE2AD, 1},
        {"ALT_ESCAPE_KEY", 0xE2AE, 1},   {"CTRL_NUMPAD_9_KEY", 0xE2CF, 2}, {"SHIFT_ENTER_KEY", 0xE2D0, 4},
        {"SHIFT_NUMPAD_PERIOD_KEY", 0xE2D1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CAcp::MapKeyNameToAcp(c.name), c.code);
        AcpKeyCell cell;
        EXPECT_TRUE(CAcp::MapKeyNameToCharInfo(c.name, cell));
        EXPECT_EQ(cell.character, c.code);
        EXPECT_EQ(cell.attributes, c.modifiers);
    }
}

TEST_F(AcpKeys, UnknownNamesGiveZero)
{
    // Names are case sensitive, and numbers outside the known range, such as PF25, are not mapped.
    for (const char* name : {"pa1_key", "", "PA4_KEY", "CTRL_PF25_KEY"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CAcp::MapKeyNameToAcp(name), 0);
        // Starts with ones, so the zeros below prove that a failed lookup clears the cell.
        AcpKeyCell cell{1, 1};
        EXPECT_FALSE(CAcp::MapKeyNameToCharInfo(name, cell));
        EXPECT_EQ(cell.character, 0);
        EXPECT_EQ(cell.attributes, 0);
    }
}

TEST(AcpStatics, AsciiKeystrokes)
{
    // The high half holds the modifiers and is kept; only the character in the low half is
    // replaced. CTRL+Z gives 0xE262 + 25 = 0xE27B, which differs from the 0xE285 that the name
    // CTRL_Z_KEY gives. Keys that are not mapped come back unchanged.
    struct Case {
        uint32_t in;
        uint32_t out;
        bool mapped;
    } cases[] = {
        {0x00020041, 0x0002E262, true},  // CTRL+A
        {0x00060041, 0x00060041, false}, // CTRL+SHIFT+A
        {0x00030041, 0x0003E262, true},  // ALT+CTRL+A: CTRL wins
        {0x00010041, 0x0001E294, true},  // ALT+A
        {0x00010035, 0x0001E28F, true},  // ALT+5
        {0x00020035, 0x00020035, false}, // CTRL+5
        {0x00020061, 0x00020061, false}, // CTRL+a
        {0x0002005A, 0x0002E27B, true},  // CTRL+Z: an unnamed code
        {0x00000041, 0x00000041, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        uint32_t v = c.in;
        EXPECT_EQ(CAcp::MapAsciiKeyToAcp(v), c.mapped);
        EXPECT_EQ(v, c.out);
    }
}

TEST(AcpStatics, ServicePipeHeader)
{
    AcpSvcMsgHdr hdr;
    ASSERT_TRUE(CAcp::SetSvcMsgHdr(hdr, KVSVC_SVCTOSVR_FORCE));
    EXPECT_EQ(hdr.msglen, 20u);
    EXPECT_EQ(hdr.msgver, 1u);
    EXPECT_GE(hdr.hMsg, 1u);

    kvn::ByteWriter out;
    hdr.Write(out);
    ASSERT_EQ(out.size(), AcpSvcMsgHdr::kSize);
    // Magic, length, type and version, each stored low byte first. The handle is left out because
    // its value depends on how many headers were made before.
    const std::vector<uint8_t> head(out.data().begin(), out.data().begin() + 16);
    EXPECT_EQ(head, (std::vector<uint8_t>{'K', 'V', 'S', 'V', 20, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
    const AcpSvcMsgHdr back = CAcp::GetSvcMsgHdr(out.data());
    EXPECT_EQ(back.magic, AcpSvcMsgHdr::kMagic);
    EXPECT_EQ(back.type, 3u);
    EXPECT_EQ(back.hMsg, hdr.hMsg);

    // An unknown type: magic, type and handle written, length and version not.
    AcpSvcMsgHdr bad;
    // Arbitrary marks that show whether the refused call touches these two fields.
    bad.msglen = 77;
    bad.msgver = 9;
    EXPECT_FALSE(CAcp::SetSvcMsgHdr(bad, 7));
    EXPECT_EQ(bad.msglen, 77u);
    EXPECT_EQ(bad.msgver, 9u);
    EXPECT_EQ(bad.type, 7u);
    // Even a refused type uses up a handle.
    EXPECT_EQ(bad.hMsg, hdr.hMsg + 1);

    // Indexed by message type, 0 to 6; type 7 is the first unknown one.
    const uint32_t lengths[] = {24, 32, 20, 20, 28, 32, 28};
    for (uint32_t type = 0; type < 7; ++type) {
        AcpSvcMsgHdr h;
        EXPECT_TRUE(CAcp::SetSvcMsgHdr(h, type));
        EXPECT_EQ(h.msglen, lengths[type]);
    }
    std::string name;
    EXPECT_TRUE(CAcp::GetSvcMessageName(KVSVC_SVRTOSVC_STATUS, name));
    EXPECT_EQ(name, "KVSVC_SVRTOSVC_STATUS");
    EXPECT_FALSE(CAcp::GetSvcMessageName(7, name));
    // The name is overwritten on failure too, so a caller may print it without checking the
    // result.
    EXPECT_EQ(name, "UNKNOWN_MESSAGE");
}

} // namespace
