/*
 * Builds the old library's controls on Qt widgets: bounds, alignment, inherited fonts and colours,
 * focus and painting. A TWinControl owns a QWidget and a list of children, while a windowless
 * TGraphicControl is drawn by its parent. Parents push size, font and colour down to their
 * children, and the flags FAnchoring and FSettingFont tell such changes from the control's own. A
 * paint enters at PaintWindow, which chooses the image to draw on, and goes on in PaintInto, which
 * paints the control and then its windowless children. Hooks carry changes to other units, which
 * assign them.
 */
#include "control.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "control_qt.h"
#include "graphics_qt.h"

// ---- enumeration names -----------------------------------------------------------------

const std::vector<std::string>& AlignNames()
{
    // The Align property casts the position in this list to TAlign, so the order here has to match
    // that enumeration.
    static const std::vector<std::string> names{"alNone",  "alTop",    "alBottom", "alLeft",
                                                "alRight", "alClient", "alCustom"};
    return names;
}

const std::vector<std::string>& AnchorNames()
{
    // The position is a bit number: AsSet turns akBottom into 1 << 3, and SetAnchors takes that
    // mask as it is, so the order has to match the ak* flags.
    static const std::vector<std::string> names{"akLeft", "akTop", "akRight", "akBottom"};
    return names;
}

const std::vector<std::string>& BevelNames()
{
    static const std::vector<std::string> names{"bvNone", "bvLowered", "bvRaised", "bvSpace"};
    return names;
}

const std::vector<std::string>& BorderStyleNames()
{
    static const std::vector<std::string> names{"bsNone",   "bsSingle",     "bsSizeable",
                                                "bsDialog", "bsToolWindow", "bsSizeToolWin"};
    return names;
}

const std::vector<std::string>& ScrollStyleNames()
{
    static const std::vector<std::string> names{"ssNone", "ssHorizontal", "ssVertical", "ssBoth"};
    return names;
}

const std::vector<std::string>& AlignmentNames()
{
    static const std::vector<std::string> names{"taLeftJustify", "taRightJustify", "taCenter"};
    return names;
}

// ---- TControl --------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TComponent(AOwner), FFont(std::make_unique<TFont>())
{
    FFont->OnChange = [this](TObject*) {
        // A font change that FollowParentFont did not make gives the control a font of its own,
        // which ends ParentFont. Without the flag, the first font taken over from the parent would
        // already cut the link.
        if (!FSettingFont)
            FParentFont = false;
        FontChanged();
    };
}

TControl::~TControl()
{
    // By now the derived parts are destroyed, so a hook may use the pointer to recognise the
    // control but can reach no more than its TControl members. The parent is still set at this
    // point.
    if (ControlHooks().ControlDestroyed)
        ControlHooks().ControlDestroyed(this);
    if (AccessibilityHooks().ControlGone)
        AccessibilityHooks().ControlGone(this);
    DrawnFocusGone(this);
    // To the dynamic_casts in RemoveControl the object is now a plain TControl, so it is handled
    // as windowless and its old area is repainted. A TWinControl has deleted its widget before
    // this.
    if (FParent != nullptr)
        FParent->RemoveControl(this);
}

void TControl::DefineProperties()
{
    TComponent::DefineProperties();
    RegisterIntProperty("Left", [this](int v) { SetLeft(v); });
    RegisterIntProperty("Top", [this](int v) { SetTop(v); });
    RegisterIntProperty("Width", [this](int v) { SetWidth(v); });
    RegisterIntProperty("Height", [this](int v) { SetHeight(v); });
    RegisterBoolProperty("Visible", [this](bool v) { SetVisible(v); });
    RegisterBoolProperty("Enabled", [this](bool v) { SetEnabled(v); });
    RegisterEnumProperty("Align", AlignNames(), [this](int v) { SetAlign(static_cast<TAlign>(v)); });
    RegisterSetProperty("Anchors", AnchorNames(), [this](unsigned v) { SetAnchors(v); });
    RegisterColorProperty("Color", [this](TColor c) { SetColor(c); });
    RegisterBoolProperty("ParentColor", [this](bool v) { SetParentColor(v); });
    RegisterBoolProperty("ParentFont", [this](bool v) { SetParentFont(v); });
    RegisterStringProperty("Caption", [this](const std::string& v) { SetCaption(v); });
    RegisterStringProperty("Font.Name", [this](const std::string& v) { FFont->SetName(v); });
    RegisterIntProperty("Font.Height", [this](int v) { FFont->SetHeight(v); });
    RegisterIntProperty("Font.Size", [this](int v) { FFont->SetSize(v); });
    RegisterColorProperty("Font.Color", [this](TColor c) { FFont->SetColor(c); });
    RegisterSetProperty("Font.Style", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"},
                        [this](unsigned v) { FFont->SetStyle(v); });
    // An integer is taken as the charset itself; any other kind, such as an identifier, sets 1
    // without being read.
    RegisterProperty("Font.Charset", [this](const TPropValue& v) {
        FFont->SetCharset(v.kind == TPropValue::Kind::Integer ? v.AsInteger() : 1);
    });
    RegisterIntProperty("Constraints.MinWidth", [this](int v) { FConstraints.MinWidth = v; });
    RegisterIntProperty("Constraints.MinHeight", [this](int v) { FConstraints.MinHeight = v; });
    RegisterIntProperty("Constraints.MaxWidth", [this](int v) { FConstraints.MaxWidth = v; });
    RegisterIntProperty("Constraints.MaxHeight", [this](int v) { FConstraints.MaxHeight = v; });
    // Accepted without effect: the entry lets FindProperty succeed for layouts that store the
    // property, and the value must still be True or False.
    RegisterBoolProperty("ParentShowHint", [](bool) {});
    RegisterBoolProperty("ShowHint", [](bool) {});
    RegisterEvent("OnClick", OnClick);
    RegisterEvent("OnDblClick", OnDblClick);
    RegisterEvent("OnMouseDown", OnMouseDown);
    RegisterEvent("OnMouseUp", OnMouseUp);
    RegisterEvent("OnMouseMove", OnMouseMove);
}

