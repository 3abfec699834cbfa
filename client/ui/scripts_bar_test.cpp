// The Scripts bar: rows kept from script status updates, the Run Script
// box and its recent names, operations on the selected scripts through the
// confirmation (and the states that refuse them), sorting by the times the
// updates carry, and the server box, over test links. Then the bar in a
// window logged on to a running kvserver: a script started from the Run
// Script box shows as a Running row that turns Done.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/config_test_support.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_msg_boxes.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/rex_dlg.h"
#include "client/ui/script_confirm_dlg.h"
#include "host/collector/mc_test_support.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A link that keeps what is posted to it, the start requests' texts too.
class CScriptLink : public CRecordingHandler {
public:
    // Only a start request is looked into. Whatever the message, it is released and reported as
    // posted, so the bar under test sees a link that accepts what it is given.
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        // The id alone decides the cast, which is unchecked: a message posted under this id must
        // be a CAcpScriptRequest.
        if (messageId == ACP_REQUEST_STARTSCRIPT)
            m_starts.push_back(static_cast<CAcpScriptRequest*>(message)->GetScriptName());
        // The name has been copied into a std::string by now, so m_starts does not depend on the
        // message after this release.
        message->Release(1);
        return true;
    }
    // The script operations: (session handle, operation).
    std::vector<std::pair<uint32_t, uint32_t>> Operations() const
    {
        // Filters the recorded posts and keeps their order, so a test can compare the whole list
        // and catch an extra or misplaced operation as well as a missing one.
        std::vector<std::pair<uint32_t, uint32_t>> ops;
        for (const auto& [id, hAcp, value] : m_posts)
            if (id == ACP_MESSAGE_SCRIPTOPERATION)
                ops.emplace_back(hAcp, value);
        return ops;
    }
    // Names exactly as they reached the link, oldest first. Nothing is trimmed here, so leading
    // blanks the bar failed to strip would show up in a comparison.
    std::vector<std::string> m_starts;
};

// A local calendar time as the day count the updates carry.
double Day(int year, int month, int day, int hour, int minute)
{
    // Value initialization zeroes the fields not set below, the seconds among them; mktime reads
    // those fields too.
    std::tm t{};
    // tm counts years from 1900 and months from 0, so Day(2026, 3, 2, 9, 30) stores year 126 and
    // month 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative value lets mktime work out whether summer time applies on that date. A fixed 0
    // would shift summer dates by an hour in zones that have it.
    t.tm_isdst = -1;
    return AcpDateFromTime(std::mktime(&t));
}

std::string RowText(QTreeWidget* list, int row, int column)
{
    QTreeWidgetItem* item = list->topLevelItem(row);
    return item ? item->text(column).toStdString() : "<none>";
}

// Reads the column from the top row down, as the list stands now, so comparing the result checks
// the sort order and the row count together.
std::vector<std::string> Column(QTreeWidget* list, int column)
{
    std::vector<std::string> texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        texts.push_back(RowText(list, i, column));
    return texts;
}

// Collects the entries of the drop-down list, not the text in its edit field. For the name box
// these are the recent names, for the server box the servers on offer.
std::vector<std::string> BoxItems(QComboBox* box)
{
    std::vector<std::string> items;
    for (int i = 0; i < box->count(); ++i)
        items.push_back(box->itemText(i).toStdString());
    return items;
}

// Three servers, ALPHA, BRAVO and CHARLIE, are logged on over recording links inside a real main
// frame. Tests push status updates into the frame's Scripts bar and then read back its rows, its
// message boxes, the client log and what reached each link.
class ScriptsBarTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        // Log() reads this same file back by way of m_root, so the relative path here and the path
        // there must keep naming one file.
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        for (const char* name : {"ALPHA", "BRAVO", "CHARLIE"}) {
            auto server = std::make_unique<CServerDescriptor>();
            server->m_strName = name;
            server->SetConnection(std::make_unique<CSvrConTcpIp>());
            // The order of adding gives the index used throughout the tests: Server(0) is ALPHA,
            // Server(1) BRAVO and Server(2) CHARLIE, each with the link of the same index.
            m_config.AddServer(std::move(server));
        }
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
        m_frame->show();
        RegisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
        ClientMainThreadHandlers handlers;
        // Both handlers capture this and go through m_frame, so they must be taken out again
        // before the frame is destroyed; TearDown does that first.
        handlers.onLogNotifyEx = [this](CAcpLogMessageEx* m) { m_frame->LogNotifyEx(reinterpret_cast<uintptr_t>(m), 0); };
        handlers.onLogNotify = [this](uint32_t hAcp, uint32_t n) { m_frame->UpdateClientUI(hAcp, n, nullptr); };
        SetClientMainThreadHandlers(std::move(handlers));
        for (size_t i = 0; i < 3; ++i)
            LogOn(Server(i), m_links[i], static_cast<uint32_t>(i + 1));
        m_bar = m_frame->ScriptsBar();
        ASSERT_NE(m_bar, nullptr);
        // As the logons would: every server joins the server box.
        for (size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(m_bar->AddServer(&Server(i)));
    }

    void TearDown() override
    {
        // Clearing the handlers comes before m_frame.reset(), since a log notification handled
        // after the reset would call through a null frame.
        SetClientMainThreadHandlers({});
        UnregisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
        m_frame.reset();
        // processEvents called outside an event loop does not carry out deleteLater requests, so
        // these are sent explicitly. Several rounds are made because deleting one object can queue
        // further events or deletions.
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        LogDirTest::TearDown();
    }

    // The index is not checked, so it must stay below the number of servers added to m_config.
    CServerDescriptor& Server(size_t i) { return *m_config.GetServers()[i]; }
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // One status update from server i.
    void Update(size_t server, uint32_t hSession, const std::string& name, uint32_t code, uint32_t state,
                double start = 0, double stop = 0, const std::string& owner = "JANE", const std::string& parms = "")
    {
        // The first handle is the same in each update made here, so a test tells scripts apart by
        // hSession, by name and by the server passed along.
        CAcpScriptStatus* status =
            CAcpScriptStatus::Create(CAcp::MakeAcpHandle(4094, 0), hSession, name, owner, parms, code, state, start, stop);
        // A fatal assertion in a helper leaves only the helper; the calling test is marked as
        // failed but runs on.
        ASSERT_NE(status, nullptr);
        m_bar->UpdateScrStatus(status, &Server(server));
        // The test drops its hold right after the call, so what the rows show later cannot depend
        // on it.
        status->Release(1);
    }

    QTreeWidget* List() const { return m_bar->List(); }

    // The match is exact, case included, and gives the topmost row of that name or -1. Two servers
    // can list the same script name, so a test that needs one server's row has to look at the
    // server column as well.
    int RowOf(const std::string& name) const
    {
        for (int i = 0; i < List()->topLevelItemCount(); ++i)
            if (List()->topLevelItem(i)->text(CRexDlg::COL_SCRIPT).toStdString() == name)
                return i;
        return -1;
    }

    // Earlier selections are cleared, so afterwards exactly the named rows are selected. Rows are
    // looked up by name because sorting moves them. An unknown name ends the helper there and
    // leaves the names after it unselected.
    void Select(const std::vector<std::string>& names)
    {
        List()->clearSelection();
        for (const std::string& name : names) {
            const int row = RowOf(name);
            ASSERT_GE(row, 0) << name;
            List()->topLevelItem(row)->setSelected(true);
        }
    }

    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> texts;
        for (CKvnMsgBox* box : m_frame->MsgBoxes().OpenBoxes())
            texts.push_back(box->GetText());
        return texts;
    }

    // Works through the edit field and a real button click. A disabled button ignores click(), so
    // nothing is sent while an earlier start is still pending; tests that start several scripts in
    // a row have to end that wait themselves.
    void Start(const std::string& typed)
    {
        m_bar->NameBox()->setEditText(QString::fromStdString(typed));
        m_bar->StartButton()->click();
    }

    // Members are destroyed in reverse order, so the configuration and the links outlive the frame
    // that uses them, even without the reset in TearDown.
    CKvnClientConfig m_config;
    CScriptLink m_links[3];
    std::unique_ptr<CKvnClientMainframe> m_frame;
    // Borrowed from the frame and valid only until m_frame is reset.
    CRexDlg* m_bar = nullptr;
};

