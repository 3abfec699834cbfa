// The telnet front end's CUA screens: the menu bar and key legend, the four
// pulldowns with the user list and the about box, the message and key-help
// popups, and the stack of saved CUA images that Esc Esc walks back.
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "log/trace.h"
#include "platform/version_block.h"

#include <algorithm>

namespace {

// Cursor positions in this code are cell offsets counted from 0, while rows and columns passed to
// PutText count from 1. At 80 columns, 1920 is 24 * 80, the first cell of row 25. It parks the
// cursor when a screen has no item to stand on.
constexpr int kBottomCursor = 1920;
// Rows a list may use: entries that would pass this row are not drawn.
constexpr int kLastListRow = 23;

const char* const kMenuBar = "     Misc  Sessions                                                 Help  eXit  ";
const char* const kLegend = "  Enter  Esc=Cancel  ?=KeyHelp  Cursor Keys";
const char* const kUserLegend = "  Enter  Esc=Cancel  ?=KeyHelp  H=HangUp  Cursor Keys";

// Gives exactly width characters: longer text loses its tail, shorter text is filled with blanks.
// The fill matters because PutText writes only as many cells as the text has, so leftovers of an
// earlier drawing would otherwise stay behind it.
std::string Padded(std::string text, size_t width)
{
    if (text.size() > width)
        text.resize(width);
    text.resize(width, ' ');
    return text;
}

// Limits the length without filling, for columns whose row has already been blanked.
std::string Cut(std::string text, size_t width)
{
    if (text.size() > width)
        text.resize(width);
    return text;
}

// The legal notice as lines of the about box: split at carriage returns,
// each piece wrapped at a blank near its middle.
std::vector<std::string> NoticeLines(const std::string& notice, size_t width)
{
    std::vector<std::string> lines;
    // Without a carriage return the notice is not wrapped, only cut to width. An empty notice also
    // ends here and gives one empty line, so the about box still gets a row for it.
    if (notice.find('\r') == std::string::npos) {
        lines.push_back(Cut(notice, width));
        return lines;
    }
    std::vector<std::string> pieces;
    for (size_t at = 0; at < notice.size();) {
        size_t cr = notice.find('\r', at);
        if (cr == std::string::npos)
            cr = notice.size();
        // Two carriage returns in a row make an empty piece, which is dropped rather than shown as
        // a blank line.
        if (cr > at)
            pieces.push_back(notice.substr(at, cr - at));
        at = cr + 1;
        // A line feed right after the carriage return belongs to the same break and must not start
        // the next piece.
        if (at < notice.size() && notice[at] == '\n')
            ++at;
    }
    for (std::string piece : pieces) {
        while (piece.size() > 56) {
            // The search for a blank starts a little past the middle and runs backwards, so that
            // both halves come out about even. A piece of 80 characters starts at 45; from 102
            // characters on, the start is held at 56, so no line is longer than 56.
            size_t p = piece.size() / 2 + 5;
            if (p > 56)
                p = 56;
            size_t cut = 2;
            for (size_t i = p; i >= 3; --i)
                if (piece[i] == ' ') {
                    cut = i;
                    break;
                }
            lines.push_back(piece.substr(0, cut));
            // The character at the cut is left out, so the blank that was chosen does not open the
            // next line.
            piece = piece.substr(cut + 1);
        }
        if (!piece.empty())
            lines.push_back(piece);
    }
    return lines;
}

} // namespace

void CClientTelnetCommHandler::PutText(std::vector<uint32_t>& image, int row, int column, const std::string& text)
{
    // A start outside the grid draws nothing. Too large a row is not tested here; the bound on
    // first + i in the loop catches it.
    if (row < 1 || column < 1 || column > kTelnetColumns)
        return;
    const int first = (row - 1) * kTelnetColumns + (column - 1);
    // Text is clipped at the right edge instead of running on into the next row. From column 70 of
    // 80, for example, at most 11 characters are drawn.
    const int room = std::min(kTelnetColumns - (column - 1), static_cast<int>(text.size()));
    // The cast to uint8_t keeps characters above 127 from being sign-extended on their way into
    // the cell.
    for (int i = 0; i < room && first + i < kTelnetImageCells; ++i)
        image[static_cast<size_t>(first + i)] = TelnetCell(static_cast<uint8_t>(text[static_cast<size_t>(i)]), 0);
}

