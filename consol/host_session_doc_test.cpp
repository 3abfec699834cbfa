// The screen document: the three kinds of screen update applied with the
// document's own size, what is refused, the beep rule, blinking and the
// telnet answers.
#include "consol/host_session_doc.h"
#include "consol/consol_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace consoltest;

// Most tests run on this fixture: a document already bound to session "SESS" (request 3, session
// 9) and opened at the given size. The constructor checks with EXPECT because gtest's fatal
// assertions cannot be used in a constructor.
struct DocRig {
    explicit DocRig(uint32_t keypad = 1, bool beep3270 = false, uint32_t rows = 25, uint32_t cols = 80)
    {
        kvn::consol::ConsoleSettings s;
        s.beep3270 = beep3270;
        doc = std::make_unique<CHostSessionDoc>(&frame, s);
        doc->SetSession(nullptr, "SESS", 3, 9);
        EXPECT_TRUE(doc->OnNewDocument(rows, cols, keypad, 0));
    }
    // Builds a message from raw bytes and hands it to the document. The document does not take the
    // message over, so it is released here whether or not it was applied. False means either that
    // no message could be built or that the document refused it.
    bool Apply(const std::vector<uint8_t>& image)
    {
        CAcpBuf* msg = Message(image);
        if (!msg)
            return false;
        const bool applied = doc->ApplyScreenMessage(*msg);
        msg->Release(1);
        return applied;
    }
    // The index is linear, row times columns plus column: on an 80-column screen 79 ends row 0 and
    // 80 starts row 1. It is not range checked, so the caller stays inside the buffer.
    uint32_t At(uint32_t i) const { return doc->Cells()[i]; }

    // Declared before the document, which keeps a pointer to it: members are destroyed in reverse
    // order, so the frame outlives the document.
    RecordingFrame frame;
    std::unique_ptr<CHostSessionDoc> doc;
};

std::vector<uint32_t> Screen(uint32_t n, uint32_t cell)
{
    return std::vector<uint32_t>(n, cell);
}

// The combined handle holds the session in the low half and the request in the high half: 9 and 3
// give 0x00030009. A document that has had no update is empty and reports -1 as its last row.
TEST(HostSessionDoc, SessionHandleAndRefusedSizes)
{
    DocRig rig;
    EXPECT_EQ(rig.doc->GetSessionAcpHandle(), 9u | 3u << 16);
    EXPECT_TRUE(rig.doc->IsEmpty());
    EXPECT_EQ(rig.doc->GetLastRow(), -1);

    struct Size {
        uint32_t rows, cols;
        bool ok;
    };
    // The limit is on the product, not on either side: 43 x 132 and 1 x 5676 both make 5676 cells
    // and fit, 44 x 132 makes 5808 and does not. 65536 x 65536 is 2^32, which wraps to 0 in 32
    // bits, so the check must not rely on a 32-bit product.
    const Size sizes[] = {{43, 132, true}, {44, 132, false}, {0, 80, false}, {25, 0, false},
                          {1, 5676, true}, {65536, 65536, false}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.rows << " x " << s.cols);
        CHostSessionDoc doc(nullptr, {});
        EXPECT_EQ(doc.OnNewDocument(s.rows, s.cols, 1, 0), s.ok);
        EXPECT_EQ(doc.HasBuffer(), s.ok);
    }
}

// The document has 25 x 80 = 2000 cells while the delta messages describe 28 x 132 = 3696. The
// attribute bit 0x2000 marks a cell as unchanged, so its character 'Z' must not reach the buffer.
TEST(HostSessionDoc, FullScreenDeltaKeepsUnchangedCells)
{
    DocRig rig(1);
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_FULLSCREEN, 9, 0, 0, 25, 80, 0, Screen(2000, Cell('A')))));
    // Taken after the first update, so that the later check counts the delta's redraw alone. The
    // redraw flag is cleared for the same reason: finding it set again proves that the delta set
    // it.
    const int redraws = rig.frame.redraws;
    rig.doc->SetRedraw(false);

    // Every cell unchanged: the buffer stays, the cursor moves, the bell
    // rings and the view redraws.
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_FULLSCREEN_DELTA, 9, 321, ACP_SCREEN_BELL, 28, 132, 0,
                                      Screen(3696, Cell('Z', 0x2000)))));
    EXPECT_EQ(rig.At(0), Cell('A'));
    EXPECT_EQ(rig.At(1999), Cell('A'));
    EXPECT_EQ(rig.doc->GetCursor(), 321u);
    EXPECT_EQ(rig.frame.beeps, 1);
    EXPECT_EQ(rig.frame.redraws, redraws + 1);
    EXPECT_TRUE(rig.doc->GetRedraw());

    // A cell without the bit replaces the whole cell, attribute included;
    // cells past the document's own 2000 are not copied.
    std::vector<uint32_t> cells = Screen(3696, Cell('Z', 0x2000));
    // Cell 5 lacks the unchanged bit and is taken over, while its neighbour 4 has the bit and
    // keeps 'A'. Index 2000 is the first one outside the document; a full-screen delta reaching
    // that far is still accepted, unlike a plain delta.
    cells[5] = Cell('Q', 0x0114);
    cells[2000] = Cell('X', 0x0007);
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_FULLSCREEN_DELTA, 9, 0, 0, 28, 132, 0, cells)));
    EXPECT_EQ(rig.At(5), Cell('Q', 0x0114));
    EXPECT_EQ(rig.At(4), Cell('A'));
}

