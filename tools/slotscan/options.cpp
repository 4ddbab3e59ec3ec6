/*
 * Turns slotscan's arguments into one CommandLine, or into a message and an exit status.
 * ParseCommandLine first looks ahead for a settings mode, which decides the status of its usage
 * errors, then reads the options in a single pass, storing values in the caller's CommandLine and
 * noting in a Given what that cannot tell. Which options go together is judged only after the
 * pass, by the one conflict check that fits the mode, so whether a combination is accepted does
 * not depend on its order. After a failure the CommandLine may be partly filled.
 */
#include "options.h"

#include <ostream>
#include <vector>

#include "cmdline.h"
#include "watchcli.h"

namespace slotscan {

namespace {

// Written as it stands by --help. The pairings and limits it states are repeated in TakeValue's
// messages and in the three conflict checks, so a change to either side has to be made in both.
const char* const kUsage =
    "Usage: slotscan [--sysfs-root DIR | --lspci FILE] [--registry FILE]\n"
    "  or:  slotscan --ports [--json | --setserial | --udev-rules | --prometheus] [--clock 1X|8X]\n"
    "                        [--sysfs-root DIR] [--output FILE]\n"
    "  or:  slotscan --apply [--clock 1X|8X] [--rx-trigger NODE:BYTES[,NODE:BYTES...]] [--check]\n"
    "                        [--json]\n"
    "  or:  slotscan --revert [--check] [--json]\n"
    "  or:  slotscan --join-group\n"
    "  or:  slotscan --watch [--json] [--interval SECONDS] [--sysfs-root DIR]\n"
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
    "Watching the ports live (never opens a port; the kernel's counters are root's to\n"
    "read, so for another user they come through the settings service, which polkit lets\n"
    "the active local session ask without a password):\n"
    "  --watch           a table of every port of every card, redrawn like top: bytes\n"
    "                    received and sent per second, the line errors of the last 10 s,\n"
    "                    the handshake lines (upper case when on) and who holds the port,\n"
    "                    with a sentence for each error that rises; q quits\n"
    "  --json            with --watch: one JSON object per sample on a line instead\n"
    "  --interval SECONDS\n"
    "                    with --watch: the time between samples, 0.1 to 3600 (default 1)\n"
    "\n"
    "Settings that last (made as root by the settings service octa-setupd on the system\n"
    "bus, which asks polkit first; in a terminal the password is asked there):\n"
    "  --apply           set every port of every card to the clock jumper's rate, register\n"
    "                    the ports the kernel left out, name them with udev rules and keep\n"
    "                    it so at every boot: /etc/octa-setup/ports.conf,\n"
    "                    /etc/udev/rules.d/60-octa-serial.rules and, when the kernel needs\n"
    "                    more ttyS slots, /etc/default/grub.d/octa-setup.cfg\n"
    "  --clock 1X|8X     with --apply: the card's clock jumper (default 1X)\n"
    "  --rx-trigger NODE:BYTES[,NODE:BYTES...]\n"
    "                    with --apply: a lower receive FIFO trigger level for the port at\n"
    "                    NODE (/dev/ttyS6 or ttyS6), where the port test saw overruns\n"
    "  --revert          remove those files and put the ports back as the kernel had them\n"
    "  --check           only say what --apply or --revert would change; change nothing\n"
    "  --json            with --apply or --revert: one JSON object (schema, changed, check,\n"
    "                    items with subject, change, state and reason), as for Ansible\n"
    "  --join-group      add the calling user to the group that owns the ports' nodes\n"
    "\n"
    "Long options may be abbreviated while the abbreviation is unambiguous. An option's\n"
    "value given as the next argument may not start with '-'; write --registry=FILE for\n"
    "such a name.\n"
    "\n"
    "Exit status: 0 success, 1 usage error, 2 input error (nothing found, nothing written),\n"
    "3 the registry file could not be written (it is left as it was) or standard output\n"
    "could not be written. With --ports and its forms: 0 every port is ready, 2 no card of\n"
    "the family on this PCI bus, 4 at least one port is not ready. With --apply, --revert and\n"
    "--join-group: 0 done or nothing to do, 1 it could not be done, 2 usage error (or a node\n"
    "that is no port of a card), 3 not authorised (also when no polkit agent could ask).\n";

} // namespace

// Returns 1 whatever the mode; ParseCommandLine ignores that result and returns its own status,
// which is 2 when a settings mode is named.
int UsageError(std::ostream& err, const std::string& message)
{
    err << cmdline::UsageText("slotscan", message);
    return 1;
}

namespace {

// Each value is the position of its option in the table of Options(), because the matcher reports
// a match as an index into that table: Help is 0, ClockOption 9, IntervalOption 18. An entry
// added, removed or moved in one list needs the same change in the other, or options are taken for
// their neighbours.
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
    Output,
    Apply,
    Revert,
    JoinGroup,
    RxTriggerOption,
    Check,
    WatchOption,
    IntervalOption
};

// The flag beside each name says whether the option takes a value. The seven marked true are those
// that the switch in ParseCommandLine leaves to TakeValue. The table is built at the first call
// and shared by the look-ahead and the real reading, so both match names against the same list.
const std::vector<cmdline::LongOption>& Options()
{
    static const std::vector<cmdline::LongOption> options = {
        {"help", false},       {"version", false}, {"registry", true},   {"sysfs-root", true},  {"lspci", true},
        {"ports", false},      {"json", false},    {"setserial", false}, {"udev-rules", false}, {"clock", true},
        {"prometheus", false}, {"output", true},   {"apply", false},     {"revert", false},     {"join-group", false},
        {"rx-trigger", true},  {"check", false},   {"watch", false},     {"interval", true},
    };
    return options;
}

// Whether the command line names one of the settings modes, whose usage errors exit with 2
// (their exit statuses are those of a change made or not), also when the error comes first.
bool NamesSettingsMode(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // What follows "--" is no option, so `slotscan -- --apply` does not count as naming a
        // settings mode.
        if (arg == "--")
            break;
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            // Matched through the same table as the real reading rather than compared as text.
            // Each argument is looked at on its own, without pairing options with their values, so
            // in `--output --apply` the second one counts as a mode and the status is 2.
            const int index = cmdline::MatchLong(arg, Options()).index;
            if (index == Apply || index == Revert || index == JoinGroup)
                return true;
        }
    }
    return false;
}