void TControl::RegisterColorProperty(const std::string& name, std::function<void(TColor)> setter)
{
    // A number or a cl* identifier.
    RegisterProperty(name, [setter](const TPropValue& v) {
        // Any kind other than Integer or Ident raises in AsIdent, so the setter runs with a
        // resolved colour or not at all.
        TColor c = 0;
        if (v.kind == TPropValue::Kind::Integer)
            c = v.AsInteger();
        else if (!IdentToColor(v.AsIdent(), c))
            throw EPropertyError("unknown colour " + v.text);
        setter(c);
    });
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    // Anchoring can ask for a negative size. A control at 40 that keeps 20 free at the right of a
    // parent shrunk to 50 gets 50 - 20 - 40 = -10, which becomes 0.
    if (width < 0)
        width = 0;
    if (height < 0)
        height = 0;
    // Layout calls come back here through BoundsChanged and AlignControls; returning when nothing
    // changed is what lets that chain end.
    if (left == FLeft && top == FTop && width == FWidth && height == FHeight)
        return;
    bool resized = width != FWidth || height != FHeight;
    TRect old = BoundsRect();
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    BoundsChanged();
    // A move made by the parent's layout keeps the old rules. Measuring again after each parent
    // resize would let rounding and sizes cut to 0 build up, and the control would not return to
    // its place.
    if (!FAnchoring)
        UpdateAnchorRules();
    if (FParent != nullptr && FParent->FWidget != nullptr && dynamic_cast<TWinControl*>(this) == nullptr) {
        // A windowless control repaints both where it was and where it is now.
        QWidget* w = FParent->ClientWidget();
        w->update(old.Left, old.Top, old.Width(), old.Height());
        w->update(FLeft, FTop, FWidth, FHeight);
    }
    // A new size of an aligned control shifts its neighbours. During AlignControls the flag is
    // set, which stops the layout from starting again inside itself.
    if (resized && FParent != nullptr && FAlign != alNone && !FAnchoring)
        FParent->AlignControls();
}

TPoint TControl::ClientToScreen(TPoint p) const
{
    TPoint result = p;
    const TControl* c = this;
    // Windowless levels add their position until a level with a widget supplies the screen origin.
    // Point (1, 2) in a windowless control at (10, 20) becomes (11, 22), and with the parent's
    // client area at (300, 200) on screen the result is (311, 222).
    while (c != nullptr) {
        if (const TWinControl* wc = dynamic_cast<const TWinControl*>(c); wc != nullptr && wc->Widget() != nullptr) {
            QPoint g = wc->ClientWidget()->mapToGlobal(QPoint(0, 0));
            return TPoint{result.X + g.x(), result.Y + g.y()};
        }
        result.X += c->FLeft;
        result.Y += c->FTop;
        c = c->FParent;
    }
    return result;
}

void TControl::SetParent(TWinControl* value)
{
    if (value == FParent)
        return;
    if (value == this)
        throw EComponentError("A control cannot have itself as its parent");
    // A control may stand in one FControls list at a time, since ~TWinControl deletes whatever its
    // list holds.
    if (FParent != nullptr)
        FParent->RemoveControl(this);
    if (value != nullptr)
        value->InsertControl(this);
}

void TControl::SetParentComponent(TComponent* value)
{
    // Nested in something that is not a TWinControl, the control keeps the parent it has.
    if (auto* wc = dynamic_cast<TWinControl*>(value))
        SetParent(wc);
}

void TControl::SetVisible(bool value)
{
    if (value == FVisible)
        return;
    FVisible = value;
    VisibleChanged();
    NotifyAccessibleStateChanged();
    if (FParent != nullptr && dynamic_cast<TWinControl*>(this) == nullptr)
        Invalidate();
    // AlignControls passes over hidden controls, so hiding an aligned one gives its space to the
    // others and showing it takes the space back.
    if (FParent != nullptr && FAlign != alNone)
        FParent->AlignControls();
    if (ControlHooks().VisibilityChanged)
        ControlHooks().VisibilityChanged();
}

bool TControl::Showing() const
{
    // One hidden ancestor is enough for false. The topmost control must also be a top-level one,
    // so a control in a tree not yet placed in a form is not showing even if Visible is true.
    for (const TControl* c = this; c != nullptr; c = c->FParent) {
        if (!c->FVisible)
            return false;
        if (c->FParent == nullptr)
            return c->IsTopLevel();
    }
    return false;
}

void TControl::SetEnabled(bool value)
{
    if (value == FEnabled)
        return;
    FEnabled = value;
    Invalidate();
}

void TControl::SetAlign(TAlign value)
{
    if (value == FAlign)
        return;
    FAlign = value;
    if (FParent != nullptr)
        FParent->AlignControls();
}

void TControl::SetAnchors(TAnchors value)
{
    if (value == FAnchors)
        return;
    FAnchors = value;
    UpdateAnchorRules();
}

void TControl::UpdateAnchorRules()
{
    // With no parent there is nothing to measure against, and AnchorToParent leaves the control
    // alone until the rules are taken again.
    if (FParent == nullptr || FAnchoring) {
        FAnchorRulesValid = false;
        return;
    }
    int pw = FParent->ClientWidth();
    int ph = FParent->ClientHeight();
    FOriginalParentSize = TPoint{pw, ph};
    // Kept are the distances to the parent's right and bottom edges and the control's centre. At
    // Left 70 and Width 20 in a parent 100 wide, the distance is 10 and the centre 80.
    FAnchorFar = TPoint{pw - (FLeft + FWidth), ph - (FTop + FHeight)};
    FAnchorOrigin = TPoint{FLeft + FWidth / 2, FTop + FHeight / 2};
    FAnchorRulesValid = true;
}

