#pragma once
// The entries a window's combo boxes cut, measured as the operator sees
// them: with each box's own font and style, once the window is shown and
// laid out. A box's text field is the style's edit field; a box's label is
// drawn one pixel in from each side of it, an editable box's line edit
// keeps two pixels at each side and one for its cursor.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QWidget>

#include <string>
#include <vector>

namespace kvn_test {

// Shows the window and lets it lay itself out.
inline void ShowLaidOut(QWidget* window)
{
    window->show();
    (void)QTest::qWaitForWindowExposed(window);
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

// "<box>: <entry> (<text width> > <room>)" for each entry of a shown box
// that does not fit its text field.
inline std::vector<std::string> CutComboEntries(const QWidget* window)
{
    std::vector<std::string> cut;
    for (const QComboBox* box : window->findChildren<QComboBox*>()) {
        if (!box->isVisible())
            continue;
        int room = 0;
        if (box->isEditable() && box->lineEdit()) {
            const QMargins margins = box->lineEdit()->textMargins();
            room = box->lineEdit()->width() - 5 - margins.left() - margins.right();
        } else {
            QStyleOptionComboBox option;
            option.initFrom(box);
            option.editable = box->isEditable();
            option.frame = box->hasFrame();
            option.subControls = QStyle::SC_All;
            room = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box).width() - 2;
        }
        for (int i = 0; i < box->count(); ++i) {
            const int width = box->fontMetrics().horizontalAdvance(box->itemText(i));
            if (width > room)
                cut.push_back(box->objectName().toStdString() + ": " + box->itemText(i).toStdString() + " (" +
                              std::to_string(width) + " > " + std::to_string(room) + ")");
        }
    }
    return cut;
}

} // namespace kvn_test
