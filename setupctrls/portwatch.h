// TPortWatchForm: the "Watch Serial Ports" window, the view a technician keeps open beside a
// running machine. Every port of every card (the Serial Ports window's ports and names) in a
// table of its figures, refreshed once a second from the kernel's own accounting: bytes
// received and sent per second, the line errors of the last 10 s, the six handshake lines and
// the program holding the port. The selected port is drawn: a strip chart of both rates with
// its errors marked where they rose, its lines as lamps with their names, its holder, its
// figures in words. Below, a sentence for every error that starts to rise, newest first.
//
// One table and one chart rather than a tile per port: a card has eight ports and a machine
// may have several cards, and at 640x480 a tile would be too small to read a chart in. The
// table keeps every port's figures in view (and in a screen reader's reach, row by row), the
// chart takes the room that is left, at any size of the window.
//
// No port is opened: the counters come from /proc/tty/driver/serial, read directly where this
// process may (root), else through the settings service (octa-setupd) under its read-only
// polkit action, off the window's thread; a refusal is asked again every 10 s.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "counters.h"
#include "forms.h"
#include "messages.h"
#include "ports.h"
#include "settingscall.h"
#include "setupbus.h"
#include "watch.h"

class TLabel;
class TButton;
class TCheckBox;
class TComboBox;
class TListView;
class TStatusBar;
class TChart;
class TLineSeries;
class TPointSeries;
class TShape;

class TPortWatchForm : public TForm {
public:
    explicit TPortWatchForm(TComponent* AOwner);
    ~TPortWatchForm() override;
    std::string ClassName() const override { return "TPortWatchForm"; }

    // Where the counters come from now.
    enum class Source { none, direct, service };

    TLabel* SourceLabel = nullptr;
    TListView* PortList = nullptr;
    TChart* Chart = nullptr;
    std::array<TShape*, 6> LineLamps{};  // RTS CTS DTR DSR DCD RI
    std::array<TLabel*, 6> LineLabels{}; // "CTS on"
    TLabel* HolderLabel = nullptr;
    TLabel* FiguresLabel = nullptr;
    TListView* EventList = nullptr;
    TComboBox* SpanBox = nullptr;
    TCheckBox* PauseBox = nullptr;
    TButton* CloseButton = nullptr;
    TStatusBar* StatusBar = nullptr;

    // The ports to watch: the Serial Ports window's scan, nodes under devRoot. The history is
    // kept when the ports are the same as before.
    void SetPorts(const cardlib::Scan& scan, const std::string& devRoot);
    // Starts sampling once a second (the window does so when shown, and stops when hidden).
    void Start();
    void Stop();
    bool Sampling() const { return FSampling; }
    // One sample now, as the timer takes it (tests step with it).
    void SampleNow();

    const cardlib::Watch* Watch() const { return FWatch.get(); }
    Source CountersSource() const { return FSource; }
    // The settings service is being asked for the counters.
    bool Asking() const { return FCall.Busy(); }
    // The port the chart, the lamps and the figures show (a row of the table), -1: none.
    int ShownPort() const { return FShown; }
    // The span the chart shows, in seconds.
    int SpanSeconds() const;

    // Where the kernel's files are: $SETUP_PROC_ROOT or /proc.
    std::string ProcRoot;
    // The service reads this machine's own /proc: it stands in only for that one (true when
    // ProcRoot is /proc).
    bool ServiceStandsIn = false;
    // The counters as this process reads them (ReadCounters of ProcRoot by default), and as
    // the service does (setupbus::ReadSerialInfo by default; called off the window's thread).
    std::function<cardlib::Counters()> OnReadDirect;
    std::function<setupbus::Reply()> OnReadService;
    // Who holds the nodes (porttest::FindHoldersOf by default).
    std::function<std::vector<std::vector<porttest::Holder>>(const std::vector<std::string>&, const std::string&)>
        OnFindHolders;
    // The monotonic clock the samples are taken on (seconds).
    std::function<double()> OnClock;
    // What a screen reader is told of an error that starts to rise (AccessibleAnnounce by default).
    std::function<void(const std::string&)> OnAnnounce;

    static constexpr double kErrorWindow = 10;
    static constexpr double kRetrySeconds = 10;
    static constexpr std::size_t kSentencesKept = 100;

private:
    void AddTop();
    void AddPortList();
    void AddDetail();
    void AddEvents();
    void AddBottom();
    void MakeWatch();
    void Sampled(const cardlib::Counters& counters, double now);
    void ServiceReplied(const setupbus::Reply& reply, double asked);
    void ShowTable();
    void ShowPort(bool refill);
    void ShowEvents(const std::vector<cardlib::WatchEvent>& events, double now);
    void ShowSource();
    void ShowStatus();
    void SelectPort(int row);
    void SpanChanged();
    void PauseChanged();
    void WndProc(TMessage& message);
    double Now() const;
    double ChartTime(double monotonic) const { return monotonic + FWallOffset; }

    std::vector<cardlib::WatchedPort> FPorts;
    std::unique_ptr<cardlib::Watch> FWatch;
    TLineSeries* FReceived = nullptr;
    TLineSeries* FSent = nullptr;
    TPointSeries* FErrors = nullptr;
    int FShown = -1;
    double FWallOffset = 0;
    // The sentences, newest first; a kind that keeps rising updates its sentence.
    struct Sentence {
        std::size_t port;
        cardlib::ErrorKind kind;
        double last; // when it last rose
        std::string text;
    };
    std::deque<Sentence> FSentences;
    // Where the counters come from, and the service's answers.
    Source FSource = Source::none;
    bool FServiceChosen = false;
    std::string FReason;         // why there are no counters ("root-only", "not-authorized"...)
    std::string FServiceMessage; // the service's own sentence, when it refused or was not there
    double FRetryAt = 0;
    double FLastSample = -1;      // monotonic
    std::string FLastSampleClock; // its time of day
    TSettingsCall FCall;
    HWND FWnd = 0;
    bool FSampling = false;
};

// "1.2 kB/s", "35 B/s", "3.4 MB/s".
std::string WatchRateText(double bytesPerSecond);
// A port's figures in words: "Received 1.2 kB/s, sent 35 B/s; frame errors 3 in the last 10 s".
std::string WatchFiguresText(const cardlib::PortWatch& port,
                             const std::array<std::uint64_t, cardlib::kErrorKinds>& within, double window);
