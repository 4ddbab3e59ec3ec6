// The Watch Serial Ports window in the real main window: opened from the Serial Ports window,
// fed by a fake /proc/tty/driver/serial whose counters rise as the test goes, on a clock of the
// test's own: the rates, the lamps, the holder, the sentences (each said once), pause and span,
// and where the counters come from.

#include "fixture.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "chart.h"
#include "comctrls.h"
#include "extctrls.h"
#include "fakesys.h"
#include "menus.h"
#include "portwatch.h"
#include "serialports.h"
#include "setupsupporter.h"
#include "stdctrls.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCard = "0000:03:00.0";

class PortWatchTest : public MainFormTest {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/portwatch_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tree = std::make_unique<fakesys::Tree>(dir);
        setenv("SETUP_SYSFS_ROOT", tree->Root.c_str(), 1);
        setenv("SETUP_DEV_ROOT", tree->Dev.c_str(), 1);
        setenv("SETUP_PROC_ROOT", (dir / "proc").c_str(), 1);
        setenv("SETUP_REGISTRY", (dir / "missing" / "registry.reg").c_str(), 1);
        // A claimed card whose six first ports the kernel registered in ttyS4..ttyS9.
        tree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
        for (int k = 0; k < 6; ++k)
            tree->AddTty(4 + k, kCard, fakesys::Layout::New, 4, 0xE800 + 8 * k, 17, 1843200, k);
        Counters("4: uart:16550A port:0000E800 irq:17 tx:0 rx:0\n");
        MainFormTest::SetUp();
    }
    void TearDown() override
    {
        MainFormTest::TearDown();
        for (const char* name : {"SETUP_SYSFS_ROOT", "SETUP_DEV_ROOT", "SETUP_PROC_ROOT", "SETUP_REGISTRY"})
            unsetenv(name);
        fs::remove_all(dir);
    }
    // The kernel's file as it is now: a line per port after the header.
    void Counters(const std::string& lines)
    {
        fakesys::Tree::Write(dir / "proc" / "tty" / "driver" / "serial", "serinfo:1.0 driver revision:\n" + lines);
    }
    // Opens Serial Ports from the File menu and Watch from there; the window then runs on the
    // test's clock, one second a step, from its first sample on, and says what it announces.
    TPortWatchForm* OpenWatch()
    {
        ShowMainForm();
        form->File1->Items(1)->Click();
        Pump(20);
        ports = form->SetSup->SerialPortsForm();
        if (ports == nullptr)
            return nullptr;
        ports->WatchButton->Click();
        Pump(20);
        TPortWatchForm* watch = ports->WatchForm();
        if (watch == nullptr || watch->Watch() == nullptr || watch->Watch()->Samples() != 1)
            return nullptr;
        // The timer's samples would come at the machine's pace: the test takes them itself.
        watch->Stop();
        clock = watch->Watch()->Time(0);
        watch->OnClock = [this] { return clock; };
        watch->OnAnnounce = [this](const std::string& text) { announced.push_back(text); };
        return watch;
    }
    void Step(TPortWatchForm* watch, double seconds = 1)
    {
        clock += seconds;
        watch->SampleNow();
    }
    template <class Predicate>
    static bool WaitFor(Predicate ready, int ms)
    {
        for (int waited = 0; !ready() && waited < ms; waited += 10)
            Pump(10);
        return ready();
    }

    fs::path dir;
    std::unique_ptr<fakesys::Tree> tree;
    TSerialPortsForm* ports = nullptr;
    double clock = 0;
    std::vector<std::string> announced;
};

