// The 3270 adapter session on the simulated card and the real translation
// library: polls, updates, the poll interval, the keyboard check, keys and
// the "Connection Lost" box, the dump file, and the host manager's starter.
#include "host/emul_3270.h"

#include "acp/acp_ids.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "device/kv3270_driver.h"
#include "emul2/emul_fake_services.h"
#include "host/emul_host_session.h"
#include "host/emul_test_support.h"
#include "host/to_host_thread.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_queue.h"
#include "sim/sim_3270_card.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dv = kvn::dev3270;
using hosttest::FakeClient;
using hosttest::FakeRouter;
using hosttest::Update;

namespace {

// Real-time limit in milliseconds: WaitUntil's default and the wait for the manager's queue to
// end. A wait that succeeds returns much sooner.
constexpr int kWaitMs = 10000;

// Text in the card's buffer code: letters, digits and blanks.
std::vector<uint8_t> Encode(const std::string& text)
{
    // Each letter is the base of its case plus its place in the alphabet, so "READY" becomes B1 A4
    // A0 A3 B8 and 'a' becomes 80. A character without a branch of its own, the blank included,
    // becomes 0x10, so other punctuation cannot be tested through this helper.
    std::vector<uint8_t> bytes;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            bytes.push_back(static_cast<uint8_t>(0xA0 + c - 'A'));
        else if (c >= 'a' && c <= 'z')
            bytes.push_back(static_cast<uint8_t>(0x80 + c - 'a'));
        else if (c >= '0' && c <= '9')
            bytes.push_back(static_cast<uint8_t>(0x20 + c - '0'));
        else if (c == '?')
            bytes.push_back(0x18);
        else
            bytes.push_back(0x10);
    }
    return bytes;
}

// The characters of a row of the session's screen.
std::string Row(CEmul& session, int row)
{
    // Rows count from 0 and the status row is the last one: with 80 columns, row 24 of a model 2
    // session starts at cell 1920.
    const int columns = session.m_nColCount;
    std::vector<uint16_t> cells(static_cast<size_t>(columns));
    int count = columns;
    session.GetDisplay(cells.data(), row * columns, count);
    std::string text;
    // Keeps the low byte of each 16-bit cell, which is enough to compare with plain ASCII text.
    for (int i = 0; i < count; ++i)
        text += static_cast<char>(cells[static_cast<size_t>(i)] & 0xFF);
    return text;
}

uint16_t Attribute(CEmul& session, int row, int column)
{
    // Starts at 0, a value no test expects, so a call that fills in nothing fails the comparison.
    uint16_t attribute = 0;
    int count = 1;
    session.GetAttributes(&attribute, row * session.m_nColCount + column, count);
    return attribute;
}

// A temporary bin/ and logs/ tree as the current directory, so the server's
// logs folder ("../logs") lands in it.
class TempTree {
public:
    TempTree()
    {
        // mkdtemp writes the generated name over the X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kvn3270XXXXXX";
        m_root = ::mkdtemp(pattern);
        std::filesystem::create_directories(m_root / "bin");
        std::filesystem::create_directories(m_root / "logs");
        // Has to be read before the directory changes, or the destructor would have no way back.
        // The current directory belongs to the whole process, so two of these trees must not be
        // alive on parallel threads.
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_root / "bin");
    }
    ~TempTree()
    {
        // The process leaves the tree before it is deleted; otherwise its current directory would
        // no longer exist and relative paths in later tests would fail.
        std::filesystem::current_path(m_oldCwd);
        std::filesystem::remove_all(m_root);
    }
    std::filesystem::path Logs() const { return m_root / "logs"; }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_oldCwd;
};

// The device class, the installed driver and the start delay are process-wide, so each test sets
// them before it starts and puts them back afterwards.
class Adapter3270Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        CDevice3270::ResetProcessStateForTest();
        dv::InstallDriver(&m_card);
        // A static that sessions with real threads would otherwise spend real time on; TearDown
        // sets it to 500 again for tests of other fixtures.
        CToHostThread::s_nStartDelayMs = 0;
    }
    void TearDown() override
    {
        CToHostThread::s_nStartDelayMs = 500;
        CDevice3270::ResetProcessStateForTest();
        // The driver pointer refers to m_card, which is destroyed after TearDown, so it must be
        // withdrawn here while the card still exists.
        dv::InstallDriver(nullptr);
    }

    // Declared first and so destroyed last: the directory tree outlives the log capture, the card
    // and the clock.
    TempTree m_tree;
    hosttest::LogCapture m_log;
    CSim3270Card m_card;
    kvn::ManualClock m_clock;
};