// Takes one script through its whole life on the bar: added, added again, changed, passed through
// the states and cleared away. Text, image, entry count and descriptor count are checked along the
// way, because each could go wrong without the others.
TEST_F(ScriptsBarTest, UpdatesAddChangeAndRemoveRowsWithTheirStateImages)
{
    const double start = Day(2026, 3, 2, 9, 30);
    const double stop = Day(2026, 3, 2, 9, 45);
    Update(0, 7, "report.rex (2)", CRexDlg::UPDATE_ADDED, 2, start, 0, "JANE", "a b");
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_STATUS), "Running");
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_SERVER), "ALPHA");
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_PARMS), "a b");
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_OWNER), "JANE");
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_START), AcpFormatDate(start));
    // The update carried a stop time of 0, which shows as an empty cell rather than as a formatted
    // date.
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_STOP), "");
    EXPECT_EQ(m_bar->GetRowImage(0), 1);
    EXPECT_EQ(m_bar->GetEntryCount(), 1u);

    // A second "added" for a listed script changes its status and image only.
    Update(0, 7, "report.rex (2)", CRexDlg::UPDATE_ADDED, 6, start, stop);
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_STATUS), "Halted");
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_STOP), "");
    EXPECT_EQ(m_bar->GetRowImage(0), 2);
    // A change sets the stop time too.
    Update(0, 7, "report.rex (2)", CRexDlg::UPDATE_CHANGED, 7, start, stop);
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_STATUS), "Done");
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_STOP), AcpFormatDate(stop));
    EXPECT_EQ(m_bar->GetRowImage(0), 3);

    // The same handle from another server is another script; updates for
    // scripts the bar does not list change nothing.
    Update(1, 7, "other.rex", CRexDlg::UPDATE_ADDED, 2, start);
    Update(2, 7, "ghost.rex", CRexDlg::UPDATE_CHANGED, 8);
    Update(2, 7, "ghost.rex", CRexDlg::UPDATE_REMOVED, 0);
    EXPECT_EQ(List()->topLevelItemCount(), 2);
    Update(1, 7, "other.rex", CRexDlg::UPDATE_REMOVED, 0);
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_SCRIPT), "report.rex (2)");
    EXPECT_EQ(m_bar->GetEntryCount(), 1u);
    // This counts descriptors that exist, not rows. With two scripts listed and one removed, a
    // count of 2 here would mean the removed row had left its descriptor behind.
    EXPECT_EQ(CScriptDescriptor::GetCount(), 1u);

    // Every state's text and image; the states without an image show none.
    const struct {
        uint32_t state;
        const char* text;
        int image;
    } states[] = {{0, "Deleted", 4}, {1, "Starting", 0}, {2, "Running", 1}, {3, "Tracing", 0},
                  {4, "Input", 0},   {5, "Stopping", 4}, {6, "Halted", 2},  {7, "Done", 3},
                  {8, "Failed", 5},  {9, "Pending", 0},  {42, "", 0}};
    // State 0 shows as "Deleted" but arrives as a change, so the row stays; it is UPDATE_REMOVED
    // that takes a row out. The last entry, 42, is a state the bar does not know: it blanks the
    // status, shows no image and leaves a line in the log.
    for (const auto& s : states) {
        Update(0, 7, "report.rex (2)", CRexDlg::UPDATE_CHANGED, s.state);
        EXPECT_EQ(RowText(List(), 0, CRexDlg::COL_STATUS), s.text) << s.state;
        EXPECT_EQ(m_bar->GetRowImage(0), s.image) << s.state;
    }
    EXPECT_NE(Log().find("Received unknown script status: 42"), std::string::npos);

    m_bar->RemoveAll();
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_EQ(m_bar->GetEntryCount(), 0u);
    EXPECT_EQ(CScriptDescriptor::GetCount(), 0u);
}

