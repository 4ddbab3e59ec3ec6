#include "options.h"

#include <ostream>
#include <vector>

#include "cmdline.h"

namespace slotscan {

int UsageError(std::ostream& err, const std::string& message)
{
    err << "slotscan: " << message << "\nTry 'slotscan --help' for more information.\n";
    return 1;
}

int ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& err)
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
    bool haveClock = false;
    int forms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h") {
            line.help = true;
            return 0;
        }
        if (arg == "--") { // the end of the options; slotscan takes no other arguments
            if (i + 1 < argc)
                return UsageError(err, "unexpected argument '" + std::string(argv[i + 1]) + "'");
            break;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
            return UsageError(
                err, (arg.size() > 1 && arg[0] == '-' ? "unrecognized option '" : "unexpected argument '") + arg + "'");
        const cmdline::Match m = cmdline::MatchLong(arg, options);
        if (m.index < 0)
            return UsageError(err, m.error);
        const std::string name = std::string("--") + options[static_cast<std::size_t>(m.index)].name;
        switch (m.index) {
        case Help: line.help = true; return 0;
        case Version: line.version = true; return 0;
        case Ports: line.ports = true; continue;
        case Json:
            line.form = PortsForm::Json;
            ++forms;
            line.ports = true;
            continue;
        case Setserial:
            line.form = PortsForm::Setserial;
            ++forms;
            line.ports = true;
            continue;
        case UdevRules:
            line.form = PortsForm::UdevRules;
            ++forms;
            line.ports = true;
            continue;
        case Prometheus:
            line.prometheus = true;
            line.ports = true;
            continue;
        default: break;
        }
        std::string value = m.value;
        if (!m.inlineValue) {
            if (i + 1 >= argc)
                return UsageError(err, "option " + name + " needs a value");
            value = argv[++i];
            // "--registry --lspci x" is a forgotten value, not a file named "--lspci".
            if (value.size() > 1 && value[0] == '-')
                return UsageError(err,
                                  "option " + name + " needs a value, not the option '" + value + "' (write " + name
                                      + "=" + value + " for a name that starts with '-')");
        }
        if (value.empty())
            return UsageError(err, "option " + name + " needs a value");
        if (m.index == ClockOption) {
            if (haveClock)
                return UsageError(err, "option --clock given twice");
            if (!ports::ParseClock(value, line.clock))
                return UsageError(err, "option --clock takes 1X or 8X, not '" + value + "'");
            haveClock = true;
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
        if (*target.given)
            return UsageError(err, "option " + name + " given twice");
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
    return 0;
}

} // namespace slotscan
