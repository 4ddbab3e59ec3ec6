/*
 * Serves the settings calls on the system bus and ends after a spell without calls. RunService
 * registers the method table and runs the loop; sd-bus then hands each message to an On...
 * handler, which reads the arguments, asks polkit through Authorize, and has cardlib do the work
 * or reads the kernel's file. The handlers share a Service, whose lastCall they set when a call is
 * finished, and the loop measures idleness from it. Calls are handled one after another, as a
 * handler waits for polkit's answer.
 */
#include "service.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "setupbus.h"

namespace setupd {

namespace {

// These names reach the caller as D-Bus error names, by which a client can tell the cases apart;
// they belong to the interface as much as the method names do.
constexpr const char* kErrorNotAuthorized = "com.quorvex.OctaSetup1.Error.NotAuthorized";
constexpr const char* kErrorNoAgent = "com.quorvex.OctaSetup1.Error.NoAgent";
constexpr const char* kErrorFailed = "com.quorvex.OctaSetup1.Error.Failed";

// The administrator may take minutes to type a password into polkit's dialog.
constexpr std::uint64_t kPolkitTimeoutUsec = 25ull * 60 * 1000000;

// Monotonic time in seconds: setting the system clock neither cuts the idle period short nor
// stretches it.
double Now()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// D-Bus carries UTF-8 only, and a message with anything else is dropped on its way: a
// reason that quotes a file name or a program's name must still arrive.
std::string Utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
        // so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte such as 0x80 matches none and
        // gives 0.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        // NUL is refused too, because the callers pass the result on with c_str(), which would end
        // there.
        bool ok = n > 0 && i + n <= text.size() && (n > 1 || c != 0);
        for (std::size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok) {
            // Overlong forms, surrogates and code points past U+10FFFF are invalid too.
            std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
            // Each continuation byte adds six bits: E2 82 AC starts from 2 and gives 0x20AC.
            for (std::size_t k = 1; k < n; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            // Indexed by the length: the smallest code point that needs that many bytes. C0 AF
            // decodes to 0x2F, below 0x80, and is refused as overlong.
            static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Replaces a single byte and tries again from the next one, so that a valid character
            // right after a broken one is kept.
            out += '?';
            ++i;
        }
    }
    return out;
}

// Passed to the handlers as sd-bus's userdata. It lives on RunService's stack and refers to that
// function's arguments.
struct Service {
    cardlib::Machine& machine;
    std::ostream& log;
    // In Now()'s seconds, set when a call has been dealt with.
    double lastCall = 0;
};

// Who called, for the log and for JoinGroup: the uid as the bus driver knows the connection.
struct Caller {
    std::string name; // the unique bus name
    bool haveUid = false;
    uid_t uid = 0;
    std::string Text() const { return "uid " + (haveUid ? std::to_string(uid) : std::string("?")) + " (" + name + ")"; }
};

// Does not fail: if the credentials cannot be had, haveUid stays false. The log then shows "uid
// ?", and JoinGroup, which needs the uid, refuses the call.
Caller Identify(sd_bus_message* m)
{
    Caller caller;
    const char* sender = sd_bus_message_get_sender(m);
    caller.name = sender ? sender : "";
    sd_bus_creds* creds = nullptr;
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &creds) >= 0) {
        caller.haveUid = sd_bus_creds_get_euid(creds, &caller.uid) >= 0;
        sd_bus_creds_unref(creds);
    }
    return caller;
}

// Yes alone lets a call proceed. NoAgent means that authentication could still have granted the
// request; Failed means that no answer was obtained, which counts as a refusal.
enum class Verdict { Yes, No, NoAgent, Failed };

