/*
 * Parses a command line one argument at a time and supplies the text and stdout check that go with
 * it. Each Next call yields an operand, an option or an error, skipping pass-on arguments and the
 * first "--"; long options go through MatchLong, which also resolves abbreviations. The position,
 * the "--" state and the options already given persist between calls, so one Reader makes a single
 * pass. The rules passed in decide which operands and values are accepted.
 */
#include "cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace cmdline {

// The argument must already start with "--", as Next ensures. On failure the error is set and
// index keeps its initial value, which Next recognises by its being negative.
Match MatchLong(std::string_view arg, const std::vector<LongOption>& options)
{
    Match m;
    std::string_view name = arg.substr(2);
    // Only the first '=' splits, so "--out=a=b" gives the name "out" and the value "a=b".
    const std::size_t eq = name.find('=');
    if (eq != std::string_view::npos) {
        m.inlineValue = true;
        m.value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
    }
    std::vector<int> candidates;
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::string_view full = options[i].name;
        if (full == name) {
            // An exact name discards prefix matches found so far and ends the search, so an option
            // whose name begins another's can still be chosen.
            candidates.assign(1, static_cast<int>(i));
            break;
        }
        if (!name.empty() && full.substr(0, name.size()) == name)
            candidates.push_back(static_cast<int>(i));
    }
    const std::string shown = "--" + std::string(name);
    if (candidates.empty()) {
        m.error = "unrecognized option '" + std::string(arg) + "'";
        return m;
    }
    if (candidates.size() > 1) {
        m.error = "option '" + shown + "' is ambiguous; possibilities:";
        for (int c : candidates)
            m.error += std::string(" '--") + options[static_cast<std::size_t>(c)].name + "'";
        return m;
    }
    const LongOption& option = options[static_cast<std::size_t>(candidates.front())];
    if (m.inlineValue && !option.hasValue) {
        m.error = std::string("option '--") + option.name + "' doesn't allow an argument";
        return m;
    }
    m.index = candidates.front();
    return m;
}

Reader::Reader(int argc, const char* const* argv, const std::vector<LongOption>& options, Rules rules)
    : argc_(argc), argv_(argv), options_(options), rules_(rules), given_(options.size())
{
    for (std::size_t i = 0; i < options.size(); ++i)
        if (std::string_view(options[i].name) == "help")
            help_ = static_cast<int>(i);
}

// Returns true so that the caller receives the item with its error; moving next_ to the end makes
// the following Next return false. The item's index may already be set, so error must be checked
// first.
bool Reader::Fail(Item& item, std::string error)
{
    item.error = std::move(error);
    next_ = argc_;
    return true;
}

std::string Reader::MissingValue(std::string_view name) const
{
    return rules_.getoptValues ? "option '" + std::string(name) + "' requires an argument"
                               : "option " + std::string(name) + " needs a value";
}

bool Reader::Next(Item& item)
{
    item = Item{};
    while (next_ < argc_) {
        const std::string arg = argv_[next_++];
        // An empty argument and a lone "-" count as operands even before "--".
        if (ended_ || arg.empty() || arg == "-" || arg[0] != '-') {
            if (!rules_.operands)
                return Fail(item, "unexpected argument '" + arg + "'");
            item.value = arg;
            return true;
        }
        if (arg == "--") {
            ended_ = true;
            continue;
        }
        // Asked before the reader's own options, so a pass-on argument wins over them. It takes
        // the following argument with it, whatever that looks like.
        if (rules_.passOn && rules_.passOn(arg)) {
            if (next_ == argc_)
                return Fail(item, MissingValue(arg));
            ++next_;
            continue;
        }
        if (arg == "-h" && help_ >= 0) {
            item.index = help_;
            return true;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
            return Fail(item, "unrecognized option '" + arg + "'");
        Match m = MatchLong(arg, options_);
        if (m.index < 0)
            return Fail(item, m.error);
        item.index = m.index;
        const std::size_t index = static_cast<std::size_t>(m.index);
        if (!options_[index].hasValue)
            return true;
        const std::string name = std::string("--") + options_[index].name;
        item.value = std::move(m.value);
        if (!m.inlineValue) {
            if (next_ == argc_)
                return Fail(item, MissingValue(name));
            item.value = argv_[next_++];
            const std::string& v = item.value;
            // A lone "-" is accepted as a value, and a value written after '=' never reaches this
            // test.
            if (!rules_.getoptValues && v.size() > 1 && v[0] == '-')
                return Fail(item,
                            "option " + name + " needs a value, not the option '" + v + "'"
                                + (rules_.dashValueHint
                                       ? " (write " + name + "=" + v + " for a name that starts with '-')"
                                       : ""));
        }
        // Covers both "--name=" and a separate empty argument.
        if (item.value.empty() && !rules_.emptyValues)
            return Fail(item, MissingValue(name));
        // Tracked by option index, so an abbreviation and the full name count as the same option.
        // Options without a value returned earlier and may repeat.
        if (rules_.valuesOnce && given_[index])
            return Fail(item, "option " + name + " given twice");
        given_[index] = true;
        return true;
    }
    return false;
}

std::string UsageText(std::string_view program, std::string_view message)
{
    const std::string name(program);
    return name + ": " + std::string(message) + "\nTry '" + name + " --help' for more information.\n";
}

std::string VersionText(std::string_view name)
{
    return std::string(name) + " " + SETUP_VERSION + "\nCopyright 2026 Quorvex. MIT licence.\n";
}

bool CloseStdout(const std::string& program)
{
    // Cleared so that an error left by some earlier call is not reported as the write error.
    errno = 0;
    // The C++ streams write through stdio (they are kept in step with it), so a failed write
    // of either kind shows here; setup itself does without the C++ streams.
    bool failed = std::fflush(stdout) != 0;
    // The stream's error flag stays set after an earlier failed write, even when this flush
    // succeeds. In that case errno may still be 0, and EIO stands in.
    failed = std::ferror(stdout) != 0 || failed;
    if (!failed)
        return true;
    const int e = errno != 0 ? errno : EIO;
    const std::string line = program + ": write error: " + std::strerror(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
}

} // namespace cmdline
