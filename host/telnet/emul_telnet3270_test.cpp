// The TN3270 session over a fake device on the real 3270 data-stream
// plug-in, without threads: the test plays the reader (host blocks in) and
// reads what the session wrote to the host. Also the record checks and the
// query reply as tables.
#include "host/telnet/emul_telnet3270.h"

#include "acp/acp_msg_session.h"
#include "emul2/buffer_address.h"
#include "host/emul_test_support.h"
#include "host/telnet/tn3270_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using hosttest::FakeClient;
using hosttest::FakeDevice;
using hosttest::FakeRouter;

namespace {

// Takes ints so that values above 127 can be listed without a narrowing error. The bytes are
// appended one at a time, so a zero byte stays in the string and does not end it.
std::string B(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes)
        out += static_cast<char>(b);
    return out;
}

// Text in EBCDIC (letters, digits, blank).
std::string E(const std::string& text)
{
    std::string out;
    for (char c : text) {
        uint8_t e = 0x40;
        if (c >= 'A' && c <= 'I')
            e = static_cast<uint8_t>(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R')
            e = static_cast<uint8_t>(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z')
            e = static_cast<uint8_t>(0xE2 + (c - 'S'));
        else if (c >= '0' && c <= '9')
            e = static_cast<uint8_t>(0xF0 + (c - '0'));
        out += static_cast<char>(e);
    }
    return out;
}

// Used on both sides of the comparisons so that a failed test prints readable bytes instead of
// control characters.
std::string Hex(const std::string& bytes)
{
    std::string out;
    // Read as unsigned char because a signed char above 0x7F would be sign-extended and print as
    // FFFFFFxx, cut off by the small buffer.
    for (unsigned char b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", b);
        out += hex;
    }
    // pop_back on an empty string is undefined, and an empty answer is an expected input in the
    // tables below.
    if (!out.empty())
        out.pop_back();
    return out;
}

// Telnet codes in decimal: 255 is IAC, 253 DO, 251 WILL, 250 SB and 240 SE, and 40 is the TN3270E
// option. In the third constant 8 is SEND and 2 is DEVICE-TYPE.
const std::string kDoTn3270e = B({255, 253, 40});
const std::string kWillTn3270e = B({255, 251, 40});
const std::string kSendDeviceType = B({255, 250, 40, 8, 2, 255, 240});
const std::string kEor = B({255, 239});

// The host's side of the device-type exchange: 2 is DEVICE-TYPE, 4 is IS. The name follows a
// CONNECT byte (1), and with an empty name both are left out.
std::string DeviceTypeIs(const std::string& type, const std::string& lu)
{
    std::string out = B({255, 250, 40, 2, 4}) + type;
    if (!lu.empty())
        out += B({1}) + lu;
    return out + B({255, 240});
}

// What the session is expected to send: the same layout as DeviceTypeIs but with 7, REQUEST, in
// place of IS. The byte 1 again stands before the LU name.
std::string DeviceTypeRequest(const std::string& type, const std::string& lu)
{
    std::string out = B({255, 250, 40, 2, 7}) + type;
    if (!lu.empty())
        out += B({1}) + lu;
    return out + B({255, 240});
}

// Serves both directions: verb 7 is REQUEST and 4 is IS. The list holds function codes: 0
// BIND-IMAGE, 2 RESPONSES, 4 SYSREQ. An empty list is valid and gives a message with the verb
// alone.
std::string Functions(int verb, std::initializer_list<int> list)
{
    std::string out = B({255, 250, 40, 3, verb});
    for (int f : list)
        out += static_cast<char>(f);
    return out + B({255, 240});
}

// A TN3270E 3270-DATA record: header with the response flag and sequence
// number (doubled 0xFF as on the wire), then the bytes, then IAC EOR.
std::string Record(int responseFlag, int seq, const std::string& bytes)
{
    // The first two bytes are the data type (0, 3270-DATA) and the request flag. Response flag 0
    // asks for no response, 2 asks for one whether the record is good or bad.
    std::string out = B({0, 0, responseFlag});
    // The high byte goes first. Sequence number 0xFF01 becomes FF FF 01 and 0x00FF becomes 00 FF
    // FF, so the header is then six bytes long instead of five.
    for (int b : {(seq >> 8) & 0xFF, seq & 0xFF}) {
        out += static_cast<char>(b);
        if (b == 0xFF)
            out += static_cast<char>(b);
    }
    return out + bytes + kEor;
}

// One session with its fakes, started by the constructor. A test asserts on started, brings the
// session to the data state with Negotiate, then alternates Feed with looks at the screen or the
// session's fields. State carries over between feeds, so the table tests build a new rig for each
// case.
struct Tn3270Rig {
    // The session is given the rows of the 3270 screen alone, and its m_nRowCount then has one
    // more for the status row: model 2 passes 24 and shows 25, model 5 passes 27 and shows 28.
    explicit Tn3270Rig(int model = 2, bool bindImage = false, const std::string& lu = "", bool generic = false,
                       int hostPort = 23)
        : loader(KVN_PLUGIN_DIR, nullptr, &profile, &os),
          session(CEmulContext{&loader, &router}, model == 5 ? 27 : model == 4 ? 43 : model == 3 ? 32 : 24)
    {
        // The profile, the handle, the configuration and the device are all in place before Init,
        // which is the last step of the constructor.
        profile.m_bDefaultBindImage = bindImage ? 1 : 0;
        session.m_nSessionHandle = 9;
        config.m_strName = "MVS1";
        config.m_nConnectionKind = HOST_COMM_TN3270;
        config.m_nSessionType = 14;
        config.m_nModel = model;
        config.m_strLUName = lu;
        config.m_bGenericLU = generic;
        config.m_strHostName = "h1";
        config.m_nHostPort = hostPort;
        // The rig keeps this pointer only to read what was written, and does not delete the
        // device.
        device = new FakeDevice;
        session.SetDevice(device);
        // The result is stored because a constructor cannot use gtest's ASSERT macros, which
        // return from the calling function. The tests check it before they feed anything.
        started = session.Init(config);
    }
    ~Tn3270Rig() { client.Drain(); }
    // Only needed by a test that looks at messages to the client, as ScreenSizes does. The
    // negotiation and record tests work without a bound client.
    void Bind()
    {
        auto request = std::make_unique<CEmulSelectRequest>();
        request->pHandler = &client;
        // The same number as the m_nSessionHandle set in the constructor.
        request->hAcp = 9;
        session.SelectSession(std::move(request));
        session.BindEmulNotify(0, &client);
        // ScreenSizes looks through the client's queue, so the messages of the binding itself are
        // drained before the test goes on.
        client.Drain();
    }
    // One block from the host; returns what the session wrote back.
    std::string Feed(const std::string& bytes)
    {
        {
            // Emptied first so that the return value holds the answer to this block alone. The
            // inner scope releases the lock before the session runs, because the session's own
            // writes end up in the string this lock guards.
            std::lock_guard lock(device->m);
            device->written.clear();
        }
        // The copy has no length check, so a caller must keep a block within the session's buffer.
        // The largest one in these tests is 2000 bytes.
        std::memcpy(session.m_chProcess_data, bytes.data(), bytes.size());
        session.m_cbProcess_len = static_cast<int>(bytes.size());
        // Runs in the test's own thread, so the answer is complete when it returns and no waiting
        // is needed.
        session.ProcessHostData();
        std::lock_guard lock(device->m);
        return device->written;
    }
    // The TN3270E negotiation up to the data state, with the given
    // function answer.
    void Negotiate(const std::string& lu = "LU01", bool started = false)
    {
        // Pass true when the test has already fed DO TN3270E, as StatusRowAndRegime does to look
        // at the screen in between. Inside this method the parameter hides the member of the same
        // name.
        if (!started) {
            EXPECT_EQ(Feed(kDoTn3270e), kWillTn3270e);
        }
        // The order is fixed by the protocol: device type first, then functions. The type is taken
        // from the session so that it fits the model of the rig, and a different type in the
        // answer would end in state 9999.
        Feed(kSendDeviceType);
        Feed(DeviceTypeIs(session.GetTerminalType(), lu));
        // Agrees to RESPONSES alone, which is what a rig with the default port and no BIND-IMAGE
        // asks for. The record tests rely on it for their sequence numbers and responses.
        Feed(Functions(4, {2}));
        // 407 is the state in which records are evaluated. The check is here so that a failed
        // negotiation shows up before the record tests go on to fail for that reason.
        EXPECT_EQ(session.GetCurrentState(), 407);
    }
    // The characters of a row of the screen.
    std::string Row(int row)
    {
        // Read at each call because an erase command can change the width between two calls, as on
        // model 5 from 80 to 132 columns.
        const int cols = session.m_nColCount;
        std::vector<uint16_t> cells(static_cast<size_t>(cols));
        // Holds the wanted number of cells before the call, and is used afterwards as the number
        // to read.
        int count = cols;
        session.GetDisplay(cells.data(), row * cols, count);
        std::string text;
        // The character is in the low byte of a cell; the upper byte is cut off so that the text
        // can be compared with plain strings.
        for (int i = 0; i < count; ++i)
            text += static_cast<char>(cells[static_cast<size_t>(i)] & 0xFF);
        return text;
    }
    // Includes the status row. The line break after each row keeps a search from matching text
    // that runs from the end of one row into the next.
    std::string Screen()
    {
        std::string all;
        for (int row = 0; row < session.m_nRowCount; ++row)
            all += Row(row) + "\n";
        return all;
    }
    // The last row counted by m_nRowCount, so it moves when the screen size changes: row 24 with
    // 25 rows, row 27 with 28.
    std::string StatusRow() { return Row(session.m_nRowCount - 1); }
    // The screen-size messages the client got, as "rows:columns".
    std::vector<std::string> ScreenSizes()
    {
        std::vector<std::string> sizes;
        std::lock_guard lock(client.m);
        for (auto& [id, message] : client.queued) {
            // The queue holds messages of several kinds behind one pointer type. The cast below is
            // valid only once the id has shown that this is a telnet operation.
            if (id != ACP_MESSAGE_TELNETOPERATION)
                continue;
            auto* op = static_cast<CAcpTelnetOperation*>(message);
            if (op->GetOperation() == KV_TELNET_SCREENSIZE)
                sizes.push_back(std::to_string(op->GetFirstValue()) + ":" + std::to_string(op->GetSecondValue()));
        }
        return sizes;
    }

    // The order of these members matters. The loader takes the addresses of profile and os, and
    // the session those of loader and router, so the session comes after them. It is then also
    // destroyed before them and before the client that Bind registers with it.
    FakeRouter router;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader;
    CEmulSessionConfig config;
    FakeDevice* device; // the session's
    FakeClient client{"oper1"};
    CEmulTelnet3270 session;
    bool started = false;
};

// ---------------------------------------------------------------------------
// Negotiation

// Each case: the host's blocks with what the session answers to each, then
// the state reached and what the screen shows.
TEST(EmulTelnet3270Test, NegotiationPaths)
{
    // An empty answer means that the session must write nothing for this block.
    struct Step {
        std::string host;
        std::string answer;
    };
    struct Case {
        const char* name;
        int model;
        bool bindImage;
        std::string lu;
        bool generic;
        int port;
        // Fed in order to one session. A case may stop partway: the fallback to TN3270 ends in 410
        // because its steps stop before end of record and binary are agreed, while the model 3
        // case goes through them and reaches 407.
        std::vector<Step> steps;
        // 407 is the data state, 9999 means the evaluation has ended.
        int state;
        const char* statusLu;  // at column 30 of the status row, or none
        const char* onScreen;  // text on the screen, or none
    };
    // The terminal type for model 2. The session asks for it under TN3270E and also names it in
    // the older TERMINAL-TYPE answer.
    const std::string type2 = "IBM-3278-2";
    // With bindImage or on port 3271 the session asks for functions 0, 2 and 4, otherwise for 2
    // alone. A smaller counter-request is agreed, so {0} after {0, 2, 4} gives IS {0}, but {0}
    // after {2} ends. On port 3271 the counter-request {2, 4} is answered with a new request for
    // {2}, and the same {2, 4} again ends, so the exchange cannot go round for ever. Plain TN3270
    // records carry no five-byte header: the command byte 0xF5 follows the last negotiation bytes
    // directly.
    const std::vector<Case> cases = {
        {"generic LU takes the CONNECT name",
         2, false, "", true, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {DeviceTypeIs(type2, "LU01"), Functions(7, {2})},
          {Functions(4, {2}), ""}},
         407, "LU01", nullptr},
        {"configured LU is asked for and confirmed",
         2, false, "LU07", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "LU07")},
          {DeviceTypeIs(type2, "LU07"), Functions(7, {2})},
          {Functions(4, {2}), ""}},
         407, "LU07", nullptr},
        {"another name than the configured LU",
         2, false, "LU07", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "LU07")},
          {DeviceTypeIs(type2, "LU09"), ""}},
         9999, nullptr, "Connection Name Mismatch - expected:LU07 Received:LU09"},
        {"reject reason 4",
         2, false, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {B({255, 250, 40, 2, 6, 5, 4, 255, 240}), ""}},
         9999, nullptr, "The server does not support the requested device-type."},
        {"an empty FUNCTIONS REQUEST is agreed with FUNCTIONS IS",
         2, false, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {DeviceTypeIs(type2, ""), Functions(7, {2})},
          {Functions(7, {}), Functions(4, {})}},
         407, nullptr, nullptr},
        {"a counter-request of BIND-IMAGE alone is agreed",
         2, true, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {DeviceTypeIs(type2, ""), Functions(7, {0, 2, 4})},
          {Functions(7, {0}), Functions(4, {0})}},
         407, nullptr, nullptr},
        {"a counter-request of a function not asked for ends",
         2, false, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {DeviceTypeIs(type2, ""), Functions(7, {2})},
          {Functions(7, {0}), ""}},
         9999, nullptr, nullptr},
        {"FUNCTIONS IS of all three asked for",
         2, true, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {DeviceTypeIs(type2, ""), Functions(7, {0, 2, 4})},
          {Functions(4, {0, 2, 4}), ""}},
         407, nullptr, nullptr},
        {"port 3271 asks for every function, then RESPONSES, and ends when asked the same again",
         2, false, "", false, 3271,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {DeviceTypeIs(type2, ""), Functions(7, {0, 2, 4})},
          {Functions(7, {2, 4}), Functions(7, {2})},
          {Functions(7, {2, 4}), ""}},
         9999, nullptr, nullptr},
        {"a device-type request repeated by the server ends",
         2, false, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {B({255, 250, 40, 2, 4}) + "IBM-3278-2-E" + B({255, 240}), ""}},
         9999, nullptr, nullptr},
        {"TN3270: terminal type of model 3, end of record and binary, then a record",
         3, false, "", false, 23,
         {{B({255, 253, 24}), B({255, 251, 24})},
          {B({255, 250, 24, 1, 255, 240}), B({255, 250, 24, 0}) + "IBM-3278-3" + B({255, 240})},
          {B({255, 253, 25, 255, 251, 25}), B({255, 251, 25, 255, 253, 25})},
          {B({255, 253, 0, 255, 251, 0, 0xF5, 0xC2, 0x11, 0x40, 0x40}) + E("HELLO 1576") + kEor,
           B({255, 251, 0, 255, 253, 0})}},
         407, nullptr, "HELLO 1576"},
        {"a server that refuses TN3270E falls back to TN3270",
         2, false, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {B({255, 254, 40}), B({255, 252, 40})},
          {B({255, 253, 24}), B({255, 251, 24})},
          {B({255, 250, 24, 1, 255, 240}), B({255, 250, 24, 0}) + type2 + B({255, 240})}},
         410, nullptr, nullptr},
        {"a reject inside a device-type answer does not repeat for ever",
         2, false, "", false, 23,
         {{kDoTn3270e, kWillTn3270e},
          {kSendDeviceType, DeviceTypeRequest(type2, "")},
          {B({255, 250, 40, 2, 4}) + type2 + B({6, 4, 255, 240}), ""}},
         9999, nullptr, nullptr},
        {"a line-mode host's banner is shown",
         2, false, "", false, 23,
         {{B({255, 251, 3, 255, 251, 1}) + "login:", ""}},
         9999, nullptr, "login:"},
        {"a host that asks nothing known",
         2, false, "", false, 23,
         {{B({255, 253, 31}), ""}},
         9999, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tn3270Rig rig(c.model, c.bindImage, c.lu, c.generic, c.port);
        // Ends the whole test, not just this case, while the EXPECT checks below let the remaining
        // steps and cases run.
        ASSERT_TRUE(rig.started);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(Hex(rig.Feed(c.steps[i].host)), Hex(c.steps[i].answer));
        }
        EXPECT_EQ(rig.session.GetCurrentState(), c.state);
        if (c.statusLu) {
            // The length comes from the expected name, so the blanks after it in the row do not
            // matter.
            EXPECT_EQ(rig.StatusRow().substr(30, std::string(c.statusLu).size()), c.statusLu) << rig.StatusRow();
            EXPECT_EQ(rig.session.GetLUName(), c.statusLu);
        }
        if (c.onScreen) {
            // Searches the whole screen because the table fixes the text but not its row.
            EXPECT_NE(rig.Screen().find(c.onScreen), std::string::npos) << rig.Screen();
        }
    }
}