// The run touches row 1 alone (cells 80 and 81), yet the first update of an empty buffer reports
// rows 0 to 25 as changed. Cell 79, just before the run, still holds the 0 of a new buffer.
TEST(HostSessionDoc, DeltaIntoEmptyBufferOpensAllRows)
{
    DocRig rig;
    ASSERT_TRUE(rig.doc->IsEmpty());
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_DELTA, 9, 85, 0, 25, 80, 80, {Cell('H'), Cell('I')})));
    EXPECT_FALSE(rig.doc->IsEmpty());
    EXPECT_EQ(rig.doc->GetFirstRow(), 0u);
    EXPECT_EQ(rig.doc->GetLastRow(), 25);
    EXPECT_EQ(rig.At(80), Cell('H'));
    EXPECT_EQ(rig.At(81), Cell('I'));
    EXPECT_EQ(rig.At(79), 0u);
    EXPECT_TRUE(rig.doc->IsCursorCapable());
    // Cursor capability follows the flag of the latest update: the delta before this one came
    // without ACP_SCREEN_NOCURSOR and switched it on.
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_DELTA, 9, 85, ACP_SCREEN_NOCURSOR, 25, 80, 0, {Cell('x')})));
    EXPECT_FALSE(rig.doc->IsCursorCapable());
}

TEST(HostSessionDoc, BadOrOversizedDeltasAreDropped)
{
    // The document is 24 x 80 (1920 cells) while the server's screen is
    // 25 x 80: a run that fits the server's screen but not the document's is
    // discarded whole.
    DocRig rig(1, false, 24, 80);
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_FULLSCREEN, 9, 0, 0, 24, 80, 0, Screen(1920, Cell('.')))));
    struct Bad {
        const char* name;
        std::vector<uint8_t> image;
    };
    // The first run ends at 1919 + 2 = 1921, inside the message's 2000 cells but past the
    // document's 1920. The second ends at 1999 + 2 = 2001, past both. The next two carry a count
    // that disagrees with the cells sent, 1000 against one and 1 against two. 43 x 132 is 5676
    // cells, above the 3696 a message may describe.
    const Bad bad[] = {
        {"run past the document", ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 1919, {Cell('a'), Cell('b')})},
        {"run past the message's screen", ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 1999, {Cell('a'), Cell('b')})},
        {"count the message does not hold", ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 0, {Cell('a')}, 1000)},
        {"count short of the message", ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 0, {Cell('a'), Cell('b')}, 1)},
        {"screen past 3696 cells", ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 43, 132, 0, {Cell('a')})},
        {"first far past the screen", ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 0xFFFFFFF0, {Cell('a')})},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(rig.Apply(b.image));
    }
    // The cases share one document, so a single pass at the end shows that no refused run left
    // even part of its cells behind.
    for (uint32_t i = 0; i < 1920; ++i)
        ASSERT_EQ(rig.At(i), Cell('.')) << i;
}

// Built without the fixture, which would open the document: here OnNewDocument has not run, so
// there is no buffer to write to and the frame must not be asked to redraw.
TEST(HostSessionDoc, DeltaBeforeTheBufferIsDiscarded)
{
    RecordingFrame frame;
    CHostSessionDoc doc(&frame, {});
    CAcpBuf* msg = Message(ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 0, {Cell('a')}));
    ASSERT_NE(msg, nullptr);
    EXPECT_FALSE(doc.ApplyScreenMessage(*msg));
    msg->Release(1);
    EXPECT_EQ(frame.redraws, 0);
}

