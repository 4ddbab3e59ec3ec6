// The control unit's Qt side: the widgets behind windowed controls and the keyboard focus of
// drawn ones. Private to the class library (classlib sources only).
#pragma once

#include <QWidget>

#include <vector>

#include "control.h"

class QFocusEvent;

// The dynamic property that ties a QWidget to its TWinControl.
inline constexpr const char* kControlProperty = "tcontrol";
// On an unseen label that names a control which the toolkit names by its label (a combo box):
// the control, whose accessible name the label then reads.
inline constexpr const char* kNameLabelProperty = "tnamelabel";

// The control whose own widget `w` is (a form's client area counts as the form's); nullptr for
// widgets inside a control (the combo box's list, a scroll bar) and for foreign widgets.
inline TWinControl* ControlOf(const QWidget* w)
{
    const QVariant v = w->property(kControlProperty);
    return v.isValid() ? reinterpret_cast<TWinControl*>(v.value<quintptr>()) : nullptr;
}

// A form's client area carries the form like the form's window, its parent.
inline bool IsFormClient(const QWidget* w)
{
    const TWinControl* c = ControlOf(w);
    return c != nullptr && w->parentWidget() != nullptr && ControlOf(w->parentWidget()) == c;
}

// The widget that a drawn control of `parent` paints on.
inline QWidget* HostOf(const TWinControl* parent)
{
    return parent != nullptr && parent->Widget() != nullptr ? parent->ClientWidget() : nullptr;
}

// The children of `parent` as the eye reads them: rows from top to bottom, left to right
// within a row (the order of the tab stops and of what a screen reader reads).
std::vector<TControl*> ChildControlsInReadingOrder(const TWinControl* parent);

// Where the focus of the top-level window `form` is: a windowed control, a drawn one, or
// nothing of ours.
TControl* CurrentFocus(TWinControl* form);
// The control can take the focus by Tab now.
bool CanTabTo(const TControl* control);
// Focus marks show once the keyboard is in use and go with the next click.
bool KeyboardCues();
void SetKeyboardCues(bool value);
// The window `control` (which holds the focus for its drawn children) got or lost the focus.
void HostFocusChanged(TWinControl* control, QFocusEvent* event);
// Paints the focus mark of `parent`'s focused drawn child onto the parent's surface.
void PaintDrawnFocus(TWinControl* parent, QImage* surface, TPoint origin, const TRect& clip);
// The control goes: it is nobody's focused drawn child any more.
void DrawnFocusGone(TControl* control);

// Shows `cursor` over `widget` (crDefault: the widget's parent's).
void ApplyCursor(QWidget* widget, TCursor cursor);

// A widget that paints through its control's backing image and routes pointer input to
// the windowless child under the pointer.
class CustomWidget : public QWidget {
public:
    explicit CustomWidget(TWinControl* owner, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

    TWinControl* FOwner;
    TControl* FPressed = nullptr;
};
