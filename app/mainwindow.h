// The main window: the board photograph with its highlight circles, the two option panels
// that the circles' popups show, the main menu and the support component.
#pragma once

#include <string>

#include "forms.h"
#include "setupsupporter.h"

class TMainMenu;
class TMenuItem;
class TBoardImage;
class TBoardHighlight;
class TRadioPanel;
class TComboBox;
class TTwoJumper;
class TLabel;
class TCheckBox;
class TRadioButton;
class TPortTestPanel;

// Posted to the main window at its first showing; builds the support windows.
constexpr UINT WM_SETUPSUPPORT = WM_USER + 153;

class TMainForm : public TForm {
public:
    explicit TMainForm(TComponent* AOwner);
    std::string ClassName() const override { return "TMainForm"; }

    TMainMenu* MainMenu1 = nullptr;
    TMenuItem* File1 = nullptr;
    TMenuItem* Help1 = nullptr;
    TMenuItem* Howtousethisprogram1 = nullptr;
    TMenuItem* Exit2 = nullptr;
    TMenuItem* TechnicalSupport1 = nullptr;
    TBoardImage* BoardImage1 = nullptr;
    TRadioPanel* ClockPanel = nullptr;
    TComboBox* ClockBox = nullptr;
    TRadioPanel* TerminPanel = nullptr;
    TTwoJumper* LDOutJumper = nullptr;
    TTwoJumper* LDInJumper = nullptr;
    TBoardHighlight* ClockHighlight = nullptr;
    TBoardHighlight* TermHighlight = nullptr;
    TLabel* Label1 = nullptr;
    TSetupSupporter* SetSup = nullptr;
    TCheckBox* LDCheck = nullptr;
    TRadioButton* LD485Radio = nullptr;
    TRadioButton* LD422Radio = nullptr;
    TTwoJumper* ClockJumper = nullptr;
    TLabel* Label2 = nullptr;
    TPortTestPanel* PortTestPanel = nullptr;

    void FormShow(TObject* Sender);
    void Exit2Click(TObject* Sender);
    void Howtousethisprogram1Click(TObject* Sender);
    void TechnicalSupport1Click(TObject* Sender);
    void ClockBoxChange(TObject* Sender);
    void ClockJumperClick(TObject* Sender);
    void ClockPanelEnter(TObject* Sender);
    void LDRadioClick(TObject* Sender);
    void LDCheckClick(TObject* Sender);
    void LDJumperClick(TObject* Sender);
    std::string SetSupGetCardString(TObject* Sender, PPCI_COMMON_CONFIG PCC);

    void Dispatch(TMessage& message) override;
    void WMSetupSupport(TMessage& message);

private:
    void RegisterHandlers();
    void FindFields();
};

extern TMainForm* MainForm;

// The description of one card for a PCI configuration record; empty for other devices.
std::string CardDescription(PPCI_COMMON_CONFIG PCC);
