#include "options.h"

#include <ostream>
#include <vector>

#include "cmdline.h"

namespace slotscan {

namespace {

const char* const kUsage =
    "Usage: slotscan [--sysfs-root DIR | --lspci FILE] [--registry FILE]\n"
    "  or:  slotscan --ports [--json | --setserial | --udev-rules | --prometheus] [--clock 1X|8X]\n"
    "                        [--sysfs-root DIR] [--output FILE]\n"
    "\n"
    "Reads the first 64 bytes of the PCI configuration space of every PCI function and stores\n"
    "them in the registry file under\n"
    "  HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters\n"
    "as NumDevices (REG_DWORD, the number of functions) and PCICommonConfig (REG_BINARY,\n"
    "64 bytes per function in bus/device/function order). Everything else in the file is kept\n"
    "as it is, in the file's own format and encoding. A scan that finds no function at all is\n"
    "not stored: it would hide every card.\n"
    "\n"
    "Options:\n"
    "  --sysfs-root DIR  read DIR/bus/pci/devices/*/config (default DIR: $SETUP_SYSFS_ROOT,\n"
    "                    else /sys)\n"
    "  --lspci FILE      read the output of 'lspci -x' (or -xxx) from FILE, '-' for stdin\n"
    "  --registry FILE   the registry file to update; default: $SETUP_REGISTRY if set, else\n"
    "                    /var/lib/setup/registry.reg when run by root or when it\n"
    "                    exists, else ${XDG_STATE_HOME:-$HOME/.local/state}/octa-setup/\n"
    "                    registry.reg: the file setup reads\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Serial ports (reads sysfs and changes nothing; the lines to run as root are printed):\n"
    "  --ports           one line per port of every OCTA card on this PCI bus: its letter,\n"
    "                    address, /dev node, UART, IRQ, clock and state, then notes\n"
    "  --json            the same as JSON, one object per port (implies --ports)\n"
    "  --setserial       only the setserial lines that register or correct ports\n"
    "  --udev-rules      only udev rules that name every port after its card and letter\n"
    "  --clock 1X|8X     the card's clock jumper: 1X (open, the default) or 8X (closed)\n"
    "  --prometheus      the ports in Prometheus's text format, for the node exporter's\n"
    "                    textfile collector, with the kernel's counters from\n"
    "                    $SETUP_PROC_ROOT/tty/driver/serial (else /proc; given to root only)\n"
    "  --output FILE     replace FILE in one step (written beside it, then renamed) instead\n"
    "                    of writing to standard output\n"
    "The device nodes are looked up under $SETUP_DEV_ROOT, else /dev.\n"
    "\n"
    "Long options may be abbreviated while the abbreviation is unambiguous. An option's\n"
    "value given as the next argument may not start with '-'; write --registry=FILE for\n"
    "such a name.\n"
    "\n"
    "Exit status: 0 success, 1 usage error, 2 input error (nothing found, nothing written),\n"
    "3 the registry file could not be written (it is left as it was) or standard output\n"
    "could not be written. With --ports and its forms: 0 every port is ready, 2 no card of\n"
    "the family on this PCI bus, 4 at least one port is not ready.\n";

} // namespace

int UsageError(std::ostream& err, const std::string& message)
{
    err << cmdline::UsageText("slotscan", message);
    return 1;
}

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                    std::ostream& err)
{
    enum {
        Help,
        Version,
        Registry,
        SysfsRoot,
        Lspci,
        Ports,
        Json,
        Setserial,
        UdevRules,
        ClockOption,
        Prometheus,
        Output
    };
    static const std::vector<cmdline::LongOption> options = {
        {"help", false},       {"version", false}, {"registry", true},    {"sysfs-root", true},
        {"lspci", true},       {"ports", false},   {"json", false},       {"setserial", false},
        {"udev-rules", false}, {"clock", true},    {"prometheus", false}, {"output", true},
    };
    line.sysfsRoot = ports::DefaultSysfsRoot();
    int forms = 0;
    cmdline::Rules rules;
    rules.dashValueHint = rules.valuesOnce = true;
    cmdline::Reader reader(argc, argv, options, rules);
    for (cmdline::Item m; reader.Next(m);) {
        if (!m.error.empty())
            return UsageError(err, m.error);
        switch (m.index) {
        case Help: out << kUsage; return 0;
        case Version: out << cmdline::VersionText("slotscan (setup)"); return 0;
        case Ports: line.ports = true; continue;
        case Json:
        case Setserial:
        case UdevRules:
            line.form = m.index == Json ? PortsForm::Json
                : m.index == Setserial  ? PortsForm::Setserial
                                        : PortsForm::UdevRules;
            ++forms;
            line.ports = true;
            continue;
        case Prometheus:
            line.prometheus = true;
            line.ports = true;
            continue;
        default: break;
        }
        const std::string& value = m.value;
        if (m.index == ClockOption) {
            if (!ports::ParseClock(value, line.clock))
                return UsageError(err, "option --clock takes 1X or 8X, not '" + value + "'");
            line.ports = true;
            continue;
        }
        struct Target {
            std::string* value;
            bool* given;
        };
        const Target target = m.index == Registry ? Target{&line.registry, &line.haveRegistry}
            : m.index == SysfsRoot                ? Target{&line.sysfsRoot, &line.haveSysfs}
            : m.index == Output                   ? Target{&line.output, &line.haveOutput}
                                                  : Target{&line.lspci, &line.haveLspci};
        *target.value = value;
        *target.given = true;
    }
    if (line.haveSysfs && line.haveLspci)
        return UsageError(err, "--sysfs-root and --lspci exclude each other");
    if (line.prometheus && forms > 0)
        return UsageError(err, "--prometheus excludes --json, --setserial and --udev-rules");
    if (forms > 1)
        return UsageError(err, "--json, --setserial and --udev-rules exclude each other");
    if (line.prometheus)
        line.form = PortsForm::Prometheus;
    if (line.haveOutput && !line.ports)
        return UsageError(err, "--output belongs to --ports and its forms");
    if (line.ports && (line.haveRegistry || line.haveLspci))
        return UsageError(err,
                          std::string(line.haveRegistry ? "--registry" : "--lspci")
                              + " belongs to a scan into the registry file, not to --ports");
    return std::nullopt;
}

} // namespace slotscan
