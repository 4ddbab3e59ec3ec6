/*
 * Puts parsed RTF paragraphs into a QTextDocument, replacing its content. RenderRtf works inside
 * one edit block, gives each paragraph a text block of its own and inserts the runs with formats
 * from ToCharFormat. ToRunText first replaces the characters that would split a block.
 */
#include "rtf_qt.h"

#include <QBrush>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace {

QTextCharFormat ToCharFormat(const RtfCharFormat& f, const RtfRenderDefaults& defaults)
{
    QTextCharFormat fmt;
    const QString family = f.fontName.empty() ? defaults.font.family() : QString::fromStdString(f.fontName);
    fmt.setFontFamilies(QStringList{family});
    // Qt takes points: 24 half points become 12.0, 25 become 12.5.
    fmt.setFontPointSize(f.halfPoints / 2.0);
    fmt.setFontWeight(f.bold ? QFont::Bold : QFont::Normal);
    fmt.setFontItalic(f.italic);
    fmt.setFontUnderline(f.underline);
    fmt.setForeground(QBrush(f.color.isDefault ? defaults.textColor : QColor(f.color.r, f.color.g, f.color.b)));
    return fmt;
}

QString ToRunText(const std::string& utf8)
{
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // QTextCursor would open a new block (or frame) on these; a paragraph must stay one block.
    for (QChar& ch : text) {
        // Each character is replaced by exactly one other, so the length stays the same while the
        // loop runs.
        if (ch == u'\n' || ch == QChar::ParagraphSeparator)
            ch = QChar::LineSeparator;
        else if (ch == u'\r' || ch == QChar(0xFDD0) || ch == QChar(0xFDD1))
            ch = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace

void RenderRtf(const RtfDocument& doc, QTextDocument* target, const RtfRenderDefaults& defaults)
{
    if (target == nullptr)
        return;
    target->clear();
    QTextCursor cursor(target);
    cursor.beginEditBlock();
    bool first = true;
    for (const RtfParagraph& paragraph : doc.paragraphs) {
        // The block's own char format sizes the line when the paragraph is empty.
        const QTextCharFormat mark = ToCharFormat(paragraph.mark, defaults);
        // A cleared document still has one empty block. The first paragraph uses it; inserting
        // another would leave a blank line on top.
        if (first)
            cursor.setBlockCharFormat(mark);
        else
            cursor.insertBlock(QTextBlockFormat(), mark);
        first = false;
        for (const RtfRun& run : paragraph.runs)
            cursor.insertText(ToRunText(run.text), ToCharFormat(run.format, defaults));
    }
    cursor.endEditBlock();
}