TEST_F(PortWatchTest, WatchOpensOneWindowBesideTheSerialPortsWindowAndSamplesWhileShown)
{
    TPortWatchForm* watch = OpenWatch();
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(ports->WatchButton->Caption(), "&Watch");
    EXPECT_TRUE(ports->WatchButton->Enabled());
    EXPECT_EQ(watch->Caption(), "Watch Serial Ports");
    EXPECT_EQ(watch->Owner(), form);
    EXPECT_TRUE(watch->Visible());

    // The Serial Ports table's ports and names, each with its node.
    TListView* list = watch->PortList;
    ASSERT_EQ(list->Items()->Count(), 8);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"COM-A", "/dev/ttyS4"}, {"COM-B", "/dev/ttyS5"}, {"COM-F", "/dev/ttyS9"}, {"COM-G", "none"}};
    for (const auto& [name, node] : rows) {
        int row = -1;
        for (int r = 0; r < list->Items()->Count(); ++r)
            if (list->CellText(r, 0) == name)
                row = r;
        ASSERT_GE(row, 0) << name;
        EXPECT_EQ(list->CellText(row, 1), node) << name;
        EXPECT_EQ(ports->PortList->CellText(row, 1), name) << "the same order as the Serial Ports table";
    }

    // Every control of the window is a tab stop; the span's label gives the combo box its name.
    for (TWinControl* c : std::initializer_list<TWinControl*>{watch->PortList, watch->Chart, watch->EventList,
                                                              watch->SpanBox, watch->PauseBox, watch->CloseButton})
        EXPECT_TRUE(c->TabStop() && c->CanFocus()) << c->Name();
    EXPECT_EQ(watch->SpanBox->AccessibleName(), "Span");
    EXPECT_EQ(watch->PauseBox->Caption(), "&Pause the chart");

    // Watch again: the same window to the front, its history kept.
    Step(watch);
    ports->WatchButton->Click();
    EXPECT_EQ(ports->WatchForm(), watch);
    EXPECT_TRUE(watch->Visible());
    EXPECT_EQ(watch->Watch()->Samples(), 2u) << "the same watch: no sample lost, none started afresh";

    // Hidden, it samples no more; shown, once a second on its timer.
    watch->CloseButton->Click();
    EXPECT_FALSE(watch->Visible());
    EXPECT_FALSE(watch->Sampling());
    const std::size_t before = watch->Watch()->Samples();
    Pump(1200);
    EXPECT_EQ(watch->Watch()->Samples(), before);
    watch->OnClock = nullptr;
    ports->WatchButton->Click();
    EXPECT_TRUE(watch->Sampling());
    EXPECT_TRUE(WaitFor([&] { return watch->Watch()->Samples() >= before + 3; }, 3500));
    EXPECT_TRUE(watch->CancelKey()) << "Esc closes it";
    EXPECT_FALSE(watch->Visible());
}