// One session on a QEL board (configured kind 5) of the simulated card, with
// no threads: the test plays the reader and the to-host thread. The poll
// waits record their intervals and move the clock by them.
class AdapterRig {
public:
    // The parameters are taken by value because the model overwrites their nModel. The same model
    // goes to the device's configuration, so the card and the session agree on the screen size.
    AdapterRig(kvn::ManualClock& clock, int model = 2, C3270SessionParms parms = DefaultParms())
        : m_clock(clock)
    {
        parms.nModel = model;
        auto* device = new CDevice3270;
        // The pauses are added up instead of slept. This lambda and the wait below capture the
        // rig's address, so a rig must stay where it was built.
        device->SetSleeper([this](std::chrono::milliseconds ms) { slept += ms; });
        EXPECT_TRUE(device->Init());
        EXPECT_TRUE(device->SetConfig(HOST_COMM_3270_AB, "D0000", "280", model));
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(device->Open());
        C3270Timing timing;
        timing.clock = &m_clock;
        // The interval is recorded even when the event is already set, but then the clock stands
        // still. A test therefore sees which interval was asked for, while time passes only on a
        // time-out.
        timing.wait = [this](kvn::Event& event, uint32_t ms) {
            waits.push_back(ms);
            if (event.isSet())
                return true;
            m_clock.advance(std::chrono::milliseconds(ms));
            return false;
        };
        // The session takes over the raw device pointer, so the rig does not delete it. The
        // context holds the addresses of the rig's own loader and router, which must outlive the
        // session.
        session = std::make_unique<CEmul3270>(CEmulContext{&loader, &router}, device, parms, timing);
        // The handle that Bind puts into its request and that the tests pass to Keyput as hAcp.
        session->m_nSessionHandle = 7;
        config.m_strName = "CONSOLE1";
        config.m_nConnectionKind = HOST_COMM_3270_AB;
        config.m_nSessionType = parms.nConsoleType;
    }
    // Static because it serves as the constructor's default argument, where no object exists yet.
    // The type, with the default access and the beeper off, gives host code 9.
    static C3270SessionParms DefaultParms()
    {
        C3270SessionParms parms;
        parms.nConsoleType = HOST_TYPE_MVS_CONSOLE;
        parms.nLanguage = HOST_LANG_US_ENGLISH;
        return parms;
    }
    // The configuration is handed over here and not in the constructor, so a test can still change
    // config, such as the session name, before it calls this.
    bool Init() { return session->Init(config); }
    void Bind(FakeClient& client)
    {
        auto request = std::make_unique<CEmulSelectRequest>();
        request->pHandler = &client;
        request->hAcp = static_cast<uint32_t>(session->m_nSessionHandle);
        session->SelectSession(std::move(request));
        session->BindEmulNotify(0, &client);
        // Throws away whatever selecting and binding sent, so that the updates a test counts later
        // come from its own actions.
        client.Drain();
    }

    kvn::ManualClock& m_clock;
    // The sum of the device's pauses since construction, or since a test last set it to zero.
    std::chrono::milliseconds slept{0};
    // One entry for each PollWait, in call order, holding the interval that wait was given.
    std::vector<uint32_t> waits;
    FakeRouter router;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader{KVN_PLUGIN_DIR, nullptr, &profile, &os};
    CEmulSessionConfig config;
    std::unique_ptr<CEmul3270> session; // goes before the loader
};

TEST_F(Adapter3270Test, HostCodeCodePageAndScreenSize)
{
    // The VTAM terminal is tried with different access rights: shared gives 12, exclusive gives 13
    // with limited scripts and 14 with unlimited ones. The MVS console is tried with the beeper on
    // (8) and off (9).
    struct HostCase {
        int type;
        uint32_t user, script;
        bool beeper;
        int code;
    } hostCases[] = {
        {HOST_TYPE_3090_CONSOLE, 1, 3, false, 1},
        {HOST_TYPE_308X_CONSOLE, 1, 3, false, 2},
        {HOST_TYPE_43XX_CONSOLE, 1, 3, false, 3},
        {HOST_TYPE_AMDAHL_5880_CONSOLE, 1, 3, false, 4},
        {HOST_TYPE_AMDAHL_5890_CONSOLE, 1, 3, false, 5},
        {HOST_TYPE_AMDAHL_MOC_SPIA_CONSOLE, 1, 3, false, 6},
        {HOST_TYPE_HITACHI_EXCF_CONSOLE, 1, 3, false, 7},
        {HOST_TYPE_3270_TERMINAL, 1, 3, false, 10},
        {HOST_TYPE_VTAM_TERMINAL, HOST_ACCESS_SHARED, SCRIPT_ACCESS_LIMITED, false, 12},
        {HOST_TYPE_VTAM_TERMINAL, HOST_ACCESS_EXCLUSIVE, SCRIPT_ACCESS_UNLIMITED, false, 14},
        {HOST_TYPE_VTAM_TERMINAL, HOST_ACCESS_EXCLUSIVE, SCRIPT_ACCESS_LIMITED, false, 13},
        {HOST_TYPE_MVS_CONSOLE, 1, 3, true, 8},
        {HOST_TYPE_MVS_CONSOLE, 1, 3, false, 9},
        {HOST_TYPE_3270_EMULATION, 1, 3, false, 12},
    };
    for (const auto& c : hostCases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(CEmul3270::HostCode(c.type, c.user, c.script, c.beeper), c.code);
    }

    // The row counts include the status row: model 2 has 24 + 1 rows of 80, or 2000 cells, and
    // model 5 has 27 + 1 rows of 132, or 3696. Model 7 is outside the range 2 to 5 and gets the
    // size of model 2. The two Japanese languages select code page 932, the other ones here 437.
    struct ScreenCase {
        int model, language;
        int rows, columns, cells, codePage;
    } screenCases[] = {
        {2, HOST_LANG_US_ENGLISH, 25, 80, 2000, 437},
        {3, HOST_LANG_GERMAN, 33, 80, 2640, 437},
        {4, HOST_LANG_JAPANESE_ENGLISH, 44, 80, 3520, 932},
        {5, HOST_LANG_JAPANESE_KATAKANA, 28, 132, 3696, 932},
        {7, HOST_LANG_NONE, 25, 80, 2000, 437},
    };
    FakeRouter router;
    for (const auto& c : screenCases) {
        SCOPED_TRACE(c.model);
        C3270SessionParms parms;
        parms.nModel = c.model;
        parms.nLanguage = c.language;
        // There is no loader, no device and no Init, so the constructor alone must settle the
        // size, the cells and the code page, and it must not touch either pointer.
        CEmul3270 session(CEmulContext{nullptr, &router}, nullptr, parms);
        EXPECT_STREQ(session.m_chEyeCatcher, "CEmul3270");
        EXPECT_EQ(session.m_nSessionKind, EMUL_KIND_ADAPTER3270);
        EXPECT_EQ(session.m_nRowCount, c.rows);
        EXPECT_EQ(session.m_nColCount, c.columns);
        EXPECT_EQ(session.m_nCells, c.cells);
        EXPECT_EQ(session.m_arrCells.size(), static_cast<size_t>(c.cells));
        EXPECT_EQ(session.GetCodePage(), c.codePage);
    }
}

