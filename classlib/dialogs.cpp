/*
 * Gets a path to save to, either from an installed hook or from Qt's save dialog, which is opened
 * with a start path and filter built from the object's fields, and writes the choice back to
 * FileName.
 */
#include "dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QStringList>

#include "graphics_qt.h"

namespace {

TSaveDialog::TExecuteHook& Hook()
{
    static TSaveDialog::TExecuteHook hook;
    return hook;
}

// "Text|*.txt|All|*" -> "Text (*.txt);;All (*)": the old filter's pairs in Qt's form.
QString QtFilter(const std::string& filter)
{
    QStringList parts = FromAnsi(filter).split('|');
    QStringList out;
    // A last part without a partner is dropped: "Text|*.txt|All" gives only "Text (*.txt)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        // Qt reads the patterns from the brackets, so a name that has them stays as it is.
        if (!name.contains('('))
            name += " (" + parts[i + 1].replace(';', ' ') + ")";
        out << name;
    }
    return out.join(";;");
}

} // namespace

void TSaveDialog::SetExecuteHook(TExecuteHook hook)
{
    Hook() = std::move(hook);
}

bool TSaveDialog::Execute()
{
    if (Hook())
        return Hook()(*this);
    // Paths are the file system's bytes, not text of the program.
    QString dir = InitialDir.empty() ? QDir::homePath() : QFile::decodeName(InitialDir.c_str());
    // filePath returns an absolute FileName unchanged, so the start folder counts only for a
    // relative one.
    if (!FileName.empty())
        dir = QDir(dir).filePath(QFile::decodeName(FileName.c_str()));
    QWidget* parent = QApplication::activeWindow();
    const QString chosen = QFileDialog::getSaveFileName(parent, FromAnsi(Title), dir, QtFilter(Filter));
    // Cancelling gives an empty string, and FileName keeps the proposed name.
    if (chosen.isEmpty())
        return false;
    FileName = QFile::encodeName(chosen).toStdString();
    return true;
}