void CClientTelnetCommHandler::PutBlanks(std::vector<uint32_t>& image, int row, int column, int count)
{
    // A negative count becomes 0 first; cast straight to size_t it would ask for an enormous
    // string.
    PutText(image, row, column, std::string(static_cast<size_t>(std::max(count, 0)), ' '));
}

// Returns positions in m_listSessionEntries counted from 1, in the order they are drawn from row 4
// down. Callers must subtract 1 before indexing the list.
std::vector<int> CClientTelnetCommHandler::ShownSessionEntries() const
{
    std::vector<int> shown;
    for (size_t i = 0; i < m_listSessionEntries.size(); ++i) {
        // Placeholder entries are skipped before the row limit is checked, so they use up no row
        // and the positions returned can have gaps.
        if (m_listSessionEntries[i].name == "<None>")
            continue;
        // Row 4 plus the entries so far is the row this one would take. With 20 entries in rows 4
        // to 23, the next would need row 24, and the loop stops.
        if (4 + static_cast<int>(shown.size()) > kLastListRow)
            break;
        shown.push_back(static_cast<int>(i) + 1);
    }
    return shown;
}

int CClientTelnetCommHandler::ShownUserEntries() const
{
    // The user list starts at row 6, so rows 6 to 23 hold at most 23 - 6 + 1 = 18 users.
    return std::min(static_cast<int>(m_listUserEntries.size()), kLastListRow - 6 + 1);
}

// ---------------------------------------------------------------------------
// Menu bar

bool CClientTelnetCommHandler::SendCuaMenu()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendCuaMenu");
    PutText(m_imageCua, 1, 1, kMenuBar);
    PutBlanks(m_imageCua, 2, 1, kTelnetColumns);
    PutText(m_imageCua, 24, 1, Padded(kLegend, kTelnetColumns));
    PutBlanks(m_imageCua, 25, 1, kTelnetColumns - 1);
    m_bCuaDisplayed = true;
    // This level lies under the pulldowns opened later. It is stamped with the current
    // m_uPulldownFlags, which EraseCuaMenu has set to 0 if the menu was closed before. Cursor 4 is
    // row 1, column 5, the blank before Misc.
    AddTelnetCuaImage(m_imageCua, 4);
    // The last argument is 2 for the menu and pulldowns, 3 for popups and 1 once the menu is
    // erased.
    return BuildCompositeImage(0, kTelnetCells, 4, 2);
}

bool CClientTelnetCommHandler::EraseCuaMenu()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::EraseCuaMenu");
    // The working image, the saved levels and both flag words are reset together. Flags left set
    // would be stamped on the next menu level, and a search for that level by its flags would miss
    // it.
    std::fill(m_imageCua.begin(), m_imageCua.end(), 0);
    RemoveAllCuaImages();
    m_bCuaDisplayed = false;
    m_uPulldownFlags = 0;
    m_uPopupFlags = 0;
    // The cursor goes back to where the selected session has it, or to the bottom row if no
    // session is selected or its handle is no longer found.
    int cursor = kBottomCursor;
    TelnetSessionInfo info;
    if (m_hSelectedSession.load() != 0 && Sessions().FindByHandle(m_hSelectedSession.load(), info))
        cursor = info.cursor;
    return BuildCompositeImage(0, kTelnetCells, cursor, 1);
}

// ---------------------------------------------------------------------------
// Pulldowns

namespace {

// A box of three lines with one item in the middle. Its row and column count from 1, but its
// cursor is a cell offset from 0 and has to be changed along with them. For kMisc, 165 is 2 * 80 +
// 5: row 3, column 6, the blank between the bar and the item.
struct SmallPulldown {
    uint32_t bit;
    int row;
    int column;
    const char* lines[3];
    int cursor;
};

constexpr SmallPulldown kMisc{TELNET_PULLDOWN_MISC, 2, 5, {"+--------------+", "| View callers |", "+--------------+"}, 165};
constexpr SmallPulldown kHelp{TELNET_PULLDOWN_HELP, 2, 62, {"+----------+", "| Product  |", "+----------+"}, 222};
constexpr SmallPulldown kExit{TELNET_PULLDOWN_EXIT, 2, 66, {"+------------+", "| Disconnect |", "+------------+"}, 226};

} // namespace

