// slotscan's command line.
#pragma once

#include <iosfwd>
#include <string>

#include "ports.h"
#include "portscli.h"

namespace slotscan {

struct CommandLine {
    bool help = false;
    bool version = false;
    std::string registry, sysfsRoot, lspci;
    bool haveRegistry = false, haveSysfs = false, haveLspci = false;
    bool ports = false; // --ports or one of its forms
    bool prometheus = false;
    std::string output; // --output FILE: replaces FILE instead of writing to stdout
    bool haveOutput = false;
    PortsForm form = PortsForm::Text;
    ports::Clock clock = ports::Clock::x1;
};

// 0 when the command line is sound (help and version stop the reading where they stand),
// else 1 after the usage message on `err`. --sysfs-root defaults to $SETUP_SYSFS_ROOT,
// else /sys.
int ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& err);

// The message and the hint to --help; returns 1.
int UsageError(std::ostream& err, const std::string& message);

} // namespace slotscan
