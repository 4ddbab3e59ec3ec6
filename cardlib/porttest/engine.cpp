// The run: ports are checked for holders and opened one after another (quick), then every
// loopback and every pair runs on a thread of its own, so eight ports take about as long as
// one. Finding the wiring comes first when asked for: every port sends its identity at
// once (ports of an OCTA-485, which may share two wires, one after another) and every port
// lists whom it hears. Every wait is bounded by the rate's expected time and the plan's quiet
// time; Stop is seen within one poll interval.
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine.h"
#include "holders.h"
#include "outcome.h"
#include "pattern.h"
#include "serial.h"

namespace porttest {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPollMs = 20;
constexpr std::size_t kChunk = 1024;
constexpr int kIdentityFrames = 24;
constexpr int kIdentityMinFrames = 2; // frames of a port heard before it counts as heard

double Seconds(SteadyClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// What every thread of a run shares: the plan, the results, progress and Stop.
struct Sink {
    const Plan& plan;
    ProgressCallback progress;
    const std::atomic<bool>* externalStop = nullptr;
    std::atomic<bool>* stop = nullptr;
    std::mutex mutex;
    std::vector<PortResult>* results = nullptr;
    std::vector<double> done;
    std::vector<bool> reported;
    std::uint8_t run = 0;

    Sink(const Plan& p, std::vector<PortResult>* r) : plan(p), results(r)
    {
        done.assign(p.ports.size(), 0);
        reported.assign(p.ports.size(), false);
    }
    bool Stopped() const { return (stop && stop->load()) || (externalStop && externalStop->load()); }
    double Overall() const
    {
        double sum = 0;
        for (double d : done)
            sum += d;
        return done.empty() ? 1 : sum / double(done.size());
    }
    void Report(std::size_t port, double fraction, long rate)
    {
        std::lock_guard lock(mutex);
        done[port] = std::clamp(fraction, 0.0, 1.0);
        if (progress) {
            Progress p;
            p.port = port;
            p.done = done[port];
            p.overall = Overall();
            p.rate = rate;
            progress(p);
        }
    }
    void Finish(std::size_t port, PortResult result)
    {
        std::lock_guard lock(mutex);
        if (reported[port])
            return;
        reported[port] = true;
        done[port] = 1;
        (*results)[port] = std::move(result);
        if (progress) {
            Progress p;
            p.port = port;
            p.done = 1;
            p.overall = Overall();
            p.result = &(*results)[port];
            progress(p);
        }
    }
};

// A stream one port sends and another (or itself) checks at one rate.
struct Link {
    std::size_t from, to;
};

struct Listener {
    std::size_t to;
    Checker checker;
    bool echo = false; // the sender hearing itself on a shared pair, not the link's result
    bool ended = false;
    std::uint64_t firstChunk = 0;
    SteadyClock::time_point firstAt{}, lastAt{};
};

struct Sender {
    std::size_t from;
    Stream stream;
    std::uint64_t planned = 0, sent = 0;
    bool stopped = false;
};

std::string MeasuredHead(const RateResult& r)
{
    char head[96];
    std::snprintf(head, sizeof head, "measured %.0f bit/s at %ld: ", r.measuredRate, r.rate);
    return head;
}

// Faster than the rate allows and not a clock: the UART does not pace bytes.
std::string UnpacedMeaning(const RateResult& r, const char* why)
{
    char more[200];
    std::snprintf(more, sizeof more,
                  "%.1f times faster than the rate allows, %s: the UART does not pace bytes to its rate (an "
                  "emulated one)",
                  r.measuredRate / double(r.rate), why);
    return MeasuredHead(r) + more;
}

void MeasureRate(RateResult& r, const Listener& l)
{
    const std::uint64_t counted = l.checker.received - l.firstChunk;
    const double span = Seconds(l.lastAt - l.firstAt);
    // Too few bytes after the first read, or too short a time, measure the kernel's buffers;
    // unless the rate would have needed ten times as long for them.
    const double due = double(counted) * 10 / double(r.rate);
    if (counted < 64 || (span < 0.02 && due < 0.2)) {
        r.rateMeaning = "too few bytes arrived to measure the rate";
        return;
    }
    r.measuredRate = std::round(double(counted) * 10 / std::max(span, 1e-6));
    r.rateVerdict = VerdictOf(r.measuredRate / double(r.rate));
    switch (r.rateVerdict) {
    case RateVerdict::unknown: break;
    case RateVerdict::asSet: r.rateMeaning = MeasuredHead(r) + "as set"; break;
    case RateVerdict::eightFast:
        r.rateMeaning = MeasuredHead(r)
            + "bytes arrive 8 times faster than the rate allows. That is the clock "
              "mismatch the Serial Ports window suspects, now proven on the wire: the "
              "card's clock is 8X while the kernel counts with 1X (both directions share "
              "the one clock, so no byte is wrong)";
        break;
    case RateVerdict::eightSlow:
        r.rateMeaning = MeasuredHead(r)
            + "bytes arrive 8 times slower than the rate. That is the clock mismatch "
              "the Serial Ports window suspects, now proven on the wire: the card's "
              "clock is 1X while the kernel counts with 8X";
        break;
    case RateVerdict::faster: r.rateMeaning = UnpacedMeaning(r, "not the 8 of a clock mismatch"); break;
    case RateVerdict::slower:
        r.rateMeaning = MeasuredHead(r)
            + "much slower than the rate: flow control holding the sender back, or "
              "lost interrupts";
        break;
    }
}

// The port's rates judged together: 8 times fast at every rate measured is the clock, a
// fault of its own; 8 times fast at one rate but not at another is a UART that does not pace.
void JudgeClock(std::vector<RateResult>& rates)
{
    std::vector<MeasuredRate> measured;
    for (const RateResult& r : rates)
        measured.push_back({r.rate, r.measuredRate});
    const bool clock = ClockMismatch(measured);
    for (RateResult& r : rates) {
        if (r.rateVerdict != RateVerdict::eightFast)
            continue;
        if (!clock) {
            r.rateVerdict = RateVerdict::faster;
            r.rateMeaning = UnpacedMeaning(r, "though not at every rate, as a clock mismatch would be");
        } else if (r.result == Outcome::pass) {
            r.result = Outcome::clockMismatch;
        }
    }
}

std::uint64_t BytesAt(const Plan& plan, long rate)
{
    if (plan.seconds > 0)
        return std::max<std::uint64_t>(kFrameSize, std::uint64_t(std::ceil(plan.seconds * double(rate) / 10)));
    return std::max<std::uint64_t>(plan.bytes, 1);
}

// Bytes still on their way from an earlier rate or direction (an echo, a slow wire) must
// not count for the next: read and drop until the ports have been quiet for a while.
void Drain(const std::map<std::size_t, SerialPort*>& ports, long rate, int quietMs)
{
    const auto gap = std::max(milliseconds(20), milliseconds(long(320000.0 / double(rate)) + 1));
    const auto start = SteadyClock::now();
    auto last = start;
    std::uint8_t in[4096];
    std::vector<pollfd> fds;
    for (const auto& [index, port] : ports)
        fds.push_back({port->Fd(), POLLIN, 0});
    while (SteadyClock::now() - last < gap && SteadyClock::now() - start < milliseconds(quietMs)) {
        if (poll(fds.data(), fds.size(), 5) <= 0)
            continue;
        for (pollfd& fd : fds)
            if ((fd.revents & POLLIN) && read(fd.fd, in, sizeof in) > 0)
                last = SteadyClock::now();
    }
}

using PortMap = std::map<std::size_t, SerialPort*>;

// One rate over a set of links: who sends, who listens, and until when.
struct Exchange {
    std::vector<Sender> senders;
    std::vector<Listener> listeners; // the first senders.size() check the links, in order
    std::uint64_t bytes = 0;
    SteadyClock::time_point start{}, deadline{};
    bool stopped = false;
};

Exchange Prepare(const Sink& sink, const std::vector<Link>& links, long rate)
{
    Exchange x;
    x.bytes = BytesAt(sink.plan, rate);
    for (const Link& link : links) {
        x.senders.push_back({link.from, Stream{sink.run, std::uint8_t(link.from)}, x.bytes});
        x.listeners.push_back({link.to, Checker(Stream{sink.run, std::uint8_t(link.from)}, x.bytes)});
    }
    // A sender whose own port checks nothing else listens for its own echo.
    for (const Link& link : links) {
        const bool busyPort =
            std::any_of(x.listeners.begin(), x.listeners.end(), [&](const Listener& l) { return l.to == link.from; });
        if (!busyPort) {
            x.listeners.push_back({link.from, Checker(Stream{sink.run, std::uint8_t(link.from)}, x.bytes)});
            x.listeners.back().echo = true;
        }
    }
    return x;
}

void Arm(Exchange& x, const Plan& plan, long rate)
{
    x.start = SteadyClock::now();
    const double expected = double(x.bytes) * 10 / double(rate);
    x.deadline = x.start + milliseconds(plan.quietMs + 1000)
        + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(expected * 4));
}

// Whether any link still waits for bytes: not all arrived, not quiet too long, not past the
// rate's deadline.
bool Listening(Exchange& x, const Plan& plan, SteadyClock::time_point now)
{
    bool open = false;
    for (std::size_t i = 0; i < x.senders.size(); ++i) {
        Listener& l = x.listeners[i];
        if (l.ended)
            continue;
        const Sender& s = x.senders[i];
        const auto since = l.checker.received ? l.lastAt : x.start;
        if (s.sent == s.planned && l.checker.Reached() >= s.sent)
            l.ended = true;
        else if (now - since > milliseconds(plan.quietMs) || now > x.deadline)
            l.ended = true;
        open |= !l.ended;
    }
    return open;
}

void Send(Exchange& x, std::size_t index, int fd, std::vector<std::uint8_t>& chunk)
{
    for (Sender& s : x.senders) {
        if (s.from != index || s.sent >= s.planned)
            continue;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(kChunk, s.planned - s.sent));
        s.stream.Fill(s.sent, chunk.data(), n);
        const ssize_t w = write(fd, chunk.data(), n);
        if (w > 0)
            s.sent += std::uint64_t(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
            s.stopped = true;
    }
}

void Receive(Exchange& x, std::size_t index, int fd, std::vector<std::uint8_t>& in, SteadyClock::time_point arrived)
{
    const ssize_t n = read(fd, in.data(), in.size());
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            std::this_thread::sleep_for(milliseconds(kPollMs)); // hung up: no spin
        return;
    }
    for (Listener& l : x.listeners) {
        if (l.to != index)
            continue;
        if (!l.checker.received) {
            l.firstAt = arrived;
            l.firstChunk = std::uint64_t(n);
        }
        l.lastAt = arrived;
        l.checker.Feed(in.data(), std::size_t(n));
    }
}

