// The console thread: its start sequence, the select answer, heartbeat and
// blink timers on a manual clock, closing with its window record and close
// notice, failed starts, and a console started by a real server link's
// SelectSession over a scripted device.
#include "acp/acp_msg_status.h"
#include "acp/acp_request_bind_list.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/client_registry.h"
#include "clicom/clicom_test_support.h"
#include "consol/consol_test_support.h"
#include "consol/console_starter.h"
#include "consol/host_session_thread.h"
#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace consoltest;
using kvn::consol::IConsoleLink;

struct Sent {
    uint32_t id, hAcp, lParam;
};

// A link that records each immediate message in place of sending it and reports success. Tests set
// the version and the closing state, and the fixed ReportHandle value lets them recognise the
// console's reports.
class FakeLink : public IConsoleLink {
public:
    bool PostImmediateMessageToHandler(uint32_t id, uint32_t hAcp, uint32_t lParam) override
    {
        sent.push_back({id, hAcp, lParam});
        return true;
    }
    uint32_t GetServerAcpVersion() const override { return version; }
    bool IsClosing() const override { return closing; }
    std::string GetServerName() const override { return "SRV"; }
    uintptr_t ReportHandle() const override { return 0x5150; }

    std::vector<Sent> sent;
    uint32_t version = 18;
    bool closing = false;
};

// Queues standing for the main thread and the client manager.
struct Destinations {
    // Reserved thread ids give each queue an identity without a running thread, so what is posted
    // to either destination waits here until the test takes it.
    Destinations()
    {
        ui = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        climgr = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        RegisterClientThread(KVCLIDEST_APP, ui->threadId());
        RegisterClientThread(KVCLIDEST_CLIMGR, climgr->threadId());
    }
    // The main window's queue is emptied first, so that window records and catalogue messages
    // still in it are freed. Unregistering before the close keeps later posts from being routed to
    // a closed queue.
    ~Destinations()
    {
        Take(ui);
        UnregisterClientThread(KVCLIDEST_APP, ui->threadId());
        UnregisterClientThread(KVCLIDEST_CLIMGR, climgr->threadId());
        ui->close(0);
        climgr->close(0);
    }
    // What arrived; window records and catalogue messages are freed.
    std::vector<kvn::Message> Take(const std::shared_ptr<kvn::MessageQueue>& q)
    {
        // The returned copies still carry the wParam of objects freed below, so tests read
        // records, catalogue and texts and never follow those pointers.
        std::vector<kvn::Message> out;
        q->runUntilIdle([&](const kvn::Message& m) {
            out.push_back(m);
            // The comma makes the copy and the delete one statement, so both depend on the if.
            if (m.id == ACP_CLIAPP_REGSETSESSION)
                records.push_back(*reinterpret_cast<CRegSessionRecord*>(m.wParam)),
                    delete reinterpret_cast<CRegSessionRecord*>(m.wParam);
            if (m.id == ACP_MESSAGE_LOGNOTIFYEX && m.wParam) {
                auto* log = reinterpret_cast<CAcpLogMessageEx*>(m.wParam);
                catalogue.push_back(log->GetMessageNumber());
                texts.push_back(log->GetParameterText());
                // Number and text are copied out first, since the message may be gone after its
                // release.
                log->Release(1);
            }
        });
        return out;
    }
    static int Count(const std::vector<kvn::Message>& seen, uint32_t id)
    {
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const kvn::Message& m) { return m.id == id; }));
    }
    std::shared_ptr<kvn::MessageQueue> ui;
    std::shared_ptr<kvn::MessageQueue> climgr;
    std::vector<CRegSessionRecord> records;
    std::vector<uint32_t> catalogue;
    std::vector<std::string> texts;
};

