/*
 * Shows the serial ports of the installed cards, tests them, and has a settings service apply or
 * revert their setup. Refresh reads the clock and the ports into FClock and FScan, which the list,
 * the copied lines, the test plan and the settings requests then share. Test progress comes back
 * through ShowTest, which redraws from FPortTest. Apply and Revert go through FStage: StartCheck
 * asks for a plan, Checked shows it in a dialog, Carry makes the real call and Carried reports it.
 * FCall carries these calls, so each step first looks whether one is under way.
 */
#include "serialports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "accessible.h"
#include "clipbrd.h"
#include "comctrls.h"
#include "dialogs.h"
#include "portwatch.h"
#include "settings.h"
#include "stdctrls.h"
#include "sysutils.h"
#include "twojumper.h"
#include "wiringpicture.h"

namespace {

constexpr int kClientHeight = 726;
constexpr int kTestTop = 472;

// The form is both owner and parent. The bottom anchor keeps the button rows at their distance
// from the lower edge while the port list takes up the extra height; a caller may set other
// anchors afterwards, as is done for Close.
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

// Counts line ends, not pieces of text: "a\nb\n" gives 2, an empty text 0, and a last line without
// a line end is not counted.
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
    // Nothing can be escaped inside single quotes, so a quote in the name closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Hex(long value)
{
    return "0x" + IntToHex(static_cast<unsigned long>(value), 4);
}

} // namespace

// A closed jumper means the x8 clock. An open one and a null pointer both give x1.
cardlib::Clock JumperClock(const TTwoJumper* jumper)
{
    return jumper != nullptr && jumper->Closed() ? cardlib::Clock::x8 : cardlib::Clock::x1;
}

// The notes come first and appear even without a card; the setserial and udev parts follow only
// when the scan found one. An empty setserial text then means that no port needs a line, and a
// sentence says so in place of a blank section.
std::string SerialPortsLines(const cardlib::Scan& scan, cardlib::Clock clock)
{
    std::string text;
    for (const std::string& note : cardlib::Notes(scan, clock))
        text += note + "\n";
    const std::string setserial = cardlib::SetserialLines(scan, clock);
    if (!scan.cards.empty()) {
        text += "\nsetserial lines (as root):\n";
        text += setserial.empty() ? "none needed: every port is registered at the card's address, IRQ and clock\n"
                                  : setserial;
        text += "\n" + cardlib::UdevRules(scan);
    }
    return text;
}

// The controls must exist before UpdateSettingsButtons runs, since it works on the list and on
// both settings buttons. FScan is still empty here, so Apply and Revert start disabled; the first
// Refresh, run when the window becomes active, fills it.
TSerialPortsForm::TSerialPortsForm(TComponent* AOwner) : TForm(AOwner)
{
    SetName("SerialPortsForm");
    SetCaption("Serial Ports");
    SetPosition(poMainFormCenter);
    SysfsRoot = cardlib::DefaultSysfsRoot();
    DevRoot = cardlib::DefaultDevRoot();
    // The size first: anchors keep the distances the controls have when they are set. The
    // port test lies below the buttons, the status bar at the bottom.
    SetClientWidth(760);
    SetClientHeight(kClientHeight);

    AddLabels();
    AddPortList();
    AddLinesMemo();
    AddButtons();
    AddPortTest();
    AddWatchButton();
    AddStatusBar();

    OnSettingsCall = [](const cardlib::Request& request) { return setupbus::Call(request, true); };
    OnJoinGroupCall = [] { return setupbus::JoinGroup(true); };
    SetMinimumSize(560, 620);
    UpdateSettingsButtons();
    // The jumper may have changed while the window was in the background.
    OnActivate = [this](TObject*) {
        Refresh();
        // While a settings request is under way Apply and Revert are disabled and cannot take the
        // focus, so it is left where it is.
        if (!SettingsBusy())
            GiveFocusBack();
    };
}

