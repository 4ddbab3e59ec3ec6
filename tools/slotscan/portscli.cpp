#include "portscli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "counters.h"
#include "metrics.h"
#include "setupbus.h"

namespace slotscan {

namespace {

double Seconds(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The terminal's polkit agent for the length of one call, the way systemctl starts it: only
// where a person at a terminal can answer (stdin and stderr are ttys), not for root (polkit
// asks root nothing), and only when pkttyagent is installed. --fallback leaves a desktop's
// own agent in charge where one runs.
class TtyAgent {
public:
    TtyAgent()
    {
        static const char* const kAgent = "/usr/bin/pkttyagent";
        if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO) || ::geteuid() == 0 || ::access(kAgent, X_OK) != 0)
            return;
        int notify[2];
        if (::pipe2(notify, O_CLOEXEC) != 0)
            return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The agent must not outlive us, and its prompt belongs on the terminal, also when
            // our standard output goes to a pipe (--json | jq).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(1);
            if (!::isatty(STDOUT_FILENO))
                ::dup2(STDERR_FILENO, STDOUT_FILENO);
            const int fd = ::fcntl(notify[1], F_DUPFD, 3); // without close-on-exec
            char number[16];
            std::snprintf(number, sizeof number, "%d", fd);
            ::execl(kAgent, kAgent, "--notify-fd", number, "--fallback", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(notify[1]);
        if (pid_ > 0) {
            // The agent closes the pipe once it is registered with polkit; a call made before
            // that would find no agent. Not forever: an agent that hangs must not hang us.
            pollfd p{notify[0], POLLIN, 0};
            ::poll(&p, 1, 10000);
        }
        ::close(notify[0]);
    }
    ~TtyAgent()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    TtyAgent(const TtyAgent&) = delete;
    TtyAgent& operator=(const TtyAgent&) = delete;

private:
    pid_t pid_ = -1;
};

} // namespace

bool ParseRxTriggers(const std::string& text, std::vector<RxTrigger>& out, std::string& error)
{
    std::set<std::string> seen;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t colon = part.rfind(':');
        std::string node = part.substr(0, colon == std::string::npos ? part.size() : colon);
        const std::string bytes = colon == std::string::npos ? std::string() : part.substr(colon + 1);
        if (node.rfind("/dev/", 0) == 0)
            node.erase(0, 5);
        bool nodeOk = node.size() > 4 && node.size() <= 8 && node.rfind("ttyS", 0) == 0;
        for (std::size_t i = 4; nodeOk && i < node.size(); ++i)
            nodeOk = node[i] >= '0' && node[i] <= '9';
        int level = 0;
        bool levelOk = !bytes.empty() && bytes.size() <= 3;
        for (const char c : bytes) {
            levelOk = levelOk && c >= '0' && c <= '9';
            level = level * 10 + (c - '0');
        }
        levelOk = levelOk && level >= 1 && level <= 255;
        if (!nodeOk || !levelOk) {
            error = "'" + part + "' is not NODE:BYTES (a ttyS node such as /dev/ttyS6 and a level of 1 to 255 bytes)";
            return false;
        }
        if (!seen.insert(node).second) {
            error = node + " is given twice";
            return false;
        }
        out.push_back({node, level});
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

std::string OutcomeJson(const cardlib::Outcome& outcome, bool check)
{
    nlohmann::json items = nlohmann::json::array();
    for (const cardlib::Item& item : outcome.items)
        items.push_back({{"subject", item.subject},
                         {"change", item.change},
                         {"state", cardlib::ItemStateName(item.state)},
                         {"reason", item.reason}});
    const nlohmann::json doc = {{"schema", 1}, {"changed", outcome.changed}, {"check", check}, {"items", items}};
    // A holder's command name is whatever bytes it chose: never a reason to print nothing.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int RunSettings(const SettingsCommand& command, const cardlib::Options& options, std::ostream& out, std::ostream& err)
{
    cardlib::Request request;
    request.op = command.mode == Settings::Revert ? cardlib::Request::Op::Revert : cardlib::Request::Op::Apply;
    request.clock = command.clock;
    request.check = command.check;
    if (!command.rxTrigger.empty()) {
        // The service takes a port by its card and letter, which do not move when the kernel
        // numbers its slots anew; the node is only how the user knows it now.
        const cardlib::Scan scan = cardlib::ReadPorts(options);
        if (!scan.error.empty()) {
            err << "slotscan: " << scan.error << "\n";
            return 1;
        }
        for (const RxTrigger& wanted : command.rxTrigger) {
            const cardlib::Port* found = nullptr;
            for (const cardlib::Port& port : scan.ports)
                if (port.tty == wanted.tty)
                    found = &port;
            if (!found) {
                err << "slotscan: /dev/" << wanted.tty << " is no port of an OCTA card on this machine\n";
                return 2;
            }
            request.fifo.push_back({scan.cards[found->card].pci, found->index, wanted.bytes});
        }
    }
    setupbus::Reply reply;
    {
        const TtyAgent agent;
        reply = command.mode == Settings::JoinGroup ? setupbus::JoinGroup() : setupbus::Call(request);
    }
    if (reply.status != setupbus::Reply::Status::Ok) {
        err << "slotscan: " << reply.message << "\n";
        return setupbus::ExitStatus(reply);
    }
    if (command.mode == Settings::JoinGroup) {
        out << "slotscan: " << reply.join.user
            << (reply.join.changed ? " was added to the group " : " is already in the group ") << reply.join.group
            << "; log out and in again for it to hold in your session.\n";
        return 0;
    }
    out << (command.json ? OutcomeJson(reply.outcome, command.check)
                         : cardlib::OutcomeText(reply.outcome, command.check));
    return setupbus::ExitStatus(reply);
}

int RunPorts(const cardlib::Options& options, PortsForm form, std::ostream& out, std::ostream& err,
             const std::string& outputFile)
{
    cardlib::ScanTime time;
    time.started = Seconds(CLOCK_REALTIME);
    const double start = Seconds(CLOCK_MONOTONIC);
    const cardlib::Scan scan = cardlib::ReadPorts(options);
    const bool read = scan.error.empty();
    std::string text;
    switch (form) {
    case PortsForm::Text:
        if (read)
            text = cardlib::TextReport(scan, options.clock);
        break;
    case PortsForm::Json: text = cardlib::JsonReport(scan, options.clock); break;
    case PortsForm::Setserial:
        if (read) {
            text = cardlib::SetserialLines(scan, options.clock);
            // The lines stay lines to run; what they had to settle for is said beside them.
            for (const std::string& note : cardlib::LegacySlotNotes(scan))
                err << "slotscan: note: " << note << "\n";
        }
        break;
    case PortsForm::UdevRules:
        if (!scan.cards.empty())
            text = cardlib::UdevRules(scan);
        break;
    case PortsForm::Prometheus: {
        const cardlib::Counters counters =
            read ? cardlib::ReadCounters(cardlib::DefaultProcRoot()) : cardlib::Counters{};
        time.duration = Seconds(CLOCK_MONOTONIC) - start;
        text = cardlib::PrometheusReport(scan, options.clock, counters, time);
        break;
    }
    }
    // Nothing to say for a bus that could not be read: an older file stays as it was.
    const bool write = read || form == PortsForm::Json || form == PortsForm::Prometheus;
    if (!outputFile.empty() && write) {
        std::string error;
        if (!cardlib::ReplaceFile(outputFile, text, error)) {
            err << "slotscan: " << error << "\n";
            return 3;
        }
    } else if (outputFile.empty()) {
        out << text;
    }
    if (!read) {
        err << "slotscan: " << scan.error << "\n";
        return 2;
    }
    if (scan.cards.empty()) {
        err << "slotscan: " << cardlib::NoCardText(options) << "\n";
        return 2;
    }
    return scan.AllReady() ? 0 : 4;
}

} // namespace slotscan
