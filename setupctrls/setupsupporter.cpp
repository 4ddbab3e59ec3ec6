#include "setupsupporter.h"

TSetupSupporter::TSetupSupporter(TComponent* AOwner) : TComponent(AOwner)
{
    RegisterStringProperty("CompanyName", [this](const std::string& v) { CompanyName = v; });
    RegisterStringProperty("CardNameA", [this](const std::string& v) { CardNameA = v; });
    RegisterStringProperty("CardNameB", [this](const std::string& v) { CardNameB = v; });
    RegisterBoolProperty("UseCardNameB", [this](bool v) { UseCardNameB = v; });
    RegisterStringProperty("CallHow", [this](const std::string& v) { CallHow = v; });
    RegisterBoolProperty("MultiPort", [this](bool v) { MultiPort = v; });
    RegisterIntProperty("Channels", [this](int v) { Channels = v; });
    RegisterBoolProperty("ChangeButtons", [this](bool v) { ChangeButtons = v; });
    RegisterBoolProperty("bSeries", [this](bool v) { bSeries = v; });
    RegisterEvent("OnBeginCalib", OnBeginCalib);
    RegisterEvent("OnGetCardString", OnGetCardString);
    RegisterEvent("OnGetCalibString", OnGetCalibString);
    RegisterEvent("OnStopButtonClick", OnStopButtonClick);
    RegisterEvent("OnStartButtonClick", OnStartButtonClick);
}

TSetupSupporter::~TSetupSupporter() = default;

void TSetupSupporter::BuildForms() {}
