// The telnet front end's host-screen rendering: the selected session's
// updates applied to the base image, the overlays laid over it, and only the
// changed span sent as ANSI text in runs of one attribute; the session name
// in row 25; the keys for the selected session.
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "acp/acp_msg_session.h"
#include "acp/ansi_oem.h"
#include "emul2/emul_keys.h"
#include "log/trace.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr char ESC = 27;
constexpr uint8_t IAC = 0xFF;
// The cell where the session name ends, and where a host update stops.
constexpr int kNameEnd = 1998;
constexpr int kNameStart = 1970;
constexpr int kNameCells = 29;
constexpr int kPopupCursor = 1920;
// The attribute bit of a cell that is not displayed (a password field).
constexpr uint16_t kNonDisplay = 0x400;

// ANSI colour digit by the console colour bits (1 blue, 2 green, 4 red).
constexpr char kColour[] = {'0', '4', '2', '6', '1', '5', '3', '7'};

void AppendCursor(std::string& out, int location)
{
    char text[32];
    std::snprintf(text, sizeof text, "%c[%i;%iH", ESC, location / kTelnetColumns + 1, location % kTelnetColumns + 1);
    out += text;
}

// What a host cell shows on the terminal: control bytes (C0, DEL and the
// 8-bit controls) and hidden cells are blanks, so a host cannot put
// sequences of its own on the operator's terminal.
uint8_t HostCellChar(uint16_t character, uint16_t attribute, int location)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "HostCellChar");
    uint8_t ch = OemToAnsiChar(static_cast<uint8_t>(character & 0xFF));
    if (ch == 12 && location > 1920) {
        KVN_LOG(LOG_STATE, "Ignoring form feed character on bottom row.");
        return ' ';
    }
    if (ch == 0)
        return location == kTelnetCells - 1 ? 0 : ' ';
    if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch <= 0x9F))
        return ' ';
    if (attribute & kNonDisplay)
        return ' ';
    return ch;
}

} // namespace

bool CClientTelnetCommHandler::InitializeScreenImages()
{
    for (int i = 0; i < kTelnetCells; ++i) {
        const auto n = static_cast<size_t>(i);
        m_imageComposite[n] = m_imageSent[n] = m_imageBase[n] = TelnetCell(' ', 0);
        m_imageCua[n] = m_imagePopup[n] = 0;
    }
    m_imageComposite[kTelnetCells - 1] = m_imageSent[kTelnetCells - 1] = m_imageBase[kTelnetCells - 1] = 0;
    return true;
}