// A reserved console with a fake link, a recording frame and both destination queues, bound to
// session 12 and request 300. The member order matters: the console is declared last and so
// destroyed first, while the binding, descriptor, frame and queues it was given still exist.
struct ConsoleRig {
    explicit ConsoleRig(uint32_t version = 18, kvn::Clock* clock = nullptr)
    {
        descriptor.m_strName = "SESS";
        descriptor.m_pServer = &server;
        binding.msgid = ACP_REQUEST_SELECTSESSION;
        binding.hRequest = 300;
        binding.hSession = 12;
        binding.object = &descriptor;
        console = std::make_unique<CHostSessionThread>(kvn::consol::ConsoleSettings{}, clock);
        auto fake = std::make_unique<FakeLink>();
        fake->version = version;
        // Setup takes ownership of the fake, so this plain pointer is good only while the console
        // keeps its link.
        link = fake.get();
        console->Setup(std::move(fake), "SRV", "SESS", &binding);
        console->SetFrame(&frame);
        EXPECT_TRUE(console->Reserve());
    }
    ~ConsoleRig()
    {
        // A test may have deleted the console itself, which leaves the pointer null.
        if (console)
            console->SetFrame(nullptr);
    }

    // Starts and binds the console, then answers the select.
    void Open(uint32_t rows = 25, uint32_t cols = 80, uint32_t keypad = 1)
    {
        // Two rounds: the bind is run to the end before the select answer is queued. A failed
        // ASSERT here leaves only Open, not the test that called it.
        ASSERT_TRUE(console->startReserved(nullptr));
        console->post(ACP_CONSOLE_INITSYSTEM, reinterpret_cast<uintptr_t>(&binding), 0);
        console->runUntilIdle();
        console->post(ACP_RESPONSE_SELECTSESSION, binding.hRequest,
                      reinterpret_cast<intptr_t>(Context(true, rows, cols, keypad)));
        console->runUntilIdle();
    }

    Destinations dest;
    CServerDescriptor server;
    CSessionDescriptor descriptor;
    CAcpRequestBind binding;
    RecordingFrame frame;
    FakeLink* link = nullptr;
    std::unique_ptr<CHostSessionThread> console;
};

// Follows one console from reserved to open: the report made on starting, the bind, the select
// answer, a first screen, and a key refused because the session is read-only.
TEST(ConsoleThread, StartBindAndOpen)
{
    ConsoleRig rig;
    // Posts queue before the console runs.
    ASSERT_TRUE(rig.console->post(ACP_CONSOLE_MESSAGESINK, 0, 0));
    ASSERT_TRUE(rig.console->startReserved(nullptr));
    auto climgr = rig.dest.Take(rig.dest.climgr);
    // Taken before the console has run anything, so this report comes from the start itself and
    // not from a queued message.
    ASSERT_EQ(climgr.size(), 1u);
    EXPECT_EQ(climgr[0].id, ACP_SVRHNDLR_CREATESESSIONNOTIFY);
    EXPECT_EQ(climgr[0].wParam, 0x5150u);
    // lParam carries the address of the console's link record, the same object GetLinkConsole
    // holds.
    EXPECT_EQ(climgr[0].lParam, reinterpret_cast<intptr_t>(rig.console->GetLinkConsole().get()));

    rig.console->post(ACP_CONSOLE_INITSYSTEM, reinterpret_cast<uintptr_t>(&rig.binding), 0);
    rig.console->runUntilIdle();
    climgr = rig.dest.Take(rig.dest.climgr);
    ASSERT_EQ(Destinations::Count(climgr, ACP_SVRHNDLR_INITNOTIFYSESSIONSUCCESS), 1);
    const LinkConsolePtr& record = rig.console->GetLinkConsole();
    EXPECT_EQ(record->GetSessionHandle(), 12);
    // The session is in the low 16 bits and the request in the high ones: 12 | 300 << 16 =
    // 0x012C000C.
    EXPECT_EQ(record->GetSelectionHAcp(), 12u | 300u << 16);

    // All three are queued before one run and handled in order: the answer gives the document its
    // 24 x 80 size, and only then can the delta fill cell 0.
    rig.console->post(ACP_RESPONSE_SELECTSESSION, 0, reinterpret_cast<intptr_t>(Context(true, 24, 80, 16, 1, true)));
    rig.console->post(ACP_OUTPUT_DELTA, 0,
                      reinterpret_cast<intptr_t>(Message(ScreenImage(ACP_OUTPUT_DELTA, 12, 3, 0, 24, 80, 0, {Cell('K')}))));
    rig.console->post(ACP_CONSOLE_MOVEWINDOW, 0, 0);
    rig.console->runUntilIdle();
    EXPECT_EQ(rig.frame.opened, 1);
    EXPECT_EQ(rig.frame.moves, 1);
    EXPECT_EQ(rig.descriptor.m_strWindowSize, "Win");
    EXPECT_EQ(record->GetKeypadType(), 16u);
    CHostSessionDoc* doc = rig.console->GetDocument();
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetRows(), 24u);
    EXPECT_EQ(doc->Cells()[0], Cell('K'));
    EXPECT_TRUE(rig.console->Input().IsReadOnly());
    EXPECT_FALSE(rig.console->Input().SendKey(kvn::consol::KeyPath::KeyDown, 0xE001, 0));
    ASSERT_EQ(rig.frame.messages.size(), 1u) << "the read-only refusal is shown";
}