TEST(HostSessionDoc, BeepRuleBy3270Keypads)
{
    struct Case {
        uint32_t keypad;
        bool beep3270;
        int beeps;
    };
    // Keypads 15 and 16 stay silent unless the setting is on. 14, just below them, and 1 beep with
    // the setting off.
    const Case cases[] = {{15, false, 0}, {16, false, 0}, {15, true, 1}, {16, true, 1}, {1, false, 1}, {14, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keypad " << c.keypad << " ENABLE_3270_BEEP " << c.beep3270);
        // A new document and frame for each case, so the beep count starts from 0.
        DocRig rig(c.keypad, c.beep3270);
        ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_DELTA, 9, 0, ACP_SCREEN_BELL, 25, 80, 0, {Cell('a')})));
        EXPECT_EQ(rig.frame.beeps, c.beeps);
        ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 0, {Cell('a')})));
        EXPECT_EQ(rig.frame.beeps, c.beeps) << "no bell flag, no beep";
    }
}

// Attribute bit 0x0100 marks a blinking cell and 0x0008 is the brightness that flips: 0x0107
// becomes 0x010F and then 0x0107 again. 0x0007 lacks the blink bit and stays as it is.
TEST(HostSessionDoc, BlinkFlipsBrightnessOnlyOfBlinkingCells)
{
    DocRig rig;
    EXPECT_FALSE(rig.doc->ToggleBlink()) << "nothing before the first update";
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 0, {Cell('a', 0x0107), Cell('b', 0x0007)})));
    const int redraws = rig.frame.redraws;
    EXPECT_TRUE(rig.doc->ToggleBlink());
    EXPECT_EQ(rig.At(0), Cell('a', 0x010F));
    EXPECT_EQ(rig.At(1), Cell('b', 0x0007));
    EXPECT_TRUE(rig.doc->ToggleBlink());
    EXPECT_EQ(rig.At(0), Cell('a', 0x0107));
    EXPECT_EQ(rig.frame.redraws, redraws + 2);

    DocRig plain;
    ASSERT_TRUE(plain.Apply(ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 25, 80, 0, {Cell('a', 0x0007)})));
    const int before = plain.frame.redraws;
    plain.doc->SetRedraw(false);
    EXPECT_FALSE(plain.doc->ToggleBlink());
    EXPECT_EQ(plain.frame.redraws, before) << "no blinking cells, no redraw";
    EXPECT_FALSE(plain.doc->GetRedraw());
}

// The rows argument doubles as the system error number when the operation is a failed connect; the
// failure test passes 10061 through it.
CAcpTelnetOperation* Telnet(uint32_t op, const char* host, const char* lu, uint32_t port, uint32_t rows = 0,
                            uint32_t cols = 0, uint8_t echo = 0)
{
    return CAcpTelnetOperation::Create(0, op, host, lu, port, rows, cols, 0, echo);
}

// A void function, as ASSERT_NE needs. A failed assertion leaves this helper but not the calling
// test. The operation is released once the document has read it.
void ApplyTelnet(CHostSessionDoc& doc, CAcpTelnetOperation* op)
{
    ASSERT_NE(op, nullptr);
    doc.TelnetOperation(*op);
    op->Release(1);
}

TEST(HostSessionDoc, TelnetConnectAndDisconnect)
{
    DocRig rig;
    EXPECT_EQ(rig.doc->GetTelnetState(), CHostSessionDoc::kTelnetDisconnected);
    EXPECT_EQ(rig.doc->GetPort(), 23u);
    // Set by hand, as if a request were waiting, to show that the answer clears it.
    rig.doc->SetOperationPending(true);
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_CONNECT, "alpha", "", 2323, 0, 0, 1));
    EXPECT_FALSE(rig.doc->IsOperationPending());
    EXPECT_EQ(rig.doc->GetTelnetState(), CHostSessionDoc::kTelnetConnected);
    EXPECT_EQ(rig.doc->GetPort(), 2323u);
    EXPECT_EQ(rig.doc->GetEcho(), 1u);
    EXPECT_TRUE(rig.doc->GetLuNames().empty()) << "an empty LU name adds nothing";
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_CONNECT, "beta", "LU01", 23));
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_CONNECT, "alpha", "", 23));
    // The newest host comes first, so connecting to alpha, beta and alpha again gives alpha, beta,
    // alpha.
    ASSERT_EQ(rig.doc->GetHostNames().size(), 3u) << "a known host is added again at the head";
    EXPECT_EQ(rig.doc->GetHostNames()[0], "alpha");
    EXPECT_EQ(rig.doc->GetHostNames()[1], "beta");
    EXPECT_EQ(rig.doc->GetLuNames().front(), "LU01");

    // Sets port 992 and echo 1, so that the disconnect after it, with port 0 and echo 0, has
    // values to keep. The last disconnect carries port 24, and then its echo 0 counts as well.
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_CONNECT, "alpha", "", 992, 0, 0, 1));
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_DISCONNECT, "", "", 0, 0, 0, 0));
    EXPECT_EQ(rig.doc->GetTelnetState(), CHostSessionDoc::kTelnetDisconnected);
    EXPECT_EQ(rig.doc->GetPort(), 992u) << "port 0 keeps port and echo";
    EXPECT_EQ(rig.doc->GetEcho(), 1u);
    EXPECT_FALSE(rig.doc->IsCursorCapable());
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_DISCONNECT, "", "", 24, 0, 0, 0));
    EXPECT_EQ(rig.doc->GetPort(), 24u);
    EXPECT_EQ(rig.doc->GetEcho(), 0u);
}

