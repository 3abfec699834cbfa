// The write stream, the read replies and the keyboard of the 3270 emulator,
// driven through its entries on a harness session.
#include "basui/test_support.h"
#include "3270df/tn3270df.h"

#include "emul2/buffer_address.h"
#include "emul2/emul_fake_services.h"
#include "log/trace.h"
#include "tools/emulharness/harness_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kvn::tn3270;

extern "C" {
// C linkage leaves parameter types out of the symbol names, so a declaration here that drifted
// from its definition would still link. Change both together.
int kv3270df_new(CEmulBase* session);
int kv3270df_process(CEmulBase* session);
int kv3270df_keyput(CEmulBase* session, int key);
int kv3270df_mouseclick(CEmulBase* session, int click);
int kv3270df_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write);
int kv3270df_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
}

namespace {

using Bytes = std::vector<uint8_t>;

// The 12-bit address code of a position.
Bytes Addr(int position)
{
    // The encoder fills two bytes with six address bits each, high bits first: position 5 becomes
    // 40 C5, and position 80, which is 1 * 64 + 16, becomes C1 50.
    uint8_t code[2] = {};
    kvn::emul::EncodeBufferAddress12(position, code);
    return {code[0], code[1]};
}

// The left operand is taken by value and returned, so a chain such as kHeader + Bytes{...} + kEor
// grows one record from left to right and leaves the constants unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The TN3270E header: data type 0 for 3270-DATA, a request and a response byte, then a two-byte
// sequence number.
const Bytes kHeader = {0x00, 0x00, 0x00, 0x00, 0x00};
// IAC EOR, the telnet mark that closes a record. Process does not add it, so each test puts it on,
// or leaves it off to show a record that was cut short.
const Bytes kEor = {0xFF, 0xEF};

class Tn3270StreamTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The fakes have to be in place before Bind, because the emulator reads its settings from
        // the profile and its code page from the OS object while it is being set up.
        g_pEmulProfile = &profile;
        g_pEmulOs = &os;
        Bind("IBM-3278-2-E");
    }
    void TearDown() override
    {
        // The session goes first, so that the emulator is torn down while both service pointers
        // still lead to live fakes.
        session.reset();
        g_pEmulProfile = nullptr;
        g_pEmulOs = nullptr;
    }
    // Replaces the session and its emulator, so tables of cases call it to start each case from an
    // empty buffer, an unlocked keyboard and sequence number 0. It returns void because
    // ASSERT_TRUE can be used only in such a function.
    void Bind(const char* termType)
    {
        CEmulEntries e;
        e.pfnNew = kv3270df_new;
        e.pfnProcess = kv3270df_process;
        e.pfnKeyput = kv3270df_keyput;
        e.pfnMouseClick = kv3270df_mouseclick;
        e.pfnGiveDevice = kv3270df_giveDevice;
        e.pfnGiveFn = kv3270df_giveFn;
        entries = e;
        session = std::make_unique<CHarnessSession>(EMUL_KIND_TN3270, EMUL_TYPE_TN3270E, 25);
        session->m_strSessionName = "S1";
        // The session holds the terminal type before the emulator is made. snprintf cuts a name
        // that is too long and still ends it with a null.
        std::snprintf(session->m_tn3270.m_chTermType, sizeof session->m_tn3270.m_chTermType, "%s", termType);
        ASSERT_TRUE(session->Bind(entries, false));
        emul = static_cast<CTN3270DF*>(session->m_pEmul2);
    }
    // Puts bytes in the receive buffer as one call's record and processes it.
    int Process(const Bytes& bytes, int at = 64)
    {
        // The default start of 64 shows that the emulator works from iResume and not from the
        // start of the buffer. Bytes behind the copied record keep what earlier calls left there,
        // so a parser that ran past m_nRecordLen would pick up stale data.
        std::memcpy(session->m_tn3270.m_achRecvBuffer + at, bytes.data(), bytes.size());
        session->m_tn3270.iResume = at;
        session->m_tn3270.m_nRecordLen = static_cast<int>(bytes.size());
        return kv3270df_process(session.get());
    }
    // Goes through the session's Keyput instead of calling the entry directly, and hands back the
    // EMUL_KEY_ code that tells what the key changed.
    int Key(int key) { return session->Keyput(key); }
    void Type(const std::string& text)
    {
        // The cast keeps a character above 0x7F from turning into a negative key code. The result
        // of each key is dropped, so a test that expects a refusal calls Key itself.
        for (char c : text)
            Key(static_cast<uint8_t>(c));
    }
    // Reads the emulator's buffer, not the session's cells. A null shows as '.', which lets one
    // string tell typed characters from erased positions; a real period would look the same.
    std::string Chars(int from, int count) const
    {
        std::string s;
        for (int p = from; p < from + count; ++p)
            s += emul->m_charbuff[p] ? static_cast<char>(emul->m_charbuff[p]) : '.';
        return s;
    }
    // Device bytes written since the last call.
    Bytes Sent()
    {
        // m_device keeps growing, so `sent` marks how far earlier calls have read. Calling this
        // and ignoring the result discards what was written so far.
        Bytes out(session->m_device.begin() + static_cast<std::ptrdiff_t>(sent), session->m_device.end());
        sent = session->m_device.size();
        return out;
    }
    // A 24 x 80 formatted screen: protected label at 0, unprotected field at
    // 80 (characters 81-99), protected at 100, unprotected at 160-239,
    // autoskip at 240, unprotected at 250-279, protected at 280.
    void Form()
    {
        // Erase/Write starts at position 0, so the label's attribute lands at 0 and C8 C9 become
        // 'H' and 'I' at 1 and 2. Attribute 60 is protected, 40 unprotected and F0 protected and
        // numeric, which means autoskip. All leave the modified bit clear, so a later read returns
        // just the fields that were typed into.
        Process(kHeader + Bytes{0xF5, 0xC3, 0x1D, 0x60, 0xC8, 0xC9} + Bytes{0x11} + Addr(80) +
                Bytes{0x1D, 0x40, 0x11} + Addr(100) + Bytes{0x1D, 0x60, 0x11} + Addr(160) +
                Bytes{0x1D, 0x40, 0x11} + Addr(240) + Bytes{0x1D, 0xF0, 0x11} + Addr(250) +
                Bytes{0x1D, 0x40, 0x11} + Addr(280) + Bytes{0x1D, 0x60} + kEor);
        Sent();
    }

    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmulEntries entries;
    std::unique_ptr<CHarnessSession> session;
    // Borrowed from the session and renewed by Bind; a copy kept across a Bind would point to a
    // deleted object.
    CTN3270DF* emul = nullptr;
    // Count of bytes in m_device that Sent has already returned.
    size_t sent = 0;
};

