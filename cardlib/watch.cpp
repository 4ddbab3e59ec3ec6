/*
 * Turns successive readings of the kernel's serial counters into rates, error rises, a fixed-size
 * history and sentences for the user. Each reading enters through Sample, which compares it with
 * the totals kept from the one before, writes one point per port into a ring, looks up the holders
 * when that is due, and then words the errors that rose. The ring position follows from samples_
 * and capacity_ alone, and readers reach it through Slot, oldest sample first. The times passed in
 * must not go backwards, since the rates and the error window are both differences of them.
 */
#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cardlib {

namespace {

// kKinds[k] is the kind whose enum value is k. The rose arrays are filled by this index while
// ErrorSentence indexes its words by the enum value, so a new kind needs the same place in the
// enum, here and in that table.
constexpr ErrorKind kKinds[kErrorKinds] = {ErrorKind::frame, ErrorKind::parity, ErrorKind::overrun, ErrorKind::brk,
                                           ErrorKind::bufferOverrun};

// A history of a few samples at least, and never more than a day's worth at ten a second
// whatever the caller asks: the ring is allocated whole at the start.
constexpr std::size_t kMinCapacity = 2;
constexpr std::size_t kMaxCapacity = 24 * 3600 * 10;

// The number after "ttyS": "ttyS6" gives 6, while "ttyS" alone, "ttyUSB0", "ttyS6x" and the empty
// name of an unregistered port give -1, which Sample treats as a port without counters.
long TtyLine(const std::string& tty)
{
    if (tty.size() <= 4 || tty.compare(0, 4, "ttyS") != 0)
        return -1;
    char* end = nullptr;
    const long line = std::strtol(tty.c_str() + 4, &end, 10);
    return *end == '\0' ? line : -1;
}

std::string Seconds(double seconds)
{
    char buffer[32];
    // From 9.95 on, one decimal would round to "10.0", so whole seconds are printed. Below that,
    // 2.04 becomes "2 s" and 2.5 becomes "2.5 s".
    if (seconds >= 9.95 || std::fabs(seconds - std::round(seconds)) < 0.05)
        std::snprintf(buffer, sizeof buffer, "%.0f s", seconds);
    else
        std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
    return buffer;
}

} // namespace

const char* ErrorKindId(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::frame: return "frame";
    case ErrorKind::parity: return "parity";
    case ErrorKind::overrun: return "overrun";
    case ErrorKind::brk: return "break";
    case ErrorKind::bufferOverrun: return "buffer-overrun";
    }
    return "";
}

std::uint64_t ErrorCount(const LineCounters& counters, ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::frame: return counters.frame;
    case ErrorKind::parity: return counters.parity;
    case ErrorKind::overrun: return counters.overrun;
    case ErrorKind::brk: return counters.brk;
    case ErrorKind::bufferOverrun: return counters.bufferOverrun;
    }
    return 0;
}

std::string ErrorSentence(const std::string& name, ErrorKind kind, std::uint64_t count, double seconds)
{
    struct Words {
        const char *one, *many, *meaning;
    };
    static const Words words[kErrorKinds] = {
        {"framing error", "framing errors", "the far end may send at another rate"},
        {"parity error", "parity errors", "the far end may use another parity setting"},
        {"overrun", "overruns",
         "the program reads too slowly for the UART's FIFO, or its trigger level is too high (slotscan --apply "
         "--rx-trigger)"},
        {"break", "breaks", "the line is held at space: a cable is loose or the far end is off"},
        {"buffer overrun", "buffer overruns", "the program reads too slowly: the kernel's buffer filled up"},
    };
    const Words& w = words[static_cast<std::size_t>(kind)];
    return name + ": " + std::to_string(count) + " " + (count == 1 ? w.one : w.many) + " in the last "
        + Seconds(seconds) + ": " + w.meaning;
}