void TControl::AnchorToParent(int parentWidth, int parentHeight)
{
    // Aligned controls get their place from AlignControls, so anchors do not apply to them.
    if (!FAnchorRulesValid || FAlign != alNone)
        return;
    int l = FLeft, t = FTop, w = FWidth, h = FHeight;
    // With Left 70, Width 20 and a parent grown from 100 to 150: both anchors give a width of 150
    // - 10 - 70 = 70; akRight alone gives Left 150 - 10 - 20 = 120; neither scales the centre to
    // 80 * 150 / 100 = 120, so Left is 110. With akLeft alone nothing changes.
    if ((FAnchors & akLeft) && (FAnchors & akRight))
        w = parentWidth - FAnchorFar.X - l;
    else if (FAnchors & akRight)
        l = parentWidth - FAnchorFar.X - w;
    else if (!(FAnchors & akLeft) && FOriginalParentSize.X > 0)
        l = static_cast<int>(std::nearbyint(static_cast<double>(FAnchorOrigin.X) * parentWidth / FOriginalParentSize.X))
            - w / 2;
    if ((FAnchors & akTop) && (FAnchors & akBottom))
        h = parentHeight - FAnchorFar.Y - t;
    else if (FAnchors & akBottom)
        t = parentHeight - FAnchorFar.Y - h;
    else if (!(FAnchors & akTop) && FOriginalParentSize.Y > 0)
        t = static_cast<int>(
                std::nearbyint(static_cast<double>(FAnchorOrigin.Y) * parentHeight / FOriginalParentSize.Y))
            - h / 2;
    FAnchoring = true;
    SetBounds(l, t, w, h);
    FAnchoring = false;
}

bool TControl::FollowParentColor()
{
    if (!FParentColor || FParent == nullptr)
        return false;
    // Written to the field directly, because SetColor would end ParentColor. The caller learns
    // from the result whether it has to run ColorChanged.
    FColor = FParent->Color();
    return true;
}

void TControl::FollowParentFont()
{
    if (!FParentFont || FParent == nullptr)
        return;
    // Not a font of the control's own: it stays the parent's.
    FSettingFont = true;
    FFont->Assign(FParent->Font());
    FSettingFont = false;
}

void TControl::SetColor(TColor value)
{
    // The same colour still counts as a change while ParentColor holds: setting it explicitly
    // stops the control from following its parent.
    if (value == FColor && !FParentColor)
        return;
    FColor = value;
    FParentColor = false;
    ColorChanged();
}

void TControl::SetParentColor(bool value)
{
    FParentColor = value;
    if (FollowParentColor())
        ColorChanged();
}

void TControl::ColorChanged()
{
    Invalidate();
}

void TControl::SetParentFont(bool value)
{
    FParentFont = value;
    FollowParentFont();
}

void TControl::FontChanged()
{
    Invalidate();
    // The space the text needs depends on the font, so an auto-sized control is measured again.
    AdjustSize();
}

void TControl::SetCaption(const std::string& value)
{
    if (value == FCaption)
        return;
    FCaption = value;
    TextChanged();
    AdjustSize();
    Invalidate();
    // The caption serves as the accessible name until one is set explicitly, so with an explicit
    // name a new caption changes nothing for a screen reader.
    if (FAccessibleName.empty())
        AccessibleNameChanged(this);
}

std::string TControl::AccessibleName() const
{
    return FAccessibleName.empty() ? AccessibleText(FCaption) : FAccessibleName;
}

void TControl::SetAccessibleName(const std::string& value)
{
    if (value == FAccessibleName)
        return;
    FAccessibleName = value;
    AccessibleNameChanged(this);
}

void TControl::NotifyAccessibleStateChanged()
{
    AccessibleStateChanged(this);
}

// ---- hooks of the units above ----------------------------------------------------------

TControlHooks& ControlHooks()
{
    // A hook is empty until a unit assigns it, which is why the callers here test it first.
    static TControlHooks hooks;
    return hooks;
}

TAccessibilityHooks& AccessibilityHooks()
{
    static TAccessibilityHooks hooks;
    return hooks;
}

void AccessibleStateChanged(TControl* control)
{
    if (AccessibilityHooks().StateChanged)
        AccessibilityHooks().StateChanged(control);
}

void AccessibleAnnounce(const std::string& text)
{
    if (AccessibilityHooks().Announce)
        AccessibilityHooks().Announce(text);
}

void AccessibleValueChanged(TControl* control, const std::string& value)
{
    if (AccessibilityHooks().ValueChanged)
        AccessibilityHooks().ValueChanged(control, value);
}

void AccessibleNameChanged(TControl* control)
{
    if (AccessibilityHooks().NameChanged)
        AccessibilityHooks().NameChanged(control);
}

std::string AccessibleText(const std::string& caption)
{
    const std::string text = StripHotkey(caption);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // A carriage return with its line feed counts as one break: "a\r\nb" becomes "a b",
            // while two line feeds in a row give two spaces.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += ' ';
            continue;
        }
        out += text[i];
    }
    return out;
}

void TControl::SetAutoSize(bool value)
{
    if (value == FAutoSize)
        return;
    FAutoSize = value;
    AdjustSize();
}

bool TControl::CanAutoSize(int&, int&)
{
    return true;
}

void TControl::AdjustSize()
{
    // During loading nothing is measured, so bounds set from the layout are not replaced halfway
    // through by a size computed from a partly set control.
    if (!FAutoSize || IsLoading())
        return;
    int w = FWidth, h = FHeight;
    // CanAutoSize gets the current size and may change it, or return false to keep the bounds. The
    // base version changes nothing, so SetBounds then returns at once.
    if (CanAutoSize(w, h))
        SetBounds(FLeft, FTop, w, h);
}

void TControl::Invalidate()
{
    if (FParent == nullptr || FParent->Widget() == nullptr)
        return;
    // The bounds are already in the parent's client coordinates, so they name the area to repaint
    // directly. The call schedules a paint; Update is what forces it to happen at once.
    FParent->ClientWidget()->update(FLeft, FTop, FWidth, FHeight);
}

void TControl::Update()
{
    if (FParent != nullptr)
        FParent->Update();
}

void TControl::Repaint()
{
    Invalidate();
    Update();
}

void TControl::BringToFront()
{
    if (FParent == nullptr)
        return;
    // The end of the list is the front: PaintInto draws from first to last and ControlAtPos
    // searches from the last. Aligned controls are also placed in list order, so moving one can
    // change the next layout.
    auto& list = FParent->FControls;
    auto it = std::find(list.begin(), list.end(), this);
    if (it == list.end() || it + 1 == list.end())
        return;
    list.erase(it);
    list.push_back(this);
    Invalidate();
}

