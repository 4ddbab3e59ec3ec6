// icon2png: the program's XPM icon in the forms desktop icon themes expect.
//
//   icon2png INPUT.xpm OUTPUT.png [SIZE]   PNG, SIZE x SIZE pixels (default: the XPM's own)
//   icon2png INPUT.xpm OUTPUT.svg          SVG, one square per pixel of the design
#include <QFile>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Pixel art scaled by a fraction (32 to 48) must not get uneven pixels: blow it up by a whole
// factor first, then average down, so each pixel of the result mixes the design's pixels by
// the area they cover in it.
QImage Scaled(const QImage& icon, int size)
{
    if (size == icon.width() && size == icon.height())
        return icon;
    const int factor = (size + icon.width() - 1) / icon.width();
    const QImage large = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                             .scaled(icon.width() * factor, icon.height() * factor);
    return large.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

// Every run of equal pixels in a row becomes a 1-pixel-high rectangle of one path per colour.
QByteArray Svg(const QImage& icon)
{
    std::map<QRgb, std::string> paths;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width();) {
            const QRgb colour = icon.pixel(x, y);
            int end = x + 1;
            while (end < icon.width() && icon.pixel(end, y) == colour)
                ++end;
            if (qAlpha(colour) != 0)
                paths[colour] += "M" + std::to_string(x) + " " + std::to_string(y) + "h" +
                                 std::to_string(end - x) + "v1h-" + std::to_string(end - x) + "z";
            x = end;
        }
    }
    QByteArray out = QString::asprintf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
                                       "height=\"%d\" viewBox=\"0 0 %d %d\" "
                                       "shape-rendering=\"crispEdges\">\n",
                                       icon.width(), icon.height(), icon.width(), icon.height())
                         .toUtf8();
    for (const auto& [colour, path] : paths) {
        out += QString::asprintf("<path fill=\"#%02x%02x%02x\"", qRed(colour), qGreen(colour),
                                 qBlue(colour)).toUtf8();
        if (qAlpha(colour) != 255)
            out += QString::asprintf(" fill-opacity=\"%.3f\"", qAlpha(colour) / 255.0).toUtf8();
        out += " d=\"" + QByteArray::fromStdString(path) + "\"/>\n";
    }
    return out + "</svg>\n";
}

} // namespace

int main(int argc, char** argv)
{
    const bool svg = argc >= 3 && QString::fromLocal8Bit(argv[2]).endsWith(".svg");
    if (argc != 3 && (argc != 4 || svg)) {
        std::fprintf(stderr, "usage: icon2png INPUT.xpm OUTPUT.png [SIZE]\n"
                             "       icon2png INPUT.xpm OUTPUT.svg\n");
        return 2;
    }
    const QImage icon = QImage(QString::fromLocal8Bit(argv[1]), "XPM").convertToFormat(QImage::Format_ARGB32);
    if (icon.isNull()) {
        std::fprintf(stderr, "icon2png: cannot read %s as XPM\n", argv[1]);
        return 1;
    }
    const QString output = QString::fromLocal8Bit(argv[2]);
    bool written;
    if (svg) {
        QFile file(output);
        written = file.open(QIODevice::WriteOnly) && file.write(Svg(icon)) >= 0 && file.flush();
    } else {
        const int size = argc == 4 ? std::atoi(argv[3]) : icon.width();
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "icon2png: size %s is not between 1 and 1024\n", argv[3]);
            return 2;
        }
        written = Scaled(icon, size).save(output, "PNG");
    }
    if (!written) {
        std::fprintf(stderr, "icon2png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