// Two selects that never open a frame, told apart by who hears of it. A deleted session brings a
// catalogue message to the main window and no deselect request; a screen size that is refused
// makes the console ask the client manager for the deselect.
TEST(ConsoleThread, DeletedSessionAndRefusedSize)
{
    {
        ConsoleRig rig;
        ASSERT_TRUE(rig.console->startReserved(nullptr));
        rig.console->post(ACP_RESPONSE_SELECTSESSION, 0, reinterpret_cast<intptr_t>(Context(false, 0, 0, 7)));
        rig.console->runUntilIdle();
        EXPECT_EQ(rig.frame.opened, 0);
        const auto ui = rig.dest.Take(rig.dest.ui);
        EXPECT_EQ(Destinations::Count(ui, ACP_MESSAGE_LOGNOTIFYEX), 1) << "message 6216 for the main window";
        // Stops the test here if nothing was recorded, as the next lines index both vectors.
        ASSERT_FALSE(rig.dest.catalogue.empty());
        EXPECT_EQ(rig.dest.catalogue[0], 6216u);
        EXPECT_EQ(rig.dest.texts[0], "SESS");
        EXPECT_EQ(Destinations::Count(rig.dest.Take(rig.dest.climgr), ACP_SVRHNDLR_DESELECTSESSION), 0);
    }
    {
        // 44 x 132 passes the buffer: the console asks to be deselected, as
        // a closed frame does, and never opens.
        ConsoleRig rig;
        rig.Open(44, 132, 1);
        EXPECT_EQ(rig.frame.opened, 0);
        EXPECT_FALSE(rig.console->GetDocument()->HasBuffer());
        const auto climgr = rig.dest.Take(rig.dest.climgr);
        ASSERT_EQ(Destinations::Count(climgr, ACP_SVRHNDLR_DESELECTSESSION), 1);
        // The request names the session by its bare handle, 12, with no request number in the high
        // half.
        for (const kvn::Message& m : climgr) {
            if (m.id == ACP_SVRHNDLR_DESELECTSESSION)
                EXPECT_EQ(m.lParam, 12);
        }
        // The link's answer shuts it down: the main window hears of its close.
        rig.console->post(ACP_CONSOLE_SHUTSYSTEM, 0, 0);
        rig.console->runUntilIdle();
        const auto ui = rig.dest.Take(rig.dest.ui);
        EXPECT_EQ(Destinations::Count(ui, ACP_CLIAPP_CLOSESESSIONNOTIFY), 1);
        EXPECT_EQ(Destinations::Count(ui, ACP_CLIAPP_REGSETSESSION), 0) << "no window was shown";
    }
}