// The server tells a failed start and adds the script's row by different
// roads, so the reason can come first: it is kept for that server's row of
// that script, and only a few are kept.
TEST_F(ScriptsBarTest, AStartFailureThatComesBeforeItsRowIsKeptForThatRow)
{
    // A missing row gives "<no row>", so an expected empty tooltip cannot pass merely because the
    // row is absent.
    const auto tip = [&](const std::string& name, int column = CRexDlg::COL_SCRIPT) {
        const int row = RowOf(name);
        return row < 0 ? std::string("<no row>") : List()->topLevelItem(row)->toolTip(column).toStdString();
    };
    // False means no row took the reason at once. The text is split after the script's name:
    // "miss.rex (3): the program was not found." leaves "the program was not found." for the row
    // named "miss.rex (3)".
    EXPECT_FALSE(m_bar->NoteStartFailure(&Server(0), "miss.rex (3): the program was not found."));
    // The same script name on BRAVO with another reason. ALPHA's row must not pick this one up,
    // and the reason still waits when BRAVO is taken out of the box further down.
    EXPECT_FALSE(m_bar->NoteStartFailure(&Server(1), "miss.rex (3): a binding was refused."));
    // A longer name that begins with the same text is another script.
    Update(0, 4, "miss.rex (31)", CRexDlg::UPDATE_ADDED, 2);
    EXPECT_EQ(tip("miss.rex (31)"), "");
    Update(0, 3, "miss.rex (3)", CRexDlg::UPDATE_ADDED, 2);
    EXPECT_EQ(tip("miss.rex (3)"), "the program was not found.");
    EXPECT_EQ(tip("miss.rex (3)", CRexDlg::COL_STATUS), "the program was not found.");
    // Turning Failed, state 8, must not wipe the tooltip that was set when the row was added.
    Update(0, 3, "miss.rex (3)", CRexDlg::UPDATE_CHANGED, 8);
    EXPECT_EQ(tip("miss.rex (3)"), "the program was not found.");

    // Kept once: the row added again later takes nothing.
    Update(0, 3, "miss.rex (3)", CRexDlg::UPDATE_REMOVED, 0);
    Update(0, 3, "miss.rex (3)", CRexDlg::UPDATE_ADDED, 2);
    EXPECT_EQ(tip("miss.rex (3)"), "");

    // A server that leaves the box takes its kept reasons along.
    m_bar->DeleteServer(&Server(1));
    ASSERT_TRUE(m_bar->AddServer(&Server(1)));
    Update(1, 3, "miss.rex (3)", CRexDlg::UPDATE_ADDED, 2);
    // ALPHA lists a script of the same name, so RowOf could return the wrong row; BRAVO's row is
    // found by its server column.
    int bravo = -1;
    for (int i = 0; i < List()->topLevelItemCount(); ++i)
        if (RowText(List(), i, CRexDlg::COL_SERVER) == "BRAVO")
            bravo = i;
    ASSERT_GE(bravo, 0);
    EXPECT_EQ(List()->topLevelItem(bravo)->toolTip(CRexDlg::COL_SCRIPT).toStdString(), "");

    // Reasons for rows that never come do not pile up: the oldest goes.
    for (int i = 0; i < 17; ++i)
        m_bar->NoteStartFailure(&Server(2), "never.rex (" + std::to_string(i) + "): the program was not found.");
    // Seventeen reasons went in, numbered 0 to 16, with none left waiting from before. Number 0 is
    // gone and number 1 is still there, so sixteen are held at once.
    Update(2, 50, "never.rex (0)", CRexDlg::UPDATE_ADDED, 2);
    Update(2, 51, "never.rex (1)", CRexDlg::UPDATE_ADDED, 2);
    EXPECT_EQ(tip("never.rex (0)"), "");
    EXPECT_EQ(tip("never.rex (1)"), "the program was not found.");
}

