// Controls: TControl (bounds, parent, visibility, messages, clicks), TGraphicControl
// (windowless, painted on its parent's backing image), TWinControl (a window that holds
// child controls), TCustomControl and TCustomPanel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component.h"
#include "graphics.h"
#include "messages.h"

class QWidget;
class QImage;
class TWinControl;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient, alCustom };
enum TAnchorKind : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
using TBorderStyle = TFormBorderStyle;
enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
enum TMouseButton { mbLeft, mbRight, mbMiddle };
// The pointer's shape over a control, by the old library's numbers.
enum TCursor : int { crDefault = 0, crArrow = -2, crHandPoint = -21 };

// What assistive technology (a screen reader, a magnifier) is told a control is. arDefault
// leaves it to the class library: a label, a picture, a panel or the toolkit's own control.
enum TAccessibleRole { arDefault, arLabel, arImage, arPanel, arPushButton, arToggleButton };
// States a control reports beyond visibility, enabling and focus, which the library knows.
enum TAccessibleStateFlag : unsigned { asCheckable = 1, asChecked = 2, asPressed = 4 };
// The one action a listener can invoke on a control; it does what a click does.
enum TAccessibleAction { aaNone, aaPress, aaToggle };

enum TControlStyleFlag : unsigned {
    csAcceptsControls = 1u << 0,
    csOpaque = 1u << 1,
    csReplicatable = 1u << 2,
    csSetCaption = 1u << 3,
    csClickEvents = 1u << 4,
};
using TControlStyle = unsigned;

using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, int X, int Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, int X, int Y)>;

// Names used by layouts for the enumerations above.
const std::vector<std::string>& AlignNames();
const std::vector<std::string>& AnchorNames();
const std::vector<std::string>& BevelNames();
const std::vector<std::string>& BorderStyleNames();
const std::vector<std::string>& ScrollStyleNames();
const std::vector<std::string>& AlignmentNames();

class TSizeConstraints {
public:
    int MinWidth = 0;
    int MinHeight = 0;
    int MaxWidth = 0;
    int MaxHeight = 0;
};

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;
    std::string ClassName() const override { return "TControl"; }

    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetLeft(int value) { SetBounds(value, FTop, FWidth, FHeight); }
    void SetTop(int value) { SetBounds(FLeft, value, FWidth, FHeight); }
    void SetWidth(int value) { SetBounds(FLeft, FTop, value, FHeight); }
    void SetHeight(int value) { SetBounds(FLeft, FTop, FWidth, value); }
    virtual void SetBounds(int left, int top, int width, int height);
    TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
    virtual int ClientWidth() const { return FWidth; }
    virtual int ClientHeight() const { return FHeight; }
    TRect ClientRect() const { return Rect(0, 0, ClientWidth(), ClientHeight()); }
    TPoint ClientToScreen(TPoint p) const;

    TWinControl* Parent() const { return FParent; }
    virtual void SetParent(TWinControl* value);
    void SetParentComponent(TComponent* value) override;

    bool Visible() const { return FVisible; }
    virtual void SetVisible(bool value);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible and every parent visible (and the window shown).
    bool Showing() const;
    // A top-level window (a form): the control that has no parent and is a window of its own.
    virtual bool IsTopLevel() const { return false; }
    bool Enabled() const { return FEnabled; }
    virtual void SetEnabled(bool value);

    TAlign Align() const { return FAlign; }
    void SetAlign(TAlign value);
    TAnchors Anchors() const { return FAnchors; }
    void SetAnchors(TAnchors value);
    TSizeConstraints& Constraints() { return FConstraints; }

    TColor Color() const { return FColor; }
    void SetColor(TColor value);
    bool ParentColor() const { return FParentColor; }
    void SetParentColor(bool value);
    TFont* Font() const { return FFont.get(); }
    bool ParentFont() const { return FParentFont; }
    void SetParentFont(bool value);

    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& value);
    bool AutoSize() const { return FAutoSize; }
    virtual void SetAutoSize(bool value);

    // The pointer's shape while it is over the control (drawn controls included).
    TCursor Cursor() const { return FCursor; }
    virtual void SetCursor(TCursor value) { FCursor = value; }

    TControlStyle ControlStyle() const { return FControlStyle; }
    void SetControlStyle(TControlStyle value) { FControlStyle = value; }
    bool IsLoading() const { return (ComponentState() & csLoading) != 0; }

    // Repaint soon / now.
    virtual void Invalidate();
    virtual void Update();
    void Repaint();
    virtual void BringToFront();
    virtual void SendToBack();

    // Synchronous message to this control's handlers.
    LRESULT Perform(UINT msg, WPARAM wParam, LPARAM lParam);
    // Message handlers: derived classes handle their numbers and pass the rest on.
    virtual void Dispatch(TMessage& message);

    // A completed left click (press and release inside the control). Fires OnClick.
    virtual void Click();
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;

    // Called by the class library's input handling.
    virtual void MouseDown(TMouseButton button, int x, int y);
    virtual void MouseUp(TMouseButton button, int x, int y);
    virtual void MouseMove(int x, int y);

    // How the control presents itself to assistive technology (accessible.h). Drawn controls
    // have no window that the toolkit could describe, so they say it here.
    virtual TAccessibleRole AccessibleRole() const { return arDefault; }
    // The name set for the control, else its caption without access-key ampersands.
    virtual std::string AccessibleName() const;
    void SetAccessibleName(const std::string& value);
    virtual std::string AccessibleDescription() const { return FAccessibleDescription; }
    void SetAccessibleDescription(const std::string& value) { FAccessibleDescription = value; }
    // TAccessibleStateFlag bits.
    virtual unsigned AccessibleState() const { return 0; }
    virtual TAccessibleAction AccessibleAction() const { return aaNone; }
    // A listener invoked the action: by default what a click does.
    virtual void DoAccessibleAction() { Click(); }
    // Call whenever AccessibleState (or visibility) may have changed; listeners hear what did.
    void NotifyAccessibleStateChanged();

