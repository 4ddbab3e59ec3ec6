/*
 * Carries requests to the settings service over the system bus and turns what comes back, answer
 * or error, into a Reply. Call, JoinGroup and ReadSerialInfo each go through CallService, which
 * opens a connection for that one call, blocks until it is answered or times out, and closes it
 * again. It hands back either a message its caller must unref or null with the Reply already
 * filled in by the error path. A Reply becomes Ok only after the whole answer was read, so its
 * status must be looked at before its other fields. ExitStatus then reduces a Reply to a program's
 * exit code.
 */
#include "setupbus.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

namespace setupbus {

namespace {

// polkit may wait minutes for the administrator's password; the bus's default is 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 30ull * 60 * 1000000;
// A read asks no one: a service that has not answered by then is stuck, and a watch must go on.
constexpr std::uint64_t kReadTimeoutUsec = 5ull * 1000000;

// Compared as whole strings in Fail, so they must equal the names the service sends; with any
// other name the Reply stays plain Failed.
constexpr const char* kErrorNotAuthorized = "com.quorvex.OctaSetup1.Error.NotAuthorized";
constexpr const char* kErrorNoAgent = "com.quorvex.OctaSetup1.Error.NoAgent";

std::string NotThereText(const std::string& detail)
{
    return "The settings service (octa-setupd) is not installed, or the system bus is not running (" + detail + ").";
}

// "Access denied" becomes "Access denied."; text that already ends in a full stop, "!" or "?", and
// empty text, come back as they were.
std::string Sentence(std::string text)
{
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?')
        text += '.';
    return text;
}

// The error of a call, as the user's reply.
void Fail(const sd_bus_error& e, int r, Reply& reply)
{
    // The error's own text wins; without one, the errno is put into words. sd-bus returns errnos
    // negated, hence the sign change.
    const std::string message = e.message ? e.message : std::strerror(r < 0 ? -r : r);
    reply.status = Reply::Status::Failed;
    reply.message = Sentence(message);
    // No named error, as when building the message failed before anything was sent: there is no
    // name to compare, and Failed with the errno's text stands.
    if (!sd_bus_error_is_set(&e))
        return;
    if (sd_bus_error_has_name(&e, kErrorNotAuthorized)) {
        reply.status = Reply::Status::NotAuthorized;
    } else if (sd_bus_error_has_name(&e, kErrorNoAgent)) {
        reply.status = Reply::Status::NoAgent;
        reply.message = NoAgentText();
    } else if (sd_bus_error_has_name(&e, SD_BUS_ERROR_INVALID_ARGS)) {
        reply.status = Reply::Status::Invalid;
    } else if (sd_bus_error_has_names(&e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                      "org.freedesktop.DBus.Error.Spawn.ServiceNotFound",
                                      "org.freedesktop.systemd1.NoSuchUnit")) {
        // Takes the raw message, not the one Sentence finished, because it goes inside brackets in
        // a sentence with its own full stop.
        reply.message = NotThereText(message);
    }
}

// A method call on the service, with the password asked when `interactive`; `fill` appends
// the arguments. Returns the reply message (owned by the caller), or null with `reply` set.
template <typename Fill>
sd_bus_message* CallService(const char* method, bool interactive, Fill fill, Reply& reply,
                            std::uint64_t timeoutUsec = kCallTimeoutUsec)
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        reply.status = Reply::Status::Failed;
        reply.message = NotThereText(std::string("no system bus: ") + std::strerror(-r));
        return nullptr;
    }
    sd_bus_message* m = nullptr;
    sd_bus_message* answer = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    r = sd_bus_message_new_method_call(bus, &m, kBusName, kObjectPath, kInterface, method);
    // Has to come before sd_bus_call, which seals the message; a sealed message can no longer be
    // changed.
    if (r >= 0)
        r = sd_bus_message_set_allow_interactive_authorization(m, interactive);
    // From here each step runs only if the one before succeeded, so a negative value from `fill`
    // means nothing is sent and the clean-up below still runs.
    if (r >= 0)
        r = fill(m);
    if (r >= 0)
        r = sd_bus_call(bus, m, timeoutUsec, &e, &answer);
    // Must come before sd_bus_error_free, since Fail reads the name and text that `e` owns.
    if (r < 0)
        Fail(e, r, reply);
    sd_bus_error_free(&e);
    // Either pointer may still be null here after an early failure; the unref accepts that.
    sd_bus_message_unref(m);
    // The reply keeps its own reference to the bus.
    sd_bus_flush_close_unref(bus);
    return r < 0 ? nullptr : answer;
}

// (b changed, a(ssss) items) into the outcome.
int ReadOutcome(sd_bus_message* m, cardlib::Outcome& outcome)
{
    // An int, not a bool: sd-bus stores a "b" through an int pointer and would write past a bool.
    int changed = 0;
    int r = sd_bus_message_read(m, "b", &changed);
    if (r < 0)
        return r;
    outcome.changed = changed;
    if ((r = sd_bus_message_enter_container(m, 'a', "(ssss)")) < 0)
        return r;
    for (;;) {
        // These will point into `m` and live only as long as it does; the assignments to the
        // item's strings below make the copies that outlast it.
        const char *subject = nullptr, *change = nullptr, *state = nullptr, *reason = nullptr;
        r = sd_bus_message_read(m, "(ssss)", &subject, &change, &state, &reason);
        if (r < 0)
            return r;
        // Zero marks the end of the array, a positive value one more item read. An empty array
        // therefore ends the loop at once and leaves no items.
        if (r == 0)
            break;
        cardlib::Item item;
        item.subject = subject;
        item.change = change;
        item.reason = reason;
        // A state this client does not know yet (a newer service) cannot be taken as done.
        if (!cardlib::ParseItemState(state, item.state)) {
            // Set by hand because ParseItemState leaves the item at its initial Planned, which
            // would read as "not done" and let ExitStatus return 0.
            item.state = cardlib::ItemState::Failed;
            if (item.reason.empty())
                item.reason = std::string("the service answered the state '") + state + "'";
        }
        outcome.items.push_back(std::move(item));
    }
    return sd_bus_message_exit_container(m);
}

