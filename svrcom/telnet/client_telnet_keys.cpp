// The telnet front end's handling of the terminal's units on the to-client
// thread: single bytes, carriage return, Esc Esc, the ANSI and DEC escape
// sequences and the telnet option replies, turned into keys for the
// selected session or into actions on the front end's own screens.
#include "svrcom/telnet/client_telnet_comm_handler.h"
#include "svrcom/telnet/telnet_texts.h"

#include "emul2/emul_keys.h"
#include "log/trace.h"

#include <algorithm>

namespace {

// Begins each sequence sent to the terminal, and is the same byte 0x1B that ProcessSingleByte
// handles on the way in.
constexpr char ESC = 27;

// Puts the ESC byte in front of the given text, so Esc("[2J") yields the four bytes 27, '[', '2'
// and 'J'.
std::string Esc(const char* rest)
{
    return std::string(1, ESC) + rest;
}

// Key codes of the session keys the terminal's sequences stand for.
enum : uint32_t {
    KEY_TAB = 0xE085,
    KEY_ESCAPE = 0xE080,
    KEY_INSERT = 0xE0C0,
    KEY_HOME = 0xE0C2,
    KEY_PAGEUP = 0xE0C4,
    KEY_PAGEDOWN = 0xE0C5,
    KEY_UP = 0xE0C6,
    KEY_DOWN = 0xE0C7,
    KEY_LEFT = 0xE0C8,
    KEY_RIGHT = 0xE0C9,
    KEY_CLEAR = 0xE201,
    KEY_ATTN = 0xE206,
    KEY_ERASEEOF = 0xE20A,
    // The three PA codes must stay consecutive, because ProcessSingleByte adds 0, 1 or 2 to the
    // first one.
    KEY_PA1 = 0xE220,
    KEY_PA2 = 0xE221,
    KEY_PA3 = 0xE222,
    KEY_RESET = 0xE1F0,
    // A base rather than a key of its own: function key n is sent as KEY_PF + n, so PF1 is 0xE001
    // and PF12 is 0xE00C.
    KEY_PF = 0xE000,
};

} // namespace

// ---------------------------------------------------------------------------
// Terminal input (to-client thread)

void CClientTelnetCommHandler::KeyIfSession(uint32_t key)
{
    // Keys typed while the menus are up are dropped here, not queued, so nothing meant for the
    // front end's screens reaches the host. Without an active session the key is dropped as well.
    if (!m_bCuaDisplayed && m_bSessionActive)
        SendKeystrokeToHost(key);
}

void CClientTelnetCommHandler::PassIfSession(uint32_t key)
{
    // Leaves out the menu test of KeyIfSession because its callers in ProcessSingleByte reach it
    // only after finding the menus down.
    if (m_bSessionActive)
        SendKeystrokeToHost(key);
}

