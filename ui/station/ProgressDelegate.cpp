/*
 * Paints a cell that has a percentage in three layers, the item's background, a bar, then the text
 * beside it, and leaves other cells to the base class. The size hint adds up the same margins, gap
 * and bar width that painting uses, so the two must change together.
 */
#include "ProgressDelegate.h"

#include "PortTable.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>

namespace station {

namespace {

constexpr int Margin = 3;
constexpr int Gap = 6;

} // namespace

void ProgressDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QVariant percent = index.data(PortTable::PercentRole);
    if (!percent.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    // The cell's background and selection, without its text.
    item.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    const QRect cell = option.rect.adjusted(Margin, Margin, -Margin, -Margin);
    QStyleOptionProgressBar bar;
    // The bar gives way in a narrow column: with a font 16 high it wants 64, but a cell 150 wide
    // leaves 144 inside the margins, so it gets 48 and the text keeps 90.
    bar.rect = QRect(cell.left(), cell.top(), std::min(cell.width() / 3, BarWidth(option.fontMetrics)), cell.height());
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = percent.toInt();
    bar.textVisible = false;
    // The style takes the bar's direction from this state flag.
    bar.state = option.state | QStyle::State_Horizontal;
    bar.palette = option.palette;
    bar.fontMetrics = option.fontMetrics;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);

    const QRect textRect = cell.adjusted(bar.rect.width() + Gap, 0, 0, 0);
    const QPalette::ColorRole role =
        option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    style->drawItemText(painter, textRect, Qt::AlignLeft | Qt::AlignVCenter, option.palette, true,
                        option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, textRect.width()), role);
}

QSize ProgressDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // With that font and a text 100 wide this asks for 6 + 64 + 6 + 100 + 3 = 179.
    size.setWidth(2 * Margin + BarWidth(option.fontMetrics) + Gap
                  + option.fontMetrics.horizontalAdvance(index.data().toString()) + Margin);
    return size;
}

} // namespace station
