#pragma once
// Columns that show their whole texts: every column of a list grows to its
// widest cell or its heading (with the space of the row's icon), never
// below the width it has, so texts such as "ADMINISTRATOR" are not cut to
// "ADMINISTR...". A list with more columns than fit still scrolls.
class QIcon;
class QString;
class QTreeView;

void FitColumnsToContents(QTreeView* view);

// The width a cell of the view takes to show the text (and the icon, when
// given) whole, as the view's style draws it: for a column that must show a
// known text before any row holds it.
int CellWidthFor(const QTreeView* view, const QString& text, const QIcon& icon);