// One poll of every port of the exchange; false when polling fails.
bool Step(Exchange& x, PortMap& ports)
{
    static thread_local std::vector<std::uint8_t> chunk(kChunk), in(4096);
    std::vector<pollfd> fds;
    std::vector<std::size_t> who;
    for (auto& [index, port] : ports) {
        short events = POLLIN;
        for (const Sender& s : x.senders)
            if (s.from == index && s.sent < s.planned && !s.stopped)
                events |= POLLOUT;
        fds.push_back({port->Fd(), events, 0});
        who.push_back(index);
    }
    if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR)
        return false;
    const auto arrived = SteadyClock::now();
    for (std::size_t f = 0; f < fds.size(); ++f) {
        if (fds[f].revents & POLLOUT)
            Send(x, who[f], fds[f].fd, chunk);
        if (fds[f].revents & (POLLIN | POLLHUP | POLLERR))
            Receive(x, who[f], fds[f].fd, in, arrived);
    }
    return true;
}

// Sends and listens until every link has its bytes, went quiet, ran out of time or Stop.
void Carry(Sink& sink, Exchange& x, PortMap& ports, long rate, double doneBase, double doneShare)
{
    auto lastReport = x.start;
    for (;;) {
        if (sink.Stopped()) {
            x.stopped = true;
            return;
        }
        if (!Listening(x, sink.plan, SteadyClock::now()) || !Step(x, ports))
            return;
        const auto now = SteadyClock::now();
        if (now - lastReport > milliseconds(100)) {
            lastReport = now;
            for (const Listener& l : x.listeners)
                if (!l.echo)
                    sink.Report(l.to, doneBase + doneShare * double(l.checker.Reached()) / double(x.bytes), rate);
        }
    }
}

