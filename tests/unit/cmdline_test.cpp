// The command-line reader that setup, slotscan and octa-porttest share: what each way of
// giving an option and its value yields, under each program's rules.
#include "cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// An item's index is a position in this table, so Read looks names and hasValue up here by it. The
// names also decide which abbreviations work: "--js" can only be json, while "--j" fits both json
// and jobs. A new name that shares a prefix with these can change what the cases below yield.
const std::vector<cmdline::LongOption> kOptions = {{"help", false},      {"version", false}, {"registry", true},
                                                   {"sysfs-root", true}, {"json", false},    {"jobs", true}};

// Every item in order: "help", "registry=x", "arg:x", "error:..." (the reading stops there).
std::string Read(const std::vector<std::string>& args, cmdline::Rules rules)
{
    // The program's name takes argv[0], so the reader's items start at argv[1]. The pointers
    // borrow from the strings in args, which outlive the reader.
    std::vector<const char*> argv{"prog"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    cmdline::Reader reader(static_cast<int>(argv.size()), argv.data(), kOptions, rules);
    std::string items;
    // One Item serves every call of Next, so each branch reads only what the latest call left in
    // it. Items read before an error stay in the result: "--jobs=1 --jobs 2" under tool gives
    // "jobs=1 | error:option --jobs given twice".
    for (cmdline::Item item; reader.Next(item);) {
        if (!items.empty())
            items += " | ";
        // The error is tested first and the operand second, so index is used as a subscript only
        // for an option of the table.
        if (!item.error.empty())
            items += "error:" + item.error;
        else if (item.index == cmdline::Item::kOperand)
            items += "arg:" + item.value;
        else
            items += kOptions[static_cast<std::size_t>(item.index)].name
                + (kOptions[static_cast<std::size_t>(item.index)].hasValue ? "=" + item.value : "");
    }
    return items;
}

// Matches the whole argument, nothing shorter or longer. An option passed on takes its value along
// and yields no item: in "-display -h --json" the "-h" is that value, not a request for help, and
// only "json" comes out.
bool Toolkit(std::string_view arg)
{
    return arg == "-display";
}

TEST(CommandLineReader, EachWayOfGivingAnOption)
{
    // Flags not set here keep their defaults, and the cases rely on that: tool turns away operands
    // and empty values, getopt lets a value be repeated. valuesOnce touches only options that take
    // a value, so "--json --json" passes under tool.
    cmdline::Rules tool; // slotscan's
    tool.dashValueHint = tool.valuesOnce = true;
    cmdline::Rules nodes; // octa-porttest's
    nodes.operands = nodes.emptyValues = nodes.valuesOnce = true;
    cmdline::Rules getopt; // setup's
    getopt.getoptValues = true;
    getopt.passOn = Toolkit;

    struct Case {
        const char* what;
        cmdline::Rules rules;
        std::vector<std::string> args;
        std::string items;
    };
    const Case cases[] = {
        {"-h is --help", tool, {"-h", "--json"}, "help | json"},
        {"abbreviations and both value forms",
         tool,
         {"--reg", "a", "--sys=b", "--js"},
         "registry=a | sysfs-root=b | json"},
        {"an ambiguous abbreviation",
         tool,
         {"--j"},
         "error:option '--j' is ambiguous; possibilities: '--json' '--jobs'"},
        {"a short option that is not -h", tool, {"-x", "--json"}, "error:unrecognized option '-x'"},
        {"a value missing at the end", tool, {"--registry"}, "error:option --registry needs a value"},
        {"an empty value", tool, {"--registry="}, "error:option --registry needs a value"},
        {"an empty value taken", nodes, {"--registry=", "--jobs", ""}, "registry= | jobs="},
        {"a forgotten value with the hint",
         tool,
         {"--registry", "--json"},
         "error:option --registry needs a value, not the option '--json' (write --registry=--json for a name that "
         "starts with '-')"},
        {"a forgotten value without it",
         nodes,
         {"--registry", "-x"},
         "error:option --registry needs a value, not the option '-x'"},
        {"a value that starts with '-', written inline or as '-'",
         tool,
         {"--registry=-x", "--jobs", "-"},
         "registry=-x | jobs=-"},
        {"getopt takes a value that starts with '-'", getopt, {"--registry", "--json"}, "registry=--json"},
        {"getopt's missing value", getopt, {"--jobs="}, "error:option '--jobs' requires an argument"},
        {"a value given twice", tool, {"--jobs=1", "--jobs", "2"}, "jobs=1 | error:option --jobs given twice"},
        {"the last one wins", getopt, {"--jobs=1", "--jobs", "2"}, "jobs=1 | jobs=2"},
        {"flags may repeat", tool, {"--json", "--json"}, "json | json"},
        {"operands, '-' and empty among them",
         nodes,
         {"a", "-", "", "--json", "b"},
         "arg:a | arg:- | arg: | json | arg:b"},
        {"no operands", tool, {"--json", "stray"}, "json | error:unexpected argument 'stray'"},
        {"-- ends the options", nodes, {"--", "-h", "--json", "--"}, "arg:-h | arg:--json | arg:--"},
        {"-- with nothing after", tool, {"--json", "--"}, "json"},
        {"-- before an argument that is not taken", tool, {"--", "--json"}, "error:unexpected argument '--json'"},
        {"someone else's option and its value", getopt, {"-display", "-h", "--json"}, "json"},
        {"someone else's option without its value",
         getopt,
         {"--json", "-display"},
         "json | error:option '-display' requires an argument"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the label tells which one failed.
    for (const Case& c : cases)
        EXPECT_EQ(Read(c.args, c.rules), c.items) << c.what;
}

TEST(CommandLineReader, UsageText)
{
    EXPECT_EQ(cmdline::UsageText("slotscan", "unrecognized option '-x'"),
              "slotscan: unrecognized option '-x'\nTry 'slotscan --help' for more information.\n");
}

} // namespace
