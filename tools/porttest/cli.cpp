/*
 * Turns octa-porttest's arguments into a test plan, runs it and prints the report. Run drives the
 * whole: ParseCommandLine fills a CommandLine or returns an exit status at once, a scan of the
 * cards supplies ports and their details, and the resulting Plan goes to porttest::Run. Progress
 * goes to the error stream and the report to the output stream, so redirected results stay free of
 * progress text. The signal handlers are installed after the plan is complete and before the test
 * starts, because a stop in mid-test has to put the ports' settings back.
 */
#include "cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>

#include "cmdline.h"

namespace porttestcli {

namespace {

// The defaults and exit statuses quoted here are set in code elsewhere, so a change there needs a
// change here. Status 2 comes from UsageError and from Run's checks of the nodes; the status of a
// finished test comes from porttest::ExitStatus.
const char* const kUsage =
    "Usage: octa-porttest --loopback NODE... [OPTION]...\n"
    "  or:  octa-porttest --pair NODE NODE [OPTION]...\n"
    "  or:  octa-porttest --wiring [NODE...] [OPTION]...\n"
    "\n"
    "Tests whether serial ports, with the plugs and cables on them, carry bytes at each rate\n"
    "without loss. All ports run at once. A port that another program holds is not opened;\n"
    "a tested port is held exclusively and left with the settings it had.\n"
    "\n"
    "Wiring (one of):\n"
    "  --loopback NODE...  a loopback plug on each port (TX to RX; the handshake lines the\n"
    "                      plug loops are reported)\n"
    "  --pair NODE NODE    a cable between two ports; each checks what the other sent\n"
    "  --wiring [NODE...]  find the wiring: each port sends its identity and the test\n"
    "                      reports whether it is looped, wired to which port, or connected\n"
    "                      to nothing that answers; then tests what it found. Without\n"
    "                      nodes: every port of every OCTA card on this machine\n"
    "\n"
    "Options:\n"
    "  --rates LIST        rates to test, comma-separated (default: 9600 to 115200, or to\n"
    "                      921600 with --clock 8X)\n"
    "  --seconds N         send for about N seconds at each rate\n"
    "  --bytes N           send N bytes at each rate (default 4096)\n"
    "  --json              the results as JSON: one object (schema, ports), in it one\n"
    "                      object per port\n"
    "  --clock 1X|8X       the card's clock jumper, for the default rates (default 1X)\n"
    "  --half-duplex       a pair runs one direction at a time (the default for OCTA-485\n"
    "                      ports, which may share two wires)\n"
    "  --sysfs-root DIR    read the cards from DIR (default: $SETUP_SYSFS_ROOT, else /sys)\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "A NODE without a '/' names a node under /dev (ttyS4 is /dev/ttyS4).\n"
    "\n"
    "Long options may be abbreviated while the abbreviation is unambiguous. An option's\n"
    "value given as the next argument may not start with '-'; write --rates=LIST for that.\n"
    "\n"
    "Exit status: 0 every port passed, 1 some port failed, 2 a usage error or no such port,\n"
    "3 a port busy or not accessible.\n";

// Returns the status as well as printing, so that a caller can refuse and leave in a single return
// statement.
int UsageError(std::ostream& err, const std::string& message)
{
    err << cmdline::UsageText("octa-porttest", message);
    return 2;
}

// Splits at commas and appends to `rates`, so a list refused halfway leaves the earlier rates in
// it; the caller must drop the result on false.
bool ParseRates(const std::string& text, std::vector<long>& rates)
{
    std::size_t start = 0;
    // The comparison is <= so that an empty last item is seen: for "9600," the second round starts
    // at 5, the text's size, finds an empty item and refuses the list. An empty text is refused
    // the same way in the first round.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        // Nine digits at most keep std::stol within even a 32-bit long (999999999 is below
        // 2147483647), so it cannot throw here. The digit test also keeps out signs and blanks,
        // which stol would accept.
        if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long rate = std::stol(item);
        if (!porttest::SupportedRate(rate))
            return false;
        rates.push_back(rate);
        start = comma + 1;
    }
    return !rates.empty();
}

// Fractions such as "0.5" are allowed.
bool ParseSeconds(const std::string& text, double& seconds)
{
    // strtod alone would also take signs, exponents, hexadecimal, "inf" and "nan"; limiting the
    // characters first leaves plain decimals.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // The whole text must have been used: "1.2.3" stops at the second point and "." converts
    // nothing, so in both cases `end` does not reach the terminator.
    return *end == '\0' && porttest::SecondsAllowed(seconds);
}

bool ParseBytes(const std::string& text, std::uint64_t& bytes)
{
    // Twelve digits stay far below the 64-bit limit, so std::stoull cannot overflow or throw.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    bytes = std::stoull(text);
    return bytes > 0;
}

} // namespace

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                    std::ostream& err)
{
    // The enumerators are positions in `options` below: the reader reports an option by its index,
    // so both lists must keep the same order.
    enum { Help, Version, Loopback, Pair, Wiring, Rates, Seconds, Bytes, Json, Clock, HalfDuplex, SysfsRoot };
    static const std::vector<cmdline::LongOption> options = {
        {"help", false},   {"version", false}, {"loopback", false},    {"pair", false},
        {"wiring", false}, {"rates", true},    {"seconds", true},      {"bytes", true},
        {"json", false},   {"clock", true},    {"half-duplex", false}, {"sysfs-root", true},
    };
    // Set before the arguments are read, so that --sysfs-root replaces the default.
    line.sysfsRoot = cardlib::DefaultSysfsRoot();
    cmdline::Rules rules;
    rules.operands = rules.emptyValues = rules.valuesOnce = true;
    cmdline::Reader reader(argc, argv, options, rules);
    // Arguments are handled in order, and the first error, --help or --version ends the parse. The
    // checks that compare options with one another therefore wait until after the loop.
    for (cmdline::Item m; reader.Next(m);) {
        if (!m.error.empty())
            return UsageError(err, m.error);
        if (m.index == cmdline::Item::kOperand) {
            line.nodes.push_back(m.value);
            continue;
        }
        const std::string name = std::string("--") + options[std::size_t(m.index)].name;
        switch (m.index) {
        case Help: out << kUsage; return 0;
        case Version: out << cmdline::VersionText("octa-porttest (setup)"); return 0;
        case Json: line.json = true; continue;
        case HalfDuplex: line.halfDuplex = true; continue;
        case Loopback:
        case Pair:
        case Wiring:
            // Catches a repeated mode as well as two different ones, since the flag does not
            // record which came first.
            if (line.haveMode)
                return UsageError(err, "--loopback, --pair and --wiring exclude each other");
            line.haveMode = true;
            line.wiring = m.index == Loopback ? porttest::Wiring::loopback
                : m.index == Pair             ? porttest::Wiring::pair
                                              : porttest::Wiring::find;
            continue;
        // The options left over are those that take a value; they are parsed below the switch.
        default: break;
        }
        const std::string& value = m.value;
        // The have... flags take the parser's result, and Run later uses them to tell a given
        // value from a default.
        bool ok = true;
        if (m.index == Rates)
            ok = line.haveRates = ParseRates(value, line.rates);
        else if (m.index == Seconds)
            ok = line.haveSeconds = ParseSeconds(value, line.seconds);
        else if (m.index == Bytes)
            ok = line.haveBytes = ParseBytes(value, line.bytes);
        else if (m.index == Clock)
            ok = cardlib::ParseClock(value, line.clock);
        else
            ok = !(line.sysfsRoot = value).empty();
        // One message for every bad value: it names the option, what it accepts and the text
        // given, as in "option --clock takes 1X or 8X, not '2X'".
        if (!ok) {
            const std::string want = m.index == Rates ? "a comma-separated list of standard rates (9600,115200)"
                : m.index == Seconds
                ? "a number of seconds above 0, up to " + std::to_string(long(porttest::kMaxSeconds))
                : m.index == Bytes ? "a number of bytes above 0"
                : m.index == Clock ? "1X or 8X"
                                   : "a folder";
            return UsageError(err, "option " + name + " takes " + want + ", not '" + value + "'");
        }
    }
    if (!line.haveMode)
        return UsageError(err, "say how the ports are wired: --loopback, --pair or --wiring");
    if (line.haveSeconds && line.haveBytes)
        return UsageError(err, "--seconds and --bytes exclude each other");
    // These checks leave --wiring as the one mode that may come without nodes, which Run relies on
    // when it fills in the cards' ports.
    if (line.wiring == porttest::Wiring::loopback && line.nodes.empty())
        return UsageError(err, "--loopback needs the nodes of the ports to test");
    if (line.wiring == porttest::Wiring::pair && line.nodes.size() != 2)
        return UsageError(err, "--pair needs exactly two nodes");
    return std::nullopt;
}

