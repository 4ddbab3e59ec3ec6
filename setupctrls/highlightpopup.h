// TPopupForm: the small window a board highlight shows, with the option panel, its explanation
// and the Previous / Next / Done buttons; where it is placed, and when it closes because the
// pointer has gone.
#pragma once

#include <string>

#include "forms.h"

class TButton;
class TRadioPanel;
class TStatusBar;

// The highlight that shows a popup window, as the window knows it: the window sits below the
// highlight, which implements this, and so tells it what happens without knowing its class.
class TPopupOwner {
public:
    // The window has been activated (true) or deactivated.
    virtual void SetPopupActive(bool value) = 0;
    // The pointer has come from the circle into the window.
    virtual void EnterPopup() = 0;
    // Held open: a click or the menu entry pinned it.
    virtual bool Pinned() const = 0;
    // `control` is the circle of another highlight than this one.
    virtual bool IsOtherCircle(const TControl* control) const = 0;

protected:
    ~TPopupOwner() = default;
};

// Created by the highlight, hidden (never freed) on close.
class TPopupForm : public TForm {
public:
    explicit TPopupForm(TComponent* AOwner);
    std::string ClassName() const override { return "TPopupForm"; }
    void Dispatch(TMessage& message) override;

    TStatusBar* PopupStatus = nullptr;
    // The highlight that created the window; activation is reported to it.
    TPopupOwner* FHighlight = nullptr;
    // The pointer came from the circle into the window: close when it leaves the window.
    bool FCloseOnLeave = false;
    void SetCloseOnLeave(bool value);
    // Escape closes the window as its close box does.
    bool CancelKey() override;

    // The pointer, at `p`, has left `circle` (screen coordinates) while the window is not held
    // open: into the window (held until the pointer leaves it), on its way there, or elsewhere
    // (closed).
    void PointerLeftCircle(const TRect& circle, TPoint p);
    // The pointer left `circle` towards the window, which stays open while the pointer keeps
    // coming and closes once it stops, turns away or goes elsewhere: a hand on a touchpad
    // crosses the gap as surely as a quick one.
    void AwaitPointer(const TRect& circle);
    bool AwaitingPointer() const { return FTravelling; }

    // Building, in this order. Takes `panel` (none: a window of the bare size) in and sizes
    // the window around it; returns the explanation's height and sets `layoutPlace` to where
    // the layout put the panel.
    int TakePanelIn(TRadioPanel* panel, TPoint& layoutPlace);
    // Caption, smallest size, tag and placement style.
    void SetUpFrame(const std::string& caption, long tag);
    struct TButtons {
        TButton* previous;
        TButton* next;
        TButton* done;
    };
    // The status bar, the three buttons and the explanation (the panel's lines).
    TButtons BuildControls(int memoHeight, const TRadioPanel* panel);

    // The placing rule's offset from the board (the panel's layout place against the board's).
    TPoint FPlaceOffset{0, 0};
    // Puts the window by the placing rule for a board whose window-relative corner is `board`,
    // on the screen.
    void PlaceBy(TPoint board);
    // Found elsewhere than the placing rule last put it: the user's place, kept.
    bool MovedByUser() const;
    // Moves the window so that it lies on the screen.
    void KeepOnScreen();

protected:
    void WMActivate(TMessage& message) override;
    void CMMouseLeave(TMessage& message);
    // Keeps the window on the screen once its real frame is known.
    void FrameChanged() override;

private:
    // The close-on-leave rule: with it in force, a pointer at `p` outside the window closes it.
    // True when it did.
    bool CloseIfLeft(TPoint p);
    // `p` lies on the way from `circle` into the window.
    bool OnTheWayFrom(const TRect& circle, TPoint p) const;
    void WatchPointer();
    void WatchTravel();
    // Where the window was last put by the placing rule.
    TPoint FPlacedAt{0, 0};
    bool FPlaced = false;
    // The window's bounds at the last look of the pointer watch.
    TRect FWatchedBounds;
    // The pointer's way from the circle: the circle it left, how near the window it has come
    // and when it last came nearer.
    bool FTravelling = false;
    TRect FTravelFrom;
    long long FTravelMovedAt = 0;
    int FTravelNearest = 0;
};