// One process call may hold several records, and the data type in each header decides whether its
// body is written, skipped or dropped.
TEST_F(Tn3270StreamTest, RecordFramesAndDataTypes)
{
    struct Case {
        const char* name;
        int mode;
        Bytes record;
        // A '?' stands for a position whose character is not compared, as its value depends on the
        // code page. A '.' demands a null.
        std::string chars; // positions 0.. after the call
    };
    // In the first case the data C1 FF FF EF C2 shrinks to C1 FF EF C2, four characters, of which
    // A and B are compared. Taking the second FF with the EF as IAC EOR would end the record early
    // and lose the B.
    const Case cases[] = {
        {"doubled 0xFF is one data byte; FF EF inside the data is no end", kTn3270eMode,
         kHeader + Bytes{0xF5, 0xC3, 0xC1, 0xFF, 0xFF, 0xEF, 0xC2} + kEor, "A??B"},
        {"a run of four 0xFF is two data bytes", kTn3270eMode,
         kHeader + Bytes{0xF5, 0xC3, 0xFF, 0xFF, 0xFF, 0xFF, 0xC2} + kEor, "??B"},
        {"plain TN3270 record without a header", kTn3270Mode, Bytes{0xF5, 0xC3, 0xC1, 0xC2} + kEor, "AB"},
        {"a RESPONSE record is skipped, the 3270-DATA after it processed", kTn3270eMode,
         Bytes{0x02, 0, 0, 0, 1, 0x00} + kEor + kHeader + Bytes{0xF5, 0xC3, 0xC1} + kEor, "A."},
        {"REQUEST skips its header only", kTn3270eMode,
         Bytes{0x06, 0, 0, 0, 0} + kHeader + Bytes{0xF5, 0xC3, 0xC2} + kEor, "B."},
        {"an unknown data type drops the record", kTn3270eMode,
         Bytes{0x09, 0, 0, 0, 0, 0xF5, 0xC3, 0xC1} + kEor, "XY"},
        {"NVT data is ASCII text stored as sent", kTn3270eMode, Bytes{0x05, 0, 0, 0, 0, 'h', 'i'} + kEor, "hi"},
        {"0x10 is a data character", kTn3270eMode, kHeader + Bytes{0xF5, 0xC3, 0x10, 0xC1} + kEor, "?A"},
        {"a header cut short changes nothing", kTn3270eMode, Bytes{0x00, 0x00}, "XY"},
        {"Write Structured Field is the session's", kTn3270eMode,
         kHeader + Bytes{0xF3, 0x00, 0x05, 0x01, 0xFF, 0x02} + kEor, "XY"},
        {"an unknown command changes nothing", kTn3270eMode, kHeader + Bytes{0x33, 0xC3, 0xC1} + kEor, "XY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bind("IBM-3278-2-E");
        // Set after Bind, since a newly bound session is in TN3270E mode.
        session->m_tn3270.m_nTn3270eMode = c.mode;
        // Planted marks: a record that is dropped leaves XY standing, while an Erase/Write clears
        // both even when it writes a single character, which gives "A." and not "AY".
        emul->m_charbuff[0] = 'X';
        emul->m_charbuff[1] = 'Y';
        Process(c.record);
        std::string got = Chars(0, static_cast<int>(c.chars.size()));
        for (size_t i = 0; i < c.chars.size(); ++i) {
            if (c.chars[i] != '?') {
                EXPECT_EQ(got[i], c.chars[i]) << "position " << i << " of " << got;
            }
        }
        // The bytes after the record in the receive buffer never move.
        EXPECT_EQ(Sent(), Bytes{});
    }
}

// The record has 5 header bytes, 5 of command and data and 2 of IAC EOR, 12 in all. Dropping one
// FF moves the rest one place left and makes it 11, while the byte behind the old end has to stay
// where it is.
TEST_F(Tn3270StreamTest, UndoublingMovesOnlyTheRecordsBytes)
{
    Bytes record = kHeader + Bytes{0xF5, 0xC3, 0xFF, 0xFF, 0xC1} + kEor;
    // Planted before Process, whose copy stops just short of this byte.
    session->m_tn3270.m_achRecvBuffer[64 + record.size()] = 0x77; // the next record's first byte
    kvn_test::LogCapture log;
    EXPECT_EQ(Process(record), EMUL_PROCESS_SCREEN);
    EXPECT_EQ(session->m_tn3270.m_achRecvBuffer[64 + record.size()], 0x77);
    // Compared through the emulator's own table, because the character for EBCDIC FF depends on
    // the code page.
    EXPECT_EQ(emul->m_charbuff[0], emul->m_abEbcdicToAcp[0xFF]);
    EXPECT_EQ(emul->m_charbuff[1], 'A');
    EXPECT_NE(log.Text().find("Hex FFs removed: Original Length:12 Revised Length:11"), std::string::npos);
}

// 7E, Erase/Write Alternate, picks the size of a model 4, 43 x 80 = 3440 positions. F5,
// Erase/Write, goes back to 24 x 80 = 1920 in the same session.
TEST_F(Tn3270StreamTest, EraseCommandsSizeTheScreenByTerminalType)
{
    Bind("IBM-3278-4-E");
    Process(kHeader + Bytes{0x7E, 0xC3} + kEor);
    EXPECT_EQ(emul->m_buffsize, 43 * 80);
    Process(kHeader + Bytes{0xF5, 0xC3} + kEor);
    EXPECT_EQ(emul->m_buffsize, 24 * 80);
}

TEST_F(Tn3270StreamTest, Orders)
{
    const uint8_t red = 0xF2;
    struct Case {
        const char* name;
        Bytes orders; // after Erase/Write and WCC
        // Runs after the whole record was processed and rendered, so it sees the final state of
        // the buffers and not the steps between.
        std::function<void(CTN3270DF&)> check;
    };
    const Case cases[] = {
        {"a Write without SBA starts at 0 and IC sets the cursor", Bytes{0x11} + Addr(500) + Bytes{0x13, 0xC1},
         [](CTN3270DF& e) {
             // IC takes the current address as the cursor and does not advance it, so the A that
             // follows lands on 500 as well.
             EXPECT_EQ(e.m_iLoc, 500);
             EXPECT_EQ(e.m_charbuff[500], 'A');
         }},
        {"RA to its own address fills every position", Bytes{0x11} + Addr(7) + Bytes{0x3C} + Addr(7) + Bytes{0xC1},
         [](CTN3270DF& e) {
             // Equal start and stop addresses mean a full turn, not an empty one. ASSERT ends the
             // loop at the first wrong position instead of reporting 1920 failures.
             for (int p = 0; p < e.m_buffsize; ++p)
                 ASSERT_EQ(e.m_charbuff[p], 'A') << p;
             EXPECT_EQ(e.m_iBufferAddress, e.m_buffsize); // rendered since
         }},
        {"RA wraps past the end", Bytes{0x11} + Addr(1918) + Bytes{0x3C} + Addr(2) + Bytes{0xC2},
         [](CTN3270DF& e) {
             // The stop address is exclusive: from 1918 with stop 2 the fill covers 1918, 1919, 0
             // and 1, and leaves 2 and 1917 null.
             EXPECT_EQ(e.m_charbuff[1918], 'B');
             EXPECT_EQ(e.m_charbuff[1919], 'B');
             EXPECT_EQ(e.m_charbuff[1], 'B');
             EXPECT_EQ(e.m_charbuff[2], 0);
             EXPECT_EQ(e.m_charbuff[1917], 0);
         }},
        {"SFE with 0xC0 and foreground sets both", Bytes{0x29, 0x02, 0xC0, 0xE0, 0x42, red, 0xC1},
         [red](CTN3270DF& e) {
             // The count 02 announces two type and value pairs, C0 with E0 and 42 with F2. The
             // attribute takes position 0, and the A after it inherits the field's red in m_eab.
             EXPECT_EQ(e.m_attrbuff[0], 0xE0);
             EXPECT_EQ(ExtGet(e.m_eab[0], kExtForeground), red);
             EXPECT_EQ(ExtGet(e.m_eab[1], kExtForeground), red);
             EXPECT_EQ(e.m_charbuff[1], 'A');
             EXPECT_TRUE(e.m_dwFlags & kFlagFormatted);
         }},
        {"characters take their field's colour across the wrap, and none once they replaced its attribute",
         Bytes{0x11} + Addr(1919) + Bytes{0x29, 0x02, 0xC0, 0x60, 0x42, red, 0x11} + Addr(0)
             + Bytes(1920, 0xC1),
         [red](CTN3270DF& e) {
             // The field that starts at 1919 wraps to 0, so the characters at 0 to 1918 are red.
             // The 1920th character then overwrites the attribute at 1919; the field is gone, and
             // this position keeps no colour.
             EXPECT_EQ(e.m_attrbuff[1919], 0);
             EXPECT_EQ(e.m_charbuff[1919], 'A');
             EXPECT_EQ(ExtGet(e.m_eab[0], kExtForeground), red);
             EXPECT_EQ(ExtGet(e.m_eab[1918], kExtForeground), red);
             EXPECT_EQ(ExtGet(e.m_eab[1919], kExtForeground), 0);
         }},
        {"SFE without 0xC0 leaves 0x40; charset 0xF1 stores 0", Bytes{0x29, 0x01, 0x43, 0xF1},
         [](CTN3270DF& e) {
             // An attribute of 0 in the buffer means that no field starts there, so a field given
             // no C0 pair still needs the non-zero 40.
             EXPECT_EQ(e.m_attrbuff[0], 0x40);
             EXPECT_EQ(ExtGet(e.m_eab[0], kExtCharSet), 0);
         }},
        {"SF stores a zero attribute byte as 0x40", Bytes{0x1D, 0x00},
         [](CTN3270DF& e) { EXPECT_EQ(e.m_attrbuff[0], 0x40); }},
        {"MF changes an attribute and its colour", Bytes{0x1D, 0x40, 0x11} + Addr(0) + Bytes{0x2C, 0x02, 0xC0, 0x60, 0x45, red},
         [red](CTN3270DF& e) {
             // Modify Field works on the attribute that the SBA points to: C0 replaces 40 with 60,
             // and 45 sets the background.
             EXPECT_EQ(e.m_attrbuff[0], 0x60);
             EXPECT_EQ(ExtGet(e.m_eab[0], kExtBackground), red);
         }},
        {"SA charset 0xF1 sends characters through the APL conversion", Bytes{0x28, 0x43, 0xF1, 0xAD, 0x28, 0x00, 0x00, 0xAD},
         [](CTN3270DF& e) {
             // The same byte AD is sent twice. The first falls under character set F1; the pair 00
             // 00 then resets the character attributes, so the second goes through the normal
             // table with m_sab at 0.
             EXPECT_EQ(e.m_charbuff[0], e.ConvertAp(0xAD, e.m_nCodePage));
             EXPECT_EQ(e.m_charbuff[1], e.m_abEbcdicToAcp[0xAD]);
             EXPECT_EQ(ExtGet(e.m_sab[0], kExtCharSet), 0xF1);
             EXPECT_EQ(e.m_sab[1], 0u);
         }},
        {"GE stores the graphic character", Bytes{0x08, 0xAD},
         [](CTN3270DF& e) { EXPECT_EQ(e.m_charbuff[0], e.ConvertGraphicsEscape(0xAD, e.m_nCodePage)); }},
        {"PT moves past the next unprotected attribute",
         Bytes{0x1D, 0x60, 0xC1, 0x11} + Addr(10) + Bytes{0x1D, 0x40, 0x11} + Addr(2) + Bytes{0x05, 0xC2},
         [](CTN3270DF& e) { EXPECT_EQ(e.m_charbuff[11], 'B'); }},
        {"EUA nulls unprotected characters only",
         Bytes{0x1D, 0x60, 0xC1, 0xC1, 0x1D, 0x40, 0xC2, 0xC2, 0x1D, 0x60, 0xC3, 0x11} + Addr(0) + Bytes{0x12} +
             Addr(11),
         [](CTN3270DF& e) {
             // The layout is attribute 60 at 0, A at 1 and 2, attribute 40 at 3, B at 4 and 5,
             // attribute 60 at 6 and C at 7. Erasing from 0 up to 11 may null 4 and 5 alone.
             EXPECT_EQ(e.m_charbuff[1], 'A');
             EXPECT_EQ(e.m_charbuff[4], 0);
             EXPECT_EQ(e.m_charbuff[5], 0);
             EXPECT_EQ(e.m_charbuff[7], 'C');
             EXPECT_EQ(e.m_iBufferAddress, e.m_buffsize);
         }},
        {"an SBA beyond the buffer ends the write", Bytes{0xC1, 0x11, 0x7F, 0x7F, 0xC2},
         [](CTN3270DF& e) {
             // 7F 7F decodes to 4095, past the 1920 positions in use but inside the 4096
             // allocated. The A before the order stays, and the B after it is dropped instead of
             // being stored at either place.
             EXPECT_EQ(e.m_charbuff[0], 'A');
             EXPECT_EQ(e.m_charbuff[1], 0);
             EXPECT_EQ(e.m_charbuff[4095], 0);
         }},
        {"an RA stop beyond the buffer ends the write", Bytes{0x3C, 0x3F, 0xFF, 0xC1, 0xC2},
         [](CTN3270DF& e) {
             // 3F FF is the 14-bit address 16383. Neither the fill character nor the B behind the
             // order may be stored.
             EXPECT_EQ(e.m_charbuff[0], 0);
             EXPECT_EQ(e.m_charbuff[1], 0);
         }},
        {"data past the last position goes on at 0", Bytes{0x11} + Addr(1919) + Bytes{0xC1, 0xC2},
         [](CTN3270DF& e) {
             EXPECT_EQ(e.m_charbuff[1919], 'A');
             EXPECT_EQ(e.m_charbuff[0], 'B');
         }},
        {"an order cut short by the record's end takes nothing after it", Bytes{0xC1, 0x11, 0xC1},
         [](CTN3270DF& e) {
             // The SBA has one address byte left, and the next byte in the buffer is the FF of IAC
             // EOR. The order must stop at the record's end and not take that as its second half.
             EXPECT_EQ(e.m_charbuff[0], 'A');
             EXPECT_EQ(e.m_charbuff[1], 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bind("IBM-3278-2-E");
        EXPECT_EQ(Process(kHeader + Bytes{0xF5, 0xC3} + c.orders + kEor), EMUL_PROCESS_SCREEN);
        c.check(*emul);
    }
}

// Covers the doubling of FF on output, which undoes what the receiving side removes. A host would
// otherwise read an attribute or sequence byte FF as a telnet command.
TEST_F(Tn3270StreamTest, ReadBufferDoublesAttributeFFAndTakesTheChainedCursor)
{
    Process(kHeader + Bytes{0xF5, 0xC3, 0xFF, 0xFF, 0x1D, 0xFF, 0xC1} + kEor);
    // 1925 is beyond the 1920 positions, so the reply reports 1925 - 1920 = 5 as the cursor.
    session->m_iChainedWriteCursor = 1920 + 5; // at or beyond the size: less the size
    session->m_wTn3270eSeqNum = 0x00FF;
    Sent();
    Process(kHeader + Bytes{0xF2} + kEor);
    Bytes reply = Sent();
    // Sequence number 0x00FF goes out as 00 FF FF; the AID of a restored
    // keyboard; the cursor.
    const Bytes start = Bytes{0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, kAidNone} + Addr(5);
    // Stops the test before the iterator arithmetic below could run past a reply that is too
    // short.
    ASSERT_GE(reply.size(), 16u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 9), start);
    // Position 0 the character; SF with the attribute 0xFF sent twice; 'A'.
    EXPECT_EQ(Bytes(reply.begin() + 10, reply.begin() + 15), (Bytes{0x1D, 0xFF, 0xFF, 0xC1, 0x00}));
    // Start 9, the first character 1, the doubled attribute 3, the A 1, the 1917 remaining nulls
    // one byte each, and IAC EOR 2: 1933 bytes. Read Buffer sends nulls, unlike the Read Modified
    // replies.
    EXPECT_EQ(reply.size(), 9u + 1u + 3u + 1u + (1920u - 3u) + 2u);
    EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), kEor);
    // The chained cursor is used up by one reply, the sequence number moves on from 00FF to 0100,
    // and the keyboard stays unlocked.
    EXPECT_EQ(session->m_iChainedWriteCursor, 0);
    EXPECT_EQ(session->m_wTn3270eSeqNum, 0x0100);
    EXPECT_EQ(session->m_bInputInhibited, 0);
}

// The fifth header byte counts the replies, 0, 1 and 2, so the order of the reads is part of what
// is expected.
TEST_F(Tn3270StreamTest, ReadModifiedFormsAndTheirLock)
{
    Form();
    emul->m_iLoc = 81;
    Type("AB");
    Key(0xE221); // PA2
    // A PA key sends the AID without cursor or fields, although AB has just been typed.
    EXPECT_EQ(Sent(), (Bytes{0, 0, 0, 0, 0, kAidPA2} + kEor));
    // Read Modified after PA2: the short form again.
    Process(kHeader + Bytes{0xF6} + kEor);
    EXPECT_EQ(Sent(), (Bytes{0, 0, 0, 0, 1, kAidPA2} + kEor));
    EXPECT_EQ(session->m_bInputInhibited, 1);
    // Read Modified All sends the fields whatever the AID.
    Process(kHeader + Bytes{0x6E} + kEor);
    // The cursor stands at 83 after two characters. The field is addressed by its first character,
    // 81, not by its attribute at 80, and its nulls at 83 to 99 are left out.
    EXPECT_EQ(Sent(), (Bytes{0, 0, 0, 0, 2, kAidPA2} + Addr(83) + Bytes{0x11} + Addr(81) + Bytes{0xC1, 0xC2} + kEor));
    // A field whose attribute is the last position starts at 0, and runs
    // from the end of the buffer on to the first attribute.
    Process(kHeader + Bytes{0xF5, 0xC3, 0xC1, 0x11} + Addr(1918) + Bytes{0xC2, 0x1D, 0xC1} + kEor);
    Process(kHeader + Bytes{0x6E} + kEor);
    Bytes reply = Sent();
    // The attribute C1 at 1919 is unprotected with the modified bit on. Its field runs from 0 to
    // 1918, so the A at 0 comes before the B at 1918. The last 7 bytes are the SBA with its
    // address, both characters and IAC EOR.
    EXPECT_EQ(Bytes(reply.end() - 7, reply.end()), (Bytes{0x11} + Addr(0) + Bytes{0xC1, 0xC2} + kEor));
}

// Without fields there is no SBA in the reply, and nulls are dropped, so characters from positions
// 0 and 100 arrive side by side.
TEST_F(Tn3270StreamTest, UnformattedReadModifiedSendsEveryCharacter)
{
    Process(kHeader + Bytes{0xF5, 0xC3, 0xC1, 0x11} + Addr(100) + Bytes{0xC2} + kEor);
    emul->m_iLoc = 1919;
    Key(0xE100);
    EXPECT_EQ(Sent(), (Bytes{0, 0, 0, 0, 0, kAidEnter} + Addr(1919) + Bytes{0xC1, 0xC2} + kEor));
}

TEST_F(Tn3270StreamTest, AidKeysSendTheirAids)
{
    struct Case {
        int key;
        uint8_t aid;
        // True for keys whose reply ends after the AID, with no cursor address.
        bool shortRead;
    };
    const Case cases[] = {
        {0x0D, kAidEnter, false},   {0xE100, kAidEnter, false}, {0xE001, 0xF1, false}, {0xE00A, 0x7A, false},
        {0xE00C, 0x7C, false},      {0xE00D, 0xC1, false},      {0xE018, 0x4C, false}, {0xE031, 0xC1, false},
        {0xE054, 0x4C, false},      {0xE025, 0xF1, false},      {0xE0C4, 0xF7, false}, {0xE0C5, 0xF8, false},
        {0xE220, kAidPA1, true},    {0xE0F0, kAidPA1, true},    {0xE221, kAidPA2, true}, {0xE206, kAidPA2, true},
        {0xE222, kAidPA3, true},    {0xE0D4, kAidPA3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // One session serves all cases, so the lock and the sequence number that the previous key
        // left behind must be undone, or the next key would be refused or its header would differ.
        session->m_bInputInhibited = 0;
        session->m_wTn3270eSeqNum = 0;
        emul->m_iLoc = 0;
        EXPECT_EQ(Key(c.key), EMUL_KEY_SCREEN);
        Bytes sentBytes = Sent();
        Bytes want = Bytes{0, 0, 0, 0, 0, c.aid} + (c.shortRead ? Bytes{} : Addr(0)) + kEor;
        EXPECT_EQ(sentBytes, want);
        EXPECT_EQ(emul->m_byAid, c.aid);
        EXPECT_EQ(session->m_bInputInhibited, 1);
        EXPECT_EQ(session->RowText(24).substr(10, 8), "X SYSTEM");
    }
}

// Covers two kinds of refusal: a locked keyboard swallows the key quietly, while a wrong position
// sounds the alarm and sets the lock itself.
TEST_F(Tn3270StreamTest, KeysWhileLockedAndRefusedKeys)
{
    Form();
    // 81 is an open input position, so the lock alone can be the reason for the refusals that
    // follow.
    emul->m_iLoc = 81;
    session->m_bInputInhibited = 1;
    EXPECT_EQ(Key('A'), EMUL_KEY_CURSOR2);
    EXPECT_EQ(Key(0xE100), EMUL_KEY_CURSOR2);
    EXPECT_EQ(emul->m_charbuff[81], 0);
    EXPECT_EQ(Sent(), Bytes{});
    EXPECT_EQ(session->m_bBell, 0);
    EXPECT_EQ(Key(0xE080), EMUL_KEY_SCREEN); // ESCAPE resets
    EXPECT_EQ(session->m_bInputInhibited, 0);
    // A named key the keyboard does not have is not typed as its low byte.
    EXPECT_EQ(Key(0xE3C1), EMUL_KEY_CURSOR2);
    EXPECT_EQ(emul->m_charbuff[81], 0);
    // Typing into a protected position: alarm, "X <-->", locked.
    emul->m_iLoc = 1;
    EXPECT_EQ(Key('A'), EMUL_KEY_SCREEN);
    EXPECT_EQ(emul->m_charbuff[1], 'H');
    EXPECT_EQ(session->m_bBell, 1);
    EXPECT_EQ(session->m_bInputInhibited, 1);
    EXPECT_EQ(session->RowText(24).substr(10, 6), "X <-->");
}

TEST_F(Tn3270StreamTest, Editing)
{
    struct Case {
        const char* name;
        int cursor;
        std::vector<int> keys;
        int from;
        std::string chars; // m_charbuff from `from`
        // The buffer position of the cursor once all keys have been handled.
        int cursorAfter;
    };
    // In the autoskip case X and Y fill 238 and 239; the attribute at 240 then sends the cursor
    // past its field to 251, behind the attribute at 250. In the insert case two cursor-left keys
    // go from 83 back to 81, and C pushes A and B one place right. Cursor up from 5 gives 5 - 80 +
    // 1920 = 1845.
    const Case cases[] = {
        {"Ctrl+A enters A", 81, {0xE262}, 81, "A.", 82},
        {"Alt+1 enters 1", 81, {0xE28B}, 81, "1.", 82},
        {"the last character before an autoskip field tabs on", 238, {'X', 'Y'}, 238, "XY", 251},
        {"insert mode moves the field's characters right", 81, {'A', 'B', 0xE0C8, 0xE0C8, 0xE0C0, 'C'}, 81, "CAB.",
         82},
        {"DELETE pulls the field left", 81, {'A', 'B', 'C', 0xE0C8, 0xE0C8, 0xE0C8, 0xE0C1}, 81, "BC..", 81},
        {"ERASE EOF nulls to the field's end", 81, {'A', 'B', 'C', 0xE0C8, 0xE0C8, 0xE20A}, 81, "A...", 82},
        {"DUP shows '*' and tabs", 81, {0xE223}, 81, std::string(1, static_cast<char>(kCharDup)), 161},
        {"BACKSPACE moves left only", 81, {0x08}, 81, ".", 80},
        {"TAB and BACKTAB", 81, {0xE085, 0xE085, 0xE091}, 81, ".", 161},
        {"HOME goes to the first unprotected field", 300, {0xE0C2}, 81, ".", 81},
        {"NEW LINE tabs off a protected row start", 90, {0xE086}, 81, ".", 161},
        {"cursor keys wrap", 0, {0xE0C8}, 0, "", 1919},
        {"cursor up from the top row", 5, {0xE0C6}, 0, "", 1845},
        {"ERASE INPUT nulls unprotected fields and goes to the first", 170, {'Q', 0xE20B}, 170, ".", 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Insert mode and typed characters belong to the emulator, so each case needs a new one
        // before the form is drawn.
        Bind("IBM-3278-2-E");
        Form();
        emul->m_iLoc = c.cursor;
        for (int k : c.keys)
            Key(k);
        // An empty `chars` compares nothing, which leaves such a case to its cursor check.
        EXPECT_EQ(Chars(c.from, static_cast<int>(c.chars.size())), c.chars);
        EXPECT_EQ(emul->m_iLoc, c.cursorAfter);
        EXPECT_EQ(session->m_bInputInhibited, 0);
    }
}

TEST_F(Tn3270StreamTest, EraseEofOnAnUnformattedScreenNullsToTheEnd)
{
    // Repeat to Address with start and stop both 0 fills all 1920 positions, so a null afterwards
    // can come from the key alone.
    Process(kHeader + Bytes{0xF5, 0xC3, 0x3C} + Addr(0) + Bytes{0xC1} + kEor);
    emul->m_iLoc = 0;
    EXPECT_EQ(Key(0xE20A), EMUL_KEY_SCREEN);
    for (int p = 0; p < 1920; ++p)
        ASSERT_EQ(emul->m_charbuff[p], 0) << p;
}

// The field has 19 positions, 81 to 99. With all of them filled, an insert would have to push a
// character out, so it is refused before anything moves.
TEST_F(Tn3270StreamTest, InsertWithoutRoomIsRefused)
{
    Form();
    emul->m_iLoc = 81;
    Type(std::string(19, 'Z')); // fills 81-99
    emul->m_iLoc = 81;
    Key(0xE0C0);
    EXPECT_EQ(session->RowText(24).substr(52, 1), "^");
    EXPECT_EQ(Key('A'), EMUL_KEY_SCREEN);
    EXPECT_EQ(session->RowText(24).substr(10, 4), "X >>");
    EXPECT_EQ(emul->m_charbuff[81], 'Z');
    EXPECT_EQ(session->m_bInputInhibited, 1);
}

TEST_F(Tn3270StreamTest, CharacterKeysNeverReachTheLog)
{
    Form();
    emul->m_iLoc = 81;
    // Started after Form, so the text holds just what the keys themselves caused to be logged.
    kvn_test::LogCapture log;
    Type("Qz9");
    Key(0xE262);  // Ctrl+A
    Key(0x20041); // Ctrl flag with 'A'
    Key(0xE100);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Received keystroke: char"), std::string::npos);
    EXPECT_NE(text.find("Received keystroke: 0xe100"), std::string::npos);
    // The hexadecimal codes of Q, z, 9 and A in short and padded form. The newline ties the last
    // pattern to a value that ends its line, so longer numbers beginning with 0x41 do not match.
    for (const char* leak : {"0x51", "0x7a", "0x39", "0x0051", "0x007a", "0x0041", "0x41\n"})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak;
    // The screen is not dumped after a key: it would show what was typed.
    EXPECT_EQ(text.find("Qz9"), std::string::npos);
}

TEST_F(Tn3270StreamTest, ClearEmptiesTheBuffer)
{
    Form();
    emul->m_iLoc = 81;
    Type("PW");
    EXPECT_EQ(Key(0xE201), EMUL_KEY_SCREEN);
    // Clear is a short reply as well: the typed PW is not sent, and no cursor follows the AID.
    EXPECT_EQ(Sent(), (Bytes{0, 0, 0, 0, 0, kAidClear} + kEor));
    EXPECT_EQ(Chars(0, 100), std::string(100, '.'));
    EXPECT_FALSE(emul->m_dwFlags & kFlagFormatted);
    EXPECT_EQ(emul->m_iLoc, 0);
    // The session's cells have to be blank too, not just the emulator's buffer, which held the
    // label "HI".
    EXPECT_EQ(session->RowText(0), "");
}

} // namespace
