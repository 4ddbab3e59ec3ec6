#include "serialports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "clipbrd.h"
#include "comctrls.h"
#include "dialogs.h"
#include "stdctrls.h"

namespace {

TButton* AddButton(TForm* form, const char* name, const char* caption, int left, int top, int width)
{
    auto* button = new TButton(form);
    button->SetName(name);
    button->SetParent(form);
    button->SetCaption(caption);
    button->SetBounds(left, top, width, 25);
    button->SetAnchors(akLeft | akBottom);
    return button;
}

int CountLines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// 'text' for a shell: a name the user chose may hold blanks and quotes.
std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Hex(long value)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%04lX", value);
    return buffer;
}

} // namespace

std::string SerialPortsLines(const ports::Scan& scan, ports::Clock clock)
{
    std::string text;
    for (const std::string& note : ports::Notes(scan, clock))
        text += note + "\n";
    const std::string setserial = ports::SetserialLines(scan, clock);
    if (!scan.cards.empty()) {
        text += "\nsetserial lines (as root):\n";
        text += setserial.empty() ? "none needed: every port is registered at the card's address, IRQ and clock\n"
                                  : setserial;
        text += "\n" + ports::UdevRules(scan);
    }
    return text;
}

TSerialPortsForm::TSerialPortsForm(TComponent* AOwner) : TForm(AOwner)
{
    SetName("SerialPortsForm");
    SetCaption("Serial Ports");
    SetPosition(poMainFormCenter);
    SysfsRoot = ports::DefaultSysfsRoot();
    DevRoot = ports::DefaultDevRoot();
    // The size first: anchors keep the distances the controls have when they are set.
    SetClientWidth(760);
    SetClientHeight(492);

    AddLabels();
    AddPortList();
    AddLinesMemo();
    AddButtons();
    AddStatusBar();

    SetMinimumSize(560, 380);
    // The jumper may have changed while the window was in the background.
    OnActivate = [this](TObject*) { Refresh(); };
}

void TSerialPortsForm::AddLabels()
{
    SummaryLabel = new TLabel(this);
    SummaryLabel->SetName("SummaryLabel");
    SummaryLabel->SetParent(this);
    SummaryLabel->SetAutoSize(false);
    SummaryLabel->SetBounds(8, 8, 744, 17);
    SummaryLabel->SetAnchors(akLeft | akTop | akRight);
    SummaryLabel->Font()->SetStyle(fsBold);

    RegistryLabel = new TLabel(this);
    RegistryLabel->SetName("RegistryLabel");
    RegistryLabel->SetParent(this);
    RegistryLabel->SetAutoSize(false);
    RegistryLabel->SetWordWrap(true);
    RegistryLabel->SetBounds(8, 28, 744, 32);
    RegistryLabel->SetAnchors(akLeft | akTop | akRight);
}

void TSerialPortsForm::AddPortList()
{
    PortList = new TListView(this);
    PortList->SetName("PortList");
    PortList->SetParent(this);
    PortList->SetCaption("Serial ports");
    PortList->SetBounds(8, 64, 744, 232);
    PortList->SetAnchors(akLeft | akTop | akRight | akBottom);
    PortList->SetTabOrder(0);
    // The state early: a screen reader reading a row hears the port, its node and its state first.
    for (const char* caption : {"Card", "Port", "Node", "State", "I/O address", "IRQ (card)", "Baud base", "UART",
                                "Model", "RS-422/485, termination"}) {
        TListColumn* column = PortList->Columns()->Add();
        column->SetCaption(caption);
        column->SetWidth(-1);
    }
}

void TSerialPortsForm::AddLinesMemo()
{
    LinesMemo = new TMemo(this);
    LinesMemo->SetName("LinesMemo");
    LinesMemo->SetParent(this);
    LinesMemo->SetBounds(8, 304, 744, 128);
    LinesMemo->SetReadOnly(true);
    LinesMemo->SetScrollBars(ssBoth);
    LinesMemo->SetAnchors(akLeft | akRight | akBottom);
    LinesMemo->SetAccessibleName("Lines to run as root");
    LinesMemo->Font()->SetName("Liberation Mono");
    LinesMemo->SetTabOrder(1);
}

void TSerialPortsForm::AddButtons()
{
    RefreshButton = AddButton(this, "RefreshButton", "&Refresh", 8, 440, 80);
    RefreshButton->OnClick = [this](TObject* s) { RefreshButtonClick(s); };
    CopySetserialButton = AddButton(this, "CopySetserialButton", "Copy &setserial lines", 96, 440, 150);
    CopySetserialButton->OnClick = [this](TObject* s) { CopySetserialClick(s); };
    CopyUdevButton = AddButton(this, "CopyUdevButton", "Copy &udev rules", 254, 440, 130);
    CopyUdevButton->OnClick = [this](TObject* s) { CopyUdevClick(s); };
    SaveUdevButton = AddButton(this, "SaveUdevButton", "S&ave udev rules...", 392, 440, 140);
    SaveUdevButton->OnClick = [this](TObject* s) { SaveUdevClick(s); };
    CloseButton = AddButton(this, "CloseButton", "Close", 677, 440, 75);
    CloseButton->SetAnchors(akRight | akBottom);
    CloseButton->SetCancel(true);
    CloseButton->OnClick = [this](TObject*) { Hide(); };
    int order = 2;
    for (TButton* b : {RefreshButton, CopySetserialButton, CopyUdevButton, SaveUdevButton, CloseButton})
        b->SetTabOrder(order++);
}

