// Selection: ranges in reading order across rows, the highlight and its
// undoing, the copied text (line breaks, hidden cells), Shift with cursor
// keys, and the cell under the pointer.
#include "consol/console_selection.h"
#include "consol/consol_test_support.h"
#include "consol/host_session_doc.h"

#include <gtest/gtest.h>

namespace {

using namespace consoltest;
using kvn::consol::CConsoleSelection;

// A 25 x 80 screen where each row repeats its own letter, "a" for row 0 up to "y" for row 24, so
// the letters in a copied text tell which rows it came from.
struct SelRig {
    SelRig()
    {
        EXPECT_TRUE(doc.OnNewDocument(25, 80, 1, 0));
        std::span<uint32_t> cells = doc.Cells();
        for (uint32_t i = 0; i < cells.size(); ++i)
            cells[i] = Cell(static_cast<uint8_t>('a' + (i / 80) % 26), 0x0007);
    }
    // Must stay declared before sel, which is built from it; members are constructed in this order
    // and destroyed in reverse.
    CHostSessionDoc doc{nullptr, {}};
    CConsoleSelection sel{doc};
};

TEST(ConsoleSelection, DragAcrossARowEnd)
{
    SelRig rig;
    rig.sel.DragTo(79);      // last cell of row 0
    rig.sel.DragTo(80 + 1);  // second cell of row 1
    ASSERT_TRUE(rig.sel.IsSelected());
    // Both ends count: cell 79 gives "a", the row end gives the line break, and cells 80 and 81
    // give "bb".
    EXPECT_EQ(rig.sel.GetSelection(), "a\r\nbb");
    for (uint32_t i : {79u, 80u, 81u})
        EXPECT_EQ(rig.doc.Cells()[i] >> 16, CConsoleSelection::kHighlight) << i;
    // The neighbours on both sides of the range keep their attributes.
    EXPECT_EQ(rig.doc.Cells()[82] >> 16, 0x0007u);
    EXPECT_EQ(rig.doc.Cells()[78] >> 16, 0x0007u);
    EXPECT_TRUE(rig.doc.GetRedraw());

    rig.sel.OnButtonDown();
    EXPECT_FALSE(rig.sel.IsSelected());
    EXPECT_EQ(rig.sel.GetAnchor(), -1);
    for (uint32_t i : {79u, 80u, 81u})
        EXPECT_EQ(rig.doc.Cells()[i] >> 16, 0x0007u) << "attributes restored";
    EXPECT_EQ(rig.sel.GetSelection(), "");
}

TEST(ConsoleSelection, BackwardsDragAndHiddenCells)
{
    SelRig rig;
    rig.doc.Cells()[161] = Cell('S', 0x0407); // hidden
    rig.doc.Cells()[162] = Cell(0x82, 0x0007); // e acute in code page 437
    rig.sel.DragTo(163);
    // Dragging from 163 back to 160 must still read cells 160 to 163 in ascending order.
    rig.sel.DragTo(160);
    // The literal is split because "c" is a hex digit and would otherwise be taken into the \x82
    // escape.
    EXPECT_EQ(rig.sel.GetSelection(), "c \x82" "c");
    // C3 A9 is the UTF-8 form of e acute.
    EXPECT_EQ(rig.sel.CopyText(), "c \xC3\xA9" "c") << "the clipboard gets Unicode";
    rig.sel.RestoreSelection(false);
    EXPECT_TRUE(rig.sel.IsSelected()) << "undoing the highlight keeps the range";
    EXPECT_EQ(rig.doc.Cells()[161] >> 16, 0x0407u);
    EXPECT_EQ(rig.sel.GetSelection(), "c \x82" "c");
}

TEST(ConsoleSelection, ShiftCursorKeysExtendFromTheHostCursor)
{
    SelRig rig;
    CAcpBuf* msg = Message(ScreenImage(ACP_OUTPUT_DELTA, 1, 85, 0, 25, 80, 0, {Cell('a')}));
    ASSERT_TRUE(rig.doc.ApplyScreenMessage(*msg));
    msg->Release(1);
    EXPECT_EQ(rig.sel.ExtendByCursorKey(0xE0D7), 0xE0C7) << "the plain cursor code is sent";
    EXPECT_EQ(rig.sel.GetAnchor(), 85);
    // One row down from cell 85 is 85 + 80 = 165; the next key moves the end back up to 85.
    EXPECT_EQ(rig.sel.GetEnd(), 165);
    EXPECT_EQ(rig.sel.ExtendByCursorKey(0xE0D9), 0xE0C9);
    EXPECT_EQ(rig.sel.GetEnd(), 85);
    EXPECT_EQ(rig.sel.ExtendByCursorKey(0xE0C6), 0xE0C6) << "other codes pass unchanged";
}

TEST(ConsoleSelection, CellUnderThePointer)
{
    uint32_t col = 0;
    uint32_t row = 0;
    // Cells are 800 / 80 = 10 pixels wide and 500 / 25 = 20 high, so x 799 is column 79 and y 30
    // is row 1.
    ASSERT_TRUE(kvn::consol::CellAtPoint(799, 30, 800, 500, 25, 80, col, row));
    EXPECT_EQ(col, 79u);
    EXPECT_EQ(row, 1u);
    // 40 pixels leave less than one pixel for each of 80 columns.
    EXPECT_FALSE(kvn::consol::CellAtPoint(10, 10, 40, 500, 25, 80, col, row)) << "narrower than the columns";
    // x 805 works out as column 80, while the last one is 79.
    EXPECT_FALSE(kvn::consol::CellAtPoint(805, 10, 805, 500, 25, 80, col, row)) << "past the last column";
}

} // namespace