void TControl::SendToBack()
{
    if (FParent == nullptr)
        return;
    auto& list = FParent->FControls;
    auto it = std::find(list.begin(), list.end(), this);
    if (it == list.end() || it == list.begin())
        return;
    list.erase(it);
    list.insert(list.begin(), this);
    Invalidate();
}

LRESULT TControl::Perform(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The message is handled before Perform returns, with no queue in between, so Result already
    // holds what the handler stored.
    TMessage m{msg, wParam, lParam, 0};
    Dispatch(m);
    return m.Result;
}

void TControl::Dispatch(TMessage& message)
{
    DefaultHandler(message);
}

void TControl::DefaultHandler(TMessage& message)
{
    // Each level passes the notice up with itself in lParam, so a control hears which of its
    // direct children the pointer entered or left, however deep the notice began.
    if ((message.Msg == CM_MOUSEENTER || message.Msg == CM_MOUSELEAVE) && FParent != nullptr)
        FParent->Perform(message.Msg, 0, reinterpret_cast<LPARAM>(this));
}

void TControl::Click()
{
    if (OnClick)
        OnClick(this);
}

void TControl::MouseDown(TMouseButton button, int x, int y)
{
    if (OnMouseDown)
        OnMouseDown(this, button, x, y);
}

void TControl::MouseUp(TMouseButton button, int x, int y)
{
    if (OnMouseUp)
        OnMouseUp(this, button, x, y);
}

void TControl::MouseMove(int x, int y)
{
    if (OnMouseMove)
        OnMouseMove(this, x, y);
}

// ---- TGraphicControl -------------------------------------------------------------------

TGraphicControl::TGraphicControl(TComponent* AOwner) : TControl(AOwner), FCanvas(std::make_unique<TCanvas>()) {}

TGraphicControl::~TGraphicControl() = default;

void TGraphicControl::PaintOn(QImage* image)
{
    // With the parent's origin at (0, 0) and the control's bounds as clip, the control appears in
    // the image at its Left and Top, not in the corner.
    PaintOn(image, TPoint{0, 0}, Rect(FLeft, FTop, FLeft + FWidth, FTop + FHeight));
}

namespace {
// The part of the widget that its ancestors do not cut off, in its own coordinates: all
// that a paint of it can reach.
QRect ReachableRect(const QWidget* w)
{
    QRect r = w->rect();
    QPoint origin(0, 0);
    for (const QWidget* c = w; !c->isWindow() && c->parentWidget() != nullptr; c = c->parentWidget()) {
        // `origin` is the widget's place in the ancestor being tested, so shifting that ancestor's
        // rectangle back by it gives the widget's own coordinates. A widget 200 wide at x = -50 in
        // a parent 100 wide keeps columns 50 to 149.
        origin += c->pos();
        r &= c->parentWidget()->rect().translated(-origin);
    }
    return r;
}
} // namespace

void TGraphicControl::PaintOn(QImage* image, TPoint parentOrigin, const TRect& parentClip)
{
    // The clip in this control's own coordinates: its bounds cut by the parent's paint area.
    TRect clip;
    if (!IntersectRect(&clip, BoundsRect(), parentClip))
        return;
    TRect reach = BoundsRect();
    if (FParent != nullptr && FParent->Widget() != nullptr) {
        const QRect r = ReachableRect(FParent->ClientWidget());
        IntersectRect(&reach, reach, Rect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height()));
    }
    TRect covered;
    // True when the clip holds everything of the control that can be seen at all. With 30 of 100
    // columns cut off by an ancestor, a clip over the other 70 still counts as a whole paint.
    FWholePaint = IntersectRect(&covered, reach, clip) && covered == reach;
    // Moved to the control's own coordinates only now, as the comparison above needs `clip` and
    // `reach` both in the parent's.
    OffsetRect(&clip, -FLeft, -FTop);
    FCanvas->SetSurface(image, TPoint{parentOrigin.X + FLeft, parentOrigin.Y + FTop}, clip);
    FCanvas->Font()->Assign(FFont.get());
    Paint();
    // The image belongs to the paint in progress, so the canvas lets go of it before returning.
    FCanvas->ClearSurface();
}

bool TGraphicControl::Focused() const
{
    // A windowless control cannot hold Qt's focus itself: its parent's widget must have it, and
    // this must be the child marked as focused within that parent.
    return FParent != nullptr && FocusedDrawnChild(FParent) == this && FParent->Widget() != nullptr
        && FParent->ClientWidget()->hasFocus();
}

// ---- TWinControl -----------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner), FCanvas(std::make_unique<TCanvas>()) {}

void TWinControl::DefineProperties()
{
    TControl::DefineProperties();
    RegisterIntProperty("TabOrder", [this](int v) { SetTabOrder(v); });
    RegisterBoolProperty("TabStop", [this](bool v) { SetTabStop(v); });
    RegisterEvent("OnEnter", OnEnter);
    RegisterEvent("OnExit", OnExit);
}

TWinControl::~TWinControl()
{
    // Set here because ~TComponent would do it too late: RemoveControl reads the flag below and
    // then skips hiding and detaching the widgets of children about to be deleted.
    FComponentState |= csDestroying;
    // Children go first (they may be owned elsewhere), then what this control owns.
    while (!FControls.empty()) {
        TControl* child = FControls.back();
        // Clears the child's parent first, so its destructor does not call back into the list
        // being emptied.
        RemoveControl(child);
        delete child;
    }
    // Called here rather than left to ~TComponent, so that owned components are freed while this
    // object is still a TWinControl with its widget.
    DestroyComponents();
    if (FHandle != 0)
        DeallocateHWnd(FHandle);
    if (FWidget != nullptr) {
        // An invalid QVariant removes the property, so FromWidget cannot return this
        // half-destroyed control for events sent while the widget is being deleted.
        FWidget->setProperty(kControlProperty, QVariant());
        delete FWidget;
        FWidget = nullptr;
    }
}