protected:
    // Default handling of messages that no class took: pointer notifications go to the
    // parent with LParam naming this control.
    virtual void DefaultHandler(TMessage& message);
    virtual void BoundsChanged() {}
    virtual void VisibleChanged() {}
    virtual void FontChanged();
    virtual void ColorChanged();
    virtual void TextChanged() {}
    // Proposed size when auto-sizing; return false to refuse.
    virtual bool CanAutoSize(int& newWidth, int& newHeight);
    void AdjustSize();
    void DefineProperties() override;
    void RegisterColorProperty(const std::string& name, std::function<void(TColor)> setter);
    // Anchors: remember the distances that the control keeps when its parent resizes.
    void UpdateAnchorRules();
    void AnchorToParent(int parentWidth, int parentHeight);

    int FLeft = 0;
    int FTop = 0;
    int FWidth = 0;
    int FHeight = 0;
    TWinControl* FParent = nullptr;
    bool FVisible = true;
    bool FEnabled = true;
    TAlign FAlign = alNone;
    TAnchors FAnchors = akLeft | akTop;
    TSizeConstraints FConstraints;
    TColor FColor = clBtnFace;
    bool FParentColor = false;
    std::unique_ptr<TFont> FFont;
    bool FParentFont = true;
    std::string FCaption;
    bool FAutoSize = false;
    TControlStyle FControlStyle = csClickEvents | csSetCaption;
    bool FAnchoring = false; // bounds set by the anchor or align machinery
    TCursor FCursor = crDefault;

private:
    friend class TWinControl;
    std::string FAccessibleName;
    std::string FAccessibleDescription;
    TPoint FAnchorOrigin; // left/top, right/bottom distances or centre, per anchor kind
    TPoint FAnchorFar;
    TPoint FOriginalParentSize;
    bool FAnchorRulesValid = false;
    bool FSettingFont = false;

    // With ParentFont / ParentColor, take the parent's font / colour (the colour: true when it
    // did, and the caller repaints).
    void FollowParentFont();
    bool FollowParentColor();
};

