/*
 * Shows the serial ports found by a hardware scan and runs a short test on them from the same
 * panel. Refresh fills FScan, TestButtonClick turns that scan into a plan for FPortTest, and
 * ShowTest redraws the controls from both. The session's callbacks also end in ShowTest, so it is
 * the one place where button states and rows are decided. A row finds its test state by node path,
 * so FDevRoot must stay the root the scan and the plan used.
 */
#include "porttestpanel.h"

#include "comctrls.h"
#include "serialports.h"
#include "setupsupporter.h"
#include "stdctrls.h"
#include "twojumper.h"

TPortTestPanel::TPortTestPanel(TComponent* AOwner) : TRadioPanel(AOwner)
{
    SetWidth(300);
    SetHeight(206);
    auto radio = [this](const char* caption, int left, int width) {
        auto* r = new TRadioButton(this);
        r->SetParent(this);
        r->SetCaption(caption);
        r->SetBounds(left, 4, width, 21);
        return r;
    };
    LoopbackRadio = radio("&Loopback", 8, 84);
    PairRadio = radio("&Pairs", 96, 64);
    FindRadio = radio("&Find wiring", 164, 128);
    LoopbackRadio->SetChecked(true);

    auto button = [this](const char* caption, int left, int top, int width) {
        auto* b = new TButton(this);
        b->SetParent(this);
        b->SetCaption(caption);
        b->SetBounds(left, top, width, 25);
        return b;
    };
    TestButton = button("&Test", 8, 28, 64);
    TestButton->OnClick = [this](TObject* s) { TestButtonClick(s); };
    StopButton = button("St&op", 78, 28, 64);
    StopButton->OnClick = [this](TObject* s) { StopButtonClick(s); };
    StopButton->SetEnabled(false);
    TestBar = new TProgressBar(this);
    TestBar->SetParent(this);
    TestBar->SetCaption("Port test progress");
    TestBar->SetBounds(150, 32, 142, 17);

    PortList = new TListView(this);
    PortList->SetParent(this);
    PortList->SetCaption("Ports of this computer's cards");
    PortList->SetBounds(8, 58, 284, 112);
    for (const char* caption : {"Port", "Node", "Port test"}) {
        TListColumn* column = PortList->Columns()->Add();
        column->SetCaption(caption);
        column->SetWidth(-1);
    }
    NoCardLabel = new TLabel(this);
    NoCardLabel->SetParent(this);
    NoCardLabel->SetAutoSize(false);
    NoCardLabel->SetWordWrap(true);
    // Takes the same rectangle as the list; ShowTest makes exactly one of the two visible,
    // depending on whether the scan found cards.
    NoCardLabel->SetBounds(8, 58, 284, 112);
    NoCardLabel->SetCaption(kNoCardText);
    NoCardLabel->SetVisible(false);

    DetailsButton = button("&Serial Ports...", 8, 176, 120);
    DetailsButton->OnClick = [this](TObject* s) { DetailsButtonClick(s); };

    int order = 0;
    for (TWinControl* c : std::initializer_list<TWinControl*>{LoopbackRadio, PairRadio, FindRadio, TestButton,
                                                              StopButton, PortList, DetailsButton})
        c->SetTabOrder(order++);
    FDevRoot = cardlib::DefaultDevRoot();
    // For the last batch of a run OnChange comes while Running() is still true; the redraw from
    // OnFinished is the one that enables Test again.
    FPortTest.OnChange = [this] { ShowTest(); };
    FPortTest.OnFinished = [this] { ShowTest(); };
}

void TPortTestPanel::DoEnter()
{
    if (!FPortTest.Running())
        Refresh();
    TRadioPanel::DoEnter();
}

cardlib::Clock TPortTestPanel::TestClock() const
{
    // The clock the rates may reach follows the board's clock jumper, as in the Serial Ports window.
    return JumperClock(FSupporter != nullptr ? FSupporter->ClockJumper() : nullptr);
}