// What the command line named besides what CommandLine keeps: the checks of what goes
// with what need it.
struct Given {
    // Counted because line.form and line.settings keep only the last one read: after `--apply
    // --revert` the settings say Revert, and only modes == 2 shows that there were two.
    int forms = 0, modes = 0;
    // `ports` is an explicit --ports, whereas line.ports is also set by the forms and by --clock.
    // `clock` is needed because line.clock holds 1X by default. `json` stands apart from
    // `otherForm` because --apply, --revert and --watch accept --json but neither --setserial nor
    // --udev-rules.
    bool ports = false, clock = false, json = false, otherForm = false;
};

// An option that takes a value, taken into `line`; the usage error when the value is wrong.
std::string TakeValue(const cmdline::Item& m, CommandLine& line, Given& given)
{
    const std::string& value = m.value;
    if (m.index == ClockOption) {
        if (!cardlib::ParseClock(value, line.clock))
            return "option --clock takes 1X or 8X, not '" + value + "'";
        // A clock alone asks for the port list, so `slotscan --clock 8X` does not scan into the
        // registry file. With --apply or --watch, ParseCommandLine clears line.ports again at the
        // end.
        line.ports = given.clock = true;
        return "";
    }
    if (m.index == IntervalOption) {
        if (!ParseInterval(value, line.interval))
            return "option --interval takes seconds from 0.1 to 3600, not '" + value + "'";
        // The default of 1 second is also a value a user may give, so only this flag shows that
        // --interval was there.
        line.haveInterval = true;
        return "";
    }
    if (m.index == RxTriggerOption) {
        std::string error;
        // There is no separate flag for this option: the conflict checks take a list that is not
        // empty as the sign that it was given.
        if (!ParseRxTriggers(value, line.rxTrigger, error))
            return "option --rx-trigger: " + error;
        return "";
    }
    struct Target {
        std::string* value;
        bool* given;
    };
    // The last branch takes whatever is left, which today is only --lspci. A new option with a
    // value needs a branch of its own before it, or its value would be stored as the lspci file.
    const Target target = m.index == Registry ? Target{&line.registry, &line.haveRegistry}
        : m.index == SysfsRoot                ? Target{&line.sysfsRoot, &line.haveSysfs}
        : m.index == Output                   ? Target{&line.output, &line.haveOutput}
                                              : Target{&line.lspci, &line.haveLspci};
    *target.value = value;
    *target.given = true;
    return "";
}