TEST_F(ScriptsBarTest, RunScriptBoxSendsTheNameWithoutLeadingBlanksAndKeepsTenRecentNames)
{
    for (size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(m_bar->AddServer(&Server(i)));
    // The box is sorted, so index 1 is BRAVO and the starts below are looked for in m_links[1].
    // The servers were listed by SetUp already; adding them again succeeds without doubling an
    // entry.
    m_bar->ServerBox()->setCurrentIndex(1);
    // The selection handler is called directly, so the choice of BRAVO does not rest on which
    // combo box signal the bar listens to.
    m_bar->OnSelchangeScriptServerList();
    m_bar->NameBox()->setEditText("");
    EXPECT_FALSE(m_bar->StartButton()->isEnabled());
    EXPECT_FALSE(m_bar->CanStartScript());

    Start("  report.rex");
    ASSERT_EQ(m_links[1].m_starts.size(), 1u);
    EXPECT_EQ(m_links[1].m_starts[0], "report.rex");
    EXPECT_EQ(BoxItems(m_bar->NameBox()), std::vector<std::string>{"report.rex"});
    // Pending: no second start until a status update arrives.
    EXPECT_TRUE(m_bar->IsStartPending());
    EXPECT_FALSE(m_bar->StartButton()->isEnabled());
    EXPECT_FALSE(m_bar->NameBox()->isEnabled());
    // Calling the handler directly goes past the disabled button: the bar itself must refuse a
    // second start while one is pending.
    m_bar->OnStartScript();
    EXPECT_EQ(m_links[1].m_starts.size(), 1u);
    // The start went to BRAVO, yet an update from CHARLIE about an unrelated script is enough to
    // end the wait.
    Update(2, 3, "elsewhere.rex", CRexDlg::UPDATE_ADDED, 2);
    EXPECT_FALSE(m_bar->IsStartPending());
    EXPECT_TRUE(m_bar->StartButton()->isEnabled());

    // The same name in other letters is sent as typed but kept once.
    Start("  REPORT.REX");
    ASSERT_EQ(m_links[1].m_starts.size(), 2u);
    EXPECT_EQ(m_links[1].m_starts[1], "REPORT.REX");
    EXPECT_EQ(BoxItems(m_bar->NameBox()), std::vector<std::string>{"report.rex"});

    // Ten more names: the newest first, the oldest pushed out.
    for (int i = 1; i <= 10; ++i) {
        // No status update arrives in this loop, so the wait left by the previous start is ended
        // by hand. Otherwise the button would stay disabled and the click in Start would do
        // nothing.
        m_bar->SetEnabled();
        Start("job" + std::to_string(i) + ".rex");
    }
    const std::vector<std::string> names = BoxItems(m_bar->NameBox());
    // report.rex and ten job names make eleven, one more than the box keeps, so report.rex drops
    // off the end.
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "job10.rex");
    EXPECT_EQ(names.back(), "job1.rex");
    EXPECT_EQ(std::count(names.begin(), names.end(), "report.rex"), 0);
    // Two starts of report.rex and ten jobs make twelve. Dropping a name from the recent list does
    // not affect what was sent.
    EXPECT_EQ(m_links[1].m_starts.size(), 12u);
    EXPECT_TRUE(m_links[0].m_starts.empty());
    EXPECT_NE(Log().find("Starting script on server: BRAVO"), std::string::npos);

    // Blanks alone start nothing.
    m_bar->SetEnabled();
    Start("   ");
    EXPECT_EQ(m_links[1].m_starts.size(), 12u);
}

TEST_F(ScriptsBarTest, PopupOffersHaltAndDeleteOnlyAndOnlyOnARow)
{
    std::vector<std::string> commands;
    for (QAction* action : m_bar->PopupMenu()->actions())
        commands.push_back(action->text().toStdString());
    // The ampersands mark the keyboard letters and are part of the action's text, so they belong
    // in the comparison.
    EXPECT_EQ(commands, (std::vector<std::string>{"&Halt", "&Delete"}));
    EXPECT_NE(Log().find("Trace and Restart removed"), std::string::npos);

    Update(0, 5, "a.rex", CRexDlg::UPDATE_ADDED, 2, Day(2026, 1, 1, 1, 0));
    Update(0, 6, "b.rex", CRexDlg::UPDATE_ADDED, 7, Day(2026, 1, 1, 2, 0));
    // The list needs its final size before rows are asked for their position; the events processed
    // next carry out the layout.
    m_frame->resize(900, 700);
    QApplication::processEvents();
    Select({"a.rex"});
    // The row under the pointer joins the selection; off the rows, no popup.
    const QRect rect = List()->visualItemRect(List()->topLevelItem(RowOf("b.rex")));
    ASSERT_TRUE(rect.isValid());
    // visualItemRect works in viewport coordinates, and so does ContextMenuAt. The menu is
    // returned rather than shown, so the test does not block on an open popup.
    EXPECT_EQ(m_bar->ContextMenuAt(rect.center()), m_bar->PopupMenu());
    EXPECT_EQ(List()->selectedItems().size(), 2);
    // Two pixels above the bottom of the viewport, well below the two rows at this window size.
    EXPECT_EQ(m_bar->ContextMenuAt(QPoint(rect.center().x(), List()->viewport()->height() - 2)), nullptr);
}

TEST_F(ScriptsBarTest, YesToAllDeletesTheDoneScriptAndRefusesTheRunningOne)
{
    Update(0, 5, "live.rex", CRexDlg::UPDATE_ADDED, 2, Day(2026, 1, 1, 1, 0));
    Update(0, 6, "old.rex", CRexDlg::UPDATE_ADDED, 7, Day(2026, 1, 1, 2, 0));
    Select({"live.rex", "old.rex"});
    std::string shown;
    // The driver must be in place before ScriptDelete, which does not return until its modal
    // dialog has been answered. Left() at 0 afterwards shows that the dialog did come up.
    ModalDriver<CScriptConfirmDlg> driver({[&](CScriptConfirmDlg& dlg) {
        shown = dlg.windowTitle().toStdString() + "|" + dlg.ScriptField()->text().toStdString() + "|" +
                dlg.ServerField()->text().toStdString();
        dlg.OnYesToAll();
    }});
    EXPECT_TRUE(m_bar->ScriptDelete());
    EXPECT_EQ(driver.Left(), 0u);
    // Newest start first: old.rex is the first selected row.
    EXPECT_EQ(shown, "Confirm Script Delete|old.rex|ALPHA");
    // Handle 6 is old.rex. Yes to All covers live.rex too, but a script in state 2, Running, is
    // turned down with a message box and nothing is posted for it.
    EXPECT_EQ(m_links[0].Operations(), (std::vector<std::pair<uint32_t, uint32_t>>{{6, CRexDlg::OP_DELETE}}));
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Script live.rex is still running. Script must be halted before it can be deleted."),
              std::string::npos)
        << boxes[0];
    // Yes to All holds for one operation; afterwards confirmation is on again.
    EXPECT_TRUE(m_bar->GetConfirm());
}