// The box comes as a void pointer because SmallPulldown is local to this source file. It must
// point to a SmallPulldown, since the cast cannot check that.
bool CClientTelnetCommHandler::SendSmallPulldown(const void* box)
{
    const auto& pulldown = *static_cast<const SmallPulldown*>(box);
    for (int i = 0; i < 3; ++i)
        PutText(m_imageCua, pulldown.row + i, pulldown.column, pulldown.lines[i]);
    // The flag must be set before AddTelnetCuaImage, which copies m_uPulldownFlags into the saved
    // level. The other pulldowns keep the same order.
    m_uPulldownFlags |= pulldown.bit;
    AddTelnetCuaImage(m_imageCua, pulldown.cursor);
    return BuildCompositeImage(0, kTelnetCells, pulldown.cursor, 2);
}

bool CClientTelnetCommHandler::SendMiscPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendMiscPulldown");
    return SendSmallPulldown(&kMisc);
}

bool CClientTelnetCommHandler::SendHelpPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendHelpPulldown");
    return SendSmallPulldown(&kHelp);
}

bool CClientTelnetCommHandler::SendExitPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendExitPulldown");
    return SendSmallPulldown(&kExit);
}

bool CClientTelnetCommHandler::SendSessionsPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendSessionsPulldown");
    const std::string border = "+---------------------------------------------------------------+";
    PutText(m_imageCua, 2, 11, border);
    PutText(m_imageCua, 3, 11, "| Console                 Usage                  User           |");
    int row = 4;
    for (int index : ShownSessionEntries()) {
        const CTelnetSessionEntry& entry = m_listSessionEntries[static_cast<size_t>(index - 1)];
        // The row is blanked first because the texts below do not touch the cells between them,
        // and what was drawn there before would show in the gaps.
        PutBlanks(m_imageCua, row, 11, 68);
        // A name longer than its column is cut a blank before the usage.
        PutText(m_imageCua, row, 11, "| " + Cut(entry.name, 23));
        PutText(m_imageCua, row, 37, Cut(entry.usage, 22));
        PutText(m_imageCua, row, 60, "               |");
        ++row;
    }
    PutText(m_imageCua, row, 11, border);
    m_uPulldownFlags |= TELNET_PULLDOWN_SESSIONS;
    // 251 is 3 * 80 + 11: row 4, column 12, just before the first session name.
    const int cursor = m_listSessionEntries.empty() ? kBottomCursor : 251;
    AddTelnetCuaImage(m_imageCua, cursor);
    return BuildCompositeImage(0, kTelnetCells, cursor, 2);
}