void TSerialPortsForm::AddLabels()
{
    SummaryLabel = new TLabel(this);
    SummaryLabel->SetName("SummaryLabel");
    SummaryLabel->SetParent(this);
    // With auto-size off the label keeps the width given below, which its left and right anchors
    // then stretch with the window.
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
    // Several ports to test at once: Shift or Ctrl with the arrows, as in a file list.
    PortList->SetMultiSelect(true);
    PortList->OnSelectItem = [this](TObject*) { ShowTest(); };
    // The state early: a screen reader reading a row hears the port, its node and its state first.
    for (const char* caption : {"Card", "Port", "Node", "State", "I/O address", "IRQ (card)", "Baud base", "UART",
                                "Model", "RS-422/485, termination", "Port test"}) {
        // The order must match the cells FillList adds. The first column is the item's caption and
        // the others are its SubItems, whose index is one lower: "Port test" is column 10 counted
        // from 0 and SubItems index 9.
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
    // No label stands beside the memo, so a screen reader gets its purpose from this name.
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
    // Beside the lines they carry out for the user.
    ApplyButton = AddButton(this, "ApplyButton", "Appl&y...", 540, 440, 60);
    ApplyButton->OnClick = [this](TObject* s) { ApplyButtonClick(s); };
    RevertButton = AddButton(this, "RevertButton", "Re&vert...", 608, 440, 60);
    RevertButton->OnClick = [this](TObject* s) { RevertButtonClick(s); };
    CloseButton = AddButton(this, "CloseButton", "Close", 677, 440, 75);
    // Close follows the right edge, unlike the other buttons of the row, so the gap before it
    // grows as the window widens.
    CloseButton->SetAnchors(akRight | akBottom);
    CloseButton->SetCancel(true);
    // Hidden, not destroyed: the scan and the controls' choices are still there when the window is
    // shown again.
    CloseButton->OnClick = [this](TObject*) { Hide(); };
    // A test never outlives the window that shows it: closing stops it, the ports go back.
    OnHide = [this](TObject*) { FPortTest.Stop(); };
    // The list has tab position 0 and the memo 1, so these seven buttons take 2 to 8; AddPortTest
    // carries on at 9. A button added here moves that start as well.
    int order = 2;
    for (TButton* b :
         {RefreshButton, CopySetserialButton, CopyUdevButton, SaveUdevButton, ApplyButton, RevertButton, CloseButton})
        b->SetTabOrder(order++);
}

void TSerialPortsForm::AddStatusBar()
{
    StatusBar = new TStatusBar(this);
    StatusBar->SetName("StatusBar");
    StatusBar->SetParent(this);
    StatusBar->SetSimplePanel(pbNone);
    StatusBar->SetBounds(0, kClientHeight - 19, 760, 19);
    StatusBar->SetAnchors(akLeft | akRight | akBottom);
}

void TSerialPortsForm::AddPortTest()
{
    auto label = [this](const char* caption, int left, int width) {
        auto* l = new TLabel(this);
        l->SetParent(this);
        l->SetAutoSize(false);
        l->SetBounds(left, kTestTop + 4, width, 17);
        l->SetAnchors(akLeft | akBottom);
        l->SetCaption(caption);
    };
    // The three radio buttons share the form as parent, which makes them one group: checking one
    // clears the others.
    auto radio = [this](const char* name, const char* caption, int left, int width) {
        auto* r = new TRadioButton(this);
        r->SetName(name);
        r->SetParent(this);
        r->SetCaption(caption);
        r->SetBounds(left, kTestTop, width, 21);
        r->SetAnchors(akLeft | akBottom);
        return r;
    };
    LoopbackRadio = radio("LoopbackRadio", "&Loopback plugs", 8, 118);
    PairRadio = radio("PairRadio", "Cables in &pairs (A-B, C-D...)", 130, 186);
    FindRadio = radio("FindRadio", "&Find the wiring", 320, 120);
    LoopbackRadio->SetChecked(true);

    // A choice from the list, or the user's own text.
    auto combo = [this](const char* name, const char* accessible, int left, int width,
                        std::initializer_list<const char*> items, int selected) {
        auto* box = new TComboBox(this);
        box->SetName(name);
        box->SetParent(this);
        box->SetBounds(left, kTestTop, width, 21);
        box->SetAnchors(akLeft | akBottom);
        box->SetAccessibleName(accessible);
        for (const char* item : items)
            box->Items()->Add(item);
        box->SetItemIndex(selected);
        return box;
    };
    label("Rates:", 446, 38);
    RatesBox = combo("RatesBox", "Rates", 484, 150, {"Standard rates", "9600", "115200", "921600", "9600, 115200"}, 0);
    label("Each:", 640, 34);
    // Index 1 starts the box at "2 seconds". TestPlan hands the box's text, not its index, to
    // ParseTestAmount, so a new entry must be a text that function accepts.
    AmountBox = combo("AmountBox", "Each rate runs", 674, 78,
                      {"1 second", "2 seconds", "5 seconds", "30 seconds", "4096 bytes"}, 1);

    TestButton = AddButton(this, "TestButton", "&Test", 8, kTestTop + 28, 150);
    TestButton->OnClick = [this](TObject* s) { TestButtonClick(s); };
    StopButton = AddButton(this, "StopButton", "St&op", 166, kTestTop + 28, 75);
    StopButton->OnClick = [this](TObject* s) { StopButtonClick(s); };
    // Nothing runs yet; ShowTest enables the button once a test does.
    StopButton->SetEnabled(false);

    OverallBar = new TProgressBar(this);
    OverallBar->SetName("OverallBar");
    OverallBar->SetParent(this);
    OverallBar->SetCaption("Port test progress");
    OverallBar->SetBounds(338, kTestTop + 32, 414, 17);
    OverallBar->SetAnchors(akLeft | akRight | akBottom);

    WiringPicture = new TWiringPicture(this);
    WiringPicture->SetName("WiringPicture");
    WiringPicture->SetParent(this);
    // The height is what remains above the status bar: 726 - 27 - (472 + 60) = 167, where 27 is
    // the bar's 19 and a gap of 8. The report memo beside it uses the same sum, so the two end
    // level.
    WiringPicture->SetBounds(8, kTestTop + 60, 364, kClientHeight - 27 - (kTestTop + 60));
    WiringPicture->SetAnchors(akLeft | akBottom);

    ReportMemo = new TMemo(this);
    ReportMemo->SetName("ReportMemo");
    ReportMemo->SetParent(this);
    ReportMemo->SetBounds(380, kTestTop + 60, 372, kClientHeight - 27 - (kTestTop + 60));
    ReportMemo->SetReadOnly(true);
    ReportMemo->SetScrollBars(ssBoth);
    ReportMemo->SetWordWrap(false);
    ReportMemo->SetAnchors(akLeft | akRight | akBottom);
    ReportMemo->SetAccessibleName("Port test report");
    ReportMemo->Font()->SetName("Liberation Mono");

    int order = 9;
    for (TWinControl* c : std::initializer_list<TWinControl*>{LoopbackRadio, PairRadio, FindRadio, RatesBox, AmountBox,
                                                              TestButton, StopButton, WiringPicture, ReportMemo})
        c->SetTabOrder(order++);

    // The callback carries no data: ShowTest reads the state from FPortTest each time, so repeated
    // calls simply draw the same state again.
    FPortTest.OnChange = [this] { ShowTest(); };
    FPortTest.OnFinished = [this] {
        ShowTest();
        StatusBar->SetPanelText(FPortTest.Stopped() ? "Port test stopped." : "Port test finished.");
    };
}

void TSerialPortsForm::AddWatchButton()
{
    // Beside Test and Stop: a test's traffic is what one most often watches.
    WatchButton = AddButton(this, "WatchButton", "&Watch", 250, kTestTop + 28, 80);
    WatchButton->OnClick = [this](TObject* s) { WatchButtonClick(s); };
}

void TSerialPortsForm::WatchButtonClick(TObject*)
{
    // The watch window is made at the first click and used again later. Each click hands it the
    // latest scan before it is shown.
    if (FWatchForm == nullptr) {
        TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
        // Owned by the main form where there is one, so the watch window does not depend on the
        // lifetime of this one.
        FWatchForm = new TPortWatchForm(main != nullptr ? static_cast<TComponent*>(main) : this);
    }
    FWatchForm->SetPorts(FScan, DevRoot);
    FWatchForm->ShowAndRaise();
}

// Gives the path under DevRoot, for example "/dev" and "ttyS4" make "/dev/ttyS4", or an empty
// string when the kernel has no node for the port. Test plans and test results are matched to
// ports by this string, so it must be built the same way wherever it is compared.
std::string TSerialPortsForm::NodeOf(const cardlib::Port& port) const
{
    return port.tty.empty() ? std::string() : DevRoot + "/" + port.tty;
}

// Collects the ports, the wiring, the rates and the amount from the window. On false, error holds
// the sentence to show and the plan may be half filled, so it must not be started.
bool TSerialPortsForm::TestPlan(porttest::Plan& plan, std::string& error) const
{
    plan = porttest::Plan{};
    const std::vector<int> selected = PortList->SelectedRows();
    const std::vector<porttest::PlannedPort> all = porttest::CardPorts(FScan, DevRoot);
    for (const porttest::PlannedPort& spec : all) {
        // No selection means every port that CardPorts returns. Otherwise a port is taken when one
        // of the selected rows has its node; row numbers index FScan.ports because FillList adds
        // one row per port in that order.
        bool wanted = selected.empty();
        for (int row : selected)
            wanted = wanted
                || (row >= 0 && static_cast<std::size_t>(row) < FScan.ports.size()
                    && NodeOf(FScan.ports[static_cast<std::size_t>(row)]) == spec.node);
        if (wanted)
            plan.ports.push_back(spec);
    }
    // Two causes lead here, and the message keeps them apart: the scan found no ports at all, or
    // it found ports but none of those wanted has a node to open.
    if (plan.ports.empty()) {
        error = FScan.ports.empty() ? "No card of the family on this PCI bus: nothing to test."
                                    : "The selected ports have no node: the kernel has not registered them.";
        return false;
    }
    plan.wiring = ChosenWiring(PairRadio, FindRadio);
    // Only the pair wiring asks for two ports; the loopback and find choices may go on with one.
    if (plan.wiring == porttest::Wiring::pair && plan.ports.size() < 2) {
        error = "A pair test needs two ports: select both ends of the cable.";
        return false;
    }
    if (!ParseTestRates(RatesBox->Text(), FClock, plan.rates, error))
        return false;
    return ParseTestAmount(AmountBox->Text(), plan.seconds, plan.bytes, error);
}

void TSerialPortsForm::TestButtonClick(TObject*)
{
    if (FPortTest.Running())
        return;
    porttest::Plan plan;
    std::string error;
    if (!TestPlan(plan, error)) {
        StatusBar->SetPanelText(error);
        // The focus stays on the button while the text changes in the status bar, so the reason is
        // spoken as well.
        AccessibleAnnounce(error);
        return;
    }
    FPortTest.Start(plan);
    StatusBar->SetPanelText("Testing " + std::to_string(plan.ports.size())
                            + (plan.ports.size() == 1 ? " port (" : " ports (") + porttest::WiringName(plan.wiring)
                            + ")...");
    ShowTest();
}

void TSerialPortsForm::StopButtonClick(TObject*)
{
    FPortTest.Stop();
    // This is only a request: the ports are still being put back. OnFinished replaces the text
    // with "Port test stopped." when that is done.
    StatusBar->SetPanelText("Stopping: the ports are put back as they were...");
    ShowTest();
}

// Brings all test displays in line with FPortTest: the buttons, the progress bar, the wiring
// picture, the last list column and the report. It runs on progress, on a changed selection and
// after each FillList, and it must not rebuild the list, since FillList calls it.
void TSerialPortsForm::ShowTest()
{
    const bool running = FPortTest.Running();
    // Stop takes the keys before Test gives them up, so the focus never falls out of the window.
    StopButton->SetEnabled(running && !FPortTest.Stopping());
    if (running && TestButton->Focused() && StopButton->Enabled())
        StopButton->SetFocus();
    // Disabled only after the focus has moved to Stop above.
    TestButton->SetEnabled(!running);
    const std::size_t selected = PortList->SelectedRows().size();
    TestButton->SetCaption(selected == 0       ? "&Test all ports"
                               : selected == 1 ? "&Test the selected port"
                                               : "&Test the selected ports");
    // Overall is a fraction; adding 0.5 before the cast rounds to the nearest percent, so 0.456
    // becomes 46.1 and then 46.
    OverallBar->SetPosition(static_cast<int>(FPortTest.Overall() * 100 + 0.5));

    std::vector<TWiringPort> picture;
    TListItems* items = PortList->Items();
    for (std::size_t i = 0; i < FScan.ports.size(); ++i) {
        const cardlib::Port& p = FScan.ports[i];
        const cardlib::Card& card = FScan.cards[p.card];
        TWiringPort w;
        w.card = card.pci;
        w.model = card.model;
        w.letter = p.Letter();
        w.node = NodeOf(p);
        std::string cell;
        // A port without a node cannot have been tested and is not looked up; it stays in the
        // picture as untested, with an empty cell.
        if (const TPortTestState* state = w.node.empty() ? nullptr : FPortTest.Find(w.node)) {
            w.tested = true;
            w.finished = state->finished;
            w.done = state->done;
            w.result = state->result.result;
            // The peer is passed on only from a finished result; until then the picture gets an
            // empty name.
            w.peer = state->finished ? state->result.peer : std::string();
            cell = PortTestCellText(*state);
        }
        picture.push_back(w);
        // Row i belongs to port i, but the list can be shorter than the scan while FillList is
        // rebuilding it.
        if (static_cast<int>(i) < items->Count()) {
            TStringList* sub = items->Item(static_cast<int>(i))->SubItems();
            // Only a cell whose text differs is written, so frequent progress calls leave the
            // other rows alone.
            if (sub->Count() > kTestColumn - 1 && sub->Strings(kTestColumn - 1) != cell) {
                std::vector<std::string> cells = sub->Items();
                cells[kTestColumn - 1] = cell;
                sub->Assign(cells);
            }
        }
    }
    WiringPicture->SetPorts(std::move(picture));
    ShowReport();
}

// With exactly one row selected the memo is about that port: why it cannot be tested, that it has
// not been, its progress, or its full report. With none or several selected it shows the results
// of the whole test, or a hint when there are none.
void TSerialPortsForm::ShowReport()
{
    const std::vector<int> selected = PortList->SelectedRows();
    std::string text;
    if (selected.size() == 1 && static_cast<std::size_t>(selected[0]) < FScan.ports.size()) {
        const cardlib::Port& p = FScan.ports[static_cast<std::size_t>(selected[0])];
        const TPortTestState* state = p.tty.empty() ? nullptr : FPortTest.Find(NodeOf(p));
        if (state == nullptr)
            text = p.Letter()
                + (p.tty.empty() ? ": the kernel has no node for this port; it cannot be tested."
                                 : " (" + NodeOf(p) + "): not tested yet. Choose the wiring and Test.");
        else if (!state->finished)
            text = p.Letter() + " (" + state->port.node + "): " + PortTestCellText(*state);
        else
            text = porttest::PortReport(state->result);
    } else {
        const std::vector<porttest::PortResult> results = FPortTest.Results();
        text = results.empty() ? "Select a port to see its full report here.\nTest runs the selected ports, or all\n"
                                 "when none is selected."
                               : porttest::TextReport(results);
    }
    // Unchanged text is not set again: the reader's place in it stays.
    if (text != FReportText) {
        FReportText = text;
        ReportMemo->SetText(text);
    }
}

void TSerialPortsForm::SetRegistryNote(const std::string& note)
{
    // An empty note clears the label, prefix included.
    RegistryLabel->SetCaption(note.empty() ? std::string() : "Installed cards: " + note);
}

// Reads the hardware state anew and rebuilds what depends on it. FClock and FScan must be set
// before the list, the memo and the buttons are updated, because those read the members and not
// the local options.
void TSerialPortsForm::Refresh()
{
    cardlib::Options options;
    options.sysfsRoot = SysfsRoot;
    options.devRoot = DevRoot;
    // Without a handler to ask, the clock counts as x1.
    FClock = OnGetClock ? OnGetClock() : cardlib::Clock::x1;
    options.clock = FClock;
    options.user = cardlib::User::Current();
    FScan = cardlib::ReadPorts(options);

    const std::string clock = std::string("clock jumper at ") + cardlib::ClockName(FClock) + " (baud base "
        + std::to_string(cardlib::BaudBase(FClock)) + ")";
    // The error is tested first: a bus that could not be read must not be reported as one without
    // cards.
    if (!FScan.error.empty()) {
        SummaryLabel->SetCaption("The PCI bus cannot be read: " + FScan.error);
    } else if (FScan.cards.empty()) {
        SummaryLabel->SetCaption("No card of the family on this PCI bus.");
    } else {
        int ready = 0;
        // Ready() adds 1 for each port that is ready.
        for (const cardlib::Port& p : FScan.ports)
            ready += p.Ready();
        const std::size_t cards = FScan.cards.size();
        SummaryLabel->SetCaption(std::to_string(cards) + (cards == 1 ? " card, " : " cards, ")
                                 + std::to_string(FScan.ports.size()) + " ports, " + std::to_string(ready) + " ready; "
                                 + clock + ".");
    }
    FillList();
    LinesMemo->SetText(SerialPortsLines(FScan, FClock));
    const bool cards = !FScan.cards.empty();
    // Decided apart from the udev buttons: cards may be present while every port is already
    // registered correctly, and then there is no line to copy.
    CopySetserialButton->SetEnabled(!cardlib::SetserialLines(FScan, FClock).empty());
    CopyUdevButton->SetEnabled(cards);
    SaveUdevButton->SetEnabled(cards);
    UpdateSettingsButtons();
}

void TSerialPortsForm::FillList()
{
    // The selection is kept as row numbers, because Clear removes the items themselves. It is put
    // back after EndUpdate, when the new rows are in place.
    const std::vector<int> selected = PortList->SelectedRows();
    TListItems* items = PortList->Items();
    items->BeginUpdate();
    items->Clear();
    for (const cardlib::Port& p : FScan.ports) {
        const cardlib::Card& card = FScan.cards[p.card];
        const bool registered = !p.tty.empty();
        // A port the kernel has not registered shows "-", a negative number "unknown", anything
        // else the given text. The text is built before this choice, so building it must also work
        // for negative values.
        auto value = [&](long v, const std::string& text) {
            return !registered ? std::string("-") : v < 0 ? std::string("unknown") : text;
        };
        TListItem* item = items->Add();
        item->SetCaption(card.pci);
        TStringList* sub = item->SubItems();
        sub->Add(p.Letter());
        // The cell always reads "/dev/", whatever DevRoot is; looking up test results goes through
        // NodeOf instead.
        sub->Add(registered ? "/dev/" + p.tty : std::string("none"));
        sub->Add(cardlib::StateText(FScan, p, FClock));
        sub->Add(Hex(p.address));
        // The kernel's IRQ first, the card's in brackets: "4 (17)" shows a mismatch, and an
        // unregistered port reads "- (17)".
        sub->Add(value(p.irq, std::to_string(p.irq)) + " (" + std::to_string(card.WantedIrq()) + ")");
        // A standard UART divides its input clock by 16, so 1843200 Hz gives a baud base of
        // 115200.
        sub->Add(value(p.uartclk, std::to_string(p.uartclk / 16)));
        sub->Add(value(p.type, cardlib::UartName(p.type)));
        sub->Add(card.model);
        sub->Add("by jumper, unseen by the kernel");
        const TPortTestState* state = registered ? FPortTest.Find(NodeOf(p)) : nullptr;
        sub->Add(state != nullptr ? PortTestCellText(*state) : std::string());
    }
    items->EndUpdate();
    for (int row : selected)
        PortList->SetSelected(row, true);
    // Called last, because it writes into the rows just made and sets the Test caption from the
    // selection just restored.
    ShowTest();
}

void TSerialPortsForm::RefreshButtonClick(TObject*)
{
    Refresh();
    StatusBar->SetPanelText("Read again.");
}

void TSerialPortsForm::CopySetserialClick(TObject*)
{
    // Taken from the last scan, not from a new one, so the clipboard gets the lines that belong to
    // the ports on show.
    const std::string lines = cardlib::SetserialLines(FScan, FClock);
    Clipboard()->SetAsText(lines);
    const int n = CountLines(lines);
    StatusBar->SetPanelText("Copied " + std::to_string(n) + (n == 1 ? " setserial line" : " setserial lines")
                            + " to the clipboard; run them as root.");
}

void TSerialPortsForm::CopyUdevClick(TObject*)
{
    Clipboard()->SetAsText(cardlib::UdevRules(FScan));
    StatusBar->SetPanelText("Copied the udev rules to the clipboard.");
}

void TSerialPortsForm::SaveUdevClick(TObject*)
{
    TSaveDialog dialog(nullptr);
    dialog.Title = "Save udev rules";
    dialog.FileName = cardlib::kUdevRulesName;
    dialog.Filter = "udev rules (*.rules)|*.rules|All files (*)|*";
    if (!dialog.Execute())
        return;
    const std::string rules = cardlib::UdevRules(FScan);
    {
        std::ofstream out(dialog.FileName, std::ios::binary | std::ios::trunc);
        out << rules;
        // Closed before the check: the last buffered bytes are written here, and a full disk may
        // show only now. On failure the exception leaves the method before anything is reported as
        // saved.
        out.close();
        if (!out)
            throw Exception("Cannot save " + dialog.FileName + ": " + std::strerror(errno));
    }
    StatusBar->SetPanelText("Saved " + dialog.FileName + ".");
    // The path goes into commands meant for a shell, so it is quoted there, while the sentence
    // before shows it plain.
    MessageDlg("Saved " + dialog.FileName + ".\r\n\r\nTo install the rules:\r\n"
                   + cardlib::UdevInstallCommands(ShellQuote(dialog.FileName)),
               mtInformation, mbOK);
}

// Apply and Revert. The service is asked first what would change (a check, which changes
// nothing and needs no password), the user sees that in the dialog, and only Apply there makes
// the call that polkit asks the administrator's password for. Every call runs off the window's
// thread: the password may take minutes.

namespace {

// Waits and NotMade share no state, so Carried counts an item in one of them at most; items in
// neither need no word to the user.
bool Waits(const cardlib::Item& item)
{
    return item.state == cardlib::ItemState::Kept || item.state == cardlib::ItemState::AtRestart;
}

bool NotMade(const cardlib::Item& item)
{
    return item.state == cardlib::ItemState::Manual || item.state == cardlib::ItemState::Failed;
}

// The singular is for exactly 1: "0 ports", "1 port", "2 ports".
std::string Count(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The service's sentence, else the outcome's reason, ending in a full stop.
std::string ReplyText(const setupbus::Reply& reply)
{
    // The outcome's error is used only when the call itself came back Ok. Otherwise an empty
    // message leads to the general sentence below, so the result is never empty and text.back()
    // has a character to read.
    std::string text = !reply.message.empty()         ? reply.message
        : reply.status == setupbus::Reply::Status::Ok ? reply.outcome.error
                                                      : std::string();
    if (text.empty())
        text = "The settings service could not do it";
    if (text.back() != '.')
        text += '.';
    return text;
}

} // namespace

void TSerialPortsForm::ApplyButtonClick(TObject*)
{
    StartCheck(cardlib::Request::Op::Apply);
}

void TSerialPortsForm::RevertButtonClick(TObject*)
{
    StartCheck(cardlib::Request::Op::Revert);
}

void TSerialPortsForm::UpdateSettingsButtons()
{
    // Both buttons need a card and no request under way. Every method that changes FStage calls
    // this afterwards, since nothing else enables them again.
    const bool free = !SettingsBusy() && !FScan.cards.empty();
    // The keyboard stays in the window while the buttons wait: on the list, not on nothing.
    if (!free && (ApplyButton->Focused() || RevertButton->Focused())) {
        // Remembered before the focus moves and before the buttons are disabled; afterwards
        // neither would have the focus and the place would be lost.
        FFocusBack = ApplyButton->Focused() ? ApplyButton : RevertButton;
        PortList->SetFocus();
    }
    ApplyButton->SetEnabled(free);
    RevertButton->SetEnabled(free);
    // Once they are free again the keyboard goes back to the button it was on, unless the user
    // has moved it since: Escape on the dialog leaves a keyboard user where Enter was pressed,
    // not six Tabs away from it. Set as the window's own focus: a window the user has left
    // meanwhile is not brought back to the front.
    if (free)
        GiveFocusBack();
}

void TSerialPortsForm::GiveFocusBack()
{
    // Nothing was remembered, so neither settings button lost the focus to the list.
    if (FFocusBack == nullptr)
        return;
    // If the user has gone to another control in the meantime, the focus stays there. The
    // remembered button is still dropped below once the window is active, so it cannot pull the
    // focus back later.
    if (ActiveControl() == PortList)
        SetActiveControl(FFocusBack);
    // While the dialog hands the keyboard back the window may not be active yet, and becoming
    // active it may focus the control the toolkit last had there: given back again then.
    if (Active())
        FFocusBack = nullptr;
}

// A handler replaces the spoken announcement; it does not add to it.
void TSerialPortsForm::Announce(const std::string& text)
{
    if (OnAnnounce)
        OnAnnounce(text);
    else
        AccessibleAnnounce(text);
}

// First step of Apply and Revert: builds a check request, makes the dialog with its offers and
// asks the service. The dialog is not shown here; Checked shows it when the plan has come, so a
// refused check never opens it.
void TSerialPortsForm::StartCheck(cardlib::Request::Op op)
{
    if (SettingsBusy() || FScan.cards.empty())
        return;
    const bool apply = op == cardlib::Request::Op::Apply;
    // Started from an empty request, so the FIFO choices of an earlier run are not sent again.
    FRequest = cardlib::Request{};
    FRequest.op = op;
    FRequest.clock = FClock;
    FRequest.check = true;

    // What the dialog offers besides the service's plan: a lower FIFO trigger where the port
    // test saw overruns (asked for in the first check already: the offers start ticked), and
    // the group of the nodes this user may not open.
    std::vector<TFifoOffer> offers;
    std::string access;
    bool canJoin = false;
    if (apply) {
        offers = FifoOffers(FScan, OnPortTestResults ? OnPortTestResults() : FPortTest.Results(), DevRoot,
                            cardlib::RxTriggerLevels);
        std::string nodes, group;
        // Stays true only if every blocked port has a group joined since login. With one such port
        // and one whose group was never joined it ends false, and the dialog offers to join.
        bool later = true;
        for (const cardlib::Port& p : FScan.ports)
            if (std::find(p.problems.begin(), p.problems.end(), cardlib::Problem::NoAccess) != p.problems.end()) {
                nodes += (nodes.empty() ? "" : ", ") + NodeOf(p);
                // The first group name found is the one shown, even if other blocked ports name
                // another.
                if (group.empty())
                    group = p.group;
                later = later && p.joinedLater;
            }
        if (!nodes.empty()) {
            const std::string in = group.empty() ? std::string() : " (group " + group + ")";
            if (later) {
                access = "You may not open " + nodes + in
                    + " in this session: you joined the group since you logged in. Log out and in again.";
            } else {
                access = "You may not open " + nodes + in + ". Join group adds you to the group of the nodes.";
                canJoin = true;
            }
        }
    }
    // Must come before the dialog is made, because offers is moved into it and may not be read
    // afterwards.
    for (const TFifoOffer& offer : offers)
        FRequest.fifo.push_back(offer.choice);
    FDialog.reset(); // the last one is hidden, and none of its handlers runs now
    FDialog = std::make_unique<TSettingsDialog>(nullptr, op, std::move(offers), access, canJoin);
    TSettingsDialog* dialog = FDialog.get();
    dialog->OnConfirm = [this] { Carry(); };
    dialog->OnCancel = [this] {
        // Idle makes Checked drop an answer that is still on its way, and with FCheckAgain cleared
        // no repeat is asked for.
        FStage = Stage::Idle;
        FCheckAgain = false;
        StatusBar->SetPanelText("Cancelled: nothing was changed.");
        UpdateSettingsButtons();
    };
    dialog->OnFifoChanged = [this] { CheckAgain(); };
    dialog->OnJoin = [this] { Join(); };

    FStage = Stage::Checking;
    UpdateSettingsButtons();
    StatusBar->SetPanelText(apply ? "Asking the settings service what Apply would change..."
                                  : "Asking the settings service what Revert would change...");
    // The call and the request are copied into the task, so later changes to FRequest, such as new
    // FIFO choices, do not reach a call already running.
    FCall.Start([call = OnSettingsCall, request = FRequest] { return call(request); },
                [this](const setupbus::Reply& reply) { Checked(reply); });
}

void TSerialPortsForm::CheckAgain()
{
    if (FStage != Stage::Reviewing || FDialog == nullptr)
        return;
    // Stored even when a call is under way: several changes made meanwhile end in one repeat that
    // carries the latest choices.
    FRequest.fifo = FDialog->FifoChoices();
    if (FCall.Busy()) {
        FCheckAgain = true; // asked once the call under way has come back
        return;
    }
    FCheckAgain = false;
    FDialog->SetBusy("Asking the settings service again for the FIFO levels chosen...");
    FCall.Start([call = OnSettingsCall, request = FRequest] { return call(request); },
                [this](const setupbus::Reply& reply) { Checked(reply); });
}

void TSerialPortsForm::Checked(const setupbus::Reply& reply)
{
    // Cancelled while the service was asked: the answer no longer matters.
    if (FStage != Stage::Checking && FStage != Stage::Reviewing) {
        UpdateSettingsButtons();
        return;
    }
    // The answer belongs to FIFO choices that have changed since. It is thrown away and the check
    // repeated with FRequest, which CheckAgain has already brought up to date.
    if (FStage == Stage::Reviewing && FCheckAgain) {
        FCheckAgain = false;
        FCall.Start([call = OnSettingsCall, request = FRequest] { return call(request); },
                    [this](const setupbus::Reply& r) { Checked(r); });
        return;
    }
    // Two things can fail: status tells whether the service answered, outcome.result whether it
    // could do what was asked. A plan is shown only when both are Ok.
    if (reply.status != setupbus::Reply::Status::Ok || reply.outcome.result != cardlib::Outcome::Result::Ok) {
        // Read before FStage goes to Idle. During the first check the dialog is not on the screen
        // yet and there is nothing to hide.
        const bool shown = FStage == Stage::Reviewing;
        FStage = Stage::Idle;
        if (shown)
            FDialog->Hide(); // its cancel sets the window free
        SettingsFailed(reply);
        UpdateSettingsButtons();
        return;
    }
    FDialog->ShowPlan(reply.outcome);
    FDialog->SetBusy("");
    std::size_t changes = 0;
    // Each item that is not Unchanged counts as one change: three items with one Unchanged give "2
    // changes planned".
    for (const cardlib::Item& item : reply.outcome.items)
        changes += item.state != cardlib::ItemState::Unchanged;
    const bool apply = FRequest.op == cardlib::Request::Op::Apply;
    StatusBar->SetPanelText(!reply.outcome.changed ? std::string(apply ? "Nothing to apply." : "Nothing to revert.")
                                                   : Count(changes, "change", "changes")
                                    + " planned: nothing is changed until you press " + (apply ? "Apply." : "Revert."));
    // Only the first answer opens the dialog; a repeated check refreshes the plan in the one
    // already open. The stage changes before ShowModalTo because Carry, CheckAgain and Join, which
    // the dialog calls, do nothing outside Reviewing.
    if (FStage == Stage::Checking) {
        FStage = Stage::Reviewing;
        // The changes first: a screen reader reads them before the user comes to Apply.
        FDialog->SetActiveControl(FDialog->ItemList->Items()->Count() > 0 ? static_cast<TWinControl*>(FDialog->ItemList)
                                                                          : FDialog->CancelButton);
        FDialog->ShowModalTo(this);
    }
    UpdateSettingsButtons();
}

void TSerialPortsForm::Carry()
{
    // A repeated check or a join may still be running, and then the plan on show may not be the
    // final one.
    if (FStage != Stage::Reviewing || FCall.Busy())
        return;
    FStage = Stage::Carrying;
    // The same request as was checked, now with check off, so the service is sent the operation,
    // clock and FIFO levels of the plan the user confirmed.
    FRequest.check = false;
    UpdateSettingsButtons();
    const bool apply = FRequest.op == cardlib::Request::Op::Apply;
    StatusBar->SetPanelText(std::string(apply ? "Applying" : "Reverting")
                            + ": the administrator's password may be asked for...");
    FCall.Start([call = OnSettingsCall, request = FRequest] { return call(request); },
                [this](const setupbus::Reply& reply) { Carried(reply); });
}

void TSerialPortsForm::Carried(const setupbus::Reply& reply)
{
    // Set on success and failure alike, before any message appears, so that a new Apply or Revert
    // can follow.
    FStage = Stage::Idle;
    if (reply.status != setupbus::Reply::Status::Ok || reply.outcome.result != cardlib::Outcome::Result::Ok) {
        SettingsFailed(reply);
        UpdateSettingsButtons();
        return;
    }
    // The ports as the kernel has them now.
    Refresh();
    const cardlib::Outcome& outcome = reply.outcome;
    std::size_t ready = 0, waiting = 0, left = 0;
    for (const cardlib::Port& p : FScan.ports)
        ready += p.Ready();
    std::string details;
    for (const cardlib::Item& item : outcome.items)
        if (Waits(item) || NotMade(item)) {
            // Each test adds 0 or 1, and the enclosing condition lets only items through that are
            // in one of the two groups.
            waiting += Waits(item);
            left += NotMade(item);
            details += "\r\n" + item.subject + ": " + item.change + " (" + ItemWhen(item) + ")";
        }
    const bool apply = FRequest.op == cardlib::Request::Op::Apply;
    // Put together from parts that may be missing. With three of four ports ready and one change
    // pending it reads "Applied: 3 of 4 ports ready; 1 change waits for a restart." Without ports
    // the part about readiness is left out.
    std::string sentence = !outcome.changed ? "Nothing was changed" : apply ? "Applied" : "Reverted";
    sentence += FScan.ports.empty() ? std::string()
        : ready == FScan.ports.size()
        ? ": every port is ready"
        : ": " + std::to_string(ready) + " of " + Count(FScan.ports.size(), "port", "ports") + " ready";
    if (waiting > 0)
        sentence += std::string("; ") + Count(waiting, "change waits", "changes wait") + " for a restart";
    if (left > 0)
        sentence += std::string("; ") + Count(left, "change", "changes") + " could not be made";
    sentence += ".";
    StatusBar->SetPanelText(sentence);
    Announce(sentence);
    // The dialog comes up only if something waits or was not made; when all went through, the
    // status bar and the announcement are enough. A change that could not be made turns it into a
    // warning.
    if (!details.empty())
        MessageDlg(sentence + "\r\n" + details, left > 0 ? mtWarning : mtInformation, mbOK);
    UpdateSettingsButtons();
}

// Joining leaves FStage at Reviewing, so the dialog stays open and the plan can still be confirmed
// afterwards.
void TSerialPortsForm::Join()
{
    if (FStage != Stage::Reviewing || FDialog == nullptr || FCall.Busy())
        return;
    FDialog->SetBusy(
        "Asking the settings service to add you to the group; the administrator's password may be "
        "asked for...");
    StatusBar->SetPanelText("Joining the group of the ports' nodes...");
    FCall.Start([call = OnJoinGroupCall] { return call(); }, [this](const setupbus::Reply& reply) { Joined(reply); });
}

void TSerialPortsForm::Joined(const setupbus::Reply& reply)
{
    if (FDialog != nullptr)
        FDialog->SetBusy("");
    // A join reports in reply.join, not in reply.outcome, so its result is the one to test here.
    if (reply.status != setupbus::Reply::Status::Ok || reply.join.result != cardlib::Outcome::Result::Ok) {
        // SettingsFailed knows only the message and the outcome's error. The join's own error is
        // therefore put into the message of a copy, or the user would read the general sentence
        // instead.
        setupbus::Reply shown = reply;
        if (shown.message.empty())
            shown.message = reply.join.error;
        SettingsFailed(shown);
    } else {
        const std::string& group = reply.join.group;
        const std::string text = (reply.join.changed ? "You are now in the group " : "You are already in the group ")
            + group + ". Log out and in again: the ports open for you from then on.";
        StatusBar->SetPanelText(text);
        MessageDlg(text, mtInformation, mbOK);
    }
    UpdateSettingsButtons();
    // A FIFO choice made while the service was asked to join.
    if (FCheckAgain) {
        // Cleared first, because CheckAgain sets it again if it finds the call still busy. It also
        // returns at once when the dialog has been cancelled meanwhile.
        FCheckAgain = false;
        CheckAgain();
    }
}

// Words a failure for the status bar and for a message box. It leaves FStage and the buttons
// alone: the callers set the stage and call UpdateSettingsButtons themselves.
void TSerialPortsForm::SettingsFailed(const setupbus::Reply& reply)
{
    using Status = setupbus::Reply::Status;
    std::string status, message;
    TMsgDlgType type = mtError;
    if (reply.status == Status::NotAuthorized) {
        status = message = "Not authorised: nothing was changed.";
        type = mtWarning;
    } else if (reply.status == Status::NoAgent) {
        status = "No authentication agent to ask for the password: nothing was changed.";
        message = setupbus::NoAgentText();
        // Without a special text for a missing agent, the service's own sentence is shown.
        if (message.empty())
            message = ReplyText(reply);
        type = mtWarning;
    } else {
        // ReplyText ends in a full stop, so a second sentence can follow: "Bus is down" becomes
        // "Bus is down. Nothing was changed."
        status = ReplyText(reply) + " Nothing was changed.";
        message = status;
    }
    StatusBar->SetPanelText(status);
    MessageDlg(message, type, mbOK);
}
