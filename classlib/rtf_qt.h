// Puts a parsed RTF document into a QTextDocument. Used by TRichEdit only.
#pragma once

#include <QColor>
#include <QFont>

#include "rtf.h"

class QTextDocument;

struct RtfRenderDefaults {
    QColor textColor = Qt::black; // for runs in the "auto" colour
    QFont font;                   // family for runs whose font the document does not name
};

// Replaces the content of target with one block per paragraph of doc.
void RenderRtf(const RtfDocument& doc, QTextDocument* target, const RtfRenderDefaults& defaults);