// `r` must be a negative errno. Items read before the fault may remain in the reply's outcome, but
// the Failed status tells callers not to use them.
void BadReply(int r, Reply& reply)
{
    reply.status = Reply::Status::Failed;
    reply.message = std::string("The settings service's answer could not be read: ") + std::strerror(-r) + ".";
}

} // namespace

Reply Call(const cardlib::Request& request, bool interactive)
{
    Reply reply;
    const bool apply = request.op == cardlib::Request::Op::Apply;
    sd_bus_message* answer = CallService(
        apply ? "Apply" : "Revert", interactive,
        [&](sd_bus_message* m) {
            int r = 0;
            // Apply sends the clock's name, the array of levels and the check flag; Revert sends
            // the flag alone, so `clock` and `fifo` are ignored for it.
            if (apply) {
                r = sd_bus_message_append(m, "s", cardlib::ClockName(request.clock));
                if (r >= 0)
                    r = sd_bus_message_open_container(m, 'a', "(syy)");
                for (const cardlib::FifoChoice& choice : request.fifo) {
                    // Out of a byte's range: sent as 0, which the service refuses, never wrapped to
                    // another valid value.
                    const auto byte = [](int v) { return static_cast<std::uint8_t>(v >= 0 && v <= 255 ? v : 0); };
                    // The index needs its own guard, as 0 is a valid port (COM-A): index 9 goes
                    // out as 255, which is past COM-H, and index 2 as 2. A level of 300 goes out
                    // as 0, where a plain cast would have made it 44.
                    if (r >= 0)
                        r = sd_bus_message_append(m, "(syy)", choice.pci.c_str(),
                                                  byte(choice.index >= 0 && choice.index <= 7 ? choice.index : 255),
                                                  byte(choice.bytes));
                }
                // Closed even when no levels were chosen: the argument is then an empty array,
                // which still has to be in the message.
                if (r >= 0)
                    r = sd_bus_message_close_container(m);
            }
            if (r >= 0)
                r = sd_bus_message_append(m, "b", request.check);
            return r;
        },
        reply);
    if (!answer)
        return reply;
    const int r = ReadOutcome(answer, reply.outcome);
    sd_bus_message_unref(answer);
    if (r < 0) {
        BadReply(r, reply);
        return reply;
    }
    reply.status = Reply::Status::Ok;
    // The answer holds only the changed flag and the items. A call that fails arrives as a bus
    // error and has already returned above, so the result can be set here.
    reply.outcome.result = cardlib::Outcome::Result::Ok;
    return reply;
}

// Sends no arguments, not even a user: the service takes the user from what the bus says about the
// caller.
Reply JoinGroup(bool interactive)
{
    Reply reply;
    sd_bus_message* answer = CallService(
        "JoinGroup", interactive, [](sd_bus_message*) { return 0; }, reply);
    if (!answer)
        return reply;
    const char *user = nullptr, *group = nullptr;
    int changed = 0;
    const int r = sd_bus_message_read(answer, "ssb", &user, &group, &changed);
    // Copied before the unref below, which frees the text these pointers refer to.
    if (r >= 0) {
        reply.join.user = user;
        reply.join.group = group;
        reply.join.changed = changed;
    }
    sd_bus_message_unref(answer);
    if (r < 0) {
        BadReply(r, reply);
        return reply;
    }
    reply.status = Reply::Status::Ok;
    return reply;
}

// Asks for no password and waits 5 seconds at most, unlike the two calls above, which may wait 30
// minutes.
Reply ReadSerialInfo()
{
    Reply reply;
    sd_bus_message* answer = CallService(
        "ReadSerialInfo", false, [](sd_bus_message*) { return 0; }, reply, kReadTimeoutUsec);
    if (!answer)
        return reply;
    const char* text = nullptr;
    const int r = sd_bus_message_read(answer, "s", &text);
    if (r >= 0)
        reply.serialInfo = text;
    sd_bus_message_unref(answer);
    if (r < 0) {
        BadReply(r, reply);
        return reply;
    }
    reply.status = Reply::Status::Ok;
    return reply;
}

std::string NoAgentText()
{
    return "No polkit authentication agent is running to ask for the administrator's password. "
           "In a terminal, install pkttyagent (Debian's package polkitd) or run the command as root; "
           "on a bare window manager, start the desktop's agent first (lxpolkit, or "
           "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1 from policykit-1-gnome).";
}

// One Failed item gives 1 although the call itself was Ok; Kept, AtRestart and Manual items still
// count as success. 3 sets a missing permission apart from other failures. Replies of JoinGroup
// and ReadSerialInfo hold no items, so Ok gives 0 for them.
int ExitStatus(const Reply& reply)
{
    switch (reply.status) {
    case Reply::Status::Ok:
        for (const cardlib::Item& item : reply.outcome.items)
            if (item.state == cardlib::ItemState::Failed)
                return 1;
        return 0;
    case Reply::Status::NotAuthorized:
    case Reply::Status::NoAgent: return 3;
    default: return 1;
    }
}

} // namespace setupbus
