/*
 * Runs a once-a-second sampling loop and paints its results into one window. A timer message on
 * FWnd reaches SampleNow, which reads the counters itself or starts a background question to the
 * settings service; the counters then go to Sampled, which feeds the Watch and refreshes the
 * table, chart, lamps, sentences and status. The Watch holds the history and the controls only
 * display it, so a change of port or span refills the chart from there. SetPorts must have made a
 * Watch before a tick does anything. FSource, FReason and FShown carry state from the sampling and
 * selecting methods to the Show methods.
 */
#include "portwatch.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "accessible.h"
#include "chart.h"
#include "comctrls.h"
#include "extctrls.h"
#include "porttest.h"
#include "stdctrls.h"

namespace {

constexpr int kClientWidth = 760;
constexpr int kClientHeight = 600;
// The smallest window, frame included: it fits a 640x480 screen, the lamps and the holder
// still beside the chart.
constexpr int kMinWidth = 600;
// The lamps and the holder label end at 260 + 32 = 292 from the top, and the chart ends
// kBelowChart above the bottom, so the client area needs at least 292 + 132 = 424 for them to stay
// beside the chart. The rest is left for the frame.
constexpr int kMinHeight = 460;
constexpr int kSampleTimer = 1;
// Also gives the Watch its interval in MakeWatch, so the timer and the Watch agree on the pace.
constexpr UINT kSampleMs = 1000;
// The column of lamps beside the chart.
constexpr int kLampsWidth = 176;
// The port list starts at 42 and is kChartTop - 48 = 98 high, so it ends at 140, 6 above the
// chart.
constexpr int kChartTop = 146;
// Counted down from the chart's bottom edge, the figures start at 4, the sentences run from 24 to
// 80, the bottom row starts at 86 and the status bar fills 113 to 132. The controls are placed
// with literal offsets, so a taller one needs this raised and the offsets moved.
constexpr int kBelowChart = 132; // figures, sentences, the bottom row and the status bar

constexpr TColor kReceivedColor = 0xB05000; // blue
constexpr TColor kSentColor = 0x0060D0;     // orange
constexpr TColor kErrorColor = 0x0000C0;    // red
constexpr TColor kLampOn = 0x00B000;        // green
constexpr TColor kLampEdge = 0x303030;

// The order is a contract: entry k names the line whose mask is cardlib::kModemLines[k], and
// LineLamps and LineLabels use the same index.
const char* const kLineNames[6] = {"RTS", "CTS", "DTR", "DSR", "DCD", "RI"};

// The kinds as a mark's label and as the figures name them.
const char* KindWord(cardlib::ErrorKind kind)
{
    switch (kind) {
    case cardlib::ErrorKind::frame: return "frame";
    case cardlib::ErrorKind::parity: return "parity";
    case cardlib::ErrorKind::overrun: return "overrun";
    case cardlib::ErrorKind::brk: return "break";
    case cardlib::ErrorKind::bufferOverrun: return "buffer overrun";
    }
    // Reached only by a value outside the enum. Callers cast an array index to ErrorKind, so the
    // enum's values must run from 0 in the order of the error arrays.
    return "";
}

// Seconds as a double, the unit of the sample times, the error window and the retry delay. It does
// not jump when someone sets the wall clock, so differences between two readings stay meaningful.
double MonotonicNow()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string ClockOfDay()
{
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    // "HH:MM:SS" takes 8 characters and the terminating null, so 16 is enough.
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    return buffer;
}

std::string HoldersText(const std::vector<porttest::Holder>& holders)
{
    std::string text;
    for (const porttest::Holder& h : holders)
        text += (text.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")";
    return text;
}

// Names the lines whose bits are set, in the order of kLineNames: with the CTS and DSR bits set
// the result is "CTS DSR". An empty mask gives words rather than an empty cell.
std::string LinesText(unsigned lines)
{
    std::string on;
    for (std::size_t k = 0; k < 6; ++k)
        if (lines & cardlib::kModemLines[k])
            on += (on.empty() ? "" : " ") + std::string(kLineNames[k]);
    return on.empty() ? "none on" : on;
}

// The short form for a table cell, count first: 3 frame and 1 parity errors give "3 frame, 1
// parity". Kinds with a zero count are left out. WatchFiguresText has the longer form for the
// sentence under the chart.
std::string ErrorsText(const std::array<std::uint64_t, cardlib::kErrorKinds>& within)
{
    std::string text;
    for (std::size_t k = 0; k < cardlib::kErrorKinds; ++k)
        if (within[k] != 0)
            text += (text.empty() ? "" : ", ") + std::to_string(within[k]) + " "
                + KindWord(static_cast<cardlib::ErrorKind>(k));
    return text.empty() ? "none" : text;
}

} // namespace

std::string WatchRateText(double bytesPerSecond)
{
    char buffer[32];
    // The limits sit where rounding would spill into a fourth digit, not at 1000 and 1000000.
    // 999.4 prints as "999 B/s", but 999.5 would round to "1000 B/s" and so goes on as "1.0 kB/s";
    // in the same way 999950 becomes "1.0 MB/s" instead of "1000.0 kB/s".
    if (bytesPerSecond < 999.5)
        std::snprintf(buffer, sizeof buffer, "%.0f B/s", bytesPerSecond);
    else if (bytesPerSecond < 999950)
        std::snprintf(buffer, sizeof buffer, "%.1f kB/s", bytesPerSecond / 1e3);
    else
        std::snprintf(buffer, sizeof buffer, "%.1f MB/s", bytesPerSecond / 1e6);
    return buffer;
}

// The checks go from least to most known: no tty, no counters, counters without a rate, then
// rates. A rate needs two samples, so a counted port can still be unrated after its first one, and
// its errors are reported all the same.
std::string WatchFiguresText(const cardlib::PortWatch& port,
                             const std::array<std::uint64_t, cardlib::kErrorKinds>& within, double window)
{
    const std::string name = port.port.name;
    if (port.port.tty.empty())
        return name + ": the kernel has not registered this port; there is nothing to watch.";
    if (!port.counted)
        return name + " (/dev/" + port.port.tty + "): no counters.";
    std::string text = port.rated ? "Received " + WatchRateText(port.rxRate) + ", sent " + WatchRateText(port.txRate)
                                  : std::string("Received and sent: from the next sample on");
    char seconds[16];
    // %g drops trailing zeros, so a window of 10 reads "10" and one of 2.5 reads "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", window);
    std::string errors;
    for (std::size_t k = 0; k < cardlib::kErrorKinds; ++k)
        if (within[k] != 0)
            errors += (errors.empty() ? "" : ", ") + std::string(KindWord(static_cast<cardlib::ErrorKind>(k)))
                + " errors " + std::to_string(within[k]);
    text += "; " + (errors.empty() ? std::string("no errors") : errors) + " in the last " + seconds + " s";
    return text;
}

TPortWatchForm::TPortWatchForm(TComponent* AOwner) : TForm(AOwner)
{
    SetName("PortWatchForm");
    SetCaption("Watch Serial Ports");
    SetPosition(poMainFormCenter);
    // The Add methods place their controls by these same constants, so the client area must have
    // this size before they run. It is fitted to the screen only afterwards, when the anchors can
    // move the controls along.
    SetClientWidth(kClientWidth);
    SetClientHeight(kClientHeight);
    ProcRoot = cardlib::DefaultProcRoot();
    // Decided once, from the default root. Code that changes ProcRoot later must set this too if
    // the service is to be treated differently.
    ServiceStandsIn = ProcRoot == "/proc";
    // Looks up ProcRoot at each call, so a root set after construction is used from the next
    // direct read on.
    OnReadDirect = [this] { return cardlib::ReadCounters(ProcRoot); };
    // Never interactive: a watch asks every second and must not raise a password dialog.
    OnReadService = [] { return setupbus::ReadSerialInfo(); };
    OnFindHolders = porttest::FindHoldersOf;
    OnClock = MonotonicNow;
    // The chart's clock is the wall clock; the samples' the monotonic one (a clock set back
    // must not fold the history).
    FWallOffset = ChartNow() - MonotonicNow();

    AddTop();
    AddPortList();
    AddDetail();
    AddEvents();
    AddBottom();
    SetMinimumSize(kMinWidth, kMinHeight);
    // On a small screen the window starts as large as the screen allows (the controls follow
    // their anchors); on a large one the user makes it larger, and the chart takes the room.
    if (Screen != nullptr) {
        // With a frame of 8 by 28 on a 640x480 screen the width is max(592, min(760, 632)) = 632
        // and the height max(432, min(600, 452)) = 452. The outer max wins on a still smaller
        // screen: the window then keeps its minimum size and reaches past the edge.
        const int frameWidth = Width() - ClientWidth(), frameHeight = Height() - ClientHeight();
        SetClientWidth(std::max(kMinWidth - frameWidth, std::min(kClientWidth, Screen->Width() - frameWidth)));
        SetClientHeight(std::max(kMinHeight - frameHeight, std::min(kClientHeight, Screen->Height() - frameHeight)));
    }

    // Tab order follows the layout from top to bottom, not the order in which the controls were
    // created.
    int order = 0;
    for (TWinControl* c :
         std::initializer_list<TWinControl*>{PortList, Chart, EventList, SpanBox, PauseBox, CloseButton})
        c->SetTabOrder(order++);
    SetActiveControl(PortList);

    // The timer belongs to this handle, so it must exist before OnShow can call Start.
    FWnd = AllocateHWnd([this](TMessage& m) { WndProc(m); });
    OnShow = [this](TObject*) { Start(); };
    OnHide = [this](TObject*) { Stop(); };
    // With no source and no reason yet, this shows the "Asking for the counters..." text until the
    // first result comes.
    ShowSource();
    ShowStatus();
}

TPortWatchForm::~TPortWatchForm()
{
    // The timer is killed while its window handle still exists; after DeallocateHWnd there would
    // be nothing to name it by. When the form was hidden before, Stop has already run and returns
    // at once.
    Stop();
    DeallocateHWnd(FWnd);
}

void TPortWatchForm::AddTop()
{
    SourceLabel = new TLabel(this);
    SourceLabel->SetName("SourceLabel");
    SourceLabel->SetParent(this);
    SourceLabel->SetAutoSize(false);
    SourceLabel->SetWordWrap(true);
    SourceLabel->SetBounds(8, 6, kClientWidth - 16, 32);
    SourceLabel->SetAnchors(akLeft | akTop | akRight);
}

void TPortWatchForm::AddPortList()
{
    PortList = new TListView(this);
    PortList->SetName("PortList");
    PortList->SetParent(this);
    PortList->SetCaption("Ports watched");
    PortList->SetBounds(8, 42, kClientWidth - 16, kChartTop - 48);
    PortList->SetAnchors(akLeft | akTop | akRight);
    // The first caption is the item's own, the other six are its sub-items. ShowTable builds its
    // cells in this order and MakeWatch adds as many placeholders, so a new column has to be added
    // in all three places.
    for (const char* caption : {"Port", "Node", "Received", "Sent", "Errors (10 s)", "Lines on", "Held by"}) {
        TListColumn* column = PortList->Columns()->Add();
        column->SetCaption(caption);
        column->SetWidth(-1);
    }
    PortList->OnSelectItem = [this](TObject*) { SelectPort(PortList->ItemIndex()); };
}

void TPortWatchForm::AddDetail()
{
    Chart = new TChart(this);
    Chart->SetName("Chart");
    Chart->SetParent(this);
    Chart->SetBounds(8, kChartTop, kClientWidth - 16 - kLampsWidth - 8, kClientHeight - kChartTop - kBelowChart);
    Chart->SetAnchors(akLeft | akTop | akRight | akBottom);
    // Reached by Tab: a screen reader then reads the port's figures as its description.
    Chart->SetTabStop(true);
    Chart->SetLeftAxisTitle("bytes/s");
    // The same 60 seconds that SpanSeconds returns for the entry AddBottom selects first.
    Chart->SetTimeWindow(60);
    // Two lines that differ by more than their colour.
    FReceived = Chart->AddLineSeries("Received", kReceivedColor, psSolid);
    FReceived->SetValueUnit("bytes/s");
    FSent = Chart->AddLineSeries("Sent", kSentColor, psDash);
    FSent->SetValueUnit("bytes/s");
    FErrors = Chart->AddPointSeries("Line errors", kErrorColor, psTriangle);

    // The six lines, each a lamp with its name and its state in words.
    const int left = kClientWidth - 8 - kLampsWidth;
    for (std::size_t k = 0; k < 6; ++k) {
        // Rows are 18 apart, so the six take 108 and the holder label starts 4 below them.
        const int top = kChartTop + 2 + static_cast<int>(k) * 18;
        auto* lamp = new TShape(this);
        lamp->SetName(std::string(kLineNames[k]) + "Lamp");
        lamp->SetParent(this);
        lamp->SetShape(stCircle);
        lamp->SetBounds(left, top + 1, 14, 14);
        lamp->SetAnchors(akTop | akRight);
        lamp->Pen()->SetColor(kLampEdge);
        lamp->Brush()->SetColor(kLampOn);
        lamp->Brush()->SetStyle(bsClear);
        LineLamps[k] = lamp;
        auto* label = new TLabel(this);
        label->SetName(std::string(kLineNames[k]) + "Label");
        label->SetParent(this);
        label->SetAutoSize(false);
        label->SetBounds(left + 20, top, kLampsWidth - 20, 17);
        label->SetAnchors(akTop | akRight);
        label->SetCaption(std::string(kLineNames[k]) + " off");
        LineLabels[k] = label;
    }
    HolderLabel = new TLabel(this);
    HolderLabel->SetName("HolderLabel");
    HolderLabel->SetParent(this);
    HolderLabel->SetAutoSize(false);
    HolderLabel->SetWordWrap(true);
    HolderLabel->SetBounds(left, kChartTop + 2 + 6 * 18 + 4, kLampsWidth, 32);
    HolderLabel->SetAnchors(akTop | akRight);

    FiguresLabel = new TLabel(this);
    FiguresLabel->SetName("FiguresLabel");
    FiguresLabel->SetParent(this);
    FiguresLabel->SetAutoSize(false);
    FiguresLabel->SetBounds(8, kClientHeight - kBelowChart + 4, kClientWidth - 16, 17);
    FiguresLabel->SetAnchors(akLeft | akRight | akBottom);
}

void TPortWatchForm::AddEvents()
{
    EventList = new TListView(this);
    EventList->SetName("EventList");
    EventList->SetParent(this);
    EventList->SetCaption("Line errors as they rise, newest first");
    EventList->SetBounds(8, kClientHeight - kBelowChart + 24, kClientWidth - 16, 56);
    EventList->SetAnchors(akLeft | akRight | akBottom);
    TListColumn* column = EventList->Columns()->Add();
    column->SetCaption("Line errors as they rise, newest first");
    column->SetWidth(-1);
}

void TPortWatchForm::AddBottom()
{
    const int top = kClientHeight - 46;
    auto* spanLabel = new TFocusLabel(this);
    spanLabel->SetName("SpanLabel");
    spanLabel->SetParent(this);
    spanLabel->SetAutoSize(false);
    spanLabel->SetCaption("&Span:");
    spanLabel->SetBounds(8, top + 4, 40, 17);
    spanLabel->SetAnchors(akLeft | akBottom);

    SpanBox = new TComboBox(this);
    SpanBox->SetName("SpanBox");
    SpanBox->SetParent(this);
    SpanBox->SetBounds(50, top + 2, 110, 21);
    SpanBox->SetAnchors(akLeft | akBottom);
    SpanBox->SetAccessibleName("Span");
    // The position in this list is what SpanSeconds switches on; a new or moved entry needs its
    // case changed there.
    for (const char* item : {"1 minute", "5 minutes", "30 minutes"})
        SpanBox->Items()->Add(item);
    SpanBox->SetItemIndex(0);
    SpanBox->OnChange = [this](TObject*) { SpanChanged(); };
    spanLabel->SetFocusControl(SpanBox);

    PauseBox = new TCheckBox(this);
    PauseBox->SetName("PauseBox");
    PauseBox->SetParent(this);
    PauseBox->SetCaption("&Pause the chart");
    PauseBox->SetBounds(176, top + 2, 140, 21);
    PauseBox->SetAnchors(akLeft | akBottom);
    PauseBox->OnClick = [this](TObject*) { PauseChanged(); };

    CloseButton = new TButton(this);
    CloseButton->SetName("CloseButton");
    CloseButton->SetParent(this);
    CloseButton->SetCaption("Close");
    CloseButton->SetBounds(kClientWidth - 83, top, 75, 25);
    CloseButton->SetAnchors(akRight | akBottom);
    CloseButton->SetCancel(true);
    // Hiding runs OnHide and so stops the timer, but the form, its Watch and its history stay.
    // Showing the window again goes on with them.
    CloseButton->OnClick = [this](TObject*) { Hide(); };

    StatusBar = new TStatusBar(this);
    StatusBar->SetName("StatusBar");
    StatusBar->SetParent(this);
    StatusBar->SetSimplePanel(pbNone);
    StatusBar->SetBounds(0, kClientHeight - 19, kClientWidth, 19);
    StatusBar->SetAnchors(akLeft | akRight | akBottom);
}

int TPortWatchForm::SpanSeconds() const
{
    switch (SpanBox->ItemIndex()) {
    case 1: return 5 * 60;
    case 2: return 30 * 60;
    // Covers the first entry and also an index of -1, when nothing is selected.
    default: return 60;
    }
}

double TPortWatchForm::Now() const
{
    return OnClock ? OnClock() : MonotonicNow();
}

void TPortWatchForm::SetPorts(const cardlib::Scan& scan, const std::string& devRoot)
{
    std::vector<cardlib::WatchedPort> ports = cardlib::WatchedPorts(scan, devRoot);
    const auto same = [](const cardlib::WatchedPort& a, const cardlib::WatchedPort& b) {
        return a.card == b.card && a.letter == b.letter && a.tty == b.tty && a.node == b.node && a.name == b.name;
    };
    // The sizes are compared first because std::equal with three iterators reads as many elements
    // from FPorts as the new list has. The test on FWatch lets the first call through even with an
    // empty list, so that a Watch exists and the window can say there are no ports.
    if (FWatch && ports.size() == FPorts.size() && std::equal(ports.begin(), ports.end(), FPorts.begin(), same))
        return;
    FPorts = std::move(ports);
    MakeWatch();
}

void TPortWatchForm::MakeWatch()
{
    cardlib::WatchOptions options;
    options.interval = kSampleMs / 1000.0;
    // As long as the longest span in SpanSeconds, 1800 s. A longer span offered there would need
    // more history here, or the chart could not be filled.
    options.history = 30 * 60;
    options.eventWindow = kErrorWindow;
    options.procRoot = ProcRoot;
    // Through the member, so that it can be changed while the watch runs.
    options.findHolders = [this](const std::vector<std::string>& nodes, const std::string& procRoot) {
        // Without a finder each node gets an empty list of holders, one entry per node, so the
        // result still lines up with the nodes asked for.
        return OnFindHolders ? OnFindHolders(nodes, procRoot)
                             : std::vector<std::vector<porttest::Holder>>(nodes.size());
    };
    FWatch = std::make_unique<cardlib::Watch>(FPorts, options);
    // The sentences refer to ports by index, and those indexes mean other ports in the new Watch.
    FSentences.clear();
    FLastSample = -1;
    TListItems* items = PortList->Items();
    items->BeginUpdate();
    items->Clear();
    for (const cardlib::WatchedPort& p : FPorts) {
        TListItem* item = items->Add();
        item->SetCaption(p.name);
        TStringList* sub = item->SubItems();
        sub->Add(p.node.empty() ? std::string("none") : "/dev/" + p.tty);
        // Placeholders until ShowTable has a sample; with the node they make the six sub-items the
        // columns need.
        for (int c = 0; c < 5; ++c)
            sub->Add("-");
    }
    items->EndUpdate();
    EventList->Items()->Clear();
    // Row 0 of the new list is another port than the old row 0. Without this reset SelectPort
    // would take it for the one already shown and leave the old chart standing.
    FShown = -1;
    // Done before the list's own selection is set, so if that raises OnSelectItem, SelectPort
    // finds the row already shown and does not refill the chart a second time.
    SelectPort(FPorts.empty() ? -1 : 0);
    if (!FPorts.empty())
        PortList->SetItemIndex(0);
}

void TPortWatchForm::Start()
{
    if (FSampling)
        return;
    FSampling = true;
    // The first sample is taken at once, so the window does not stand empty for the first second.
    SampleNow();
    if (SetTimer(FWnd, kSampleTimer, kSampleMs) == 0)
        throw EOutOfResources("Not enough timers available");
}

void TPortWatchForm::Stop()
{
    if (!FSampling)
        return;
    FSampling = false;
    KillTimer(FWnd, kSampleTimer);
}

void TPortWatchForm::WndProc(TMessage& message)
{
    if (message.Msg == WM_TIMER && message.WParam == kSampleTimer)
        SampleNow();
}

void TPortWatchForm::SampleNow()
{
    // The window may be shown, and the timer run, before SetPorts was called; such ticks do
    // nothing.
    if (!FWatch)
        return;
    const double now = Now();
    // Direct reading is tried on each tick until the file proves to be out of this process's
    // reach. Other failures, such as a missing driver, do not set the flag, so counters that
    // appear later are picked up by the next tick.
    if (!FServiceChosen) {
        cardlib::Counters direct = OnReadDirect();
        // Only a lack of rights counts as refused, since that is what the service can make up for.
        // With a ProcRoot other than /proc the refusal itself is shown, because the service would
        // answer with the figures of the real machine.
        const bool refused = direct.reason == "root-only" || direct.reason == "needs-cap-sys-admin";
        if (direct.available || !refused || !ServiceStandsIn) {
            FSource = direct.available ? Source::direct : Source::none;
            FReason = direct.reason;
            Sampled(direct, now);
            return;
        }
        // The file is root's: from now on the service reads it, and this run's numbers come
        // from one place.
        FServiceChosen = true;
    }
    // One question at a time: a slow service costs samples, never a pile of calls.
    if (FCall.Busy())
        return;
    // While waiting after a failure each tick still passes an empty sample, so the holders, the
    // table and the time of the last sample go on being refreshed. With a failure at 100 s the
    // ticks before 110 s end here, and the first one at or after it asks again.
    if (now < FRetryAt) {
        cardlib::Counters none;
        none.reason = FReason;
        Sampled(none, now);
        return;
    }
    // The function object is copied into the call, so the worker does not touch the member while
    // the window's thread may replace it. The time is read when the reply is handled, not when the
    // question was asked, so a slow answer is not dated too early.
    FCall.Start([read = OnReadService] { return read(); },
                [this](const setupbus::Reply& reply) { ServiceReplied(reply, Now()); });
}

void TPortWatchForm::ServiceReplied(const setupbus::Reply& reply, double now)
{
    if (!FWatch)
        return;
    if (reply.status == setupbus::Reply::Status::Ok) {
        FSource = Source::service;
        FReason.clear();
        FServiceMessage.clear();
        cardlib::Counters counters = cardlib::ParseSerialInfo(reply.serialInfo);
        Sampled(counters, now);
        return;
    }
    // polkit's no, also when it would have asked a password: a watch never asks one.
    const bool refused =
        reply.status == setupbus::Reply::Status::NotAuthorized || reply.status == setupbus::Reply::Status::NoAgent;
    FSource = Source::none;
    FReason = refused ? "not-authorized" : "no-service";
    FServiceMessage = reply.message;
    // Set only on failure. After a good reply the old value already lies in the past and does not
    // hold up the next question.
    FRetryAt = now + kRetrySeconds;
    cardlib::Counters none;
    none.reason = FReason;
    Sampled(none, now);
}

// A label set to the text it has is not repainted (SetCaption compares): only what changed is.
void TPortWatchForm::Sampled(const cardlib::Counters& counters, double now)
{
    const std::vector<cardlib::WatchEvent> events = FWatch->Sample(counters, now);
    FLastSample = now;
    FLastSampleClock = ClockOfDay();
    ShowTable();
    ShowPort(false);
    ShowEvents(events, now);
    ShowSource();
    ShowStatus();
}

void TPortWatchForm::ShowTable()
{
    TListItems* items = PortList->Items();
    const std::vector<cardlib::PortWatch>& ports = FWatch->Ports();
    // Row i of the list is port i of the Watch; MakeWatch fills both from FPorts. The test on
    // Count keeps the loop inside the list should it hold fewer rows.
    for (std::size_t i = 0; i < ports.size() && static_cast<int>(i) < items->Count(); ++i) {
        const cardlib::PortWatch& p = ports[i];
        const std::string dash = "-";
        // Unrated ports show dashes for the rates and uncounted ones for errors and lines too, so
        // "no figure" is not mistaken for zero.
        std::vector<std::string> cells = {
            p.port.node.empty() ? std::string("none") : "/dev/" + p.port.tty,
            p.rated ? WatchRateText(p.rxRate) : dash,
            p.rated ? WatchRateText(p.txRate) : dash,
            p.counted ? ErrorsText(FWatch->ErrorsWithin(i, kErrorWindow)) : dash,
            p.counted ? LinesText(p.lines) : dash,
            p.port.node.empty()     ? dash
                : p.holders.empty() ? std::string("free")
                                    : HoldersText(p.holders),
        };
        // Only a row whose text changed is touched: the rest is not redrawn.
        TStringList* sub = items->Item(static_cast<int>(i))->SubItems();
        if (sub->Items() != cells)
            sub->Assign(cells);
    }
}

void TPortWatchForm::SelectPort(int row)
{
    // The shown port is selected already, so refilling its chart would only repeat work.
    if (row == FShown)
        return;
    FShown = row;
    ShowPort(true);
}

// Draws the port in FShown. With refill the chart is emptied and rebuilt from the whole history,
// needed when the port or the span changes; without it only the newest point is added, which keeps
// a normal tick cheap. Labels and lamps are brought up to date either way.
void TPortWatchForm::ShowPort(bool refill)
{
    // FShown can be -1 with no row selected, and the Watch can be absent before SetPorts, so both
    // are ruled out before the index is used.
    const bool any = FWatch && FShown >= 0 && static_cast<std::size_t>(FShown) < FWatch->Ports().size();
    if (!any) {
        Chart->ClearAll();
        Chart->SetTitle("");
        FiguresLabel->SetCaption(FPorts.empty() ? "No card of the family on this PCI bus: no port to watch." : "");
        HolderLabel->SetCaption("");
        for (std::size_t k = 0; k < 6; ++k) {
            LineLamps[k]->Brush()->SetStyle(bsClear);
            LineLabels[k]->SetCaption(std::string(kLineNames[k]) + " off");
        }
        return;
    }
    const std::size_t port = static_cast<std::size_t>(FShown);
    const cardlib::PortWatch& p = FWatch->Ports()[port];
    const auto addPoint = [&](std::size_t i) {
        const cardlib::WatchPoint& point = FWatch->Point(port, i);
        const double t = ChartTime(FWatch->Time(i));
        // An unrated point draws nothing, since a zero there would look like a measured silence.
        // Errors are marked independently of it.
        if (point.rated) {
            FReceived->AddXY(t, point.rxRate);
            FSent->AddXY(t, point.txRate);
        }
        for (std::size_t k = 0; k < cardlib::kErrorKinds; ++k)
            if (point.rose[k] != 0)
                FErrors->AddXY(t, KindWord(static_cast<cardlib::ErrorKind>(k)));
    };
    const std::size_t history = FWatch->HistorySize();
    if (refill) {
        Chart->ClearAll();
        Chart->SetTitle(p.port.name + (p.port.tty.empty() ? std::string() : " (/dev/" + p.port.tty + ")"));
        Chart->SetAccessibleName(p.port.name + ": bytes per second received and sent");
        for (std::size_t i = 0; i < history; ++i)
            addPoint(i);
    } else if (history > 0 && FWatch->Time(history - 1) == FLastSample) {
        // The times are compared exactly, so the newest entry is drawn only if it belongs to the
        // sample just taken. If that sample added no entry, the previous point is not drawn twice.
        addPoint(history - 1);
    }
    FiguresLabel->SetCaption(WatchFiguresText(p, FWatch->ErrorsWithin(port, kErrorWindow), kErrorWindow) + ".");
    for (std::size_t k = 0; k < 6; ++k) {
        // Without counters the line bits mean nothing, so the lamp stays hollow and the label says
        // "unknown" rather than "off".
        const bool on = p.counted && (p.lines & cardlib::kModemLines[k]) != 0;
        LineLamps[k]->Brush()->SetStyle(on ? bsSolid : bsClear);
        LineLabels[k]->SetCaption(std::string(kLineNames[k]) + (!p.counted ? " unknown" : on ? " on" : " off"));
    }
    std::string holder;
    if (p.port.node.empty())
        holder = "No node: nothing can hold it.";
    else if (p.holders.empty())
        holder = "/dev/" + p.port.tty + ": free";
    else
        holder = "/dev/" + p.port.tty + " held by " + HoldersText(p.holders);
    HolderLabel->SetCaption(holder);
}

// Keeps FSentences and the list in step with new error events. The window slides with each rise:
// errors at 100, 105 and 114 s share one sentence and are announced once, while the next at 125 s,
// 11 s after the last, gets a new sentence and is announced again.
void TPortWatchForm::ShowEvents(const std::vector<cardlib::WatchEvent>& events, double now)
{
    std::vector<std::string> announce;
    for (const cardlib::WatchEvent& e : events) {
        // A kind that rose within the window before is the same trouble going on: its
        // sentence is brought up to date and to the top, and said only once.
        auto same = std::find_if(FSentences.begin(), FSentences.end(), [&](const Sentence& s) {
            return s.port == e.port && s.kind == e.kind && now - s.last <= kErrorWindow;
        });
        if (same != FSentences.end()) {
            // Copied before the erase, which invalidates the iterator.
            Sentence s = *same;
            FSentences.erase(same);
            s.last = now;
            s.text = e.text;
            FSentences.push_front(std::move(s));
        } else {
            FSentences.push_front(Sentence{e.port, e.kind, now, e.text});
            announce.push_back(e.text);
        }
    }
    while (FSentences.size() > kSentencesKept)
        FSentences.pop_back();
    if (!events.empty()) {
        TListItems* items = EventList->Items();
        if (items->Count() > static_cast<int>(FSentences.size()))
            items->Clear();
        // Existing rows are reused and only captions that differ are set, so a steady list is not
        // redrawn on each event.
        while (items->Count() < static_cast<int>(FSentences.size()))
            items->Add();
        for (std::size_t i = 0; i < FSentences.size(); ++i) {
            TListItem* item = items->Item(static_cast<int>(i));
            if (item->Caption() != FSentences[i].text)
                item->SetCaption(FSentences[i].text);
        }
    }
    for (const std::string& text : announce) {
        if (OnAnnounce)
            OnAnnounce(text);
        else
            AccessibleAnnounce(text);
    }
}

void TPortWatchForm::ShowSource()
{
    std::string text;
    // Turns FSource and FReason into a sentence that also tells the user what can be done. The
    // reason strings are matched literally against those set in ServiceReplied or delivered by the
    // direct read; one that matches none appears in brackets in the last text.
    switch (FSource) {
    case Source::direct: text = "Counters read directly from " + ProcRoot + "/tty/driver/serial."; break;
    case Source::service:
        text = "Counters read through the settings service (octa-setupd): the kernel lets only root read them.";
        break;
    case Source::none:
        if (FReason == "not-authorized")
            text = "No counters: the settings service was refused (" + FServiceMessage
                + "). polkit lets the active local session read them: log in at the machine itself, or run "
                  "setup as root. Asking again every 10 s.";
        else if (FReason == "no-service")
            text = "No counters: the settings service did not answer (" + FServiceMessage
                + "). Install the octa-setup package (it brings octa-setupd), or run setup as root. Asking again "
                  "every 10 s.";
        else if (FReason == "no-serial-driver")
            text = "No counters: this kernel has no " + ProcRoot + "/tty/driver/serial (the 8250 serial driver is "
                   "not loaded).";
        else if (FReason == "root-only" || FReason == "needs-cap-sys-admin")
            text = "No counters: only root may read " + ProcRoot + "/tty/driver/serial. Run setup as root.";
        else if (FReason.empty())
            text = "Asking for the counters...";
        else
            text = "No counters: " + ProcRoot + "/tty/driver/serial could not be read (" + FReason + ").";
        break;
    }
    SourceLabel->SetCaption(text);
}

void TPortWatchForm::ShowStatus()
{
    // FLastSample is -1 until the first sample of a Watch, so FLastSampleClock is used only once
    // it has been filled for it.
    std::string text = FLastSample < 0 ? std::string("No sample yet.") : "Last sample at " + FLastSampleClock + ".";
    if (Chart->Paused())
        text = "Paused: the chart stands still; samples are still taken and kept. " + text;
    if (StatusBar->PanelText() != text)
        StatusBar->SetPanelText(text);
}

void TPortWatchForm::SpanChanged()
{
    Chart->SetTimeWindow(SpanSeconds());
    // A longer span shows what the history kept before.
    ShowPort(true);
}

void TPortWatchForm::PauseChanged()
{
    // Only the chart is paused. The timer and the Watch go on, so the table, the lamps and the
    // sentences stay current.
    Chart->SetPaused(PauseBox->Checked());
    ShowStatus();
}
