// The keys of the whole program: Tab in the old library's order, Space and Enter on a drawn
// control, Enter on a button, and the main window's first focus. Where the focus is, the tab
// order and the focus mark are the controls' (control_focus.cpp); these are the keys that move
// it. They are the program's own keys, there for everyone, with or without a screen reader.
#include "forms.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>
#include <QWindow>

#include "control_qt.h"
#include "messages.h"

namespace {

// The first tab stop of the main window takes the focus when the window becomes active and
// none of its tab stops has it, so that the keyboard finds the board at once.
void FocusFirstStop(TForm* form)
{
    QWidget* window = form->Widget();
    QMetaObject::invokeMethod(
        window,
        [form, window] {
            if (QApplication::activeWindow() != window || Application == nullptr || Application->MainForm() != form)
                return;
            TControl* focus = CurrentFocus(form);
            if (focus == nullptr || !CanTabTo(focus))
                CallGuarded([form] { SelectNextTabStop(form, true); });
        },
        Qt::QueuedConnection);
}

// A screen reader sees every key first and the toolkit's bridge hands the keys on when the
// reader answers, or all at once when it is slow to. A menu that Alt+letter opened at once
// (the shortcut does not wait) then receives the Alt press and release late, as a lone Alt
// on the main window, which toggles the menu bar and so shuts the menu again. Such a late
// lone Alt, meant for a window other than the open menu, is dropped.
bool LateAltKey(QObject* watched, QEvent* event)
{
    if (event->spontaneous())
        return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Alt && key != Qt::Key_AltGr && key != Qt::Key_Meta)
        return false;
    QWidget* popup = QApplication::activePopupWidget();
    if (popup == nullptr)
        return false;
    if (watched->isWidgetType())
        return static_cast<QWidget*>(watched)->window() != popup;
    return watched->isWindowType() && watched != popup->windowHandle();
}

// Keys of the whole program: Tab in the old library's order, Space and Enter on a drawn
// control, Enter on a button; and the focus mark, which follows the window widget that holds
// the focus.
class KeyboardFilter : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (LateAltKey(watched, event))
                return true;
            break;
        case QEvent::MouseButtonPress:
            if (event->spontaneous())
                SetKeyboardCues(false);
            break;
        default: break;
        }
        if (!watched->isWidgetType())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::KeyPress:
            // Seen once, at the focus widget; unhandled keys travel on to its parents.
            if (w != QApplication::focusWidget())
                return false;
            SetKeyboardCues(true);
            return KeyPress(w, static_cast<QKeyEvent*>(event));
        case QEvent::WindowActivate:
            if (auto* form = dynamic_cast<TForm*>(ControlOf(w)); form != nullptr && form->Widget() == w)
                FocusFirstStop(form);
            return false;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            if (TWinControl* control = ControlOf(w); control != nullptr && HostOf(control) == w)
                HostFocusChanged(control, static_cast<QFocusEvent*>(event));
            return false;
        default: return false;
        }
    }

private:
    static bool KeyPress(QWidget* w, QKeyEvent* key)
    {
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
            && !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
            auto* form = dynamic_cast<TForm*>(ControlOf(w->window()));
            if (form == nullptr || form->Widget() != w->window())
                return false;
            const bool forward = key->key() == Qt::Key_Tab && !(mods & Qt::ShiftModifier);
            bool moved = false;
            CallGuarded([&] { moved = SelectNextTabStop(form, forward); });
            return moved;
        }
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if ((key->key() == Qt::Key_Space || enter) && mods == Qt::NoModifier) {
            TWinControl* control = ControlOf(w);
            TControl* drawn = control != nullptr && HostOf(control) == w ? FocusedDrawnChild(control) : nullptr;
            if (drawn != nullptr && drawn->Visible() && drawn->Enabled()) {
                // What a click does: a circle opens and holds its popup, a jumper toggles.
                if (!key->isAutoRepeat())
                    CallGuarded([drawn] { drawn->DoAccessibleAction(); });
                return true;
            }
        }
        // Enter presses the focused button, in every window, as on every desktop.
        if (enter && (mods == Qt::NoModifier || mods == Qt::KeypadModifier)) {
            auto* button = qobject_cast<QPushButton*>(w);
            if (button == nullptr || TWinControl::FromWidget(w) == nullptr || !button->isEnabled())
                return false;
            if (!key->isAutoRepeat())
                button->click();
            return true;
        }
        return false;
    }
};

} // namespace

void InstallKeyboard()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    qApp->installEventFilter(new KeyboardFilter);
}
