/*
 * Draws two controls that have no window of their own: a geometric figure, and a label whose
 * marked letter, pressed with Alt, moves the focus to another control. The figure repaints when
 * its kind, pen or brush changes, and works out its outline afresh at each paint. The label reads
 * its caption in two forms, raw to find the mark and stripped to show and measure the text. Its
 * shortcut belongs to the parent's window, so the parent needs a widget before SetFocusControl is
 * called.
 */
#include "extctrls.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include <algorithm>
#include <cctype>

#include "messages.h"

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
    // With a 65 by 65 control and a pen 3 wide, l is 1 and w is 63, so the right edge passed on is
    // 64. A clear pen takes no room and the figure fills the bounds.
    int l = pw / 2, t = pw / 2;
    int w = FWidth - pw + 1, h = FHeight - pw + 1;
    if (pw == 0)
        w = FWidth, h = FHeight;
    // A square or a circle: the smaller side, centred in the bounds.
    if (FShape == stSquare || FShape == stRoundSquare || FShape == stCircle) {
        const int side = std::min(w, h);
        // For w 100 and h 60 the side is 60 and l moves right by 20.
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

namespace {

// Where the letter after the first single '&' is, npos when there is none ("&&" is an '&').
std::size_t AccelIndex(const std::string& caption)
{
    // The index returned is that of the '&' itself, so callers add 1 to reach the letter. In
    // "A&&B&C" the pair is skipped and the result is 4. A '&' at the very end marks nothing.
    for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != '&')
            continue;
        if (caption[i + 1] != '&')
            return i;
        ++i;
    }
    return std::string::npos;
}

// The text as shown: each '&' that marks a letter left out, "&&" shown as one '&'.
std::string WithoutMarks(const std::string& caption)
{
    std::string shown;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        // Skipping the '&' and adding what follows handles both cases: "A&&B&C" becomes "A&BC". A
        // '&' at the end is kept.
        if (caption[i] == '&' && i + 1 < caption.size())
            ++i;
        shown += caption[i];
    }
    return shown;
}

} // namespace

TFocusLabel::TFocusLabel(TComponent* AOwner) : TLabel(AOwner) {}

TFocusLabel::~TFocusLabel()
{
    // The window owns the shortcut too, and its handler uses this label, so it must not outlive
    // the label.
    delete FShortcut;
}

std::string TFocusLabel::ShownCaption() const
{
    return WithoutMarks(Caption());
}

void TFocusLabel::SetFocusControl(TWinControl* control)
{
    FFocusControl = control;
    // The old shortcut goes first, so repeated calls never leave two on the same letter, and a
    // null control just removes it.
    delete FShortcut;
    FShortcut = nullptr;
    SetAccessibleName(ShownCaption());
    const std::size_t at = AccelIndex(Caption());
    QWidget* window = Parent() != nullptr && Parent()->Widget() != nullptr ? Parent()->Widget()->window() : nullptr;
    if (control == nullptr || at == std::string::npos || window == nullptr)
        return;
    // The cast keeps toupper defined for bytes above 127, which may be negative as char.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(Caption()[at + 1])));
    FShortcut = new QShortcut(QKeySequence(QString("Alt+") + QChar(letter)), window);
    FShortcut->setContext(Qt::WindowShortcut);
    QObject::connect(FShortcut, &QShortcut::activated, [this] {
        CallGuarded([this] {
            if (FFocusControl != nullptr && FFocusControl->CanFocus())
                FFocusControl->SetFocus();
        });
    });
    Invalidate();
}

void TFocusLabel::Paint()
{
    TCanvas* canvas = Canvas();
    if (!Transparent()) {
        canvas->Brush()->SetColor(Color());
        canvas->Brush()->SetStyle(bsSolid);
        canvas->FillRect(Rect(0, 0, FWidth, FHeight));
    }
    canvas->Font()->Assign(Font());
    const std::string shown = ShownCaption();
    canvas->TextRect(Rect(0, 0, FWidth, FHeight), shown, TCanvas::dtLeft);
    // The letter Alt takes, underlined.
    const std::size_t at = AccelIndex(Caption());
    if (at == std::string::npos)
        return;
    // Measured as shown, so a "&&" before the mark counts as one '&'. The font has to be set on
    // the canvas by now, or the widths would not fit the text.
    const std::string before = WithoutMarks(Caption().substr(0, at));
    const int x = canvas->TextWidth(before);
    const int w = canvas->TextWidth(Caption().substr(at + 1, 1));
    // Kept inside a low label: text 15 high puts the line at 13, but in a label 10 high it lies at
    // 9.
    const int y = std::min(FHeight - 1, canvas->TextHeight(shown) - 2);
    canvas->Pen()->SetColor(Font()->Color());
    canvas->Pen()->SetStyle(psSolid);
    canvas->Pen()->SetWidth(1);
    canvas->MoveTo(x, y);
    canvas->LineTo(x + w, y);
}
