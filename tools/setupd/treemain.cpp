// octa-setupd-tree: the settings service acting on a test's tree instead of this machine, on
// whichever bus DBUS_SYSTEM_BUS_ADDRESS names. Built for the tests only.
#include <cstdlib>
#include <iostream>

#include "cmdline.h"
#include "service.h"
#include "settings.h"

int main(int argc, char** argv)
{
    std::cerr.tie(nullptr);
    static const std::vector<cmdline::LongOption> options = {{"idle-seconds", true}};
    cmdline::Rules rules;
    rules.operands = true;
    cmdline::Reader reader(argc, argv, options, rules);
    std::string root;
    int idle = setupd::kIdleSeconds;
    for (cmdline::Item item; reader.Next(item);) {
        if (!item.error.empty()) {
            std::cerr << cmdline::UsageText("octa-setupd-tree", item.error);
            return 2;
        }
        if (item.index == cmdline::Item::kOperand) {
            // An empty operand leaves `root` empty, so it does not count as the one tree; if no
            // other follows, the check after the loop prints the usage line and returns 2.
            if (!root.empty()) {
                std::cerr << cmdline::UsageText("octa-setupd-tree", "one tree only");
                return 2;
            }
            root = item.value;
            continue;
        }
        char* end = nullptr;
        const long value = std::strtol(item.value.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "30s" leaves *end at 's' and is
        // refused. A number too large for a long comes back as LONG_MAX and fails the limit of
        // 3600.
        if (item.value.empty() || *end != '\0' || value < 1 || value > 3600) {
            std::cerr << cmdline::UsageText("octa-setupd-tree", "--idle-seconds takes 1 to 3600");
            return 2;
        }
        idle = static_cast<int>(value);
    }
    if (root.empty()) {
        std::cerr << "Usage: octa-setupd-tree ROOT [--idle-seconds N]\n";
        return 2;
    }
    // RunService takes the machine by reference, so the owning pointer has to stay alive here
    // until it returns.
    const std::unique_ptr<cardlib::Machine> machine = cardlib::OpenTreeMachine(root);
    return setupd::RunService(*machine, idle, std::cerr);
}
