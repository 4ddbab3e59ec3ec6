// The graphics unit's Qt side: conversions between the class library's colours, fonts and
// strings and Qt's. Private to the class library (classlib sources only).
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string>

#include "graphics.h"

QColor ToQColor(TColor color);
QFont ToQFont(const TFont& font);
// The font that canvases draw text with (ToQFont, unsmoothed); text drawn on a canvas is
// measured with it, so that one font is loaded for both.
QFont CanvasFont(const TFont& font);
// Strings of the program are 8-bit, code page 1252.
QString FromAnsi(const std::string& text);
std::string ToAnsi(const QString& text);
// Qt shows '&' captions the same way the old library did, so captions pass through.