// A screen the host writes reaches a bound client as one update after one
// poll; a poll without a change sends nothing.
TEST_F(Adapter3270Test, AHostScreenReachesTheClientAsOneUpdateWithinOnePoll)
{
    // The status text is passed before the screen text, but it shows in the last row, here row 24,
    // while the screen text starts at cell 0.
    m_card.WriteScreen(80, Encode("     SYSTEM A"), Encode("READY"));
    AdapterRig rig(m_clock);
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.session->m_nEmulType, 1);
    EXPECT_TRUE(m_log.Has("3270 emulation selected."));
    EXPECT_EQ(rig.session->GetBoardKind(), CARD_QEL_ISA);
    rig.session->PollStart();
    EXPECT_EQ(Row(*rig.session, 0).substr(0, 5), "READY");
    EXPECT_EQ(Row(*rig.session, 24).substr(0, 13), "     SYSTEM A");
    // Screen text and status row carry different attributes: 2 at the first cell, 0x74 in the
    // status row.
    EXPECT_EQ(Attribute(*rig.session, 0, 0), 2);
    EXPECT_EQ(Attribute(*rig.session, 24, 5), 0x74);

    FakeClient client;
    rig.Bind(client);
    EXPECT_FALSE(rig.session->PollOnce());
    EXPECT_TRUE(client.Drain().empty());

    // Row 0 stays as it was and LOGON goes to cells 80 to 84, the start of row 1. The update must
    // then begin at cell 80 and hold five cells, with the cursor behind the word at 85.
    std::vector<uint8_t> screen = Encode("READY");
    screen.resize(80 + 7);
    const std::vector<uint8_t> second = Encode("LOGON");
    std::copy(second.begin(), second.end(), screen.begin() + 80);
    m_card.WriteScreen(80, Encode("     SYSTEM A"), screen);
    m_card.SetCursor(85);
    // Writing the card's screen does not report a change by itself; without this flag the poll
    // would not translate.
    m_card.RaiseChange();
    m_card.RaiseBeep();
    EXPECT_TRUE(rig.session->PollOnce());
    const std::vector<Update> updates = client.Drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].fields.cursor, 85u);
    // The beep travels as a flag in the same update as the new text, which is why a single update
    // is expected.
    EXPECT_NE(updates[0].fields.flags & ACP_SCREEN_BELL, 0u);
    EXPECT_EQ(updates[0].fields.first, 80u);
    ASSERT_EQ(updates[0].fields.cells.size(), 5u);
    EXPECT_EQ(updates[0].fields.cells[0].character, 'L');
    EXPECT_EQ(Row(*rig.session, 1).substr(0, 5), "LOGON");

    // The poll before has used up the change flag, so this one finds nothing to do.
    EXPECT_FALSE(rig.session->PollOnce());
    EXPECT_TRUE(client.Drain().empty());
}

