/*
 * Draws the program's logo and icon in code, and shows pictures in a widget with one colour made
 * transparent. LogoPicture() and ProgramIcon() share the three colours below. PictureBox keeps the
 * picture it was given for its proportions and a keyed copy from WithSeeThrough() for painting,
 * and fits it to the widget at each paint.
 */
#include "Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace ostra {

namespace {
const QColor Ink(0x16, 0x3a, 0x5f);
const QColor Teal(0x0f, 0x7c, 0x9c);
const QColor Amber(0xf0, 0x8c, 0x1a);

// The mark: a V of two strokes with a signal dot above its notch, filling the square box.
// The logo's background is keyed out, so the mark uses no white.
void drawMark(QPainter &p, QRectF box)
{
    // All measures are fractions of the width, so the mark scales as a whole. In the logo's box of
    // 56 at (4, 8) the notch lies at (32, 56.16) and the stroke is 9.52 wide.
    const qreal s = box.width();
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, Teal);
    g.setColorAt(1, Ink);
    QPainterPath v;
    v.moveTo(box.left() + 0.16 * s, box.top() + 0.22 * s);
    v.lineTo(box.left() + 0.50 * s, box.top() + 0.86 * s);
    v.lineTo(box.left() + 0.84 * s, box.top() + 0.22 * s);
    p.setPen(QPen(QBrush(g), 0.17 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(v);
    p.setPen(Qt::NoPen);
    p.setBrush(Amber);
    p.drawEllipse(QPointF(box.left() + 0.50 * s, box.top() + 0.26 * s), 0.10 * s, 0.10 * s);
}
} // namespace

QImage LogoPicture()
{
    QImage image(172, 72, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    drawMark(p, QRectF(4, 8, 56, 56));

    const QRectF textBox(64, 10, 104, 38);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    font.setPixelSize(30);
    // Whatever sans the system has, the name fills the same box.
    const QString name = QStringLiteral("velquor");
    // Measured at 30 pixels and shrunk in proportion if too wide: a name 130 wide gets 30 * 104 /
    // 130 = 24. int() rounds down, so rounding does not widen it again.
    const qreal width = QFontMetricsF(font).horizontalAdvance(name);
    if (width > textBox.width())
        font.setPixelSize(qMax(8, int(30 * textBox.width() / width)));
    p.setFont(font);
    p.setPen(Ink);
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignBottom, name);
    p.fillRect(QRectF(66, 52, 100, 4), Amber);
    return image;
}

QIcon ProgramIcon()
{
    QIcon icon;
    // Each size is drawn afresh rather than scaled from one, so details can depend on it.
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = side;
        QLinearGradient g(0, 0, s, s);
        g.setColorAt(0, Teal);
        g.setColorAt(1, Ink);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), 0.2 * s, 0.2 * s);
        // A chip with an arrow loading into it.
        const QRectF chip(0.22 * s, 0.52 * s, 0.56 * s, 0.30 * s);
        p.setBrush(Qt::white);
        p.drawRoundedRect(chip, 0.05 * s, 0.05 * s);
        // At 16 pixels the dot's radius would be 0.8 pixel, so it is left out.
        if (side >= 24) {
            p.setBrush(Amber);
            p.drawEllipse(QPointF(chip.right() - 0.09 * s, chip.center().y()), 0.05 * s, 0.05 * s);
        }
        QPainterPath arrow;
        arrow.moveTo(0.50 * s, 0.12 * s);
        arrow.lineTo(0.50 * s, 0.40 * s);
        arrow.moveTo(0.36 * s, 0.28 * s);
        arrow.lineTo(0.50 * s, 0.42 * s);
        arrow.lineTo(0.64 * s, 0.28 * s);
        // The minimum matters only at 16 pixels, where 0.09 * s is 1.44.
        p.setPen(QPen(Qt::white, qMax(1.5, 0.09 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(arrow);
        p.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

QImage WithSeeThrough(const QImage &picture, QColor seeThrough)
{
    QImage out = picture.convertToFormat(QImage::Format_ARGB32);
    // The alpha bits are masked off on both sides, so only the colour is compared. The match is
    // exact: a shade blended at an edge stays as it is.
    const QRgb key = seeThrough.rgb() & RGB_MASK;
    for (int y = 0; y < out.height(); ++y) {
        // ARGB32 holds one QRgb a pixel, which this cast relies on. The non-const scanLine()
        // detaches, so the caller's picture keeps its pixels.
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if ((line[x] & RGB_MASK) == key)
                line[x] = 0;
    }
    return out;
}

PictureBox::PictureBox(QWidget *parent) : QWidget(parent) {}

void PictureBox::setPicture(const QImage &picture, QColor seeThrough)
{
    m_picture = picture;
    m_shown = WithSeeThrough(picture, seeThrough);
    update();
}

// Anchored at the top left, with any spare room to the right or below: a 172 x 72 picture in a 344
// x 200 widget takes 344 x 144. Empty without a picture.
QRect PictureBox::pictureRect() const
{
    if (m_picture.isNull())
        return {};
    const QSize fitted = m_picture.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint(0, 0), fitted);
}

void PictureBox::paintEvent(QPaintEvent *)
{
    if (m_shown.isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(pictureRect(), m_shown);
}

} // namespace ostra
