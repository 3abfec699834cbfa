/*
 * Turns points into cell indexes and shows a selection by rewriting attribute words in the
 * document's own cell buffer. A drag or a Shift cursor key first puts the saved attributes back,
 * then moves the end, then highlights the new range. The text calls walk the same range and look
 * through the highlight at the saved attributes. Range clips anchor and end to the buffer before
 * cells are touched.
 */
#include "consol/console_selection.h"

#include "consol/code_pages.h"
#include "consol/host_session_doc.h"

#include <algorithm>

namespace kvn::consol {

bool CellAtPoint(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rows, uint32_t cols, uint32_t& column,
                 uint32_t& row)
{
    if (rows == 0 || cols == 0 || x < 0 || y < 0)
        return false;
    // Cells are whole pixels wide, so a remainder is left at the edge: 805 pixels over 80 columns
    // give 10-pixel cells, and x = 802 gives column 80, refused below.
    const int32_t cw = width / static_cast<int32_t>(cols);
    const int32_t ch = height / static_cast<int32_t>(rows);
    if (cw <= 0 || ch <= 0)
        return false;
    column = static_cast<uint32_t>(x / cw);
    row = static_cast<uint32_t>(y / ch);
    return column < cols && row < rows;
}

bool CConsoleSelection::Range(uint32_t& from, uint32_t& to) const
{
    if (m_nAnchor < 0 || m_nEnd < 0)
        return false;
    from = static_cast<uint32_t>(std::min(m_nAnchor, m_nEnd));
    to = static_cast<uint32_t>(std::max(m_nAnchor, m_nEnd));
    const uint32_t cells = static_cast<uint32_t>(m_doc.Cells().size());
    if (from >= cells)
        return false;
    // Only the far end is clipped: with 2000 cells, 1990 to 2100 becomes 1990 to 1999. The check
    // above also rules out an empty buffer, so cells - 1 cannot wrap.
    to = std::min(to, cells - 1);
    return true;
}

void CConsoleSelection::MakeSelection()
{
    uint32_t from = 0;
    uint32_t to = 0;
    if (!Range(from, to))
        return;
    // Without this the highlight itself would be saved as the cells' attributes, and the real ones
    // would be lost.
    if (m_bHighlighted)
        RestoreSelection(false);
    m_bSelected = true;
    std::span<uint32_t> cells = m_doc.Cells();
    m_saved.clear();
    m_savedFrom = from;
    for (uint32_t i = from; i <= to; ++i) {
        m_saved.push_back(static_cast<uint16_t>(cells[i] >> 16));
        // The character half stays: 0x00070048 saves 0x0007 and becomes 0x00300048.
        cells[i] = (cells[i] & 0xFFFF) | uint32_t{kHighlight} << 16;
    }
    m_bHighlighted = true;
    m_doc.SetRedraw(true);
}

void CConsoleSelection::RestoreSelection(bool forget)
{
    if (m_bHighlighted) {
        std::span<uint32_t> cells = m_doc.Cells();
        // Both limits count: cells beyond a buffer that has become smaller are skipped.
        for (size_t k = 0; k < m_saved.size() && m_savedFrom + k < cells.size(); ++k) {
            uint32_t& cell = cells[m_savedFrom + k];
            cell = (cell & 0xFFFF) | uint32_t{m_saved[k]} << 16;
        }
        m_saved.clear();
        m_bHighlighted = false;
        m_doc.SetRedraw(true);
    }
    if (forget) {
        m_bSelected = false;
        m_nAnchor = -1;
        m_nEnd = -1;
    }
}

void CConsoleSelection::DragTo(uint32_t cell)
{
    if (static_cast<int32_t>(cell) == m_nEnd)
        return;
    RestoreSelection(false);
    if (m_nAnchor < 0)
        m_nAnchor = static_cast<int32_t>(cell);
    m_nEnd = static_cast<int32_t>(cell);
    MakeSelection();
}

uint16_t CConsoleSelection::ExtendByCursorKey(uint16_t code)
{
    if (code < 0xE0D6 || code > 0xE0D9)
        return code;
    RestoreSelection(false);
    m_bSelected = true;
    const int32_t cursor = static_cast<int32_t>(m_doc.GetCursor());
    const int32_t cols = static_cast<int32_t>(m_doc.GetCols());
    const int32_t cells = static_cast<int32_t>(m_doc.GetCellCount());
    if (m_nAnchor < 0)
        m_nAnchor = cursor;
    switch (code) {
    case 0xE0D6: // up: only when the cell above exists
        if (cursor - cols > 0)
            m_nEnd = cursor - cols;
        break;
    case 0xE0D7: // down: only when it lies before the last row
        if (cursor + cols < cells - cols)
            m_nEnd = cursor + cols;
        break;
    default: m_nEnd = cursor; break;
    }
    // An up or down step that was refused with no earlier end falls back to the cursor cell, so
    // that MakeSelection has a range.
    if (m_nEnd < 0)
        m_nEnd = cursor;
    MakeSelection();
    return static_cast<uint16_t>(code - 0x10);
}

template <class Emit>
void CConsoleSelection::Walk(Emit emit) const
{
    uint32_t from = 0;
    uint32_t to = 0;
    if (!Range(from, to))
        return;
    std::span<const uint32_t> cells = static_cast<const CHostSessionDoc&>(m_doc).Cells();
    const uint32_t cols = m_doc.GetCols();
    for (uint32_t i = from; i <= to; ++i) {
        // With 80 columns, a range from 78 to 81 gets its one break before cell 80.
        if (i != from && cols && i % cols == 0)
            emit(true, 0);
        // The attribute word of a highlighted cell is the saved one.
        uint16_t attributes = static_cast<uint16_t>(cells[i] >> 16);
        if (m_bHighlighted && i >= m_savedFrom && i - m_savedFrom < m_saved.size())
            attributes = m_saved[i - m_savedFrom];
        emit(false, attributes & CHostSessionDoc::kAttrHidden ? uint8_t{' '} : static_cast<uint8_t>(cells[i] & 0xFF));
    }
}

std::string CConsoleSelection::GetSelection() const
{
    std::string out;
    Walk([&](bool lineBreak, uint8_t oem) {
        if (lineBreak)
            out += "\r\n";
        else
            out.push_back(static_cast<char>(oem));
    });
    return out;
}

std::string CConsoleSelection::CopyText() const
{
    std::string out;
    Walk([&](bool lineBreak, uint8_t oem) {
        if (lineBreak)
            out += "\r\n";
        else
            AppendUtf8(out, Cp437ToUnicode(oem));
    });
    return out;
}

} // namespace kvn::consol
