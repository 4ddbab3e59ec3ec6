// slotscan --ports: the serial ports of the cards on this machine, for people or machines.
#pragma once

#include <iosfwd>
#include <string>

#include "ports.h"

namespace slotscan {

enum class PortsForm { Text, Json, Setserial, UdevRules };

// Exit status: 0 every port of every card is ready, 2 no card of the family (or no PCI bus
// to read), 4 at least one port is not ready.
int RunPorts(const ports::Options& options, PortsForm form, std::ostream& out, std::ostream& err);

} // namespace slotscan