void TWinControl::SetWidget(QWidget* widget)
{
    // The control owns the widget from here on and deletes it in its destructor. The fields are
    // copied into it at once, because bounds and font may have been set before it existed.
    FWidget = widget;
    FWidget->setProperty(kControlProperty, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(this)));
    FWidget->setMouseTracking(true);
    FWidget->setGeometry(FLeft, FTop, FWidth, FHeight);
    FWidget->setFont(ToQFont(*FFont));
    // A QWidget without a parent is a window of its own, so it stays hidden until InsertControl
    // places it in one.
    if (FParent == nullptr && !IsTopLevel())
        FWidget->hide();
}

void ApplyCursor(QWidget* widget, TCursor cursor)
{
    if (widget == nullptr)
        return;
    // Removing the widget's own cursor lets it show that of its parent widget again, which setting
    // an arrow would not do. Every cursor other than crDefault and crHandPoint becomes the arrow.
    if (cursor == crDefault) {
        if (widget->testAttribute(Qt::WA_SetCursor))
            widget->unsetCursor();
        return;
    }
    const Qt::CursorShape shape = cursor == crHandPoint ? Qt::PointingHandCursor : Qt::ArrowCursor;
    if (!widget->testAttribute(Qt::WA_SetCursor) || widget->cursor().shape() != shape)
        widget->setCursor(shape);
}

void TWinControl::SetCursor(TCursor value)
{
    TControl::SetCursor(value);
    ApplyCursor(ClientWidget(), value);
}

TWinControl* TWinControl::FromWidget(const QWidget* widget)
{
    // Climbs the parents, so a widget inside a control's own widget leads to that control. A null
    // widget, or one with no control above it, gives nullptr.
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        QVariant v = w->property(kControlProperty);
        if (v.isValid())
            return reinterpret_cast<TWinControl*>(v.value<quintptr>());
    }
    return nullptr;
}

void TWinControl::InsertControl(TControl* control)
{
    FControls.push_back(control);
    control->FParent = this;
    // The parent must be set before these two calls, as both read the font and colour through it.
    control->FollowParentFont();
    control->FollowParentColor();
    if (auto* wc = dynamic_cast<TWinControl*>(control); wc != nullptr && wc->FWidget != nullptr) {
        QWidget* w = wc->FWidget;
        bool visible = wc->FVisible;
        // setParent hides the widget, so its visibility is set again afterwards from the control's
        // own flag.
        w->setParent(ClientWidget());
        w->setGeometry(wc->FLeft, wc->FTop, wc->FWidth, wc->FHeight);
        w->setVisible(visible);
    } else if (FWidget != nullptr) {
        control->Invalidate();
    }
    // Measured once the control has its parent, so the distances refer to the client size at the
    // moment of insertion.
    control->UpdateAnchorRules();
    if (control->FAlign != alNone)
        AlignControls();
}

void TWinControl::RemoveControl(TControl* control)
{
    auto it = std::find(FControls.begin(), FControls.end(), control);
    if (it == FControls.end())
        return;
    // Has to come before FParent is cleared, because Invalidate finds the widget to repaint
    // through the parent.
    if (dynamic_cast<TWinControl*>(control) == nullptr)
        control->Invalidate();
    FControls.erase(it);
    control->FParent = nullptr;
    if (auto* wc = dynamic_cast<TWinControl*>(control);
        wc != nullptr && wc->FWidget != nullptr && !(ComponentState() & csDestroying)) {
        // Hidden before it loses its parent, since a widget without one would be a window of its
        // own.
        wc->FWidget->hide();
        wc->FWidget->setParent(nullptr);
    }
}

int TWinControl::IndexOfControl(const TControl* control) const
{
    auto it = std::find(FControls.begin(), FControls.end(), control);
    return it == FControls.end() ? -1 : static_cast<int>(it - FControls.begin());
}

TControl* TWinControl::ControlAtPos(TPoint p) const
{
    // Searched from the end, so the topmost of overlapping controls is found. Children with
    // widgets are left out, since Qt finds those by itself; disabled controls do count.
    for (auto it = FControls.rbegin(); it != FControls.rend(); ++it) {
        TControl* c = *it;
        if (dynamic_cast<TWinControl*>(c) != nullptr || !c->Visible())
            continue;
        if (PtInRect(c->BoundsRect(), p))
            return c;
    }
    return nullptr;
}

HWND TWinControl::Handle()
{
    // Allocated on the first request, so a control whose handle is not asked for never has one.
    // Messages sent to it go to Dispatch, as those given to Perform do.
    if (FHandle == 0)
        FHandle = AllocateHWnd([this](TMessage& m) { Dispatch(m); });
    return FHandle;
}

void TWinControl::SetFocus()
{
    if (FWidget == nullptr)
        return;
    QWidget* top = FWidget->window();
    TWinControl* form = FromWidget(top);
    // The window's widget may belong to a control that is not a form, such as one without a
    // parent; then no form is raised or told.
    if (form != nullptr && !form->IsTopLevel())
        form = nullptr;
    // Activates the window, restored if it was minimised.
    if (form != nullptr && top->isVisible())
        form->BringToFront();
    FWidget->setFocus(Qt::OtherFocusReason);
    // Some platforms only move the focus once the window is active; make sure the
    // enter notifications follow the request at once.
    if (form != nullptr)
        form->SetFocusedControl(this);
}

bool TWinControl::Focused() const
{
    return FWidget != nullptr && FWidget->hasFocus();
}

bool TWinControl::CanFocus() const
{
    return Showing() && FEnabled;
}

void TWinControl::SetTabOrder(int value)
{
    FTabOrder = value;
}

void TWinControl::SetTabStop(bool value)
{
    FTabStop = value;
    // Turning TabStop off takes the control out of the Tab order but still lets a click focus it.
    // Custom-painted controls keep the focus policy they have.
    if (FWidget != nullptr && !FCustomPainted)
        FWidget->setFocusPolicy(value ? Qt::StrongFocus : Qt::ClickFocus);
}

void TWinControl::DoEnter()
{
    if (OnEnter)
        OnEnter(this);
}

void TWinControl::DoExit()
{
    if (OnExit)
        OnExit(this);
}

void TWinControl::Invalidate()
{
    if (FWidget != nullptr)
        ClientWidget()->update();
}

