// octa-setupd: the settings service, started by D-Bus (through systemd) when a client calls
// com.quorvex.OctaSetup1 on the system bus. It always acts on this machine.
#include <iostream>

#include "cmdline.h"
#include "service.h"
#include "settings.h"

namespace {

// The 30 seconds are written out here, while the limit in force is kIdleSeconds; change them
// together.
const char* const kUsage =
    "Usage: octa-setupd\n"
    "\n"
    "The OCTA serial ports' settings service on the system bus (com.quorvex.OctaSetup1).\n"
    "D-Bus starts it when a client such as 'slotscan --apply' calls it; it asks polkit\n"
    "before each change and ends itself after 30 seconds without a call.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

} // namespace

int main(int argc, char** argv)
{
    // Writing to cerr would otherwise flush cout first.
    std::cerr.tie(nullptr);
    static const std::vector<cmdline::LongOption> options = {{"help", false}, {"version", false}};
    cmdline::Reader reader(argc, argv, options);
    // The body always returns, so the first item decides: an error gives status 2, and --help or
    // --version prints its text and ends. Only an empty command line starts the service.
    for (cmdline::Item item; reader.Next(item);) {
        if (!item.error.empty()) {
            std::cerr << cmdline::UsageText("octa-setupd", item.error);
            return 2;
        }
        // Index 0 is "help" by its place in `options`.
        std::cout << (item.index == 0 ? std::string(kUsage) : cmdline::VersionText("octa-setupd (setup)"));
        return cmdline::CloseStdout("octa-setupd") ? 0 : 1;
    }
    // RunService keeps a reference to the machine, so it must live until that call returns.
    const std::unique_ptr<cardlib::Machine> machine = cardlib::OpenMachine();
    return setupd::RunService(*machine, setupd::kIdleSeconds, std::cerr);
}
