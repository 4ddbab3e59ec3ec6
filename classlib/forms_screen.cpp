// TScreen: the primary screen's size and the list of live forms.
#include "forms.h"

#include <QApplication>
#include <QScreen>

#include <algorithm>

// Size and active form are looked up through Qt on each call; only the form list is kept between
// calls.
TScreen* Screen = nullptr;

int TScreen::Width() const
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->geometry().width() : 0;
}

int TScreen::Height() const
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->geometry().height() : 0;
}

TForm* TScreen::ActiveForm() const
{
    QWidget* w = QApplication::activeWindow();
    // The cast yields null when the active window's control is not a TForm.
    return dynamic_cast<TForm*>(TWinControl::FromWidget(w));
}

void TScreen::AddForm(TForm* form)
{
    FForms.push_back(form);
}

void TScreen::RemoveForm(TForm* form)
{
    // Drops duplicate entries too, ignores an unlisted form, and deletes no form.
    FForms.erase(std::remove(FForms.begin(), FForms.end(), form), FForms.end());
}
