#include "boardhighlight.h"

#include "radiopanel.h"

TBoardHighlight::TBoardHighlight(TComponent* AOwner) : TGraphicControl(AOwner)
{
    SetBounds(0, 0, 65, 65);
    RegisterBoolProperty("CreatePopup", [this](bool v) { SetCreatePopup(v); });
    RegisterEnumProperty("HighlightType", {"htOptions", "htSettings", "htCalibration"},
                         [this](int v) { SetHighlightType(static_cast<THighlightType>(v)); });
    RegisterReference<TRadioPanel>("RadioPanel", [this](TRadioPanel* v) { SetRadioPanel(v); });
    RegisterStringProperty("Title", [this](const std::string& v) { SetTitle(v); });
}

void TBoardHighlight::CMMouseEnter(TMessage&) {}
void TBoardHighlight::CMMouseLeave(TMessage&) {}