// What each link's receiver found, and which senders heard themselves.
void Account(Exchange& x, PortMap& ports, const std::map<std::size_t, std::optional<cardlib::LineCounters>>& before,
             long rate, std::map<std::size_t, RateResult>& out)
{
    for (std::size_t i = 0; i < x.listeners.size(); ++i) {
        Listener& l = x.listeners[i];
        if (l.echo) {
            for (const Sender& s : x.senders)
                if (s.from == l.to)
                    l.checker.Finish(s.sent);
            // Its own stream came back while it talked to another port.
            const std::uint64_t matched = l.checker.received - l.checker.extra - l.checker.changed;
            out[l.to].ownEcho |= matched >= kFrameSize;
            continue;
        }
        const Sender& s = x.senders[i];
        l.checker.Finish(s.sent);
        RateResult& r = out[l.to];
        r.rate = rate;
        r.sent = s.sent;
        r.received = l.checker.received;
        r.lost = l.checker.lost;
        r.extra = l.checker.extra;
        r.changed = l.checker.changed;
        r.firstDifference = l.checker.first;
        const auto after = ports[l.to]->ReadCounters();
        const auto& then = before.at(l.to);
        if (after && then)
            r.counters = CountersSince(*after, *then);
        MeasureRate(r, l);
        if (x.stopped)
            r.result = Outcome::stopped;
        else if (r.received == 0)
            r.result = Outcome::noAnswer;
        else if (r.lost || r.extra || r.changed || r.sent < s.planned)
            r.result = Outcome::fail;
        else
            r.result = Outcome::pass;
    }
}

