// TShape: a drawn figure (a lamp, a mark, a frame) in the pen and brush given, the old
// library's shape control. It takes no input and no focus; whatever it stands for is said in
// words beside it, a shape never carries meaning by its colour alone.
#pragma once

#include <memory>
#include <string>

#include "control.h"
#include "graphics.h"
#include "stdctrls.h"

class QShortcut;

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

class TShape : public TGraphicControl {
public:
    explicit TShape(TComponent* AOwner);
    ~TShape() override;
    std::string ClassName() const override { return "TShape"; }

    TShapeType Shape() const { return FShape; }
    void SetShape(TShapeType value);
    // The outline and the filling. A change repaints the shape; setting what it already has
    // paints nothing.
    TPen* Pen() const { return FPen.get(); }
    TBrush* Brush() const { return FBrush.get(); }

protected:
    void Paint() override;

private:
    void StyleChanged(TObject* sender);
    TShapeType FShape = stRectangle;
    std::unique_ptr<TPen> FPen;
    std::unique_ptr<TBrush> FBrush;
};

// TFocusLabel: a label that names a control without a caption of its own (a combo box, say)
// and takes its keyboard letter for it, as the old library's label with a FocusControl did:
// "&Span:" shows "Span:" with the S underlined, and Alt+S puts the focus on the control.
class TFocusLabel : public TLabel {
public:
    explicit TFocusLabel(TComponent* AOwner);
    ~TFocusLabel() override;
    std::string ClassName() const override { return "TFocusLabel"; }
    TWinControl* FocusControl() const { return FFocusControl; }
    // Set once the label has its parent and caption.
    void SetFocusControl(TWinControl* control);
    // The caption as shown and heard: without the '&'.
    std::string ShownCaption() const;

protected:
    void Paint() override;

private:
    TWinControl* FFocusControl = nullptr;
    QShortcut* FShortcut = nullptr;
};