// The interval grows 10, 25, 50, 100, 200, 400, then 800 ms while nothing
// happens; a keystroke or a change brings it back to 10 ms.
TEST_F(Adapter3270Test, PollIntervalGrowsAndAKeyOrAChangeBringsItBack)
{
    AdapterRig rig(m_clock);
    ASSERT_TRUE(rig.Init());
    rig.session->PollStart();
    // Nine time-outs pass the six table entries and then stay at 800 ms, so the last value
    // repeats.
    for (int i = 0; i < 9; ++i) {
        rig.session->PollOnce();
        EXPECT_FALSE(rig.session->PollWait());
    }
    EXPECT_EQ(rig.waits, (std::vector<uint32_t>{10, 25, 50, 100, 200, 400, 800, 800, 800}));

    rig.waits.clear();
    rig.session->Keyput(7, 0xE100); // Enter
    // The key's event ends this wait at once. The interval recorded is still 800, because it was
    // chosen before the key came; the 10 ms show in the next wait.
    EXPECT_TRUE(rig.session->PollWait());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(rig.session->PollWait());
    EXPECT_EQ(rig.waits, (std::vector<uint32_t>{800, 10, 25, 50}));
    EXPECT_EQ(m_card.ScanCodes(), std::vector<uint8_t>{0x18});

    m_card.RaiseChange();
    EXPECT_TRUE(rig.session->PollOnce());
    // The last wait was 50 ms, so 100 would have been next. The poll itself sets the interval
    // back, before any wait, and the time-out that follows moves it on to 25.
    EXPECT_EQ(rig.session->GetPollInterval(), 10u);
    rig.session->PollWait();
    EXPECT_EQ(rig.session->GetPollInterval(), 25u);
}

// An 'X' in the status row for more than 2 s makes every poll translate
// (a screen written without a change flag shows), until it is gone.
TEST_F(Adapter3270Test, AnXInTheStatusRowForThreeSecondsMakesEveryPollTranslate)
{
    m_card.WriteScreen(80, Encode("        X SYSTEM"), Encode("BUSY"));
    AdapterRig rig(m_clock);
    ASSERT_TRUE(rig.Init());
    // This first translation brings the 'X' into the session's cells, from which the input state
    // and the keyboard check are then taken.
    rig.session->PollStart();
    EXPECT_TRUE(rig.session->IsAdapterInputInhibited());
    const auto start = m_clock.now();
    std::vector<bool> translated;
    std::vector<std::chrono::milliseconds> at;
    for (int i = 0; i < 12; ++i) {
        // The screen changes on each pass but no change is raised, so a translation can come only
        // from the keyboard check.
        m_card.WriteScreen(80, Encode("        X SYSTEM"), Encode("BUSY" + std::to_string(i)));
        translated.push_back(rig.session->PollOnce());
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - start));
        const std::string want = "BUSY" + std::to_string(i);
        if (translated.back()) {
            EXPECT_EQ(Row(*rig.session, 0).substr(0, want.size()), want);
        }
        rig.session->PollWait();
    }
    // Polls at 0, 10, 35, 85, 185, 385, 785, 1585, 2385, 3185, ... ms.
    for (size_t i = 0; i < translated.size(); ++i) {
        SCOPED_TRACE(at[i].count());
        // The first poll, at 0 ms, starts the 2000 ms deadline. The eighth, at 1585 ms, is still
        // within it, and the ninth, at 2385 ms, is the first to translate.
        EXPECT_EQ(translated[i], at[i] > std::chrono::milliseconds(2000));
    }

    // Gone from the card: the next poll still translates (the cells hold the
    // 'X'), then the polls stop translating.
    m_card.WriteScreen(80, Encode("          SYSTEM"), Encode("FREE"));
    EXPECT_TRUE(rig.session->PollOnce());
    EXPECT_FALSE(rig.session->IsAdapterInputInhibited());
    EXPECT_FALSE(rig.session->PollOnce());
    EXPECT_EQ(Row(*rig.session, 0).substr(0, 4), "FREE");
}

TEST_F(Adapter3270Test, StatusAboveOneAsksForAReset)
{
    // An 'X' alone marks the input as inhibited without a message; an 'X' followed by '?' also
    // logs that a reset is required. A blank status row does neither.
    struct Case {
        const char* oia;
        bool inhibited, reset;
    } cases[] = {{"       X ?", true, true}, {"       X", true, false}, {"        ", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oia);
        CDevice3270::ResetProcessStateForTest();
        // A capture for each case, so that the reset line logged by the first case is not found
        // again by the later ones.
        hosttest::LogCapture log;
        std::string oia = c.oia;
        // Padding to 20 characters makes each case write the same cells, so a '?' from an earlier
        // case cannot stay behind.
        oia.resize(20, ' ');
        m_card.WriteScreen(80, Encode(oia), Encode("A"));
        AdapterRig rig(m_clock);
        ASSERT_TRUE(rig.Init());
        rig.session->PollStart();
        EXPECT_EQ(rig.session->IsAdapterInputInhibited(), c.inhibited);
        EXPECT_EQ(log.Has("Keyboard input is inhibited. Reset is required."), c.reset);
    }
}