void TWinControl::Update()
{
    // repaint() paints before it returns, whereas the update() in Invalidate waits for the event
    // loop.
    if (FWidget != nullptr && FWidget->isVisible())
        ClientWidget()->repaint();
}

void TWinControl::BringToFront()
{
    TControl::BringToFront();
    if (FWidget != nullptr)
        FWidget->raise();
}

void TWinControl::SendToBack()
{
    TControl::SendToBack();
    if (FWidget != nullptr)
        FWidget->lower();
}

void TWinControl::VisibleChanged()
{
    // Showing a widget that has neither a parent nor a form would open it as a separate window.
    // InsertControl applies FVisible later.
    if (FWidget != nullptr && (FParent != nullptr || IsTopLevel()))
        FWidget->setVisible(FVisible);
}

void TWinControl::SetEnabled(bool value)
{
    TControl::SetEnabled(value);
    if (FWidget != nullptr)
        FWidget->setEnabled(value);
}

void TWinControl::BoundsChanged()
{
    // Drawing on after moving in the middle of a paint would land at the old place.
    if (FPainting)
        FCanvas->ClearSurface();
    if (FWidget != nullptr) {
        QRect g(FLeft, FTop, FWidth, FHeight);
        if (FWidget->geometry() != g)
            FWidget->setGeometry(g);
    }
    // Runs after a mere move too; children whose bounds come out the same return early in
    // SetBounds.
    AlignControls();
}

void TWinControl::WidgetResized()
{
    if (FWidget == nullptr)
        return;
    QRect g = FWidget->geometry();
    // The sizes are equal when the resize came from BoundsChanged, which runs after the fields are
    // set. What remains is a resize from outside, such as the user dragging the window's edge.
    if (g.width() == FWidth && g.height() == FHeight)
        return;
    FWidth = g.width();
    FHeight = g.height();
    AlignControls();
}

void TWinControl::FontChanged()
{
    if (FWidget != nullptr)
        FWidget->setFont(ToQFont(*FFont));
    // Children with ParentFont take the new font over, and their own FontChanged hands it on, so
    // it travels down until a control has its own font.
    for (TControl* child : FControls)
        child->FollowParentFont();
    TControl::FontChanged();
}

void TWinControl::ColorChanged()
{
    // Each child that follows repeats this for its own children; a child with ParentColor off ends
    // the chain for everything below it.
    for (TControl* child : FControls)
        if (child->FollowParentColor())
            child->ColorChanged();
    Invalidate();
}

void TWinControl::AlignControls()
{
    int cw = ClientWidth();
    int ch = ClientHeight();
    TRect space = Rect(0, 0, cw, ch);
    auto place = [](TControl* c, int l, int t, int w, int h) {
        // The flag makes SetBounds keep the anchor rules and not call AlignControls again while
        // this loop runs.
        c->FAnchoring = true;
        c->SetBounds(l, t, w, h);
        c->FAnchoring = false;
    };
    // Each placed control takes its strip from what is left, kind by kind. In 200 x 100, an alTop
    // of height 20 fills the top, an alLeft of width 50 gets 50 x 80 below it, and alClient gets
    // the remaining 150 x 80. Several alClient controls share the same rectangle.
    for (TAlign kind : {alTop, alBottom, alLeft, alRight, alClient}) {
        for (TControl* c : FControls) {
            if (c->FAlign != kind || !c->FVisible)
                continue;
            switch (kind) {
            case alTop:
                place(c, space.Left, space.Top, space.Width(), c->FHeight);
                space.Top += c->FHeight;
                break;
            case alBottom:
                place(c, space.Left, space.Bottom - c->FHeight, space.Width(), c->FHeight);
                space.Bottom -= c->FHeight;
                break;
            case alLeft:
                place(c, space.Left, space.Top, c->FWidth, space.Height());
                space.Left += c->FWidth;
                break;
            case alRight:
                place(c, space.Right - c->FWidth, space.Top, c->FWidth, space.Height());
                space.Right -= c->FWidth;
                break;
            default: place(c, space.Left, space.Top, space.Width(), space.Height()); break;
            }
        }
    }
    // Anchored controls are placed against the whole client area, not the space the aligned ones
    // left over.
    for (TControl* c : FControls)
        if (c->FAlign == alNone)
            c->AnchorToParent(cw, ch);
}

void TWinControl::EraseBackground()
{
    // The brush keeps this colour afterwards, so Paint starts with it unless csOpaque skipped the
    // erasing.
    FCanvas->Brush()->SetColor(FColor);
    FCanvas->Brush()->SetStyle(bsSolid);
    FCanvas->FillRect(Rect(0, 0, ClientWidth(), ClientHeight()));
}

