// The emulator against s3270: the same host records and keys through both
// give the same screen text, cursor and inbound records.
#include "3270df/s3270_client.h"
#include "3270df/tn3270_test_host.h"
#include "3270df/tn3270df.h"

#include "emul2/buffer_address.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_plugin.h"
#include "tools/emulharness/harness_session.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <fstream>
#include <map>

extern "C" {
// The emulator's entry points, which SetUp places in the entry table the session is bound with.
int kv3270df_new(CEmulBase* session);
int kv3270df_process(CEmulBase* session);
int kv3270df_keyput(CEmulBase* session, int key);
int kv3270df_mouseclick(CEmulBase* session, int click);
int kv3270df_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write);
int kv3270df_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
}

namespace {

using Bytes = CTn3270TestHost::Bytes;
// The limit for one wait, used for the test host and for s3270 alike.
constexpr int kWaitMs = 10000;

// Returns an empty string when iconv does not know one of the pages.
std::string Convert(const std::string& text, const char* from, const char* to)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::string in = text;
    // Four output bytes for each input byte leave room for the longest UTF-8 form of a character.
    std::string out(text.size() * 4 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    while (il > 0) {
        // A byte that cannot be converted becomes a question mark and the loop resumes at the next
        // one, so one bad character does not lose the rest of the row.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            *op++ = '?';
            --ol;
            ++ip;
            --il;
        }
    }
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// "hex @N \"text\"" tokens to bytes.
Bytes ParseRecord(const std::string& text)
{
    // Three token kinds are told apart by their first character, and spaces between them are
    // skipped. For example F5 C3 11 @80 "AB" gives F5 C3 11, two address bytes for position 80,
    // then C1 C2.
    Bytes out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '"') {
            size_t end = text.find('"', i + 1);
            std::string ebcdic = Convert(text.substr(i + 1, end - i - 1), "UTF-8", "IBM037");
            out.insert(out.end(), ebcdic.begin(), ebcdic.end());
            i = end + 1;
        } else if (text[i] == '@') {
            // An address may be the last token; with no space after it, the number runs to the end
            // of the text.
            size_t end = text.find(' ', i);
            uint8_t code[2] = {};
            kvn::emul::EncodeBufferAddress12(std::stoi(text.substr(i + 1, end - i - 1)), code);
            out.push_back(code[0]);
            out.push_back(code[1]);
            i = end == std::string::npos ? text.size() : end;
        } else {
            // Anything else is read as exactly two hex digits, so pairs may also stand together
            // without a space.
            out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

// Stops at the end of the record, so callers may pass a range that reaches beyond it.
std::string Hex(const Bytes& b, size_t from, size_t to)
{
    std::string s;
    char t[4];
    for (size_t i = from; i < b.size() && i < to; ++i) {
        std::snprintf(t, sizeof t, "%02X ", b[i]);
        s += t;
    }
    return s;
}

// Our inbound message as the host reads it: IAC IAC undoubled, IAC EOR cut.
Bytes Inbound(const std::string& device, size_t from)
{
    Bytes out;
    for (size_t i = from; i < device.size(); ++i) {
        out.push_back(static_cast<uint8_t>(device[i]));
        // Skips the second byte of a doubled 0xFF. The bytes FF FF 41 FF EF become FF 41 FF EF
        // here, and the cut below leaves FF 41.
        if (static_cast<uint8_t>(device[i]) == 0xFF && i + 1 < device.size() &&
            static_cast<uint8_t>(device[i + 1]) == 0xFF)
            ++i;
    }
    // The last two bytes are taken to be the end mark, so the slice from the given offset must
    // hold one complete message. The test moves its offset past each compared record to keep this
    // true.
    if (out.size() >= 2)
        out.resize(out.size() - 2);
    return out;
}

// Empty when the two records agree from the AID byte on (our sequence
// numbers count every inbound message); else where they part, with context.
std::string Difference(const Bytes& ours, const Bytes& theirs)
{
    constexpr size_t kFrom = 5; // TN3270E header
    size_t i = kFrom;
    while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i])
        ++i;
    // Both records must end at the same place, so a record that is merely a prefix of the other
    // counts as different. One shorter than the header also fails, since i starts at 5.
    if (i == ours.size() && i == theirs.size())
        return {};
    // Shows up to eight bytes ahead of the mismatch but none of the header: a mismatch at 20
    // prints from 12, one at 10 prints from 5.
    const size_t from = i > kFrom + 8 ? i - 8 : kFrom;
    return "lengths " + std::to_string(ours.size()) + "/" + std::to_string(theirs.size()) + ", from byte " +
           std::to_string(from) + ": ours " + Hex(ours, from, i + 16) + "| s3270 " + Hex(theirs, from, i + 16);
}