// Control bytes act as commands of the front end or as session keys, and some letters have two
// meanings: menu choices while the menus are up, plain text for the session otherwise. The result
// is true on every path, also for a byte that is ignored.
bool CClientTelnetCommHandler::ProcessSingleByte(uint8_t byte)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessSingleByte");
    const bool cua = m_bCuaDisplayed;
    switch (byte) {
    case 0x00:
        KVN_LOG(LOG_TRACE, "Received ASCII null character");
        return true;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
        // The byte value serves directly as the one-based position in the session list, so Ctrl-B,
        // 0x02, asks for the second entry. SelectSession gets false for skipping, so a placeholder
        // at that position is refused instead of giving way to the next session.
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-%c", 'A' + byte - 1);
            SelectSession(byte, false);
        }
        return true;
    case 0x05:
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-E");
            // GetNextSessionIndex returns 0 when there is nothing to move to, and SelectSession
            // turns 0 away by its range check, so no separate test is needed here.
            SelectSession(GetNextSessionIndex(), false);
        }
        return true;
    case 0x08:
        KVN_LOG(LOG_TRACE, "Received backspace");
        KeyIfSession(0x08);
        return true;
    case 0x09:
        if (!cua) {
            PassIfSession(KEY_TAB);
            return true;
        }
        KVN_LOG(LOG_TRACE, "Horizontal tab requested");
        if (m_uPulldownFlags || m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Ignoring horizontal tab request because a pulldown or popup is active.");
            return true;
        }
        {
            // Tab steps through the stops 4, 10, 67, 73 and 1920 and then starts again at 4. From
            // cell 20 it goes to 67, from 70 to 73 and from 75 to 1920. Each stop lies in one of
            // the cell ranges that ProcessCarriageReturn maps to a pulldown, so the two sets of
            // numbers have to be changed together.
            const int c = m_nCursorLocation;
            int next;
            if (c >= 1920)
                next = 4;
            else if (c < 4)
                next = 4;
            else if (c <= 9)
                next = 10;
            else if (c <= 66)
                next = 67;
            else if (c <= 72)
                next = 73;
            else
                next = 1920;
            PlaceCuaCursor(next);
        }
        return true;
    case 0x0A:
        KVN_LOG(LOG_TRACE, "Sending line feed character to host");
        KeyIfSession(0x0A);
        return true;
    // The byte is only logged in this switch; what a return does on each screen is decided in
    // ProcessCarriageReturn.
    case 0x0D:
        KVN_LOG(LOG_TRACE, "Received carriage return");
        return true;
    case 0x11:
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-Q");
            SendDefaultScreen();
        }
        return true;
    case 0x12:
        KVN_LOG(LOG_TRACE, "Received attention request");
        KeyIfSession(KEY_ATTN);
        return true;
    case 0x13:
        KVN_LOG(LOG_TRACE, "Received clear request");
        KeyIfSession(KEY_CLEAR);
        return true;
    case 0x14:
        KVN_LOG(LOG_TRACE, "Received erase eof");
        KeyIfSession(KEY_ERASEEOF);
        return true;
    case 0x15:
        KVN_LOG(LOG_TRACE, "Received exit request");
        // Resets the attributes, erases the display and homes the cursor. This has to be written
        // before the connection ends, or the user's terminal would keep the last screen and its
        // colours.
        Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
        EndConnection();
        return true;
    case 0x16:
        KVN_LOG(LOG_TRACE, "Received home request");
        KeyIfSession(KEY_HOME);
        return true;
    case 0x17:
    case 0x18:
    case 0x19:
        KVN_LOG(LOG_TRACE, "Received PA%d key", byte - 0x16);
        // 0x17 gives KEY_PA1 and 0x19 gives KEY_PA1 + 2, which is KEY_PA3. The log line subtracts
        // 0x16 instead, to show the numbers 1 to 3.
        KeyIfSession(KEY_PA1 + (byte - 0x17));
        return true;
    case 0x1A:
        KVN_LOG(LOG_TRACE, "Received reset request");
        KeyIfSession(KEY_RESET);
        return true;
    case 0x1B:
        KVN_LOG(LOG_TRACE, "Sending escape character to host");
        KeyIfSession(KEY_ESCAPE);
        return true;
    case '?':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags && !m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Sending Key Help popup");
            SendKeyHelpPopup();
        }
        return true;
    case 'H':
    case 'h':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending Help pulldown");
            SendHelpPulldown();
        } else if (m_uPulldownFlags & 0x10) {
            // The cursor's row gives the one-based user index. The list starts at cell 402, which
            // with 80 columns is row 5 counted from zero, so 402 / 80 - 4 is 1. HangupUser refuses
            // an index outside the rows shown, so a cursor elsewhere on the screen does no harm
            // here.
            const int index = m_nCursorLocation / kTelnetColumns - 4;
            KVN_LOG(LOG_TRACE, "Disconnect requested for user list index: %d", index);
            HangupUser(index);
        }
        return true;
    case 'M':
    case 'm':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending Misc pulldown");
            SendMiscPulldown();
        }
        return true;
    case 'Q':
        if (!cua)
            PassIfSession(byte);
        return true;
    case 'S':
    case 's':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending Sessions pulldown");
            SendSessionsPulldown();
        }
        return true;
    case 'V':
    case 'v':
        if (!cua)
            PassIfSession(byte);
        else if (m_uPulldownFlags & 0x04) {
            KVN_LOG(LOG_TRACE, "User list pulldown requested");
            SendUserListPulldown();
        }
        return true;
    case 'X':
    case 'x':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending exit pulldown");
            SendExitPulldown();
        }
        return true;
    case '[':
        KVN_LOG(LOG_TRACE, "Received left bracket");
        KeyIfSession(byte);
        return true;
    case ']':
        KVN_LOG(LOG_TRACE, "Received right bracket");
        KeyIfSession(byte);
        return true;
    case '^':
        KVN_LOG(LOG_TRACE, "Received ^");
        KeyIfSession(byte);
        return true;
    case 0x7F:
        KVN_LOG(LOG_TRACE, "Received delete character");
        KeyIfSession(0x7F);
        return true;
    default:
        KVN_LOG(LOG_TRACE, "Following character received from Telnet client: %s",
                kvn::emul::KeyForLog(byte).c_str());
        // Ordinary typing ends here, and KeyIfSession discards it while the menus are displayed,
        // so a letter without a menu meaning has no effect there.
        KeyIfSession(byte);
        return true;
    }
}

