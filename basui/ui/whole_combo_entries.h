#pragma once
// Combo boxes that show their entries whole. A box given to
// KeepComboEntriesWhole keeps a minimum width at which its longest entry
// fits the box's text field, measured with the box's own font and style;
// the width follows its entries, font and style as they change, and the
// dialog around it grows through its layout. A box whose entries were added
// after its dialog took its size (as most dialogs fill their lists when
// they open) is no longer cut to "VT Protocc".
class QComboBox;
class QString;

void KeepComboEntriesWhole(QComboBox* box);

// The least width of the box at which the text fits its text field.
int ComboWidthFor(const QComboBox* box, const QString& text);