TEST_F(ScriptsBarTest, ConfirmationWalksTheSelectedScriptsOnceWhileRowsComeAndGo)
{
    // Four scripts on two servers, all selected; "four" is halted already.
    Update(0, 1, "one.rex", CRexDlg::UPDATE_ADDED, 2, Day(2026, 1, 1, 4, 0));
    // The start times fall from 4:00 to 1:00 and the list sorts newest first, so the rows stand as
    // one, two, three, four, which is also the order of the walk.
    Update(0, 2, "two.rex", CRexDlg::UPDATE_ADDED, 2, Day(2026, 1, 1, 3, 0));
    Update(1, 3, "three.rex", CRexDlg::UPDATE_ADDED, 2, Day(2026, 1, 1, 2, 0));
    Update(0, 4, "four.rex", CRexDlg::UPDATE_ADDED, 6, Day(2026, 1, 1, 1, 0));
    Select({"one.rex", "two.rex", "three.rex", "four.rex"});
    std::vector<std::string> asked;
    auto note = [&](CScriptConfirmDlg& dlg) { asked.push_back(dlg.ScriptField()->text().toStdString()); };
    // "one" is halted; while "two" is asked a new script arrives at the top
    // and BRAVO's link ends, taking "three"; "two" is skipped; "four" is
    // refused.
    auto walk = [&](CScriptConfirmDlg& dlg) {
        // One dialog serves the whole walk: each answer moves it on to the next script and changes
        // its script field. That is why the driver gets a single callback which reads the field
        // after each answer.
        note(dlg);
        EXPECT_EQ(dlg.windowTitle().toStdString(), "Confirm Script Halt");
        dlg.OnYes();
        note(dlg);
        // With a start in February the new row goes to the top and pushes "two" from row 1 to row
        // 2. A walk that simply counted on from row 1 would reach row 2 and ask about "two" again.
        Update(2, 9, "new.rex", CRexDlg::UPDATE_ADDED, 2, Day(2026, 2, 1, 0, 0));
        m_bar->DeleteServer(&Server(1));
        dlg.OnNo();
        note(dlg);
        // "four" is in state 6, Halted, so Yes leads to a message box and no halt is posted.
        dlg.OnYes();
    };
    {
        // The inner block ends this driver before the second one is created, so the two never
        // compete for the same dialog.
        ModalDriver<CScriptConfirmDlg> driver({walk});
        EXPECT_TRUE(m_bar->ScriptHalt());
        EXPECT_EQ(driver.Left(), 0u);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"one.rex", "two.rex", "four.rex"}));
    // Handle 1 is one.rex, the only script that was both running and answered with Yes.
    EXPECT_EQ(m_links[0].Operations(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, CRexDlg::OP_HALT}}));
    EXPECT_TRUE(m_links[1].Operations().empty());
    EXPECT_TRUE(m_links[2].Operations().empty());
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Script four.rex is not running. Halt not performed."), std::string::npos) << boxes[0];

    // "No to All" sends nothing; the next operation asks again.
    Select({"one.rex"});
    ModalDriver<CScriptConfirmDlg> refuse({[](CScriptConfirmDlg& dlg) { dlg.OnNoToAll(); }});
    EXPECT_TRUE(m_bar->ScriptHalt());
    EXPECT_EQ(refuse.Left(), 0u);
    // The one operation is still the halt of one.rex from the first walk.
    EXPECT_EQ(m_links[0].Operations().size(), 1u);
    EXPECT_TRUE(m_bar->GetConfirm());
}

TEST_F(ScriptsBarTest, OperationAfterTheLinkEndedSendsNothing)
{
    ASSERT_TRUE(m_bar->AddServer(&Server(0)));
    Update(0, 5, "old.rex", CRexDlg::UPDATE_ADDED, 7, Day(2026, 1, 1, 2, 0));
    Select({"old.rex"});
    // The link ends while the operator is asked; its row is not yet gone.
    ModalDriver<CScriptConfirmDlg> driver({[&](CScriptConfirmDlg& dlg) {
        // The link was alive when the operation began, so a check made before asking would not
        // help; it has to be made when the answer is acted on.
        Server(0).m_pConnectBind.reset();
        dlg.OnYes();
    }});
    EXPECT_TRUE(m_bar->ScriptDelete());
    EXPECT_EQ(driver.Left(), 0u);
    // The whole record is checked here, not just script operations, so nothing of any kind may
    // have been posted through the recorded path.
    EXPECT_TRUE(m_links[0].m_posts.empty());
    EXPECT_NE(Log().find("not sent: the server's link has ended"), std::string::npos);
}

TEST_F(ScriptsBarTest, ColumnsSortByTimeAndByTextIgnoringCase)
{
    // Weekday names would put Tue 27 Jan above Mon 2 Feb.
    const double jan27 = Day(2026, 1, 27, 10, 0);
    const double feb2 = Day(2026, 2, 2, 9, 0);
    const double jan31 = Day(2026, 1, 31, 23, 59);
    Update(0, 1, "gamma.rex", CRexDlg::UPDATE_ADDED, 7, feb2, Day(2026, 2, 2, 9, 5));
    Update(0, 2, "Beta.rex", CRexDlg::UPDATE_ADDED, 7, jan27, Day(2026, 2, 3, 8, 0));
    // No stop time is given, so it stays 0 and sorts below any real date.
    Update(0, 3, "alpha.rex", CRexDlg::UPDATE_ADDED, 2, jan31);
    // Every insertion sorts by start time, newest first.
    const std::vector<std::string> newestFirst{"gamma.rex", "alpha.rex", "Beta.rex"};
    EXPECT_EQ(Column(List(), CRexDlg::COL_SCRIPT), newestFirst);
    // The second click must leave the order alone: a heading sorts in one fixed direction and does
    // not toggle.
    for (int click = 0; click < 2; ++click) {
        m_bar->OnColumnClickScriptlist(CRexDlg::COL_START);
        EXPECT_EQ(Column(List(), CRexDlg::COL_SCRIPT), newestFirst) << click;
    }
    // Stop time ascending, a script still running first.
    m_bar->OnColumnClickScriptlist(CRexDlg::COL_STOP);
    // alpha.rex has stop time 0, gamma.rex stopped on 2 Feb at 9:05 and Beta.rex on 3 Feb at 8:00.
    EXPECT_EQ(Column(List(), CRexDlg::COL_SCRIPT), (std::vector<std::string>{"alpha.rex", "gamma.rex", "Beta.rex"}));
    for (int click = 0; click < 2; ++click) {
        m_bar->OnColumnClickScriptlist(CRexDlg::COL_SCRIPT);
        // A plain byte comparison would put "Beta.rex" first, since capital letters come before
        // small ones in ASCII.
        EXPECT_EQ(Column(List(), CRexDlg::COL_SCRIPT), (std::vector<std::string>{"alpha.rex", "Beta.rex", "gamma.rex"}));
    }
    // A click on a heading keeps the walk's cursor on its row.
    Select({"Beta.rex"});
    m_bar->UpdateItemCurrency();
    // Sorted by name the rows are alpha, Beta, gamma, so the selected Beta.rex is row 1. Sorted by
    // start time they are gamma, alpha, Beta, and the cursor has to follow it to row 2.
    EXPECT_EQ(m_bar->GetCursor(), 1);
    m_bar->OnColumnClickScriptlist(CRexDlg::COL_START);
    EXPECT_EQ(m_bar->GetCursor(), 2);
}