// Our key codes for the s3270 actions.
std::vector<int> KeysOf(const std::string& action, bool* aid)
{
    static const std::map<std::string, int> kKeys = {
        {"Enter", 0xE100}, {"PF(3)", 0xE003}, {"PA(1)", 0xE220},   {"Clear", 0xE201},   {"Reset", 0xE1F0},
        {"Tab", 0xE085},   {"BackTab", 0xE091}, {"EraseEOF", 0xE20A}, {"EraseInput", 0xE20B}, {"Home", 0xE0C2},
    };
    *aid = action == "Enter" || action == "PF(3)" || action == "PA(1)" || action == "Clear";
    if (action.rfind("String(\"", 0) == 0) {
        // Cuts the eight characters of the opening and the two of the closing. String("AB") has 12
        // characters, so 2 are kept, and each becomes a key code of its own.
        std::string text = action.substr(8, action.size() - 10);
        return std::vector<int>(text.begin(), text.end());
    }
    auto it = kKeys.find(action);
    return it == kKeys.end() ? std::vector<int>{} : std::vector<int>{it->second};
}

// Supplies the fake services and the entry table that a session needs. The session itself is made
// in the test, because it takes its terminal type from the host.
class S3270Compare : public ::testing::Test {
public:
    void SetUp() override
    {
        // The emulator reaches its services through these globals, so they are set before a
        // session exists.
        g_pEmulProfile = &profile;
        g_pEmulOs = &os;
        entries.pfnNew = kv3270df_new;
        entries.pfnProcess = kv3270df_process;
        entries.pfnKeyput = kv3270df_keyput;
        entries.pfnMouseClick = kv3270df_mouseclick;
        entries.pfnGiveDevice = kv3270df_giveDevice;
        entries.pfnGiveFn = kv3270df_giveFn;
    }
    void TearDown() override
    {
        // The session goes first, while the globals are still set, so its destruction can still
        // reach the fakes.
        session.reset();
        g_pEmulProfile = nullptr;
        g_pEmulOs = nullptr;
    }
    // Our screen rows as UTF-8, non-display cells blank, trailing blanks cut.
    std::vector<std::string> OurRows()
    {
        auto* emul = static_cast<CTN3270DF*>(session->m_pEmul2);
        // The page is read from the emulator, so the conversion follows whatever machine page it
        // is using.
        const std::string page = "CP" + std::to_string(emul->m_nCodePage);
        std::vector<std::string> rows;
        for (int r = 0; r < emul->m_nSysRows; ++r) {
            std::string row;
            for (int c = 0; c < emul->m_nSysCols; ++c) {
                const int cell = r * emul->m_nSysCols + c;
                // The row is built with one byte per column and converted as a whole afterwards,
                // so blanked cells keep their place and columns do not shift.
                uint8_t ch = static_cast<uint8_t>(session->Character(cell) & 0xFF);
                if ((session->Attribute(cell) & kvn::tn3270::kCellNonDisplay) || ch < 0x20)
                    ch = ' ';
                row += static_cast<char>(ch);
            }
            row = Convert(row, page.c_str(), "UTF-8");
            // On a blank row the search returns npos, and npos + 1 is 0, so the whole row is
            // erased.
            row.erase(row.find_last_not_of(' ') + 1);
            rows.push_back(row);
        }
        return rows;
    }

    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmulEntries entries;
    // Declared last, so it would also be destroyed before the members above it.
    std::unique_ptr<CHarnessSession> session;
};

