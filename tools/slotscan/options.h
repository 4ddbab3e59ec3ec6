// slotscan's command line.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ports.h"
#include "portscli.h"

namespace slotscan {

struct CommandLine {
    std::string registry, sysfsRoot, lspci;
    bool haveRegistry = false, haveSysfs = false, haveLspci = false;
    bool ports = false; // --ports or one of its forms
    bool prometheus = false;
    std::string output; // --output FILE: replaces FILE instead of writing to stdout
    bool haveOutput = false;
    PortsForm form = PortsForm::Text;
    cardlib::Clock clock = cardlib::Clock::x1;

    // --watch: every port live; --interval SECONDS between samples.
    bool watch = false;
    double interval = 1;
    bool haveInterval = false;

    // The settings service's modes: made so as root, through polkit.
    Settings settings = Settings::None;
    bool check = false;               // --check: only say what would change
    std::vector<RxTrigger> rxTrigger; // --rx-trigger, in the order given
};

// Nothing when the command line is sound; else the exit status: 1 (2 with --apply, --revert or
// --join-group) after the usage message on
// `err`, 0 after the text of --help or --version on `out` (they stop the reading where they
// stand). --sysfs-root defaults to $SETUP_SYSFS_ROOT, else /sys.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                    std::ostream& err);

// The message and the hint to --help; returns 1.
int UsageError(std::ostream& err, const std::string& message);

} // namespace slotscan
