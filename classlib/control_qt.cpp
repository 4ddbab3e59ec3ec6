// The widget of the windowed controls that paint themselves (panels, forms' client areas, the
// board image): it paints through its control's backing image and hands pointer input to the
// windowless child under the pointer.
#include "control_qt.h"

#include <QMouseEvent>
#include <QPaintEvent>

CustomWidget::CustomWidget(TWinControl* owner, QWidget* parent) : QWidget(parent), FOwner(owner)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setMouseTracking(true);
    // A click on a panel or on a drawn control leaves the focus where it is, as in the old
    // library; Tab reaches drawn controls through the program's keys (InstallKeyboard).
    setFocusPolicy(Qt::NoFocus);
}

void CustomWidget::paintEvent(QPaintEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    // Rectangle by rectangle: painting the bounding box of a ragged region would also cover
    // child windows that are not repainted this time.
    for (const QRect& r : event->region())
        CallGuarded([&] { owner->PaintWindow(Bounds(r.x(), r.y(), r.width(), r.height())); });
}

void CustomWidget::resizeEvent(QResizeEvent*)
{
    if (FOwner != nullptr && FOwner->Widget() == this)
        CallGuarded([&] { FOwner->WidgetResized(); });
}

namespace {
TMouseButton ToButton(Qt::MouseButton b)
{
    return b == Qt::RightButton ? mbRight : (b == Qt::MiddleButton ? mbMiddle : mbLeft);
}

// The control that receives input at a point of the control's client widget.
TControl* InputTarget(TWinControl* owner, QPoint p, TPoint* local)
{
    TControl* child = owner->ControlAtPos(TPoint{p.x(), p.y()});
    if (child != nullptr && child->Enabled()) {
        *local = TPoint{p.x() - child->Left(), p.y() - child->Top()};
        return child;
    }
    *local = TPoint{p.x(), p.y()};
    return owner;
}

bool IsLiveTarget(TWinControl* owner, TControl* c)
{
    return c == owner || owner->IndexOfControl(c) >= 0;
}
} // namespace

void CustomWidget::mousePressEvent(QMouseEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    FPressed = event->button() == Qt::LeftButton ? target : nullptr;
    CallGuarded([&] { target->MouseDown(ToButton(event->button()), local.X, local.Y); });
}

void CustomWidget::mouseReleaseEvent(QMouseEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    TControl* pressed = FPressed;
    FPressed = nullptr;
    CallGuarded([&] {
        target->MouseUp(ToButton(event->button()), local.X, local.Y);
        if (event->button() == Qt::LeftButton && pressed == target && IsLiveTarget(owner, target))
            target->Click();
    });
}

void CustomWidget::mouseMoveEvent(QMouseEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    // A drawn control has no window of its own to carry its pointer shape: ours shows it.
    ApplyCursor(this, target->Cursor() != crDefault ? target->Cursor() : owner->Cursor());
    CallGuarded([&] { target->MouseMove(local.X, local.Y); });
}

void CustomWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    // The second press of a double click is a double click and a press, and its release
    // clicks nothing: a double click is one click and one double click, as in the old library.
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    FPressed = nullptr;
    CallGuarded([&] {
        if (target->OnDblClick)
            target->OnDblClick(target);
        if (IsLiveTarget(owner, target))
            target->MouseDown(mbLeft, local.X, local.Y);
    });
}