bool CClientTelnetCommHandler::BuildCompositeImage(int offset, int length, int cursor, int kind)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::BuildCompositeImage");
    if (offset < 0 || length <= 0 || offset >= kTelnetImageCells)
        return false;
    length = std::min(length, kTelnetImageCells - offset);
    const int end = offset + length;
    std::copy(m_imageBase.begin() + offset, m_imageBase.begin() + end, m_imageComposite.begin() + offset);
    const bool cua = m_bCuaDisplayed;
    for (int i = 0; i < kTelnetCells; ++i) {
        const auto n = static_cast<size_t>(i);
        if (cua && TelnetCellChar(m_imageCua[n]) != 0)
            m_imageComposite[n] = m_imageCua[n];
        if (m_uPopupFlags && TelnetCellChar(m_imagePopup[n]) != 0)
            m_imageComposite[n] = m_imagePopup[n];
    }
    if (!cua && cursor == m_nCursorLocation &&
        std::equal(m_imageComposite.begin(), m_imageComposite.begin() + kTelnetCells, m_imageSent.begin())) {
        KVN_LOG(LOG_STATE, "Not sending screen delta, no changes since last update.");
        return true;
    }
    KVN_LOG(LOG_STATE, "Sending screen delta at offset: %d  length: %d  cursor: %d", offset, length, cursor);
    KVN_LOG(LOG_STATE, "Initial attribute: 0x%x", TelnetCellAttr(m_imageComposite[static_cast<size_t>(offset)]));
    std::string out;
    out.reserve(static_cast<size_t>(length) + 64);
    int total = 0;
    for (int start = offset; start < end;) {
        const uint16_t attr = TelnetCellAttr(m_imageComposite[static_cast<size_t>(start)]);
        int stop = start + 1;
        while (stop < end && TelnetCellAttr(m_imageComposite[static_cast<size_t>(stop)]) == attr)
            ++stop;
        const int run = stop - start;
        if (attr == 0) {
            out += ESC;
            out += "[0m";
        } else {
            out += ESC;
            out += "[1;3";
            out += kColour[attr & 7];
            out += 'm';
        }
        m_nCursorLocation = start;
        AppendCursor(out, start);
        if (stop < end)
            KVN_LOG(LOG_STATE, "New attribute: 0x%x  Number of characters with new attribute: %d",
                    TelnetCellAttr(m_imageComposite[static_cast<size_t>(stop)]), run);
        else
            KVN_LOG(LOG_STATE, "Final attribute: 0x%x  Number of characters with final attribute: %d", attr, run);
        for (int i = start; i < stop; ++i) {
            // Every row a run crosses starts at its own position: the
            // terminal's width and its wrap decide nothing, so a terminal
            // wider or taller than 80 x 25 shows the same picture.
            if (i != start && i % kTelnetColumns == 0)
                AppendCursor(out, i);
            const uint8_t ch = TelnetCellChar(m_imageComposite[static_cast<size_t>(i)]);
            out.push_back(static_cast<char>(ch));
            // A data byte 0xFF is doubled on a telnet connection.
            if (ch == IAC)
                out.push_back(static_cast<char>(IAC));
        }
        total += run;
        start = stop;
    }
    KVN_LOG(LOG_STATE, "nDeltaLength: %d  nTotalBytesSent: %d", length, total);
    std::copy(m_imageComposite.begin() + offset, m_imageComposite.begin() + end, m_imageSent.begin() + offset);

    int place = -1;
    switch (kind) {
    case 1:
        if (m_uPopupFlags) {
            KVN_LOG(LOG_STATE, "Popup displayed, setting cursor at location: %d", kPopupCursor);
            place = kPopupCursor;
        } else if (cua) {
            if (!m_listCuaImages.empty() && m_listCuaImages.back()->cursor != cursor) {
                place = m_listCuaImages.back()->cursor;
                KVN_LOG(LOG_STATE, "Restoring cursor to location: %d on CUA screen", place);
            }
        } else {
            place = cursor;
        }
        break;
    case 2:
        if (m_uPopupFlags) {
            KVN_LOG(LOG_STATE, "Popup displayed, setting cursor at location: %d", kPopupCursor);
            place = kPopupCursor;
        } else {
            place = cursor;
        }
        break;
    case 3:
        place = cursor;
        break;
    default:
        KVN_LOG(LOG_TRACE, "Received unknown data type: %d", kind);
        break;
    }
    if (place >= 0) {
        m_nCursorLocation = place;
        AppendCursor(out, place);
    }
    Write(out);
    return true;
}

bool CClientTelnetCommHandler::SendScreenDelta(CAcpBuf* delta)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendScreenDelta");
    AcpScreenUpdate update;
    if (!delta || !CAcpFullScreen::ReadScreenUpdate(*delta, update))
        return false;
    const int offset = static_cast<int>(update.first);
    const int count = static_cast<int>(update.cells.size());
    const int cursor = static_cast<int>(update.cursor);
    if (count >= 1) {
        const int limit = std::min({count, kTelnetCells - 1, kTelnetImageCells - offset});
        for (int i = 0; i < limit; ++i) {
            const int location = offset + i;
            const AcpKeyCell& cell = update.cells[static_cast<size_t>(i)];
            const auto attr = static_cast<uint16_t>(cell.attributes & 0xFF);
            m_imageBase[static_cast<size_t>(location)] =
                TelnetCell(HostCellChar(cell.character, cell.attributes, location), attr);
            if (location == kNameStart) {
                WriteSessionName(offset, i);
                break;
            }
        }
        return BuildCompositeImage(offset, count, cursor, 1);
    }
    if (!m_bCuaDisplayed) {
        KVN_LOG(LOG_STATE, "Setting cursor at screen delta location: %d", cursor);
        m_nCursorLocation = cursor;
        WriteCursorPosition(cursor);
    }
    return true;
}

