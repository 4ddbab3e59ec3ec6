/*
 * Moves text between the program's byte strings and the desktop clipboard through QGuiApplication,
 * which must exist before either call.
 */
#include "clipbrd.h"

#include <QClipboard>
#include <QGuiApplication>

#include "graphics_qt.h"

std::string TClipboard::AsText() const
{
    return ToAnsi(QGuiApplication::clipboard()->text());
}

void TClipboard::SetAsText(const std::string& value)
{
    QGuiApplication::clipboard()->setText(FromAnsi(value));
}

TClipboard* Clipboard()
{
    static TClipboard clipboard;
    return &clipboard;
}
