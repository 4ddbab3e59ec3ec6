/*
 * Runs a port test on worker threads and turns their reports into state, announcements and
 * callbacks on the GUI thread. Start gives the runner a callback that puts copies into the mailbox
 * and posts a message; WndProc passes that message to Drain, which applies the batch to FPorts and
 * calls Finish once each port has its result. The workers' callback touches only the mailbox,
 * under its mutex, so the session's other fields need no lock. The free functions at the end turn
 * typed text and button choices into test settings, and a port's state into a line of text.
 */
#include "porttestsession.h"

#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>

#include "control.h"
#include "stdctrls.h"

// What the worker threads leave for the GUI thread. The engine calls back from several
// threads at once and with its own lock held, so the callback only copies and posts; one
// message is in flight at a time, however many updates pile up behind it.
struct TPortTestSession::Mailbox {
    struct Update {
        std::size_t port = 0;
        double done = 0;
        double overall = 0;
        long rate = 0;
        // Holds a copy of the result, so Drain does not depend on the engine's object after the
        // callback has returned.
        std::optional<porttest::PortResult> result;
    };
    std::mutex mutex;
    std::vector<Update> updates;
    // True from the posting of a message until Drain takes the batch; guarded by the mutex like
    // the list.
    bool posted = false;
};

TPortTestSession::TPortTestSession() : FMailbox(std::make_shared<Mailbox>())
{
    FWnd = AllocateHWnd([this](TMessage& m) { WndProc(m); });
}

TPortTestSession::~TPortTestSession()
{
    // The runner's end stops the workers and waits for them: every port is put back before
    // the window that showed the test goes. A message still queued finds no window and is
    // dropped.
    FRunner.reset();
    DeallocateHWnd(FWnd);
}

void TPortTestSession::Start(const porttest::Plan& plan)
{
    if (FRunning)
        return;
    FRunner.reset(); // the last run has ended; this joins its thread
    {
        // Done after the old runner is gone, or one of its late updates could be applied to the
        // port with the same index in the new run. A message still queued from before does no more
        // than make Drain look early.
        std::lock_guard lock(FMailbox->mutex);
        FMailbox->updates.clear();
        FMailbox->posted = false;
    }
    FPorts.assign(plan.ports.size(), {});
    for (std::size_t i = 0; i < plan.ports.size(); ++i)
        FPorts[i].port = plan.ports[i];
    FOverall = 0;
    FQuartersSaid = 0;
    FStopping = false;
    FRunning = true;
    // Without ports no worker would ever report, so Drain would never reach Finish. Here
    // OnFinished is called before Start returns.
    if (plan.ports.empty()) {
        Finish();
        return;
    }
    FRunner = std::make_unique<porttest::Runner>(plan);
    // The callback captures copies instead of the session, whose fields belong to the GUI thread;
    // its share of the mailbox keeps that alive as long as the callback exists.
    std::shared_ptr<Mailbox> mailbox = FMailbox;
    const HWND wnd = FWnd;
    FRunner->Start([mailbox, wnd](const porttest::Progress& p) {
        Mailbox::Update update{p.port, p.done, p.overall, p.rate, std::nullopt};
        if (p.result != nullptr)
            update.result = *p.result;
        std::lock_guard lock(mailbox->mutex);
        mailbox->updates.push_back(std::move(update));
        // Three reports before the GUI thread wakes make three updates but one message.
        if (!mailbox->posted) {
            mailbox->posted = true;
            PostMessageFromThread(wnd, WM_PORTTESTPROGRESS, 0, 0);
        }
    });
}

void TPortTestSession::Stop()
{
    if (!FRunning || FRunner == nullptr)
        return;
    // FRunning stays true until the ports' results have come through Drain. FStopping outlives the
    // run, for Stopped() and the closing announcement, and is cleared by the next Start.
    FStopping = true;
    FRunner->Stop();
}

// The pointer leads into FPorts, which the next Start refills, so it must not be kept across runs.
const TPortTestState* TPortTestSession::Find(const std::string& node) const
{
    for (const TPortTestState& state : FPorts)
        if (state.port.node == node)
            return &state;
    return nullptr;
}

std::vector<porttest::PortResult> TPortTestSession::Results() const
{
    std::vector<porttest::PortResult> results;
    // During a run the list holds only the ports finished so far and can be shorter than Ports().
    for (const TPortTestState& state : FPorts)
        if (state.finished)
            results.push_back(state.result);
    return results;
}

void TPortTestSession::WndProc(TMessage& message)
{
    if (message.Msg == WM_PORTTESTPROGRESS)
        Drain();
}

void TPortTestSession::Drain()
{
    std::vector<Mailbox::Update> updates;
    {
        std::lock_guard lock(FMailbox->mutex);
        // Swapping keeps the lock short for the workers. The flag is cleared under the same lock:
        // an update added afterwards then posts a new message instead of lying unread.
        updates.swap(FMailbox->updates);
        FMailbox->posted = false;
    }
    if (!FRunning || updates.empty())
        return;
    std::vector<std::string> results;
    for (Mailbox::Update& u : updates) {
        if (u.port >= FPorts.size())
            continue;
        TPortTestState& state = FPorts[u.port];
        // Taken before the check below, because the overall figure concerns the whole run even
        // when this port is already finished.
        FOverall = u.overall;
        // A port's first result stands, and is announced once.
        if (state.finished)
            continue;
        state.done = u.done;
        state.rate = u.rate;
        if (u.result) {
            state.finished = true;
            state.result = std::move(*u.result);
            results.push_back(state.port.letter.empty() ? state.port.node : state.port.letter + " " + state.port.node);
            results.back() += ": " + PortTestCellText(state);
        }
    }
    bool all = true;
    for (const TPortTestState& state : FPorts)
        all = all && state.finished;
    // A quarter at a time: often enough to follow, seldom enough to leave room for the results.
    const int quarters = static_cast<int>(std::floor(FOverall * 4 + 1e-9));
    // An overall of 0.52 gives 2.08, so 2, and "50 %" is said; a jump from 0.2 to 0.8 says only
    // "75 %". The tiny addend lets a sum just short of 0.75 through rounding still count as three
    // quarters. The fourth quarter is left to the closing words in Finish.
    if (!all && quarters > FQuartersSaid && quarters < 4) {
        FQuartersSaid = quarters;
        Say("Port test " + std::to_string(quarters * 25) + " % done");
    }
    for (const std::string& line : results)
        Say(line);
    if (OnChange)
        OnChange();
    if (all)
        Finish();
}