bool CClientTelnetCommHandler::ProcessCarriageReturn()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessCarriageReturn");
    // The tests run from the topmost layer down: popup, pulldown, menu bar, session. The first one
    // that applies consumes the return, so the key that dismisses a popup neither chooses a menu
    // entry nor reaches the host.
    if (m_uPopupFlags) {
        const bool keyHelp = (m_uPopupFlags & TELNET_POPUP_KEYHELP) != 0;
        KVN_LOG(LOG_TRACE, keyHelp ? "Key Help screen being removed." : "Popup message being removed.");
        m_uPopupFlags &= keyHelp ? ~uint32_t{TELNET_POPUP_KEYHELP} : ~uint32_t{TELNET_POPUP_MESSAGE};
        // The popup layer is emptied before the screen is composed again below, so that its cells
        // no longer cover what lay beneath.
        std::fill(m_imagePopup.begin(), m_imagePopup.begin() + kTelnetCells, 0);
        // The present position is the fallback. It is used when the menus have no saved image,
        // when no session is active, or when the selected session can no longer be found.
        int cursor = m_nCursorLocation;
        if (m_bCuaDisplayed) {
            if (!m_listCuaImages.empty())
                cursor = m_listCuaImages.back()->cursor;
            else
                KVN_LOG(LOG_TRACE, "Unable to restore the previous CUA screen state.");
        } else if (m_bSessionActive) {
            TelnetSessionInfo info;
            if (Sessions().FindByHandle(m_hSelectedSession.load(), info))
                cursor = info.cursor;
        }
        // The rows under the popup come back from the base and the menus.
        const bool cua = m_bCuaDisplayed;
        // The whole screen is rebuilt, with 2 as the last argument while the menus are up and 1
        // for a session alone, matching the calls in RedrawFromLevel and ProcessDoubleEscape.
        BuildCompositeImage(0, kTelnetCells, cursor, cua ? 2 : 1);
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_EXIT) {
        KVN_LOG(LOG_TRACE, "Disconnect requested via Exit pulldown");
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_EXIT};
        Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
        EndConnection();
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_MISC) {
        KVN_LOG(LOG_TRACE, "User list pulldown requested");
        // Return in the Misc pulldown goes one level deeper, to the user list; ProcessDoubleEscape
        // leads from there back to Misc.
        return SendUserListPulldown();
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_SESSIONS) {
        // The flag is off while the selection is tried and is set again on each path where nothing
        // was selected. A refused choice therefore leaves the pulldown open and the user can pick
        // another entry.
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_SESSIONS};
        const std::vector<int> shown = ShownSessionEntries();
        if (shown.empty()) {
            KVN_LOG(LOG_TRACE, "There are no entries in the Sessions pulldown");
            m_uPulldownFlags |= TELNET_PULLDOWN_SESSIONS;
            return true;
        }
        // The entry drawn on the cursor's row (the name as drawn may be cut
        // at its column).
        const int k = m_nCursorLocation / kTelnetColumns - 3;
        const int index = k >= 0 && k < static_cast<int>(shown.size()) ? shown[static_cast<size_t>(k)] : 0;
        const std::string name = index > 0 ? m_listSessionEntries[static_cast<size_t>(index - 1)].name : "";
        KVN_LOG(LOG_TRACE, "Select session requested for session: %s", name.c_str());
        if (index == 0 || !SelectSession(index, false))
            m_uPulldownFlags |= TELNET_PULLDOWN_SESSIONS;
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_HELP) {
        KVN_LOG(LOG_TRACE, "About Box pulldown requested");
        return SendAboutBoxPulldown();
    }
    // With only the menu bar up, the cursor's cell picks the pulldown: 1 to 8 Misc, 9 to 18
    // Sessions, 19 to 71 Help and 72 to 77 Exit. Cell 1920 also opens Misc. On other cells, cell 0
    // included, the return is consumed without effect.
    if (m_bCuaDisplayed && !m_uPulldownFlags) {
        const int c = m_nCursorLocation;
        if ((c > 0 && c < 9) || c == 1920) {
            KVN_LOG(LOG_TRACE, "Sending Misc pulldown");
            SendMiscPulldown();
        } else if (c >= 9 && c < 19) {
            KVN_LOG(LOG_TRACE, "Sending Sessions pulldown");
            SendSessionsPulldown();
        } else if (c >= 19 && c < 72) {
            KVN_LOG(LOG_TRACE, "Sending Help pulldown");
            SendHelpPulldown();
        } else if (c >= 72 && c < 78) {
            KVN_LOG(LOG_TRACE, "Sending Exit pulldown");
            SendExitPulldown();
        }
        return true;
    }
    if (!m_bCuaDisplayed && m_bSessionActive)
        SendKeystrokeToHost(0x0D);
    return true;
}