// Versions 15 and 16 are the two sides of the limit: over the same three intervals the first gets
// nothing and the second gets one heartbeat for each.
TEST(ConsoleThread, HeartbeatOnlyToNewerServers)
{
    for (uint32_t version : {15u, 16u}) {
        SCOPED_TRACE(version);
        kvn::ManualClock clock;
        ConsoleRig rig(version, &clock);
        rig.Open();
        // Drops whatever opening the console sent, so that only heartbeats are counted.
        rig.link->sent.clear();
        for (int i = 0; i < 3; ++i) {
            // The clock moves one interval at a time with a run after each, so every expiry is
            // handled before the next one; three steps have to give exactly three messages.
            clock.advance(std::chrono::milliseconds(CHostSessionThread::kHeartbeatMs));
            rig.console->runUntilIdle();
        }
        if (version == 15) {
            EXPECT_TRUE(rig.link->sent.empty());
            continue;
        }
        ASSERT_EQ(rig.link->sent.size(), 3u);
        for (const Sent& s : rig.link->sent) {
            EXPECT_EQ(s.id, ACP_INPUT_KEYSTROKE);
            EXPECT_EQ(s.hAcp, 12u) << "the session handle, request 0";
            EXPECT_EQ(s.lParam, 0u);
        }
    }
}

// Follows one blinking cell through two intervals. Its attribute goes from 0x0107 to 0x010F and
// back, so only the 0x0008 bit changes; the 0x0100 bit and the character stay.
TEST(ConsoleThread, BlinkTimerTogglesBlinkingCells)
{
    kvn::ManualClock clock;
    ConsoleRig rig(18, &clock);
    rig.Open();
    rig.console->post(ACP_OUTPUT_DELTA, 0,
                      reinterpret_cast<intptr_t>(Message(ScreenImage(ACP_OUTPUT_DELTA, 12, 0, 0, 25, 80, 0, {Cell('B', 0x0107)}))));
    rig.console->runUntilIdle();
    clock.advance(std::chrono::milliseconds(CHostSessionThread::kBlinkMs));
    rig.console->runUntilIdle();
    EXPECT_EQ(rig.console->GetDocument()->Cells()[0], Cell('B', 0x010F));
    clock.advance(std::chrono::milliseconds(CHostSessionThread::kBlinkMs));
    rig.console->runUntilIdle();
    EXPECT_EQ(rig.console->GetDocument()->Cells()[0], Cell('B', 0x0107));
}

// The same close is run twice with only IsClosing changed. A console closed on its own records
// auto-select 0, while one that goes down with its link records 1, so the session is marked to be
// selected again.
TEST(ConsoleThread, CloseRecordsAutoSelectByWhoClosed)
{
    for (bool linkClosing : {false, true}) {
        SCOPED_TRACE(linkClosing);
        ConsoleRig rig;
        rig.Open();
        rig.link->closing = linkClosing;
        // Drops the reports of the start and the bind, which leaves the close's own messages for
        // the check below.
        rig.dest.Take(rig.dest.climgr);
        rig.console->post(ACP_CONSOLE_SHUTSYSTEM, 0, 0);
        // A screen behind the shut-down is released unapplied.
        rig.console->post(ACP_OUTPUT_DELTA, 0,
                          reinterpret_cast<intptr_t>(Message(ScreenImage(ACP_OUTPUT_DELTA, 12, 0, 0, 25, 80, 0, {Cell('x')}))));
        rig.console->runUntilIdle();
        // Taking the queue is what fills dest.records, so it has to come before they are read.
        const auto ui = rig.dest.Take(rig.dest.ui);
        ASSERT_EQ(rig.dest.records.size(), 1u);
        const CRegSessionRecord& r = rig.dest.records[0];
        EXPECT_EQ(r.m_nAutoSelect, linkClosing ? 1u : 0u);
        EXPECT_EQ(r.m_strSessionName, "SESS");
        EXPECT_EQ(r.m_pServer, &rig.server);
        EXPECT_EQ(r.m_nTop, 100);
        EXPECT_EQ(r.m_nRight, 850);
        EXPECT_EQ(r.m_strWindowSize, "Win");
        EXPECT_EQ(r.m_nStatusBar, 1u);
        EXPECT_EQ(r.m_nToolBar, 0u);
        // The close also updates the descriptor in memory, not just the record sent to the main
        // window, and the two have to agree.
        EXPECT_EQ(rig.descriptor.m_nRegAutoSelect, linkClosing ? 1u : 0u);
        EXPECT_EQ(rig.descriptor.m_nTop, 100);
        ASSERT_EQ(Destinations::Count(ui, ACP_CLIAPP_CLOSESESSIONNOTIFY), 1);
        const auto climgr = rig.dest.Take(rig.dest.climgr);
        ASSERT_EQ(Destinations::Count(climgr, ACP_SVRHNDLR_SHUTNOTIFYSESSION), 1);
        EXPECT_EQ(rig.frame.closes, 1);
        EXPECT_TRUE(rig.console->queue().closed()) << "the console thread has ended";
        // The document goes when the console ends, so a pointer from GetDocument must not be kept
        // across the close.
        EXPECT_EQ(rig.console->GetDocument(), nullptr);
        EXPECT_FALSE(rig.console->post(ACP_OUTPUT_DELTA, 0, 0)) << "a post to an ended console fails";
    }
}

