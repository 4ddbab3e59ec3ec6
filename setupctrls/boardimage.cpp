/*
 * Draws the board photograph and keeps both the panel and its parent window sized around it.
 * Changes to the picture or to the drawing options meet in PictureChanged, which refreshes the
 * aspect, size and opacity and asks for a repaint. Paint then records the layout position, centres
 * the panel, updates the parent's minimum size and draws, using a finer render where one fits the
 * canvas scale. The FDrawing flag links the two: while it is set, a change does not request
 * another repaint.
 */
#include "boardimage.h"

#include <algorithm>
#include <cmath>

#include "boardhighlight.h"
#include "forms.h"
#include "layout.h"
#include "menus.h"

TBoardImage::TBoardImage(TComponent* AOwner) : TCustomPanel(AOwner), FPicture(std::make_unique<TPicture>())
{
    FControlStyle |= csReplicatable;
    FPicture->OnChange = [this](TObject* sender) { PictureChanged(sender); };
    // Each call changes one dimension and passes the other through, so the panel ends up 105 by
    // 105 at its inherited position.
    SetBounds(FLeft, FTop, FWidth, 105);
    SetBounds(FLeft, FTop, 105, FHeight);
    FAspect = 1.0;
    // Auto-sizing is switched on without resizing: the panel has no picture yet.
    FAutoSize = true;
    FScale = true;
    FMenu = nullptr;
    FCenterOnForm = true;
    FPainted = false;
    FStretch = false;
}

void TBoardImage::DefineProperties()
{
    TCustomPanel::DefineProperties();
    RegisterReference<TBoardHighlight>("First", [this](TBoardHighlight* v) { SetFirst(v); });
    RegisterReference<TMainMenu>("Menu", [this](TMainMenu* v) { SetMenu(v); });
    RegisterBoolProperty("CenterOnForm", [this](bool v) { SetCenterOnForm(v); });
    RegisterBoolProperty("Scale", [this](bool v) { SetScale(v); });
    RegisterBoolProperty("AutoSize", [this](bool v) { SetAutoSize(v); });
    RegisterBoolProperty("Center", [this](bool v) { SetCenter(v); });
    RegisterProperty("Picture", [this](const TPropValue& v) {
        if (v.kind != TPropValue::Kind::Graphic)
            throw EPropertyError("expected a picture");
        // Loading comes first: a change reported by the picture runs PictureChanged, which clears
        // FPictureFile, so a name stored earlier could be lost.
        FPicture->LoadFromBytes(v.text, v.bytes);
        FPictureFile = v.file;
    });
    RegisterBoolProperty("Stretch", [this](bool v) { SetStretch(v); });
    RegisterBoolProperty("Transparent", [this](bool v) { SetTransparent(v); });
}

TBoardImage::~TBoardImage()
{
    // Detached before the picture goes, so that nothing it reports while being destroyed can reach
    // a half-destroyed panel.
    FPicture->OnChange = nullptr;
    FPicture.reset();
}

void TBoardImage::SetScale(bool value)
{
    if (value == FScale)
        return;
    FScale = value;
    // Passing the panel itself as sender tells PictureChanged that the picture is the same, which
    // keeps the finer renders and the resource name.
    PictureChanged(this);
}

void TBoardImage::SetCenter(bool value)
{
    if (value == FCenter)
        return;
    FCenter = value;
    PictureChanged(this);
}

void TBoardImage::SetStretch(bool value)
{
    if (value == FStretch)
        return;
    FStretch = value;
    PictureChanged(this);
}

void TBoardImage::SetTransparent(bool value)
{
    if (value == FTransparent)
        return;
    FTransparent = value;
    PictureChanged(this);
}

void TBoardImage::SetPicture(const TPicture* value)
{
    FPicture->Assign(value);
}

