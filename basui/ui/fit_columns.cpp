#include "basui/ui/fit_columns.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QTreeView>

#include <algorithm>

void FitColumnsToContents(QTreeView* view)
{
    if (!view || !view->model())
        return;
    QHeaderView* header = view->header();
    // The widest cell of a column (public through the item view's base).
    const QAbstractItemView* cells = view;
    for (int c = 0; c < view->model()->columnCount(); ++c) {
        if (view->isColumnHidden(c))
            continue;
        const int wanted = std::max(cells->sizeHintForColumn(c), header->sectionSizeHint(c));
        if (wanted > view->columnWidth(c))
            view->setColumnWidth(c, wanted);
    }
}