// Each round has a new rig, but the count of REXX shutdowns is static and carries over, so three
// closes leave a single window record while each still sends its close notice.
TEST(ConsoleThread, OnlyTheFirstRexxConsoleClosedSavesGeometry)
{
    // Reset here and again at the end, so that neither earlier tests nor this one change what the
    // next REXX close does.
    CHostSessionDoc::ResetRexxShutdownCount();
    std::vector<std::string> saved;
    for (int i = 0; i < 3; ++i) {
        ConsoleRig rig;
        // The keypad type, 14 in place of 1, is all that sets this session apart from an ordinary
        // one in the rig; the record then carries the shared name and not SESS.
        rig.Open(25, 80, 14);
        // For an ordinary session a closing link means auto-select 1, so the 0 expected below can
        // only come from the REXX case.
        rig.link->closing = true;
        rig.console->post(ACP_CONSOLE_SHUTSYSTEM, 0, 0);
        rig.console->runUntilIdle();
        const auto ui = rig.dest.Take(rig.dest.ui);
        EXPECT_EQ(Destinations::Count(ui, ACP_CLIAPP_CLOSESESSIONNOTIFY), 1);
        for (const CRegSessionRecord& r : rig.dest.records) {
            saved.push_back(r.m_strSessionName);
            EXPECT_EQ(r.m_nAutoSelect, 0u) << "the shared REXX entry never auto-selects";
        }
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "Generic_REXX_Session");
    CHostSessionDoc::ResetRexxShutdownCount();
}

// Both posts hand over a heap object by pointer. The console never runs, so abandonReserved has to
// release them, and afterwards the queue takes no more.
TEST(ConsoleThread, QueuedMessagesOfAnUnstartedConsoleAreReleased)
{
    ConsoleRig rig;
    ASSERT_TRUE(rig.console->post(ACP_OUTPUT_DELTA, 0,
                                  reinterpret_cast<intptr_t>(Message(ScreenImage(ACP_OUTPUT_DELTA, 12, 0, 0, 25, 80, 0, {Cell('x')})))));
    ASSERT_TRUE(rig.console->post(ACP_RESPONSE_SELECTSESSION, 0, reinterpret_cast<intptr_t>(Context(true, 25, 80, 1))));
    EXPECT_TRUE(rig.console->abandonReserved());
    EXPECT_FALSE(rig.console->post(ACP_CONSOLE_MESSAGESINK, 0, 0));
    // ASan reports the two messages if they leaked.
}