std::vector<WatchedPort> WatchedPorts(const Scan& scan, const std::string& devRoot)
{
    std::vector<WatchedPort> ports;
    ports.reserve(scan.ports.size());
    for (const Port& p : scan.ports) {
        WatchedPort w;
        // p.card is used as an index into scan.cards without a check, so the scan must keep the
        // two consistent.
        w.card = scan.cards[p.card].pci;
        w.letter = p.Letter();
        w.name = scan.cards.size() > 1 ? w.card + " " + w.letter : w.letter;
        w.tty = p.tty;
        w.node = p.tty.empty() ? std::string() : devRoot + "/" + p.tty;
        ports.push_back(std::move(w));
    }
    return ports;
}

Watch::Watch(std::vector<WatchedPort> ports, WatchOptions options) : options_(std::move(options))
{
    ports_.resize(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i)
        ports_[i].port = std::move(ports[i]);
    // An interval of zero or less counts as one second, which keeps the division below valid.
    const double interval = options_.interval > 0 ? options_.interval : 1;
    // One more than the number of intervals, because both ends are samples: 1800 s at 1 s gives
    // 1801. The clamp comes before the conversion to an integer, as converting a double that is
    // out of range is undefined.
    const double wanted = std::ceil(std::max(0.0, options_.history) / interval) + 1;
    capacity_ = static_cast<std::size_t>(std::clamp(wanted, double(kMinCapacity), double(kMaxCapacity)));
    // Written now, not only reserved: the pages are the process's from the start, so that its
    // size stays the same however long it watches.
    times_.assign(capacity_, 0.0);
    points_.assign(capacity_ * ports_.size(), WatchPoint{});
}

// Maps history index i, which must be below HistorySize(), to a ring position. With capacity 4 and
// 6 samples taken, the oldest lies at 6 % 4 = 2, so index 0 is slot 2 and index 3, the newest, is
// slot 1.
std::size_t Watch::Slot(std::size_t i) const
{
    const std::size_t oldest = samples_ < capacity_ ? 0 : samples_ % capacity_;
    return (oldest + i) % capacity_;
}

double Watch::Time(std::size_t i) const
{
    return times_[Slot(i)];
}

const WatchPoint& Watch::Point(std::size_t port, std::size_t i) const
{
    return points_[port * capacity_ + Slot(i)];
}

std::array<std::uint64_t, kErrorKinds> Watch::ErrorsWithin(std::size_t port, double seconds) const
{
    std::array<std::uint64_t, kErrorKinds> sum{};
    const std::size_t size = HistorySize();
    if (size == 0)
        return sum;
    const double latest = Time(size - 1);
    // Walks back from the newest sample and stops at the first one outside. For 10 s up to time
    // 100, a sample at 91 counts and one at 90 does not; the small tolerance keeps rounding from
    // letting the latter in.
    for (std::size_t i = size; i-- > 0;) {
        // A sample's errors rose between it and the one before: they belong to the window
        // when the sample itself lies within it.
        if (latest - Time(i) >= seconds - 1e-9)
            break;
        const WatchPoint& p = Point(port, i);
        for (std::size_t k = 0; k < kErrorKinds; ++k)
            sum[k] += p.rose[k];
    }
    return sum;
}

std::vector<WatchEvent> Watch::Sample(std::string_view serialInfo, double now)
{
    return Sample(ParseSerialInfo(serialInfo), now);
}