class TGraphicControl : public TControl {
public:
    explicit TGraphicControl(TComponent* AOwner);
    ~TGraphicControl() override;
    std::string ClassName() const override { return "TGraphicControl"; }
    // Draws on the parent's backing image at this control's place, clipped to its bounds.
    TCanvas* Canvas() const { return FCanvas.get(); }
    // Called by the parent's paint, with the canvas pointed at the parent's backing image.
    void PaintOn(QImage* image);
    // The same on a parent's image whose client origin lies at `parentOrigin`, touching only
    // `parentClip` (parent client coordinates).
    void PaintOn(QImage* image, TPoint parentOrigin, const TRect& parentClip);
    // Tab reaches the control too (its parent window holds the focus for it; InstallKeyboard).
    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool value) { FTabStop = value; }
    // The keyboard focus is on this control.
    bool Focused() const;

protected:
    virtual void Paint() {}
    // During Paint: this paint covers all of the control that can be painted, so the canvas
    // holds what lies under all of it (a paint of an exposed part holds only that part).
    bool PaintCoversControl() const { return FWholePaint; }
    std::unique_ptr<TCanvas> FCanvas;
    bool FTabStop = false;

private:
    bool FWholePaint = false;
};

class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* AOwner);
    ~TWinControl() override;
    std::string ClassName() const override { return "TWinControl"; }

    int ControlCount() const { return static_cast<int>(FControls.size()); }
    TControl* Controls(int index) const { return FControls.at(index); }
    int IndexOfControl(const TControl* control) const;
    // The windowless child under the client point, topmost first; nullptr when none.
    TControl* ControlAtPos(TPoint p) const;

    // The window handle: messages sent or posted to it reach Dispatch.
    HWND Handle();
    bool HandleAllocated() const { return FHandle != 0; }

    void SetFocus();
    bool Focused() const;
    virtual bool CanFocus() const;
    // On a top-level window: the focus moved to `control` (nullptr: to the window itself) inside
    // it. The window runs the exit and enter notifications of the controls in between.
    virtual void SetFocusedControl(TWinControl* control) { (void)control; }
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;
    int TabOrder() const { return FTabOrder; }
    void SetTabOrder(int value);
    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool value);

    void Invalidate() override;
    void Update() override;
    void SetCursor(TCursor value) override;
    void BringToFront() override;
    void SendToBack() override;
    void SetEnabled(bool value) override;

    // The Qt side; classlib only.
    QWidget* Widget() const { return FWidget; }
    // Where children live and client coordinates start (the same widget except for forms).
    virtual QWidget* ClientWidget() const { return FWidget; }
    static TWinControl* FromWidget(const QWidget* widget);
    // Paints the part `dirty` (client coordinates) of the window; classlib only.
    void PaintWindow(const TRect& dirty);
    // Re-applies align and anchors of the children after a client size change.
    void AlignControls();
    // Called by the widget when the window system changed its geometry.
    virtual void WidgetResized();
    virtual void DoEnter();
    virtual void DoExit();

protected:
    // Windowed controls that draw themselves (panels, the board image) paint here on
    // Canvas(), which covers the backing image. Standard controls draw through Qt.
    virtual void Paint() {}
    TCanvas* Canvas() const { return FCanvas.get(); }
    // Sets the Qt widget (once, from the constructor of the concrete class).
    void SetWidget(QWidget* widget);
    void BoundsChanged() override;
    void FontChanged() override;
    void ColorChanged() override;
    void VisibleChanged() override;
    // The background fill before Paint, unless the control is opaque.
    virtual void EraseBackground();
    void DefineProperties() override;
    bool CustomPainted() const { return FCustomPainted; }
    void SetCustomPainted(bool value) { FCustomPainted = value; }

private:
    friend class TControl;
    void InsertControl(TControl* control);
    void RemoveControl(TControl* control);
    // Paints `clip` (client coordinates) of the window and its windowless children on
    // `surface`, the client origin at `offset`; `again` when painting after a move.
    void PaintInto(QImage* surface, TPoint offset, const TRect& clip, bool again = false);

    std::vector<TControl*> FControls;
    QWidget* FWidget = nullptr;
    std::unique_ptr<QImage> FBacking;
    std::unique_ptr<TCanvas> FCanvas;
    HWND FHandle = 0;
    bool FCustomPainted = false;
    bool FPainting = false;