// Unlike the test above, this console has been started and opened; it is deleted with a message
// still queued and no shut-down sent.
TEST(ConsoleThread, DeletedBeforeItsEndReleasesWhatWasPosted)
{
    ConsoleRig rig;
    rig.Open();
    ASSERT_TRUE(rig.console->post(ACP_OUTPUT_DELTA, 0,
                                  reinterpret_cast<intptr_t>(Message(ScreenImage(ACP_OUTPUT_DELTA, 12, 0, 0, 25, 80, 0, {Cell('x')})))));
    // Taken beforehand, because the checks after the delete need a queue that outlives its
    // console.
    auto queue = rig.console->GetQueueHandle();
    // Done by hand here, since the rig's destructor skips it once the console is gone.
    rig.console->SetFrame(nullptr);
    rig.console.reset();
    EXPECT_TRUE(queue->closed());
    EXPECT_FALSE(queue->post(ACP_CONSOLE_MESSAGESINK, 0, 0));
    // ASan reports the message if it leaked.
}

// The link's own road: SelectSession through the installed starter, the
// console's start report relayed to the link, the select request on the
// wire, the server's answer and screen routed to the console, a key back
// to the wire, and the close.
TEST(ConsoleThread, StartedByTheLinkOverAScriptedServer)
{
    clicomtest::LinkRig rig;
    ASSERT_TRUE(rig.Start());
    kvn::consol::CManualConsoleStarter starter;
    RecordingFrame* frame = nullptr;
    // Installed before the select is posted, because the starter asks the factory at the moment it
    // starts a console. The starter owns the frame, so the plain pointer kept here is good only
    // while the starter lives.
    starter.SetFrameFactory([&](CHostSessionThread&) {
        auto f = std::make_unique<RecordingFrame>();
        frame = f.get();
        return f;
    });
    rig.link->SetConsoleStarter(starter.Starter());

    CSessionDescriptor descriptor(&rig.server, "MC", 12);
    CAcpRequestBind binding;
    binding.msgid = ACP_REQUEST_SELECTSESSION;
    binding.hRequest = 301;
    binding.hSession = 12;
    binding.object = &descriptor;
    binding.linkHandler = rig.link;
    // Forgets what has been written so far, so that the search below sees only what follows the
    // select.
    rig.device->ClearWritten();
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SELECTSESSION, reinterpret_cast<uintptr_t>(rig.link),
                                 reinterpret_cast<intptr_t>(&binding)));
    const uint32_t selectHAcp = 12u | 301u << 16;
    // Used as a wait condition: each try first runs the consoles, which handle messages only when
    // drained, and then searches everything written so far for the select request.
    auto wroteSelect = [&] {
        starter.RunAll();
        const std::vector<uint8_t> w = rig.device->Written();
        // Goes through whole 24-byte records, with the id at offset 4 and the handles at 12. A
        // record only partly written at the end is left for the next try.
        for (size_t at = 0; at + 24 <= w.size(); at += 24) {
            if (clicomtest::WordAt(w, at + 4) == ACP_REQUEST_SELECTSESSION && clicomtest::WordAt(w, at + 12) == selectHAcp)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(rig.WaitFor(wroteSelect));
    ASSERT_EQ(starter.Consoles().size(), 1u);
    // Good to the end of the test, as the starter keeps consoles that have ended.
    CHostSessionThread* console = starter.Consoles()[0];
    ASSERT_TRUE(rig.Saw(rig.ui_seen, ACP_CLIAPP_CREATESESSIONNOTIFY));

    // The body of the select answer, built by hand: 25 at offset 12 and 80 at offset 16 are the
    // rows and columns, matching the screen pushed after it.
    std::vector<uint8_t> context(28, 0);
    clicomtest::PutWord(context, 0, 1);
    clicomtest::PutWord(context, 12, 25);
    clicomtest::PutWord(context, 16, 80);
    clicomtest::PutWord(context, 24, 1);
    // Carries the same handles as the request, 12 | 301 << 16 = 0x012D000C, so that the answer
    // finds the console that asked.
    rig.device->Push(clicomtest::Image(ACP_RESPONSE_SELECTSESSION, selectHAcp, 0, context));
    rig.device->Push(clicomtest::ScreenImage(12, 5, 0, 25, 80, 0, {0x00070048, 0x00070049}, ACP_OUTPUT_FULLSCREEN));
    // Waits for both messages: the answer brings the buffer, which counts as empty until the
    // screen has been applied.
    ASSERT_TRUE(rig.WaitFor([&] {
        starter.RunAll();
        CHostSessionDoc* doc = console->GetDocument();
        return doc && doc->HasBuffer() && !doc->IsEmpty();
    }));
    EXPECT_EQ(console->GetDocument()->Cells()[1], Cell('I'));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->opened, 1);

    // Emptied so that the wait for 24 bytes is met by the key's own record and not by earlier
    // ones.
    rig.device->ClearWritten();
    ASSERT_TRUE(console->Input().SendKey(kvn::consol::KeyPath::KeyDown, 0xE001, 0));
    ASSERT_TRUE(rig.device->WaitWritten(24));
    const std::vector<uint8_t> key = rig.device->Written();
    EXPECT_EQ(clicomtest::WordAt(key, 4), ACP_INPUT_KEYSTROKE);
    // The high half is 1 here, where the select had 301 and a heartbeat has 0.
    EXPECT_EQ(clicomtest::WordAt(key, 12), 12u | 1u << 16);
    EXPECT_EQ(clicomtest::WordAt(key, 16), 0xE001u);

    // The operator closes the frame: the link deselects, the console ends.
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_DESELECTSESSION, reinterpret_cast<uintptr_t>(rig.link), 12));
    // The deselect passes through the link before the console is told to shut down, so each try
    // drains the console again until its queue is closed and the notice has reached the client
    // manager.
    ASSERT_TRUE(rig.WaitFor([&] {
        starter.RunAll();
        return console->queue().closed() && rig.Saw(rig.climgr_seen, ACP_SVRHNDLR_SHUTNOTIFYSESSION);
    }));
    EXPECT_EQ(rig.link->GetBoundConsoleCount(), 0u);
    // No main window is there to take over the window record that the close handed on in wParam,
    // so the test frees it.
    for (const clicomtest::Seen& s : rig.ui_seen) {
        if (s.id == ACP_CLIAPP_REGSETSESSION)
            delete reinterpret_cast<CRegSessionRecord*>(s.wParam);
    }
    EXPECT_TRUE(rig.Saw(rig.ui_seen, ACP_CLIAPP_CLOSESESSIONNOTIFY));
}

