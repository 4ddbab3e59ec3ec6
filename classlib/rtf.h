// A small RTF reader for the help window: turns an RTF document (code page 1252) into
// paragraphs of uniformly formatted runs. No Qt here; rtf_qt.h puts the result into a
// QTextDocument.
//
// Only character formatting is kept (font, size, bold, italic, underline, colour). Tables,
// pictures, styles and the like are read past. Any input, however broken, yields the text
// read up to the point where it stops making sense.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct RtfColor {
    int r = 0, g = 0, b = 0;
    bool isDefault = true; // "auto" colour: the viewer's text colour; r, g, b are then 0
    bool operator==(const RtfColor&) const = default;
};

struct RtfCharFormat {
    std::string fontName; // empty when the document names no font for it
    int halfPoints = 24;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    RtfColor color;
    bool operator==(const RtfCharFormat&) const = default;
};

struct RtfRun {
    // UTF-8. "\t" is a tab, "\n" a line break inside the paragraph (\line).
    std::string text;
    RtfCharFormat format;
};

struct RtfParagraph {
    std::vector<RtfRun> runs; // adjacent runs always differ in format
    RtfCharFormat mark;       // format in effect at the paragraph end; sizes an empty line
    std::string Text() const;
};

struct RtfDocument {
    std::vector<RtfParagraph> paragraphs;
};

// Never fails: malformed input gives whatever could be read before (or around) the damage.
RtfDocument ParseRtf(std::string_view rtf);

// Groups nested deeper than this are read past; their content is dropped.
constexpr int kRtfMaxGroupDepth = 1000;