TEST_F(PortWatchTest, RisingCountersShowAsRatesLampsMarksAndSentencesSaidOnce)
{
    TPortWatchForm* watch = OpenWatch();
    ASSERT_NE(watch, nullptr);
    ASSERT_EQ(watch->ShownPort(), 0);
    const std::string b = "5: uart:16550A port:0000E808 irq:17 tx:0 rx:0\n";
    struct StepCase {
        double seconds; // since the step before
        std::string line;
        std::string received, sent; // the table's cells
        double chartReceived;       // the chart's newest received figure
        std::string figures;
        std::set<std::string> linesOn;      // lamps filled, "X on"
        std::vector<std::string> sentences; // newest first
        std::size_t announced;
        int marks; // on the chart
    };
    // A sentence counts within the last 10 s, or since the watch began when that is shorter.
    const std::string fe12 = "COM-A: 12 framing errors in the last 2 s: the far end may send at another rate";
    const std::string fe15 = "COM-A: 15 framing errors in the last 3 s: the far end may send at another rate";
    const std::string pe1 = "COM-A: 1 parity error in the last 4 s: the far end may use another parity setting";
    const std::string fe1 = "COM-A: 1 framing error in the last 10 s: the far end may send at another rate";
    const std::vector<StepCase> steps = {
        {1,
         "4: uart:16550A port:0000E800 irq:17 tx:35 rx:1200 RTS|CTS|DTR\n",
         "1.2 kB/s",
         "35 B/s",
         1200,
         "Received 1.2 kB/s, sent 35 B/s; no errors in the last 10 s.",
         {"RTS", "CTS", "DTR"},
         {},
         0,
         0},
        // Frame errors rise: a sentence, said once, a mark; CTS drops, DCD rises.
        {1,
         "4: uart:16550A port:0000E800 irq:17 tx:70 rx:2400 fe:12 RTS|DTR|CD\n",
         "1.2 kB/s",
         "35 B/s",
         1200,
         "Received 1.2 kB/s, sent 35 B/s; frame errors 12 in the last 10 s.",
         {"RTS", "DTR", "DCD"},
         {fe12},
         1,
         1},
        // Still rising: the same sentence, brought up to date, not said again.
        {1,
         "4: uart:16550A port:0000E800 irq:17 tx:70 rx:2400 fe:15 RTS|DTR|CD\n",
         "0 B/s",
         "0 B/s",
         0,
         "Received 0 B/s, sent 0 B/s; frame errors 15 in the last 10 s.",
         {"RTS", "DTR", "DCD"},
         {fe15},
         1,
         2},
        // Another kind: a sentence of its own, on top.
        {1,
         "4: uart:16550A port:0000E800 irq:17 tx:70 rx:2400 fe:15 pe:1\n",
         "0 B/s",
         "0 B/s",
         0,
         "Received 0 B/s, sent 0 B/s; frame errors 15, parity errors 1 in the last 10 s.",
         {},
         {pe1, fe15},
         2,
         3},
        // Quiet for longer than the window, then frame errors again: new trouble, said again.
        {20,
         "4: uart:16550A port:0000E800 irq:17 tx:70 rx:4400 fe:16 pe:1\n",
         "100 B/s",
         "0 B/s",
         100,
         "Received 100 B/s, sent 0 B/s; frame errors 1 in the last 10 s.",
         {},
         {fe1, pe1, fe15},
         3,
         4},
    };
    const auto* received = dynamic_cast<TLineSeries*>(watch->Chart->Series(0));
    const auto* sent = dynamic_cast<TLineSeries*>(watch->Chart->Series(1));
    const auto* marks = dynamic_cast<TPointSeries*>(watch->Chart->Series(2));
    ASSERT_TRUE(received && sent && marks);
    EXPECT_EQ(received->Title(), "Received");
    EXPECT_EQ(sent->Title(), "Sent");
    EXPECT_NE(received->LineStyle(), sent->LineStyle()) << "the two lines differ by more than colour";
    const char* const lineNames[] = {"RTS", "CTS", "DTR", "DSR", "DCD", "RI"};
    int n = 0;
    for (const StepCase& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        Counters(s.line + b);
        Step(watch, s.seconds);
        EXPECT_EQ(watch->CountersSource(), TPortWatchForm::Source::direct);
        EXPECT_EQ(watch->PortList->CellText(0, 2), s.received);
        EXPECT_EQ(watch->PortList->CellText(0, 3), s.sent);
        EXPECT_EQ(watch->FiguresLabel->Caption(), s.figures);
        for (std::size_t k = 0; k < 6; ++k) {
            const bool on = s.linesOn.count(lineNames[k]) != 0;
            EXPECT_EQ(watch->LineLabels[k]->Caption(), std::string(lineNames[k]) + (on ? " on" : " off"));
            EXPECT_EQ(watch->LineLamps[k]->Brush()->Style(), on ? bsSolid : bsClear) << lineNames[k];
        }
        ASSERT_EQ(watch->EventList->Items()->Count(), static_cast<int>(s.sentences.size()));
        for (std::size_t i = 0; i < s.sentences.size(); ++i)
            EXPECT_EQ(watch->EventList->Items()->Item(static_cast<int>(i))->Caption(), s.sentences[i]);
        EXPECT_EQ(announced.size(), s.announced);
        EXPECT_EQ(marks->Count(), s.marks);
        EXPECT_EQ(received->LastValue(), s.chartReceived);
    }
    EXPECT_EQ(announced, (std::vector<std::string>{fe12, pe1, fe1}));
    EXPECT_EQ(marks->Label(0), "frame");
    EXPECT_EQ(marks->Label(2), "parity");
    // The chart is text too: its name says whose figures, its description what they are now.
    EXPECT_EQ(watch->Chart->AccessibleName(), "COM-A: bytes per second received and sent");
    EXPECT_NE(watch->Chart->AccessibleDescription().find("Received 100 bytes/s"), std::string::npos)
        << watch->Chart->AccessibleDescription();
    // Every port's figures stay in the table; a port without counters says so.
    EXPECT_EQ(watch->PortList->CellText(1, 2), "0 B/s");
    EXPECT_EQ(watch->PortList->CellText(2, 2), "-");
    EXPECT_EQ(watch->PortList->CellText(0, 4), "1 frame");

    // Another port chosen: the chart, the lamps and the figures are its own.
    watch->PortList->SetItemIndex(1);
    watch->PortList->OnSelectItem(watch->PortList);
    EXPECT_EQ(watch->ShownPort(), 1);
    EXPECT_EQ(marks->Count(), 0);
    EXPECT_EQ(watch->FiguresLabel->Caption(), "Received 0 B/s, sent 0 B/s; no errors in the last 10 s.");
    EXPECT_EQ(watch->Chart->AccessibleName(), "COM-B: bytes per second received and sent");

    // Watching opened no port: no descriptor of this process is one of the card's nodes.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(fd.path(), ec);
        EXPECT_NE(target.parent_path(), tree->Dev) << target;
    }
}

