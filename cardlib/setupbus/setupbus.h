// The client of the settings service on the system bus: what slotscan and the Serial Ports
// window call to apply, revert, or join the nodes' group. Every call may wait for polkit to
// ask the administrator's password (minutes): call it off the window's thread.
#pragma once

#include <string>

#include "settings.h"

namespace setupbus {

constexpr const char* kBusName = "com.quorvex.OctaSetup1";
constexpr const char* kObjectPath = "/com/quorvex/OctaSetup1";
constexpr const char* kInterface = "com.quorvex.OctaSetup1";
// polkit's actions: apply and revert (auth_admin_keep), joining the group (auth_admin), and
// reading, which a check needs (the active local session without a password).
constexpr const char* kActionConfigure = "com.quorvex.OctaSetup.configure";
constexpr const char* kActionJoinGroup = "com.quorvex.OctaSetup.join-group";
constexpr const char* kActionRead = "com.quorvex.OctaSetup.read";

struct Reply {
    enum class Status {
        Ok,            // outcome (or join) holds what was done
        NotAuthorized, // polkit said no
        NoAgent,       // polkit would ask, but no authentication agent runs: message says how to get one
        Invalid,       // the service refused the request's arguments
        Failed,        // the service could not do it, or is not there
    };
    Status status = Status::Failed;
    std::string message; // for anything but Ok: one sentence for the user
    cardlib::Outcome outcome;
    cardlib::JoinOutcome join;
    std::string serialInfo; // ReadSerialInfo: the text of the machine's /proc/tty/driver/serial
};

// Apply or revert (request.op), or with request.check only say what would change.
// interactive: polkit may ask for a password through the session's agent.
Reply Call(const cardlib::Request& request, bool interactive = true);
Reply JoinGroup(bool interactive = true);
// The kernel's serial counters and lines, which only root may read, as the service reads them
// (the read-only action: the active local session without a password). Never interactive: a
// watch asks every second and must not raise a dialog.
Reply ReadSerialInfo();

// The sentence for a machine where no polkit authentication agent runs.
std::string NoAgentText();

// slotscan's exit status for a reply: 0 done or nothing to do, 1 could not be done,
// 3 not authorised (also with no agent to ask).
int ExitStatus(const Reply& reply);

} // namespace setupbus