// One rate over a set of links. Results land in `out` (by port index) for every link's
// receiver; `echo` for every sender that heard itself.
void RunLinks(Sink& sink, PortMap& ports, const std::vector<Link>& links, long rate,
              std::map<std::size_t, RateResult>& out, double doneBase, double doneShare)
{
    Exchange x = Prepare(sink, links, rate);
    Drain(ports, rate, sink.plan.quietMs);
    std::map<std::size_t, std::optional<cardlib::LineCounters>> before;
    for (auto& [index, port] : ports)
        before[index] = port->ReadCounters();
    Arm(x, sink.plan, rate);
    Carry(sink, x, ports, rate, doneBase, doneShare);
    // What a sender could not hand over must not reach the next rate.
    for (auto& [index, port] : ports)
        tcflush(port->Fd(), TCIOFLUSH);
    Account(x, ports, before, rate, out);
}

std::string Node(const Plan& plan, std::size_t i)
{
    return plan.ports[i].node;
}

std::string Count(std::uint64_t n, const char* what)
{
    return std::to_string(n) + " " + what;
}

// How much an outcome of a rate weighs in the port's result: the heaviest of its rates wins.
int Weight(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pass: return 0;
    case Outcome::badRate: return 1;
    case Outcome::noAnswer: return 2;
    case Outcome::clockMismatch: return 3;
    case Outcome::fail: return 4;
    case Outcome::stopped: return 5;
    case Outcome::busy:
    case Outcome::noAccess:
    case Outcome::noSuchPort:
    case Outcome::error: return 6; // a port that never ran has no rates
    }
    return 6;
}

std::string RateList(const std::vector<RateResult>& rates, Outcome only)
{
    std::string list;
    for (const RateResult& r : rates)
        if (r.result == only)
            list += (list.empty() ? "" : ", ") + std::to_string(r.rate);
    return list;
}

// What went wrong at the first rate that did not pass.
std::string FirstFault(const std::vector<RateResult>& rates)
{
    for (const RateResult& r : rates) {
        // A clock mismatch has a line of its own; the bytes are what went wrong here.
        if (r.result == Outcome::pass || r.result == Outcome::clockMismatch)
            continue;
        std::string line = ": at " + std::to_string(r.rate) + " ";
        if (r.result == Outcome::badRate)
            return line + "the port cannot be set to that rate";
        if (r.result == Outcome::noAnswer)
            return line + "nothing came back";
        line += Count(r.lost, "lost") + ", " + Count(r.extra, "extra") + ", " + Count(r.changed, "changed") + " of "
            + Count(r.sent, "bytes");
        if (r.firstDifference)
            line += " (first at byte " + std::to_string(r.firstDifference->offset) + ")";
        return line;
    }
    return "";
}

// The port's result from its rates: the worst outcome, and one line that says it.
void Conclude(PortResult& p, const std::string& found)
{
    JudgeClock(p.rates);
    bool anyPass = false;
    Outcome worst = Outcome::pass;
    std::string rateNote;
    for (const RateResult& r : p.rates) {
        anyPass |= r.result == Outcome::pass;
        if (Weight(r.result) > Weight(worst))
            worst = r.result;
        if (rateNote.empty()
            && (r.rateVerdict == RateVerdict::eightFast || r.rateVerdict == RateVerdict::eightSlow
                || r.rateVerdict == RateVerdict::slower))
            rateNote = "; at " + std::to_string(r.rate) + " " + r.rateMeaning;
    }
    // Some rates passed and some heard nothing: the wire works, but not at every rate.
    p.result = worst == Outcome::noAnswer && anyPass ? Outcome::fail : worst;
    std::string line = found;
    switch (p.result) {
    case Outcome::pass:
        line += ": every byte arrived unchanged at ";
        for (std::size_t i = 0; i < p.rates.size(); ++i)
            line += (i ? ", " : "") + std::to_string(p.rates[i].rate);
        break;
    case Outcome::clockMismatch:
        line += ": every byte arrived, but 8 times faster than the rate allows at "
            + RateList(p.rates, Outcome::clockMismatch)
            + ": a clock mismatch, the card's clock is 8X while the kernel counts with 1X, so no "
              "device at the set rate understands the port (slotscan --apply --clock 8X sets the "
              "ports to the card's clock)";
        rateNote.clear(); // the line says it
        break;
    case Outcome::stopped: line += ": stopped before the test ended"; break;
    case Outcome::noAnswer: line += ": nothing came back (no plug, a pulled cable, or nothing that answers)"; break;
    case Outcome::fail:
    case Outcome::badRate:
    case Outcome::busy:
    case Outcome::noAccess:
    case Outcome::noSuchPort:
    case Outcome::error: line += FirstFault(p.rates); break;
    }
    p.verdict = line + rateNote;
}

