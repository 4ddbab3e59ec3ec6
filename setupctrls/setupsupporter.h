// TSetupSupporter: the non-visual support component of the main window.
// (Being built: properties only so far.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "component.h"
#include "forms.h"

// The first 64 bytes of a PCI function's configuration space, little-endian.
struct PCI_COMMON_CONFIG {
    std::uint8_t bytes[64];
};
using PPCI_COMMON_CONFIG = const PCI_COMMON_CONFIG*;

using TPCIEvent = std::function<std::string(TObject* Sender, PPCI_COMMON_CONFIG PCC)>;
using TCalibEvent = std::function<std::string(TObject* Sender, std::uint8_t Channel, bool& ItsAllBad)>;

class TSetupSupporter : public TComponent {
public:
    explicit TSetupSupporter(TComponent* AOwner);
    ~TSetupSupporter() override;
    std::string ClassName() const override { return "TSetupSupporter"; }

    void BuildForms();

    std::string CompanyName;
    std::string CardNameA;
    std::string CardNameB;
    bool UseCardNameB = false;
    std::string CallHow;
    bool MultiPort = false;
    int Channels = 8;
    bool ChangeButtons = true;
    bool bSeries = true;
    TNotifyEvent OnBeginCalib;
    TPCIEvent OnGetCardString;
    TCalibEvent OnGetCalibString;
    TNotifyEvent OnStopButtonClick;
    TNotifyEvent OnStartButtonClick;

    TForm* FHelpForm = nullptr;
    TForm* FTechForm = nullptr;
};