// A settings mode (--apply, --revert, --join-group): the service acts on the machine it runs
// on, so no other tree, file or form goes with it. The usage error, or empty.
std::string SettingsModeConflict(const CommandLine& line, const Given& given)
{
    const char* mode = line.settings == Settings::Apply ? "--apply"
        : line.settings == Settings::Revert             ? "--revert"
                                                        : "--join-group";
    // The first match is the one named, so a line with several foreign options reports one of
    // them. line.ports is not tested, since --clock and --json set it too and both go with
    // --apply: `--apply --clock 8X --json` passes every test, while `--revert --clock 8X` is
    // refused for --clock.
    const char* foreign = line.watch ? "--watch"
        : line.haveInterval          ? "--interval"
        : given.ports                ? "--ports"
        : given.otherForm            ? (line.form == PortsForm::Setserial ? "--setserial" : "--udev-rules")
        : line.prometheus            ? "--prometheus"
        : line.haveOutput            ? "--output"
        : line.haveRegistry          ? "--registry"
        : line.haveLspci             ? "--lspci"
        : line.haveSysfs             ? "--sysfs-root"
        : line.settings != Settings::Apply && given.clock             ? "--clock"
        : line.settings != Settings::Apply && !line.rxTrigger.empty() ? "--rx-trigger"
        : line.settings == Settings::JoinGroup && line.check          ? "--check"
        : line.settings == Settings::JoinGroup && given.json          ? "--json"
                                                                      : nullptr;
    return foreign ? std::string(foreign) + " does not go with " + mode : std::string();
}

// The watch reads the ports of this machine's cards (or of the tree --sysfs-root names); it
// writes no file and knows no other form. The usage error, or empty.
std::string WatchConflict(const CommandLine& line, const Given& given)
{
    // Without --watch this is reached only because --interval was given, so that is the option to
    // name. With --watch, --json, --clock and --sysfs-root are absent from the list and therefore
    // accepted.
    const char* foreign = !line.watch ? "--interval"
        : given.ports                 ? "--ports"
        : line.check                  ? "--check"
        : !line.rxTrigger.empty()     ? "--rx-trigger"
        : line.prometheus             ? "--prometheus"
        : given.otherForm             ? (line.form == PortsForm::Setserial ? "--setserial" : "--udev-rules")
        : line.haveOutput             ? "--output"
        : line.haveRegistry           ? "--registry"
        : line.haveLspci              ? "--lspci"
                                      : nullptr;
    if (!foreign)
        return "";
    // The two endings follow the two cases: `--interval 2` alone gives "--interval belongs to
    // --watch", and `--watch --lspci f` gives "--lspci does not go with --watch".
    return std::string(foreign) + (line.watch ? " does not go with --watch" : " belongs to --watch");
}

