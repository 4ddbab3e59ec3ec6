// Keyboard focus of drawn controls: which drawn child of a window has the focus, the tab order
// over windowed and drawn controls, and the focus mark. The window that holds the toolkit's
// focus for its drawn children paints the mark over them.
// The keys that move the focus (Tab, Space and Enter) are the forms' (forms_keyboard.cpp): the
// main window's first focus needs to know which window is the main one.
#include "control.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "control_qt.h"

namespace {

// Sibling controls as the eye reads them: rows from top to bottom, left to right within a
// row. A control joins the row of the first control of it when it starts above that one's
// middle (a check box beside a taller jumper, a combo box beside its jumper).
void SortReadingOrder(std::vector<TControl*>& controls)
{
    std::stable_sort(controls.begin(), controls.end(),
                     [](const TControl* a, const TControl* b) { return a->Top() < b->Top(); });
    for (std::size_t row = 0; row < controls.size();) {
        const int middle = controls[row]->Top() + controls[row]->Height() / 2;
        std::size_t end = row + 1;
        while (end < controls.size() && controls[end]->Top() < middle)
            ++end;
        std::stable_sort(controls.begin() + static_cast<std::ptrdiff_t>(row),
                         controls.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const TControl* a, const TControl* b) { return a->Left() < b->Left(); });
        row = end;
    }
}

} // namespace

std::vector<TControl*> ChildControlsInReadingOrder(const TWinControl* parent)
{
    std::vector<TControl*> children;
    for (int i = 0; i < parent->ControlCount(); ++i)
        children.push_back(parent->Controls(i));
    SortReadingOrder(children);
    return children;
}

namespace {

std::unordered_map<const TControl*, TControl*>& DrawnFocus()
{
    static auto* focus = new std::unordered_map<const TControl*, TControl*>;
    return *focus;
}

// The focus mark: a frame in the style's focus colour around the control.
constexpr int kMarkWidth = 2;

QRect MarkRect(const TControl* control)
{
    return QRect(control->Left() - kMarkWidth, control->Top() - kMarkWidth, control->Width() + 2 * kMarkWidth,
                 control->Height() + 2 * kMarkWidth);
}

void RepaintMark(const TWinControl* parent)
{
    TControl* drawn = FocusedDrawnChild(parent);
    QWidget* host = HostOf(parent);
    if (drawn != nullptr && host != nullptr)
        host->update(MarkRect(drawn));
}

// Tells listeners where the focus went, once the toolkit has told them of the window widget
// that holds it.
void AnnounceDrawnFocus(const TWinControl* parent)
{
    QMetaObject::invokeMethod(
        qApp,
        [parent] {
            const auto it = DrawnFocus().find(parent);
            if (it == DrawnFocus().end() || !static_cast<TGraphicControl*>(it->second)->Focused())
                return;
            if (AccessibilityHooks().DrawnFocusShown)
                AccessibilityHooks().DrawnFocusShown(it->second);
        },
        Qt::QueuedConnection);
}

void SetDrawnFocus(TControl* drawn)
{
    TWinControl* parent = drawn->Parent();
    QWidget* host = HostOf(parent);
    if (host == nullptr)
        return;
    RepaintMark(parent);
    DrawnFocus()[parent] = drawn;
    if (host->hasFocus()) {
        RepaintMark(parent);
        AnnounceDrawnFocus(parent);
    } else {
        host->setFocus(Qt::TabFocusReason); // the focus-in handling paints and announces
    }
}

// The controls of `parent` in tab order: its windowed children and drawn tab stops in reading
// order, as a screen reader reads them, each windowed one followed by its own children.
void CollectTabOrder(TWinControl* parent, std::vector<TControl*>& out)
{
    for (TControl* child : ChildControlsInReadingOrder(parent)) {
        if (auto* w = dynamic_cast<TWinControl*>(child)) {
            out.push_back(w);
            CollectTabOrder(w, out);
        } else if (auto* g = dynamic_cast<TGraphicControl*>(child); g != nullptr && g->TabStop()) {
            out.push_back(g);
        }
    }
}

} // namespace

bool CanTabTo(const TControl* control)
{
    if (auto* w = dynamic_cast<const TWinControl*>(control))
        return w->TabStop() && w->Widget() != nullptr && w->CanFocus();
    return control->Visible() && control->Enabled() && control->Parent() != nullptr && control->Parent()->CanFocus();
}