// polkit's answer for the caller `m` came from, on `action`: the subject is the caller's
// unique bus name, which polkit resolves through the bus itself. A pid could be reused by
// another process between our look-up and polkit's.
Verdict Authorize(sd_bus_message* call, const char* action, std::string& error)
{
    sd_bus* bus = sd_bus_message_get_bus(call);
    const char* sender = sd_bus_message_get_sender(call);
    if (!sender) {
        error = "the call carries no sender";
        return Verdict::Failed;
    }
    // Flag 1 lets polkit open its dialog. It is set only when the caller's message permits
    // interaction, so a script that did not ask for a dialog gets an answer without one.
    const std::uint32_t flags = sd_bus_message_get_allow_interactive_authorization(call) > 0 ? 1 : 0;
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r =
        sd_bus_message_new_method_call(bus, &m, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                       "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    // Laid out after the signature: the subject is its kind and a dictionary with 1 entry, "name",
    // holding a string variant; then the action, a details dictionary with 0 entries, the flags
    // and an empty cancellation id.
    if (r >= 0)
        r = sd_bus_message_append(m, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender, action, 0, flags,
                                  "");
    // Waits for the answer, for as long as the dialog may stay open.
    if (r >= 0)
        r = sd_bus_call(bus, m, kPolkitTimeoutUsec, &e, &reply);
    // Starts as Failed, and each step below runs only if the one before succeeded, so an error
    // anywhere in the exchange cannot turn into a Yes.
    Verdict verdict = Verdict::Failed;
    int authorized = 0, challenge = 0;
    if (r >= 0)
        r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r >= 0)
        r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    // Authorized gives Yes whatever the challenge flag says; 0 and 1 give NoAgent; 0 and 0 give
    // No.
    if (r >= 0)
        verdict = authorized ? Verdict::Yes : challenge ? Verdict::NoAgent : Verdict::No;
    else
        error = std::string("polkit could not be asked: ") + (sd_bus_error_is_set(&e) ? e.message : std::strerror(-r));
    // Freed only now because the message built above copies e.message. The unref calls accept
    // null, which covers an exchange that broke off early.
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return verdict;
}

// Sets `ret` to the refusal for a verdict other than Yes; returns the handler's result.
int Refuse(Verdict verdict, const std::string& error, sd_bus_error* ret)
{
    // sd_bus_error_set copies the text, so the temporary strings may go, and returns a negative
    // errno. The handler passes that on and sd-bus sends the error as the reply.
    switch (verdict) {
    case Verdict::No: return sd_bus_error_set(ret, kErrorNotAuthorized, "Not authorized: polkit refused the request.");
    case Verdict::NoAgent: return sd_bus_error_set(ret, kErrorNoAgent, setupbus::NoAgentText().c_str());
    default: return sd_bus_error_set(ret, kErrorFailed, Utf8(error + ".").c_str());
    }
}

const char* VerdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Yes: return "authorized";
    case Verdict::No: return "not authorized";
    case Verdict::NoAgent: return "not authorized (no authentication agent)";
    default: return "polkit failed";
    }
}

