// slotscan --ports: the serial ports of the cards on this machine, for people or machines.
#pragma once

#include <iosfwd>
#include <string>

#include "ports.h"

namespace slotscan {

enum class PortsForm { Text, Json, Setserial, UdevRules, Prometheus };

// Exit status: 0 every port of every card is ready, 2 no card of the family (or no PCI bus
// to read), 3 `outputFile` could not be written, 4 at least one port is not ready.
// `outputFile` non-empty: the output replaces that file in one step instead of going to `out`.
// The JSON and Prometheus forms are written for a bus that could not be read as well.
int RunPorts(const ports::Options& options, PortsForm form, std::ostream& out, std::ostream& err,
             const std::string& outputFile = {});

} // namespace slotscan
