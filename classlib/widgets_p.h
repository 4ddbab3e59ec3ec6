// Qt widgets behind the class library's windowed controls; classlib sources only.
#pragma once

#include <QWidget>

#include "control.h"

class TWinControl;
class TControl;
class TForm;

// The dynamic property that ties a QWidget to its TWinControl.
inline constexpr const char* kControlProperty = "tcontrol";
// On an unseen label that names a control which the toolkit names by its label (a combo box):
// the control, whose accessible name the label then reads.
inline constexpr const char* kNameLabelProperty = "tnamelabel";

// Focus moved to `control` inside `form`: runs the exit and enter notifications of the
// controls between the old and the new focus.
void FocusMovedTo(TForm* form, TWinControl* control);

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