namespace {

// Where a paint of a window's widget draws.
struct PaintTarget {
    QImage* surface = nullptr; // the window's own backing image, when it can be drawn into
    TPoint offset{0, 0};       // the widget's place in that image, in layout pixels
    int scale = 1;             // device pixels per layout pixel that the canvas draws
    bool fractional = false;   // a half-step screen scale, drawn finer and averaged down
};

// Normally the widget is painted into the window's own backing image; draw straight into
// it (the backing image the old library kept per window) rather than into a copy that
// would double the memory of every window. On a scaled screen that image holds s x s
// device pixels per layout pixel and the canvas draws at that resolution. Grabs, unusual
// pixel formats and fractional scales get a copy at the next whole scale.
PaintTarget FindPaintTarget(QWidget* target)
{
    PaintTarget out;
    // During a paint Qt redirects a painter on the widget to the window's image. This one draws
    // nothing and only reveals that device and the transform; it ends with the function, before
    // PaintWindow opens its own painter on the widget.
    QPainter probe(target);
    QPaintEngine* engine = probe.paintEngine();
    QPaintDevice* device = engine != nullptr ? engine->paintDevice() : nullptr;
    QTransform transform = probe.deviceTransform();
    const qreal ratio = device != nullptr ? device->devicePixelRatio() : target->devicePixelRatio();
    auto whole = [](qreal v) { return std::abs(v - std::round(v)) < 1e-6; };
    // Ratios of 1 and 2 stay as they are and 1.25 becomes 2. A ratio of 1.5 also gives 2 here and
    // is raised to 3 below.
    out.scale = std::max(1, static_cast<int>(whole(ratio) ? std::round(ratio) : std::ceil(ratio)));
    // A half-step scale (1.5) is drawn twice as fine (3) and averaged down two to one:
    // every layout pixel then covers the same 1.5 screen pixels, and a one-pixel outline
    // is as thick on every side. A nearest-pixel shrink from 2 would drop every fourth
    // row and column, thinning some edges and not others.
    out.fractional = !whole(ratio);
    if (out.fractional && whole(2 * ratio))
        out.scale = static_cast<int>(std::round(2 * ratio));
    auto is = [](qreal v, qreal n) { return std::abs(v - n) < 1e-6; };
    // Drawing straight into the image needs an unrotated, unsheared transform whose scale is the
    // same whole number both ways, because the canvas is given just an offset and a scale.
    if (device != nullptr && device->devType() == QInternal::Image && transform.type() <= QTransform::TxScale
        && whole(ratio) && is(transform.m11(), out.scale) && is(transform.m22(), out.scale)) {
        auto* image = static_cast<QImage*>(device);
        // Both keep blue, green, red and a fourth byte per pixel; our windows are opaque,
        // so the window system ignores that byte in either.
        bool layout = image->format() == QImage::Format_RGB32 || image->format() == QImage::Format_ARGB32_Premultiplied;
        // The widget's place in the image, in layout pixels (whole ones at a whole scale).
        const qreal dx = transform.dx() / out.scale, dy = transform.dy() / out.scale;
        // The transform counts device pixels: an offset of 60 at scale 2 is 30 layout pixels,
        // while 61 gives 30.5, which no whole offset can express, so such a widget gets the copy.
        if (layout && whole(dx) && whole(dy)) {
            out.surface = image;
            out.offset = TPoint{static_cast<int>(std::lround(dx)), static_cast<int>(std::lround(dy))};
        }
    }
    return out;
}

} // namespace

void TWinControl::PaintWindow(const TRect& dirty)
{
    QWidget* target = ClientWidget();
    QSize size = target->size();
    if (size.isEmpty())
        return;
    ++MessageCounters().paints;
    const PaintTarget paint = FindPaintTarget(target);
    QImage* surface = paint.surface;
    const TPoint offset = paint.offset;
    const int scale = paint.scale;
    const bool fractional = paint.fractional;
    if (surface == nullptr) {
        // The private image is reused while size and scale stay the same. A widget of 100 x 40 on
        // a 1.5 screen has scale 3 and so needs 300 x 120 pixels.
        if (!FBacking || FBacking->size() != size * scale || FBacking->devicePixelRatio() != scale) {
            FBacking = std::make_unique<QImage>(size * scale, QImage::Format_RGB32);
            FBacking->setDevicePixelRatio(scale);
        }
        surface = FBacking.get();
    } else {
        // Once the window's own image can be used, the private copy is just memory, so it is
        // released.
        FBacking.reset();
    }
    // Only the part to be repainted is touched: whatever else lies in a shared backing image
    // (other widgets) stays as it is.
    TRect clip;
    if (!IntersectRect(&clip, dirty, Rect(0, 0, size.width(), size.height())))
        return;
    PaintInto(surface, offset, clip);
    if (surface == FBacking.get()) {
        QPainter painter(target);
        if (fractional)
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The image carries its scale as pixel ratio, so it is drawn at the widget's layout size;
        // with the smooth hint, a fractional screen gets averaged pixels.
        painter.drawImage(0, 0, *FBacking);
    }
}

void TWinControl::PaintInto(QImage* surface, TPoint offset, const TRect& clip, bool again)
{
    FCanvas->SetSurface(surface, offset, clip);
    FCanvas->Font()->Assign(FFont.get());
    // A csOpaque control is expected to fill its whole area in Paint, so erasing first would be
    // wasted work.
    if (!(FControlStyle & csOpaque))
        EraseBackground();
    // Remembered to notice a move made inside Paint; BoundsChanged then clears the canvas surface,
    // and the check below repairs the frame.
    const TRect placed = BoundsRect();
    FPainting = true;
    Paint();
    FPainting = false;
    FCanvas->ClearSurface();
    if (BoundsRect() != placed) {
        // The control moved itself while painting (the board image centres itself then), and
        // drew nothing after the move. Paint again where it stands now, windowless children
        // included, and the parent where it stood, so that no frame shows one without the
        // other. A shared backing image is laid out like the parent, so the new place is
        // known; a private one is not, and gets a repaint soon.
        if (FParent == nullptr || again || surface == FBacking.get()) {
            // `again` limits the repair to one round, so a control that moves at every paint
            // cannot recurse without end. The update is queued to run from the event loop, after
            // the present paint is over.
            QMetaObject::invokeMethod(ClientWidget(), qOverload<>(&QWidget::update), Qt::QueuedConnection);
            return;
        }
        // Taking the old position off the offset gives the parent's origin in the image: offset
        // (30, 40) and a control that stood at (10, 5) put it at (20, 35).
        const TPoint parentOrigin{offset.X - placed.Left, offset.Y - placed.Top};
        const TRect parentArea = Rect(0, 0, FParent->ClientWidth(), FParent->ClientHeight());
        TRect uncovered;
        // The parent is painted before the control, since the old and new places may overlap and
        // its background would otherwise cover the control.
        if (IntersectRect(&uncovered, placed, parentArea))
            FParent->PaintInto(surface, parentOrigin, uncovered, true);
        TRect now;
        if (IntersectRect(&now, BoundsRect(), parentArea)) {
            OffsetRect(&now, -FLeft, -FTop);
            PaintInto(surface, TPoint{parentOrigin.X + FLeft, parentOrigin.Y + FTop}, now, true);
        }
        // The nested call has already painted the windowless children at the new place.
        return;
    }
    // Windowless children in z-order, each on the same backing image at its own place.
    std::vector<TControl*> children = FControls;
    // Walks a copy, so a child whose painting changes FControls does not upset the loop; one no
    // longer in the list is passed over.
    for (TControl* c : children) {
        auto* gc = dynamic_cast<TGraphicControl*>(c);
        if (gc == nullptr || !gc->Visible() || IndexOfControl(gc) < 0)
            continue;
        CallGuarded([&] { gc->PaintOn(surface, offset, clip); });
    }
    // Comes last, so that the focus mark lies above all the windowless children.
    PaintDrawnFocus(this, surface, offset, clip);
}

