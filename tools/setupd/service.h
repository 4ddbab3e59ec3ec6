// The settings service on the system bus: com.quorvex.OctaSetup1 with Apply, Revert and
// JoinGroup, each checked, then authorised by polkit on the caller's bus name, then carried
// out by the settings library on `machine`; and ReadSerialInfo, the kernel's serial counters
// (root's to read) for a watch run by a user, under the read-only action. Ends itself after `idleSeconds` without a call,
// so that D-Bus activation starts it again when it is next wanted.
#pragma once

#include <iosfwd>

#include "settings.h"

namespace setupd {

constexpr int kIdleSeconds = 30;

// Runs until idle; the exit status (0 after idling out, 1 when the bus or the name could not
// be had). Says on `log` what each call was and what became of it.
int RunService(cardlib::Machine& machine, int idleSeconds, std::ostream& log);

} // namespace setupd
