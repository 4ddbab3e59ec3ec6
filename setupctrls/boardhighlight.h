// TBoardHighlight: a glowing ring over one configurable spot of the board photograph, with
// its popup window (TPopupForm) and its entry in the main menu.
//
// Highlights on the same board image with the same Title and HighlightType are linked: they
// light up, pin and go dark together, and one popup window and one menu entry serve them all.
#pragma once

#include <memory>
#include <string>

#include "control.h"
#include "forms.h"
#include "graphics.h"

class TBitmap;
class TBoardHighlight;
class TButton;
class TMainMenu;
class TMenuItem;
class TRadioPanel;
class TStatusBar;

enum THighlightType { htOptions, htSettings, htCalibration };

// "&Baud Multiplier" -> "BaudMultiplier": an identifier made of the ASCII letters, digits and
// underscores of `s` (empty when `s` holds no ASCII letter or underscore).
std::string TitleToIdent(std::string s);
// Blends the elliptic ring inscribed in (0, 0)-(MaxX, MaxY) into the 32-bit pixels of
// `bitmap`, in place; MaxX and MaxY count the bitmap's own (device) pixels. Pixels outside the
// ellipse stay as they are. Sizes below 1 draw nothing, and pixels beyond the bitmap are never
// touched.
void PaintRing(TBitmap* bitmap, int MaxX, int MaxY, float Intensity, TColor Color, bool Bright);

// The small window that shows a highlight's option panel, its explanation and the
// Previous / Next / Done buttons. Created by the highlight, hidden (never freed) on close.
class TPopupForm : public TForm {
public:
    explicit TPopupForm(TComponent* AOwner);
    std::string ClassName() const override { return "TPopupForm"; }
    void Dispatch(TMessage& message) override;

    TStatusBar* PopupStatus = nullptr;
    // The highlight that created the window; activation is reported to it.
    TBoardHighlight* FHighlight = nullptr;
    // The pointer came from the circle into the window: close when it leaves the window.
    bool FCloseOnLeave = false;
    void SetCloseOnLeave(bool value);
    // Escape closes the window as its close box does.
    bool CancelKey() override;

    // The pointer left `circle` (screen coordinates) towards the window, which stays open while
    // the pointer keeps coming and closes once it stops, turns away or goes elsewhere: a hand
    // on a touchpad crosses the gap as surely as a quick one.
    void AwaitPointer(const TRect& circle);
    bool AwaitingPointer() const { return FTravelling; }

    // The placing rule's offset from the board (the panel's layout place against the board's),
    // and where the window was last put by that rule: a window found elsewhere has been moved
    // by the user and keeps the user's place.
    TPoint FPlaceOffset{0, 0};
    TPoint FPlacedAt{0, 0};
    bool FPlaced = false;

protected:
    void WMActivate(TMessage& message) override;
    void CMMouseLeave(TMessage& message);
    // Keeps the window on the screen once its real frame is known.
    void FrameChanged() override;

private:
    void WatchPointer();
    void WatchTravel();
    // The window's bounds at the last look of the pointer watch.
    TRect FWatchedBounds;
    // The pointer's way from the circle: the circle it left, how near the window it has come
    // and when it last came nearer.
    bool FTravelling = false;
    TRect FTravelFrom;
    long long FTravelMovedAt = 0;
    int FTravelNearest = 0;
};

class TBoardHighlight : public TGraphicControl {
public:
    explicit TBoardHighlight(TComponent* AOwner);
    ~TBoardHighlight() override;
    std::string ClassName() const override { return "TBoardHighlight"; }

