// TBoardImage: the panel that shows the photograph of the card and carries the highlight
// circles. It centres itself in its parent at every run-time paint and remembers where the
// layout put it, so that popups can be placed relative to the designed layout.
#pragma once

#include <memory>
#include <string>

#include "control.h"
#include "graphics.h"

class TBoardHighlight;
class TMainMenu;

// Sent by the help window's Start button: open and pin the popup of `First`.
constexpr UINT WM_SHOWFIRST = WM_USER + 162;

class TBoardImage : public TCustomPanel {
public:
    explicit TBoardImage(TComponent* AOwner);
    ~TBoardImage() override;
    std::string ClassName() const override { return "TBoardImage"; }

    TBoardHighlight* First() const { return FFirst; }
    void SetFirst(TBoardHighlight* value) { FFirst = value; }
    TMainMenu* Menu() const { return FMenu; }
    void SetMenu(TMainMenu* value) { FMenu = value; }
    bool CenterOnForm() const { return FCenterOnForm; }
    void SetCenterOnForm(bool value) { FCenterOnForm = value; }
    bool Scale() const { return FScale; }
    void SetScale(bool value);
    bool Center() const { return FCenter; }
    void SetCenter(bool value);
    bool Stretch() const { return FStretch; }
    void SetStretch(bool value);
    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool value);
    TPicture* Picture() const { return FPicture.get(); }
    void SetPicture(const TPicture* value);

    // Where the picture is drawn, in client coordinates.
    TRect DestRect() const;
    void PictureChanged(TObject* Sender);
    bool CanAutoSize(int& newWidth, int& newHeight) override;
    void Dispatch(TMessage& message) override;
    void WMShowFirst(TMessage& message);

    // A listener meets a picture ("board" until the program names it after the card) whose
    // children are the circles.
    TAccessibleRole AccessibleRole() const override { return arImage; }
    std::string AccessibleName() const override;
    std::string AccessibleDescription() const override;

    // The position the layout gave the panel, captured at its first paint.
    int FDesignLeft = 0;
    int FDesignTop = 0;
    double Aspect() const { return FAspect; }
    bool Painted() const { return FPainted; }
    bool Drawing() const { return FDrawing; }

protected:
    void DefineProperties() override;
    void Paint() override;

private:
    // Keeps the parent window from being made smaller than the board, the menu and the
    // controls lined up above it, as far as the screen allows.
    void HoldParentSize();
    // The layout's picture rendered `scale` times as fine (its resource "<name>@<scale>x.<ext>"),
    // for a screen of that scale; nullptr when there is none of exactly that size.
    TGraphic* FineGraphic(int scale);

    std::unique_ptr<TPicture> FPicture;
    TPoint FHeldSize{0, 0};
    // The resource the layout's picture came from, and its finer renders once looked for.
    std::string FPictureFile;
    std::unique_ptr<TPicture> FFine[2];
    bool FFineTried[2] = {false, false};
    bool FStretch = false;
    bool FCenter = false;
    bool FTransparent = false;
    bool FDrawing = false;
    double FAspect = 1.0;
    bool FScale = true;
    TMainMenu* FMenu = nullptr;
    bool FCenterOnForm = true;
    bool FPainted = false;
    TBoardHighlight* FFirst = nullptr;
};