TEST(EmulTelnet3270Test, StatusRowAndRegime)
{
    Tn3270Rig rig(2, false, "", true);
    ASSERT_TRUE(rig.started);
    // The status row is filled in by Init, before the host has sent anything.
    EXPECT_EQ(rig.StatusRow().substr(64, 8), "TN3270E ");
    rig.Feed(kDoTn3270e);
    // Columns 10 to 19 are the input-inhibited indicator. It is already set after the first
    // negotiation block and stays until a write clears it.
    EXPECT_EQ(rig.StatusRow().substr(10, 10), "X Z 505   ");
    // True because DO TN3270E was fed above; a second one here would not be part of a normal
    // negotiation.
    rig.Negotiate("LU01", true);
    EXPECT_EQ(rig.session.GetRegime(), 2355);
    // A write that restores the keyboard clears the indicator.
    rig.Feed(Record(0, 1, B({0xF5, 0xC2})));
    EXPECT_EQ(rig.StatusRow().substr(10, 10), "          ");
    EXPECT_EQ(rig.session.m_bInputInhibited, 0);
    // An undefined command.
    rig.Feed(Record(0, 2, B({0x33, 0xC2})));
    EXPECT_EQ(rig.StatusRow().substr(10, 10), "X PROG 401");
    // A bad record inhibits input but does not end the session, so later records are still
    // evaluated.
    EXPECT_EQ(rig.session.GetCurrentState(), 407);
}

