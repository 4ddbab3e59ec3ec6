// TRadioPanel: the option panel of one highlight, moved into its popup window.
// (Being built: properties only so far.)
#pragma once

#include <memory>
#include <string>

#include "control.h"
#include "stdctrls.h"

class TTwoJumper;
using TRadioPanelChangeEvent = std::function<void(TObject* Sender)>;

class TRadioPanel : public TCustomPanel {
public:
    explicit TRadioPanel(TComponent* AOwner);
    ~TRadioPanel() override;
    std::string ClassName() const override { return "TRadioPanel"; }

    bool RadioEnabled() const { return FRadioEnabled; }
    void SetRadioEnabled(bool value) { FRadioEnabled = value; }
    TStringList* Lines() const { return FLines.get(); }
    int MemoHeight() const { return FMemoHeight; }
    void SetMemoHeight(int value) { FMemoHeight = value; }
    TAnchors FinalAnchors() const { return FFinalAnchors; }
    void SetFinalAnchors(TAnchors value);

    TRadioPanelChangeEvent OnRadioChange;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    bool FInPopup = false;

private:
    bool FRadioEnabled = false;
    std::unique_ptr<TStringList> FLines;
    int FMemoHeight = 58;
    TAnchors FFinalAnchors = akLeft | akTop;
};