protected:
    int FTabOrder = -1;
    bool FTabStop = false;
};

// A windowed control that paints itself.
class TCustomControl : public TWinControl {
public:
    explicit TCustomControl(TComponent* AOwner);
    std::string ClassName() const override { return "TCustomControl"; }
    using TWinControl::Canvas;
};

class TCustomPanel : public TCustomControl {
public:
    explicit TCustomPanel(TComponent* AOwner);
    std::string ClassName() const override { return "TCustomPanel"; }

    TBevelCut BevelOuter() const { return FBevelOuter; }
    void SetBevelOuter(TBevelCut value);
    TBevelCut BevelInner() const { return FBevelInner; }
    void SetBevelInner(TBevelCut value);
    int BevelWidth() const { return FBevelWidth; }
    void SetBevelWidth(int value);
    int BorderWidth() const { return FBorderWidth; }
    void SetBorderWidth(int value);
    TAlignment Alignment() const { return FAlignment; }
    bool FullRepaint() const { return FFullRepaint; }
    void SetFullRepaint(bool value) { FFullRepaint = value; }

protected:
    void Paint() override;
    void RegisterPanelProperties();

    TBevelCut FBevelOuter = bvRaised;
    TBevelCut FBevelInner = bvNone;
    int FBevelWidth = 1;
    int FBorderWidth = 0;
    TAlignment FAlignment = taCenter;
    bool FFullRepaint = true;
};

// The plain panel of layouts.
class TPanel : public TCustomPanel {
public:
    explicit TPanel(TComponent* AOwner);
    std::string ClassName() const override { return "TPanel"; }

protected:
    void DefineProperties() override;
};

// What the units above the controls learn of them. A unit that must know installs its handler
// once (the application object for the control under the pointer, accessible.h for assistive
// technology); an empty hook is skipped.
struct TControlHooks {
    // The control is being destroyed.
    std::function<void(TControl*)> ControlDestroyed;
    // A control was shown or hidden: the control under the pointer may have changed.
    std::function<void()> VisibilityChanged;
};
TControlHooks& ControlHooks();

struct TAccessibilityHooks {
    std::function<void(TControl*)> StateChanged;
    std::function<void(TControl*)> NameChanged;
    std::function<void(TControl*, const std::string&)> ValueChanged;
    std::function<void(const std::string&)> Announce;
    std::function<void(TControl*)> ControlGone;
    // The drawn control `drawn` has the keyboard focus now.
    std::function<void(TControl*)> DrawnFocusShown;
};
TAccessibilityHooks& AccessibilityHooks();

// Notifications to assistive technology, passed on to the hooks above; components call
// TControl's methods instead.
void AccessibleStateChanged(TControl* control);
// Says `text` through the control that has the focus now (a menu that opens, say).
void AccessibleAnnounce(const std::string& text);
// A windowed control now shows `value`, set by the program: when another control of the
// window has the focus, a listener hears what changed through it.
void AccessibleValueChanged(TControl* control, const std::string& value);
void AccessibleNameChanged(TControl* control);

// "&Baud && Rate\r\nX" -> "Baud & Rate X": access-key ampersands removed, line breaks as blanks.
std::string AccessibleText(const std::string& caption);

// Keyboard focus of drawn controls: a drawn control with TabStop takes the focus in the old
// library's tab order; its parent window holds the toolkit's focus for it and draws the mark.
// The drawn child of `parent` that takes the keys while `parent`'s window has the focus.
TControl* FocusedDrawnChild(const TWinControl* parent);
// Tab (forward) or Shift+Tab from the focus in `form`, in the old library's order: windowed
// controls by TabOrder, each followed by its own children, then the parent's drawn tab stops.
// False when no control can take the focus.
bool SelectNextTabStop(TWinControl* form, bool forward);

// The pointer position in screen coordinates.
void GetCursorPos(TPoint* point);
// Tests: make GetCursorPos report `p` instead of the real pointer, until cleared.
void SetCursorPosForTesting(TPoint p);
void ClearCursorPosForTesting();
// The control that the pointer is over (windowless ones included); nullptr when none.
TControl* FindControlAtScreenPos(TPoint p);
