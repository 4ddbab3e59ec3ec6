// Who holds which of several nodes, from one walk of /proc.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace porttest {

// One list per node, in the nodes' order (empty for a node that is not a character device).
std::vector<std::vector<Holder>> FindHoldersOf(const std::vector<std::string>& nodes, const std::string& procRoot);
// Why the port was refused, naming the holders, and the one-line fix for the usual suspects
// (ModemManager, a getty, brltty).
std::string BusyReason(const std::string& node, const std::vector<Holder>& holders);

} // namespace porttest
