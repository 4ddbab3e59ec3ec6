// Every port of every card, live, from the kernel's own accounting: successive readings of
// /proc/tty/driver/serial give each port's bytes per second both ways, the line errors as they
// rise, the six handshake lines and who holds the port. No port is ever opened: opening a tty
// raises its handshake lines and can disturb the device on the other end. No Qt, no bus: the
// caller brings the file's text (read directly as root, else through the settings service).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "counters.h"
#include "ports.h"
#include "porttest/result.h"

namespace cardlib {

// The line errors the kernel counts, in the order the arrays below keep them.
enum class ErrorKind { frame, parity, overrun, brk, bufferOverrun };
constexpr std::size_t kErrorKinds = 5;
// "frame", "parity", "overrun", "break", "buffer-overrun": as the metrics name them.
const char* ErrorKindId(ErrorKind kind);
// The kind's count in the kernel's counters.
std::uint64_t ErrorCount(const LineCounters& counters, ErrorKind kind);

struct WatchedPort {
    std::string card;   // the card's PCI address
    std::string letter; // "COM-C"
    std::string name;   // how sentences and tables name it: "COM-C", with the card where there are several
    std::string tty;    // "ttyS6"; empty when the kernel has not registered the port
    std::string node;   // "/dev/ttyS6": whose holders are looked for; empty when not registered
};

// Every port of every card of a scan, card by card, COM-A..COM-H, as slotscan --ports lists
// them; nodes under devRoot.
std::vector<WatchedPort> WatchedPorts(const Scan& scan, const std::string& devRoot);

// One port at one sample, as the history keeps it: small, so that half an hour of samples of
// eight cards stays a few megabytes.
struct WatchPoint {
    float rxRate = 0, txRate = 0;                  // bytes per second since the sample before
    std::array<std::uint32_t, kErrorKinds> rose{}; // errors that rose at this sample, by kind
    std::uint8_t lines = 0;                        // ModemLine bits
    bool counted = false;                          // the kernel gave the port's counters
    bool rated = false;                            // the rates hold (not the first sample, nor a restart)
};

// A port now, after the latest sample.
struct PortWatch {
    WatchedPort port;
    bool counted = false; // the kernel gave counters for the port in the latest reading
    bool rated = false;   // rxRate and txRate hold: counters in two readings, none gone down
    double rxRate = 0, txRate = 0;
    std::array<std::uint64_t, kErrorKinds> rose{}; // rise of each error counter since the sample before
    unsigned lines = 0;                            // ModemLine bits (when counted)
    LineCounters counters;                         // the kernel's totals (when counted)
    std::vector<porttest::Holder> holders;         // who holds the node open
};

// A line error that rose, in words, with what it usually means.
struct WatchEvent {
    std::size_t port = 0; // index into the ports
    ErrorKind kind = ErrorKind::frame;
    std::uint64_t count = 0; // errors of the kind within the window
    double seconds = 0;      // the window: the last 10 s, or since the watch began
    std::string text;        // "COM-C: 12 framing errors in the last 10 s: the far end may send at another rate"
};

struct WatchOptions {
    // The time between samples the caller means to keep; it sizes the history.
    double interval = 1;
    // How long the history reaches back.
    double history = 30 * 60;
    // The window a sentence counts a kind's errors in.
    double eventWindow = 10;
    // Who holds the nodes, one list per node: porttest::FindHoldersOf, the port test's own
    // look-up (the card library does not link the port test; the caller brings it). Empty:
    // not looked for. Called with procRoot at most once per holderPeriod seconds: a walk of
    // /proc costs far more than a reading of the counters.
    std::function<std::vector<std::vector<porttest::Holder>>(const std::vector<std::string>& nodes,
                                                             const std::string& procRoot)>
        findHolders;
    std::string procRoot = "/proc";
    double holderPeriod = 1;
    // And never more than this share of one core: on a machine with many processes the walk
    // takes longer, and the looks come further apart (the time it took, divided by this).
    double holderShare = 0.005;
};

class Watch {
public:
    Watch(std::vector<WatchedPort> ports, WatchOptions options = {});

    // A reading of /proc/tty/driver/serial at `now` (monotonic seconds). Returns the sentences
    // for the error counters that rose since the reading before, one per port and kind.
    std::vector<WatchEvent> Sample(std::string_view serialInfo, double now);
    std::vector<WatchEvent> Sample(const Counters& counters, double now);

    const std::vector<PortWatch>& Ports() const { return ports_; }
    // The latest reading: whether the kernel gave counters at all, and why not.
    const Counters& Reading() const { return reading_; }
    std::size_t Samples() const { return samples_; } // samples taken so far

    // The history: up to Capacity() samples, oldest first. Time(i) is the monotonic time of
    // sample i, Point(port, i) the port's point at it.
    std::size_t Capacity() const { return capacity_; }
    std::size_t HistorySize() const { return samples_ < capacity_ ? samples_ : capacity_; }
    double Time(std::size_t i) const;
    const WatchPoint& Point(std::size_t port, std::size_t i) const;
    // The errors of each kind that rose within the last `seconds` up to the latest sample.
    std::array<std::uint64_t, kErrorKinds> ErrorsWithin(std::size_t port, double seconds) const;

private:
    std::size_t Slot(std::size_t i) const;

    std::vector<PortWatch> ports_;
    WatchOptions options_;
    Counters reading_;
    std::size_t capacity_ = 0, samples_ = 0;
    // Preallocated once: the watch's memory does not grow with the hours it runs.
    std::vector<double> times_;
    std::vector<WatchPoint> points_; // capacity_ per port, port after port
    double started_ = 0, holdersDue_ = 0;
    bool holdersEver_ = false;
};

// The sentence for `count` errors of `kind` on the port named `name` within `seconds`.
std::string ErrorSentence(const std::string& name, ErrorKind kind, std::uint64_t count, double seconds);

} // namespace cardlib