bool CClientTelnetCommHandler::RedrawFromLevel(CTelnetCuaImage* level)
{
    // Null stands for a level that could not be restored and becomes the false result, with
    // nothing drawn. Otherwise the level's flags replace the handler's whole set, not just one
    // bit, so that flags and picture describe the same level again.
    if (!level)
        return false;
    m_uPulldownFlags = level->pulldownFlags;
    return BuildCompositeImage(0, kTelnetCells, level->cursor, 2);
}

// Each Esc Esc goes back one level: About to Help, user list to Misc, any other pulldown to the
// menu bar, and the menu bar to the session. Outside the menus it opens them. The deeper levels
// are tested first because they return to a particular pulldown.
bool CClientTelnetCommHandler::ProcessDoubleEscape()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessDoubleEscape");
    // A popup can be left only by a return, which ProcessCarriageReturn handles; stepping back
    // beneath it would change the menus while it still covers them.
    if (m_uPopupFlags) {
        KVN_LOG(LOG_TRACE, "Ignoring double escape because a popup is active.");
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_ABOUT) {
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_ABOUT};
        KVN_LOG(LOG_TRACE, "About Box pulldown currently displayed.");
        if (!RedrawFromLevel(RestorePreviousTelnetCuaImage(TELNET_PULLDOWN_HELP))) {
            KVN_LOG(LOG_TRACE, "Unable to double escape back to a previous Help pulldown.");
            return false;
        }
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_USERLIST) {
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_USERLIST};
        KVN_LOG(LOG_TRACE, "Removing User List pulldown.");
        if (!RedrawFromLevel(RestorePreviousTelnetCuaImage(TELNET_PULLDOWN_MISC))) {
            KVN_LOG(LOG_TRACE, "Unable to double escape back to a previous Misc pulldown.");
            return false;
        }
        return true;
    }
    // These pulldowns share one way back, a restore without a named target, so a table is enough.
    // The loop handles the first bit found and returns, so one Esc Esc closes at most one of them.
    static const struct {
        uint32_t bit;
        const char* text;
    } kPulldowns[] = {
        {TELNET_PULLDOWN_EXIT, "Exit pulldown currently displayed."},
        {TELNET_PULLDOWN_HELP, "Help pulldown currently displayed."},
        {TELNET_PULLDOWN_SESSIONS, "Sessions pulldown currently displayed."},
        {TELNET_PULLDOWN_MISC, "Misc pulldown currently displayed."},
    };
    for (const auto& pulldown : kPulldowns) {
        if (!(m_uPulldownFlags & pulldown.bit))
            continue;
        KVN_LOG(LOG_TRACE, "%s", pulldown.text);
        m_uPulldownFlags &= ~pulldown.bit;
        if (!RedrawFromLevel(RestorePreviousTelnetCuaImage())) {
            KVN_LOG(LOG_TRACE, "Unable to double escape back to a previous CUA screen state.");
            return false;
        }
        return true;
    }
    if (m_bCuaDisplayed) {
        KVN_LOG(LOG_TRACE, "Double escape received. Exiting CUA mode.");
        // The menus are erased first and the session's screen is composed afterwards with the
        // session's own cursor. The lookup can fail if the session has gone in the meantime; then
        // only the erase takes place.
        EraseCuaMenu();
        TelnetSessionInfo info;
        if (m_bSessionActive && Sessions().FindByHandle(m_hSelectedSession.load(), info)) {
            KVN_LOG(LOG_TRACE, "Redisplaying current session: %s", info.name.c_str());
            BuildCompositeImage(0, kTelnetCells, info.cursor, 1);
        }
        return true;
    }
    KVN_LOG(LOG_TRACE, "Double escape received. Entering CUA mode.");
    return SendCuaMenu();
}

