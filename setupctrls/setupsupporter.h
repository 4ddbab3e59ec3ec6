// TSetupSupporter: the non-visual support component of the main window. It carries the
// product settings (company, card family names, support text) and, once the main window is
// on screen, builds the title line, the help, technical-support and installed-cards windows
// and the File-menu entry, then opens the help with a one-shot timer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "component.h"
#include "forms.h"
#include "messages.h"
#include "pci.h"
#include "supportforms.h"

class TLabel;
class TMenuItem;
class TSerialPortsForm;
class TTwoJumper;

// The first 64 bytes of a PCI function's configuration space (type-0 header), little-endian.
struct PCI_COMMON_CONFIG {
    std::uint8_t bytes[64];
};
using PPCI_COMMON_CONFIG = const PCI_COMMON_CONFIG*;
static_assert(sizeof(PCI_COMMON_CONFIG) == 64);

using TPCIEvent = std::function<std::string(TObject* Sender, PPCI_COMMON_CONFIG PCC)>;
using TCalibEvent = std::function<std::string(TObject* Sender, std::uint8_t Channel, bool& ItsAllBad)>;

class TSetupSupporter : public TComponent {
public:
    explicit TSetupSupporter(TComponent* AOwner);
    ~TSetupSupporter() override;
    std::string ClassName() const override { return "TSetupSupporter"; }

    // Handed over by the main window before BuildForms: its File menu, which gets the
    // installed-cards and Serial Ports entries, and the clock jumper whose setting the card's
    // clock follows (closed is 8X).
    void SetFileMenu(TMenuItem* value) { FFileMenu = value; }
    void SetClockJumper(TTwoJumper* value) { FClockJumper = value; }
    TTwoJumper* ClockJumper() const { return FClockJumper; }

    // Called once by the main window after its first show.
    void BuildForms();
    void ShowPCIForm(TObject* Sender);
    // OnClick of the File-menu entry below the installed-cards one: shows the serial ports of
    // the cards on this machine, built the first time.
    void ShowSerialPorts(TObject* Sender);
    void CloseButtonClick(TObject* Sender);
    void UpdateTimer();
    void WndProc(TMessage& message);
    void TimerTick();

    // Published properties, in streaming order. A layout stores a value only when it differs
    // from the declared default (kDefault...); construction may set another value.
    std::string CompanyName;
    std::string CardNameA;
    std::string CardNameB;
    bool UseCardNameB = false;
    std::string CallHow;
    bool MultiPort = false;
    std::uint8_t Channels = 8;
    // Construction sets True against a declared default of False: a stored False is never
    // written, so every loaded component ends up True. Kept as it always was.
    bool ChangeButtons = true;
    bool bSeries = true;
    TNotifyEvent OnBeginCalib;
    TPCIEvent OnGetCardString;
    TCalibEvent OnGetCalibString;
    TNotifyEvent OnStopButtonClick;
    TNotifyEvent OnStartButtonClick;

    static constexpr bool kDefaultUseCardNameB = false;
    static constexpr bool kDefaultMultiPort = false;
    static constexpr std::uint8_t kDefaultChannels = 8;
    static constexpr bool kDefaultChangeButtons = false;
    static constexpr bool kDefaultbSeries = true;

    // Shown by the main window's Help menu.
    THelpForm* FHelpForm = nullptr;
    TTechForm* FTechForm = nullptr;

    // Read access for the main window and tests.
    TPCIForm* PCIForm() const { return FPCIForm; }
    TLabel* HeaderLabel() const { return FHeaderLabel; }
    TSerialPortsForm* SerialPortsForm() const { return FSerialPortsForm; }
    // Why the registry file could not be used, as told on stderr; empty when it was fine.
    const std::string& RegistryNote() const { return FRegistryNote; }
    bool HelpPending() const { return FHelpPending; }
    HWND WindowHandle() const { return FWindowHandle; }

    // CardNameB when UseCardNameB, else CardNameA.
    std::string CardName() const;
    // The help document (RTF) and the technical-support text for `cardName`.
    std::string HelpText(const std::string& cardName) const;
    std::string TechText() const;

protected:
    void DefineProperties() override;

private:
    void BuildHeaderLabel(TForm* main);
    void BuildHelpForm(TForm* main, const std::string& cardName);
    void BuildTechForm(TForm* main);
    // Menu entry, window and list; true when at least one card was listed.
    bool BuildPCIForm(TForm* main, const std::string& cardName);
    // The installed-cards and Serial Ports entries at the top of the File menu.
    void AddFileMenuEntries(const std::string& cardName);
    // Lists the cards of the registry's records in the installed-cards window; true when
    // at least one was listed.
    bool FillPCIForm();

    bool FHelpPending = false;
    HWND FWindowHandle = 0;
    TLabel* FHeaderLabel = nullptr;
    TPCIForm* FPCIForm = nullptr;
    TSerialPortsForm* FSerialPortsForm = nullptr;
    TMenuItem* FFileMenu = nullptr;
    TTwoJumper* FClockJumper = nullptr;
    std::string FRegistryNote;
};