bool CClientTelnetCommHandler::SendUserListPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendUserListPulldown");
    // A repeated call refreshes the list. The old box is wiped first because the new one may be
    // shorter: going from 5 users to 3 moves the bottom border from row 11 to row 9, and rows 10
    // and 11 would stay on the screen.
    if (m_uPulldownFlags & TELNET_PULLDOWN_USERLIST) {
        KVN_LOG(LOG_STATE, "User List pulldown already displayed.");
        if (!m_listCuaImages.empty()) {
            // The rectangle is taken from the topmost level, so the user list has to be the last
            // one opened. It must be read before RemoveLastTelnetCuaImage, which frees the object
            // behind this reference.
            const CTelnetCuaImage& top = *m_listCuaImages.back();
            // The bounds count from 0; bottom is inclusive and right is exclusive, matching how
            // they are set at the end of this method.
            for (int r = top.top; r <= top.bottom; ++r)
                for (int c = top.left; c < top.right; ++c) {
                    const int cell = r * kTelnetColumns + c;
                    if (cell >= 0 && cell < kTelnetImageCells)
                        m_imageCua[static_cast<size_t>(cell)] = 0;
                }
            // The list's level is drawn again below.
            RemoveLastTelnetCuaImage();
        } else {
            KVN_LOG(LOG_TRACE, "Unable to erase User List pulldown from current CUA image.");
        }
    }
    const std::string border = "+--------------------------------------------------------------------+";
    PutText(m_imageCua, 4, 2, border);
    PutText(m_imageCua, 5, 2, "| User ID        Status           Type             Location          |");
    const int shown = ShownUserEntries();
    int row = 6;
    for (int i = 0; i < shown; ++i, ++row) {
        const CTelnetUserEntry& entry = m_listUserEntries[static_cast<size_t>(i)];
        PutBlanks(m_imageCua, row, 2, 68);
        PutText(m_imageCua, row, 2, "| " + Cut(entry.userId, 14));
        PutText(m_imageCua, row, 19, Cut(entry.status, 16));
        PutText(m_imageCua, row, 36, Cut(entry.clientType, 16));
        PutText(m_imageCua, row, 53, Padded(entry.location, 18) + "|");
    }
    PutText(m_imageCua, row, 2, border);
    PutText(m_imageCua, 24, 1, Padded(kUserLegend, kTelnetColumns));
    // The user list takes the place of the Misc pulldown that leads to it, so its level is saved
    // without the Misc flag.
    m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_MISC};
    m_uPulldownFlags |= TELNET_PULLDOWN_USERLIST;
    const int cursor = m_listUserEntries.empty() ? kBottomCursor : 402;
    CTelnetCuaImage* level = AddTelnetCuaImage(m_imageCua, cursor);
    BuildCompositeImage(0, kTelnetCells, cursor, 2);
    // The rectangle covers the box for the next refresh. With 3 users the bottom border is in row
    // 9, which is 5 + 3 = 8 counted from 0. Columns 2 to 71 become 1 up to but not including 71.
    level->top = 3;
    level->bottom = 5 + shown;
    level->left = 1;
    level->right = 71;
    return true;
}

bool CClientTelnetCommHandler::SendAboutBoxPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendAboutBoxPulldown");
    constexpr int kColumn = 14;
    constexpr size_t kText = 56; // between "| " and the bar in column 73
    // Each line is 60 characters wide, columns 14 to 73, like the border: a bar, a blank, 57
    // characters of padded text and the closing bar.
    auto line = [&](int row, const std::string& text) {
        PutText(m_imageCua, row, kColumn, "| " + Padded(text, kText + 1) + "|");
    };
    const std::string border = "+----------------------------------------------------------+";
    PutText(m_imageCua, 2, kColumn, border);
    line(3, "Telnet client connected to KORVANE Server:");
    // If the version resource has no such value, the label is drawn alone.
    line(4, "Version  " + kvn::QueryVersionValue("StringFileInfo\\040904b0\\ProductVersion").value_or(""));
    int row = 5;
    const std::string notice = kvn::QueryVersionValue("StringFileInfo\\040904b0\\LegalCopyright").value_or("");
    for (const std::string& text : NoticeLines(notice, kText + 1)) {
        // A long notice is cut off after row 23; the rest of its lines are dropped.
        if (row > kLastListRow)
            break;
        line(row++, text);
    }
    PutText(m_imageCua, row, kColumn, border);
    // As with Misc and the user list, the about box replaces the Help flag before its level is
    // saved.
    m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_HELP};
    m_uPulldownFlags |= TELNET_PULLDOWN_ABOUT;
    AddTelnetCuaImage(m_imageCua, kBottomCursor);
    return BuildCompositeImage(0, kTelnetCells, kBottomCursor, 2);
}

// ---------------------------------------------------------------------------
// Popups