bool CClientTelnetCommHandler::WriteSessionName(int offset, int index)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::WriteSessionName");
    const int first = offset + index;
    for (int i = first; i < first + kNameCells && i < kTelnetImageCells; ++i)
        m_imageBase[static_cast<size_t>(i)] = TelnetCell(' ', TelnetCellAttr(m_imageBase[static_cast<size_t>(i)]));
    // No session selected (a switch under way): the area stays blank.
    TelnetSessionInfo info;
    const int selected = m_hSelectedSession.load();
    if (selected == 0 || !Sessions().FindByHandle(selected, info))
        return true;
    std::string text = info.name;
    const int index1 = GetSessionIndex(info.name);
    if (index1 >= 1 && index1 <= 4) {
        text += " | ";
        text += static_cast<char>('A' + index1 - 1);
    }
    // The host connection's state, when it is down, before the name.
    const std::string state = selected == m_hHostLinkSession ? kvn::HostLinkWord(m_hostLink.link) : std::string();
    const size_t room = static_cast<size_t>(kNameCells) - (state.empty() ? 0 : state.size() + 2);
    // Right-aligned to end in cell 1998; a name too long for the area keeps
    // its beginning.
    if (text.size() > room)
        text.resize(room);
    if (!state.empty())
        text = state + "  " + text;
    int cell = kNameEnd + 1 - static_cast<int>(text.size());
    for (char c : text) {
        auto& target = m_imageBase[static_cast<size_t>(cell++)];
        target = TelnetCell(HostCellChar(static_cast<uint8_t>(c), 0, 0), TelnetCellAttr(target));
    }
    return true;
}

void CClientTelnetCommHandler::HostLinkNotice(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::HostLinkNotice");
    const auto& notice = static_cast<const CAcpTelnetOperation&>(message);
    if (!notice.IsComplete()) {
        KVN_LOG(LOG_ERROR, "Telnet operation of a wrong length dropped. cbLength: %u", message.cbLength);
        return;
    }
    const int session = static_cast<int>(message.hAcp & 0xFFFF);
    if (session == 0 || session != m_hSelectedSession.load())
        return; // the state of the session selected next comes with its binding
    const kvn::HostLinkState before = session == m_hHostLinkSession ? m_hostLink : kvn::HostLinkState{};
    const kvn::HostLinkState after =
        kvn::NextHostLink(before, notice.GetOperation(), notice.GetHostName(), notice.GetPort());
    if (session == m_hHostLinkSession && after == m_hostLink)
        return;
    m_hostLink = after;
    m_hHostLinkSession = session;
    const std::string word = kvn::HostLinkWord(after.link);
    KVN_LOG(LOG_STATE, "Host connection of session handle %d: %s", session,
            after.link == kvn::HostLink::Connected ? "connected" : word.empty() ? "not told" : word.c_str());
    // Over the main menu the base image is the menu's: the name area is
    // drawn when the session's screen comes.
    if (!m_bSessionActive.load())
        return;
    WriteSessionName(kNameStart, 0);
    BuildCompositeImage(kNameStart, kNameCells, m_nCursorLocation, 1);
}

bool CClientTelnetCommHandler::SendKeystrokeToHost(uint32_t key)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendKeystrokeToHost");
    const int selected = m_hSelectedSession.load();
    if (selected == 0) {
        KVN_LOG(LOG_STATE, "No session selected. Key dropped: %s", kvn::emul::KeyForLog(key).c_str());
        return true;
    }
    uint32_t value = key;
    CAcp::MapAsciiKeyToAcp(value);
    KVN_LOG(LOG_STATE, "Sending key %s to session handle: %d", kvn::emul::KeyForLog(value).c_str(), selected);
    // Keys reach the session only once it has bound this connection, and
    // never for a read-only user: the route checks both under the lock.
    RouteInput(ACP_INPUT_KEYSTROKE, CAcp::MakeAcpHandle(static_cast<uint32_t>(selected), 4095), value);
    return true;
}

void CClientTelnetCommHandler::ClearSelection()
{
    m_hSelectedSession = 0;
    m_bSessionActive = false;
}