std::vector<WatchEvent> Watch::Sample(const Counters& counters, double now)
{
    const bool first = samples_ == 0;
    // Read before samples_ is raised, while HistorySize() - 1 still means the preceding sample.
    const double previous = first ? now : times_[Slot(HistorySize() - 1)];
    const double elapsed = now - previous;
    if (first)
        started_ = now;
    const std::size_t slot = samples_ % capacity_;
    times_[slot] = now;
    // Raised before the events are made, so that ErrorsWithin sees this sample as the latest.
    ++samples_;

    for (std::size_t i = 0; i < ports_.size(); ++i) {
        PortWatch& p = ports_[i];
        const long line = TtyLine(p.port.tty);
        const LineCounters* now_ = counters.available && line >= 0 ? counters.Find(line) : nullptr;
        WatchPoint& point = points_[i * capacity_ + slot];
        // Once the ring is full, the slot still holds a point from a whole round ago.
        point = WatchPoint{};
        p.rose.fill(0);
        if (now_ == nullptr) {
            // Clearing counted makes the next successful reading a fresh start: the totals in
            // p.counters are then too old to give a rate.
            p.counted = p.rated = false;
            p.rxRate = p.txRate = 0;
            p.lines = 0;
            continue;
        }
        // A reference, not a copy: the differences must be taken before p.counters is overwritten
        // below.
        const LineCounters& before = p.counters;
        // A counter that went down: the driver was loaded again (or a 32-bit counter wrapped).
        // Its rate starts afresh from this reading, never from a negative difference.
        bool down = now_->rx < before.rx || now_->tx < before.tx;
        for (ErrorKind kind : kKinds)
            down = down || ErrorCount(*now_, kind) < ErrorCount(before, kind);
        // On a port's first reading the totals since the driver started are only a base; rose
        // stays zero, so they raise no event.
        p.rated = p.counted && !down && elapsed > 0;
        if (p.rated) {
            p.rxRate = static_cast<double>(now_->rx - before.rx) / elapsed;
            p.txRate = static_cast<double>(now_->tx - before.tx) / elapsed;
            for (std::size_t k = 0; k < kErrorKinds; ++k)
                p.rose[k] = ErrorCount(*now_, kKinds[k]) - ErrorCount(before, kKinds[k]);
        } else {
            p.rxRate = p.txRate = 0;
        }
        p.counted = true;
        p.counters = *now_;
        p.lines = now_->lines;
        point.counted = true;
        point.rated = p.rated;
        point.rxRate = static_cast<float>(p.rxRate);
        point.txRate = static_cast<float>(p.txRate);
        point.lines = static_cast<std::uint8_t>(p.lines);
        for (std::size_t k = 0; k < kErrorKinds; ++k)
            point.rose[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.rose[k], UINT32_MAX));
    }
    reading_ = counters;

    if (options_.findHolders && (!holdersEver_ || now >= holdersDue_ - 1e-9)) {
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::string> nodes;
        // which[k] is the port index of nodes[k]. findHolders must return its lists in the order
        // of the nodes, and no more of them than there are nodes.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < ports_.size(); ++i)
            if (!ports_[i].port.node.empty()) {
                nodes.push_back(ports_[i].port.node);
                which.push_back(i);
            }
        std::vector<std::vector<porttest::Holder>> found;
        if (!nodes.empty())
            found = options_.findHolders(nodes, options_.procRoot);
        // Clears every port first, so that one without a node or without a returned list keeps no
        // old holders.
        for (PortWatch& p : ports_)
            p.holders.clear();
        for (std::size_t k = 0; k < found.size(); ++k)
            ports_[which[k]].holders = std::move(found[k]);
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // A look that took 0.02 s with a share of 0.005 puts the next one 4 s away, even with a
        // period of 1 s. A share of zero or less leaves only the period.
        holdersDue_ =
            now + std::max(options_.holderPeriod, options_.holderShare > 0 ? spent / options_.holderShare : 0);
        holdersEver_ = true;
    }

    std::vector<WatchEvent> events;
    // Three seconds after the first sample the sentence says "3 s", not the full window.
    const double window = std::min(options_.eventWindow, now - started_);
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        const PortWatch& p = ports_[i];
        // Only a rise at this sample makes an event, but its count covers the window: 2 new errors
        // after 10 earlier ones within it are told as 12.
        if (std::all_of(p.rose.begin(), p.rose.end(), [](std::uint64_t n) { return n == 0; }))
            continue;
        const std::array<std::uint64_t, kErrorKinds> within = ErrorsWithin(i, options_.eventWindow);
        for (std::size_t k = 0; k < kErrorKinds; ++k) {
            if (p.rose[k] == 0)
                continue;
            WatchEvent e;
            e.port = i;
            e.kind = kKinds[k];
            // At least what rose now, also past a point's 32-bit cell.
            e.count = std::max(within[k], p.rose[k]);
            e.seconds = window;
            e.text = ErrorSentence(p.port.name, e.kind, e.count, e.seconds);
            events.push_back(std::move(e));
        }
    }
    return events;
}

} // namespace cardlib
