// TBoardHighlight: a glowing ring over one configurable spot of the board photograph, with
// its popup window (TPopupForm, highlightpopup.h) and its entry in the main menu.
//
// Highlights on the same board image with the same Title and HighlightType are linked: they
// light up, pin and go dark together, and one popup window and one menu entry serve them all.
#pragma once

#include <memory>
#include <string>

#include "control.h"
#include "forms.h"
#include "graphics.h"
#include "highlightpopup.h"
#include "ring.h"

class TBitmap;
class TMainMenu;
class TMenuItem;
class TRadioPanel;

enum THighlightType { htOptions, htSettings, htCalibration };

// "&Baud Multiplier" -> "BaudMultiplier": an identifier made of the ASCII letters, digits and
// underscores of `s` (empty when `s` holds no ASCII letter or underscore).
std::string TitleToIdent(std::string s);
class TBoardHighlight : public TGraphicControl, public TPopupOwner {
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
    void EnterPopup() override;
    // Called by the popup window when it is activated or deactivated.
    void SetPopupActive(bool value) override;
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
    bool Pinned() const override { return FPinned; }
    // For the popup window: `control` is a highlight, and not this one.
    bool IsOtherCircle(const TControl* control) const override;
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
    // A highlight that is not linked to this one already shows `value`.
    bool PanelTakenByUnlinked(TRadioPanel* value) const;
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
    // The placing rule's offset for a panel laid out at `layoutPlace`.
    TPoint PopupOffset(TPoint layoutPlace) const;
    // Shows a new popup and focuses `focus` in it, or only marks it as the control to focus
    // while another program has the keyboard.
    void ShowNewPopup(TPopupForm* popup, TWinControl* focus);
    // Puts the popup beside the circle where the board is now, by the placing rule.
    void PlacePopup();
    // The circle's bounds on the screen.
    TRect ScreenBounds() const;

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