struct Group {
    std::vector<std::size_t> ports; // one: a loopback; two: a pair
    bool halfDuplex = false;
};

void RunGroup(Sink& sink, const Group& group, std::vector<std::unique_ptr<SerialPort>>& open,
              std::vector<PortResult>& partial)
{
    const Plan& plan = sink.plan;
    std::map<std::size_t, SerialPort*> ports;
    for (std::size_t i : group.ports)
        ports[i] = open[i].get();
    const bool loop = group.ports.size() == 1;
    if (loop)
        partial[group.ports[0]].handshake = ports.begin()->second->CheckHandshake();
    const std::size_t nRates = plan.rates.size();
    for (std::size_t k = 0; k < nRates && !sink.Stopped(); ++k) {
        const long rate = plan.rates[k];
        const double base = double(k) / double(nRates), share = 1.0 / double(nRates);
        std::map<std::size_t, RateResult> out;
        bool set = true;
        for (auto& [index, port] : ports)
            set &= port->SetRate(rate);
        if (!set) {
            for (std::size_t i : group.ports) {
                RateResult r;
                r.rate = rate;
                r.result = Outcome::badRate;
                r.rateMeaning = "the port cannot be set to this rate";
                partial[i].rates.push_back(r);
            }
            continue;
        }
        if (loop) {
            RunLinks(sink, ports, {{group.ports[0], group.ports[0]}}, rate, out, base, share);
        } else {
            const std::size_t a = group.ports[0], b = group.ports[1];
            if (group.halfDuplex) {
                RunLinks(sink, ports, {{a, b}}, rate, out, base, share / 2);
                if (!sink.Stopped())
                    RunLinks(sink, ports, {{b, a}}, rate, out, base + share / 2, share / 2);
            } else {
                RunLinks(sink, ports, {{a, b}, {b, a}}, rate, out, base, share);
            }
        }
        for (std::size_t i : group.ports) {
            auto it = out.find(i);
            if (it != out.end() && it->second.rate) {
                partial[i].rates.push_back(it->second);
            } else { // stopped before this port's direction ran
                RateResult r;
                r.rate = rate;
                r.result = Outcome::stopped;
                if (it != out.end())
                    r.ownEcho = it->second.ownEcho;
                partial[i].rates.push_back(r);
            }
            sink.Report(i, base + share, rate);
        }
    }
    for (std::size_t i : group.ports) {
        PortResult& p = partial[i];
        std::string found;
        if (loop) {
            p.peer = Node(plan, i);
            found = "looped";
            if (plan.ports[i].Rs485())
                found =
                    "hears its own bytes (a loopback plug, or its own echo on two wires: on "
                    "an OCTA-485 this proves the port's transmitter and receiver, not a "
                    "cable; a pair test proves a cable)";
        } else {
            const std::size_t other = group.ports[0] == i ? group.ports[1] : group.ports[0];
            p.peer = Node(plan, other);
            found = "wired to " + p.peer;
            const bool echo =
                std::any_of(p.rates.begin(), p.rates.end(), [](const RateResult& r) { return r.ownEcho; });
            if (echo)
                found += " on a shared pair of wires (it also hears its own bytes: an echo, not a loop)";
        }
        Conclude(p, found);
        if (p.rates.size() < nRates && sink.Stopped())
            p.result = Outcome::stopped;
        open[i].reset(); // restored now, not at the end of the whole run
        sink.Finish(i, p);
    }
}

// Finding the wiring: rounds of senders, every full-duplex port at once, then each OCTA-485
// port alone (ports on two shared wires cannot all talk at once).
std::vector<std::vector<std::size_t>> IdentityRounds(const Plan& plan, const std::vector<std::size_t>& active)
{
    std::vector<std::vector<std::size_t>> rounds(1);
    for (std::size_t i : active) {
        if (plan.ports[i].Rs485())
            rounds.push_back({i});
        else
            rounds[0].push_back(i);
    }
    if (rounds[0].empty())
        rounds.erase(rounds.begin());
    return rounds;
}