// A scan into the registry file, or --ports in one of its forms. The usage error, or empty.
std::string ScanConflict(CommandLine& line, const Given& given)
{
    // Neither a scan nor a port list changes settings, so these two options have nothing to act on
    // here. When both are given, --check is the one named.
    if (line.check || !line.rxTrigger.empty())
        return std::string(line.check ? "--check" : "--rx-trigger") + " belongs to --apply"
            + (line.check ? " and --revert" : "");
    if (line.haveSysfs && line.haveLspci)
        return "--sysfs-root and --lspci exclude each other";
    if (line.prometheus && given.forms > 0)
        return "--prometheus excludes --json, --setserial and --udev-rules";
    if (given.forms > 1)
        return "--json, --setserial and --udev-rules exclude each other";
    // Set only after the exclusions have passed. Had the reading loop stored Prometheus in
    // line.form, a later --json would have replaced it; the separate flag keeps both visible to
    // the check above. This assignment is why `line` is not const here, unlike in the other two
    // checks.
    if (line.prometheus)
        line.form = PortsForm::Prometheus;
    // The forms, --prometheus and --clock have set line.ports by now, so `--json --output f`
    // passes without an explicit --ports.
    if (line.haveOutput && !line.ports)
        return "--output belongs to --ports and its forms";
    if (line.ports && (line.haveRegistry || line.haveLspci))
        return std::string(line.haveRegistry ? "--registry" : "--lspci")
            + " belongs to a scan into the registry file, not to --ports";
    return "";
}

} // namespace

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                    std::ostream& err)
{
    const int usageStatus = NamesSettingsMode(argc, argv) ? 2 : 1;
    // Prints the message and gives back the status chosen above in place of UsageError's 1, so
    // each error exit below is a single return.
    const auto usage = [&](const std::string& message) {
        UsageError(err, message);
        return usageStatus;
    };
    // Filled in before the reading so that --sysfs-root can replace it. line.haveSysfs stays false
    // for the default, and so the conflict checks object only to a root the user named.
    line.sysfsRoot = cardlib::DefaultSysfsRoot();
    Given given;
    cmdline::Rules rules;
    rules.dashValueHint = rules.valuesOnce = true;
    cmdline::Reader reader(argc, argv, Options(), rules);
    for (cmdline::Item m; reader.Next(m);) {
        if (!m.error.empty())
            return usage(m.error);
        // Inside this switch `continue` goes on to the next option, while `break` leaves the
        // switch for TakeValue below. A new option without a value must end in `continue`, or it
        // would be handled as one that has a value.
        switch (m.index) {
        // Help and version return at once: nothing after them is read and no conflict is checked,
        // so `--apply --watch --help` prints the help and gives 0. An error found before them
        // still wins.
        case Help: out << kUsage; return 0;
        case Version: out << cmdline::VersionText("slotscan (setup)"); return 0;
        case Ports: line.ports = given.ports = true; continue;
        case Json:
        case Setserial:
        case UdevRules:
            line.form = m.index == Json ? PortsForm::Json
                : m.index == Setserial  ? PortsForm::Setserial
                                        : PortsForm::UdevRules;
            // line.form holds the last form read; the count lets ScanConflict refuse `--setserial
            // --udev-rules`, which would otherwise quietly print only the rules.
            ++given.forms;
            (m.index == Json ? given.json : given.otherForm) = true;
            line.ports = true;
            continue;
        case Prometheus:
            line.prometheus = true;
            line.ports = true;
            continue;
        case Apply:
        case Revert:
        case JoinGroup:
            line.settings = m.index == Apply ? Settings::Apply
                : m.index == Revert          ? Settings::Revert
                                             : Settings::JoinGroup;
            ++given.modes;
            continue;
        case Check: line.check = true; continue;
        case WatchOption: line.watch = true; continue;
        default: break;
        }
        if (const std::string error = TakeValue(m, line, given); !error.empty())
            return usage(error);
    }
    // Has to come before the choice of conflict check, which sees only the last mode in
    // line.settings and would judge the other options by that one alone.
    if (given.modes > 1)
        return usage("--apply, --revert and --join-group exclude each other");
    // Exactly one check runs, with a settings mode taking precedence: `--apply --watch` is refused
    // as "--watch does not go with --apply". A lone --interval goes to WatchConflict, so that it
    // is refused and not ignored by a scan.
    const std::string conflict = line.settings != Settings::None ? SettingsModeConflict(line, given)
        : line.watch || line.haveInterval                        ? WatchConflict(line, given)
                                                                 : ScanConflict(line, given);
    if (!conflict.empty())
        return usage(conflict);
    // --json, --clock and --prometheus set line.ports while the mode was still unknown. Clearing
    // it leaves the flag true only for a real port list, so `--apply --json` does not look like
    // `--ports --json` to a caller that tests it.
    if (line.settings != Settings::None || line.watch || line.haveInterval)
        line.ports = false;
    return std::nullopt;
}

} // namespace slotscan
