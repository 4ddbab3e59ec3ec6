// slotscan --watch: every port of every card, live, from the kernel's own accounting, never by
// opening a port. In a terminal a table redrawn like top's; with --json one object per sample
// on a line, for machines. The counters are root's: as root they are read directly, else
// through the settings service on the system bus (the read-only polkit action).
#pragma once

#include <deque>
#include <iosfwd>
#include <string>

#include "ports.h"
#include "watch.h"

namespace slotscan {

struct WatchCommand {
    double interval = 1; // seconds between samples, 0.1..3600
    bool json = false;
};

// "0.5" into seconds; false unless a plain decimal number from 0.1 to 3600.
bool ParseInterval(const std::string& text, double& seconds);

// Runs until q, SIGINT or SIGTERM (and with --json until SIGPIPE). Exit status: 0 ended so,
// 2 no card of the family (or no PCI bus to read), or the table asked for where standard output
// is no terminal, 3 standard output could not be written.
int RunWatch(const cardlib::Options& options, const WatchCommand& command, std::ostream& err);

// Where the counters came from: the file itself, or the settings service.
enum class WatchSource { none, file, service };
const char* WatchSourceName(WatchSource source); // null, "file", "service"

// One sample as one line of JSON: {"schema":1,"time":...,"ports":[...],"events":[...]}.
// `time` since the watch began, `monotonic` the sample's CLOCK_MONOTONIC seconds.
constexpr int kWatchJsonSchema = 1;
std::string WatchJson(const cardlib::Watch& watch, const std::vector<cardlib::WatchEvent>& events, double time,
                      double monotonic, double interval, WatchSource source);

// The table for a terminal of `columns` x `rows`: a title line, one row per port, then the
// latest sentences as far as they fit. Lines end with "\r\n" and are cut at the width.
std::string WatchTable(const cardlib::Watch& watch, const std::deque<std::string>& sentences, double interval,
                       WatchSource source, int columns, int rows);

// "RTS CTS dtr dsr cd ri": the six lines, upper case when on.
std::string LinesText(unsigned lines);

} // namespace slotscan