bool CClientTelnetCommHandler::SendMessagePopup(const std::string& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendMessagePopup");
    if (message.empty()) {
        KVN_LOG(LOG_TRACE, "No popup message text was supplied.");
        return false;
    }
    // The box holds at most 74 characters of text.
    const std::string text = Cut(message, 74);
    const int n = static_cast<int>(text.size());
    // Centres the box, whose width is n + 4. Ten characters give 39 - 7 = 32, so the box covers
    // columns 33 to 46. The limit of 74 gives c = 0 and a box from column 1 to 78; longer text
    // would make the column less than 1, and PutText would draw nothing.
    const int c = 39 - (n + 4) / 2;
    const std::string edge = "+" + std::string(static_cast<size_t>(n + 2), '-') + "+";
    const std::string empty = "|" + std::string(static_cast<size_t>(n + 2), ' ') + "|";
    // Popups are drawn into m_imagePopup and no level is saved for them, so the menu image and its
    // stack stay as they were underneath.
    PutText(m_imagePopup, 10, c + 1, edge);
    PutText(m_imagePopup, 11, c + 1, empty);
    PutText(m_imagePopup, 12, c + 1, "| " + text + " |");
    PutText(m_imagePopup, 13, c + 1, empty);
    PutText(m_imagePopup, 14, c + 1, edge);
    PutText(m_imagePopup, 24, 1, Padded("  Press Enter to cancel message.", kTelnetColumns));
    PutBlanks(m_imagePopup, 25, 1, kTelnetColumns - 1);
    m_uPopupFlags |= TELNET_POPUP_MESSAGE;
    return BuildCompositeImage(0, kTelnetCells, kBottomCursor, 3);
}

bool CClientTelnetCommHandler::SendKeyHelpPopup()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendKeyHelpPopup");
    const std::string edge = "+------------------------------------------------------------------------+";
    const std::string empty = "|" + std::string(72, ' ') + "|";
    static const struct {
        int row;
        const char* text;
    } kLines[] = {
        {2, "|                            K e y    H e l p                            |"},
        {4, "|  Enter          Displays pulldown menu for item next to cursor.        |"},
        {6, "|  Esc            Returns to current display.                            |"},
        {8, "|  Cursor Keys                                                           |"},
        {9, "|   Right         Moves cursor to next item, or if last goes to first.   |"},
        {10, "|   Left          Moves cursor to previous item, or if first to last.    |"},
        {12, "|  Ctrl+{A|B|C|D} Selects requested emulator session if allowed.         |"},
        {13, "|  Ctrl+E         Cycles through console displays.                       |"},
        {14, "|  Ctrl+Q         Returns to main menu.                                  |"},
    };
    PutText(m_imagePopup, 1, 4, edge);
    PutText(m_imagePopup, 15, 4, edge);
    // These are the rows between the borders that kLines leaves out. Every row from 2 to 14 must
    // appear in one of the two lists, or the box has a gap in its sides.
    for (int row : {3, 5, 7, 11})
        PutText(m_imagePopup, row, 4, empty);
    for (const auto& line : kLines)
        PutText(m_imagePopup, line.row, 4, line.text);
    PutText(m_imagePopup, 24, 3, Padded("Press Enter to cancel key help.", 74));
    PutBlanks(m_imagePopup, 25, 1, kTelnetColumns - 1);
    m_uPopupFlags |= TELNET_POPUP_KEYHELP;
    return BuildCompositeImage(0, kTelnetCells, kBottomCursor, 3);
}

// ---------------------------------------------------------------------------
// The CUA image stack

CTelnetCuaImage* CClientTelnetCommHandler::AddTelnetCuaImage(const std::vector<uint32_t>& image, int cursor)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::AddTelnetCuaImage");
    auto level = std::make_unique<CTelnetCuaImage>();
    // Only the first kTelnetCells cells are saved, so the image must hold at least that many.
    // Cells beyond them are left unchanged by a restore.
    level->image.assign(image.begin(), image.begin() + kTelnetCells);
    level->pulldownFlags = m_uPulldownFlags;
    level->cursor = cursor;
    m_listCuaImages.push_back(std::move(level));
    KVN_LOG(LOG_TRACE, "CTelnetCuaImage object %p successfully created.", static_cast<void*>(m_listCuaImages.back().get()));
    KVN_LOG(LOG_STATE, "Count of CTelnetCuaImage objects: %d", static_cast<int>(m_listCuaImages.size()));
    return m_listCuaImages.back().get();
}

