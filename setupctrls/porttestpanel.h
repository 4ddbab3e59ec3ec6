// TPortTestPanel: the option panel of the board's calibration circle over the card's
// connector. In its popup it tests the ports of this machine's cards in compact form: the
// wiring, Test and Stop, a bar for the run and a line per port; Serial Ports opens the
// window with the full reports and the picture of the wiring. With no card on the PCI bus it
// says so and how to install one.
#pragma once

#include <string>

#include "ports.h"
#include "porttestsession.h"
#include "radiopanel.h"

class TButton;
class TLabel;
class TListView;
class TProgressBar;
class TRadioButton;
class TSetupSupporter;

class TPortTestPanel : public TRadioPanel {
public:
    explicit TPortTestPanel(TComponent* AOwner);
    std::string ClassName() const override { return "TPortTestPanel"; }

    TRadioButton* LoopbackRadio = nullptr;
    TRadioButton* PairRadio = nullptr;
    TRadioButton* FindRadio = nullptr;
    TButton* TestButton = nullptr;
    TButton* StopButton = nullptr;
    TProgressBar* TestBar = nullptr;
    TListView* PortList = nullptr;
    TLabel* NoCardLabel = nullptr;
    TButton* DetailsButton = nullptr;

    // Reads the machine's cards and ports again (not while a test runs).
    void Refresh();
    const cardlib::Scan& LastScan() const { return FScan; }
    TPortTestSession& PortTest() { return FPortTest; }

    void TestButtonClick(TObject* Sender);
    void StopButtonClick(TObject* Sender);
    // Opens the Serial Ports window through the main window's support component.
    void DetailsButtonClick(TObject* Sender);
    // Handed over by the main window: its support component, which also holds the clock jumper
    // the rates follow.
    void SetSupporter(TSetupSupporter* value) { FSupporter = value; }

    static constexpr const char* kNoCardText =
        "No OCTA-422(485) card on this computer's PCI bus. To install one: shut the computer down, set the "
        "jumpers as the yellow circles show, put the card in a free PCI slot, start the computer and run "
        "this program again.";

protected:
    // The popup gives the panel the focus as it opens: the moment to look at the machine.
    void DoEnter() override;

private:
    void ShowTest();
    cardlib::Clock TestClock() const;
    cardlib::Scan FScan;
    std::string FDevRoot;
    TPortTestSession FPortTest;
    TSetupSupporter* FSupporter = nullptr;
};