TEST_F(ScriptsBarTest, ServerBoxDropsAServerAndItsRowsByExactName)
{
    auto extra = std::make_unique<CServerDescriptor>();
    // Differs from "ALPHA" in case alone, so removing one of the two shows whether servers are
    // matched by exact name.
    extra->m_strName = "alpha";
    // The raw pointer is taken before the move; the descriptor stays at the same address once
    // m_config owns it.
    CServerDescriptor* lower = extra.get();
    m_config.AddServer(std::move(extra));
    CScriptLink lowerLink;
    LogOn(*lower, lowerLink, 9);
    // Added out of order on purpose: the box has to sort them itself, and the three servers that
    // SetUp already listed must not appear twice.
    for (CServerDescriptor* s : {&Server(2), &Server(0), lower, &Server(1)})
        ASSERT_TRUE(m_bar->AddServer(s));
    EXPECT_EQ(BoxItems(m_bar->ServerBox()), (std::vector<std::string>{"ALPHA", "alpha", "BRAVO", "CHARLIE"}));
    EXPECT_EQ(m_bar->GetServer(), &Server(1)); // the last added is selected

    Update(0, 1, "a.rex", CRexDlg::UPDATE_ADDED, 2);
    Update(1, 2, "b.rex", CRexDlg::UPDATE_ADDED, 2);
    Update(1, 3, "b2.rex", CRexDlg::UPDATE_ADDED, 2);
    CAcpScriptStatus* status = CAcpScriptStatus::Create(0, 4, "lower.rex", "", "", 1, 2, 0, 0);
    m_bar->UpdateScrStatus(status, lower);
    status->Release(1);

    // B selected among A, B, C: A and C are left and A is selected.
    ASSERT_TRUE(m_bar->DeleteServer(lower));
    EXPECT_EQ(BoxItems(m_bar->ServerBox()), (std::vector<std::string>{"ALPHA", "BRAVO", "CHARLIE"}));
    EXPECT_EQ(m_bar->GetServer(), &Server(1));
    ASSERT_TRUE(m_bar->DeleteServer(&Server(1)));
    EXPECT_EQ(BoxItems(m_bar->ServerBox()), (std::vector<std::string>{"ALPHA", "CHARLIE"}));
    EXPECT_EQ(m_bar->GetServer(), &Server(0));
    // Both BRAVO scripts went with their server and lower.rex went with "alpha". a.rex is still
    // there because removing "alpha" did not touch the rows of "ALPHA".
    EXPECT_EQ(Column(List(), CRexDlg::COL_SCRIPT), std::vector<std::string>{"a.rex"});
    EXPECT_EQ(m_bar->GetEntryCount(), 1u);
    // A server no longer in the box cannot be removed again, and the call says so.
    EXPECT_FALSE(m_bar->DeleteServer(&Server(1)));

    // Removing a server that is not selected keeps the selection.
    ASSERT_TRUE(m_bar->DeleteServer(&Server(2)));
    EXPECT_EQ(m_bar->GetServer(), &Server(0));
    ASSERT_TRUE(m_bar->DeleteServer(&Server(0)));
    // With the last server gone nothing is selected, and that alone must block a start even though
    // a name is typed below.
    EXPECT_EQ(m_bar->GetServer(), nullptr);
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    m_bar->NameBox()->setEditText("x.rex");
    EXPECT_FALSE(m_bar->CanStartScript());
}