void CClientTelnetCommHandler::PlaceCuaCursor(int location)
{
    // Keeps three places in step: the member, the real terminal and the newest saved menu image.
    // Without the last one, closing a popup would put the cursor back where it stood before this
    // move, since ProcessCarriageReturn reads the position from that image.
    m_nCursorLocation = location;
    WriteCursorPosition(location);
    if (!m_listCuaImages.empty())
        m_listCuaImages.back()->cursor = location;
}

// The direction is the final letter of the arrow sequence: A up, B down, C forward, D backward.
// Inside the two lists only up and down move; on the bare menu screen all four do.
void CClientTelnetCommHandler::MoveCursor(uint8_t direction)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::MoveCursor");
    const bool up = direction == 'A';
    const bool down = direction == 'B';
    // Up and down within a list move among its rows, with wrap-around.
    auto inList = [&](int first, int count, const char* list) {
        // A list with one row or none has nowhere to move to, and left and right have no meaning
        // inside a list.
        if (count < 2 || !(up || down))
            return;
        // For three sessions starting at cell 251 the last row is at 251 + 2 * 80 = 411. Down from
        // 411 wraps to 251, up from 251 wraps to 411, and in between each step is one row of 80
        // cells.
        const int last = first + (count - 1) * kTelnetColumns;
        int c = m_nCursorLocation;
        if (up) {
            KVN_LOG(LOG_TRACE, "Cursor up requested within %s pulldown.", list);
            c = c <= first ? last : c - kTelnetColumns;
        } else {
            KVN_LOG(LOG_TRACE, "Cursor down requested within %s pulldown.", list);
            c = c >= last ? first : c + kTelnetColumns;
        }
        PlaceCuaCursor(c);
    };
    if (m_uPulldownFlags & TELNET_PULLDOWN_USERLIST) {
        inList(402, ShownUserEntries(), "User List");
        return;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_SESSIONS) {
        inList(251, static_cast<int>(ShownSessionEntries().size()), "Sessions");
        return;
    }
    // The remaining pulldowns have no rows to choose from, so the cursor stays where it was put.
    if (m_uPulldownFlags)
        return;
    int c = m_nCursorLocation;
    switch (direction) {
    case 'A':
        KVN_LOG(LOG_TRACE, "Cursor up requested");
        // Wraps within the column: from cell 5 up leads to 1925 on the bottom row, and down from
        // 1925 leads back to 5.
        c = c < kTelnetColumns ? c + 1920 : c - kTelnetColumns;
        break;
    case 'B':
        KVN_LOG(LOG_TRACE, "Cursor down requested");
        c = c >= 1920 ? c - 1920 : c + kTelnetColumns;
        break;
    case 'C':
        KVN_LOG(LOG_TRACE, "Cursor forward requested");
        // Forward and backward run on across row ends, and the screen's last cell and cell 0 are
        // neighbours.
        c = c >= kTelnetCells - 1 ? 0 : c + 1;
        break;
    default:
        KVN_LOG(LOG_TRACE, "Cursor backward requested");
        c = c <= 0 ? kTelnetCells - 1 : c - 1;
        break;
    }
    PlaceCuaCursor(c);
}

