// icon2png: converts the program's XPM icon into the PNG that desktop icon themes expect.
//
//   icon2png INPUT.xpm OUTPUT.png
#include <QImage>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon2png INPUT.xpm OUTPUT.png\n");
        return 2;
    }
    const QImage icon(QString::fromLocal8Bit(argv[1]), "XPM");
    if (icon.isNull()) {
        std::fprintf(stderr, "icon2png: cannot read %s as XPM\n", argv[1]);
        return 1;
    }
    if (!icon.convertToFormat(QImage::Format_ARGB32).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "icon2png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