void TSerialPortsForm::AddStatusBar()
{
    StatusBar = new TStatusBar(this);
    StatusBar->SetName("StatusBar");
    StatusBar->SetParent(this);
    StatusBar->SetSimplePanel(pbNone);
    StatusBar->SetBounds(0, 473, 760, 19);
    StatusBar->SetAnchors(akLeft | akRight | akBottom);
}

void TSerialPortsForm::SetRegistryNote(const std::string& note)
{
    RegistryLabel->SetCaption(note.empty() ? std::string() : "Installed cards: " + note);
}

void TSerialPortsForm::Refresh()
{
    ports::Options options;
    options.sysfsRoot = SysfsRoot;
    options.devRoot = DevRoot;
    FClock = OnGetClockJumper && OnGetClockJumper() ? ports::Clock::x8 : ports::Clock::x1;
    options.clock = FClock;
    options.user = ports::User::Current();
    FScan = ports::ReadPorts(options);

    const std::string clock = std::string("clock jumper at ") + ports::ClockName(FClock) + " (baud base "
        + std::to_string(ports::BaudBase(FClock)) + ")";
    if (!FScan.error.empty()) {
        SummaryLabel->SetCaption("The PCI bus cannot be read: " + FScan.error);
    } else if (FScan.cards.empty()) {
        SummaryLabel->SetCaption("No card of the family on this PCI bus.");
    } else {
        int ready = 0;
        for (const ports::Port& p : FScan.ports)
            ready += p.Ready();
        const std::size_t cards = FScan.cards.size();
        SummaryLabel->SetCaption(std::to_string(cards) + (cards == 1 ? " card, " : " cards, ")
                                 + std::to_string(FScan.ports.size()) + " ports, " + std::to_string(ready) + " ready; "
                                 + clock + ".");
    }
    FillList();
    LinesMemo->SetText(SerialPortsLines(FScan, FClock));
    const bool cards = !FScan.cards.empty();
    CopySetserialButton->SetEnabled(!ports::SetserialLines(FScan, FClock).empty());
    CopyUdevButton->SetEnabled(cards);
    SaveUdevButton->SetEnabled(cards);
}

void TSerialPortsForm::FillList()
{
    const int selected = PortList->ItemIndex();
    TListItems* items = PortList->Items();
    items->BeginUpdate();
    items->Clear();
    for (const ports::Port& p : FScan.ports) {
        const ports::Card& card = FScan.cards[p.card];
        const bool registered = !p.tty.empty();
        auto value = [&](long v, const std::string& text) {
            return !registered ? std::string("-") : v < 0 ? std::string("unknown") : text;
        };
        TListItem* item = items->Add();
        item->SetCaption(card.pci);
        TStringList* sub = item->SubItems();
        sub->Add(p.Letter());
        sub->Add(registered ? "/dev/" + p.tty : std::string("none"));
        sub->Add(ports::StateText(FScan, p, FClock));
        sub->Add(Hex(p.address));
        sub->Add(value(p.irq, std::to_string(p.irq)) + " (" + std::to_string(card.WantedIrq()) + ")");
        sub->Add(value(p.uartclk, std::to_string(p.uartclk / 16)));
        sub->Add(value(p.type, ports::UartName(p.type)));
        sub->Add(card.model);
        sub->Add("by jumper, unseen by the kernel");
    }
    items->EndUpdate();
    PortList->SetItemIndex(selected);
}

void TSerialPortsForm::RefreshButtonClick(TObject*)
{
    Refresh();
    StatusBar->SetPanelText("Read again.");
}

void TSerialPortsForm::CopySetserialClick(TObject*)
{
    const std::string lines = ports::SetserialLines(FScan, FClock);
    Clipboard()->SetAsText(lines);
    const int n = CountLines(lines);
    StatusBar->SetPanelText("Copied " + std::to_string(n) + (n == 1 ? " setserial line" : " setserial lines")
                            + " to the clipboard; run them as root.");
}

void TSerialPortsForm::CopyUdevClick(TObject*)
{
    Clipboard()->SetAsText(ports::UdevRules(FScan));
    StatusBar->SetPanelText("Copied the udev rules to the clipboard.");
}

void TSerialPortsForm::SaveUdevClick(TObject*)
{
    TSaveDialog dialog(nullptr);
    dialog.Title = "Save udev rules";
    dialog.FileName = ports::kUdevRulesName;
    dialog.Filter = "udev rules (*.rules)|*.rules|All files (*)|*";
    if (!dialog.Execute())
        return;
    const std::string rules = ports::UdevRules(FScan);
    {
        std::ofstream out(dialog.FileName, std::ios::binary | std::ios::trunc);
        out << rules;
        out.close();
        if (!out)
            throw Exception("Cannot save " + dialog.FileName + ": " + std::strerror(errno));
    }
    StatusBar->SetPanelText("Saved " + dialog.FileName + ".");
    MessageDlg("Saved " + dialog.FileName + ".\r\n\r\nTo install the rules:\r\n"
                   + ports::UdevInstallCommands(ShellQuote(dialog.FileName)),
               mtInformation, mbOK);
}
