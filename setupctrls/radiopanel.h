// TRadioPanel: the option panel of one highlight. It lies hidden in the main window's layout
// and is moved into its highlight's popup window, which takes over its text and settings.
// Its jumper drawings can act as a radio group: closing one opens the others.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control.h"
#include "stdctrls.h"
#include "twojumper.h"

// The sender is the jumper that was selected, not the panel.
using TRadioPanelChangeEvent = std::function<void(TObject* Sender)>;

class TRadioPanel : public TCustomPanel, public TJumperHost {
public:
    explicit TRadioPanel(TComponent* AOwner);
    ~TRadioPanel() override;
    std::string ClassName() const override { return "TRadioPanel"; }
    // In its popup the panel carries the option's name (the popup's caption), so that a
    // listener hears what the focus is in as the popup opens.
    std::string AccessibleName() const override;

    bool RadioEnabled() const { return FRadioEnabled; }
    void SetRadioEnabled(bool value) { FRadioEnabled = value; }
    // The explanation text that the popup's status memo shows.
    TStringList* Lines() const { return FLines.get(); }
    void SetLines(const TStringList* value) { FLines->Assign(value); }
    int MemoHeight() const { return FMemoHeight; }
    void SetMemoHeight(int value) { FMemoHeight = value; }
    TAnchors FinalAnchors() const { return FFinalAnchors; }
    // Re-anchors at once once the panel is in its popup; before that the popup applies it.
    void SetFinalAnchors(TAnchors value);

    // Closes `jumper` and opens the panel's other jumpers; notifies OnRadioChange when that
    // changed any of them.
    void SelectJumper(TTwoJumper* jumper);

    // The jumpers on a panel of exactly this class are its own (a class derived from it is
    // another kind of panel); a click runs the radio rule while RadioEnabled is set.
    bool HostsJumpers() const override;
    void JumperClicked(TTwoJumper* jumper) override;

    TRadioPanelChangeEvent OnRadioChange;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    // Set by the popup that has taken the panel in.
    bool FInPopup = false;

protected:
    void DefineProperties() override;

private:
    bool FRadioEnabled = false;
    std::unique_ptr<TStringList> FLines;
    int FMemoHeight = 58;
    TAnchors FFinalAnchors = akLeft | akTop;
};