TEST(ScriptsBarSizeTest, ResizeGrowsTheListAndNameBoxAndMovesTheRunScriptBoxDown)
{
    TestApp();
    CRexDlg bar;
    ASSERT_TRUE(bar.Create(nullptr, CRexDlg::IDD, 0, 59398, 0));
    ASSERT_TRUE(bar.InitDlgItems());
    // Lifts the minimum size, which could otherwise stop the bar from becoming narrower than its
    // template in the last part of the test.
    bar.setMinimumSize(0, 0);
    const int height = bar.sizeHint().height();
    bar.resize(CRexDlg::kTemplateWidth, height);
    bar.show();
    QApplication::processEvents();
    // Switched on by hand once the bar stands at its first size; the geometry read below is the
    // base the later resizes are measured against.
    bar.m_bLayoutEnabled = true;
    // The group box is found by object name, which is its control id written as a decimal number.
    auto* group = bar.findChild<QWidget*>(QString::number(CRexDlg::IDC_RUNSCRIPT));
    ASSERT_NE(group, nullptr);
    // At the bar's first size the Run Script box holds its boxes and the
    // Start button at their own heights, and the bar holds the box.
    for (QWidget* control : std::initializer_list<QWidget*>{bar.NameBox(), bar.ServerBox(), bar.StartButton()}) {
        EXPECT_GE(control->height(), control->sizeHint().height()) << control->objectName().toStdString();
        EXPECT_LE(control->geometry().bottom(), group->geometry().bottom()) << control->objectName().toStdString();
    }
    EXPECT_GE(bar.StartButton()->width(), bar.StartButton()->sizeHint().width());
    EXPECT_LE(group->geometry().bottom(), bar.height());
    const QRect list = bar.List()->geometry();
    const QRect box = group->geometry();
    const QRect name = bar.NameBox()->geometry();
    const QRect start = bar.StartButton()->geometry();
    const QRect servers = bar.ServerBox()->geometry();
    // QRect::right() is x + width - 1, hence the extra 1. In a bar 300 wide, a box whose right()
    // is 295 leaves a margin of 4.
    const int margin = CRexDlg::kTemplateWidth - box.right() - 1;

    bar.resize(CRexDlg::kTemplateWidth + 100, height + 50);
    QApplication::processEvents();
    // The list takes up all the growth: its top left corner stays while the right edge moves by
    // 100 and the bottom by 50.
    EXPECT_EQ(bar.List()->geometry(), list.adjusted(0, 0, 100, 50));
    EXPECT_EQ(group->geometry().top(), box.top() + 50);
    EXPECT_EQ(group->geometry().height(), box.height());
    EXPECT_EQ(group->geometry().right(), bar.width() - margin - 1);
    // The top and bottom both move by 50, so the height is unchanged, while the right edge moves
    // by 100. The name box is widened; the Start button and the server box are just shifted down.
    EXPECT_EQ(bar.NameBox()->geometry(), name.adjusted(0, 50, 100, 50));
    EXPECT_EQ(bar.StartButton()->geometry(), start.translated(0, 50));
    EXPECT_EQ(bar.ServerBox()->geometry(), servers.translated(0, 50));

    // Narrower than the template: the Run Script box keeps its width.
    bar.resize(CRexDlg::kTemplateWidth - 60, height);
    QApplication::processEvents();
    EXPECT_EQ(group->geometry().width(), box.width());
    EXPECT_EQ(group->geometry().top(), box.top());
    // The height is back to the first one, so only the width differs. Matching the first geometry
    // less 60 also shows that earlier resizes leave no drift.
    EXPECT_EQ(bar.List()->geometry(), list.adjusted(0, 0, -60, 0));
}

// ---- Against a running kvserver ---------------------------------------------------

constexpr const char* kPassword = "Scripts-Bar-73";

// One kvserver is started for the whole suite and shared by its tests, while each test gets a
// client window and client log of its own. What a test leaves on the server is therefore still
// there for the next one.
class ScriptsBarServerTest : public LogDirTest, protected ClientWindowHarness {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test programs running at the same time out of each other's folders.
        // Ids are reused, so a tree left by an older process is removed first.
        s_base = fs::temp_directory_path() / ("kvclient-scripts-" + std::to_string(::getpid()));
        fs::remove_all(s_base);
        // The second argument is a LeakSanitizer suppression: leaks with libfontconfig in their
        // call stack are not reported.
        const fs::path program = kvntest::MakeBaseTree(s_base, "leak:libfontconfig\n", KVSERVER_PATH);
        std::ofstream(s_base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, s_base / "bin" / library);
        fs::create_directories(s_base / "scripts");
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the server starts.
        std::ofstream(s_base / "scripts" / "report.rex") << "say 'report'\nexit 0\n";
        const int collector = mctest::FreePort();
        s_port = mctest::FreePort();
        // A port reported as free is not held, so the second call can return the same number; it
        // is drawn again until the two differ.
        while (s_port == collector)
            s_port = mctest::FreePort();
        std::string error;
        if (!kvn::WriteStarterConfiguration((s_base / "config").string(), kPassword, static_cast<uint32_t>(collector),
                                            error, static_cast<uint32_t>(s_port))) {
            // The reason is stored and SetUp fails each test with it. Returning here leaves s_pid
            // at 0, so the suite's teardown has no process to stop.
            s_error = error;
            return;
        }
        s_pid = kvntest::StartProgram(program, s_base / "bin", kvntest::BaseTreeEnvironment(s_base),
                                      s_base / "stdout", true);
        // Starting the process is not enough: the tests may log on only once this line is in the
        // server's log. On a timeout s_pid is already set, so the process is still stopped at the
        // end.
        if (!kvntest::WaitForFileText(s_base / "logs" / "kvserver.log",
                                      "*****  KORVANE Server Initialization Successful  *****",
                                      std::chrono::seconds(90)))
            s_error = "the server did not start:\n" + ServerLog();
    }

    static void TearDownTestSuite()
    {
        if (s_pid > 0) {
            // The server gets up to 60 seconds to stop before KillProgram is called, and both come
            // before its folder is removed.
            kvntest::StopProgram(s_pid, std::chrono::seconds(60));
            kvntest::KillProgram(s_pid);
        }
        // Setting this environment variable keeps the server's tree, logs included, for a look
        // after a failure.
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(s_base);
    }

    static std::string ServerLog() { return kvntest::ReadWholeFile(s_base / "logs" / "kvserver.log"); }

    void SetUp() override
    {
        ASSERT_TRUE(s_error.empty()) << s_error;
        LogDirTest::SetUp();
        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        AddServer("ALPHA", LoopbackConnection(s_port));
        StartClient((m_root / "kvclient.ini").string());
    }

    void TearDown() override
    {
        // The client goes first, as the reverse of SetUp, so its window and log are no longer in
        // use when the base class cleans up.
        StopClient();
        LogDirTest::TearDown();
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // Both parts are needed: the exchange has to succeed, and the server at index 0, ALPHA, has to
    // reach the logged on state.
    bool LogOn()
    {
        return ConnectAndLogOn("ALPHA", kvn::kStarterAdminUser, kPassword) && WaitForState(0, SVRSTATE_LOGGEDON);
    }

    static inline fs::path s_base;
    static inline int s_port = 0;
    static inline pid_t s_pid = 0;
    static inline std::string s_error;
};

