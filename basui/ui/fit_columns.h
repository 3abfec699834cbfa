#pragma once
// Columns that show their whole texts: every column of a list grows to its
// widest cell or its heading (with the space of the row's icon), never
// below the width it has, so texts such as "ADMINISTRATOR" are not cut to
// "ADMINISTR...". A list with more columns than fit still scrolls.
class QTreeView;

void FitColumnsToContents(QTreeView* view);