TRect TBoardImage::DestRect() const
{
    // Stretching wins over centring. A centred picture larger than the panel gets a negative
    // origin and loses both edges: 140 pixels in a panel 100 wide start at -20.
    if (FStretch)
        return ClientRect();
    int w = FPicture->Width();
    int h = FPicture->Height();
    if (FCenter)
        return Bounds((Width() - w) / 2, (Height() - h) / 2, w, h);
    return Rect(0, 0, w, h);
}

void TBoardImage::PictureChanged(TObject* Sender)
{
    // Another picture: the finer renders of the old one no longer belong to it.
    if (Sender != this) {
        FPictureFile.clear();
        for (int i = 0; i < 2; ++i) {
            FFine[i].reset();
            FFineTried[i] = false;
        }
    }
    int w = 0;
    int h = 0;
    try {
        w = FPicture->Width();
        h = FPicture->Height();
        // An empty picture leaves the aspect as it was and avoids a division by zero; 640 by 480
        // gives 0.75.
        if (w > 0 && h > 0)
            FAspect = static_cast<double>(h) / static_cast<double>(w);
    } catch (const std::exception&) {
        FAspect = 1.0;
    }
    if (FAutoSize && w > 0 && h > 0)
        SetBounds(Left(), Top(), w, h);
    if (TGraphic* graphic = FPicture->Graphic()) {
        graphic->SetTransparent(FTransparent);
        // The panel may claim to be opaque only if the picture hides all that lies behind it, so
        // one that is transparent or smaller than the panel without stretching drops the flag.
        bool covers = FStretch || (graphic->Width() >= Width() && graphic->Height() >= Height());
        if (!graphic->Transparent() && covers)
            FControlStyle |= csOpaque;
        else
            FControlStyle &= ~csOpaque;
    } else {
        FControlStyle &= ~csOpaque;
    }
    if (!FDrawing)
        Invalidate();
}

bool TBoardImage::CanAutoSize(int& newWidth, int& newHeight)
{
    int w = FPicture->Width();
    int h = FPicture->Height();
    // Only a dimension that the alignment leaves free follows the picture: alTop takes its height
    // alone, alLeft its width alone, and alClient neither.
    if (FAlign == alNone || FAlign == alLeft || FAlign == alRight)
        newWidth = w;
    if (FAlign == alNone || FAlign == alTop || FAlign == alBottom)
        newHeight = h;
    return true;
}

void TBoardImage::Paint()
{
    // This must precede the centring below, which overwrites Left and Top; later paints leave the
    // recorded position alone.
    if (!FPainted) {
        FDesignLeft = Left();
        FDesignTop = Top();
        FPainted = true;
    }
    if (FCenterOnForm && Parent() != nullptr) {
        // Centred on the parent's outer size, not its client area; HoldParentSize relies on the
        // same formula. The bounds are set only when the position differs, so a settled board is
        // not moved again at each paint.
        int left = (Parent()->Width() - Width()) / 2;
        int top = (Parent()->Height() - Height()) / 2;
        if (left != Left() || top != Top())
            SetBounds(left, top, Width(), Height());
        HoldParentSize();
    }
    TCanvas* canvas = Canvas();
    // The earlier value is put back, also when drawing throws; a flag left set would suppress all
    // later repaint requests from PictureChanged.
    bool saved = FDrawing;
    FDrawing = true;
    try {
        if (TGraphic* graphic = FPicture->Graphic()) {
            // On a screen two or three times as fine, the photograph rendered for it: sharp
            // where the layout's picture would be blown up.
            if (TGraphic* fine = FineGraphic(canvas->Scale()))
                graphic = fine;
            canvas->StretchDraw(DestRect(), graphic);
        }
    } catch (...) {
        FDrawing = saved;
        throw;
    }
    FDrawing = saved;
}