// The state is left unnamed since the letter alone decides. ProcessDecEscapeSequence passes its
// four arrow letters here too, so both forms of arrow key share the handling of menus and session.
bool CClientTelnetCommHandler::ProcessAnsiEscapeSequence(uint8_t final, int)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessAnsiEscapeSequence");
    switch (final) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
        if (m_bCuaDisplayed) {
            if (!m_uPopupFlags)
                MoveCursor(final);
        } else {
            // The table follows the letters' order, in which right (C) comes before left (D), so
            // 'C' - 'A' = 2 must find KEY_RIGHT.
            static const uint32_t kKeys[] = {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT};
            KeyIfSession(kKeys[final - 'A']);
        }
        return true;
    case 'M': KeyIfSession(0x0D); return true;
    case 'O': KVN_LOG(LOG_TRACE, "Received ESC O O"); return true;
    case 'P': case 'Q': case 'R': case 'S': case 'T':
        // P to T are the first five function keys: 'R' - 'P' is 2, which gives KEY_PF + 3.
        KeyIfSession(KEY_PF + 1 + (final - 'P'));
        return true;
    case 'l': KeyIfSession('+'); return true;
    case 'm': KeyIfSession('-'); return true;
    case 'n': KVN_LOG(LOG_TRACE, "Received Delete key"); KeyIfSession(0x7F); return true;
    // On VT terminals the letters p to y are the digits 0 to 9 of the numeric keypad in
    // application mode. They are mapped to the editing keys usually printed on those digits: 0 is
    // Insert, 8 (x) is up, 2 (r) is down, 7 (w) is Home.
    case 'p': KeyIfSession(KEY_INSERT); return true;
    case 'q': KeyIfSession(KEY_ERASEEOF); return true;
    case 'r': KeyIfSession(KEY_DOWN); return true;
    case 't': KeyIfSession(KEY_LEFT); return true;
    case 'v': KeyIfSession(KEY_RIGHT); return true;
    case 'x': KeyIfSession(KEY_UP); return true;
    case 's': KeyIfSession(KEY_PAGEDOWN); return true;
    case 'y': KeyIfSession(KEY_PAGEUP); return true;
    case 'u': KVN_LOG(LOG_TRACE, "Received blank key"); KeyIfSession(' '); return true;
    case 'w': KeyIfSession(KEY_HOME); return true;
    default:
        KVN_LOG(LOG_TRACE, "Following character received after ANSI escape sequence: %s",
                kvn::emul::KeyForLog(final).c_str());
        return true;
    }
}