// The request, checked, authorised and carried out; the reply or the error set on `ret`.
int Carry(Service& service, sd_bus_message* m, const char* method, const Checked& checked, sd_bus_error* ret)
{
    const Caller caller = Identify(m);
    // Starts a log line that the branches below finish, so a new way out of this function must end
    // the line as well.
    service.log << "octa-setupd: " << caller.Text() << " " << method << ": ";
    // Comes before polkit, so that nobody types a password for a request that is refused anyway.
    if (const ArgumentError* bad = std::get_if<ArgumentError>(&checked)) {
        service.log << "refused: " << bad->message << std::endl;
        return sd_bus_error_set(ret, SD_BUS_ERROR_INVALID_ARGS, Utf8(bad->message).c_str());
    }
    const cardlib::Request& request = std::get<cardlib::Request>(checked);
    // A check changes nothing and needs just the right to read; the real change needs the right to
    // configure.
    const char* action = request.check ? setupbus::kActionRead : setupbus::kActionConfigure;
    std::string error;
    const Verdict verdict = Authorize(m, action, error);
    if (verdict != Verdict::Yes) {
        service.log << VerdictName(verdict) << (error.empty() ? "" : ": ") << error << std::endl;
        return Refuse(verdict, error, ret);
    }
    const cardlib::Outcome outcome = cardlib::Carry(request, service.machine);
    // Invalid blames the request and Failed the attempt, and the caller gets a different error
    // name for each. Single items that failed do not end up here: they travel in the reply with
    // their state and reason.
    if (outcome.result != cardlib::Outcome::Result::Ok) {
        const bool invalid = outcome.result == cardlib::Outcome::Result::Invalid;
        service.log << (invalid ? "invalid: " : "failed: ") << outcome.error << std::endl;
        return sd_bus_error_set(ret, invalid ? SD_BUS_ERROR_INVALID_ARGS : kErrorFailed, Utf8(outcome.error).c_str());
    }
    // The reply must match "ba(ssss)" in kVtable. Once a step fails, r stays negative and the
    // remaining steps are skipped.
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append(reply, "b", outcome.changed);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(ssss)");
    std::size_t failed = 0;
    for (const cardlib::Item& item : outcome.items) {
        // Adds 1 for a failed item, and counts on for the log even if the reply can no longer be
        // built.
        failed += item.state == cardlib::ItemState::Failed;
        if (r >= 0)
            r = sd_bus_message_append(reply, "(ssss)", Utf8(item.subject).c_str(), Utf8(item.change).c_str(),
                                      cardlib::ItemStateName(item.state), Utf8(item.reason).c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    // With a null bus, the message is sent on the connection it was created for.
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    service.log << (request.check ? "checked, " : "done, ") << (outcome.changed ? "changed" : "nothing to change")
                << ", " << outcome.items.size() << " items" << (failed ? ", " + std::to_string(failed) + " failed" : "")
                << std::endl;
    // A positive result tells sd-bus that the call has been answered; a negative one makes it send
    // an error.
    return r < 0 ? r : 1;
}

int OnApply(sd_bus_message* m, void* userdata, sd_bus_error* ret)
{
    Service& service = *static_cast<Service*>(userdata);
    const char* clock = nullptr;
    // The strings read here and below point into the message, which stays alive during the
    // handler, so the views in `fifo` remain valid throughout Carry.
    int r = sd_bus_message_read(m, "s", &clock);
    if (r < 0)
        return r;
    std::vector<FifoArgument> fifo;
    bool more = false;
    r = sd_bus_message_enter_container(m, 'a', "(syy)");
    if (r < 0)
        return r;
    // sd-bus reads a D-Bus boolean into an int, so a bool here would be too small.
    int check = 0;
    for (;;) {
        FifoArgument entry;
        const char* pci = nullptr;
        r = sd_bus_message_read(m, "(syy)", &pci, &entry.index, &entry.bytes);
        if (r < 0)
            return r;
        // Zero marks the end of the array.
        if (r == 0)
            break;
        entry.pci = pci;
        // One past the limit is enough to refuse; the rest is never read.
        if (fifo.size() == kMaxFifoEntries) {
            // With a limit of 64, the 65th entry sets this and is not stored.
            more = true;
            break;
        }
        fifo.push_back(entry);
    }
    // After an early stop the array is still open and `check` cannot be read. It stays 0, which
    // has no effect, because CheckApply refuses the request when `more` is set.
    if (!more) {
        if ((r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_read(m, "b", &check)) < 0)
            return r;
    }
    r = Carry(service, m, "Apply", CheckApply(clock, fifo, more, check), ret);
    // Taken after the work, since the polkit dialog may have lasted longer than the idle limit; a
    // time taken at the start could end the service right after the reply.
    service.lastCall = Now();
    return r;
}

int OnRevert(sd_bus_message* m, void* userdata, sd_bus_error* ret)
{
    Service& service = *static_cast<Service*>(userdata);
    int check = 0;
    int r = sd_bus_message_read(m, "b", &check);
    if (r < 0)
        return r;
    r = Carry(service, m, "Revert", CheckRevert(check), ret);
    service.lastCall = Now();
    return r;
}

// The user to add is the one the bus reports for the connection. The method takes no arguments, so
// a caller cannot name somebody else.
int JoinGroup(Service& service, sd_bus_message* m, sd_bus_error* ret)
{
    const Caller caller = Identify(m);
    service.log << "octa-setupd: " << caller.Text() << " JoinGroup: ";
    if (!caller.haveUid) {
        service.log << "failed: the bus did not tell the caller's user" << std::endl;
        return sd_bus_error_set(ret, kErrorFailed, "The bus did not tell which user called.");
    }
    std::string error;
    const Verdict verdict = Authorize(m, setupbus::kActionJoinGroup, error);
    if (verdict != Verdict::Yes) {
        service.log << VerdictName(verdict) << (error.empty() ? "" : ": ") << error << std::endl;
        return Refuse(verdict, error, ret);
    }
    const cardlib::JoinOutcome join = cardlib::JoinGroup(caller.uid, service.machine);
    if (join.result != cardlib::Outcome::Result::Ok) {
        const bool invalid = join.result == cardlib::Outcome::Result::Invalid;
        service.log << (invalid ? "invalid: " : "failed: ") << join.error << std::endl;
        return sd_bus_error_set(ret, invalid ? SD_BUS_ERROR_INVALID_ARGS : kErrorFailed, Utf8(join.error).c_str());
    }
    service.log << join.user << (join.changed ? " added to " : " already in ") << join.group << std::endl;
    // A user who is already in the group gets a normal reply with `changed` false, so repeating
    // the call is no error.
    return sd_bus_reply_method_return(m, "ssb", Utf8(join.user).c_str(), Utf8(join.group).c_str(), join.changed);
}

int OnJoinGroup(sd_bus_message* m, void* userdata, sd_bus_error* ret)
{
    Service& service = *static_cast<Service*>(userdata);
    // The work sits in a function of its own so that lastCall is updated whichever way it returns.
    const int r = JoinGroup(service, m, ret);
    service.lastCall = Now();
    return r;
}

// The kernel's accounting of the serial ports, which it gives only to root: always this
// machine's own file (under the tree's root for a test's tree), never a path from the caller.
bool ReadSerialInfoFile(const std::string& root, std::string& text, std::string& error)
{
    // Some 80 bytes a line: far more than the 8250 driver ever registers.
    constexpr std::size_t kLimit = 1 << 20;
    const std::string path = root + "/proc/tty/driver/serial";
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // `error` must be empty on entry: the loop stops, and the result is decided, by whether it
    // holds text. ReadSerialInfo meets this because Authorize leaves it empty on a Yes.
    text.clear();
    char buffer[16384];
    for (;;) {
        // Read until 0 bytes come back, since files under /proc do not announce their size. A read
        // interrupted by a signal is repeated.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = "cannot read " + path + ": " + std::strerror(errno);
        else if (text.size() + static_cast<std::size_t>(got) > kLimit)
            error = path + " is larger than " + std::to_string(kLimit) + " bytes";
        // The size is tested before the append, so `text` never grows past kLimit, 1048576 bytes.
        if (got <= 0 || !error.empty())
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return error.empty();
}

int ReadSerialInfo(Service& service, sd_bus_message* m, sd_bus_error* ret)
{
    const Caller caller = Identify(m);
    std::string error;
    // Uses the same action as a check in Carry: reading is one right, however it is exercised.
    const Verdict verdict = Authorize(m, setupbus::kActionRead, error);
    if (verdict != Verdict::Yes) {
        // Logged only when refused: a watch asks every second.
        service.log << "octa-setupd: " << caller.Text() << " ReadSerialInfo: " << VerdictName(verdict)
                    << (error.empty() ? "" : ": ") << error << std::endl;
        return Refuse(verdict, error, ret);
    }
    std::string text;
    if (!ReadSerialInfoFile(service.machine.Root(), text, error)) {
        service.log << "octa-setupd: " << caller.Text() << " ReadSerialInfo: failed: " << error << std::endl;
        return sd_bus_error_set(ret, kErrorFailed, Utf8(error + ".").c_str());
    }
    return sd_bus_reply_method_return(m, "s", Utf8(text).c_str());
}

int OnReadSerialInfo(sd_bus_message* m, void* userdata, sd_bus_error* ret)
{
    Service& service = *static_cast<Service*>(userdata);
    const int r = ReadSerialInfo(service, m, ret);
    service.lastCall = Now();
    return r;
}

// UNPRIVILEGED makes sd-bus let callers other than root through to the handlers, so Authorize is
// what decides; a new method must call it too. The signatures have to agree with what the handlers
// read and append.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("Apply", "sa(syy)b", SD_BUS_PARAM(clock) SD_BUS_PARAM(fifo) SD_BUS_PARAM(check),
                             "ba(ssss)", SD_BUS_PARAM(changed) SD_BUS_PARAM(items), OnApply,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Revert", "b", SD_BUS_PARAM(check), "ba(ssss)", SD_BUS_PARAM(changed) SD_BUS_PARAM(items),
                             OnRevert, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("JoinGroup", "", "", "ssb", SD_BUS_PARAM(user) SD_BUS_PARAM(group) SD_BUS_PARAM(changed),
                             OnJoinGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("ReadSerialInfo", "", "", "s", SD_BUS_PARAM(text), OnReadSerialInfo,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

int RunService(cardlib::Machine& machine, int idleSeconds, std::ostream& log)
{
    // Starting the idle period now gives the first call idleSeconds to arrive.
    Service service{machine, log, Now()};
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        log << "octa-setupd: cannot connect to the system bus: " << std::strerror(-r) << std::endl;
        return 1;
    }
    // The methods are registered before the name is requested, so that the call which started the
    // service finds them in place.
    r = sd_bus_add_object_vtable(bus, &slot, setupbus::kObjectPath, setupbus::kInterface, kVtable, &service);
    // With flags 0 the request does not queue: if another instance owns the name, it fails and
    // this one exits.
    if (r >= 0)
        r = sd_bus_request_name(bus, setupbus::kBusName, 0);
    if (r < 0) {
        log << "octa-setupd: cannot own " << setupbus::kBusName << " on the system bus: " << std::strerror(-r)
            << std::endl;
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        return 1;
    }
    int status = 0;
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            log << "octa-setupd: the bus connection failed: " << std::strerror(-r) << std::endl;
            status = 1;
            break;
        }
        // Something was processed, so there may be more: pending messages are worked off before
        // idleness is considered.
        if (r > 0)
            continue;
        // With the last call at 100 s, a limit of 30 and the time now 110, 20 seconds are left. A
        // call that arrives sooner ends the wait below.
        const double left = service.lastCall + idleSeconds - Now();
        if (left <= 0)
            break;
        // In microseconds; the added 1 makes up for the truncation, so a tiny remainder does not
        // become a wait of zero.
        r = sd_bus_wait(bus, static_cast<std::uint64_t>(left * 1e6) + 1);
        // An interrupted wait is no failure; the loop goes round and works out the remaining time
        // again.
        if (r < 0 && r != -EINTR) {
            log << "octa-setupd: the bus connection failed: " << std::strerror(-r) << std::endl;
            status = 1;
            break;
        }
    }
    if (status == 0) {
        // The bus answers the release after every call it routed to us before it: the calls
        // queued by then are answered here, and any later one starts a new instance.
        r = sd_bus_release_name(bus, setupbus::kBusName);
        if (r < 0)
            log << "octa-setupd: cannot release " << setupbus::kBusName << ": " << std::strerror(-r) << std::endl;
        while (sd_bus_process(bus, nullptr) > 0) {}
        log << "octa-setupd: idle for " << idleSeconds << " s, exiting" << std::endl;
    }
    // The slot goes first, as it belongs to the bus and points to `service`. Closing then flushes
    // replies that are still queued.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return status;
}

} // namespace setupd
