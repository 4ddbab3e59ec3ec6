// The serial ports of every OCTA card on this machine's PCI bus, as the kernel sees them:
// which /dev/ttyS* node is which port letter, whether the kernel drives it at the card's
// address, interrupt and clock, and whether this user may open it. Read from sysfs only;
// nothing here changes the system. The lines that would fix a port (setserial, udev rules)
// are made as text for the user to run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pci.h"

namespace cardlib {

// The card's clock jumper: open = 1X (baud base 115200), closed = 8X (921600).
enum class Clock { x1, x8 };

constexpr long kUartClock1X = 1843200;  // 16 x 115200
constexpr long kUartClock8X = 14745600; // 16 x 921600

long UartClock(Clock clock);
long BaudBase(Clock clock);
const char* ClockName(Clock clock); // "1X", "8X"
// "1X"/"8X" (either case, "1x", "8x"); false for anything else.
bool ParseClock(std::string_view text, Clock& clock);

// Whose access to the nodes is judged: the effective user and groups of this process, or
// any other for tests.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    static User Current();
};

struct Card {
    std::string pci;          // "0000:03:00.0"
    std::uint16_t device = 0; // 0x2A41, 0x2A42
    std::string model;        // "OCTA-422", "OCTA-485"
    std::uint32_t base = 0;   // Base Address Register 2 & 0xFFFE, as the installed-cards text has it
    int interruptLine = 0;    // configuration byte 60
    long irq = -1;            // the kernel's interrupt of the function; -1 unknown
    std::string driver;       // the bound driver, empty when the kernel did not take the card

    // The interrupt the ports must use: the kernel's for the function, else the card's line.
    long WantedIrq() const { return irq >= 0 ? irq : interruptLine; }
};

// Why a port is not ready; several may hold at once.
enum class Problem {
    NotRegistered, // no ttyS slot holds the port
    OtherAddress,  // the kernel drives it at another I/O address
    OtherIrq,      // ... or on another interrupt than the card's
    ClockMismatch, // the kernel's clock is not the jumper's
    NoNode,        // no /dev node for the slot
    NoAccess,      // this user may not open the node
    Unknown,       // an attribute could not be read
};

struct Port {
    std::size_t card = 0;      // index into Scan::cards
    int index = 0;             // 0..7: COM-A..COM-H
    std::uint32_t address = 0; // where the card has it: base + 8 x index
    std::string tty;           // "ttyS5"; empty when not registered
    long kernelPort = -1;      // the kernel's attributes; -1 unknown (or not registered)
    long irq = -1;
    long uartclk = -1;
    long type = -1;
    long rxTrigger = -1;              // receive FIFO trigger level in bytes (rx_trig_bytes); -1 unknown
    bool handRegistered = false;      // registered by hand (not under the card's PCI function)
    std::string group;                // the node's group (when NoAccess)
    bool joinedLater = false;         // the user is in that group, but not in this session
    std::string freeSlot;             // for an unregistered port: the empty slot to register it in
    bool legacySlot = false;          // ... one of ttyS0..ttyS3, taken since no other slot is free
    std::vector<std::string> unknown; // attributes that could not be read
    std::vector<Problem> problems;    // empty: ready

    bool Ready() const { return problems.empty(); }
    std::string Letter() const; // "COM-A"
};

struct Scan {
    std::vector<Card> cards;
    std::vector<Port> ports; // card by card, COM-A..COM-H
    int slots = 0;           // ttyS slots the kernel offers
    int freeSlots = 0;       // of them with no port (type 0)
    int missingSlots = 0;    // unregistered ports with no free slot left for them
    std::string error;       // the PCI bus could not be read
    bool AllReady() const;
};

struct Options {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    Clock clock = Clock::x1;
    User user;
};

// $SETUP_SYSFS_ROOT, else /sys; $SETUP_DEV_ROOT, else /dev.
std::string DefaultSysfsRoot();
std::string DefaultDevRoot();

Scan ReadPorts(const Options& options);

// Attribute parsing, strict: the kernel writes "%d\n" (irq, uartclk, type, line) and
// "0x%lX\n" (port). Anything else is unknown, never a guess.
bool ParseDecimalAttribute(std::string_view text, long& value);
bool ParsePortAttribute(std::string_view text, long& value);
// "4" -> "16550A"; "type N" for the types the card never has.
std::string UartName(long type);

// What the kernel offers for the port, and its state in plain words.
std::string StateText(const Scan& scan, const Port& port, Clock clock);
// "not-registered", "other-address", ...: a problem as the JSON and the metrics name it.
const char* ProblemId(Problem problem);
// One line per port for people, then the notes that hold for the machine.
std::string TextReport(const Scan& scan, Clock clock);
// The same for machines: one object per port, under a schema number that changes whenever
// a key is renamed or changes its meaning. Also for a scan that could not read the bus.
constexpr int kJsonSchema = 1;
std::string JsonReport(const Scan& scan, Clock clock);
// What the kernel must be told for a port to be at the card's address, interrupt and clock:
// the values of a setserial line (port, irq, uart 16550A, baud_base) for its slot, or for an
// unregistered port the free slot picked for it. False when the port needs nothing (or no
// slot is free for it).
struct SerialFix {
    std::string slot;       // "ttyS6"
    std::uint32_t port = 0; // the card's address for the letter
    long irq = 0;           // Card::WantedIrq
    long type = 4;          // 16550A
    long baudBase = 0;      // BaudBase(clock)
    bool registers = false; // the slot is empty: the port is put there
    bool clockOnly = false; // registered at the right address and interrupt: only baud_base differs
};
bool SerialFixFor(const Scan& scan, const Port& port, Clock clock, SerialFix& fix);
// The setserial lines that register or correct the ports that need it (none when all ready).
std::string SetserialLines(const Scan& scan, Clock clock);
// udev rules that give every port a name built from its card's PCI address and letter,
// with the commands that install them as comments at the top.
std::string UdevRules(const Scan& scan);
// The rules alone, one line per port, without the comments.
std::string UdevRuleLines(const Scan& scan);
// Notes for the whole machine: the kernel's port limit, cards the kernel did not take,
// the jumpers the kernel cannot see.
std::vector<std::string> Notes(const Scan& scan, Clock clock);
// Of those notes, the ones for ports that the setserial lines put into a legacy COM slot
// (ttyS0..ttyS3) for want of any other free slot.
std::vector<std::string> LegacySlotNotes(const Scan& scan);
// The ttyS slot count (8250.nr_uarts) that gives every port of the cards a slot of its own,
// outside the legacy COM slots; 0 when the kernel's count is enough.
int NrUartsWanted(const Scan& scan);
// Where the rules are installed and the commands that install a saved copy.
constexpr const char* kUdevRulesName = "60-octa-serial.rules";
std::string UdevInstallCommands(const std::string& savedFile);

// One line for "no card of the family on this PCI bus", naming the tree that was read.
std::string NoCardText(const Options& options);

} // namespace cardlib
