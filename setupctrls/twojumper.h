// TTwoJumper: a drawn two-pin jumper header, open or closed, laid in one of four directions.
// It paints off screen (drawn lying horizontally, then turned into place) and copies the
// finished picture in one block, so the screen never shows a half-drawn jumper.
#pragma once

#include <memory>
#include <string>

#include "control.h"
#include "graphics.h"

enum TOrientationType { otUp, otDown, otLeft, otRight };

class TTwoJumper;

// What a jumper asks of the control it lies on. A panel that gathers its jumpers into a group
// implements it; on any other parent a jumper draws on the button face and toggles by itself.
class TJumperHost {
public:
    // Whether the jumpers lying on this control are its own: they then stand on its colour
    // and tell it of their clicks.
    virtual bool HostsJumpers() const = 0;
    // A click has just toggled `jumper`, one of this host's own; its OnClick comes after.
    virtual void JumperClicked(TTwoJumper* jumper) = 0;

protected:
    ~TJumperHost() = default;
};

class TTwoJumper : public TGraphicControl {
public:
    explicit TTwoJumper(TComponent* AOwner);
    ~TTwoJumper() override;
    std::string ClassName() const override { return "TTwoJumper"; }

    bool Closed() const { return FClosed; }
    void SetClosed(bool value);
    TColor BaseColor() const { return FBaseColor; }
    void SetBaseColor(TColor value);
    TColor PinColor() const { return FPinColor; }
    void SetPinColor(TColor value);
    TColor JumperColor() const { return FJumperColor; }
    void SetJumperColor(TColor value);
    TOrientationType Orientation() const { return FOrientation; }
    void SetOrientation(TOrientationType value);
    TBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TBorderStyle value);

    // Toggles, lets the host it lies on (a radio panel closes this jumper and opens its
    // others) have its say, then fires OnClick, so handlers see the state the click left.
    void Click() override;

    // A listener meets a toggle button, checked while the jumper is closed, named after the
    // label beside it in its panel ("X8 CLK jumper") unless a name was set, and described by
    // the way its pins lie, as the drawing shows them.
    TAccessibleRole AccessibleRole() const override { return arToggleButton; }
    std::string AccessibleName() const override;
    std::string AccessibleDescription() const override;
    unsigned AccessibleState() const override { return asCheckable | (FClosed ? asChecked : 0u); }
    TAccessibleAction AccessibleAction() const override { return aaToggle; }

    // Draws the jumper for the current size and orientation into the picture that Paint
    // copies to the screen (everything of a paint except the size exchange and the copy).
    void RenderPicture();
    // The picture of the last render, turned to the orientation.
    const TBitmap& Picture() const { return *FOutBitmap; }

protected:
    void DefineProperties() override;
    void Paint() override;

private:
    // The steps of RenderPicture: the jumper drawn lying horizontally on the work surface,
    // then turned into the picture for its orientation.
    void DrawLyingFlat();
    void TurnIntoPlace();
    // The background: the colour of a host parent, else the button face.
    TColor ParentBackground() const;
    // The parent, when it takes this jumper as its own.
    TJumperHost* Host() const;

    TOrientationType FOrientation = otUp;
    bool FClosed = false;
    std::unique_ptr<TBitmap> FOutBitmap;
    std::unique_ptr<TBitmap> FWorkBitmap;
    bool FSwapPending = false;
    bool FPainted = false;
    TColor FBaseColor = clGray;
    TColor FJumperColor = clMaroon;
    TColor FPinColor = clYellow;
    TBorderStyle FBorderStyle = bsSingle;
};