namespace {

// Held while a progress line is formatted and written, so that callbacks running at the same time
// cannot mix their output.
std::mutex gProgressMutex;

// Ends the process without returning to the interrupted code. Ports are restored first, then the
// message goes out through write() and _exit(), which may be called from a signal handler, unlike
// stream output or exit(). SIGINT is signal 2, so the status is 130, as shells report it.
void OnSignal(int signal)
{
    porttest::RestoreOpenPorts();
    static const char text[] = "\nocta-porttest: stopped; the ports are as they were\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
    _exit(128 + signal);
}

// All three signals are blocked while the handler runs, so that a second Ctrl-C or a hang-up
// cannot interrupt the restoring of the ports.
void CatchSignals()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

// Follows the rule in the usage text: "ttyS4" becomes devRoot + "/ttyS4", while a name with a
// slash is kept as given, even a relative one.
std::string FullNode(const std::string& node, const std::string& devRoot)
{
    return node.find('/') == std::string::npos ? devRoot + "/" + node : node;
}

} // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CommandLine line;
    if (const std::optional<int> status = ParseCommandLine(argc, argv, line, out, err))
        return *status;
    cardlib::Options options;
    options.sysfsRoot = line.sysfsRoot;
    options.devRoot = cardlib::DefaultDevRoot();
    options.clock = line.clock;
    options.user = cardlib::User::Current();
    const cardlib::Scan scan = cardlib::ReadPorts(options);

    // Seconds and bytes are copied only when given; otherwise the Plan keeps its own defaults.
    porttest::Plan plan;
    plan.wiring = line.wiring;
    plan.halfDuplex = line.halfDuplex;
    plan.rates = line.haveRates ? line.rates : porttest::DefaultRates(line.clock);
    if (line.haveSeconds)
        plan.seconds = line.seconds;
    if (line.haveBytes)
        plan.bytes = line.bytes;
    // Reached with --wiring alone, since the other modes have been refused without nodes. The two
    // messages tell a machine without a card from one whose card ports the kernel has not
    // registered.
    if (line.nodes.empty()) {
        plan.ports = porttest::CardPorts(scan, options.devRoot);
        if (plan.ports.empty()) {
            err << "octa-porttest: "
                << (scan.cards.empty() ? cardlib::NoCardText(options)
                                       : "no port of the cards is registered with the kernel: see slotscan --ports")
                << "\n";
            return 2;
        }
    }
    // A named node that is also a card's port takes over what the scan knows about it. Paths are
    // compared as text, so a link to such a port does not match; it is still tested, with
    // PlannedPort's defaults.
    const std::vector<porttest::PlannedPort> known = porttest::CardPorts(scan, options.devRoot);
    for (const std::string& given : line.nodes) {
        porttest::PlannedPort wanted;
        wanted.node = FullNode(given, options.devRoot);
        for (const porttest::PlannedPort& k : known)
            if (k.node == wanted.node)
                wanted = k;
        struct stat st {};
        // stat follows links, so a link to a character device is accepted, while a missing path or
        // a plain file ends the run before any test starts.
        if (stat(wanted.node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
            err << "octa-porttest: " << wanted.node << ": no such port\n";
            return 2;
        }
        plan.ports.push_back(wanted);
    }

    CatchSignals();
    const bool tty = isatty(STDERR_FILENO);
    // Parallel to plan.ports: the progress callback looks a name up by the port's index there.
    std::vector<std::string> names;
    for (const porttest::PlannedPort& p : plan.ports)
        names.push_back(p.node.substr(p.node.rfind('/') + 1));
    const auto results = porttest::Run(plan, [&](const porttest::Progress& p) {
        if (!tty)
            return;
        std::lock_guard lock(gProgressMutex);
        // The line is rewritten in place: return to the first column, clear, print. Half-way
        // through with ttyS4 at 9600 it reads " 50%  ttyS4 at 9600"; with no rate, a result
        // follows the name after a colon if there is one. snprintf cuts longer text to the buffer.
        char text[160];
        std::snprintf(text, sizeof text, "\r\033[K%3.0f%%  %s%s%s", p.overall * 100, names[p.port].c_str(),
                      p.rate ? " at " : (p.result ? ": " : ""),
                      p.rate ? std::to_string(p.rate).c_str() : (p.result ? OutcomeName(p.result->result) : ""));
        err << text << std::flush;
    });
    // Clears the last progress line so that the report starts on an empty one when both streams
    // share a terminal.
    if (tty)
        err << "\r\033[K" << std::flush;
    out << (line.json ? porttest::JsonReport(results) : porttest::TextReport(results));
    return porttest::ExitStatus(results);
}

} // namespace porttestcli