// Sends each corpus line to both clients, compares inbound records where one is due, then compares
// rows and cursor. The two must stay in step, as a leftover record or answer would be matched
// against the wrong line.
TEST_F(S3270Compare, CorpusGivesTheSameScreensCursorsAndInboundRecords)
{
    std::ifstream corpus(KVN_3270DF_TESTDATA "/s3270_corpus.txt");
    ASSERT_TRUE(corpus.good());
    CTn3270TestHost host;
    ASSERT_NE(host.Port(), 0);
    CS3270Client s3270;
    ASSERT_TRUE(s3270.Start(kWaitMs)) << "s3270 does not run (scripts/install-deps installs it)";
    // Connect answers once the host has unlocked the keyboard, so its answer
    // is taken with the first record's.
    s3270.Send("Connect(127.0.0.1:" + std::to_string(host.Port()) + ")");
    ASSERT_TRUE(host.AcceptAndNegotiate(kWaitMs));
    std::vector<std::string> errors;

    session = std::make_unique<CHarnessSession>(EMUL_KIND_TN3270, EMUL_TYPE_TN3270E, 25);
    // Has to follow the negotiation, since the device type is read from the host, and precede
    // Bind, so the session starts with that type.
    std::snprintf(session->m_tn3270.m_chTermType, sizeof session->m_tn3270.m_chTermType, "%s",
                  host.DeviceType().c_str());
    ASSERT_TRUE(session->Bind(entries, false));
    // m_device keeps growing, so this offset marks where the next inbound message begins.
    size_t seen = 0; // our device bytes already compared

    int records = 0;
    std::string line;
    int lineNo = 0;
    while (std::getline(corpus, line)) {
        // Counts blank and comment lines too, so the number in the trace is the line's place in
        // the corpus.
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        SCOPED_TRACE("corpus line " + std::to_string(lineNo) + ": " + line);
        // The verb ends at the first space and the rest is kept whole: "key PF(3)" splits into
        // "key" and "PF(3)".
        const std::string verb = line.substr(0, line.find(' '));
        const std::string rest = line.substr(verb.size() + 1);
        if (verb == "host") {
            ++records;
            const Bytes data = ParseRecord(rest);
            // The framed bytes that went to s3270 are fed to our session as well, so both work
            // from the same stream.
            const Bytes framed = host.SendRecord(data);
            session->Feed(framed);
            const uint8_t command = data.empty() ? 0 : data[0];
            const bool read = command == 0x02 || command == 0xF2 || command == 0x06 || command == 0xF6 ||
                              command == 0x6E;
            // These commands make both clients answer. The answer has to be taken before the Read
            // Buffer below is sent, or it would be mistaken for that command's reply.
            if (read) {
                Bytes theirs;
                ASSERT_TRUE(host.ReceiveRecord(&theirs, kWaitMs));
                EXPECT_EQ("", Difference(Inbound(session->m_device, seen), theirs));
                seen = session->m_device.size();
            }
            // Their screen is current once they have answered a Read Buffer.
            host.SendRecord({0xF2});
            // Only the arrival matters and the content is dropped. Our session is not fed this
            // command, so it adds nothing to m_device.
            Bytes sync;
            ASSERT_TRUE(host.ReceiveRecord(&sync, kWaitMs));
        } else if (verb == "key") {
            bool aid = false;
            std::vector<int> keys = KeysOf(rest, &aid);
            ASSERT_FALSE(keys.empty()) << rest;
            s3270.Send(rest);
            for (int k : keys)
                session->Keyput(k);
            // The action stays pending here, and the screens are compared after the next host
            // record, when Drain can collect its answer.
            if (aid) {
                Bytes theirs;
                ASSERT_TRUE(host.ReceiveRecord(&theirs, kWaitMs));
                EXPECT_EQ("", Difference(Inbound(session->m_device, seen), theirs));
                seen = session->m_device.size();
                continue; // s3270 answers once the host restores the keyboard
            }
        } else {
            FAIL() << "unknown corpus line";
        }
        errors.clear();
        // Clears every outstanding answer first, so that the Reply below belongs to Ascii().
        s3270.Drain(&errors);
        ASSERT_TRUE(errors.empty()) << errors.front();
        s3270.Send("Ascii()");
        std::vector<std::string> rows;
        std::string status;
        ASSERT_TRUE(s3270.Reply(&rows, &status));
        // Trailing blanks are cut as in OurRows, so both sides compare in the same form.
        for (std::string& r : rows)
            r.erase(r.find_last_not_of(' ') + 1);
        EXPECT_EQ(OurRows(), rows);
        int row = 0;
        int col = 0;
        ASSERT_TRUE(CS3270Client::CursorOf(status, &row, &col)) << status;
        // Our cursor is a single cell number, and 80 is the width of the model s3270 was started
        // as. Row 2, column 5 is cell 165.
        EXPECT_EQ(session->m_iCursor, row * 80 + col);
    }
    // Keeps an empty or cut-off corpus from passing with little compared.
    EXPECT_GE(records, 20);
}

} // namespace