bool CClientTelnetCommHandler::ProcessDecEscapeSequence(uint8_t final, int state)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessDecEscapeSequence");
    // In this state the letter follows the bracket directly and names the key by itself. In the
    // other states digits came first and the state already tells which key was meant.
    if (state == TELNET_STATE_ESC_BRACKET) {
        switch (final) {
        case 'A':
        case 'B':
        case 'C':
        case 'D':
            return ProcessAnsiEscapeSequence(final, state);
        case 'F': KVN_LOG(LOG_TRACE, "Received End key"); KeyIfSession(KEY_ERASEEOF); return true;
        case 'G': KeyIfSession(KEY_PAGEDOWN); return true;
        case 'H': KeyIfSession(KEY_HOME); return true;
        case 'I': KeyIfSession(KEY_PAGEUP); return true;
        case 'L': KeyIfSession(KEY_INSERT); return true;
        case 'Y': KVN_LOG(LOG_TRACE, "Received ESC [ Y"); return true;
        case 'Z': KVN_LOG(LOG_TRACE, "Received ESC [ Z"); return true;
        case '[': KVN_LOG(LOG_TRACE, "Received ESC [ ["); return true;
        case 'q': KeyIfSession(KEY_ERASEEOF); return true;
        case 's': KeyIfSession(KEY_PAGEDOWN); return true;
        case 'w': KeyIfSession(KEY_HOME); return true;
        case 'y': KeyIfSession(KEY_PAGEUP); return true;
        default:
            // M to X are twelve consecutive letters for PF1 to PF12, so 'X' - 'M' = 11 gives
            // KEY_PF + 12. The bounds keep other letters from turning into codes beyond the
            // twelfth key.
            if (final >= 'M' && final <= 'X') {
                KeyIfSession(KEY_PF + 1 + (final - 'M'));
                return true;
            }
            KVN_LOG(LOG_TRACE, "Following character received after DEC escape sequence: %s",
                    kvn::emul::KeyForLog(final).c_str());
            return true;
        }
    }
    // ESC [ n ~, by the state the digits reached.
    uint32_t key = 0;
    // The subtractions turn runs of states into runs of function keys: state 12 gives PF3 (12 - 9)
    // and state 17 gives PF7 (17 - 10). Some keys are reached from two states, such as PF11 from
    // 23 and 36.
    switch (state) {
    case 8: key = KEY_HOME; break;
    case 10: case 11: case 12: case 13: case 14: key = KEY_PF + static_cast<uint32_t>(state - 9); break;
    case 15: key = KEY_PF + 5; break;
    case 16: case 17: case 18: key = KEY_PF + static_cast<uint32_t>(state - 10); break;
    case 19: key = KEY_INSERT; break;
    case 20: key = KEY_PF + 9; break;
    case 21: key = KEY_PF + 10; break;
    case 23: key = KEY_PF + 11; break;
    case 24: key = KEY_PF + 12; break;
    case 30: key = 0x7F; break;
    case 36: key = KEY_PF + 11; break;
    case 37: key = KEY_PF + 12; break;
    case 41: key = KEY_ERASEEOF; break;
    case 42: key = KEY_PAGEUP; break;
    case 43: key = KEY_PAGEDOWN; break;
    default:
        // Both branches only log and send no key; the test just separates states within the
        // bracket sequences from values outside that range.
        if (state > TELNET_STATE_ESC_BRACKET && state < TELNET_STATE_IAC)
            KVN_LOG(LOG_TRACE, "Received DEC escape sequence in state: %d", state);
        else
            KVN_LOG(LOG_TRACE, "Received unknown Telnet context state: %d", state);
        return true;
    }
    SendKeystrokeToHost(key);
    return true;
}

bool CClientTelnetCommHandler::ProcessTelnetEscapeSequence(uint8_t byte, int state)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessTelnetEscapeSequence");
    // The option unit gets one byte and the state it arrived in. An empty result means that this
    // byte calls for no answer, so nothing is written.
    const std::vector<uint8_t> reply = TelnetOptionUnit(byte, state);
    if (!reply.empty())
        Write(reply);
    return true;
}