// What every port's thread shares while the ports tell who they are.
struct Identification {
    Sink& sink;
    std::vector<std::vector<std::size_t>> rounds;
    std::vector<std::vector<int>> heard; // heard[i][j]: frames of port j that port i received
    long rate = 0;
    std::uint64_t bytes = kIdentityFrames * kFrameSize;
    milliseconds gap{0}, longest{0};
    std::vector<std::atomic<int>> finished; // per round: senders done
    std::barrier<> sync;

    Identification(Sink& s, std::vector<std::vector<std::size_t>> r, std::size_t ports, std::size_t threads)
        : sink(s),
          rounds(std::move(r)),
          heard(ports, std::vector<int>(ports, 0)),
          finished(rounds.size()),
          sync(std::ptrdiff_t(threads))
    {
        rate = s.plan.rates.front();
        const double burst = double(bytes) * 10 / double(rate);
        gap = std::max(milliseconds(100), milliseconds(long(400000.0 / double(rate)) + 1));
        longest = milliseconds(long(burst * 3000) + s.plan.quietMs);
        for (auto& f : finished)
            f = 0;
    }
};

// Counts the whole frames in `buffer` by their sender, and keeps what may start the next.
void CountFrames(Identification& id, std::size_t i, std::vector<std::uint8_t>& buffer)
{
    const std::size_t n = id.heard.size();
    std::size_t q = 0;
    while (q + kFrameSize <= buffer.size()) {
        std::uint8_t sender = 0;
        std::uint64_t number = 0;
        if (Stream::ParseFrame(id.sink.run, &buffer[q], sender, number) && sender < n) {
            ++id.heard[i][sender];
            q += kFrameSize;
        } else {
            ++q;
        }
    }
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(q));
}

