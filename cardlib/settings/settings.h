// What the administrator chose for this machine's OCTA ports, and how it is made so and kept
// so: the clock of every registered port, the ports the kernel did not register (put into the
// slots the setserial lines name), the udev rules that name the ports and keep ModemManager
// off them, the kernel's ttyS slot count, a lower receive FIFO trigger level where the port
// test saw overruns, and the user's access to the nodes.
//
// Everything here is computed from the machine itself (sysfs, /proc, the files it wrote)
// and the request's few checked values: no path, command or free text comes from a caller.
// The service on the system bus (tools/setupd) calls Carry and JoinGroup after polkit has
// said yes; the udev helper (tools/portsboot) calls ApplyKept whenever the kernel adds a port.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ports.h"

namespace cardlib {

// The files the service writes, relative to the machine's root; revert removes exactly these.
constexpr const char* kSettingsFile = "/etc/octa-setup/ports.conf";
constexpr const char* kUdevRulesFile = "/etc/udev/rules.d/60-octa-serial.rules";
constexpr const char* kGrubDropIn = "/etc/default/grub.d/octa-setup.cfg";

// A receive FIFO trigger level for one port of one card: the card's PCI address as this
// machine's scan names it, the letter's index (0..7: COM-A..COM-H) and the level in bytes.
struct FifoChoice {
    std::string pci;
    int index = 0;
    int bytes = 0;
};

struct Request {
    enum class Op { Apply, Revert };
    Op op = Op::Apply;
    Clock clock = Clock::x1;      // Apply: the card's clock jumper
    std::vector<FifoChoice> fifo; // Apply: levels to set, kept beside those set before
    bool check = false;           // only say what would change; change nothing
};

// What became of one change. The names are the wire's (ItemStateName).
enum class ItemState {
    Planned,   // check: would be done now
    Done,      // done now
    Unchanged, // already so: nothing to do
    Kept,      // saved; takes effect when the port is next added or at the next boot (reason: why)
    AtRestart, // takes effect at the next restart
    Manual,    // not done: the reason says what to do by hand (no GRUB on this machine)
    Failed,    // the reason says why
};
const char* ItemStateName(ItemState state); // "planned", "done", "unchanged", "kept", "restart", "manual", "failed"
bool ParseItemState(std::string_view name, ItemState& state);

struct Item {
    std::string subject; // "0000:03:00.0 COM-C (/dev/ttyS6)" or a file's path
    std::string change;  // "baud_base 115200 -> 921600", "written", "removed", ...
    ItemState state = ItemState::Planned;
    std::string reason; // Kept, AtRestart, Manual, Failed: why, in words (a holder named)
};

struct Outcome {
    enum class Result {
        Ok,      // carried out (or, with check, planned); items say what
        Invalid, // the request is not one this machine can take: nothing changed
        Failed,  // it could not be done: nothing changed
    };
    Result result = Result::Ok;
    std::string error;    // Invalid, Failed: why
    bool changed = false; // something was changed (check: would be)
    std::vector<Item> items;
};

// The text slotscan prints and the window shows: a line per item, then what waits for a
// restart and why. With check, what would change.
std::string OutcomeText(const Outcome& outcome, bool check);

// Where the changes land. The machine itself, or a test's tree whose kernel is played by
// writing the sysfs attributes that a real kernel would change, and whose commands
// (update-grub, udevadm, gpasswd) are recorded in <root>/commands.log instead of run.
//
// Everything that is read (sysfs, /dev, /proc, /etc) and every file written goes through the
// same code under Root() for both; only the kernel's calls, the commands and the passwd and
// group lookups differ.

// A TIOCSSERIAL of a ttyS slot: the slot's values from TIOCGSERIAL with these put in; -1 keeps
// a value. type 0 leaves the slot empty (setserial's "uart none").
struct SerialChange {
    long port = -1;
    long irq = -1;
    long type = -1;
    long baudBase = -1; // the kernel refuses less than 9600
};

// A program run: its exit status (-1 when it did not exit by itself), its output, or why it
// could not be started or was stopped.
struct CommandResult {
    int status = -1;
    std::string output;
    std::string error; // empty: it ran to its end
    bool Ok() const { return error.empty() && status == 0; }
};

class Machine {
public:
    virtual ~Machine() = default;
    // Prefix of every path the machine is read and written under: "" for this machine.
    virtual std::string Root() const = 0;

