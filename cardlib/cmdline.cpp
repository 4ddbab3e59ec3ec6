#include "cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cmdline {

Match MatchLong(std::string_view arg, const std::vector<LongOption>& options)
{
    Match m;
    std::string_view name = arg.substr(2);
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

bool CloseStdout(const std::string& program)
{
    errno = 0;
    // The C++ streams write through stdio (they are kept in step with it), so a failed write
    // of either kind shows here; setup itself does without the C++ streams.
    bool failed = std::fflush(stdout) != 0;
    failed = std::ferror(stdout) != 0 || failed;
    if (!failed)
        return true;
    const int e = errno != 0 ? errno : EIO;
    const std::string line = program + ": write error: " + std::strerror(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
}

} // namespace cmdline
