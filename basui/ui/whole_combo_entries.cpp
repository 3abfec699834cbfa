#include "basui/ui/whole_combo_entries.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QVariant>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <algorithm>

namespace {

// The label of a box is drawn one pixel in from each side of its field.
constexpr int kLabelMargins = 2;
// A line edit keeps two pixels at each side of its text, and its cursor
// one more after the last character.
constexpr int kLineEditMargins = 5;
// The width the field is measured at; the field grows with the box.
constexpr int kProbeWidth = 200;

QStyleOptionComboBox Option(const QComboBox* box, int width)
{
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = box->isEditable();
    option.frame = box->hasFrame();
    option.iconSize = box->iconSize();
    option.subControls = QStyle::SC_All;
    option.rect = QRect(0, 0, width, std::max(box->height(), box->sizeHint().height()));
    return option;
}

int FieldWidth(const QComboBox* box, int width)
{
    const QStyleOptionComboBox option = Option(box, width);
    return box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box).width();
}

int Margins(const QComboBox* box)
{
    if (!box->isEditable())
        return kLabelMargins;
    const QMargins text = box->lineEdit() ? box->lineEdit()->textMargins() : QMargins();
    return kLineEditMargins + text.left() + text.right();
}

// The property that marks a box already kept whole.
constexpr const char* kKeptProperty = "kvnWholeEntries";

// The widest a box is made: a path or a name that long scrolls instead.
int WidestBox(const QComboBox* box)
{
    const QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().width() * 3 / 4 : 1200;
}

void Fit(QComboBox* box)
{
    int widest = 0;
    for (int i = 0; i < box->count(); ++i)
        widest = std::max(widest, ComboWidthFor(box, box->itemText(i)));
    widest = std::min(widest, WidestBox(box));
    if (widest != box->minimumWidth())
        box->setMinimumWidth(widest);
}

// Refits its box when the entries, the font or the style change.
class CWholeEntries : public QObject {
public:
    explicit CWholeEntries(QComboBox* box) : QObject(box), m_pBox(box)
    {
        box->installEventFilter(this);
        QAbstractItemModel* model = box->model();
        const auto refit = [this] { Fit(m_pBox); };
        connect(model, &QAbstractItemModel::rowsInserted, this, refit);
        connect(model, &QAbstractItemModel::rowsRemoved, this, refit);
        connect(model, &QAbstractItemModel::dataChanged, this, refit);
        connect(model, &QAbstractItemModel::modelReset, this, refit);
        connect(model, &QAbstractItemModel::layoutChanged, this, refit);
        Fit(box);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_pBox) {
            switch (event->type()) {
            case QEvent::Polish:
            case QEvent::FontChange:
            case QEvent::StyleChange: Fit(m_pBox); break;
            default: break;
            }
        }
        return false;
    }

private:
    QComboBox* m_pBox;
};

} // namespace

void KeepComboEntriesWhole(QComboBox* box)
{
    if (!box || box->property(kKeptProperty).toBool())
        return;
    box->setProperty(kKeptProperty, true);
    new CWholeEntries(box);
}

int ComboWidthFor(const QComboBox* box, const QString& text)
{
    // The field is the box less the style's frame and arrow.
    const int besides = kProbeWidth - FieldWidth(box, kProbeWidth);
    return box->fontMetrics().horizontalAdvance(text) + Margins(box) + besides;
}
