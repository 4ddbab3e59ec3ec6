// TBoardHighlight: a glowing ring over one configurable spot of the board photograph.
// (Being built: properties only so far.)
#pragma once

#include <string>

#include "control.h"

class TRadioPanel;

enum THighlightType { htOptions, htSettings, htCalibration };

class TBoardHighlight : public TGraphicControl {
public:
    explicit TBoardHighlight(TComponent* AOwner);
    std::string ClassName() const override { return "TBoardHighlight"; }

    bool CreatePopup() const { return FCreatePopup; }
    void SetCreatePopup(bool value) { FCreatePopup = value; }
    THighlightType HighlightType() const { return FHighlightType; }
    void SetHighlightType(THighlightType value) { FHighlightType = value; }
    TRadioPanel* RadioPanel() const { return FRadioPanel; }
    void SetRadioPanel(TRadioPanel* value) { FRadioPanel = value; }
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& value) { FTitle = value; }

    void CMMouseEnter(TMessage& message);
    void CMMouseLeave(TMessage& message);

private:
    bool FCreatePopup = true;
    THighlightType FHighlightType = htSettings;
    TRadioPanel* FRadioPanel = nullptr;
    std::string FTitle;
};
