#include "watchcli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "counters.h"
#include "holders.h"
#include "setupbus.h"

namespace slotscan {

namespace {

// The window the table's error column and the sentences count in.
constexpr double kErrorWindow = 10;
// The sentences the table keeps below the ports.
constexpr std::size_t kSentencesKept = 50;

double Monotonic()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// SIGINT, SIGTERM (and SIGWINCH for the table) end up as a byte in this pipe, which the loop
// polls beside the keyboard: no signal is lost between a check and the wait.
int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gStop = 0, gResized = 0, gSuspend = 0;

void OnSignal(int signal)
{
    const int saved = errno;
    if (signal == SIGWINCH)
        gResized = 1;
    else if (signal == SIGTSTP)
        gSuspend = 1;
    else
        gStop = 1;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

class Signals {
public:
    Signals()
    {
        if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            gSignalPipe[0] = gSignalPipe[1] = -1;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP})
            ::sigaction(s, &action, &saved_[Index(s)]);
        // A reader that goes away (| head) ends the JSON lines with EPIPE, not with a signal.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &saved_[Index(SIGPIPE)]);
    }
    ~Signals()
    {
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGPIPE})
            ::sigaction(s, &saved_[Index(s)], nullptr);
        for (int& fd : gSignalPipe)
            if (fd >= 0)
                ::close(fd), fd = -1;
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    int Fd() const { return gSignalPipe[0]; }
    void Drain() const
    {
        char buffer[64];
        while (gSignalPipe[0] >= 0 && ::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {}
    }

private:
    static int Index(int s)
    {
        return s == SIGINT ? 0 : s == SIGTERM ? 1 : s == SIGHUP ? 2 : s == SIGWINCH ? 3 : s == SIGTSTP ? 4 : 5;
    }
    struct sigaction saved_[6]{};
};

// The terminal as the table needs it: the alternate screen, no cursor, keys one at a time
// without echo (Ctrl-C still a signal). Everything is put back on the way out, also after a
// signal, since the loop returns here for every way it ends.
class Screen {
public:
    Screen()
    {
        if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            haveTermios_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        Put("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
    }
    ~Screen()
    {
        Put("\x1b[?25h\x1b[?1049l");
        if (haveTermios_)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool KeyInput() const { return haveTermios_; }
    static bool Put(const std::string& text)
    {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    static void Size(int& columns, int& rows)
    {
        winsize ws{};
        columns = 80, rows = 24;
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
            columns = ws.ws_col, rows = ws.ws_row;
    }

private:
    termios saved_{};
    bool haveTermios_ = false;
};

// The counters: from the file where this process may read them (root, or a test's tree),
// else from the settings service. The choice is made at the first reading and kept, so that
// the numbers of one run come from one place.
class Source {
public:
    explicit Source(std::string procRoot) : procRoot_(std::move(procRoot)) {}

    cardlib::Counters Read(WatchSource& from)
    {
        if (kind_ != WatchSource::service) {
            cardlib::Counters direct = cardlib::ReadCounters(procRoot_);
            // Only this machine's own file may be stood in for by the service's reading of it.
            const bool own = procRoot_ == "/proc";
            const bool refused = direct.reason == "root-only" || direct.reason == "needs-cap-sys-admin";
            if (direct.available || !own || !refused || kind_ == WatchSource::file) {
                if (direct.available)
                    kind_ = WatchSource::file;
                from = direct.available ? WatchSource::file : WatchSource::none;
                return direct;
            }
        }
        // After a refusal, or with no service to ask, only now and then: each question is a
        // line in the service's log and a question to polkit.
        const double now = Monotonic();
        if (now < retryAt_) {
            from = WatchSource::none;
            cardlib::Counters none;
            none.reason = reason_;
            return none;
        }
        const setupbus::Reply reply = setupbus::ReadSerialInfo();
        if (reply.status == setupbus::Reply::Status::Ok) {
            kind_ = WatchSource::service;
            from = WatchSource::service;
            message_.clear();
            return cardlib::ParseSerialInfo(reply.serialInfo);
        }
        from = WatchSource::none;
        cardlib::Counters none;
        // polkit's no, also when it would have asked a password: a watch never asks one.
        const bool refused =
            reply.status == setupbus::Reply::Status::NotAuthorized || reply.status == setupbus::Reply::Status::NoAgent;
        none.reason = refused ? "not-authorized" : "no-service";
        message_ = reply.message;
        reason_ = none.reason;
        retryAt_ = now + kRetrySeconds;
        return none;
    }
    // Why the service gave nothing, in its words; empty when it did.
    const std::string& Message() const { return message_; }

private:
    static constexpr double kRetrySeconds = 10;
    std::string procRoot_;
    WatchSource kind_ = WatchSource::none;
    std::string message_, reason_;
    double retryAt_ = 0;
};

std::string Rate(double perSecond)
{
    char buffer[32];
    if (perSecond < 9999.5)
        std::snprintf(buffer, sizeof buffer, "%.0f", perSecond);
    else if (perSecond < 999950)
        std::snprintf(buffer, sizeof buffer, "%.1fk", perSecond / 1e3);
    else
        std::snprintf(buffer, sizeof buffer, "%.1fM", perSecond / 1e6);
    return buffer;
}

// A line of the table cut at the terminal's width (the text is ASCII but for a holder's name,
// whose bytes are cut where they fall).
std::string Cut(std::string line, int columns)
{
    if (columns > 0 && line.size() > static_cast<std::size_t>(columns))
        line.resize(static_cast<std::size_t>(columns));
    return line + "\x1b[K\r\n";
}

std::string Pad(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string ErrorsText(const std::array<std::uint64_t, cardlib::kErrorKinds>& errors)
{
    static const char* const kShort[cardlib::kErrorKinds] = {"fe", "pe", "oe", "brk", "bo"};
    std::string text;
    for (std::size_t k = 0; k < cardlib::kErrorKinds; ++k)
        if (errors[k] != 0)
            text += (text.empty() ? "" : " ") + std::string(kShort[k]) + ":" + std::to_string(errors[k]);
    return text;
}

std::string HoldersText(const std::vector<porttest::Holder>& holders)
{
    std::string text;
    for (const porttest::Holder& h : holders)
        text += (text.empty() ? "" : ", ") + h.name + " (" + std::to_string(h.pid) + ")";
    return text;
}

std::string SourceText(const cardlib::Watch& watch, WatchSource source)
{
    if (source == WatchSource::file)
        return "counters from /proc/tty/driver/serial";
    if (source == WatchSource::service)
        return "counters through octa-setupd";
    return "no counters (" + watch.Reading().reason + ")";
}

} // namespace

bool ParseInterval(const std::string& text, double& seconds)
{
    if (text.empty() || text.size() > 16)
        return false;
    bool point = false, digit = false;
    for (char c : text) {
        if (c == '.' && !point)
            point = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else
            return false;
    }
    if (!digit)
        return false;
    const double value = std::strtod(text.c_str(), nullptr);
    if (!(value >= 0.1 - 1e-12 && value <= 3600))
        return false;
    seconds = value;
    return true;
}

const char* WatchSourceName(WatchSource source)
{
    switch (source) {
    case WatchSource::file: return "file";
    case WatchSource::service: return "service";
    default: return nullptr;
    }
}

std::string LinesText(unsigned lines)
{
    std::string text;
    for (unsigned line : cardlib::kModemLines) {
        std::string name = cardlib::ModemLineName(line);
        if (!(lines & line))
            std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(c - 'A' + 'a'); });
        text += (text.empty() ? "" : " ") + name;
    }
    return text;
}

std::string WatchJson(const cardlib::Watch& watch, const std::vector<cardlib::WatchEvent>& events, double time,
                      double monotonic, double interval, WatchSource source)
{
    using nlohmann::ordered_json;
    ordered_json doc;
    doc["schema"] = kWatchJsonSchema;
    doc["time"] = std::round(time * 1000) / 1000;
    // The clock the samples were taken on, to line them up with other programs' events.
    doc["monotonic"] = std::round(monotonic * 1000) / 1000;
    doc["interval"] = interval;
    const char* from = WatchSourceName(source);
    doc["source"] = from ? ordered_json(from) : ordered_json(nullptr);
    doc["counters"] = watch.Reading().available;
    doc["reason"] = watch.Reading().available ? ordered_json(nullptr) : ordered_json(watch.Reading().reason);
    ordered_json ports = ordered_json::array();
    for (std::size_t i = 0; i < watch.Ports().size(); ++i) {
        const cardlib::PortWatch& p = watch.Ports()[i];
        ordered_json port;
        port["card"] = p.port.card;
        port["letter"] = p.port.letter;
        port["node"] = p.port.node.empty() ? ordered_json(nullptr) : ordered_json("/dev/" + p.port.tty);
        port["counted"] = p.counted;
        const auto rate = [&](double value) {
            return p.rated ? ordered_json(std::round(value * 10) / 10) : ordered_json(nullptr);
        };
        port["rx_per_s"] = rate(p.rxRate);
        port["tx_per_s"] = rate(p.txRate);
        port["rx"] = p.counted ? ordered_json(p.counters.rx) : ordered_json(nullptr);
        port["tx"] = p.counted ? ordered_json(p.counters.tx) : ordered_json(nullptr);
        // The rise of each error counter since the sample before, and within the window.
        ordered_json rose, window;
        const std::array<std::uint64_t, cardlib::kErrorKinds> within = watch.ErrorsWithin(i, kErrorWindow);
        for (std::size_t k = 0; k < cardlib::kErrorKinds; ++k) {
            const char* id = cardlib::ErrorKindId(static_cast<cardlib::ErrorKind>(k));
            rose[id] = p.rose[k];
            window[id] = within[k];
        }
        port["errors"] = p.counted ? rose : ordered_json(nullptr);
        port["errors_10s"] = p.counted ? window : ordered_json(nullptr);
        if (p.counted) {
            ordered_json lines;
            for (unsigned line : cardlib::kModemLines)
                lines[cardlib::ModemLineName(line)] = (p.lines & line) != 0;
            port["lines"] = lines;
        } else {
            port["lines"] = nullptr;
        }
        ordered_json holders = ordered_json::array();
        for (const porttest::Holder& h : p.holders)
            holders.push_back({{"pid", h.pid}, {"name", h.name}});
        port["holders"] = holders;
        ports.push_back(std::move(port));
    }
    doc["ports"] = std::move(ports);
    ordered_json sentences = ordered_json::array();
    for (const cardlib::WatchEvent& e : events)
        sentences.push_back(e.text);
    doc["events"] = std::move(sentences);
    // A holder's command name is whatever bytes it chose: never a reason to print nothing.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string WatchTable(const cardlib::Watch& watch, const std::deque<std::string>& sentences, double interval,
                       WatchSource source, int columns, int rows)
{
    char every[48];
    std::snprintf(every, sizeof every, "every %g s", interval);
    std::string out = "\x1b[H";
    int used = 0;
    const auto line = [&](const std::string& text) {
        if (used < rows) {
            out += Cut(text, columns);
            ++used;
        }
    };
    line("slotscan --watch: " + std::to_string(watch.Ports().size()) + " ports, " + every + ", "
         + SourceText(watch, source) + "; q quits");
    line("");
    line(Pad("PORT", 20) + Pad("TTY", 8) + Pad("RX/s", 8) + Pad("TX/s", 8) + Pad("ERRORS 10s", 20) + Pad("LINES", 22)
         + "HOLDER");
    for (std::size_t i = 0; i < watch.Ports().size(); ++i) {
        const cardlib::PortWatch& p = watch.Ports()[i];
        const std::string dash = "-";
        line(Pad(p.port.name, 20) + Pad(p.port.tty.empty() ? dash : p.port.tty, 8)
             + Pad(p.rated ? Rate(p.rxRate) : dash, 8) + Pad(p.rated ? Rate(p.txRate) : dash, 8)
             + Pad(p.counted ? ErrorsText(watch.ErrorsWithin(i, kErrorWindow)) : dash, 20)
             + Pad(p.counted ? LinesText(p.lines) : dash, 22) + HoldersText(p.holders));
    }
    if (!sentences.empty() && used + 2 < rows) {
        line("");
        // The newest last, as many lines as fit; a long sentence wraps at a space, its
        // further lines indented.
        std::vector<std::string> wrapped;
        const std::size_t width = static_cast<std::size_t>(std::max(columns, 20));
        for (const std::string& sentence : sentences) {
            std::string rest = sentence;
            bool first = true;
            while (!rest.empty()) {
                const std::string indent = first ? "" : "    ";
                std::size_t take = rest.size();
                if (indent.size() + rest.size() > width) {
                    const std::size_t space = rest.rfind(' ', width - indent.size());
                    take = space != std::string::npos && space > 0 ? space : width - indent.size();
                }
                wrapped.push_back(indent + rest.substr(0, take));
                rest.erase(0, take);
                while (!rest.empty() && rest.front() == ' ')
                    rest.erase(0, 1);
                first = false;
            }
        }
        const std::size_t room = static_cast<std::size_t>(rows - used);
        for (std::size_t k = wrapped.size() > room ? wrapped.size() - room : 0; k < wrapped.size(); ++k)
            line(wrapped[k]);
    }
    out += "\x1b[J";
    return out;
}

namespace {

// The watch over every port of the scan, its holders looked for as the port test does.
cardlib::Watch MakeWatch(const cardlib::Options& options, const WatchCommand& command, const cardlib::Scan& scan)
{
    cardlib::WatchOptions watchOptions;
    watchOptions.interval = command.interval;
    watchOptions.eventWindow = kErrorWindow;
    watchOptions.procRoot = cardlib::DefaultProcRoot();
    watchOptions.findHolders = porttest::FindHoldersOf;
    return cardlib::Watch(cardlib::WatchedPorts(scan, options.devRoot), watchOptions);
}

// Ctrl-Z: the shell gets its terminal back as it was, and the table returns on fg.
void Suspend(std::optional<Screen>& screen)
{
    const bool table = screen.has_value();
    screen.reset();
    ::kill(::getpid(), SIGSTOP);
    if (table)
        screen.emplace();
}

// Waits until the next sample is due, a signal comes or a key is pressed; true when the watch
// ends: q pressed, the terminal gone, or the wait failed.
bool WaitUntil(double next, const Signals& signals, const std::optional<Screen>& screen)
{
    pollfd fds[2] = {{signals.Fd(), POLLIN, 0}, {screen && screen->KeyInput() ? STDIN_FILENO : -1, POLLIN, 0}};
    const double wait = std::max(0.0, next - Monotonic());
    const int r = ::poll(fds, 2, static_cast<int>(std::ceil(wait * 1000)));
    if (r < 0 && errno != EINTR)
        return true;
    if (fds[0].revents & POLLIN)
        signals.Drain();
    if (fds[1].revents & POLLIN) {
        char keys[64];
        const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
        return n > 0
            && (std::memchr(keys, 'q', static_cast<std::size_t>(n)) != nullptr
                || std::memchr(keys, 'Q', static_cast<std::size_t>(n)) != nullptr);
    }
    return (fds[1].revents & (POLLHUP | POLLERR)) != 0; // the terminal went away
}

} // namespace

int RunWatch(const cardlib::Options& options, const WatchCommand& command, std::ostream& err)
{
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    if (!command.json && !terminal) {
        err << "slotscan: --watch draws a table on a terminal, and standard output is none; "
               "use --watch --json for one JSON object per sample\n";
        return 2;
    }
    const cardlib::Scan scan = cardlib::ReadPorts(options);
    if (!scan.error.empty()) {
        err << "slotscan: " << scan.error << "\n";
        return 2;
    }
    if (scan.cards.empty()) {
        err << "slotscan: " << cardlib::NoCardText(options) << "\n";
        return 2;
    }
    cardlib::Watch watch = MakeWatch(options, command, scan);
    Source source(cardlib::DefaultProcRoot());

    const Signals signals;
    std::optional<Screen> screen;
    if (!command.json)
        screen.emplace();
    std::deque<std::string> sentences;
    std::string lastMessage;
    const double start = Monotonic();
    double next = start;
    int status = 0;
    bool redraw = false;
    WatchSource from = WatchSource::none;
    while (!gStop) {
        const double now = Monotonic();
        if (now >= next) {
            const cardlib::Counters counters = source.Read(from);
            const std::vector<cardlib::WatchEvent> events = watch.Sample(counters, now);
            if (command.json) {
                if (!Screen::Put(WatchJson(watch, events, now - start, now, command.interval, from))) {
                    // The reader went away: the end it asked for, not a failure.
                    if (errno != EPIPE) {
                        err << "slotscan: write error: " << std::strerror(errno) << "\n";
                        status = 3;
                    }
                    break;
                }
            } else {
                for (const cardlib::WatchEvent& e : events)
                    sentences.push_back(e.text);
                if (!source.Message().empty() && source.Message() != lastMessage)
                    sentences.push_back(source.Message());
                lastMessage = source.Message();
                while (sentences.size() > kSentencesKept)
                    sentences.pop_front();
                redraw = true;
            }
            // The next sample on the interval's grid; after a stall (a suspended process, a
            // slow service) from now on, never a burst to catch up.
            next += command.interval;
            if (next <= now)
                next = now + command.interval;
        }
        if (gResized) {
            gResized = 0;
            redraw = true;
        }
        if (gSuspend) {
            gSuspend = 0;
            Suspend(screen);
            redraw = true;
        }
        if (screen && redraw) {
            int columns = 80, rows = 24;
            Screen::Size(columns, rows);
            Screen::Put(WatchTable(watch, sentences, command.interval, from, columns, rows));
            redraw = false;
        }
        if (WaitUntil(next, signals, screen))
            break;
    }
    gStop = 0;
    return status;
}

} // namespace slotscan