// A keyboard the card holds busy for 1000 polls loses the keystroke and shows
// the "Connection Lost" box; the next key re-initialises the card first.
TEST_F(Adapter3270Test, ABusyKeyboardShowsConnectionLostAndTheNextKeyReinitialises)
{
    m_card.WriteScreen(80, Encode("          SYSTEM"), Encode("READY"));
    AdapterRig rig(m_clock);
    ASSERT_TRUE(rig.Init());
    rig.session->PollStart();
    FakeClient client;
    rig.Bind(client);

    m_card.HoldKeyboardBusy(true);
    // Opening and initialising the device may already have paused, so the count starts again just
    // before the key.
    rig.slept = {};
    rig.session->Keyput(7, 'a');
    EXPECT_TRUE(m_card.ScanCodes().empty());
    // 1000 reads have 999 pauses of 10 ms between them, which makes 9990 ms.
    EXPECT_GE(rig.slept, std::chrono::milliseconds(9990)); // 1000 reads, 10 ms apart
    EXPECT_TRUE(m_log.Has("Device connection lost"));
    // The box covers rows 9 to 11 and columns 25 to 49. The 15 characters start at column 30 of
    // the middle row, leaving five box cells on either side.
    EXPECT_EQ(Row(*rig.session, 10).substr(30, 15), "Connection Lost");
    EXPECT_EQ(Row(*rig.session, 0).substr(0, 5), "     ");
    // The loops go one cell past the box on each side, so a box drawn too large fails as well as
    // one drawn too small.
    for (int row = 8; row <= 12; ++row) {
        for (int column = 24; column <= 50; ++column) {
            const bool inBox = row >= 9 && row <= 11 && column >= 25 && column <= 49;
            EXPECT_EQ(Attribute(*rig.session, row, column), inBox ? 116 : 2) << row << "," << column;
        }
    }
    const std::vector<Update> updates = client.Drain();
    // Clearing the screen and drawing the box must reach the client together, as one update.
    ASSERT_EQ(updates.size(), 1u);

    m_card.HoldKeyboardBusy(false);
    rig.session->Keyput(7, 'b');
    EXPECT_TRUE(m_log.Has("Reinitializing device."));
    EXPECT_TRUE(m_log.Has("Device reinitialization succeeded."));
    // Just the code of 'b' arrives. The lost 'a', which would be 0x60, is not sent again after the
    // device is re-initialised.
    EXPECT_EQ(m_card.ScanCodes(), std::vector<uint8_t>{0x61});
}

// Ctrl and Alt combinations reach the library as their character; no typed
// character reaches the log, function keys keep their codes; the Kana keys
// switch the mode kept between keys.
TEST_F(Adapter3270Test, KeysReachTheCardAndOnlyTheirKindReachesTheLog)
{
    AdapterRig rig(m_clock);
    ASSERT_TRUE(rig.Init());
    // The letter codes start at 0x60 for 'a', so 'z' is 0x60 + 25 = 0x79. The capital 'A' is the
    // code of 'a' between two more bytes, the second being the first with 0x80 added: 0x4D and
    // 0xCD. PF1 is enclosed in the same way by 0x4F and 0xCF.
    struct Case {
        int key;
        std::vector<uint8_t> codes;
    } cases[] = {
        {0xE262, {'M', 0x60, 0xCD}}, // Ctrl+A as 'A'
        {0xE28A, {0x20}},            // Alt+0 as '0'
        {0xE001, {'O', 0x21, 0xCF}}, // PF1
        {'z', {0x79}},
        {0xE0FF, {}},                // no conversion: nothing is sent
    };
    // The card's list of codes keeps growing over the whole test, so this remembers how many
    // belong to earlier keys and each case compares just its own tail.
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        rig.session->Keyput(7, c.key);
        const std::vector<uint8_t> codes = m_card.ScanCodes();
        // Fatal, because the slice below starts at sent and would run past the end if codes were
        // missing.
        ASSERT_EQ(codes.size(), sent + c.codes.size());
        EXPECT_EQ(std::vector<uint8_t>(codes.begin() + static_cast<long>(sent), codes.end()), c.codes);
        sent = codes.size();
    }
    const std::string text = m_log.Text();
    EXPECT_NE(text.find("lparam: char"), std::string::npos);
    EXPECT_NE(text.find("lparam: 0xe001"), std::string::npos);
    // The Ctrl and Alt key codes stand for one character each, so they would give away the typed
    // text just as 0x7a does for 'z'. An empty result means none of the three was found.
    EXPECT_EQ(kvn_test::FindLeak(text, {"0xe262", "0xe28a", "0x7a"}), "");

    // 0xE245 switches the mode on and 0xE244 switches it off; the session keeps it from one Keyput
    // to the next.
    rig.session->Keyput(7, 0xE245);
    EXPECT_EQ(rig.session->GetKanaMode(), 1);
    rig.session->Keyput(7, 0xE244);
    EXPECT_EQ(rig.session->GetKanaMode(), 0);
    EXPECT_TRUE(m_log.Has("Kana Mode: 1"));
}

TEST_F(Adapter3270Test, Send3270GoesThroughTheAdapterKeyboard)
{
    AdapterRig rig(m_clock);
    ASSERT_TRUE(rig.Init());
    // "@E" is the Enter key in a keystroke string: it ends as 0x18, the same code that Keyput
    // gives for 0xE100.
    rig.session->Send3270("ab@E");
    EXPECT_EQ(m_card.ScanCodes(), (std::vector<uint8_t>{0x60, 0x61, 0x18}));
    EXPECT_TRUE(m_log.Has("Send3270 supported by CEmul3270"));
    EXPECT_TRUE(m_log.Has("Send3270 returning rc: "));
}

