// Who holds which of several nodes, from one walk of /proc.
#pragma once

#include <string>
#include <vector>

#include "porttest.h"

namespace porttest {

// One list per node, in the nodes' order (empty for a node that is not a character device).
std::vector<std::vector<Holder>> FindHoldersOf(const std::vector<std::string>& nodes, const std::string& procRoot);

} // namespace porttest