// The forced failure uses the same report as a thread that cannot be made. Both sides have to be
// answered, and nothing may stay behind: the starter holds no console and the link has none bound.
TEST(ConsoleThread, FailedStartAnswersLinkAndMainWindow)
{
    clicomtest::LinkRig rig;
    ASSERT_TRUE(rig.Start());
    kvn::consol::CManualConsoleStarter starter;
    // Set before the select is posted, since the flag is read when the link calls the starter.
    starter.FailNextStart();
    rig.link->SetConsoleStarter(starter.Starter());
    CSessionDescriptor descriptor(&rig.server, "MC", 12);
    CAcpRequestBind binding;
    binding.hSession = 12;
    binding.object = &descriptor;
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SELECTSESSION, reinterpret_cast<uintptr_t>(rig.link),
                                 reinterpret_cast<intptr_t>(&binding)));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.Saw(rig.ui_seen, ACP_CLIAPP_CLOSESESSIONNOTIFY); }));
    EXPECT_TRUE(rig.Saw(rig.climgr_seen, ACP_SVRHNDLR_INITNOTIFYSESSIONFAIL));
    for (const clicomtest::Seen& s : rig.ui_seen) {
        // No console exists to name the session, so the descriptor's address is all the notice has
        // to identify it.
        if (s.id == ACP_CLIAPP_CLOSESESSIONNOTIFY)
            EXPECT_EQ(s.wParam, reinterpret_cast<uintptr_t>(&descriptor));
    }
    EXPECT_TRUE(starter.Consoles().empty());
    EXPECT_EQ(rig.link->GetBoundConsoleCount(), 0u);
}

} // namespace