TEST_F(Adapter3270Test, Model5SessionHas3696CellsAndItsStatusRowIsThe28th)
{
    // The 27 rows above the status row, 3564 bytes. The word starts at 26 * 132 + 126 = 3558, so
    // its last letter fills the very last byte and a window translated too short would lose it.
    std::vector<uint8_t> screen(27 * 132, 0x10);
    const std::vector<uint8_t> last = Encode("BOTTOM");
    std::copy(last.begin(), last.end(), screen.begin() + 26 * 132 + 126);
    m_card.WriteScreen(132, Encode("     WIDE"), screen);
    AdapterRig rig(m_clock, 5);
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.session->m_nCells, 3696);
    rig.session->PollStart();
    // The rest of the row from column 126 is compared, so this also fails if the row is longer or
    // shorter than 132 characters.
    EXPECT_EQ(Row(*rig.session, 26).substr(126), "BOTTOM");
    EXPECT_EQ(Row(*rig.session, 27).substr(0, 9), "     WIDE");
    int rows = 0, columns = 0, keypad = 0, reserved = 0;
    rig.session->GetSessionParms(rows, columns, keypad, reserved);
    EXPECT_EQ(rows, 28);
    EXPECT_EQ(columns, 132);
}

TEST_F(Adapter3270Test, DumpFileNameKeepsTheFileInTheLogsFolder)
{
    // A slash, a backslash and a blank each become "_", so a name with separators stays one file
    // name within the folder. Dots survive inside a longer name, but for the name ".." they are
    // replaced too: two for the dots and one before the tick count give "___42.txt". An empty name
    // leaves just "_42.txt".
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"HOST-1.a_b", "logs/HOST-1.a_b_42.txt"},
        {"../../etc/passwd", "logs/.._.._etc_passwd_42.txt"},
        {"a/b\\c d", "logs/a_b_c_d_42.txt"},
        {"..", "logs/___42.txt"},
        {"", "logs/_42.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CEmul3270::DumpFileName("logs", c.name, 42), c.file);
    }
}

// A dump request writes the next translation's table to a file in the logs
// folder, once.
TEST_F(Adapter3270Test, ADumpRequestWritesOneFileInTheLogsFolder)
{
    m_card.WriteScreen(80, Encode("          SYSTEM"), Encode("READY"));
    AdapterRig rig(m_clock);
    // The name has to be set before Init, which reads the configuration.
    rig.config.m_strName = "../CON 1";
    ASSERT_TRUE(rig.Init());
    rig.session->PollStart();
    EXPECT_EQ(rig.session->GetLastDumpFile(), "");
    // This just asks for the dump; the file is written by the next translation, so a change must
    // be raised before the poll.
    rig.session->DumpBuffer();
    m_card.RaiseChange();
    ASSERT_TRUE(rig.session->PollOnce());
    const std::filesystem::path file = rig.session->GetLastDumpFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(file.filename().string().starts_with(".._CON_1_")) << file;
    // The session builds its path from "../logs" relative to the current bin folder, while Logs()
    // starts at the root, so both are resolved before they are compared.
    EXPECT_EQ(std::filesystem::canonical(file.parent_path()), std::filesystem::canonical(m_tree.Logs()));
    std::ifstream in(file);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // The first line of the dump keeps the session name as configured; the replaced characters
    // concern the file name alone.
    EXPECT_EQ(first, "Buffer dump for KORVANE host session ../CON 1");
    // The dump counts the 24 rows of the screen without the status row, although the session
    // itself has 25.
    EXPECT_EQ(second, "Rows: 24  Columns: 80");
    EXPECT_TRUE(m_log.Has("Dumping session ../CON 1 buffer to file"));

    // Gives a second dump another tick count and so another file name. Without the step it would
    // overwrite the first file, and the count below would still be 1.
    m_clock.advance(std::chrono::milliseconds(5));
    m_card.RaiseChange();
    ASSERT_TRUE(rig.session->PollOnce());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_tree.Logs()), {}), 1);
}

// ---------------------------------------------------------------------------
// The host manager's starter