TEST_F(PortWatchTest, HolderNamedOrFree)
{
    TPortWatchForm* watch = OpenWatch();
    ASSERT_NE(watch, nullptr);
    watch->OnFindHolders = [&](const std::vector<std::string>& nodes, const std::string&) {
        std::vector<std::vector<porttest::Holder>> held(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i] == (tree->Dev / "ttyS4").string())
                held[i] = {porttest::Holder{4242, "minicom"}};
        return held;
    };
    Step(watch, 2);
    EXPECT_EQ(watch->PortList->CellText(0, 6), "minicom (pid 4242)");
    EXPECT_EQ(watch->PortList->CellText(1, 6), "free");
    EXPECT_EQ(watch->PortList->CellText(7, 6), "-") << "no node, no holder";
    EXPECT_EQ(watch->HolderLabel->Caption(), "/dev/ttyS4 held by minicom (pid 4242)");
    watch->OnFindHolders = nullptr;
    Step(watch, 2);
    EXPECT_EQ(watch->HolderLabel->Caption(), "/dev/ttyS4: free");
}

TEST_F(PortWatchTest, PauseHoldsTheChartAndSpanShowsWhatTheHistoryKept)
{
    TPortWatchForm* watch = OpenWatch();
    ASSERT_NE(watch, nullptr);
    // 90 seconds of traffic, a byte more each second.
    std::uint64_t rx = 0;
    for (int s = 1; s <= 90; ++s) {
        rx += static_cast<std::uint64_t>(s);
        Counters("4: uart:16550A port:0000E800 irq:17 tx:0 rx:" + std::to_string(rx) + "\n");
        Step(watch);
    }
    const auto* received = dynamic_cast<TLineSeries*>(watch->Chart->Series(0));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(watch->SpanBox->Text(), "1 minute");
    EXPECT_EQ(watch->Chart->TimeWindow(), 60);
    EXPECT_LE(received->Count(), 61);
    EXPECT_GE(received->Count(), 60);

    struct SpanCase {
        int index;
        const char* text;
        int seconds;
        int points; // of the 90 rated samples, those in the span
    };
    for (const SpanCase& c :
         {SpanCase{1, "5 minutes", 300, 90}, SpanCase{2, "30 minutes", 1800, 90}, SpanCase{0, "1 minute", 60, 61}}) {
        watch->SpanBox->UserSelected(c.index);
        EXPECT_EQ(watch->SpanBox->Text(), c.text);
        EXPECT_EQ(watch->SpanSeconds(), c.seconds);
        EXPECT_EQ(watch->Chart->TimeWindow(), c.seconds);
        EXPECT_NEAR(received->Count(), c.points, 1) << c.text;
        EXPECT_EQ(received->LastValue(), 90) << c.text;
    }

    // Paused: the chart stands still, the samples still come and are kept, the status says so.
    watch->PauseBox->UserToggled(true);
    EXPECT_TRUE(watch->Chart->Paused());
    EXPECT_EQ(watch->StatusBar->PanelText().rfind("Paused", 0), 0u) << watch->StatusBar->PanelText();
    const std::size_t samples = watch->Watch()->Samples();
    rx += 500;
    Counters("4: uart:16550A port:0000E800 irq:17 tx:0 rx:" + std::to_string(rx) + "\n");
    Step(watch);
    EXPECT_EQ(watch->Watch()->Samples(), samples + 1);
    EXPECT_EQ(received->LastValue(), 500) << "the point is kept while paused";
    EXPECT_EQ(watch->PortList->CellText(0, 2), "500 B/s");
    watch->PauseBox->UserToggled(false);
    EXPECT_FALSE(watch->Chart->Paused());
    EXPECT_EQ(watch->StatusBar->PanelText().rfind("Last sample at ", 0), 0u) << watch->StatusBar->PanelText();
}