// ---- TCustomControl, TCustomPanel ------------------------------------------------------

TCustomControl::TCustomControl(TComponent* AOwner) : TWinControl(AOwner)
{
    SetCustomPainted(true);
    SetWidget(new CustomWidget(this));
}

TCustomPanel::TCustomPanel(TComponent* AOwner) : TCustomControl(AOwner)
{
    FControlStyle |= csAcceptsControls;
    SetBounds(0, 0, 185, 41);
}

// Kept apart from DefineProperties, so a class derived from TCustomPanel publishes these only if
// it calls this, as TPanel does.
void TCustomPanel::RegisterPanelProperties()
{
    RegisterEnumProperty("BevelOuter", BevelNames(), [this](int v) { SetBevelOuter(static_cast<TBevelCut>(v)); });
    RegisterEnumProperty("BevelInner", BevelNames(), [this](int v) { SetBevelInner(static_cast<TBevelCut>(v)); });
    RegisterIntProperty("BevelWidth", [this](int v) { SetBevelWidth(v); });
    RegisterIntProperty("BorderWidth", [this](int v) { SetBorderWidth(v); });
    // The name must be a known border style, but the value is then dropped.
    RegisterEnumProperty("BorderStyle", BorderStyleNames(), [](int) {});
    RegisterBoolProperty("FullRepaint", [this](bool v) { SetFullRepaint(v); });
    RegisterBoolProperty("Ctl3D", [](bool) {});
    RegisterBoolProperty("ParentCtl3D", [](bool) {});
    RegisterBoolProperty("ParentBiDiMode", [](bool) {});
}

void TCustomPanel::SetBevelOuter(TBevelCut value)
{
    if (value == FBevelOuter)
        return;
    FBevelOuter = value;
    Invalidate();
}

void TCustomPanel::SetBevelInner(TBevelCut value)
{
    if (value == FBevelInner)
        return;
    FBevelInner = value;
    Invalidate();
}

void TCustomPanel::SetBevelWidth(int value)
{
    if (value == FBevelWidth)
        return;
    FBevelWidth = value;
    Invalidate();
}

void TCustomPanel::SetBorderWidth(int value)
{
    if (value == FBorderWidth)
        return;
    FBorderWidth = value;
    Invalidate();
}

void TCustomPanel::Paint()
{
    TCanvas* canvas = Canvas();
    TRect r = ClientRect();
    // Draws one bevel and shrinks `r` by its width, so what follows works on the inner area. From
    // 185 x 41, a bevel of 1 leaves (1, 1, 184, 40) and a BorderWidth of 2 then (3, 3, 182, 38).
    // bvNone and bvSpace draw nothing and take no room.
    auto frame = [&](TBevelCut cut) {
        if (cut == bvNone || cut == bvSpace)
            return;
        TColor topLeft = cut == bvRaised ? clWhite : clGray;
        TColor bottomRight = cut == bvRaised ? clGray : clWhite;
        for (int i = 0; i < FBevelWidth; ++i) {
            canvas->Brush()->SetColor(topLeft);
            // The top and left lines stop one pixel short, which leaves the top right and bottom
            // left corners to the other colour.
            canvas->FillRect(Rect(r.Left, r.Top, r.Right - 1, r.Top + 1));
            canvas->FillRect(Rect(r.Left, r.Top, r.Left + 1, r.Bottom - 1));
            canvas->Brush()->SetColor(bottomRight);
            canvas->FillRect(Rect(r.Left, r.Bottom - 1, r.Right, r.Bottom));
            canvas->FillRect(Rect(r.Right - 1, r.Top, r.Right, r.Bottom));
            r = Rect(r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1);
        }
    };
    canvas->Brush()->SetStyle(bsSolid);
    frame(FBevelOuter);
    r = Rect(r.Left + FBorderWidth, r.Top + FBorderWidth, r.Right - FBorderWidth, r.Bottom - FBorderWidth);
    frame(FBevelInner);
    if (!FCaption.empty()) {
        canvas->Font()->Assign(FFont.get());
        canvas->TextRect(r, FCaption, TCanvas::dtCenter | TCanvas::dtVCenter);
    }
}

TPanel::TPanel(TComponent* AOwner) : TCustomPanel(AOwner) {}

void TPanel::DefineProperties()
{
    TCustomPanel::DefineProperties();
    RegisterPanelProperties();
}

// ---- pointer ---------------------------------------------------------------------------

namespace {
bool cursorOverridden = false;
TPoint cursorOverride;
} // namespace

void SetCursorPosForTesting(TPoint p)
{
    cursorOverridden = true;
    cursorOverride = p;
}

void ClearCursorPosForTesting()
{
    cursorOverridden = false;
}

void GetCursorPos(TPoint* point)
{
    // A position set by a test holds until it is cleared, so the real pointer cannot disturb the
    // result.
    if (cursorOverridden) {
        *point = cursorOverride;
        return;
    }
    QPoint p = QCursor::pos();
    point->X = p.x();
    point->Y = p.y();
}

TControl* FindControlAtScreenPos(TPoint p)
{
    QWidget* w = QApplication::widgetAt(QPoint(p.X, p.Y));
    TWinControl* wc = TWinControl::FromWidget(w);
    if (wc == nullptr || wc->Widget() == nullptr)
        return nullptr;
    // A point on a form's menu bar belongs to the form, not to its client area.
    QPoint local = wc->ClientWidget()->mapFromGlobal(QPoint(p.X, p.Y));
    if (!wc->ClientWidget()->rect().contains(local))
        return wc;
    // Qt knows only widgets, so a windowless control under the pointer has to be looked up in the
    // control that draws it; if there is none, the point belongs to that control itself.
    if (TControl* child = wc->ControlAtPos(TPoint{local.x(), local.y()}))
        return child;
    return wc;
}
