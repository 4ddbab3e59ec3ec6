// TPortTestSession: one port test as a window shows it. The test runs on the engine's worker
// threads; their progress is copied into a mailbox and handed to the GUI thread by a posted
// message, so the window repaints and answers the keyboard throughout and reads its state
// only on its own thread. Used by the Serial Ports window and by the board's calibration
// popup. Destroying the session stops the test and waits until every port is restored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages.h"
#include "porttest.h"

class TRadioButton;

// A port of the running (or last) test, as the GUI thread last heard of it.
struct TPortTestState {
    porttest::PlannedPort port;
    double done = 0; // 0..1
    long rate = 0;   // the rate under test now; 0 while finding the wiring
    bool finished = false;
    porttest::PortResult result; // valid once finished
};

class TPortTestSession {
public:
    TPortTestSession();
    ~TPortTestSession();
    TPortTestSession(const TPortTestSession&) = delete;
    TPortTestSession& operator=(const TPortTestSession&) = delete;

    // Starts `plan` unless a test runs; a plan without ports finishes at once.
    void Start(const porttest::Plan& plan);
    // Every port ends "stopped" within a bounded time, its settings restored.
    void Stop();
    bool Running() const { return FRunning; }
    bool Stopping() const { return FRunning && FStopping; }
    // The last test was ended by Stop (or by closing its window) rather than run to its end.
    bool Stopped() const { return FStopping; }
    double Overall() const { return FOverall; }
    const std::vector<TPortTestState>& Ports() const { return FPorts; }
    // The state of `node` in the last test; nullptr when it was not part of it.
    const TPortTestState* Find(const std::string& node) const;
    std::vector<porttest::PortResult> Results() const;

    // Words a screen reader hears: a quarter of the run done, each port's result once, the
    // end. The default says it through the focus (AccessibleAnnounce); tests listen here.
    std::function<void(const std::string&)> OnAnnounce;
    // GUI thread: progress arrived (once per batch, not per tick), and the test ended.
    std::function<void()> OnChange;
    std::function<void()> OnFinished;

    // The message that wakes the GUI thread; delivered by the class library's message pump.
    static constexpr UINT WM_PORTTESTPROGRESS = WM_USER + 0x241;

private:
    struct Mailbox;
    void WndProc(TMessage& message);
    void Drain();
    void Say(const std::string& text);
    void Finish();

    std::shared_ptr<Mailbox> FMailbox;
    HWND FWnd = 0;
    std::unique_ptr<porttest::Runner> FRunner;
    std::vector<TPortTestState> FPorts;
    double FOverall = 0;
    int FQuartersSaid = 0;
    bool FRunning = false;
    bool FStopping = false;
};

// The rates a user typed: numbers apart by commas or blanks; empty text or the first item
// of the list ("Standard rates ...") means the standard rates of `clock`. False, with the
// reason, for a rate no termios speed exists for.
bool ParseTestRates(const std::string& text, cardlib::Clock clock, std::vector<long>& rates, std::string& error);
// The wiring a window's choice names: its "pair" or "find the wiring" button when checked,
// else loopback plugs. The Serial Ports window and the board's port-test panel both offer it.
porttest::Wiring ChosenWiring(const TRadioButton* pair, const TRadioButton* find);
// How much each rate sends: "5 seconds", "5 s", "5", or "4096 bytes", seconds up to
// porttest::kMaxSeconds.
bool ParseTestAmount(const std::string& text, double& seconds, std::uint64_t& bytes, std::string& error);

// One line for a port in a table: "", "testing 40 % at 115200", or the result in words.
std::string PortTestCellText(const TPortTestState& state);
