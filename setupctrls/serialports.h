// TSerialPortsForm: the "Serial Ports" window. For every card of the family on this
// machine's PCI bus it lists the ports as the kernel has them (node, address, IRQ, clock,
// state), read from sysfs and never changed; the lines that would register or correct the
// ports (setserial) and name them for good (udev rules) are copied or saved for the user to
// run as root. The clock the ports must have follows the clock jumper of the main window.
// Below them the port test: the selected ports (or all) with their plugs and cables, a bar
// of progress per port and one for the run, each port's result in the table, its full report
// beside the picture of the wiring found.
#pragma once

#include <functional>
#include <string>

#include "forms.h"
#include "ports.h"
#include "porttestsession.h"

class TLabel;
class TButton;
class TMemo;
class TListView;
class TStatusBar;
class TRadioButton;
class TComboBox;
class TProgressBar;
class TWiringPicture;

class TSerialPortsForm : public TForm {
public:
    explicit TSerialPortsForm(TComponent* AOwner);
    std::string ClassName() const override { return "TSerialPortsForm"; }

    TLabel* SummaryLabel = nullptr;
    TLabel* RegistryLabel = nullptr;
    TListView* PortList = nullptr;
    TMemo* LinesMemo = nullptr;
    TButton* RefreshButton = nullptr;
    TButton* CopySetserialButton = nullptr;
    TButton* CopyUdevButton = nullptr;
    TButton* SaveUdevButton = nullptr;
    TButton* CloseButton = nullptr;
    TStatusBar* StatusBar = nullptr;
    // The port test.
    TRadioButton* LoopbackRadio = nullptr;
    TRadioButton* PairRadio = nullptr;
    TRadioButton* FindRadio = nullptr;
    TComboBox* RatesBox = nullptr;
    TComboBox* AmountBox = nullptr;
    TButton* TestButton = nullptr;
    TButton* StopButton = nullptr;
    TProgressBar* OverallBar = nullptr;
    TWiringPicture* WiringPicture = nullptr;
    TMemo* ReportMemo = nullptr;

    // Whether the clock jumper is closed (8X); unassigned: open (1X).
    std::function<bool()> OnGetClockJumper;
    // Where sysfs and the device nodes are: $SETUP_SYSFS_ROOT / $SETUP_DEV_ROOT by default.
    std::string SysfsRoot;
    std::string DevRoot;

    // Reads the machine again and fills the window.
    void Refresh();
    // Why the installed-cards list could not read the registry file; empty: nothing to say.
    void SetRegistryNote(const std::string& note);
    const ports::Scan& LastScan() const { return FScan; }
    ports::Clock Clock() const { return FClock; }

    void RefreshButtonClick(TObject* Sender);
    void CopySetserialClick(TObject* Sender);
    void CopyUdevClick(TObject* Sender);
    void SaveUdevClick(TObject* Sender);
    void TestButtonClick(TObject* Sender);
    void StopButtonClick(TObject* Sender);

    // The plan the Test button would run now: the selected ports (all when none is), the
    // wiring, rates and amount chosen. False, with the reason, when a choice cannot be run.
    bool TestPlan(porttest::Plan& plan, std::string& error) const;
    TPortTestSession& PortTest() { return FPortTest; }
    // Where the port list keeps the port test's word for each port.
    static constexpr int kTestColumn = 10;

private:
    // The constructor's steps, from the top of the window down.
    void AddLabels();
    void AddPortList();
    void AddLinesMemo();
    void AddButtons();
    void AddStatusBar();
    void AddPortTest();
    void FillList();
    // The test's state into the table, the picture, the bar, the buttons and the report.
    void ShowTest();
    void ShowReport();
    std::string NodeOf(const ports::Port& port) const;
    TPortTestSession FPortTest;
    std::string FReportText;
    ports::Scan FScan;
    ports::Clock FClock = ports::Clock::x1;
};

// The text of the window's lines box: the notes, the setserial lines and the udev rules.
std::string SerialPortsLines(const ports::Scan& scan, ports::Clock clock);
