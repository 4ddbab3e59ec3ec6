// TSerialPortsForm: the "Serial Ports" window. For every card of the family on this
// machine's PCI bus it lists the ports as the kernel has them (node, address, IRQ, clock,
// state), read from sysfs and never changed; the lines that would register or correct the
// ports (setserial) and name them for good (udev rules) are copied or saved for the user to
// run as root. The clock the ports must have follows the clock jumper of the main window.
// Below them the port test: the selected ports (or all) with their plugs and cables, a bar
// of progress per port and one for the run, each port's result in the table, its full report
// beside the picture of the wiring found. Apply and Revert have the settings service on the
// system bus make the ports right now and at every boot (or undo that), after the user has
// seen what would change and polkit has asked the administrator's password.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forms.h"
#include "ports.h"
#include "porttestsession.h"
#include "settingscall.h"
#include "settingsdialog.h"
#include "setupbus.h"

class TLabel;
class TButton;
class TMemo;
class TListView;
class TStatusBar;
class TRadioButton;
class TComboBox;
class TProgressBar;
class TWiringPicture;
class TTwoJumper;
class TPortWatchForm;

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
    TButton* ApplyButton = nullptr;
    TButton* RevertButton = nullptr;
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
    // Opens the live view of every port (Watch Serial Ports).
    TButton* WatchButton = nullptr;

    // The clock the card's jumper gives (JumperClock); unassigned: 1X.
    std::function<cardlib::Clock()> OnGetClock;
    // Where sysfs and the device nodes are: $SETUP_SYSFS_ROOT / $SETUP_DEV_ROOT by default.
    std::string SysfsRoot;
    std::string DevRoot;

    // The settings service: apply, revert or check a request, and join the nodes' group.
    // Called off the window's thread; setupbus by default, a fake in tests.
    std::function<setupbus::Reply(const cardlib::Request&)> OnSettingsCall;
    std::function<setupbus::Reply()> OnJoinGroupCall;
    // The port test results Apply looks at for overruns: the window's port test by default.
    std::function<std::vector<porttest::PortResult>()> OnPortTestResults;
    // What a screen reader is told of an apply's or a revert's end (AccessibleAnnounce by default).
    std::function<void(const std::string&)> OnAnnounce;

    // Reads the machine again and fills the window.
    void Refresh();
    // Why the installed-cards list could not read the registry file; empty: nothing to say.
    void SetRegistryNote(const std::string& note);
    const cardlib::Scan& LastScan() const { return FScan; }
    cardlib::Clock Clock() const { return FClock; }

    void RefreshButtonClick(TObject* Sender);
    void CopySetserialClick(TObject* Sender);
    void CopyUdevClick(TObject* Sender);
    void SaveUdevClick(TObject* Sender);
    void ApplyButtonClick(TObject* Sender);
    void RevertButtonClick(TObject* Sender);
    // The dialog of the apply or revert under way; nullptr before the first.
    TSettingsDialog* SettingsDialog() const { return FDialog.get(); }
    // A call of the settings service is under way, or its dialog is up.
    bool SettingsBusy() const { return FStage != Stage::Idle || FCall.Busy(); }
    void TestButtonClick(TObject* Sender);
    void StopButtonClick(TObject* Sender);
    void WatchButtonClick(TObject* Sender);
    // The Watch Serial Ports window; nullptr until Watch is first pressed.
    TPortWatchForm* WatchForm() const { return FWatchForm; }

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
    void AddWatchButton();
    void FillList();
    // The test's state into the table, the picture, the bar, the buttons and the report.
    void ShowTest();
    void ShowReport();
    std::string NodeOf(const cardlib::Port& port) const;
    // Apply and Revert: the check, the dialog, the call, what came of it.
    enum class Stage { Idle, Checking, Reviewing, Carrying };
    void StartCheck(cardlib::Request::Op op);
    void CheckAgain();
    void Checked(const setupbus::Reply& reply);
    void Carry();
    void Carried(const setupbus::Reply& reply);
    void Join();
    void Joined(const setupbus::Reply& reply);
    void SettingsFailed(const setupbus::Reply& reply);
    void GiveFocusBack();
    void UpdateSettingsButtons();
    void Announce(const std::string& text);
    TSettingsCall FCall;
    Stage FStage = Stage::Idle;
    cardlib::Request FRequest;
    bool FCheckAgain = false;
    // The button the keyboard was on when the buttons were disabled for a call.
    TButton* FFocusBack = nullptr;
    std::unique_ptr<TSettingsDialog> FDialog;
    TPortTestSession FPortTest;
    std::string FReportText;
    cardlib::Scan FScan;
    cardlib::Clock FClock = cardlib::Clock::x1;
    TPortWatchForm* FWatchForm = nullptr; // owned by the main window, as this one is
};

// The text of the window's lines box: the notes, the setserial lines and the udev rules.
std::string SerialPortsLines(const cardlib::Scan& scan, cardlib::Clock clock);

// The card's clock follows the board's clock jumper: closed is 8X; open, or no jumper, 1X.
cardlib::Clock JumperClock(const TTwoJumper* jumper);