TGraphic* TBoardImage::FineGraphic(int scale)
{
    if (scale < 2 || scale > 3 || FPictureFile.empty() || FPicture->Graphic() == nullptr)
        return nullptr;
    const int i = scale - 2;
    if (!FFineTried[i]) {
        // Marked before the attempt, so a missing or unsuitable resource is looked for once per
        // picture and not at every paint.
        FFineTried[i] = true;
        const std::size_t dot = FPictureFile.rfind('.');
        const std::string base = dot == std::string::npos ? FPictureFile : FPictureFile.substr(0, dot);
        const std::string ext = dot == std::string::npos ? std::string() : FPictureFile.substr(dot);
        try {
            auto fine = std::make_unique<TPicture>();
            fine->LoadFromBytes(FPicture->Graphic()->ClassName(),
                                LoadResource(base + "@" + std::to_string(scale) + "x" + ext));
            if (fine->Width() == FPicture->Width() * scale && fine->Height() == FPicture->Height() * scale)
                FFine[i] = std::move(fine);
        } catch (const std::exception&) {
            // No finer render: the layout's picture is drawn enlarged.
        }
    }
    return FFine[i] ? FFine[i]->Graphic() : nullptr;
}

void TBoardImage::HoldParentSize()
{
    auto* form = dynamic_cast<TForm*>(Parent());
    if (form == nullptr)
        return;
    const int frameWidth = form->FrameLeft() + form->FrameRight();
    const int frameHeight = form->FrameTop() + form->FrameBottom();
    // What remains of the outer height after the frame and the client area is taken as the menu's
    // share, never below zero.
    const int menuHeight = std::max(0, form->Height() - frameHeight - form->ClientHeight());
    // What is lined up along the top (the title line) must stay clear of the board.
    int reserved = 0;
    for (int i = 0; i < form->ControlCount(); ++i) {
        TControl* c = form->Controls(i);
        if (c != this && c->Visible() && c->Align() == alTop)
            reserved = std::max(reserved, c->Top() + c->Height());
    }
    // The board centres itself on the outer size, so the client area must hold it with the
    // frame's and the menu's share on either side (+1 for the halving).
    const int clientWidth = Width() + frameWidth + 1;
    // With the top at (outer - board) / 2, the first term keeps the bottom edge inside the client
    // area and the second keeps the top edge below the reserved strip. Board 400, frame 30, menu
    // 20 and reserved 40 give max(450, 430) + 1 = 451, so the outer height is 501, the board's top
    // 50 and its bottom 450.
    const int clientHeight =
        std::max(Height() + frameHeight + menuHeight, Height() + 2 * reserved - frameHeight - menuHeight) + 1;
    TPoint outer{clientWidth + frameWidth, clientHeight + menuHeight + frameHeight};
    if (Screen != nullptr && Screen->Width() > 0 && Screen->Height() > 0)
        outer = {std::min(outer.X, Screen->Width()), std::min(outer.Y, Screen->Height())};
    // Compared as the size inside the frame: the frame differs between maximised and normal.
    const TPoint inside{outer.X - frameWidth, outer.Y - frameHeight};
    if (inside.X == FHeldSize.X && inside.Y == FHeldSize.Y)
        return;
    FHeldSize = inside;
    form->SetMinimumSize(outer.X, outer.Y);
}

void TBoardImage::Dispatch(TMessage& message)
{
    if (message.Msg == WM_SHOWFIRST) {
        WMShowFirst(message);
        return;
    }
    TCustomPanel::Dispatch(message);
}

void TBoardImage::WMShowFirst(TMessage& message)
{
    if (FFirst == nullptr)
        return;
    // Plays a pointer visit in its natural order: enter, click, leave. The click pins the
    // highlight before the leave arrives. The same message is handed to both notifications, so a
    // WParam of 1 would mark them as relayed from a linked highlight.
    FFirst->CMMouseEnter(message);
    FFirst->Click();
    FFirst->CMMouseLeave(message);
}

std::string TBoardImage::AccessibleName() const
{
    const std::string name = TCustomPanel::AccessibleName();
    return name.empty() ? "board" : name;
}

std::string TBoardImage::AccessibleDescription() const
{
    const std::string description = TCustomPanel::AccessibleDescription();
    return description.empty() ? "Photograph of the card; a ring marks each option that can be set" : description;
}
