// octa-setup-port: what udev runs when the kernel adds a ttyS port (RUN with %k), and what
// runs once at boot with --all. It applies the settings the administrator kept for the
// OCTA cards' ports (the clock, the registration of a port the kernel left out, the receive
// FIFO trigger) to that slot only. Nothing kept: it does nothing, quickly. Its log goes to
// standard error, which udev and systemd put in the journal.
#include <cstdio>
#include <memory>
#include <string>

#include "portsboot.h"
#include "settings.h"

int main(int argc, char** argv)
{
    std::string tty;
    if (!portsboot::ParseArguments(argc, argv, tty)) {
        std::fprintf(stderr, "%s", portsboot::kUsage);
        return 2;
    }
    std::string log;
    const std::unique_ptr<cardlib::Machine> machine = cardlib::OpenMachine();
    const bool ok = cardlib::ApplyKept(*machine, tty, log);
    if (!log.empty()) {
        // One line each, named, for the journal.
        std::size_t start = 0;
        while (start < log.size()) {
            std::size_t nl = log.find('\n', start);
            if (nl == std::string::npos)
                nl = log.size();
            std::fprintf(stderr, "octa-setup-port: %.*s\n", static_cast<int>(nl - start), log.data() + start);
            start = nl + 1;
        }
    }
    return ok ? 0 : 1;
}
