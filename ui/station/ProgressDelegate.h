#pragma once
// The progress cell: a short bar, and beside it the bytes and percentage in the text's own colour
// (on the bar, half of the text would stand on the bar's colour).

#include <QStyledItemDelegate>

namespace station {

class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The bar's width in a cell of this font.
    static int BarWidth(const QFontMetrics &metrics) { return 4 * metrics.height(); }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace station
