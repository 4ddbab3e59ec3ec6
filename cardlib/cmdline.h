// Command lines the GNU way, shared by setup, slotscan and octa-porttest: "--name",
// "--name=value", "--name value", any unambiguous abbreviation of a name ("--reg" for
// "--registry") as getopt_long takes them, "-h" for "--help" and "--" for the end of the
// options. Each program keeps its own texts; `Rules` carries where they differ.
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

// Where the programs differ in what they take.
struct Rules {
    // Arguments besides the options (octa-porttest's nodes); without them each one is an
    // "unexpected argument".
    bool operands = false;
    // "--x=" and "--x ''" give an empty value, for the option's own check to judge; without,
    // the option lacks its value.
    bool emptyValues = false;
    // getopt_long's way: a value in the next argument may start with '-', and a missing one
    // is "option '--x' requires an argument". Without, "--registry --lspci x" is a forgotten
    // value, not a file named "--lspci": "option --x needs a value, not the option '...'".
    bool getoptValues = false;
    // That refusal names the way to give such a value anyway: "(write --x=-v for a name that
    // starts with '-')".
    bool dashValueHint = false;
    // An option with a value given a second time is an error rather than the last one winning.
    bool valuesOnce = false;
    // Options that belong to someone else (the toolkit's -display), passed over with the
    // argument after them.
    bool (*passOn)(std::string_view arg) = nullptr;
};

struct Item {
    int index = kOperand; // into the options; kOperand for an argument that is no option
    std::string value;    // the option's value, or the operand
    std::string error;    // set: the command line is wrong, and this says why (without the program)
    static constexpr int kOperand = -1;
};

// Reads a command line one option or operand at a time, in order, so that --help and
// --version can stop the reading where they stand. The options outlive the reader.
class Reader {
public:
    Reader(int argc, const char* const* argv, const std::vector<LongOption>& options, Rules rules = {});
    // The next item; false after the last. After an item with an error, the reading is over.
    bool Next(Item& item);

private:
    bool Fail(Item& item, std::string error);
    std::string MissingValue(std::string_view name) const;

    int argc_;
    const char* const* argv_;
    const std::vector<LongOption>& options_;
    Rules rules_;
    int next_ = 1;
    int help_ = -1;
    bool ended_ = false;
    std::vector<bool> given_;
};

// "<program>: <message>" and the hint to --help, as the programs print a wrong command line.
std::string UsageText(std::string_view program, std::string_view message);

// What --version prints: "<name> <version>" and the copyright line.
std::string VersionText(std::string_view name);

// Flushes standard output and checks that everything written to it arrived; false (after
// "<program>: write error: <reason>" on stderr) when it did not, as with stdout on /dev/full.
bool CloseStdout(const std::string& program);

} // namespace cmdline
