#pragma once
// The maker's logo and the program's icon, drawn here so that the program carries no art files,
// and the picture control that shows the logo.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QWidget>

namespace ostra {

// The logo as a 172 x 72 picture on white.
QImage LogoPicture();
// The program's icon, at the sizes the platforms ask for.
QIcon ProgramIcon();
// The picture with every pixel of the given colour made see-through.
QImage WithSeeThrough(const QImage &picture, QColor seeThrough);

// Shows a picture scaled into its rectangle with its proportions kept, from the top-left corner.
class PictureBox : public QWidget {
    Q_OBJECT
public:
    explicit PictureBox(QWidget *parent = nullptr);

    void setPicture(const QImage &picture, QColor seeThrough);
    QImage picture() const { return m_picture; }
    // Where the picture lands inside the control.
    QRect pictureRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_picture;
    QImage m_shown;
};

} // namespace ostra
