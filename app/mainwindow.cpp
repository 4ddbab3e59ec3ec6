/*
 * Builds the main window from its layout and keeps the option controls and the jumper drawings in
 * step. The constructor registers the event handlers by name, reads the layout and binds its
 * components to the fields; a failed binding throws, so no window with an unbound field results.
 * The first showing posts a message to the window itself, whose handling has the support component
 * build its windows. After that, a change to a control sets the matching drawing, and a click on a
 * drawing sets the control.
 */
#include "mainwindow.h"

#include <cstring>

#include "accessible.h"
#include "boardhighlight.h"
#include "boardimage.h"
#include "menus.h"
#include "pci.h"
#include "porttestpanel.h"
#include "radiopanel.h"
#include "stdctrls.h"
#include "twojumper.h"

TMainForm* MainForm = nullptr;

TMainForm::TMainForm(TComponent* AOwner) : TForm(AOwner)
{
    // The order matters: handler names are registered before the layout is read, and the fields
    // are bound after it, when its components can be found. Nothing above FindFields may use a
    // field, as all are still null.
    RegisterHandlers();
    ReadFormLayout("mainform.dfm");
    FindFields();
    // What the support component and the port test use of this window, handed to them.
    SetSup->SetFileMenu(File1);
    SetSup->SetClockJumper(ClockJumper);
    PortTestPanel->SetSupporter(SetSup);
    // The letter beside the termination jumpers only names the port; a listener also needs
    // to hear what the jumpers are for.
    // The two jumpers are the port's termination at the RS-485 and at the RS-422 position.
    const std::string port = Label2->AccessibleName();
    LDOutJumper->SetAccessibleName("termination jumper " + port + ", RS-485");
    LDInJumper->SetAccessibleName("termination jumper " + port + ", RS-422");
    SetAccessibleGroupName(TerminPanel, "Port type");
}

void TMainForm::RegisterHandlers()
{
    // The event keeps its own copies of this and the method pointer, so it outlives this function
    // but must not be called once the form is gone.
    auto notify = [this](const char* name, void (TMainForm::*method)(TObject*)) {
        RegisterMethod(name, TNotifyEvent([this, method](TObject* sender) { (this->*method)(sender); }));
    };
    notify("FormShow", &TMainForm::FormShow);
    notify("Exit2Click", &TMainForm::Exit2Click);
    notify("Howtousethisprogram1Click", &TMainForm::Howtousethisprogram1Click);
    notify("TechnicalSupport1Click", &TMainForm::TechnicalSupport1Click);
    notify("ClockBoxChange", &TMainForm::ClockBoxChange);
    notify("ClockJumperClick", &TMainForm::ClockJumperClick);
    notify("ClockPanelEnter", &TMainForm::ClockPanelEnter);
    notify("LDRadioClick", &TMainForm::LDRadioClick);
    notify("LDCheckClick", &TMainForm::LDCheckClick);
    notify("LDJumperClick", &TMainForm::LDJumperClick);
    // Registered apart from the others because notify takes only methods that return nothing, and
    // this one returns the text.
    RegisterMethod("SetSupGetCardString", TPCIEvent([this](TObject* sender, PPCI_COMMON_CONFIG pcc) {
                       return SetSupGetCardString(sender, pcc);
                   }));
}

namespace {
// dynamic_cast passes null through, so a missing component and one of another class end in the
// same exception.
template <class T>
void Bind(TMainForm* form, T*& field, const char* name)
{
    TComponent* c = form->FindComponent(name);
    field = dynamic_cast<T*>(c);
    if (field == nullptr)
        throw EComponentError(std::string("The layout of the main window lacks ") + name);
}
}

