// The telnet front end's screens, lists and selection, driven on the test's
// own thread (playing the to-client thread) against a handler whose threads
// are not started: what a terminal shows is read through libvterm, what it
// receives byte for byte from the socket; the sessions come from a fake
// directory, the user is a fake.
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "acp/ansi_oem.h"
#include "device/device_tcpip.h"
#include "platform/tcp_socket.h"
#include "svrcom/client_user.h"
#include "svrcom/telnet/telnet_test_clients.h"
#include "svrcom/svrcom_test_support.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace svrcomtest;

// A terminal, 80 x 25 unless told.
class VtScreen {
public:
    explicit VtScreen(int rows = 25, int columns = 80) : m_rows(rows), m_columns(columns)
    {
        m_vt = vterm_new(rows, columns);
        vterm_set_utf8(m_vt, 0);
        m_screen = vterm_obtain_screen(m_vt);
        vterm_screen_reset(m_screen, 1);
    }
    ~VtScreen() { vterm_free(m_vt); }
    void Feed(const std::string& bytes) { vterm_input_write(m_vt, bytes.data(), bytes.size()); }
    // Row 1 to 25, 80 characters (or the given width).
    std::string Row(int row, int width = 80) const
    {
        std::string text;
        for (int c = 0; c < width; ++c) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(m_screen, VTermPos{row - 1, c}, &cell);
            const uint32_t ch = cell.chars[0];
            text.push_back(ch == 0 ? ' ' : static_cast<char>(ch));
        }
        return text;
    }
    bool Bold(int row, int column) const
    {
        VTermScreenCell cell{};
        vterm_screen_get_cell(m_screen, VTermPos{row - 1, column - 1}, &cell);
        return cell.attrs.bold;
    }
    // 1-based row and column.
    std::pair<int, int> Cursor() const
    {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &pos);
        return {pos.row + 1, pos.col + 1};
    }

    // Every row of the terminal, as wide as the terminal.
    std::vector<std::string> Rows() const
    {
        std::vector<std::string> rows;
        for (int r = 1; r <= m_rows; ++r)
            rows.push_back(Row(r, m_columns));
        return rows;
    }

private:
    int m_rows;
    int m_columns;
    VTerm* m_vt = nullptr;
    VTermScreen* m_screen = nullptr;
};

std::string Trim(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

CAcpBuf* Delta(int first, const std::vector<AcpKeyCell>& cells, int cursor)
{
    AcpScreenUpdate update;
    update.cursor = static_cast<uint32_t>(cursor);
    update.rows = 25;
    update.cols = 80;
    update.first = static_cast<uint32_t>(first);
    update.cells = cells;
    return CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_DELTA, 1, update);
}

std::vector<AcpKeyCell> Cells(const std::string& text, uint16_t attr)
{
    std::vector<AcpKeyCell> cells;
    for (unsigned char c : text)
        cells.push_back({c, attr});
    return cells;
}

class TelnetScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        m_listener.SetListenAddress(loopback);
        m_listener.SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
        ASSERT_TRUE(m_listener.Init());
        ASSERT_TRUE(m_listener.Open());
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_listener.GetLocalPort()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::unique_ptr<CDeviceTcpip> accepted = m_listener.Accept();
        ASSERT_TRUE(accepted);
        handler = std::make_unique<CClientTelnetCommHandler>(std::move(accepted));
        handler->SetSessionDirectory(&sessions);
        user.userHandle = 7;
    }
    void TearDown() override
    {
        handler.reset();
        if (m_fd >= 0)
            ::close(m_fd);
        m_listener.Close();
        SetClientUserFinder({});
    }

    // Everything written so far (the handler writes on this thread).
    std::string Bytes()
    {
        std::string out;
        pollfd p{m_fd, POLLIN, 0};
        while (::poll(&p, 1, 20) > 0) {
            char buffer[8192];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // Feeds the terminal with what was written.
    void Show() { vt.Feed(Bytes()); }

    void LogOn()
    {
        handler->BindUser(&user);
        handler->SendDefaultScreen();
        Show();
    }

    void SessionList(const std::vector<std::pair<int, std::string>>& list)
    {
        CAcpSessionList* message = CAcpSessionList::Create(1, static_cast<uint32_t>(list.size()));
        for (const auto& [handle, name] : list)
            message->AddSession(static_cast<uint32_t>(handle), name, 4);
        handler->BuildSessionList(message);
        message->Release();
    }

    // The session handles the user was asked to select, in order.
    std::vector<int> Selected()
    {
        std::vector<int> out;
        for (const Posted& p : user.Log().All())
            if (p.id == ACP_REQUEST_SELECTSESSION)
                out.push_back(static_cast<int>(p.wParam & 0xFFFF));
        return out;
    }

    LogCapture log;
    FakeSessions sessions;
    FakeUser user{"oper1"};
    std::unique_ptr<CClientTelnetCommHandler> handler;
    VtScreen vt;
    CDeviceTcpip m_listener;
    int m_fd = -1;
};

TEST_F(TelnetScreenTest, MenuBarPulldownsPopupsAndTheirStack)
{
    LogOn();
    EXPECT_EQ(vt.Row(1), "     Misc  Sessions                                                 Help  eXit  ");
    EXPECT_EQ(Trim(vt.Row(2)), "");
    EXPECT_EQ(Trim(vt.Row(24)), "  Enter  Esc=Cancel  ?=KeyHelp  Cursor Keys");
    EXPECT_EQ(vt.Row(6).substr(30, 15), "!VELMAR KORVANE");
    EXPECT_EQ(vt.Cursor(), std::make_pair(1, 5));
    EXPECT_EQ(handler->GetCuaImageCount(), 1u);

    // Exit pulldown, then Esc Esc back to the bar.
    handler->ProcessSingleByte('x');
    Show();
    EXPECT_EQ(vt.Row(3).substr(65, 14), "| Disconnect |");
    EXPECT_EQ(vt.Cursor(), std::make_pair(3, 67));
    EXPECT_EQ(handler->GetPulldownFlags(), uint32_t{TELNET_PULLDOWN_EXIT});
    EXPECT_TRUE(handler->ProcessDoubleEscape());
    Show();
    EXPECT_EQ(Trim(vt.Row(3)), "");
    EXPECT_EQ(handler->GetPulldownFlags(), 0u);
    EXPECT_EQ(handler->GetCuaImageCount(), 1u);

    // Help, Enter on "Product" opens the about box; Esc Esc goes back to
    // Help, then to the bar.
    handler->ProcessSingleByte('h');
    handler->ProcessCarriageReturn();
    Show();
    EXPECT_EQ(vt.Row(2).substr(13, 60), "+----------------------------------------------------------+");
    EXPECT_NE(vt.Row(3).find("| Telnet client connected to KORVANE Server:"), std::string::npos);
    EXPECT_EQ(vt.Row(3)[72], '|');
    EXPECT_EQ(handler->GetPulldownFlags(), uint32_t{TELNET_PULLDOWN_ABOUT});
    EXPECT_EQ(vt.Cursor(), std::make_pair(25, 1));
    handler->ProcessDoubleEscape();
    Show();
    EXPECT_EQ(handler->GetPulldownFlags(), uint32_t{TELNET_PULLDOWN_HELP});
    EXPECT_EQ(vt.Row(3).substr(61, 12), "| Product  |");
    EXPECT_EQ(vt.Cursor(), std::make_pair(3, 63));
    handler->ProcessDoubleEscape();
    Show();
    EXPECT_EQ(handler->GetPulldownFlags(), 0u);

    // The key help popup covers everything; Esc Esc is ignored under it and
    // Enter takes it away.
    handler->ProcessSingleByte('?');
    Show();
    EXPECT_NE(vt.Row(2).find("K e y    H e l p"), std::string::npos);
    EXPECT_EQ(Trim(vt.Row(24)), "  Press Enter to cancel key help.");
    EXPECT_EQ(vt.Cursor(), std::make_pair(25, 1));
    handler->ProcessDoubleEscape();
    EXPECT_EQ(handler->GetPopupFlags(), uint32_t{TELNET_POPUP_KEYHELP});
    handler->ProcessCarriageReturn();
    Show();
    EXPECT_EQ(handler->GetPopupFlags(), 0u);
    EXPECT_EQ(vt.Row(6).substr(30, 15), "!VELMAR KORVANE");
    EXPECT_EQ(vt.Cursor(), std::make_pair(1, 5));

    // A message popup of 10 characters: left border at column 33, 14 wide.
    handler->SendMessagePopup("0123456789");
    Show();
    EXPECT_EQ(vt.Row(10).substr(32, 14), "+------------+");
    EXPECT_EQ(vt.Row(12).substr(32, 14), "| 0123456789 |");
    EXPECT_FALSE(handler->SendMessagePopup(""));
    handler->ProcessCarriageReturn();

    // Tab walks the menu bar's stops.
    handler->ProcessSingleByte('\t');
    Show();
    EXPECT_EQ(vt.Cursor(), std::make_pair(1, 11));

    // Esc Esc with only the bar: the menus go.
    handler->ProcessDoubleEscape();
    Show();
    EXPECT_FALSE(handler->IsCuaDisplayed());
    EXPECT_EQ(handler->GetCuaImageCount(), 0u);
    EXPECT_EQ(Trim(vt.Row(1)), "");
    EXPECT_EQ(Trim(vt.Row(24)), "");
}

TEST_F(TelnetScreenTest, HostDeltaBytesAndSafeCells)
{
    handler->InitializeScreenImages();
    Bytes();
    // One cell at 0 with attribute 7: rendition, position, the character,
    // then the delta's cursor.
    CAcpBuf* one = Delta(0, Cells("K", 7), 5);
    handler->SendScreenDelta(one);
    one->Release();
    EXPECT_EQ(Bytes(), "\x1b[1;37m\x1b[1;1HK\x1b[1;6H");

    // The same screen again with the same cursor sends nothing; a cursor
    // move alone sends one position.
    one = Delta(0, Cells("K", 7), 5);
    handler->SendScreenDelta(one);
    one->Release();
    EXPECT_EQ(Bytes(), "");
    CAcpBuf* move = Delta(0, {}, 81);
    handler->SendScreenDelta(move);
    move->Release();
    EXPECT_EQ(Bytes(), "\x1b[2;2H");

    // Control bytes (ESC of a sequence, BEL, DEL), the 8-bit CSI and a
    // hidden cell become blanks; the byte 0xFF is doubled.
    uint8_t oemYdiaeresis = 0;
    for (int b = 0x80; b < 0x100; ++b)
        if (OemToAnsiChar(static_cast<uint8_t>(b)) == 0xFF)
            oemYdiaeresis = static_cast<uint8_t>(b);
    ASSERT_NE(oemYdiaeresis, 0);
    std::vector<AcpKeyCell> cells = Cells("A\x1b[2J\x07\x7f", 2);
    cells.push_back({oemYdiaeresis, 2});
    cells.push_back({'S', 0x402});
    cells.push_back({0, 2});
    CAcpBuf* unsafe = Delta(160, cells, 0);
    handler->SendScreenDelta(unsafe);
    unsafe->Release();
    const std::string wire = Bytes();
    EXPECT_EQ(wire, "\x1b[1;32m\x1b[3;1HA [2J  \xFF\xFF  \x1b[1;1H") << testing::PrintToString(wire);
    // Cell 1999 keeps its zero byte.
    std::vector<AcpKeyCell> last = {{'x', 7}, {0, 7}};
    CAcpBuf* bottom = Delta(1998, last, 0);
    handler->SendScreenDelta(bottom);
    bottom->Release();
    EXPECT_EQ(Bytes(), std::string("\x1b[1;37m\x1b[25;79Hx") + '\0' + "\x1b[1;1H");
}

// Terminals of 80 x 25 and of 100 x 30 fed the same bytes show the same
// 80 x 25 picture: every row a run crosses is positioned, so neither the
// wider terminal's width nor a wrap at column 80 moves a cell.
TEST_F(TelnetScreenTest, WiderAndTallerTerminalsShowTheSamePicture)
{
    VtScreen wide(30, 100);
    const auto showBoth = [&] {
        const std::string bytes = Bytes();
        vt.Feed(bytes);
        wide.Feed(bytes);
    };
    const auto samePicture = [&](const char* step) {
        SCOPED_TRACE(step);
        const std::vector<std::string> rows = wide.Rows();
        for (int r = 1; r <= 25; ++r) {
            EXPECT_EQ(rows[static_cast<size_t>(r - 1)].substr(0, 80), vt.Row(r)) << "row " << r;
            EXPECT_EQ(Trim(rows[static_cast<size_t>(r - 1)].substr(80)), "") << "row " << r;
        }
        for (int r = 26; r <= 30; ++r)
            EXPECT_EQ(Trim(rows[static_cast<size_t>(r - 1)]), "") << "row " << r;
        EXPECT_EQ(wide.Cursor(), vt.Cursor());
    };

    handler->BindUser(&user);
    handler->SendDefaultScreen();
    showBoth();
    EXPECT_EQ(wide.Row(1, 80), "     Misc  Sessions                                                 Help  eXit  ");
    EXPECT_EQ(wide.Row(6).substr(30, 15), "!VELMAR KORVANE");
    samePicture("main menu");

    handler->ProcessSingleByte('?');
    showBoth();
    samePicture("key help");
    // The key help's top edge ends in column 77; the menu bar's "eXit" ends
    // in column 78, so its "t" shows beside the box's corner.
    EXPECT_EQ(vt.Row(1).substr(75, 3), "-+t");
    handler->ProcessCarriageReturn();
    handler->ProcessSingleByte('h');
    handler->ProcessCarriageReturn();
    showBoth();
    samePicture("about box");
    handler->ProcessDoubleEscape();
    handler->ProcessDoubleEscape();
    handler->ProcessDoubleEscape();
    showBoth();

    // A whole host screen whose runs of one attribute cross many rows, and
    // a popup over it.
    std::vector<AcpKeyCell> cells;
    for (int i = 0; i < kTelnetCells; ++i)
        cells.push_back({static_cast<uint16_t>('A' + i % 26), static_cast<uint16_t>(i < 700 ? 2 : i < 1500 ? 7 : 4)});
    CAcpBuf* screen = Delta(0, cells, 85);
    handler->SendScreenDelta(screen);
    screen->Release();
    showBoth();
    EXPECT_EQ(vt.Row(2).substr(0, 3), "CDE");
    EXPECT_EQ(vt.Row(25)[0], 'A' + 1920 % 26);
    samePicture("host screen");
    handler->SendMessagePopup("Host screen under a popup");
    showBoth();
    samePicture("popup");
}

TEST_F(TelnetScreenTest, HotKeyAndPlaceholderOrder)
{
    struct Case {
        const char* name;
        std::vector<std::tuple<int, std::string, int>> sessions; // handle, name, kind
        std::array<std::string, 4> hotKeys;
        std::vector<std::pair<std::string, int>> expected; // name, letter
    };
    const Case cases[] = {
        {"five sessions, no names",
         {{1, "P", 3}, {2, "Q", 3}, {3, "R", 3}, {4, "S", 3}, {5, "T", 3}},
         {},
         {{"P", 'A'}, {"Q", 'B'}, {"R", 'C'}, {"S", 'D'}, {"T", 0}}},
        {"one session named for C",
         {{4, "S", 3}},
         {"", "", "S", ""},
         {{"<None>", 'A'}, {"<None>", 'B'}, {"S", 'C'}}},
        {"one session named for B",
         {{4, "S", 3}},
         {"", "S", "", ""},
         {{"<None>", 'A'}, {"S", 'B'}}},
        {"a VTAM terminal first",
         {{1, "P", 3}, {2, "V", 2}},
         {},
         {{"V", 'A'}, {"P", 'B'}}},
        {"names for A and D, script consoles left out",
         {{1, "P", 3}, {2, "Q", 3}, {3, "X", 4}, {4, "R", 3}},
         {"R", "", "", "P"},
         {{"R", 'A'}, {"<None>", 'B'}, {"Q", 'C'}, {"P", 'D'}}},
        {"a name that is no session",
         {{1, "P", 3}},
         {"", "", "", "NOPE"},
         {{"P", 'A'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessions directory;
        std::vector<std::pair<int, std::string>> list;
        for (const auto& [handle, name, kind] : c.sessions) {
            directory.Add(handle, name, kind);
            list.emplace_back(handle, name);
        }
        auto local = std::make_unique<CClientTelnetCommHandler>(std::make_unique<CDeviceTcpip>());
        local->SetSessionDirectory(&directory);
        local->SetHotKeyNames(c.hotKeys);
        CAcpSessionList* message = CAcpSessionList::Create(1, static_cast<uint32_t>(list.size()));
        for (const auto& [handle, name] : list)
            message->AddSession(static_cast<uint32_t>(handle), name, 4);
        local->BuildSessionList(message);
        // A second list adds nothing already there.
        local->BuildSessionList(message);
        message->Release();
        std::vector<std::pair<std::string, int>> got;
        for (const CTelnetSessionEntry& e : local->GetSessionEntries())
            got.emplace_back(e.name, e.letter);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(TelnetScreenTest, HotKeysCycleAndSwitchAfterTheRelease)
{
    for (int h = 1; h <= 5; ++h)
        sessions.Add(h, std::string(1, static_cast<char>('O' + h)));
    LogOn();
    SessionList({{1, "P"}, {2, "Q"}, {3, "R"}, {4, "S"}, {5, "T"}});

    // Ctrl-E with nothing selected takes the first entry.
    handler->ProcessSingleByte(0x05);
    EXPECT_EQ(handler->GetSelectedSession(), 1);
    // Each further Ctrl-E releases the session and selects the next once
    // the release is confirmed; after the fifth comes the first again.
    for (int expected : {2, 3, 4, 5, 1}) {
        handler->ProcessSingleByte(0x05);
        EXPECT_EQ(handler->GetSelectedSession(), 0);
        Posted deselect;
        ASSERT_TRUE(user.Log().WaitFor(ACP_MESSAGE_DESELECTSESSION, &deselect));
        handler->HandleTelnetMessage(ACP_TOTELNETCLI_PENDINGSELECT, 0, 0);
        EXPECT_EQ(handler->GetSelectedSession(), expected);
    }
    EXPECT_EQ(Selected(), (std::vector<int>{1, 2, 3, 4, 5, 1}));
    for (const Posted& p : user.Log().All())
        if (p.id == ACP_REQUEST_SELECTSESSION)
            EXPECT_EQ(p.wParam >> 16, 4095u);

    // Ctrl-A on the selected session asks the server for nothing.
    handler->ProcessSingleByte(0x01);
    EXPECT_EQ(Selected().size(), 6u);
    EXPECT_TRUE(log.Has("Reselecting the already active session."));

    // A busy answer shows its popup and leaves nothing selected.
    handler->PostImmediateMessageToHandler(ACP_MESSAGE_SESSIONBUSY, 1, 0);
    EXPECT_EQ(handler->GetSelectedSession(), 0);
    EXPECT_FALSE(handler->IsSessionActive());
}

TEST_F(TelnetScreenTest, PlaceholderRefusedAndSessionNameInRowTwentyFive)
{
    sessions.Add(9, "CONSOLE1");
    sessions.Add(10, "VT2");
    handler->SetHotKeyNames({"", "CONSOLE1", "", ""});
    LogOn();
    SessionList({{9, "CONSOLE1"}});
    handler->ProcessSingleByte(0x01);
    EXPECT_EQ(handler->GetSelectedSession(), 0);
    EXPECT_TRUE(log.Has("Unable to locate host emulation object for session: <None>"));
    handler->ProcessSingleByte(0x02);
    EXPECT_EQ(handler->GetSelectedSession(), 9);
    EXPECT_EQ(Selected(), std::vector<int>{9});

    // The server's erase of the menus, then a screen that covers row 25:
    // the name ends in column 79 with its hot key.
    handler->EraseCuaMenu();
    std::vector<AcpKeyCell> screen(2000, AcpKeyCell{'.', 7});
    CAcpBuf* full = Delta(0, screen, 85);
    handler->SendScreenDelta(full);
    full->Release();
    Show();
    EXPECT_EQ(Trim(vt.Row(25)), std::string(50, '.') + std::string(17, ' ') + "CONSOLE1 | B");
    EXPECT_EQ(vt.Row(25).substr(0, 10), "..........");
    EXPECT_EQ(vt.Cursor(), std::make_pair(2, 6));
    EXPECT_TRUE(vt.Bold(1, 1));

    // The menu bar over the session hides row 2; Esc Esc gives the session
    // back with its cursor.
    handler->ProcessDoubleEscape();
    Show();
    EXPECT_EQ(Trim(vt.Row(2)), "");
    EXPECT_EQ(vt.Cursor(), std::make_pair(1, 5));
    sessions.SetCursor(9, 85);
    handler->ProcessDoubleEscape();
    Show();
    EXPECT_EQ(vt.Row(2).substr(0, 5), ".....");
    EXPECT_EQ(vt.Cursor(), std::make_pair(2, 6));

    // A session of 24 rows selected next leaves no trace of the first
    // one's row 25.
    SessionList({{10, "VT2"}});
    handler->ProcessSingleByte(0x05);
    handler->HandleTelnetMessage(ACP_TOTELNETCLI_PENDINGSELECT, 0, 0);
    ASSERT_EQ(handler->GetSelectedSession(), 10);
    std::vector<AcpKeyCell> rows24(1920, AcpKeyCell{'#', 2});
    CAcpBuf* other = Delta(0, rows24, 0);
    handler->SendScreenDelta(other);
    other->Release();
    Show();
    EXPECT_EQ(vt.Row(24), std::string(80, '#'));
    EXPECT_EQ(Trim(vt.Row(25)), "");
}

// The server's notices of a session's host connection reach every bound
// client: the selected session's state shows before its name on the bottom
// row; the host's screen above is left as it is (traps and scripts read
// it), and the name shows alone again once the session connects.
TEST_F(TelnetScreenTest, HostConnectionStateOnTheBottomRowNeverOnTheScreen)
{
    sessions.Add(9, "UNIX1");
    sessions.Add(10, "VT2");
    LogOn();
    SessionList({{9, "UNIX1"}, {10, "VT2"}});
    handler->ProcessSingleByte(0x01);
    ASSERT_EQ(handler->GetSelectedSession(), 9);
    handler->EraseCuaMenu();
    const auto screen = [&](char c) {
        CAcpBuf* full = Delta(0, std::vector<AcpKeyCell>(2000, AcpKeyCell{static_cast<uint8_t>(c), 7}), 85);
        handler->SendScreenDelta(full);
        full->Release();
        Show();
    };
    const auto notice = [&](int session, uint32_t operation) {
        handler->PostExtendedMessageToClientExe(
            CAcpTelnetOperation::Create(static_cast<uint32_t>(session), operation, "unix1.example", "", 23, 0, 0, 4, 0));
        Show();
    };
    const auto bottom = [](const std::string& area) { return std::string(50, '.') + std::string(29 - area.size(), ' ') + area; };
    screen('.');
    EXPECT_EQ(Trim(vt.Row(25)), bottom("UNIX1 | A"));
    std::vector<std::string> host = vt.Rows();
    host.pop_back();

    struct Case {
        int session;
        uint32_t operation;
        const char* area;
    } cases[] = {
        {9, KV_TELNET_DISCONNECT, "Disconnected  UNIX1 | A"},
        {10, KV_TELNET_CONNECT, "Disconnected  UNIX1 | A"}, // another session's
        {9, KV_TELNET_ECHO, "Disconnected  UNIX1 | A"},      // says nothing of the link
        {9, KV_TELNET_CONNECTFAILED, "Connect failed  UNIX1 | A"},
        {9, KV_TELNET_CONNECT, "UNIX1 | A"},
        {9, KV_TELNET_DISCONNECT, "Disconnected  UNIX1 | A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        notice(c.session, c.operation);
        EXPECT_EQ(Trim(vt.Row(25)), bottom(c.area));
        std::vector<std::string> now = vt.Rows();
        now.pop_back();
        EXPECT_EQ(now, host);
        EXPECT_EQ(vt.Cursor(), std::make_pair(2, 6));
    }
    // The host's next screen keeps the state on the bottom row.
    screen(':');
    EXPECT_EQ(Trim(vt.Row(25)), std::string(50, ':') + std::string(6, ' ') + "Disconnected  UNIX1 | A");
    EXPECT_EQ(vt.Row(1), std::string(80, ':'));

    // Another session selected shows its own name alone until its own
    // notices say otherwise.
    handler->ProcessSingleByte(0x02);
    handler->HandleTelnetMessage(ACP_TOTELNETCLI_PENDINGSELECT, 0, 0);
    ASSERT_EQ(handler->GetSelectedSession(), 10);
    screen('.');
    EXPECT_EQ(Trim(vt.Row(25)), bottom("VT2 | B"));
}

TEST_F(TelnetScreenTest, KeysReachOnlyABoundSessionOfAWritingUser)
{
    sessions.Add(3, "VT1");
    LogOn();
    SessionList({{3, "VT1"}});
    handler->ProcessSingleByte(0x01);
    ASSERT_EQ(handler->GetSelectedSession(), 3);
    RecordingEmul emul(3, "VT1");
    // Before the session has bound the connection, keys go nowhere.
    handler->SendKeystrokeToHost('a');
    EXPECT_EQ(emul.Log().Count(ACP_INPUT_KEYSTROKE), 0);
    handler->BindEmul(&emul);
    handler->SendKeystrokeToHost('a');
    handler->SendKeystrokeToHost(0xE001);
    ASSERT_TRUE(emul.Log().WaitForCount(ACP_INPUT_KEYSTROKE, 2));
    const auto keys = emul.Log().All();
    EXPECT_EQ(keys[0].lParam, 'a');
    EXPECT_EQ(keys[0].wParam, CAcp::MakeAcpHandle(3, 4095));
    EXPECT_EQ(keys[1].lParam, 0xE001);
    user.readOnly = true;
    handler->SendKeystrokeToHost('b');
    user.readOnly = false;
    // The session ends: later keys reach nothing.
    handler->PostImmediateMessageToHandler(ACP_MESSAGE_SHUTSESSIONNOTIFY, CAcp::MakeAcpHandle(3, 0), 0);
    EXPECT_EQ(handler->GetSelectedSession(), 0);
    handler->SendKeystrokeToHost('c');
    EXPECT_EQ(emul.Log().Count(ACP_INPUT_KEYSTROKE), 2);

    // A select answered as not available, and a session that lets the
    // connection go, leave nothing selected.
    handler->ProcessSingleByte(0x01);
    ASSERT_EQ(handler->GetSelectedSession(), 3);
    CAcpBuf* refused = CAcpBuf::CreateByMessageId(ACP_RESPONSE_SELECTSESSION, CAcpBuf::kHeaderSize + 4,
                                                  CAcp::MakeAcpHandle(3, 4095), 0, nullptr, 1);
    refused->SetU32(CAcpBuf::kHeaderSize, 0);
    handler->PostExtendedMessageToClientExe(refused);
    EXPECT_EQ(handler->GetSelectedSession(), 0);
    handler->ProcessSingleByte(0x01);
    ASSERT_EQ(handler->GetSelectedSession(), 3);
    handler->DetachEmul(&emul);
    EXPECT_EQ(handler->GetSelectedSession(), 0);
    EXPECT_FALSE(handler->IsSessionActive());
}

TEST_F(TelnetScreenTest, UserListUpdatesAndHangUp)
{
    LogOn();
    CAcpUserList* list = CAcpUserList::Create(1, 4);
    AcpUserContext a;
    a.userId = "OPER1";
    a.hUser = 7;
    a.connectKind = 5;
    a.clientState = 5;
    a.location = "127.0.0.1";
    AcpUserContext b = a;
    b.userId = "ADMINISTRATOR";
    b.hUser = 8;
    b.connectKind = 3;
    b.location = "a-location-longer-than-its-column";
    AcpUserContext dup = b;
    dup.userId = "OTHER";
    list->AddUserContext(a);
    list->AddUserContext(b);
    list->AddUserContext(dup);
    handler->BuildUserList(list);
    list->Release();
    ASSERT_EQ(handler->GetUserEntries().size(), 2u);
    EXPECT_EQ(handler->GetUserEntries()[1].userId, "ADMINISTRATOR");
    EXPECT_EQ(handler->GetUserEntries()[1].clientType, "TCP/IP");
    EXPECT_EQ(handler->GetUserEntries()[0].status, "Connected");

    // Misc, View callers.
    handler->ProcessSingleByte('m');
    handler->ProcessSingleByte('v');
    Show();
    EXPECT_EQ(vt.Row(5).substr(1, 70), "| User ID        Status           Type             Location          |");
    EXPECT_EQ(vt.Row(6).substr(1, 70), "| OPER1          Connected        Telnet           127.0.0.1         |");
    EXPECT_EQ(vt.Row(7).substr(1, 70), "| ADMINISTRATOR  Connected        TCP/IP           a-location-longer-|");
    EXPECT_EQ(Trim(vt.Row(24)), "  Enter  Esc=Cancel  ?=KeyHelp  H=HangUp  Cursor Keys");
    EXPECT_EQ(vt.Cursor(), std::make_pair(6, 3));

    // Status updates: an unknown handle is refused, ADDUSR adds nothing,
    // DELETEUSR removes and the shown list shrinks without stale rows.
    CAcpUserStatus* unknown = CAcpUserStatus::Create(1, 99, CAcpUserStatus::UPDATEUSR, 5, "x");
    EXPECT_FALSE(handler->UpdateUserList(unknown));
    unknown->Release();
    CAcpUserStatus* add = CAcpUserStatus::Create(1, 8, CAcpUserStatus::ADDUSR, 8, "here");
    EXPECT_TRUE(handler->UpdateUserList(add));
    add->Release();
    EXPECT_EQ(handler->GetUserEntries().size(), 2u);
    EXPECT_EQ(handler->GetUserEntries()[1].status, "Logging off");

    // Hanging up a user that is logging off is refused; another user is
    // asked for through the user's thread.
    SetClientUserFinder([](const std::string&, uint32_t) { return ClientUserState::Active; });
    handler->ProcessAnsiEscapeSequence('B', 6);
    Show();
    EXPECT_EQ(vt.Cursor(), std::make_pair(7, 3));
    handler->ProcessSingleByte('H');
    EXPECT_TRUE(log.Has("User ID: ADMINISTRATOR is already logging off."));
    CAcpUserStatus* back = CAcpUserStatus::Create(1, 8, CAcpUserStatus::UPDATEUSR, 5, "there");
    handler->UpdateUserList(back);
    back->Release();
    // The redrawn list puts the cursor on its first row again.
    handler->ProcessAnsiEscapeSequence('B', 6);
    handler->ProcessSingleByte('h');
    Posted request;
    ASSERT_TRUE(user.Log().WaitFor(ACP_REQUEST_USEROPERATION, &request));
    ASSERT_FALSE(request.image.empty());
    std::unique_ptr<CAcpBuf, void (*)(CAcpBuf*)> copy(CAcpBuf::CreateFromImage(nullptr, request.image, 1, 18),
                                                      [](CAcpBuf* m) { m->Release(); });
    const auto* op = static_cast<const CAcpUserOperationRequest*>(copy.get());
    EXPECT_EQ(op->GetOperation(), uint32_t{KV_USER_DISCONNECT});
    EXPECT_EQ(op->GetRequestingUser(), 7u);
    EXPECT_EQ(op->GetTargetUserVector(), std::vector<uint32_t>{8});
    EXPECT_EQ(op->hAcp & 0xFFFF, 4095u);

    CAcpUserStatus* gone = CAcpUserStatus::Create(1, 8, CAcpUserStatus::DELETEUSR, 9, "");
    handler->UpdateUserList(gone);
    gone->Release();
    Show();
    EXPECT_EQ(handler->GetUserEntries().size(), 1u);
    EXPECT_EQ(vt.Row(7).substr(1, 70), "+--------------------------------------------------------------------+");
    EXPECT_NE(vt.Row(8).find("Licensed software."), std::string::npos) << vt.Row(8);
    EXPECT_NE(vt.Row(8)[1], '|');

    // Esc Esc goes back to the Misc pulldown.
    handler->ProcessDoubleEscape();
    Show();
    EXPECT_EQ(handler->GetPulldownFlags(), uint32_t{TELNET_PULLDOWN_MISC});
    EXPECT_EQ(vt.Row(3).substr(4, 16), "| View callers |");

    // The other user's log-off of this one and the server's notices show
    // popups.
    CAcpBuf* notice = CAcpBuf::CreateByMessageId(ACP_MESSAGE_LOGNOTIFYCLIENTEX, CAcpBuf::kHeaderSize + 8, 1, 0,
                                                 nullptr, 1);
    notice->SetU32(CAcpBuf::kHeaderSize, 8701);
    handler->PostExtendedMessageToClientExe(notice);
    Show();
    EXPECT_NE(vt.Row(12).find("| User  is being logged off |"), std::string::npos) << vt.Row(12);
}

} // namespace
