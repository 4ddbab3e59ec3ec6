// Long options the GNU way, shared by setup and slotscan: "--name", "--name=value", and any
// unambiguous abbreviation of a name ("--reg" for "--registry"), as getopt_long takes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

struct LongOption {
    const char* name; // without the dashes
    bool hasValue;
};

struct Match {
    int index = -1;           // into the options; -1 when `error` says why not
    bool inlineValue = false; // "--name=value"
    std::string value;
    std::string error; // "unrecognized option '--x'", "option '--r' is ambiguous; ..."
};

// `arg` starts with "--". An exact name wins over longer names it abbreviates.
Match MatchLong(std::string_view arg, const std::vector<LongOption>& options);

// Flushes standard output and checks that everything written to it arrived; false (after
// "<program>: write error: <reason>" on stderr) when it did not, as with stdout on /dev/full.
bool CloseStdout(const std::string& program);

} // namespace cmdline