TEST_F(ScriptsBarServerTest, ScriptStartedFromTheRunScriptBoxShowsRunningThenDone)
{
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    CRexDlg* bar = m_frame->ScriptsBar();
    ASSERT_NE(bar, nullptr);
    // The test adds no server to the bar itself, so this shows that the logon put ALPHA in the
    // server box and selected it.
    ASSERT_EQ(bar->GetServer(), &Server());

    bar->NameBox()->setEditText("  report.rex");
    ASSERT_TRUE(bar->StartButton()->isEnabled());
    bar->StartButton()->click();
    EXPECT_TRUE(bar->IsStartPending());

    // The row's status as each message from the server arrives.
    QTreeWidget* list = bar->List();
    std::vector<std::string> seen;
    // Runs as messages arrive because Running may last only a moment; looking just at the end
    // would find Done alone. A status is stored only when it differs from the last one, so
    // repeated updates do not pile up.
    auto look = [&](const kvn::Message&) {
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const std::string name = list->topLevelItem(i)->text(CRexDlg::COL_SCRIPT).toStdString();
            const std::string state = list->topLevelItem(i)->text(CRexDlg::COL_STATUS).toStdString();
            // rfind with position 0 tests for a prefix, since the listed name can carry a number
            // after the file name.
            if (name.rfind("report.rex", 0) == 0 && (seen.empty() || seen.back() != state))
                seen.push_back(state);
        }
    };
    auto doneRow = [&] {
        look({});
        return !seen.empty() && seen.back() == "Done";
    };
    ASSERT_TRUE(WaitFor(doneRow, look)) << Log() << ServerLog();
    // Running must appear somewhere, but the exact sequence is left open because other states,
    // such as Starting, may be seen around it.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Running"), seen.end()) << testing::PrintToString(seen);
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(CRexDlg::COL_SERVER).toStdString(), "ALPHA");
    EXPECT_FALSE(list->topLevelItem(0)->text(CRexDlg::COL_START).isEmpty());
    EXPECT_FALSE(list->topLevelItem(0)->text(CRexDlg::COL_STOP).isEmpty());
    EXPECT_FALSE(bar->IsStartPending());
    // The name was typed with two leading blanks and is kept without them, as over the test links.
    EXPECT_EQ(bar->NameBox()->itemText(0).toStdString(), "report.rex");

    // Deleting the done script through the confirmation takes its row away.
    list->topLevelItem(0)->setSelected(true);
    ModalDriver<CScriptConfirmDlg> driver({[](CScriptConfirmDlg& dlg) { dlg.OnYes(); }});
    EXPECT_TRUE(bar->ScriptDelete());
    EXPECT_EQ(driver.Left(), 0u);
    // Two outcomes are accepted: the row is already gone, or it is still listed with the status
    // "Deleted".
    EXPECT_TRUE(WaitFor([&] {
        return list->topLevelItemCount() == 0 ||
               list->topLevelItem(0)->text(CRexDlg::COL_STATUS).toStdString() == "Deleted";
    }))
        << Log() << ServerLog();
}

// A script that cannot start (its program is not in the scripts folder):
// its row turns Failed, the user who started it is told why (message
// 10206, "<script>: <reason>") and the row keeps the reason as its tooltip.
TEST_F(ScriptsBarServerTest, FailedStartTellsTheReasonAndTheRowKeepsIt)
{
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    CRexDlg* bar = m_frame->ScriptsBar();
    ASSERT_NE(bar, nullptr);
    bar->NameBox()->setEditText("missing.rex");
    ASSERT_TRUE(bar->StartButton()->isEnabled());
    bar->StartButton()->click();

    QTreeWidget* list = bar->List();
    // Looks the row up afresh on each call instead of keeping a pointer, which would dangle if the
    // row were removed. The " (" ties the match to the numbered name the server gives the script.
    auto row = [&]() -> QTreeWidgetItem* {
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(CRexDlg::COL_SCRIPT).startsWith("missing.rex ("))
                return list->topLevelItem(i);
        return nullptr;
    };
    // The Failed status and the reason can come in either order, so the wait ends only when both
    // are on the row.
    auto told = [&] {
        QTreeWidgetItem* item = row();
        return item && item->text(CRexDlg::COL_STATUS) == "Failed" && !item->toolTip(CRexDlg::COL_STATUS).isEmpty();
    };
    ASSERT_TRUE(WaitFor(told)) << Log() << ServerLog();
    EXPECT_EQ(row()->toolTip(CRexDlg::COL_SCRIPT).toStdString(), "the program was not found.");
    // The number in the name is chosen by the server, so the expected message is built from the
    // name the row shows.
    const std::string name = row()->text(CRexDlg::COL_SCRIPT).toStdString();
    const std::string text =
        "The following script did not successfuly start: " + name + ": the program was not found.";
    // One box at a time: the ones before it (the logon's) are answered.
    std::vector<std::string> boxes;
    // Each box seen has its text recorded first. The wanted one ends the search and stays open;
    // any other is answered so that the next can appear.
    auto boxed = [&] {
        for (CKvnMsgBox* box : m_frame->MsgBoxes().OpenBoxes()) {
            boxes.push_back(box->GetText());
            if (box->GetText().find("KV10206") != std::string::npos)
                return true;
            box->OnOK();
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(boxed, 20)) << testing::PrintToString(boxes);
    // The search returns right after storing the matching text, so the last entry is the KV10206
    // box.
    EXPECT_NE(boxes.back().find(text), std::string::npos) << boxes.back();
    EXPECT_EQ(std::count_if(boxes.begin(), boxes.end(),
                            [](const std::string& box) { return box.find("KV10206") != std::string::npos; }),
              1);
}

} // namespace