// The handlers use these fields without a null check and rely on each lookup here having
// succeeded.
void TMainForm::FindFields()
{
    Bind(this, MainMenu1, "MainMenu1");
    Bind(this, File1, "File1");
    Bind(this, Help1, "Help1");
    Bind(this, Howtousethisprogram1, "Howtousethisprogram1");
    Bind(this, Exit2, "Exit2");
    Bind(this, TechnicalSupport1, "TechnicalSupport1");
    Bind(this, BoardImage1, "BoardImage1");
    Bind(this, ClockPanel, "ClockPanel");
    Bind(this, ClockBox, "ClockBox");
    Bind(this, TerminPanel, "TerminPanel");
    Bind(this, LDOutJumper, "LDOutJumper");
    Bind(this, LDInJumper, "LDInJumper");
    Bind(this, ClockHighlight, "ClockHighlight");
    Bind(this, TermHighlight, "TermHighlight");
    Bind(this, Label1, "Label1");
    Bind(this, SetSup, "SetSup");
    Bind(this, LDCheck, "LDCheck");
    Bind(this, LD485Radio, "LD485Radio");
    Bind(this, LD422Radio, "LD422Radio");
    Bind(this, ClockJumper, "ClockJumper");
    Bind(this, Label2, "Label2");
    Bind(this, PortTestPanel, "PortTestPanel");
}

void TMainForm::Dispatch(TMessage& message)
{
    if (message.Msg == WM_SETUPSUPPORT) {
        WMSetupSupport(message);
        return;
    }
    TForm::Dispatch(message);
}

void TMainForm::FormShow(TObject*)
{
    // Posted, not sent: the support windows are built once the window has its final size.
    PostMessage(Handle(), WM_SETUPSUPPORT, 0, 0);
    // Later showings then post no second message, so the support windows are not built again.
    OnShow = nullptr;
}

void TMainForm::WMSetupSupport(TMessage&)
{
    SetSup->BuildForms();
}

void TMainForm::Exit2Click(TObject*)
{
    Close();
}

void TMainForm::Howtousethisprogram1Click(TObject*)
{
    // The form pointer can still be null before the posted message is handled; the click then does
    // nothing.
    if (SetSup->FHelpForm != nullptr)
        SetSup->FHelpForm->Show();
}

void TMainForm::TechnicalSupport1Click(TObject*)
{
    if (SetSup->FTechForm != nullptr)
        SetSup->FTechForm->Show();
}

// ---- option handlers: the controls and the jumper drawings follow each other ------------

void TMainForm::ClockBoxChange(TObject*)
{
    // Index 0 is open, any other index closed; the way back writes only 0 or 1.
    ClockJumper->SetClosed(ClockBox->ItemIndex() != 0);
}

void TMainForm::ClockJumperClick(TObject*)
{
    ClockBox->SetItemIndex(ClockJumper->Closed() ? 1 : 0);
}

void TMainForm::ClockPanelEnter(TObject*)
{
    // Show the setting that the jumper drawing shows; the first entry finds it open.
    ClockBox->SetItemIndex(ClockJumper->Closed() ? 1 : 0);
}

void TMainForm::LDRadioClick(TObject*)
{
    // Only visibility changes here, so each jumper keeps its open or closed state.
    LDOutJumper->SetVisible(LD485Radio->Checked());
    LDInJumper->SetVisible(LD422Radio->Checked());
}

void TMainForm::LDCheckClick(TObject*)
{
    // Both jumpers are set, the hidden one too, so switching the port type shows the same setting.
    LDOutJumper->SetClosed(LDCheck->Checked());
    LDInJumper->SetClosed(LDCheck->Checked());
}

// Serves either jumper, so the state comes from Sender, which must be a TTwoJumper.
void TMainForm::LDJumperClick(TObject* Sender)
{
    LDCheck->SetChecked(As<TTwoJumper>(Sender)->Closed());
}

// ---- card description ------------------------------------------------------------------

std::string TMainForm::SetSupGetCardString(TObject*, PPCI_COMMON_CONFIG PCC)
{
    return CardDescription(PCC);
}

// PCC must not be null, as its bytes are read at once.
std::string CardDescription(PPCI_COMMON_CONFIG PCC)
{
    cardlib::CardConfig card;
    if (!cardlib::DecodeCard(PCC->bytes, card))
        return std::string();
    std::string text = std::string(card.model) + "    Octuple-Port Communication Card";
    // Each line starts with its own break, so the text ends without one. For k = 2 the line is
    // COM-C with the third port's address, padded to four hex digits.
    for (int k = 0; k < cardlib::kPortsPerCard; ++k) {
        text += "\r\n   COM-";
        text += static_cast<char>('A' + k);
        text += ": " + IntToHex(cardlib::PortAddress(card.base, k), 4);
    }
    text += "\r\n   IRQ: " + IntToHex(card.interruptLine, 2);
    return text;
}