// The box title joins the session and the host name; the LU name does not appear. The first loop
// passes no error number, so the failed connect shows its plain sentence.
TEST(HostSessionDoc, TelnetFailuresShowTheirBoxes)
{
    DocRig rig;
    struct Case {
        uint32_t op;
        const char* text;
    };
    const Case cases[] = {{KV_TELNET_CONNECTFAILED, "Failed to connect to the Telnet host."},
                          {KV_TELNET_RECONNECTFAILED, "Failed to reconnect to the host."},
                          {KV_TELNET_DISCONNECTFAILED, "Failed to disconnect from the Telnet host."},
                          {KV_TELNET_SCREENSIZEFAILED, "Failed to change the screen size."},
                          {KV_TELNET_PROTOCOLFAILED, "Failed to change the type of protocol."},
                          {KV_TELNET_ECHOFAILED, "Failed to toggle echo type."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        rig.frame.errors.clear();
        ApplyTelnet(*rig.doc, Telnet(c.op, "host1", "LU2", 23));
        ASSERT_EQ(rig.frame.errors.size(), 1u);
        EXPECT_EQ(rig.frame.errors[0], std::string("SESS : host1|") + c.text);
    }
    // A failed connect names the system error the server met: its words
    // and number after the message (the first value); one without words
    // is not a system error.
    const std::pair<uint32_t, const char*> errors[] = {
        {10061, "Failed to connect to the Telnet host: Connection refused (rc: 10061)"},
        {10060, "Failed to connect to the Telnet host: Connection timed out (rc: 10060)"},
        {25, "Failed to connect to the Telnet host."}};
    for (const auto& [error, text] : errors) {
        SCOPED_TRACE(error);
        rig.frame.errors.clear();
        ApplyTelnet(*rig.doc, Telnet(KV_TELNET_CONNECTFAILED, "host1", "", 23, error));
        ASSERT_EQ(rig.frame.errors.size(), 1u);
        EXPECT_EQ(rig.frame.errors[0], std::string("SESS : host1|") + text);
    }
    rig.frame.errors.clear();
    // An unknown operation and a plain reconnect answer must pass without a box.
    ApplyTelnet(*rig.doc, Telnet(99, "host1", "", 23));
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_RECONNECT, "host1", "", 23));
    EXPECT_TRUE(rig.frame.errors.empty());
}

// The document starts at 25 x 80 = 2000 cells and grows to 43 x 80 = 3440 without a new buffer. 44
// x 132 = 5808 is past the buffer and changes nothing. Writing cell 3439, the last of the new
// size, shows that deltas are then checked against the grown screen.
TEST(HostSessionDoc, TelnetScreenSizeKeepsTheBufferBound)
{
    DocRig rig;
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_FULLSCREEN, 9, 0, 0, 24, 80, 0, Screen(1920, Cell('.')))));
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_SCREENSIZE, "h", "", 23, 43, 80));
    EXPECT_EQ(rig.doc->GetRows(), 43u);
    EXPECT_EQ(rig.doc->GetLastRow(), 43);
    EXPECT_EQ(rig.frame.sizeChanges, 1);
    ApplyTelnet(*rig.doc, Telnet(KV_TELNET_SCREENSIZE, "h", "", 23, 44, 132));
    EXPECT_EQ(rig.doc->GetRows(), 43u) << "a size past the buffer is refused";
    EXPECT_EQ(rig.frame.sizeChanges, 1);
    ASSERT_TRUE(rig.Apply(ScreenImage(ACP_OUTPUT_DELTA, 9, 0, 0, 43, 80, 3439, {Cell('z')})));
    EXPECT_EQ(rig.At(3439), Cell('z'));
}

} // namespace
