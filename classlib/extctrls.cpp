#include "extctrls.h"

#include <algorithm>

TShape::TShape(TComponent* AOwner)
    : TGraphicControl(AOwner), FPen(std::make_unique<TPen>()), FBrush(std::make_unique<TBrush>())
{
    FControlStyle = 0; // no clicks, no caption: a figure, not a control to use
    SetBounds(0, 0, 65, 65);
    FPen->OnChange = [this](TObject* s) { StyleChanged(s); };
    FBrush->OnChange = [this](TObject* s) { StyleChanged(s); };
}

TShape::~TShape() = default;

void TShape::SetShape(TShapeType value)
{
    if (value == FShape)
        return;
    FShape = value;
    Invalidate();
}

void TShape::StyleChanged(TObject*)
{
    Invalidate();
}

void TShape::Paint()
{
    TCanvas* canvas = Canvas();
    canvas->Pen()->Assign(FPen.get());
    canvas->Brush()->Assign(FBrush.get());
    // The outline lies inside the bounds: half the pen's width in from each edge.
    const int pw = FPen->Style() == psClear ? 0 : std::max(1, FPen->Width());
    int l = pw / 2, t = pw / 2;
    int w = FWidth - pw + 1, h = FHeight - pw + 1;
    if (pw == 0)
        w = FWidth, h = FHeight;
    // A square or a circle: the smaller side, centred in the bounds.
    if (FShape == stSquare || FShape == stRoundSquare || FShape == stCircle) {
        const int side = std::min(w, h);
        l += (w - side) / 2;
        t += (h - side) / 2;
        w = h = side;
    }
    switch (FShape) {
    case stRectangle:
    case stSquare: canvas->Rectangle(l, t, l + w, t + h); break;
    case stRoundRect:
    case stRoundSquare: {
        const int corner = std::min(w, h) / 4;
        canvas->RoundRect(l, t, l + w, t + h, corner, corner);
        break;
    }
    case stEllipse:
    case stCircle: canvas->Ellipse(l, t, l + w, t + h); break;
    }
}