TEST_F(PortWatchTest, TheStatusSaysWhereTheCountersComeFromAndARefusalIsAskedAgainLater)
{
    TPortWatchForm* watch = OpenWatch();
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(watch->SourceLabel->Caption(),
              "Counters read directly from " + (dir / "proc").string() + "/tty/driver/serial.");

    // The file is root's: the service reads it, off the window's thread.
    watch->ServiceStandsIn = true;
    watch->OnReadDirect = [] {
        cardlib::Counters c;
        c.reason = "root-only";
        return c;
    };
    struct ServiceCase {
        setupbus::Reply::Status status;
        std::string message;
        std::string serialInfo;
        TPortWatchForm::Source source;
        std::string label; // the start of the source line
        std::string also;  // further in it
    };
    const std::vector<ServiceCase> cases = {
        {setupbus::Reply::Status::Ok, "", "4: uart:16550A port:0000E800 irq:17 tx:0 rx:3000 CTS\n",
         TPortWatchForm::Source::service, "Counters read through the settings service", ""},
        {setupbus::Reply::Status::NotAuthorized, "Not authorized by polkit", "", TPortWatchForm::Source::none,
         "No counters: the settings service was refused (Not authorized by polkit).",
         "log in at the machine itself, or run setup as root. Asking again every 10 s."},
        {setupbus::Reply::Status::Failed, "The name com.quorvex.OctaSetup1 was not provided", "",
         TPortWatchForm::Source::none, "No counters: the settings service did not answer",
         "Install the octa-setup package"},
    };
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Counted on the worker's thread.
        std::atomic<int> calls = 0;
        watch->OnReadService = [&calls, c] {
            ++calls;
            setupbus::Reply r;
            r.status = c.status;
            r.message = c.message;
            r.serialInfo = "serinfo:1.0 driver revision:\n" + c.serialInfo;
            return r;
        };
        Step(watch, 11); // past any retry time a refusal before set
        ASSERT_TRUE(WaitFor([&] { return watch->CountersSource() == c.source && calls == 1; }, 3000));
        ASSERT_TRUE(WaitFor([&] { return watch->SourceLabel->Caption().rfind(c.label, 0) == 0; }, 3000))
            << watch->SourceLabel->Caption();
        EXPECT_NE(watch->SourceLabel->Caption().find(c.also), std::string::npos) << watch->SourceLabel->Caption();
        if (c.status == setupbus::Reply::Status::Ok) {
            Step(watch);
            ASSERT_TRUE(WaitFor([&] { return calls == 2 && watch->PortList->CellText(0, 5) == "CTS"; }, 3000));
            EXPECT_EQ(watch->LineLabels[1]->Caption(), "CTS on");
        } else {
            // A refusal is not asked again at every sample: after 10 s.
            for (int s = 0; s < 9; ++s)
                Step(watch);
            Pump(50);
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(watch->PortList->CellText(0, 2), "-");
            Step(watch, 2);
            EXPECT_TRUE(WaitFor([&] { return calls == 2; }, 3000));
        }
        // The reply of the last call handled before the next case asks.
        EXPECT_TRUE(WaitFor([&] { return !watch->Asking(); }, 3000));
    }
}

} // namespace