void TPortTestPanel::Refresh()
{
    // During a run FScan stays the scan the plan was made from, so the rows keep matching the
    // ports under test.
    if (FPortTest.Running())
        return;
    cardlib::Options options;
    options.sysfsRoot = cardlib::DefaultSysfsRoot();
    // The root is stored together with the scan that uses it, because ShowTest and TestButtonClick
    // build node paths from FDevRoot later.
    options.devRoot = FDevRoot = cardlib::DefaultDevRoot();
    options.clock = TestClock();
    options.user = cardlib::User::Current();
    FScan = cardlib::ReadPorts(options);
    ShowTest();
}

void TPortTestPanel::ShowTest()
{
    const bool cards = !FScan.cards.empty();
    NoCardLabel->SetCaption(FScan.error.empty() ? kNoCardText : "The PCI bus cannot be read: " + FScan.error);
    NoCardLabel->SetVisible(!cards);
    PortList->SetVisible(cards);
    const bool running = FPortTest.Running();
    StopButton->SetEnabled(running && !FPortTest.Stopping());
    // Comes after Stop is enabled and before Test is disabled: the focus needs an enabled control
    // to go to, and a keyboard user would otherwise be left on a disabled button.
    if (running && TestButton->Focused() && StopButton->Enabled())
        StopButton->SetFocus();
    TestButton->SetEnabled(cards && !running);
    // The wiring can be changed during a run; it is read only when Test is pressed, so a change
    // counts for the next run.
    for (TRadioButton* r : {LoopbackRadio, PairRadio, FindRadio})
        r->SetEnabled(cards);
    // Overall() is a fraction, rounded here to the nearest percent: 0.256 gives 25.6 + 0.5, cut to
    // 26.
    TestBar->SetPosition(static_cast<int>(FPortTest.Overall() * 100 + 0.5));

    TListItems* items = PortList->Items();
    // Rows are made anew only when their number changes. Otherwise they are updated in place,
    // which spares the list a clear and refill on each progress batch.
    const bool rebuild = items->Count() != static_cast<int>(FScan.ports.size());
    if (rebuild)
        items->BeginUpdate();
    if (rebuild)
        items->Clear();
    for (std::size_t i = 0; i < FScan.ports.size(); ++i) {
        const cardlib::Port& p = FScan.ports[i];
        const std::string node = p.tty.empty() ? std::string() : FDevRoot + "/" + p.tty;
        // Null for a port without a node or one outside the last test. The session keeps its
        // states after the end, so results stay in the list until the next start.
        const TPortTestState* state = node.empty() ? nullptr : FPortTest.Find(node);
        // The node as the user knows it, wherever this program reads the devices from.
        std::vector<std::string> cells = {node.empty() ? std::string("none") : "/dev/" + p.tty,
                                          state != nullptr   ? PortTestCellText(*state)
                                              : node.empty() ? std::string("not registered by the kernel")
                                                             : std::string()};
        TListItem* item = rebuild ? items->Add() : items->Item(static_cast<int>(i));
        // Only texts that differ are written, so unchanged rows are left alone however often
        // progress arrives.
        if (item->Caption() != p.Letter())
            item->SetCaption(p.Letter());
        if (item->SubItems()->Items() != cells)
            item->SubItems()->Assign(cells);
    }
    if (rebuild)
        items->EndUpdate();
}

void TPortTestPanel::TestButtonClick(TObject*)
{
    // Scans again first, so that the plan rests on the ports present now and not on those found
    // when the panel got the focus.
    Refresh();
    porttest::Plan plan;
    plan.ports = porttest::CardPorts(FScan, FDevRoot);
    plan.wiring = ChosenWiring(PairRadio, FindRadio);
    plan.rates = porttest::DefaultRates(TestClock());
    plan.seconds = 1;
    // Start would end an empty plan at once and announce "0 of 0 ports passed"; returning here
    // avoids that.
    if (plan.ports.empty())
        return;
    FPortTest.Start(plan);
    ShowTest();
}

void TPortTestPanel::StopButtonClick(TObject*)
{
    // This only asks for the end. The redraw disables Stop at once, since Stopping() is now true,
    // while Test waits for OnFinished.
    FPortTest.Stop();
    ShowTest();
}

void TPortTestPanel::DetailsButtonClick(TObject* Sender)
{
    if (FSupporter != nullptr)
        FSupporter->ShowSerialPorts(Sender);
}