// One round for port i: send its identity if it is among the round's senders, and listen
// until every sender is done and the wire has been quiet for a while.
void IdentityRound(Identification& id, std::size_t round, std::size_t i, SerialPort& port, bool& ok)
{
    const auto start = SteadyClock::now();
    const auto& senders = id.rounds[round];
    const bool sends = ok && std::find(senders.begin(), senders.end(), i) != senders.end();
    const Stream stream{id.sink.run, std::uint8_t(i)};
    std::uint64_t sent = sends ? 0 : id.bytes;
    bool told = !sends;
    auto last = start;
    std::vector<std::uint8_t> buffer, chunk(kChunk);
    std::uint8_t in[4096];
    // A failure inside a round must not leave the other ports waiting at the barrier.
    try {
        while (ok && !id.sink.Stopped()) {
            const auto now = SteadyClock::now();
            if (now - start > id.longest)
                break;
            if (!told && sent == id.bytes && port.OutputQueued() <= 0) {
                ++id.finished[round];
                told = true;
            }
            if (id.finished[round] == int(senders.size()) && now - last > id.gap)
                break;
            pollfd fd{port.Fd(), short(POLLIN | (sent < id.bytes ? POLLOUT : 0)), 0};
            if (poll(&fd, 1, kPollMs) <= 0)
                continue;
            if ((fd.revents & POLLOUT) && sent < id.bytes) {
                const std::size_t m = std::size_t(std::min<std::uint64_t>(kChunk, id.bytes - sent));
                stream.Fill(sent, chunk.data(), m);
                const ssize_t w = write(port.Fd(), chunk.data(), m);
                if (w > 0)
                    sent += std::uint64_t(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    sent = id.bytes; // the port refuses: nothing more to send
            }
            if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t r = read(port.Fd(), in, sizeof in);
                if (r <= 0) {
                    std::this_thread::sleep_for(milliseconds(kPollMs));
                    continue;
                }
                last = SteadyClock::now();
                buffer.insert(buffer.end(), in, in + r);
                CountFrames(id, i, buffer);
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (!told)
        ++id.finished[round];
}

// Finding the wiring: who hears whom. heard[i][j]: frames of port j that port i received.
std::vector<std::vector<int>> Identify(Sink& sink, std::vector<std::unique_ptr<SerialPort>>& open)
{
    const std::size_t n = sink.plan.ports.size();
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < n; ++i)
        if (open[i])
            active.push_back(i);
    if (active.empty())
        return std::vector<std::vector<int>>(n, std::vector<int>(n, 0));
    Identification id(sink, IdentityRounds(sink.plan, active), n, active.size());
    auto work = [&id](std::size_t i, SerialPort& port) {
        bool ok = port.SetRate(id.rate);
        for (std::size_t round = 0; round < id.rounds.size(); ++round) {
            id.sync.arrive_and_wait();
            IdentityRound(id, round, i, port, ok);
            tcflush(port.Fd(), TCIOFLUSH);
            id.sink.Report(i, 0, 0);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i : active)
        threads.emplace_back(work, i, std::ref(*open[i]));
    for (std::thread& t : threads)
        t.join();
    return std::move(id.heard);
}

// The groups that the wiring found; ports that found no partner to test with get their
// result at once.
std::vector<Group> GroupsFound(Sink& sink, const std::vector<std::vector<int>>& heard,
                               std::vector<std::unique_ptr<SerialPort>>& open, std::vector<PortResult>& partial)
{
    const Plan& plan = sink.plan;
    const std::size_t n = plan.ports.size();
    auto hears = [&](std::size_t i, std::size_t j) { return heard[i][j] >= kIdentityMinFrames; };
    std::vector<Group> groups;
    std::vector<bool> grouped(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (!open[i] || grouped[i])
            continue;
        std::vector<std::size_t> others;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && hears(i, j))
                others.push_back(j);
        PortResult& p = partial[i];
        if (others.empty() && hears(i, i)) {
            groups.push_back({{i}, false});
            grouped[i] = true;
            continue;
        }
        if (others.size() == 1) {
            const std::size_t j = others[0];
            std::vector<std::size_t> back;
            for (std::size_t k = 0; k < n; ++k)
                if (k != j && hears(j, k))
                    back.push_back(k);
            if (back == std::vector<std::size_t>{i} && !grouped[j]) {
                const bool shared = plan.ports[i].Rs485() || plan.ports[j].Rs485() || hears(i, i) || hears(j, j);
                groups.push_back({{i, j}, shared});
                grouped[i] = grouped[j] = true;
                continue;
            }
        }
        grouped[i] = true;
        if (others.empty()) {
            p.result = sink.Stopped() ? Outcome::stopped : Outcome::noAnswer;
            p.verdict = "connected to nothing that answers";
        } else {
            p.result = Outcome::fail;
            p.peer = Node(plan, others[0]);
            for (std::size_t k = 1; k < others.size(); ++k)
                p.alsoHeard.push_back(Node(plan, others[k]));
            if (others.size() > 1)
                p.verdict = "hears several ports (" + p.peer + " and " + std::to_string(others.size() - 1)
                    + " more): a shared bus, not a cable between two ports; test them as pairs";
            else if (!hears(others[0], i))
                p.verdict = "hears " + p.peer + ", but " + p.peer
                    + " hears nothing of this port: one direction of the cable is broken";
            else
                p.verdict = "hears " + p.peer + ", which also hears other ports: a shared bus, not a cable between two "
                                                "ports; test them as pairs";
        }
        open[i].reset();
        sink.Finish(i, p);
    }
    return groups;
}

// Checks every port of the plan and opens those that may be used: each listed once, a
// serial node, held by nobody else. The others have their result already.
void OpenPorts(const Plan& plan, std::vector<PortResult>& partial, std::vector<std::unique_ptr<SerialPort>>& open)
{
    const std::size_t n = plan.ports.size();
    std::set<std::string> seen;
    std::vector<std::string> nodes;
    for (const PlannedPort& port : plan.ports)
        nodes.push_back(port.node);
    const std::vector<std::vector<Holder>> holders = FindHoldersOf(nodes, plan.procRoot);
    for (std::size_t i = 0; i < n; ++i) {
        PortResult& p = partial[i];
        p.port = plan.ports[i];
        p.mode = plan.wiring;
        const std::string& node = plan.ports[i].node;
        struct stat st {};
        if (n > 255) {
            p.result = Outcome::error;
            p.reason = "more than 255 ports in one run";
        } else if (!seen.insert(node).second) {
            p.result = Outcome::error;
            p.reason = node + " is listed twice";
        } else if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
            p.result = Outcome::noSuchPort;
            p.reason = node + ": no such serial port";
        } else if (!holders[i].empty()) {
            p.result = Outcome::busy;
            p.holders = holders[i];
            p.reason = BusyReason(node, holders[i]);
        } else {
            open[i] = SerialPort::Open(node, p.result, p.reason);
        }
        if (!open[i])
            p.verdict = p.reason;
    }
}

void RunPlan(Sink& sink)
{
    const Plan& plan = sink.plan;
    const std::size_t n = plan.ports.size();
    std::vector<PortResult> partial(n);
    std::vector<std::unique_ptr<SerialPort>> open(n);
    OpenPorts(plan, partial, open);
    std::vector<Group> groups;
    if (plan.wiring == Wiring::loopback) {
        for (std::size_t i = 0; i < n; ++i)
            if (open[i])
                groups.push_back({{i}, false});
    } else if (plan.wiring == Wiring::pair) {
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            const bool shared = plan.halfDuplex || plan.ports[i].Rs485() || plan.ports[i + 1].Rs485();
            if (open[i] && open[i + 1]) {
                groups.push_back({{i, i + 1}, shared});
                continue;
            }
            for (std::size_t k : {i, i + 1}) {
                const std::size_t other = k == i ? i + 1 : i;
                if (open[k]) {
                    open[k].reset();
                    partial[k].result = Outcome::error;
                    partial[k].peer = Node(plan, other);
                    partial[k].reason = "not tested: its partner " + Node(plan, other) + " could not be used";
                    partial[k].verdict = partial[k].reason;
                }
            }
        }
        if (n % 2 == 1 && open[n - 1]) {
            open[n - 1].reset();
            partial[n - 1].result = Outcome::error;
            partial[n - 1].reason = "not tested: a pair needs a second port";
            partial[n - 1].verdict = partial[n - 1].reason;
        }
    } else {
        groups = GroupsFound(sink, Identify(sink, open), open, partial);
    }
    // Ports that never started have their result now.
    for (std::size_t i = 0; i < n; ++i) {
        const bool inGroup = std::any_of(groups.begin(), groups.end(), [&](const Group& g) {
            return std::find(g.ports.begin(), g.ports.end(), i) != g.ports.end();
        });
        if (!inGroup && !open[i])
            sink.Finish(i, partial[i]);
    }
    std::vector<std::thread> threads;
    for (const Group& g : groups)
        threads.emplace_back([&sink, &open, &partial, g] {
            try {
                RunGroup(sink, g, open, partial);
            } catch (const std::exception& e) {
                // Whatever went wrong, the ports go back as they were and say why.
                for (std::size_t i : g.ports) {
                    open[i].reset();
                    partial[i].result = Outcome::error;
                    partial[i].reason = partial[i].verdict = std::string("the test failed: ") + e.what();
                    sink.Finish(i, partial[i]);
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
}

std::uint8_t NewRun()
{
    static std::atomic<unsigned> counter{0};
    const auto t = SteadyClock::now().time_since_epoch().count();
    return std::uint8_t((unsigned(t) ^ unsigned(t >> 17) ^ unsigned(getpid()) ^ ++counter) & 0xFF);
}

Plan Normalised(Plan plan)
{
    if (plan.rates.empty())
        plan.rates = DefaultRates(cardlib::Clock::x1);
    if (plan.quietMs <= 0)
        plan.quietMs = 1000;
    return plan;
}

} // namespace

std::vector<PortResult> Run(const Plan& given, ProgressCallback progress, const std::atomic<bool>* stop)
{
    const Plan plan = Normalised(given);
    std::vector<PortResult> results(plan.ports.size());
    Sink sink(plan, &results);
    sink.progress = std::move(progress);
    sink.externalStop = stop;
    sink.run = NewRun();
    RunPlan(sink);
    return results;
}

struct Runner::State {
    Plan plan;
    std::atomic<bool> stop{false};
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    bool started = false;
    std::vector<PortResult> results;
    std::unique_ptr<Sink> sink;
};

Runner::Runner(Plan plan) : state_(std::make_shared<State>())
{
    state_->plan = Normalised(std::move(plan));
    state_->results.resize(state_->plan.ports.size());
}

Runner::~Runner()
{
    Stop();
    if (state_->thread.joinable())
        state_->thread.join();
}

void Runner::Start(ProgressCallback progress)
{
    std::lock_guard lock(state_->mutex);
    if (state_->started)
        return;
    state_->started = true;
    state_->sink = std::make_unique<Sink>(state_->plan, &state_->results);
    state_->sink->progress = std::move(progress);
    state_->sink->stop = &state_->stop;
    state_->sink->run = NewRun();
    State* s = state_.get();
    state_->thread = std::thread([s] {
        RunPlan(*s->sink);
        std::lock_guard lock(s->mutex);
        s->finished = true;
        s->ended.notify_all();
    });
}

void Runner::Stop()
{
    state_->stop = true;
}

bool Runner::Wait(int timeoutMs)
{
    std::unique_lock lock(state_->mutex);
    if (!state_->started)
        return true;
    auto done = [this] { return state_->finished; };
    if (timeoutMs < 0)
        state_->ended.wait(lock, done);
    else if (!state_->ended.wait_for(lock, milliseconds(timeoutMs), done))
        return false;
    return true;
}

bool Runner::Finished() const
{
    std::lock_guard lock(state_->mutex);
    return state_->finished || !state_->started;
}

std::vector<PortResult> Runner::Results() const
{
    if (!state_->sink)
        return state_->results;
    std::lock_guard lock(state_->sink->mutex);
    return state_->results;
}

} // namespace porttest