    bool CreatePopup() const { return FCreatePopup; }
    void SetCreatePopup(bool value) { FCreatePopup = value; }
    THighlightType HighlightType() const { return FHighlightType; }
    void SetHighlightType(THighlightType value);
    TRadioPanel* RadioPanel() const { return FRadioPanel; }
    void SetRadioPanel(TRadioPanel* value);
    // Sets the panel without any check (synchronising a linked highlight).
    void AssignRadioPanel(TRadioPanel* value) { FRadioPanel = value; }
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& value);

    // Pointer notifications; WParam 1 marks one relayed from a linked highlight.
    void CMMouseEnter(TMessage& message);
    void CMMouseLeave(TMessage& message);
    void Dispatch(TMessage& message) override;
    // The inherited click (OnClick), then Pin.
    void Click() override;

    // A listener meets a push button named by the title and described by its kind, pressed
    // while the popup of its group is held open; pressing it does what a click does.
    TAccessibleRole AccessibleRole() const override { return arPushButton; }
    std::string AccessibleName() const override;
    std::string AccessibleDescription() const override;
    unsigned AccessibleState() const override;
    TAccessibleAction AccessibleAction() const override { return aaPress; }
    void DoAccessibleAction() override;

    void Pin();
    void PinAndFocus();
    // The pointer has come from the circle into the popup: pinned until it leaves the popup.
    void EnterPopup();
    // Called by the popup window when it is activated or deactivated.
    void SetPopupActive(bool value);
    void ApplyPopupActive(bool value, bool relay);
    void ClearHover();

    // The popup window.
    void ShowPopup();
    void PopupClose(TObject* Sender, TCloseAction& Action);
    void DoneButtonClick(TObject* Sender);

    // The menu entry.
    void AddMenuEntry();
    void SetMenuChecked(bool value);
    void MenuClick(TObject* Sender);
    void PreviousButtonClick(TObject* Sender);
    void NextButtonClick(TObject* Sender);

    // State, read by tests and by the popup window.
    bool Hover() const { return FHover; }
    bool Pinned() const { return FPinned; }
    bool PopupActive() const { return FPopupActive; }
    bool Initialized() const { return FInitialized; }
    TPopupForm* Popup() const { return FPopup; }
    TMainMenu* Menu() const { return FMenu; }
    const std::string& PopupCaption() const { return FPopupCaption; }
    const std::string& NamePrefix() const { return FNamePrefix; }
    float IdleIntensity() const { return FIdleIntensity; }
    float HoverIntensity() const { return FHoverIntensity; }
    float ActiveIntensity() const { return FActiveIntensity; }
    TColor RingColor() const { return FRingColor; }
    TBitmap* IdleImage() const { return FIdleImage.get(); }
    TBitmap* ActiveImage() const { return FActiveImage.get(); }
    TBitmap* HoverImage() const { return FHoverImage.get(); }

    // The three ring images over the background now under the control. Paint runs it with
    // the canvas on the parent's backing image; public for the benchmark.
    void BuildImages();

protected:
    void DefineProperties() override;
    void Paint() override;

private:
    void FirstPaintSetup();
    // Calls `fn` for every linked highlight (itself included), bottom of the z-order first.
    template <class Fn>
    void ForEachLinked(Fn fn);
    bool IsLinkedTo(const TControl* control) const;
    // The steps of SetRadioPanel: a highlight that is not linked to this one already shows
    // `value` (said in a box at design time), and at design time the offer to give linked
    // highlights the same panel.
    bool PanelTakenByUnlinked(TRadioPanel* value) const;
    void OfferPanelToLinked(TRadioPanel* value);
    TMenuItem* CreateMenuEntry(TComponent* owner);
    // This highlight's entry: the first item titled like it in a menu-bar menu of its type.
    bool FindMenuEntry(TMenuItem*& menu, int& index) const;
    void StepEntry(int direction);
    // The steps of ShowPopup. A popup made before is shown again, placed anew unless the
    // user has moved it.
    void ShowPopupAgain();
    // A linked highlight has made the group's popup already.
    bool LinkedPopupExists() const;
    TPopupForm* NewPopupForm();
    // Moves the option panel into the popup and sizes the window around it; returns the
    // memo's height and sets `layoutPlace` to where the layout put the panel.
    int TakePanelIn(TPopupForm* popup, TPoint& layoutPlace);
    // Caption, smallest size, tag and placement style of a new popup.
    void SetUpPopupFrame(TPopupForm* popup) const;
    // The placing rule's offset for a panel laid out at `layoutPlace`.
    TPoint PopupOffset(TPoint layoutPlace) const;
    // The status bar, the three buttons and the memo; returns the Done button.
    TButton* BuildPopupControls(TPopupForm* popup, int memoHeight);
    // Shows a new popup and focuses `focus` in it, or only marks it as the control to focus
    // while another program has the keyboard.
    void ShowNewPopup(TPopupForm* popup, TWinControl* focus);
    // Puts the popup beside the circle where the board is now, by the placing rule.
    void PlacePopup();
    // The pointer, just off the circle, is on its way to the popup.
    bool HeadingForPopup(TPoint p) const;

    std::unique_ptr<TBitmap> FIdleImage;
    std::unique_ptr<TBitmap> FActiveImage;
    std::unique_ptr<TBitmap> FHoverImage;
    float FIdleIntensity = 0;
    float FActiveIntensity = 0;
    float FHoverIntensity = 0;
    TColor FRingColor = 0;
    // Starts at the first value so that the constructor's SetHighlightType(htSettings) applies.
    THighlightType FHighlightType = htOptions;
    bool FHover = false;
    TPopupForm* FPopup = nullptr;
    std::string FTitle;
    std::string FPopupCaption;
    std::string FNamePrefix;
    TMainMenu* FMenu = nullptr;
    bool FInitialized = false;
    bool FCreatePopup = true;
    bool FPinned = false;
    TRadioPanel* FRadioPanel = nullptr;
    bool FPopupActive = false;
};
