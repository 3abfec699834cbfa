#pragma once
// CConsoleSelection: the run of cells the operator selects in a console with
// the mouse or Shift and a cursor key, highlighted black on cyan (0x0030) in
// the document's buffer while shown, and its text for the clipboard. Cells
// are indexes from 0 in reading order; a selection runs from the smaller to
// the larger of anchor and end, inclusive, across row ends.
#include <cstdint>
#include <string>
#include <vector>

class CHostSessionDoc;

namespace kvn::consol {

// The cell under a point of a view of the given size: column = x / (width /
// columns), row = y / (height / rows); false when the view is smaller than
// the screen or the point lies outside it.
bool CellAtPoint(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rows, uint32_t cols, uint32_t& column,
                 uint32_t& row);

class CConsoleSelection {
public:
    static constexpr uint16_t kHighlight = 0x0030;

    explicit CConsoleSelection(CHostSessionDoc& doc) : m_doc(doc) {}

    bool IsSelected() const { return m_bSelected; }
    int32_t GetAnchor() const { return m_nAnchor; }
    int32_t GetEnd() const { return m_nEnd; }

    // Saves the attribute words of the selected cells and highlights them;
    // RestoreSelection writes them back (and with forget clears the range).
    void MakeSelection();
    void RestoreSelection(bool forget);

    // A left-button press forgets any selection.
    void OnButtonDown() { RestoreSelection(true); }
    // The pointer moved to a cell with the left button held: the range is
    // anchored at the first cell and ends at this one.
    void DragTo(uint32_t cell);
    // Shift with a cursor key (0xE0D6 up, 0xE0D7 down, 0xE0D8 left, 0xE0D9
    // right) from the host cursor: extends the selection and returns the
    // plain cursor code to send (0xE0C6 to 0xE0C9). Any other code is
    // returned unchanged.
    uint16_t ExtendByCursorKey(uint16_t code);

    // The selected characters, OEM bytes as the buffer holds them, "\r\n"
    // before each selected cell that starts a row (but the first), hidden
    // cells as blanks. Empty without a selection.
    std::string GetSelection() const;
    // The same text as UTF-8 through the console's code page 437 table, for
    // the clipboard.
    std::string CopyText() const;

private:
    bool Range(uint32_t& from, uint32_t& to) const;
    // Calls emit(true, 0) for a line break, emit(false, byte) for a cell.
    template <class Emit>
    void Walk(Emit emit) const;

    CHostSessionDoc& m_doc;
    bool m_bSelected = false;
    int32_t m_nAnchor = -1;
    int32_t m_nEnd = -1;
    bool m_bHighlighted = false;
    std::vector<uint16_t> m_saved; // attribute words of the highlighted cells
    uint32_t m_savedFrom = 0;
};

} // namespace kvn::consol