CHostCfg AdapterHost(uint32_t kind)
{
    CHostCfg host;
    host.m_strName = "CONSOLE1";
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocol3270Cfg>();
    // Together with the beeper switch set below, this type gives host code 8, which the test with
    // the host manager checks.
    protocol->m_eSessionType = HOST_TYPE_MVS_CONSOLE;
    protocol->m_eLanguage = HOST_LANG_US_ENGLISH;
    protocol->m_nModel = HOST_MODEL_2;
    protocol->m_bBeeperConsole = true;
    // The PCI board is found by its slot number, the other kinds by memory address and register
    // location, so they need different settings classes. Both branches set m_eType, by which the
    // manager picks the starter.
    if (kind == HOST_COMM_ATTACHMATE_PCI) {
        auto comm = std::make_unique<CHostCommAttachmatePciCfg>();
        comm->m_eType = kind;
        comm->m_nPciSlot = 3;
        protocol->m_pCommCfg = std::move(comm);
    } else {
        auto comm = std::make_unique<CHostComm3270Cfg>();
        comm->m_eType = kind;
        comm->m_strMemoryAddress = "D0000";
        comm->m_strRegisterLocation = "280";
        protocol->m_pCommCfg = std::move(comm);
    }
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// The server around the host manager (as in the Message Collector tests):
// the manager's own posts go to its thread, a session's trap binding is
// answered at once, start and stop answers and server messages are kept.
class ServerDouble : public IHostMgrLinks, public IEmulRouter, public IEmulTrapHandler {
public:
    // Called from the manager's and the sessions' threads. The two forwarding branches return
    // before m is taken, so no message is posted while the lock is held.
    bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        if (destination == HOSTMGR_DEST_HOST)
            return kvn::PostToThread(hostThread, id, wParam, lParam);
        // The cast to IEmulTrapHandler must come before the conversion to an integer: with several
        // base classes that part of the object has an address of its own, and the receiver gets
        // nothing but the number.
        if (id == ACP_TRAPMGR_BINDEMUL)
            return kvn::PostToThread(hostThread, ACP_EMUL_BINDTRAPHANDLER, wParam,
                                     reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(this)));
        std::lock_guard lock(m);
        if (id == ACP_SVRMGR_INITNOTIFY)
            startAnswers.push_back(lParam);
        if (id == ACP_SVRMGR_SHUTNOTIFY)
            ended = true;
        cv.notify_all();
        return true;
    }
    void LogServerMessage(uint32_t number) override
    {
        std::lock_guard lock(m);
        messages.push_back(number);
    }
    bool IsUserMgrRunning() override { return false; }
    void AddSessionLock(const std::string&) override {}
    bool PostAcpMessageToRexx(uintptr_t, uint32_t, uintptr_t, intptr_t) override { return false; }
    std::string GetScriptName(uintptr_t) override { return {}; }
    bool DisableSessionLock(const std::string&) override { return true; }
    bool RemoveSessionLock(const std::string&) override { return true; }
    void LogClientMessage(IEmulClient*, uint32_t, const std::string&) override {}
    void ShowMessageBox(const std::string&) override {}

    bool ScanningEnabled() override { return false; }
    bool ClearWaitForEmul(bool) override
    {
        ++screens;
        cv.notify_all();
        return true;
    }
    // A detach request is answered at once by posting the detach message, with the same session
    // value, to the manager's thread.
    bool PostAcpMessageToTrapHandler(uint32_t id, uintptr_t session, intptr_t) override
    {
        if (id == ACP_TRAPHANDLER_DETACHEMUL)
            kvn::PostToThread(hostThread, ACP_EMUL_DETACHTRAPHANDLER, session, 0);
        return true;
    }

    template <class Pred>
    bool WaitUntil(Pred pred, int ms = kWaitMs)
    {
        // Real time and not the test's manual clock, which stands still while the test waits here.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The condition is tried without m: it may read the screen, and the
        // session's threads call in here holding the screen's lock.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            // The condition is checked without m, so a notification can fall between the check and
            // this wait. The 20 ms bound turns such a miss into a short delay.
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }

    // Stays 0 until the test sets it after the manager's Init. It must be set before the first
    // message is posted, because the manager's own posts are routed through it.
    kvn::ThreadId hostThread = 0;
    // Guards startAnswers, messages and ended. WaitUntil does not hold it while it tries the
    // condition, so a condition that reads one of these has to lock it itself.
    std::mutex m;
    std::condition_variable cv;
    std::vector<intptr_t> startAnswers;
    std::vector<uint32_t> messages;
    std::atomic<int> screens{0};
    bool ended = false;
};

// Starts that fail: no driver (server message 3202), a PCI board that is not
// there, settings of another protocol. Nothing is added.
TEST_F(Adapter3270Test, StarterFailuresAddNoSession)
{
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader{KVN_PLUGIN_DIR, nullptr, &profile, &os};
    struct Case {
        const char* name;
        bool driver;
        CHostCfg host;
        std::vector<uint32_t> messages;
        const char* line;
    } cases[] = {
        {"no driver", false, AdapterHost(HOST_COMM_3270_AB), {HOSTMGR_MSG_ADAPTER_FAILED},
         "Failed to open Kv3270 device. Error: 2"},
        {"no PCI board 3", true, AdapterHost(HOST_COMM_ATTACHMATE_PCI), {},
         "Failed to open 3270 device for host session CONSOLE1"},
        {"VT settings", true, CHostCfg(), {}, "Invalid 3270 adapter session configured."},
    };
    // The settings are of another protocol, but the connection kind is still a 3270 adapter, so
    // the manager picks the 3270 starter and the refusal comes from there.
    cases[2].host.m_strName = "CONSOLE1";
    auto vt = std::make_unique<CProtocolVtCfg>();
    auto comm = std::make_unique<CHostComm3270Cfg>();
    comm->m_eType = HOST_COMM_3270_AB;
    vt->m_pCommCfg = std::move(comm);
    cases[2].host.m_pProtocolCfg = std::move(vt);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device's process state would otherwise carry over from one case to the next,
        // although each case needs its own driver situation.
        CDevice3270::ResetProcessStateForTest();
        dv::InstallDriver(c.driver ? &m_card : nullptr);
        ServerDouble server;
        CHostMgr mgr(server);
        mgr.SetSessionStarter(c.host.GetCommCfg()->m_eType,
                              Make3270SessionStarter(CEmulContext{&loader, &server}));
        // The starter is called directly on the test's thread; the manager's own thread is not
        // started here.
        EXPECT_FALSE(mgr.StartEmul(c.host));
        // The missing driver is the one case reported to the server as a message; the other two
        // show in the log alone.
        EXPECT_EQ(server.messages, c.messages);
        // The log capture spans all three cases, which works because each expects a different
        // line.
        EXPECT_TRUE(m_log.Has(c.line));
        EXPECT_EQ(mgr.GetSessionCount(), 0);
        EXPECT_EQ(m_card.MappedCount(), 0);
    }
}