    // The kernel. Each returns 0 or an errno. `tty` is a checked slot name ("ttyS6").
    // TIOCGSERIAL, the change, TIOCSSERIAL on the slot's node (opened O_RDWR|O_NONBLOCK|
    // O_NOCTTY, closed at once).
    virtual int SetSerial(const std::string& tty, const SerialChange& change) = 0;
    // Writes one of the slot's sysfs attributes the kernel acts on: rx_trig_bytes, uevent.
    virtual int WriteTtyAttribute(const std::string& tty, const std::string& name, const std::string& value) = 0;

    // Runs argv[0] (a fixed absolute path) by execve with only PATH in its environment and no
    // shell; stopped after timeoutSeconds.
    virtual CommandResult Run(const std::vector<std::string>& argv, int timeoutSeconds) = 0;

    // The passwd and group databases. False when there is no such user or group.
    virtual bool LookUpUser(uid_t uid, std::string& name, gid_t& primaryGroup) = 0;
    virtual bool LookUpGroup(gid_t gid, std::string& name, std::vector<std::string>& members) = 0;

    // The file (made when missing) or folder whose flock serialises the service and the udev
    // helpers.
    virtual std::string LockPath() const = 0;
    // A line for the log (the journal, through standard error, for this machine).
    virtual void Log(const std::string& line) = 0;
};
std::unique_ptr<Machine> OpenMachine();
std::unique_ptr<Machine> OpenTreeMachine(const std::string& root);

// Validates the whole request against the machine first (a pci that is no card of this
// machine, an index past COM-H, a level the port does not offer: Invalid), then plans it,
// and unless check, carries it out and keeps it in the files above. Applying what is
// already applied changes nothing and says so (changed false).
Outcome Carry(const Request& request, Machine& machine);

// Adds the user `uid` (as the bus named the caller) to the group that owns the cards'
// nodes. Unchanged when the user is already in it; the reason then or after says to log
// out and in again.
struct JoinOutcome {
    Outcome::Result result = Outcome::Result::Ok;
    std::string error;
    std::string user, group;
    bool changed = false;
};
JoinOutcome JoinGroup(uid_t uid, Machine& machine);

// What the kept settings want of the port in the slot `tty` ("ttyS6"; empty: every port of
// every card), made so now: the udev helper's work when the kernel adds a port, and at boot.
// Nothing when no settings are kept. Returns the lines to log; false when a change failed.
bool ApplyKept(Machine& machine, const std::string& tty, std::string& log);
// "ttyS" and one to four digits: a slot's name as the kernel gives it, and nothing else.
bool ValidSlotName(const std::string& tty);

// The receive FIFO trigger levels (bytes) a UART of this kernel type offers; empty: none.
std::vector<int> RxTriggerLevels(long type);
// The level the kernel sets for a wish of `bytes`: the highest offered level not above it,
// the lowest when all are; -1 when the type offers none.
int RxTriggerFor(long type, int bytes);

// The settings file (kSettingsFile): what was chosen, and what each port had before the
// first change, so that a revert can put it back. A small line format:
//
//   # comment lines
//   clock 8X
//   nr-uarts 12
//   rx-trigger 0000:03:00.0 COM-C 4
//   before 0000:03:00.0 COM-A ttyS4 serial type 4 port 0xE800 irq 17 baud_base 115200
//   before 0000:03:00.0 COM-E ttyS8 serial type 0 port 0x0 irq 0 baud_base 0
//   before 0000:03:00.0 COM-C ttyS6 rx-trigger 8
//
// Read strictly: a line of any other form, a duplicate, or no clock refuses the whole file.
struct BeforeRecord {
    enum class Kind { Serial, RxTrigger };
    std::string pci;
    int index = 0;   // 0..7
    std::string tty; // the slot the port was in (or was put into)
    Kind kind = Kind::Serial;
    long type = 0, port = 0, irq = 0, baudBase = 0; // Serial: type 0 = the slot was empty
    long rxTrigger = 0;                             // RxTrigger
    bool operator==(const BeforeRecord&) const = default;
};
struct Settings {
    Clock clock = Clock::x1;
    int nrUarts = 0; // 0: the kernel's count was enough
    std::vector<FifoChoice> fifo;
    std::vector<BeforeRecord> before;
};
bool operator==(const FifoChoice& a, const FifoChoice& b);
bool operator==(const Settings& a, const Settings& b);
// error: "line N: why".
bool ParseSettings(std::string_view text, Settings& settings, std::string& error);
// Canonical text: the header, then clock, nr-uarts, rx-trigger and before lines, each sorted.
std::string SettingsText(const Settings& settings);
// The content of kUdevRulesFile for a scan, and of kGrubDropIn for a slot count.
std::string UdevRulesFileText(const Scan& scan);
std::string GrubDropInText(int nrUarts);

} // namespace cardlib