TControl* CurrentFocus(TWinControl* form)
{
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || focus->window() != form->Widget())
        return nullptr;
    TWinControl* control = TWinControl::FromWidget(focus);
    if (control == nullptr)
        return nullptr;
    if (TControl* drawn = FocusedDrawnChild(control); drawn != nullptr && HostOf(control) == focus)
        return drawn;
    return control == form ? nullptr : control;
}

namespace {
// Focus marks show once the keyboard is in use and go with the next click, as the old
// platform hid its focus rectangles from those who work with the mouse.
bool keyboardCues = false;
} // namespace

void SetKeyboardCues(bool value)
{
    if (value == keyboardCues)
        return;
    keyboardCues = value;
    if (QWidget* focus = QApplication::focusWidget())
        focus->update();
}

bool KeyboardCues()
{
    return keyboardCues;
}

void HostFocusChanged(TWinControl* control, QFocusEvent* event)
{
    if (FocusedDrawnChild(control) == nullptr) {
        if (keyboardCues)
            control->ClientWidget()->update(); // the panel's own mark
        return;
    }
    RepaintMark(control);
    if (event->gotFocus()) {
        const Qt::FocusReason reason = event->reason();
        // Focus given by code or by a click goes to the window control itself; coming back
        // from a window, a menu or the menu bar it returns to the drawn control it left.
        if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason && reason != Qt::ActiveWindowFocusReason
            && reason != Qt::PopupFocusReason && reason != Qt::MenuBarFocusReason)
            DrawnFocus().erase(control);
        else
            AnnounceDrawnFocus(control);
    }
}

TControl* FocusedDrawnChild(const TWinControl* parent)
{
    const auto it = DrawnFocus().find(parent);
    return it != DrawnFocus().end() ? it->second : nullptr;
}

bool SelectNextTabStop(TWinControl* form, bool forward)
{
    std::vector<TControl*> order;
    CollectTabOrder(form, order);
    const int n = static_cast<int>(order.size());
    if (n == 0)
        return false;
    const auto at = std::find(order.begin(), order.end(), CurrentFocus(form));
    // From nowhere the first step lands on the first (or last) control.
    int pos = at != order.end() ? static_cast<int>(at - order.begin()) : (forward ? n - 1 : 0);
    for (int k = 0; k < n; ++k) {
        pos = forward ? (pos + 1) % n : (pos + n - 1) % n;
        TControl* target = order[pos];
        if (!CanTabTo(target))
            continue;
        if (auto* w = dynamic_cast<TWinControl*>(target))
            w->Widget()->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        else
            SetDrawnFocus(target);
        return true;
    }
    return false;
}

void PaintDrawnFocus(TWinControl* parent, QImage* surface, TPoint origin, const TRect& clip)
{
    TControl* drawn = FocusedDrawnChild(parent);
    QWidget* host = HostOf(parent);
    if (host == nullptr || !host->hasFocus() || !keyboardCues)
        return;
    QRect r;
    if (drawn != nullptr) {
        if (!drawn->Visible())
            return;
        r = MarkRect(drawn);
    } else if (!IsFormClient(host) && !parent->IsTopLevel()) {
        // A panel that holds the focus itself (the option panel as its popup opens) is framed
        // inside its edges.
        r = QRect(0, 0, parent->ClientWidth(), parent->ClientHeight());
    } else {
        return;
    }
    QPainter painter(surface);
    painter.translate(origin.X, origin.Y);
    painter.setClipRect(QRect(clip.Left, clip.Top, clip.Width(), clip.Height()));
    const QColor colour = host->palette().color(QPalette::Active, QPalette::Highlight);
    painter.fillRect(QRect(r.left(), r.top(), r.width(), kMarkWidth), colour);
    painter.fillRect(QRect(r.left(), r.bottom() - kMarkWidth + 1, r.width(), kMarkWidth), colour);
    painter.fillRect(QRect(r.left(), r.top(), kMarkWidth, r.height()), colour);
    painter.fillRect(QRect(r.right() - kMarkWidth + 1, r.top(), kMarkWidth, r.height()), colour);
}

void DrawnFocusGone(TControl* control)
{
    auto& focus = DrawnFocus();
    focus.erase(control);
    for (auto it = focus.begin(); it != focus.end();)
        it = it->second == control ? focus.erase(it) : std::next(it);
}