// ---------------------------------------------------------------------------
// Records

std::string QueryReplyModel2()
{
    // Each field starts with a two-byte length that counts itself, then 0x81 and the reply's code.
    // Doubled 0xFF bytes count once: the 0xA8 field has length 9 but takes 12 bytes. The last
    // field, code 0x80, lists the eight codes in the order of the fields before it, so both must
    // be changed together. The first two fields take 23 + 17 = 40 bytes, an offset that the
    // FormQueryReply test cuts at.
    return B({0x00, 0x17, 0x81, 0x81, 0x01, 0x00, 0x00, 0x50, 0x00, 0x18, 0x01, 0x01, 0x40, 0x04, 0x00, 0x00,
              0xF0, 0x03, 0x00, 0x0C, 0x1A, 0x07, 0x80}) +
           B({0x00, 0x11, 0x81, 0xA6, 0x00, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x50, 0x00, 0x18, 0x00, 0x50, 0x00, 0x18}) +
           B({0x00, 0x16, 0x81, 0x86, 0x00, 0x08, 0x00, 0xF4, 0xF1, 0xF1, 0xF2, 0xF2, 0xF3, 0xF3, 0xF4, 0xF4, 0xF5,
              0xF5, 0xF6, 0xF6, 0xF7, 0xF7}) +
           B({0x00, 0x0D, 0x81, 0x87, 0x04, 0x00, 0xF0, 0xF1, 0xF1, 0xF2, 0xF2, 0xF4, 0xF4}) +
           B({0x00, 0x06, 0x81, 0x88, 0x00, 0x01}) +
           B({0x00, 0x1B, 0x81, 0x85, 0x82, 0x00, 0x0C, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02,
              0xB9, 0x00, 0x25, 0x01, 0x00, 0xF1, 0x03, 0xC3, 0x01, 0x36}) +
           B({0x00, 0x09, 0x81, 0xA8, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) +
           B({0x00, 0x06, 0x81, 0x99, 0x00, 0x00}) +
           B({0x00, 0x0C, 0x81, 0x80, 0x81, 0xA6, 0x86, 0x87, 0x88, 0x85, 0xA8, 0x99});
}

TEST(EmulTelnet3270Test, QueryReplyOnModel2WithItsSequenceNumber)
{
    Tn3270Rig rig;
    ASSERT_TRUE(rig.started);
    rig.Negotiate();
    // Response flag 0, so the query reply is the only thing the session writes.
    const std::string query = Record(0, 0, B({0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02}));
    // Five header bytes, then 0x88, the attention identifier that marks structured fields sent to
    // the host, then the fields.
    EXPECT_EQ(Hex(rig.Feed(query)), Hex(B({0, 0, 0, 0, 0, 0x88}) + QueryReplyModel2() + kEor));
    // The next reply carries the next number; 0x00FF goes out doubled.
    rig.session.m_wTn3270eSeqNum = 0x00FF;
    // Seven bytes: the five of the header, one more for the doubled 0xFF, and the 0x88.
    EXPECT_EQ(Hex(rig.Feed(query).substr(0, 7)), Hex(B({0, 0, 0, 0, 0xFF, 0xFF, 0x88})));
    // The counter goes up by one per reply, whatever the number of bytes it took on the wire.
    EXPECT_EQ(rig.session.m_wTn3270eSeqNum, 0x0100);
}

TEST(EmulTelnet3270Test, ReadPartitionReadBufferIsAnsweredByThePlugin)
{
    Tn3270Rig rig;
    ASSERT_TRUE(rig.started);
    rig.Negotiate();
    // The order 0x11 sets the buffer address. 0x40 0x40 is address 0, so the text starts in the
    // upper left corner.
    rig.Feed(Record(0, 0, B({0xF5, 0xC2, 0x11, 0x40, 0x40}) + E("ABC")));
    const std::string reply = rig.Feed(Record(0, 1, B({0xF3, 0x00, 0x05, 0x01, 0x00, 0xF2})));
    // The substr calls below need this: with an empty reply, size() - 2 would wrap round and
    // substr would throw.
    ASSERT_GE(reply.size(), 8u);
    EXPECT_EQ(Hex(reply.substr(0, 3)), "00 00 00");
    EXPECT_EQ(Hex(reply.substr(reply.size() - 2)), "FF EF");
    EXPECT_NE(reply.find(E("ABC")), std::string::npos) << Hex(reply);
    // An Outbound 3270DS for partition 0 is drawn.
    rig.Feed(Record(0, 2, B({0xF3, 0x00, 0x0A, 0x40, 0x00, 0xF1, 0xC2, 0x11, 0x40, 0x40}) + E("Z")));
    EXPECT_EQ(rig.Row(0).substr(0, 3), "ZBC");
}

TEST(EmulTelnet3270Test, AlwaysResponseRecordsGetPositiveAndNegativeResponses)
{
    struct Case {
        const char* name;
        std::string record;
        std::string response;
    };
    // A response has data type 2, then 0, then 0 for good or 1 for bad, the number of the host's
    // record and a reason byte. The reason is 2 for a bad attribute or address and 0 for an
    // unknown command. The number is doubled like any other, so 0xFF01 comes back as FF FF 01. The
    // address 0x1F 0x40 is read as 14 bits and gives 8000, far past the 1920 cells.
    const std::vector<Case> cases = {
        {"good write", Record(2, 7, B({0xF1, 0xC2, 0x11, 0x40, 0x40}) + E("OK")),
         B({2, 0, 0, 0, 7, 0}) + kEor},
        {"bad attribute byte", Record(2, 8, B({0xF1, 0xC2, 0x1D, 0x62})), B({2, 0, 1, 0, 8, 2}) + kEor},
        {"address past the screen", Record(2, 9, B({0xF5, 0xC2, 0x11, 0x1F, 0x40})),
         B({2, 0, 1, 0, 9, 2}) + kEor},
        {"unknown command", Record(2, 10, B({0x33, 0xC2})), B({2, 0, 1, 0, 10, 0}) + kEor},
        {"sequence number with 0xFF doubled", Record(2, 0xFF01, B({0xF1, 0xC2})),
         B({2, 0, 0, 0xFF, 0xFF, 1, 0}) + kEor},
        {"good query", Record(2, 0x00FF, B({0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02})),
         B({2, 0, 0, 0, 0xFF, 0xFF, 0}) + kEor},
        {"no response asked", Record(0, 11, B({0xF1, 0xC2})), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tn3270Rig rig;
        ASSERT_TRUE(rig.started);
        rig.Negotiate();
        const std::string written = rig.Feed(c.record);
        // Compares the start only, because a good query also gets its query reply, which follows
        // the response.
        EXPECT_EQ(Hex(written.substr(0, c.response.size())), Hex(c.response));
        EXPECT_EQ(rig.session.GetCurrentState(), 407);
    }
}

TEST(EmulTelnet3270Test, EraseWriteAlternateOnModel5ChangesTheScreenSize)
{
    Tn3270Rig rig(5);
    ASSERT_TRUE(rig.started);
    // 27 rows of model 5 plus the status row. The session starts in the large size.
    EXPECT_EQ(rig.session.m_nRowCount, 28);
    EXPECT_EQ(rig.session.m_nColCount, 132);
    // Without a bound client there would be no queue for ScreenSizes to read.
    rig.Bind();
    rig.Negotiate();
    // 0xF5, Erase/Write, goes to the default size of 24 x 80, so 25 rows with the status row.
    rig.Feed(Record(0, 1, B({0xF5, 0xC2})));
    EXPECT_EQ(rig.session.m_nRowCount, 25);
    EXPECT_EQ(rig.session.m_nColCount, 80);
    // 0x7E is Erase/Write Alternate and brings back the 27 x 132 size.
    rig.Feed(Record(0, 2, B({0x7E, 0xC2, 0x11, 0x40, 0x40}) + E("WIDE")));
    EXPECT_EQ(rig.session.m_nRowCount, 28);
    EXPECT_EQ(rig.session.m_nColCount, 132);
    EXPECT_EQ(rig.Row(0).substr(0, 4), "WIDE");
    // Read with the new width and row count, so this shows that the status row was drawn again
    // after the change.
    EXPECT_EQ(rig.StatusRow().substr(64, 8), "TN3270E ");
    // One message for each change, in order; the negotiation adds none.
    EXPECT_EQ(rig.ScreenSizes(), (std::vector<std::string>{"25:80", "28:132"}));
}

// A record split at every byte is evaluated once: its response goes out
// once and its text is drawn.
TEST(EmulTelnet3270Test, RecordSplitAtEveryByteIsEvaluatedOnce)
{
    // Two records with a DO TIMING-MARK between them, so that the cuts also fall inside a command,
    // inside a header and between the IAC and EOR that end a record.
    const std::string record = Record(2, 5, B({0xF5, 0xC2, 0x11, 0x40, 0x40}) + E("SPLIT")) +
                               B({255, 253, 6}) + Record(2, 6, B({0xF1, 0xC2, 0x11, 0x40, 0x50}) + E("TWO"));
    const std::string expected = B({2, 0, 0, 0, 5, 0}) + kEor + B({255, 251, 6}) + B({2, 0, 0, 0, 6, 0}) + kEor;
    // Both ends are included: cut 0 and cut size() feed everything as one block, the others as
    // two.
    for (size_t cut = 0; cut <= record.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // A new session for each cut, since a leftover screen or half a record would hide an error
        // of the next one.
        Tn3270Rig rig;
        ASSERT_TRUE(rig.started);
        rig.Negotiate();
        std::string written;
        if (cut > 0)
            written += rig.Feed(record.substr(0, cut));
        if (cut < record.size())
            written += rig.Feed(record.substr(cut));
        // Which of the two feeds brings an answer depends on the cut, so only the joined output is
        // compared.
        EXPECT_EQ(Hex(written), Hex(expected));
        EXPECT_EQ(rig.Row(0).substr(0, 5), "SPLIT");
        // Address 0x40 0x50 keeps six bits of each byte: 0 * 64 + 16 = 16, column 16 of row 0.
        EXPECT_EQ(rig.Row(0).substr(16, 3), "TWO");
        EXPECT_EQ(rig.session.GetCurrentState(), 407);
    }
}

TEST(EmulTelnet3270Test, CommandsBetweenRecordsAndOtherDataTypes)
{
    Tn3270Rig rig;
    ASSERT_TRUE(rig.started);
    rig.Negotiate();
    // NOP is skipped, DO TIMING-MARK answered, a BIND-IMAGE record skipped.
    const std::string block = B({255, 241}) + B({255, 253, 6}) + B({3, 0, 0, 0, 1, 0x31, 0x01}) + kEor +
                              Record(0, 2, B({0xF5, 0xC2, 0x11, 0x40, 0x40}) + E("AFTER BIND"));
    // Only the timing mark is answered, with WILL 6. The text drawn from the last record shows
    // that the evaluation goes on past the skipped parts of the same block.
    EXPECT_EQ(Hex(rig.Feed(block)), Hex(B({255, 251, 6})));
    EXPECT_EQ(rig.Row(0).substr(0, 10), "AFTER BIND");
    EXPECT_EQ(rig.session.GetCurrentState(), 407);
    // A Write with WCC 0x02 and one SBA sets the read start offset.
    rig.Feed(Record(0, 3, B({0xF1, 0x02, 0x11, 0x40, 0x50})));
    // One more than the address 16 that 0x40 0x50 stands for.
    EXPECT_EQ(rig.session.m_iChainedWriteCursor, 17);
    // Another telnet command in TN3270E data mode ends the evaluation.
    rig.Feed(B({255, 246}));
    EXPECT_EQ(rig.session.GetCurrentState(), 9999);
    // A valid record that would erase and redraw row 0, so the unchanged row shows that nothing is
    // evaluated after 9999.
    rig.Feed(Record(0, 4, B({0xF5, 0xC2, 0x11, 0x40, 0x40}) + E("IGNORED")));
    EXPECT_EQ(rig.Row(0).substr(0, 10), "AFTER BIND");
}

// A record that never ends cannot write past the store: the evaluation ends.
TEST(EmulTelnet3270Test, RecordLongerThanTheStoreEndsTheEvaluation)
{
    Tn3270Rig rig;
    ASSERT_TRUE(rig.started);
    rig.Negotiate();
    // EBCDIC blanks: without a 0xFF among them the data cannot contain an end of record.
    const std::string chunk(2000, '\x40');
    // Built by hand because Record would append the end of record. The header and command open a
    // record that the chunks then continue.
    rig.Feed(B({0, 0, 0, 0, 1, 0xF5, 0xC2}));
    // Up to 40000 bytes. The limit keeps the test from running for ever if the state is not
    // reached.
    for (int i = 0; i < 20 && rig.session.GetCurrentState() != 9999; ++i)
        rig.Feed(chunk);
    EXPECT_EQ(rig.session.GetCurrentState(), 9999);
}

// A client's echo request is refused at once and not kept; a connect is
// answered without an echo negotiation.
TEST(EmulTelnet3270Test, EchoRequestIsAnsweredAndRemoved)
{
    Tn3270Rig rig;
    ASSERT_TRUE(rig.started);
    // Handed over by AddTelnetInfo: the test does not delete it, nor use it after
    // CommonTelnetOperation.
    auto* request = new CTelnetInfo;
    request->m_nOperation = TELNET_OP_ECHO_SET;
    request->m_nOrigin = TELNET_ORIGIN_CLIENT;
    request->m_bEcho = 1;
    request->m_strHostName = "h1";
    rig.session.AddTelnetInfo(request);
    rig.session.CommonTelnetOperation(request, 0);
    EXPECT_EQ(rig.session.GetPendingCount(), 0);
    // The request asked for echo on, so 0 shows that it was refused.
    EXPECT_EQ(rig.session.GetEchoSetting(), 0);
}

// ---------------------------------------------------------------------------
// Checks

TEST(Tn3270ChecksTest, Validate3270DataStream)
{
    struct Case {
        const char* name;
        std::string data;
        // Allows the order 0x10, which is otherwise refused.
        bool acceptSba10;
        bool valid;
    };
    // Data passes with or without a closing IAC EOR. An address with the top two bits 00 is read
    // as 14 bits, so 0x07 0x80 is 1920. That is one past the last cell, 1919, and still passes,
    // while 0x07 0xD0, 2000, fails. Orders that take operands also fail when the data ends inside
    // them.
    const std::vector<Case> cases = {
        {"write with text", B({0xF1, 0xC2}) + E("ABC") + kEor, false, true},
        {"unknown command", B({0x33, 0xC2}), false, false},
        {"SBA to 1920 passes on 24 x 80", B({0xF1, 0xC2, 0x11, 0x07, 0x80}), false, true},
        {"SBA to 1919 in 12 bits", B({0xF1, 0xC2, 0x11, 0x5D, 0x7F}), false, true},
        {"SBA to 2000 fails", B({0xF1, 0xC2, 0x11, 0x07, 0xD0}), false, false},
        {"SBA cut short", B({0xF1, 0xC2, 0x11, 0x40}), false, false},
        {"SF with attribute 0x60", B({0xF5, 0xC2, 0x1D, 0x60}), false, true},
        {"SF with attribute 0x62", B({0xF5, 0xC2, 0x1D, 0x62}), false, false},
        {"RA then its character", B({0xF1, 0xC2, 0x3C, 0x40, 0x50, 0xC1}), false, true},
        {"SFE highlight blink, colour red", B({0xF1, 0xC2, 0x29, 0x02, 0x41, 0xF1, 0x42, 0xF2}), false, true},
        {"SFE unknown highlight", B({0xF1, 0xC2, 0x29, 0x01, 0x41, 0xF3}), false, false},
        {"SFE unknown colour", B({0xF1, 0xC2, 0x29, 0x01, 0x42, 0x08}), false, false},
        {"SFE character set", B({0xF1, 0xC2, 0x29, 0x01, 0x43, 0x01}), false, false},
        {"MF pairs cut short", B({0xF1, 0xC2, 0x2C, 0x02, 0x41, 0xF1}), false, false},
        {"SFE type C1 at most 7", B({0xF1, 0xC2, 0x29, 0x01, 0xC1, 0x08}), false, false},
        {"SFE unknown type", B({0xF1, 0xC2, 0x29, 0x01, 0x47, 0x00}), false, false},
        {"order 0x10 refused", B({0xF1, 0xC2, 0x10}), false, false},
        {"order 0x10 with ACCEPT_SETBUFFERADDRESS_10", B({0xF1, 0xC2, 0x10}), true, true},
        {"unknown order", B({0xF1, 0xC2, 0x14}), false, false},
        {"IC, PT, GE, SA", B({0xF1, 0xC2, 0x13, 0x05, 0x08, 0xAD, 0x28, 0x42, 0xF4}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTn3270CheckOptions options;
        options.bAcceptSetBufferAddress10 = c.acceptSba10;
        EXPECT_EQ(Validate3270DataStream(reinterpret_cast<const uint8_t*>(c.data.data()),
                                         static_cast<int>(c.data.size()), options),
                  c.valid);
    }
    // Both forms of address: 0x5D 0x7F keeps six bits of each byte, 29 * 64 + 63 = 1919, while
    // 0x07 0x80 is the plain number 1920.
    EXPECT_EQ(DecodeBufferAddress(reinterpret_cast<const uint8_t*>("\x5D\x7F")), 1919);
    EXPECT_EQ(DecodeBufferAddress(reinterpret_cast<const uint8_t*>("\x07\x80")), 1920);
    EXPECT_TRUE(Validate3270AttributeByte(0x60));
    // Differs from the valid 0x60 only in the bit 0x02.
    EXPECT_FALSE(Validate3270AttributeByte(0x62));
}

TEST(Tn3270ChecksTest, ValidateWsf)
{
    struct Case {
        const char* name;
        std::string record;
        bool acceptFE;
        bool valid;
    };
    // A field's length counts its own two bytes, so a query of 00 05 01 FF 02 is complete. Length
    // 0 is accepted for a field that runs to the end of the record. A length of 9 with five bytes
    // left fails. The write inside an outbound 3270DS is checked too: order 0x14 makes it fail, as
    // it does in the table above.
    const std::vector<Case> cases = {
        {"query", B({0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02}) + kEor, false, true},
        {"query of length 0", B({0xF3, 0x00, 0x00, 0x01, 0xFF, 0x02}) + kEor, false, true},
        {"query for partition FE", B({0xF3, 0x00, 0x05, 0x01, 0xFE, 0x02}) + kEor, false, false},
        {"query for partition FE accepted", B({0xF3, 0x00, 0x05, 0x01, 0xFE, 0x02}) + kEor, true, true},
        {"query list of known codes", B({0xF3, 0x00, 0x08, 0x01, 0xFF, 0x03, 0x00, 0x81, 0x86}) + kEor, false, true},
        {"query list of an unknown code", B({0xF3, 0x00, 0x07, 0x01, 0xFF, 0x03, 0x00, 0x89}) + kEor, false, false},
        {"query list with reserved bits", B({0xF3, 0x00, 0x07, 0x01, 0xFF, 0x03, 0x80, 0x81}) + kEor, false, false},
        {"read partition not last",
         B({0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02, 0x00, 0x05, 0x01, 0xFF, 0x02}) + kEor, false, false},
        {"read buffer of partition 0", B({0xF3, 0x00, 0x05, 0x01, 0x00, 0xF2}) + kEor, false, true},
        {"read buffer of partition 1", B({0xF3, 0x00, 0x05, 0x01, 0x01, 0xF2}) + kEor, false, false},
        {"unknown read partition type", B({0xF3, 0x00, 0x05, 0x01, 0xFF, 0x09}) + kEor, false, false},
        {"length past the record", B({0xF3, 0x00, 0x09, 0x01, 0xFF, 0x02}) + kEor, false, false},
        {"outbound 3270DS with a good write",
         B({0xF3, 0x00, 0x09, 0x40, 0x00, 0xF1, 0xC2, 0x11, 0x40, 0x40}) + kEor, false, true},
        {"outbound 3270DS for partition 1", B({0xF3, 0x00, 0x06, 0x40, 0x01, 0xF1, 0xC2}) + kEor, false, false},
        {"outbound 3270DS with a bad order", B({0xF3, 0x00, 0x07, 0x40, 0x00, 0xF1, 0xC2, 0x14}) + kEor, false, false},
        {"reset partition", B({0xF3, 0x00, 0x04, 0x00, 0x00}) + kEor, false, true},
        {"reset partition with a flag", B({0xF3, 0x00, 0x04, 0x00, 0x01}) + kEor, false, false},
        {"set reply mode 2", B({0xF3, 0x00, 0x05, 0x09, 0x00, 0x02}) + kEor, false, true},
        {"set reply mode 3", B({0xF3, 0x00, 0x05, 0x09, 0x00, 0x03}) + kEor, false, false},
        {"unsupported identifier", B({0xF3, 0x00, 0x04, 0x4A, 0x00}) + kEor, false, false},
        {"two-byte identifier 0F 71", B({0xF3, 0x00, 0x04, 0x0F, 0x71}) + kEor, false, true},
        {"two-byte identifier 0F 0A", B({0xF3, 0x00, 0x04, 0x0F, 0x0A}) + kEor, false, false},
        {"recovery", B({0xF3, 0x00, 0x04, 0x10, 0x00}) + kEor, false, false},
        {"not a WSF command", B({0xF1, 0x00, 0x04, 0x00, 0x00}) + kEor, false, false},
        {"a field too short to read", B({0xF3, 0x00}) + kEor, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTn3270CheckOptions options;
        options.bAcceptReadPartitionFE = c.acceptFE;
        // The size includes the closing IAC EOR, which the check must not take for another field.
        EXPECT_EQ(ValidateWsf(reinterpret_cast<const uint8_t*>(c.record.data()), static_cast<int>(c.record.size()),
                              options),
                  c.valid);
    }
}

TEST(Tn3270ChecksTest, FormQueryReply)
{
    struct Case {
        const char* name;
        int rows;
        int cols;
        std::string field;
        // The room offered to FormQueryReply. The larger values are one more than the screen's
        // cells: 1921 for 24 x 80, 3565 for 27 x 132.
        int space;
        std::string reply; // empty: -1
    };
    // Differs from the model 2 field in its sizes: 0x84 is 132 columns, 0x1B is 27 rows, and
    // 0x0DEC at the end is 3564, their product.
    const std::string model5Usable = B({0x00, 0x17, 0x81, 0x81, 0x01, 0x00, 0x00, 0x84, 0x00, 0x1B, 0x01, 0x01,
                                        0x40, 0x04, 0x00, 0x00, 0xF0, 0x03, 0x00, 0x0C, 0x1A, 0x0D, 0xEC});
    // Holds both sizes, 80 x 24 first and then 132 x 27; on model 2 the two are equal.
    const std::string model5Implicit = B({0x00, 0x11, 0x81, 0xA6, 0x00, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x50, 0x00,
                                          0x18, 0x00, 0x84, 0x00, 0x1B});
    // The field comes without the 0xF3 command and the end of record. A list that names only 0x89
    // gets the null reply, length 4 although its doubled 0xFF makes five bytes, and no summary.
    // ValidateWsf refuses that same list. For 0x88 in 10 bytes, the reply takes 6 and the summary
    // 5, so the 11 do not fit and the result is -1.
    const std::vector<Case> cases = {
        {"query on model 2", 24, 80, B({0x00, 0x05, 0x01, 0xFF, 0x02}), 1921, QueryReplyModel2()},
        {"query on model 5", 27, 132, B({0x00, 0x05, 0x01, 0xFF, 0x02}), 3565,
         model5Usable + model5Implicit + QueryReplyModel2().substr(40)},
        {"query list of colour only", 24, 80, B({0x00, 0x07, 0x01, 0xFF, 0x03, 0x00, 0x86}), 1921,
         B({0x00, 0x16, 0x81, 0x86, 0x00, 0x08, 0x00, 0xF4, 0xF1, 0xF1, 0xF2, 0xF2, 0xF3, 0xF3, 0xF4, 0xF4, 0xF5,
            0xF5, 0xF6, 0xF6, 0xF7, 0xF7, 0x00, 0x05, 0x81, 0x80, 0x86})},
        {"query list of 0x89 only", 24, 80, B({0x00, 0x07, 0x01, 0xFF, 0x03, 0x00, 0x89}), 1921,
         B({0x00, 0x04, 0x81, 0xFF, 0xFF})},
        {"query list asking for all", 24, 80, B({0x00, 0x06, 0x01, 0xFF, 0x03, 0x80}), 1921, QueryReplyModel2()},
        {"a code twice gives its reply twice", 24, 80, B({0x00, 0x08, 0x01, 0xFF, 0x03, 0x00, 0x88, 0x88}), 1921,
         B({0x00, 0x06, 0x81, 0x88, 0x00, 0x01, 0x00, 0x06, 0x81, 0x88, 0x00, 0x01, 0x00, 0x06, 0x81, 0x80, 0x88,
            0x88})},
        {"read buffer is not a query", 24, 80, B({0x00, 0x05, 0x01, 0x00, 0xF2}), 1921, ""},
        {"no room for the replies", 24, 80, B({0x00, 0x05, 0x01, 0xFF, 0x02}), 60, ""},
        {"no room for the summary", 24, 80, B({0x00, 0x07, 0x01, 0xFF, 0x03, 0x00, 0x88}), 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTn3270CheckOptions options;
        options.nAltRows = c.rows;
        options.nAltCols = c.cols;
        // Larger than any space in the table, so the limit under test is the number passed and not
        // the buffer.
        std::vector<uint8_t> out(4000, 0);
        const int result = FormQueryReply(reinterpret_cast<const uint8_t*>(c.field.data()),
                                          static_cast<int>(c.field.size()), out.data(), c.space, options);
        if (c.reply.empty()) {
            EXPECT_EQ(result, -1);
            continue;
        }
        // The result is one more than the length of the reply: 6 for the null reply of five bytes.
        // ASSERT, because the comparison below makes sense only when the length is right.
        ASSERT_EQ(result, static_cast<int>(c.reply.size()) + 1);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out.data()), c.reply.size())), Hex(c.reply));
    }
}

} // namespace
