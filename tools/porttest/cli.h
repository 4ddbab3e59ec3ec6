// octa-porttest's command line and run, apart from main so that its parts stay small.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "porttest.h"

namespace porttestcli {

struct CommandLine {
    bool json = false, halfDuplex = false;
    bool haveMode = false, haveRates = false, haveSeconds = false, haveBytes = false;
    porttest::Wiring wiring = porttest::Wiring::loopback;
    std::vector<std::string> nodes;
    std::vector<long> rates;
    double seconds = 0;
    std::uint64_t bytes = 0;
    cardlib::Clock clock = cardlib::Clock::x1;
    std::string sysfsRoot;
};

// Nothing when sound; else the exit status: 2 after the message and the hint to --help on
// `err`, 0 after the text of --help or --version on `out`.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                    std::ostream& err);

// The whole program; its exit status.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace porttestcli