// The whole session through the host manager with its threads: started, its
// first screen translated, a change picked up by the reader on the manual
// clock, stopped with the device released.
TEST_F(Adapter3270Test, StartedByTheHostManagerPollsTheCardAndStops)
{
    m_card.WriteScreen(80, Encode("          SYSTEM"), Encode("READY"));
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    // Declared before the manager and so destroyed after it; the sessions use the library the
    // loader has bound.
    CEmul2Loader loader{KVN_PLUGIN_DIR, nullptr, &profile, &os};
    CConfiguredHosts hosts;
    ASSERT_TRUE(hosts.AddHost(0, AdapterHost(HOST_COMM_3270_AB)));
    ServerDouble server;
    CHostMgr mgr(server);
    C3270Timing timing;
    // No wait function is given, so the reader waits for its key event against this clock, and the
    // interval runs out only when the test moves it.
    timing.clock = &m_clock;
    timing.sleeper = [](std::chrono::milliseconds) {};
    // Relies on the four adapter kinds having consecutive numbers, 5 to 8.
    for (uint32_t kind = HOST_COMM_3270_AB; kind <= HOST_COMM_ATTACHMATE_PCI; ++kind)
        mgr.SetSessionStarter(kind, Make3270SessionStarter(CEmulContext{&loader, &server}, timing));
    ASSERT_TRUE(mgr.Init());
    server.hostThread = mgr.GetThread()->GetThreadId();
    // Taken while the thread runs, because the end of the queue is waited for after the shutdown.
    auto queue = mgr.GetThread()->GetQueueHandle();
    ASSERT_TRUE(kvn::PostToThread(server.hostThread, ACP_HOSTMGR_INITSYSTEM));
    ASSERT_TRUE(server.WaitUntil([&] { std::lock_guard lock(server.m); return !server.startAnswers.empty(); }));
    EXPECT_EQ(server.startAnswers, std::vector<intptr_t>{1});
    EXPECT_TRUE(m_log.Has("Setting beeper attribute for MVS Console: CONSOLE1"));
    EXPECT_TRUE(m_log.Has("3270 emulation session CONSOLE1 started successfully. Total emulators: 1."));

    // The lower-case name finds the session configured as CONSOLE1, so the lookup ignores case.
    std::shared_ptr<IHostSession> held = mgr.GetEmulPointer("console1");
    ASSERT_TRUE(held);
    auto& session = dynamic_cast<CEmul3270&>(dynamic_cast<CEmulHostSession&>(*held).GetEmul());
    // Gives up the test's share. If it were kept, it could hold the session and its device past
    // the shutdown, and the mapped count at the end would not be 0. The reference is valid just as
    // long as the manager keeps the session.
    held.reset();
    EXPECT_EQ(session.GetHostCode(), 8);
    // The first screen has to appear without any move of the clock, since it is translated before
    // the first wait.
    ASSERT_TRUE(server.WaitUntil([&] { return Row(session, 0).starts_with("READY"); }));

    // The screen is written before the flag is raised. The other way round, the reader could use
    // up the flag on the old screen and miss the new one.
    m_card.WriteScreen(80, Encode("          SYSTEM"), Encode("CHANGED"));
    m_card.RaiseChange();
    // The reader waits on the manual clock: move it until the change shows.
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        // One step is as long as the longest interval, so it ends whichever wait is running. The
        // reader may begin its wait just after a step, which is why the clock is moved again, up
        // to 100 times with 100 ms of real time each.
        m_clock.advance(std::chrono::milliseconds(CEmul3270::kPollIntervalLast));
        shown = server.WaitUntil([&] { return Row(session, 0).starts_with("CHANGED"); }, 100);
    }
    EXPECT_TRUE(shown);

    ASSERT_TRUE(kvn::PostToThread(server.hostThread, ACP_HOSTMGR_SHUTSYSTEM));
    ASSERT_TRUE(server.WaitUntil([&] { std::lock_guard lock(server.m); return server.ended; }));
    // The shutdown answer can come before the manager's thread is done, so the end of its queue is
    // awaited before the log and the card are checked.
    ASSERT_TRUE(queue->waitEnded(kWaitMs));
    EXPECT_TRUE(m_log.Has("Ending ** C3270FromHostThread. Session: CONSOLE1"));
    EXPECT_EQ(m_card.MappedCount(), 0);
}

} // namespace
