#include "radiopanel.h"

TRadioPanel::TRadioPanel(TComponent* AOwner) : TCustomPanel(AOwner), FLines(std::make_unique<TStringList>())
{
    SetAnchors(akLeft | akTop);
    FControlStyle &= ~csSetCaption;
    SetBevelOuter(bvNone);
    SetBounds(Left(), Top(), 194, 100);
    SetVisible(false);
    RegisterPanelProperties();
    RegisterBoolProperty("RadioEnabled", [this](bool v) { SetRadioEnabled(v); });
    RegisterStringsProperty("Lines.Strings", [this](const std::vector<std::string>& v) { FLines->Assign(v); });
    RegisterIntProperty("MemoHeight", [this](int v) { SetMemoHeight(v); });
    RegisterSetProperty("FinalAnchors", AnchorNames(), [this](unsigned v) { SetFinalAnchors(v); });
    RegisterEvent("OnRadioChange", OnRadioChange);
    RegisterEvent("OnActivate", OnActivate);
    RegisterEvent("OnDeactivate", OnDeactivate);
}

TRadioPanel::~TRadioPanel() = default;

void TRadioPanel::SetFinalAnchors(TAnchors value)
{
    FFinalAnchors = value;
    if (FInPopup)
        SetAnchors(value);
}
