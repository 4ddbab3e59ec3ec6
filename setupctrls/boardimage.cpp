#include "boardimage.h"

#include <cmath>

#include "boardhighlight.h"
#include "forms.h"
#include "menus.h"

TBoardImage::TBoardImage(TComponent* AOwner) : TCustomPanel(AOwner), FPicture(std::make_unique<TPicture>())
{
    FControlStyle |= csReplicatable;
    FPicture->OnChange = [this](TObject* sender) { PictureChanged(sender); };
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
        FPicture->LoadFromBytes(v.text, v.bytes);
    });
    RegisterBoolProperty("Stretch", [this](bool v) { SetStretch(v); });
    RegisterBoolProperty("Transparent", [this](bool v) { SetTransparent(v); });
}

TBoardImage::~TBoardImage()
{
    FPicture->OnChange = nullptr;
    FPicture.reset();
}

void TBoardImage::SetScale(bool value)
{
    if (value == FScale)
        return;
    FScale = value;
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
    if (FStretch)
        return ClientRect();
    int w = FPicture->Width();
    int h = FPicture->Height();
    if (FCenter)
        return Bounds((Width() - w) / 2, (Height() - h) / 2, w, h);
    return Rect(0, 0, w, h);
}

void TBoardImage::PictureChanged(TObject*)
{
    int w = 0;
    int h = 0;
    try {
        w = FPicture->Width();
        h = FPicture->Height();
        if (w > 0 && h > 0)
            FAspect = static_cast<double>(h) / static_cast<double>(w);
    } catch (const std::exception&) {
        FAspect = 1.0;
    }
    if (FAutoSize && w > 0 && h > 0)
        SetBounds(Left(), Top(), w, h);
    if (TGraphic* graphic = FPicture->Graphic()) {
        if (graphic->ClassName() != "TMetafile" && graphic->ClassName() != "TIcon")
            graphic->SetTransparent(FTransparent);
        bool covers = FStretch || (graphic->Width() >= Width() && graphic->Height() >= Height());
        if (!graphic->Transparent() && covers)
            FControlStyle |= csOpaque;
        else
            FControlStyle &= ~csOpaque;
        if (DoPaletteChange() && FDrawing)
            Update();
    } else {
        FControlStyle &= ~csOpaque;
    }
    if (!FDrawing)
        Invalidate();
}

bool TBoardImage::DoPaletteChange()
{
    TGraphic* graphic = FPicture->Graphic();
    if (!Visible() || IsLoading() || graphic == nullptr || !graphic->PaletteModified())
        return false;
    if (graphic->Palette() == 0) {
        graphic->SetPaletteModified(false);
        return false;
    }
    TControl* c = this;
    while (c->Parent() != nullptr)
        c = c->Parent();
    auto* form = dynamic_cast<TForm*>(c);
    if (form == nullptr || !form->Active() || !form->HandleAllocated())
        return false;
    if (FDrawing)
        SendMessage(form->Handle(), WM_QUERYNEWPALETTE, 0, 0);
    else
        PostMessage(form->Handle(), WM_QUERYNEWPALETTE, 0, 0);
    graphic->SetPaletteModified(false);
    return true;
}

HPALETTE TBoardImage::GetPalette() const
{
    TGraphic* graphic = FPicture->Graphic();
    return graphic != nullptr ? graphic->Palette() : 0;
}

bool TBoardImage::CanAutoSize(int& newWidth, int& newHeight)
{
    int w = FPicture->Width();
    int h = FPicture->Height();
    if (IsDesigning() && (w <= 0 || h <= 0))
        return true;
    if (FAlign == alNone || FAlign == alLeft || FAlign == alRight)
        newWidth = w;
    if (FAlign == alNone || FAlign == alTop || FAlign == alBottom)
        newHeight = h;
    return true;
}

void TBoardImage::Paint()
{
    if (!FPainted) {
        FDesignLeft = Left();
        FDesignTop = Top();
        FPainted = true;
    }
    if (FCenterOnForm && !IsDesigning() && Parent() != nullptr) {
        int left = (Parent()->Width() - Width()) / 2;
        int top = (Parent()->Height() - Height()) / 2;
        if (left != Left() || top != Top())
            SetBounds(left, top, Width(), Height());
    }
    TCanvas* canvas = Canvas();
    if (IsDesigning()) {
        if (FScale)
            SetBounds(Left(), Top(), Width(), static_cast<int>(std::nearbyint(Width() * FAspect)));
        canvas->Pen()->SetStyle(psDash);
        canvas->Brush()->SetStyle(bsClear);
        canvas->Rectangle(0, 0, Width(), Height());
    }
    bool saved = FDrawing;
    FDrawing = true;
    try {
        if (FPicture->Graphic() != nullptr)
            canvas->StretchDraw(DestRect(), FPicture->Graphic());
    } catch (...) {
        FDrawing = saved;
        throw;
    }
    FDrawing = saved;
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
