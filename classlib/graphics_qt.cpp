#include "graphics_qt.h"

QColor ToQColor(TColor color)
{
    TColor rgb = ColorToRGB(color);
    return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

QFont ToQFont(const TFont& font)
{
    QFont f(QString::fromStdString(font.Name()));
    int h = font.Height();
    // Negative heights are character heights in pixels; positive ones include the leading.
    f.setPixelSize(h < 0 ? -h : (h > 0 ? std::max(1, h * 3 / 4) : 11));
    f.setBold((font.Style() & fsBold) != 0);
    f.setItalic((font.Style() & fsItalic) != 0);
    f.setUnderline((font.Style() & fsUnderline) != 0);
    f.setStrikeOut((font.Style() & fsStrikeOut) != 0);
    return f;
}

// The widgets' font, drawn unsmoothed: old text had no grey levels, and the drawings must not
// depend on the font engine's. What is sized to drawn text measures it with this font too.
QFont CanvasFont(const TFont& source)
{
    QFont font = ToQFont(source);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

QString FromAnsi(const std::string& text)
{
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    for (unsigned char c : text)
        out.append(QChar(static_cast<char16_t>(Cp1252ToUnicode(c))));
    return out;
}

std::string ToAnsi(const QString& text)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (QChar ch : text) {
        std::uint8_t b = '?';
        UnicodeToCp1252(ch.unicode(), b);
        out.push_back(static_cast<char>(b));
    }
    return out;
}
