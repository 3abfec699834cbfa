/*
 * Works out how wide the columns of a tree view must be for their texts. One function widens the
 * columns of a filled view from the size hints of cells and headings; the other asks the style
 * about a single text, so it needs no row in the model.
 */
#include "basui/ui/fit_columns.h"

#include <QAbstractItemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QStyle>
#include <QStyleOptionViewItem>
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
        // In a view without rows the cells give no useful width, and the heading decides.
        const int wanted = std::max(cells->sizeHintForColumn(c), header->sectionSizeHint(c));
        // Columns only grow: with 120 wanted, one of 90 becomes 120 and one of 150 stays.
        if (wanted > view->columnWidth(c))
            view->setColumnWidth(c, wanted);
    }
}

int CellWidthFor(const QTreeView* view, const QString& text, const QIcon& icon)
{
    if (!view)
        return 0;
    // The option the view's item delegate gives a cell of the first column.
    QStyleOptionViewItem option;
    option.initFrom(view->viewport());
    option.font = view->font();
    option.fontMetrics = QFontMetrics(view->font());
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.decorationAlignment = Qt::AlignCenter;
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = text;
    if (!icon.isNull()) {
        // The fallback for a view whose icon size was never set, in which case iconSize is not
        // valid.
        const int small = view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
        option.features |= QStyleOptionViewItem::HasDecoration;
        option.icon = icon;
        option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(small, small);
    }
    option.widget = view;
    return view->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), view).width();
}