// Goes back one level. The top of the stack is the screen now shown, so it is removed and the one
// below is copied into the working image, staying on the stack as the new top. With a single level
// left, that level is removed too and the result is null.
CTelnetCuaImage* CClientTelnetCommHandler::RestorePreviousTelnetCuaImage()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::RestorePreviousTelnetCuaImage");
    if (m_listCuaImages.empty()) {
        KVN_LOG(LOG_TRACE, "There are no entries in the list of CTelnetCuaImage objects.");
        return nullptr;
    }
    RemoveLastTelnetCuaImage();
    if (m_listCuaImages.empty()) {
        KVN_LOG(LOG_TRACE, "Unable to locate a previous Telnet CUA image.");
        return nullptr;
    }
    CTelnetCuaImage* level = m_listCuaImages.back().get();
    KVN_LOG(LOG_TRACE, "Restoring CTelnetCuaImage object: %p", static_cast<void*>(level));
    // Only the cells are put back. Nothing is sent and m_uPulldownFlags is not changed; the
    // returned level carries the flags and cursor that belong to this image.
    std::copy(level->image.begin(), level->image.end(), m_imageCua.begin());
    return level;
}

// Goes back to the nearest level saved with exactly these flags, discarding those above it. From
// menu, Misc and user list, asking for the Misc flag removes the user list and restores Misc. If
// the top already matches, nothing is removed; if none matches, the stack ends up empty and the
// result is null.
CTelnetCuaImage* CClientTelnetCommHandler::RestorePreviousTelnetCuaImage(uint32_t pulldownFlags)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::RestorePreviousTelnetCuaImage");
    if (m_listCuaImages.empty()) {
        KVN_LOG(LOG_TRACE, "There are no entries in the list of CTelnetCuaImage objects.");
        return nullptr;
    }
    while (!m_listCuaImages.empty()) {
        CTelnetCuaImage* level = m_listCuaImages.back().get();
        // The whole flag word is compared, so a level that has further bits set besides the wanted
        // one does not match.
        if (level->pulldownFlags == pulldownFlags) {
            KVN_LOG(LOG_TRACE, "Restoring CTelnetCuaImage object: %p", static_cast<void*>(level));
            std::copy(level->image.begin(), level->image.end(), m_imageCua.begin());
            return level;
        }
        RemoveLastTelnetCuaImage();
    }
    return nullptr;
}

bool CClientTelnetCommHandler::RemoveTelnetCuaImage(CTelnetCuaImage* level)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::RemoveTelnetCuaImage");
    if (m_listCuaImages.empty())
        return false;
    // Null means every level, but with an empty list the answer is already false.
    if (!level) {
        RemoveAllCuaImages();
        return true;
    }
    // The pointer is only compared, not followed, so a level that is no longer in the list gives
    // false.
    auto it = std::find_if(m_listCuaImages.begin(), m_listCuaImages.end(),
                           [&](const std::unique_ptr<CTelnetCuaImage>& p) { return p.get() == level; });
    if (it == m_listCuaImages.end())
        return false;
    KVN_LOG(LOG_TRACE, "CTelnetCuaImage object %p successfully deleted.", static_cast<void*>(level));
    // Erasing the entry destroys the level, and any pointer to it is dead from here on. The
    // working image and the flags are not touched.
    m_listCuaImages.erase(it);
    KVN_LOG(LOG_STATE, "Count of CTelnetCuaImage objects: %d", static_cast<int>(m_listCuaImages.size()));
    return true;
}

bool CClientTelnetCommHandler::RemoveLastTelnetCuaImage()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::RemoveLastTelnetCuaImage");
    // This check has to come first, since back() on an empty list is undefined.
    if (m_listCuaImages.empty()) {
        KVN_LOG(LOG_TRACE, "There is no previous CTelnetCuaImage object to remove.");
        return false;
    }
    return RemoveTelnetCuaImage(m_listCuaImages.back().get());
}

// Empties only the stack; clearing the working image and the flags is left to the caller, as
// EraseCuaMenu does.
void CClientTelnetCommHandler::RemoveAllCuaImages()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::RemoveAllCuaImages");
    for (const auto& level : m_listCuaImages)
        KVN_LOG(LOG_TRACE, "CTelnetCuaImage object %p successfully deleted.", static_cast<void*>(level.get()));
    m_listCuaImages.clear();
    KVN_LOG(LOG_STATE, "Count of CTelnetCuaImage objects: %d", 0);
}