void TPortTestSession::Finish()
{
    // There is no runner when the plan had no ports.
    if (FRunner != nullptr)
        FRunner->Wait(); // every port has reported: only the thread's last steps remain
    // Cleared before the announcement and OnFinished, so that listeners find Running() false.
    FRunning = false;
    FOverall = 1;
    int passed = 0;
    for (const TPortTestState& state : FPorts)
        passed += state.result.result == porttest::Outcome::pass;
    const int total = static_cast<int>(FPorts.size());
    Say(std::string(FStopping ? "Port test stopped: " : "Port test finished: ") + std::to_string(passed) + " of "
        + std::to_string(total) + (total == 1 ? " port passed" : " ports passed"));
    if (OnFinished)
        OnFinished();
}

void TPortTestSession::Say(const std::string& text)
{
    if (OnAnnounce)
        OnAnnounce(text);
    else
        AccessibleAnnounce(text);
}

std::string PortTestCellText(const TPortTestState& state)
{
    if (!state.finished) {
        // The percentage is cut, not rounded: 0.407 shows as 40, and 100 appears only when done
        // reaches 1.
        std::string text = "testing " + std::to_string(static_cast<int>(state.done * 100)) + " %";
        if (state.rate > 0)
            text += " at " + std::to_string(state.rate);
        return text;
    }
    const porttest::PortResult& r = state.result;
    std::string text = porttest::OutcomeName(r.result);
    // The verdict takes precedence; the reason is shown only when there is no verdict.
    if (!r.verdict.empty())
        text += ": " + r.verdict;
    else if (!r.reason.empty())
        text += ": " + r.reason;
    return text;
}

bool ParseTestRates(const std::string& text, cardlib::Clock clock, std::vector<long>& rates, std::string& error)
{
    rates.clear();
    std::string list = text;
    // Separators become blanks, so "9600,,19200" gives two rates and a lone comma counts as empty
    // text.
    for (char& c : list)
        if (c == ',' || c == ';')
            c = ' ';
    std::istringstream in(list);
    std::string word;
    while (in >> word) {
        // Requiring a leading digit also turns away signs, which stol would accept. The cast is
        // needed because isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(word[0]))) {
            // Leaves the loop with no rates, so the defaults below apply and the rest of the
            // item's wording is not read.
            if (rates.empty() && word == "Standard") // the list's first item
                break;
            error = "Rates are numbers apart by commas, e.g. 9600, 115200; \"" + word + "\" is not a rate.";
            return false;
        }
        std::size_t used = 0;
        long rate = 0;
        try {
            rate = std::stol(word, &used);
        } catch (const std::exception&) {
            // stol throws when the number does not fit a long; zero never equals the length of a
            // word, so the check below reports it.
            used = 0;
        }
        // For "9600x" stol reads four of five characters, and the mismatch rejects the word. On
        // failure `rates` may still hold the entries before the bad one.
        if (used != word.size() || !porttest::SupportedRate(rate)) {
            error = "No serial port can be set to " + word + " baud.";
            return false;
        }
        rates.push_back(rate);
    }
    if (rates.empty())
        rates = porttest::DefaultRates(clock);
    return true;
}

porttest::Wiring ChosenWiring(const TRadioButton* pair, const TRadioButton* find)
{
    // Either button may be null; if both were checked, pair would win.
    if (pair != nullptr && pair->Checked())
        return porttest::Wiring::pair;
    if (find != nullptr && find->Checked())
        return porttest::Wiring::find;
    return porttest::Wiring::loopback;
}

bool ParseTestAmount(const std::string& text, double& seconds, std::uint64_t& bytes, std::string& error)
{
    // "5 seconds" gives 5 and "seconds", a bare "5" leaves the unit empty, and text without a
    // number is judged as 0 seconds. The outputs are written only on success.
    std::istringstream in(text);
    double value = 0;
    std::string unit;
    in >> value >> unit;
    // A prefix test, so "byte" and "bytes" both match.
    const bool inBytes = unit.rfind("byte", 0) == 0;
    if (inBytes ? !(value > 0 && value <= 1e9) : !porttest::SecondsAllowed(value)) {
        error = "Say how much each rate sends: seconds (up to "
            + std::to_string(static_cast<long>(porttest::kMaxSeconds)) + ") or a number of bytes, e.g. \"5 seconds\".";
        return false;
    }
    if (inBytes) {
        seconds = 0;
        bytes = static_cast<std::uint64_t>(value);
        return true;
    }
    // An empty unit means seconds, as does "s" or a word starting with "sec"; "5 minutes" is
    // refused here if 5 passed the range check.
    if (!unit.empty() && unit != "s" && unit.rfind("sec", 0) != 0) {
        error = "\"" + unit + "\" is neither seconds nor bytes.";
        return false;
    }
    seconds = value;
    bytes = 0;
    return true;
}
