// slotscan --ports: the serial ports of the cards on this machine, for people or machines;
// slotscan --apply, --revert and --join-group: the same ports made so through the settings
// service on the system bus.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ports.h"
#include "settings.h"

namespace slotscan {

enum class PortsForm { Text, Json, Setserial, UdevRules, Prometheus };

// Exit status: 0 every port of every card is ready, 2 no card of the family (or no PCI bus
// to read), 3 `outputFile` could not be written, 4 at least one port is not ready.
// `outputFile` non-empty: the output replaces that file in one step instead of going to `out`.
// The JSON and Prometheus forms are written for a bus that could not be read as well.
int RunPorts(const cardlib::Options& options, PortsForm form, std::ostream& out, std::ostream& err,
             const std::string& outputFile = {});

enum class Settings { None, Apply, Revert, JoinGroup };

// --rx-trigger ttyS6:8: the port by its kernel slot, the receive FIFO trigger level in bytes.
struct RxTrigger {
    std::string tty; // "ttyS6"
    int bytes = 0;   // 1..255
};

// "/dev/ttyS6:8,ttyS7:14" into `out`; false with `error` (for the usage message) when any
// part is not a ttyS node with a level of 1 to 255 bytes, or a node comes twice.
bool ParseRxTriggers(const std::string& text, std::vector<RxTrigger>& out, std::string& error);

struct SettingsCommand {
    Settings mode = Settings::Apply;
    cardlib::Clock clock = cardlib::Clock::x1;
    std::vector<RxTrigger> rxTrigger;
    bool check = false;
    bool json = false;
};

// The call through the settings service, and what it did. `options` is the tree --rx-trigger's
// nodes are looked up in. Exit status: 0 done or nothing to do, 1 it could not be done, 2 a
// node that is no port of a card, 3 not authorised (also when no agent could ask).
int RunSettings(const SettingsCommand& command, const cardlib::Options& options, std::ostream& out, std::ostream& err);

// --json of an outcome: {"schema":1,"changed":...,"check":...,"items":[...]}, one line.
std::string OutcomeJson(const cardlib::Outcome& outcome, bool check);

} // namespace slotscan
