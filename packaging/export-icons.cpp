// Writes the program's icon, as the window draws it, into an icon-theme tree for the desktop's
// menu: DIR/<n>x<n>/apps/NAME.png for each size n given. Needs no display.
//   ostra-export-icons DIR NAME SIZE...

#include "Artwork.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>

#include <cstdio>

namespace {
// The build stays quiet: the platform's remarks about the session it has not got are of no use here.
void QuietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "ostra-export-icons: %s\n", qPrintable(text));
}
} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(QuietHandler);
    // Drawn off screen at scale 1, whatever the caller's session asks for.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: ostra-export-icons DIR NAME SIZE...\n");
        return 2;
    }
    const QString dir = args[1];
    const QString name = args[2];
    const QIcon icon = ostra::ProgramIcon();
    for (const QString &arg : args.mid(3)) {
        bool ok = false;
        const int side = arg.toInt(&ok);
        if (!ok || side < 1) {
            std::fprintf(stderr, "ostra-export-icons: \"%s\" is no size\n", qPrintable(arg));
            return 2;
        }
        const QSize size(side, side);
        // Only a size the icon was drawn at: a scaled neighbour would blur the small ones.
        if (!icon.availableSizes().contains(size)) {
            std::fprintf(stderr, "ostra-export-icons: the program's icon has no %dx%d picture\n", side, side);
            return 1;
        }
        const QImage image = icon.pixmap(size, 1.0).toImage();
        if (image.size() != size) {
            std::fprintf(stderr, "ostra-export-icons: asked for %dx%d, got %dx%d\n", side, side, image.width(),
                         image.height());
            return 1;
        }
        const QString sub = QStringLiteral("%1x%1/apps").arg(side);
        const QString path = dir + QLatin1Char('/') + sub + QLatin1Char('/') + name + QLatin1String(".png");
        if (!QDir(dir).mkpath(sub) || !image.save(path, "PNG")) {
            std::fprintf(stderr, "ostra-export-icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
