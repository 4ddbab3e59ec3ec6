// What the settings service carries out, and what the udev helper applies at a port's add.
// Each call plans everything from the machine first (the scan, the settings file, who holds
// which node), then writes the files whole, then makes the kernel's changes port by port: a
// refused request or a file that cannot be written leaves the machine as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "holders.h"
#include "internal.h"
#include "porttest.h"
#include "settings.h"
#include "sysutils.h"

namespace cardlib {

namespace {

using detail::ErrnoText;
using detail::Exists;

constexpr const char* kUdevadm = "/usr/bin/udevadm";
constexpr const char* kUpdateGrub = "/usr/sbin/update-grub";
constexpr const char* kGrubConfig = "/boot/grub/grub.cfg";
constexpr const char* kGpasswd = "/usr/sbin/gpasswd";
constexpr const char* kSettingsFolder = "/etc/octa-setup";
// update-grub probes every disk for other systems: it may take a while on a slow machine.
constexpr int kUpdateGrubSeconds = 300;
constexpr int kCommandSeconds = 60;
constexpr int kLockSeconds = 120;

std::string Hex(long value)
{
    return "0x" + IntToHex(static_cast<unsigned long>(value), 0);
}

// Serialises the service and the udev helpers: two of them planning from the same scan
// would pick the same free slot.
class Lock {
public:
    ~Lock()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    bool Take(const std::string& path, std::string& error)
    {
        // An existing file or folder is locked as it is; a missing file is made.
        FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (FFd < 0 && errno == ENOENT)
            FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (FFd < 0) {
            error = "cannot open " + path + ": " + ErrnoText(errno);
            return false;
        }
        for (int waited = 0; waited < kLockSeconds * 20; ++waited) {
            if (::flock(FFd, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            ::usleep(50000);
        }
        error = "another change of the ports' settings did not finish";
        return false;
    }

private:
    int FFd = -1;
};

Scan ScanOf(Machine& machine, Clock clock)
{
    Options options;
    options.sysfsRoot = machine.Root() + "/sys";
    options.devRoot = machine.Root() + "/dev";
    options.clock = clock;
    options.user = User(); // root: access is not what is judged here
    return ReadPorts(options);
}

// "0000:03:00.0 COM-C (/dev/ttyS6)"
std::string Subject(const Scan& scan, const Port& port, const std::string& slot)
{
    std::string s = scan.cards[port.card].pci + " " + port.Letter();
    if (!slot.empty())
        s += " (/dev/" + slot + ")";
    return s;
}

std::string HolderNames(const std::vector<porttest::Holder>& holders)
{
    std::string text;
    for (const porttest::Holder& h : holders)
        text += (text.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")";
    return text;
}

// Who holds each slot's node, from one walk of /proc: "" for nobody.
std::map<std::string, std::string> HeldSlots(Machine& machine, const std::vector<std::string>& slots)
{
    std::vector<std::string> nodes;
    for (const std::string& s : slots)
        nodes.push_back(machine.Root() + "/dev/" + s);
    const auto holders = porttest::FindHoldersOf(nodes, machine.Root() + "/proc");
    std::map<std::string, std::string> held;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (i < holders.size() && !holders[i].empty())
            held[slots[i]] = "/dev/" + slots[i] + " is in use by " + HolderNames(holders[i]);
    return held;
}

enum class SettingsState { Absent, Read, Unreadable };

SettingsState ReadSettings(Machine& machine, Settings& settings, std::string& error)
{
    std::string text;
    const int e = detail::ReadWhole(machine.Root() + kSettingsFile, text);
    if (e == ENOENT)
        return SettingsState::Absent;
    if (e != 0) {
        error = std::string(kSettingsFile) + ": " + ErrnoText(e);
        return SettingsState::Unreadable;
    }
    if (!ParseSettings(text, settings, error)) {
        error = std::string(kSettingsFile) + ": " + error;
        return SettingsState::Unreadable;
    }
    return SettingsState::Read;
}

struct SlotValues {
    long type = -1, port = -1, irq = -1, uartclk = -1, rxTrigger = -1;
};

SlotValues ReadSlot(Machine& machine, const std::string& slot)
{
    SlotValues v;
    const std::string dir = machine.Root() + "/sys/class/tty/" + slot + "/";
    auto read = [&](const char* name, long& value, bool hex) {
        std::string text;
        long parsed = 0;
        if (detail::ReadWhole(dir + name, text, 4096) == 0
            && (hex ? ParsePortAttribute(text, parsed) : ParseDecimalAttribute(text, parsed)))
            value = parsed;
    };
    read("type", v.type, false);
    read("port", v.port, true);
    read("irq", v.irq, false);
    read("uartclk", v.uartclk, false);
    read("rx_trig_bytes", v.rxTrigger, false);
    return v;
}

// Slots in their numbers' order: ttyS4 before ttyS10.
struct SlotOrder {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};
using SlotSet = std::set<std::string, SlotOrder>;

// One change of the kernel's, planned: a TIOCSSERIAL or an rx_trig_bytes.
struct Step {
    enum class Kind { Serial, RxTrigger } kind = Kind::Serial;
    std::string slot;
    SerialChange change;
    bool registers = false; // then udev is told of the port
    int bytes = 0;
    std::string held;     // who holds the node: not touched
    std::size_t item = 0; // its item in the outcome
};

// The ioctl's step for a port's setserial fix: the clock alone, or address, IRQ and type with it.
Step SerialStep(const SerialFix& fix)
{
    Step step;
    step.slot = fix.slot;
    step.registers = fix.registers;
    step.change.baudBase = fix.baudBase;
    if (!fix.clockOnly) {
        step.change.port = fix.port;
        step.change.irq = fix.irq;
        step.change.type = fix.type;
    }
    return step;
}

// Whether the slot shows what the step set: the kernel may take a TIOCSSERIAL and keep
// values of its own (a port it cannot reach stays where it was).
std::string NotTaken(Machine& machine, const Step& step)
{
    const SlotValues v = ReadSlot(machine, step.slot);
    if (step.kind == Step::Kind::RxTrigger)
        return v.rxTrigger == step.bytes ? "" : "the kernel shows rx_trig_bytes " + std::to_string(v.rxTrigger);
    const SerialChange& c = step.change;
    if (c.type >= 0 && v.type != c.type)
        return "the kernel shows type " + std::to_string(v.type);
    if (c.type == 0)
        return "";
    if (c.port >= 0 && v.port != c.port)
        return "the kernel shows port " + Hex(v.port);
    if (c.irq >= 0 && v.irq != c.irq)
        return "the kernel shows IRQ " + std::to_string(v.irq);
    if (c.baudBase >= 0 && v.uartclk != 16 * c.baudBase)
        return "the kernel shows baud_base " + std::to_string(v.uartclk / 16);
    return "";
}

// Carries out one step into its item; true when the kernel changed.
bool Execute(Machine& machine, const Step& step, Item& item)
{
    const int e = step.kind == Step::Kind::Serial
        ? machine.SetSerial(step.slot, step.change)
        : machine.WriteTtyAttribute(step.slot, "rx_trig_bytes", std::to_string(step.bytes));
    if (e != 0) {
        item.state = ItemState::Failed;
        item.reason = (step.kind == Step::Kind::Serial ? "TIOCSSERIAL: " : "rx_trig_bytes: ") + ErrnoText(e);
        machine.Log(item.subject + ": " + item.change + ": " + item.reason);
        return false;
    }
    if (const std::string kept = NotTaken(machine, step); !kept.empty()) {
        item.state = ItemState::Failed;
        item.reason = kept;
        machine.Log(item.subject + ": " + item.change + ": " + item.reason);
        return true;
    }
    item.state = ItemState::Done;
    machine.Log(item.subject + ": " + item.change + ": done");
    return true;
}

void Uevent(Machine& machine, const std::string& slot, std::vector<Item>& items)
{
    if (const int e = machine.WriteTtyAttribute(slot, "uevent", "change"); e != 0) {
        Item item;
        item.subject = "/dev/" + slot;
        item.change = "udev told of the port";
        item.state = ItemState::Failed;
        item.reason = "uevent: " + ErrnoText(e);
        machine.Log(item.subject + ": " + item.reason);
        items.push_back(item);
    }
}

std::string CommandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& a : argv)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

// Runs a command; empty when it succeeded, else why it did not.
std::string RunLogged(Machine& machine, const std::vector<std::string>& argv, int seconds)
{
    const CommandResult r = machine.Run(argv, seconds);
    std::string output = r.output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    machine.Log(CommandLine(argv) + (output.empty() ? "" : ":\n" + output));
    if (r.Ok())
        return "";
    std::string why =
        !r.error.empty() ? r.error : CommandLine(argv) + " exited with status " + std::to_string(r.status);
    if (!output.empty())
        why += ": " + output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
    return why;
}

const FifoChoice* ChoiceFor(const std::vector<FifoChoice>& fifo, const std::string& pci, int index)
{
    for (const FifoChoice& f : fifo)
        if (f.pci == pci && f.index == index)
            return &f;
    return nullptr;
}

bool HasBefore(const Settings& s, const std::string& pci, int index, BeforeRecord::Kind kind)
{
    return std::any_of(s.before.begin(), s.before.end(),
                       [&](const BeforeRecord& r) { return r.pci == pci && r.index == index && r.kind == kind; });
}

std::string LevelsText(const std::vector<int>& levels)
{
    std::string text;
    for (std::size_t i = 0; i < levels.size(); ++i)
        text += (i == 0 ? "" : i + 1 == levels.size() ? " or " : ", ") + std::to_string(levels[i]);
    return text;
}

// The first fault of the request's FIFO levels against this machine's scan, or "".
std::string InvalidFifo(const Scan& scan, const std::vector<FifoChoice>& fifo)
{
    for (std::size_t i = 0; i < fifo.size(); ++i) {
        const FifoChoice& f = fifo[i];
        auto card = std::find_if(scan.cards.begin(), scan.cards.end(), [&](const Card& c) { return c.pci == f.pci; });
        if (card == scan.cards.end())
            return "There is no OCTA card at PCI address \"" + f.pci + "\" on this machine.";
        if (f.index < 0 || f.index >= kPortsPerCard)
            return "A card has ports COM-A to COM-H only (index 0 to 7), not index " + std::to_string(f.index) + ".";
        for (std::size_t j = 0; j < i; ++j)
            if (fifo[j].pci == f.pci && fifo[j].index == f.index)
                return "Two FIFO levels were given for " + f.pci + " COM-" + static_cast<char>('A' + f.index) + ".";
        const Port& port = scan.ports[static_cast<std::size_t>(card - scan.cards.begin()) * kPortsPerCard
                                      + static_cast<std::size_t>(f.index)];
        // A port the kernel has not registered is put in as a 16550A.
        const long type = port.tty.empty() ? 4 : port.type;
        const std::vector<int> levels = RxTriggerLevels(type);
        if (levels.empty())
            return f.pci + " " + port.Letter() + " is a " + UartName(type) + " UART, which has no FIFO trigger levels.";
        if (std::find(levels.begin(), levels.end(), f.bytes) == levels.end())
            return "A " + UartName(type) + " UART triggers at " + LevelsText(levels) + " bytes, not at "
                + std::to_string(f.bytes) + " (" + f.pci + " " + port.Letter() + ").";
    }
    return "";
}

Outcome InvalidOutcome(const std::string& why)
{
    Outcome o;
    o.result = Outcome::Result::Invalid;
    o.error = why;
    return o;
}

Outcome FailedOutcome(const std::string& why)
{
    Outcome o;
    o.result = Outcome::Result::Failed;
    o.error = why;
    return o;
}

bool BootsWithGrub(Machine& machine)
{
    return Exists(machine.Root() + kUpdateGrub) && Exists(machine.Root() + kGrubConfig);
}

std::string ManualNrUarts(Machine& machine, int n)
{
    const std::string arg = "8250.nr_uarts=" + std::to_string(n);
    if (Exists(machine.Root() + "/etc/kernel/cmdline"))
        return "This machine does not boot with GRUB: add " + arg
            + " to the kernel's command line in /etc/kernel/cmdline, run kernel-install add for the running kernel "
              "(or reinstall it), and restart.";
    return "This machine does not boot with GRUB: add " + arg
        + " to the kernel's command line in its boot loader's configuration, and restart.";
}

Item FileItem(const std::string& path, const std::string& change, ItemState state)
{
    Item item;
    item.subject = path;
    item.change = change;
    item.state = state;
    return item;
}

// The text of a TIOCSSERIAL step: what changes from what.
std::string SerialChangeText(const Port& port, const SerialFix& fix)
{
    if (fix.registers)
        return "registered at " + Hex(fix.port) + ", IRQ " + std::to_string(fix.irq) + ", 16550A, baud_base "
            + std::to_string(fix.baudBase);
    const std::string base = "baud_base " + std::to_string(port.uartclk < 0 ? -1 : port.uartclk / 16) + " -> "
        + std::to_string(fix.baudBase);
    if (fix.clockOnly)
        return base;
    std::string text;
    if (port.kernelPort != static_cast<long>(fix.port))
        text += "port " + Hex(port.kernelPort) + " -> " + Hex(fix.port) + ", ";
    if (port.irq != fix.irq)
        text += "IRQ " + std::to_string(port.irq) + " -> " + std::to_string(fix.irq) + ", ";
    if (port.type != 4)
        text += "uart " + UartName(port.type) + " -> 16550A, ";
    if (port.uartclk != 16 * fix.baudBase)
        return text + base;
    return text + "baud_base " + std::to_string(fix.baudBase);
}

// What writers cut off by a kill or a power cut left beside our files: removed by the next
// apply or revert, which holds the lock every writer of them takes.
void RemoveLeftovers(Machine& machine)
{
    for (const char* path : {kSettingsFile, kUdevRulesFile, kGrubDropIn})
        detail::RemoveLeftovers(machine.Root() + path);
}

// The kernel's changes made, then udev told: the rules reloaded when they changed, and a
// change event for every slot whose names must be made again (a slot that gained or lost a
// port; every port of the cards when the rules changed).
void ExecuteAndTell(Machine& machine, const Scan& scan, const std::vector<Step>& steps, bool rulesChanged,
                    Outcome& outcome)
{
    SlotSet tell;
    for (const Step& s : steps) {
        if (!s.held.empty())
            continue;
        Item& item = outcome.items[s.item];
        Execute(machine, s, item);
        const bool emptied = s.kind == Step::Kind::Serial && s.change.type == 0;
        if ((s.registers || emptied) && item.state == ItemState::Done)
            tell.insert(s.slot);
    }
    if (rulesChanged) {
        if (const std::string why = RunLogged(machine, {kUdevadm, "control", "--reload"}, kCommandSeconds);
            !why.empty()) {
            Item item = FileItem(kUdevRulesFile, "udev rules reloaded", ItemState::Failed);
            item.reason = why;
            outcome.items.push_back(item);
        }
        for (const Port& p : scan.ports)
            if (!p.tty.empty())
                tell.insert(p.tty);
    }
    for (const std::string& slot : tell)
        Uevent(machine, slot, outcome.items);
}

// The boot configuration made again from the drop-in just written or removed; `done` is the
// item's reason when it worked (empty: the reason it has stays).
void UpdateGrub(Machine& machine, Item& item, const std::string& done)
{
    if (const std::string why = RunLogged(machine, {kUpdateGrub}, kUpdateGrubSeconds); !why.empty()) {
        item.state = ItemState::Failed;
        item.reason = "update-grub: " + why;
    } else if (!done.empty()) {
        item.state = ItemState::AtRestart;
        item.reason = done;
    }
}

// What an apply keeps in the settings file: the clock asked now and every FIFO level asked so
// far, the levels of this request replacing those of the same ports.
Settings KeptSettings(const Settings& old, SettingsState state, const Request& request)
{
    Settings kept = state == SettingsState::Absent ? Settings() : old;
    kept.clock = request.clock;
    for (const FifoChoice& f : request.fifo) {
        auto it = std::find_if(kept.fifo.begin(), kept.fifo.end(),
                               [&](const FifoChoice& k) { return k.pci == f.pci && k.index == f.index; });
        if (it != kept.fifo.end())
            it->bytes = f.bytes;
        else
            kept.fifo.push_back(f);
    }
    return kept;
}

// An apply worked out before anything is touched: the items to say, the kernel's steps and the
// files to write, with the items that stand for those files.
struct ApplyPlan {
    Outcome outcome;
    std::vector<Step> steps;
    std::vector<detail::PendingFile> files;
    std::vector<std::size_t> fileItems;
    bool rulesWritten = false;
    bool grubWritten = false;
    std::size_t grubItem = 0;
};

// Who holds a port's planned slot (its own, or the free one it is put into), by slot.
std::map<std::string, std::string> HeldPlannedSlots(Machine& machine, const Scan& scan, Clock clock,
                                                    std::vector<std::string>& slots)
{
    std::vector<std::string> nodes;
    for (const Port& p : scan.ports) {
        SerialFix fix;
        const bool fixes = SerialFixFor(scan, p, clock, fix);
        slots.push_back(!p.tty.empty() ? p.tty : fixes ? fix.slot : std::string());
        if (!slots.back().empty())
            nodes.push_back(slots.back());
    }
    return HeldSlots(machine, nodes);
}

// The values a slot has before our first change of it, recorded once so that a revert can put
// them back.
void RecordSerialBefore(Machine& machine, Settings& kept, const std::string& pci, const Port& p, const SerialFix& fix)
{
    if (HasBefore(kept, pci, p.index, BeforeRecord::Kind::Serial))
        return;
    BeforeRecord r;
    r.pci = pci;
    r.index = p.index;
    r.tty = fix.slot;
    r.kind = BeforeRecord::Kind::Serial;
    const SlotValues v = ReadSlot(machine, fix.slot);
    r.type = v.type;
    r.port = v.port;
    r.irq = v.irq;
    r.baudBase = v.uartclk < 0 ? -1 : v.uartclk / 16;
    // A value the kernel would not say cannot be put back.
    if (r.type >= 0 && r.port >= 0 && r.irq >= 0 && r.baudBase >= 0)
        kept.before.push_back(r);
}

// A port's clock and registration: a step when its setserial fix changes something.
void PlanSerial(Machine& machine, const Scan& scan, const Port& p, const std::string& pci, const std::string& holder,
                Clock clock, Settings& kept, ApplyPlan& plan)
{
    SerialFix fix;
    if (SerialFixFor(scan, p, clock, fix)) {
        Step step = SerialStep(fix);
        step.held = holder;
        RecordSerialBefore(machine, kept, pci, p, fix);
        Item item;
        item.subject = Subject(scan, p, fix.slot);
        item.change = SerialChangeText(p, fix);
        step.item = plan.outcome.items.size();
        plan.outcome.items.push_back(item);
        plan.steps.push_back(step);
    } else if (!p.tty.empty() && p.uartclk >= 0) {
        Item item;
        item.subject = Subject(scan, p, p.tty);
        item.change = "baud_base " + std::to_string(p.uartclk / 16);
        item.state = ItemState::Unchanged;
        plan.outcome.items.push_back(item);
    }
}

// A port's receive FIFO level, when one is kept for it.
void PlanRxTrigger(const Scan& scan, const Port& p, const std::string& pci, const std::string& slot,
                   const std::string& holder, Settings& kept, ApplyPlan& plan)
{
    const FifoChoice* choice = ChoiceFor(kept.fifo, pci, p.index);
    if (choice == nullptr)
        return;
    Item item;
    item.subject = Subject(scan, p, slot);
    item.change = "rx_trig_bytes " + std::to_string(choice->bytes);
    if (slot.empty()) {
        item.state = ItemState::Kept;
        item.reason = "the port has no ttyS slot yet; the level is set when the kernel adds it";
        plan.outcome.items.push_back(item);
        return;
    }
    if (!p.tty.empty() && p.rxTrigger < 0) {
        item.state = ItemState::Failed;
        item.reason = "the kernel gives /dev/" + slot
            + " no receive trigger setting (rx_trig_bytes): a port registered by hand has none";
        plan.outcome.items.push_back(item);
        return;
    }
    if (p.rxTrigger == choice->bytes) {
        item.state = ItemState::Unchanged;
        plan.outcome.items.push_back(item);
        return;
    }
    Step step;
    step.kind = Step::Kind::RxTrigger;
    step.slot = slot;
    step.bytes = choice->bytes;
    step.held = holder;
    if (p.rxTrigger > 0 && !HasBefore(kept, pci, p.index, BeforeRecord::Kind::RxTrigger)) {
        BeforeRecord r;
        r.pci = pci;
        r.index = p.index;
        r.tty = slot;
        r.kind = BeforeRecord::Kind::RxTrigger;
        r.rxTrigger = p.rxTrigger;
        kept.before.push_back(r);
    }
    if (p.rxTrigger > 0)
        item.change = "rx_trig_bytes " + std::to_string(p.rxTrigger) + " -> " + std::to_string(choice->bytes);
    step.item = plan.outcome.items.size();
    plan.outcome.items.push_back(item);
    plan.steps.push_back(step);
}

// Steps on held ports wait: the settings file keeps them for the port's next add.
void HoldBackHeldSteps(ApplyPlan& plan)
{
    for (Step& s : plan.steps)
        if (!s.held.empty()) {
            Item& item = plan.outcome.items[s.item];
            item.state = ItemState::Kept;
            item.reason = s.held + "; not changed now: it takes effect when the port is next added or at the next boot";
        }
}

// One of our files with the content it must have: written only when that differs.
bool PlanFile(Machine& machine, const char* path, const std::string& content, ApplyPlan& plan)
{
    std::string current;
    const int e = detail::ReadWhole(machine.Root() + path, current);
    if (e == 0 && current == content) {
        plan.outcome.items.push_back(FileItem(path, "up to date", ItemState::Unchanged));
        return false;
    }
    plan.fileItems.push_back(plan.outcome.items.size());
    plan.outcome.items.push_back(FileItem(path, e == 0 ? "rewritten" : "written", ItemState::Planned));
    plan.files.push_back({machine.Root() + path, content, false});
    return true;
}

// The kernel's ttyS slot count: the GRUB drop-in, or what to add by hand without GRUB.
void PlanNrUarts(Machine& machine, const Scan& scan, int nrUarts, int wanted, ApplyPlan& plan)
{
    if (nrUarts <= 0)
        return;
    const std::string change = "8250.nr_uarts=" + std::to_string(nrUarts);
    const std::string why = wanted > 0
        ? std::to_string(scan.missingSlots > 0 ? scan.missingSlots
                                               : std::count_if(scan.ports.begin(), scan.ports.end(),
                                                               [](const Port& p) { return p.legacySlot; }))
            + (scan.missingSlots > 0 ? " of the cards' ports have no free ttyS slot"
                                     : " of the cards' ports are put into legacy COM slots for now")
        : std::string("kept");
    if (BootsWithGrub(machine)) {
        plan.grubItem = plan.outcome.items.size();
        plan.grubWritten = PlanFile(machine, kGrubDropIn, GrubDropInText(nrUarts), plan);
        Item& item = plan.outcome.items[plan.grubItem];
        item.change = change + (plan.grubWritten ? " (" + why + ")" : "");
        if (plan.grubWritten)
            item.reason = "takes effect at the next restart"; // said by the state once written
        else if (wanted > 0)
            item.reason = "waits for the next restart";
    } else if (wanted > 0) {
        Item item;
        item.subject = "kernel command line";
        item.change = change + " (" + why + ")";
        item.state = ItemState::Manual;
        item.reason = ManualNrUarts(machine, nrUarts);
        plan.outcome.items.push_back(item);
    }
}

// The planned files written, all or none; false when none could be (then `error` says why).
bool WritePlannedFiles(ApplyPlan& plan, std::string& error)
{
    if (plan.files.empty())
        return true;
    const detail::ReplaceResult r = detail::ReplaceFiles(plan.files, error);
    if (r == detail::ReplaceResult::NothingChanged)
        return false;
    for (std::size_t k : plan.fileItems) {
        Item& item = plan.outcome.items[k];
        item.state = r == detail::ReplaceResult::Done ? ItemState::Done : ItemState::Failed;
        if (r != detail::ReplaceResult::Done)
            item.reason = error;
    }
    if (plan.grubWritten && r == detail::ReplaceResult::Done) {
        plan.outcome.items[plan.grubItem].state = ItemState::AtRestart;
        plan.outcome.items[plan.grubItem].reason.clear();
    }
    return true;
}

Outcome Apply(const Request& request, Machine& machine)
{
    Lock lock;
    std::string error;
    if (!request.check && !lock.Take(machine.LockPath(), error))
        return FailedOutcome(error);
    if (!request.check)
        RemoveLeftovers(machine);
    const Scan scan = ScanOf(machine, request.clock);
    if (!scan.error.empty())
        return FailedOutcome("The PCI bus cannot be read: " + scan.error);
    if (scan.cards.empty())
        return InvalidOutcome("There is no OCTA card on this machine.");
    if (const std::string why = InvalidFifo(scan, request.fifo); !why.empty())
        return InvalidOutcome(why);
    Settings old;
    const SettingsState state = ReadSettings(machine, old, error);
    if (state == SettingsState::Unreadable)
        return FailedOutcome("The kept settings cannot be read (" + error
                             + "); revert them first (slotscan --revert), then apply again.");
    Settings kept = KeptSettings(old, state, request);

    ApplyPlan plan;
    std::vector<std::string> slots;
    const std::map<std::string, std::string> held = HeldPlannedSlots(machine, scan, request.clock, slots);
    for (std::size_t i = 0; i < scan.ports.size(); ++i) {
        const Port& p = scan.ports[i];
        const std::string& pci = scan.cards[p.card].pci;
        const auto h = held.find(slots[i]);
        const std::string holder = h != held.end() ? h->second : std::string();
        PlanSerial(machine, scan, p, pci, holder, request.clock, kept, plan);
        PlanRxTrigger(scan, p, pci, slots[i], holder, kept, plan);
    }

    // The kernel's slot count: what this scan needs, else what was asked before and still
    // holds (after the restart the scan needs none, and the drop-in must stay).
    const int wanted = NrUartsWanted(scan);
    kept.nrUarts = wanted > 0 ? wanted : old.nrUarts;
    HoldBackHeldSteps(plan);
    PlanFile(machine, kSettingsFile, SettingsText(kept), plan);
    plan.rulesWritten = PlanFile(machine, kUdevRulesFile, UdevRulesFileText(scan), plan);
    PlanNrUarts(machine, scan, kept.nrUarts, wanted, plan);

    const bool anySteps =
        std::any_of(plan.steps.begin(), plan.steps.end(), [](const Step& s) { return s.held.empty(); });
    plan.outcome.changed = anySteps || !plan.files.empty();
    if (request.check)
        return plan.outcome;
    if (!WritePlannedFiles(plan, error))
        return FailedOutcome("Nothing was changed: " + error + ".");
    ExecuteAndTell(machine, scan, plan.steps, plan.rulesWritten, plan.outcome);
    if (plan.grubWritten)
        UpdateGrub(machine, plan.outcome.items[plan.grubItem], "");
    return plan.outcome;
}

// The port a record was taken of, as the scan has it now; null when its card is gone.
const Port* PortOf(const Scan& scan, const BeforeRecord& r)
{
    auto card = std::find_if(scan.cards.begin(), scan.cards.end(), [&](const Card& c) { return c.pci == r.pci; });
    if (card == scan.cards.end())
        return nullptr;
    return &scan.ports[static_cast<std::size_t>(card - scan.cards.begin()) * kPortsPerCard
                       + static_cast<std::size_t>(r.index)];
}

// A port registered by hand taken out again; the card's driver's own ports stay.
bool RevertRegistration(const Scan& scan, const Port* port, const BeforeRecord& r, Step& step, Item& item)
{
    item.change = "not registered";
    if (port == nullptr || port->tty.empty() || !port->handRegistered)
        return false;
    step.slot = port->tty;
    item.subject = Subject(scan, *port, port->tty);
    step.change.type = 0;
    step.change.port = port->tty == r.tty ? r.port : 0;
    step.change.irq = port->tty == r.tty ? r.irq : 0;
    item.change = "registered at " + Hex(port->kernelPort) + " -> not registered";
    return true;
}

// A slot's address, IRQ, type and clock put back as they were before our first change.
bool RevertSerial(const Port* port, const BeforeRecord& r, Step& step, Item& item)
{
    item.change =
        "port " + Hex(r.port) + ", IRQ " + std::to_string(r.irq) + ", baud_base " + std::to_string(r.baudBase);
    if (port == nullptr || port->tty != r.tty)
        return false;
    std::string text;
    if (port->kernelPort != r.port) {
        step.change.port = r.port;
        text += "port " + Hex(port->kernelPort) + " -> " + Hex(r.port) + ", ";
    }
    if (port->irq != r.irq) {
        step.change.irq = r.irq;
        text += "IRQ " + std::to_string(port->irq) + " -> " + std::to_string(r.irq) + ", ";
    }
    if (port->type != r.type) {
        step.change.type = r.type;
        text += "uart " + UartName(port->type) + " -> " + UartName(r.type) + ", ";
    }
    if (port->uartclk != 16 * r.baudBase && r.baudBase >= 9600) {
        step.change.baudBase = r.baudBase;
        text += "baud_base " + std::to_string(port->uartclk / 16) + " -> " + std::to_string(r.baudBase) + ", ";
    }
    if (text.empty())
        return false;
    if (step.change.port >= 0 || step.change.irq >= 0 || step.change.type >= 0) {
        // Set together, as the kernel takes an address with its type and clock.
        step.change.port = r.port;
        step.change.irq = r.irq;
        step.change.type = r.type;
    }
    item.change = text.substr(0, text.size() - 2);
    return true;
}

// A port's receive FIFO level put back.
bool RevertRxTrigger(const Port* port, const BeforeRecord& r, Step& step, Item& item)
{
    item.change = "rx_trig_bytes " + std::to_string(r.rxTrigger);
    if (port == nullptr || port->tty != r.tty || port->rxTrigger <= 0 || port->rxTrigger == r.rxTrigger)
        return false;
    step.bytes = static_cast<int>(r.rxTrigger);
    item.change = "rx_trig_bytes " + std::to_string(port->rxTrigger) + " -> " + std::to_string(r.rxTrigger);
    return true;
}

// What one record of the values from before asks of the kernel now: a step, or an unchanged
// item; a held port's step waits for the next restart.
void PlanRevertRecord(const Scan& scan, const BeforeRecord& r, const std::map<std::string, std::string>& held,
                      Outcome& outcome, std::vector<Step>& steps)
{
    const Port* port = PortOf(scan, r);
    Item item;
    item.subject = r.pci + " COM-" + static_cast<char>('A' + r.index) + " (/dev/" + r.tty + ")";
    Step step;
    step.kind = r.kind == BeforeRecord::Kind::Serial ? Step::Kind::Serial : Step::Kind::RxTrigger;
    step.slot = r.tty;
    const bool act = r.kind == BeforeRecord::Kind::Serial
        ? (r.type == 0 ? RevertRegistration(scan, port, r, step, item) : RevertSerial(port, r, step, item))
        : RevertRxTrigger(port, r, step, item);
    if (!act) {
        item.state = ItemState::Unchanged;
        outcome.items.push_back(item);
        return;
    }
    if (auto h = held.find(step.slot); h != held.end()) {
        item.state = ItemState::AtRestart;
        item.reason = h->second + "; not changed now: the kernel's own value comes back at the next restart";
        step.held = h->second;
    }
    step.item = outcome.items.size();
    outcome.items.push_back(item);
    steps.push_back(step);
}

Outcome Revert(const Request& request, Machine& machine)
{
    if (!request.fifo.empty())
        return InvalidOutcome("A revert takes no FIFO levels.");
    Lock lock;
    std::string error;
    if (!request.check && !lock.Take(machine.LockPath(), error))
        return FailedOutcome(error);
    if (!request.check)
        RemoveLeftovers(machine);
    Outcome outcome;
    std::vector<detail::PendingFile> files;
    bool grub = false, rules = false;
    std::size_t grubItem = 0;
    for (const char* path : {kSettingsFile, kUdevRulesFile, kGrubDropIn})
        if (Exists(machine.Root() + path)) {
            if (std::string(path) == kGrubDropIn)
                grubItem = outcome.items.size();
            outcome.items.push_back(FileItem(path, "removed", ItemState::Planned));
            files.push_back({machine.Root() + path, "", true});
            grub |= std::string(path) == kGrubDropIn;
            rules |= std::string(path) == kUdevRulesFile;
        }
    if (files.empty())
        return outcome;
    Settings settings;
    const SettingsState state = ReadSettings(machine, settings, error);
    if (state == SettingsState::Unreadable) {
        Item item;
        item.subject = kSettingsFile;
        item.change = "the values from before put back";
        item.state = ItemState::AtRestart;
        item.reason = "they cannot be read (" + error + "); the kernel's own values come back at the next restart";
        outcome.items.push_back(item);
    }
    const Scan scan = ScanOf(machine, settings.clock);

    std::vector<Step> steps;
    std::vector<std::string> nodes;
    for (const Port& p : scan.ports)
        if (!p.tty.empty())
            nodes.push_back(p.tty);
    const std::map<std::string, std::string> held = HeldSlots(machine, nodes);
    for (const BeforeRecord& r : settings.before)
        PlanRevertRecord(scan, r, held, outcome, steps);
    outcome.changed = true;
    if (request.check)
        return outcome;

    const detail::ReplaceResult r = detail::ReplaceFiles(files, error);
    if (r == detail::ReplaceResult::NothingChanged)
        return FailedOutcome("Nothing was changed: " + error + ".");
    for (std::size_t k = 0; k < files.size(); ++k) {
        Item& item = outcome.items[k];
        item.state = Exists(files[k].path) ? ItemState::Failed : ItemState::Done;
        if (item.state == ItemState::Failed)
            item.reason = error;
    }
    ::rmdir((machine.Root() + kSettingsFolder).c_str()); // ours, when nothing else is left in it

    ExecuteAndTell(machine, scan, steps, rules, outcome);
    if (grub && outcome.items[grubItem].state == ItemState::Done)
        UpdateGrub(machine, outcome.items[grubItem], "the kernel's own ttyS slot count from the next restart");
    return outcome;
}

} // namespace

bool ValidSlotName(const std::string& tty)
{
    if (tty.size() < 5 || tty.size() > 8 || tty.compare(0, 4, "ttyS") != 0)
        return false;
    return std::all_of(tty.begin() + 4, tty.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<int> RxTriggerLevels(long type)
{
    // The kernel's 8250 table (rxtrig_bytes) for the types that have one.
    switch (type) {
    case 4: return {1, 4, 8, 14};    // 16550A
    case 8: return {1, 16, 32, 56};  // TI16750
    case 11: return {8, 16, 56, 60}; // ST16654
    default: return {};
    }
}

int RxTriggerFor(long type, int bytes)
{
    const std::vector<int> levels = RxTriggerLevels(type);
    if (levels.empty())
        return -1;
    int level = levels.front();
    for (int l : levels)
        if (l <= bytes)
            level = l;
    return level;
}

Outcome Carry(const Request& request, Machine& machine)
{
    return request.op == Request::Op::Revert ? Revert(request, machine) : Apply(request, machine);
}

bool ApplyKept(Machine& machine, const std::string& tty, std::string& log)
{
    if (!tty.empty() && !ValidSlotName(tty)) {
        log += "not a ttyS slot: " + tty + "\n";
        return false;
    }
    // Quick when nothing is kept: the helper runs at every port's add on every machine.
    if (!Exists(machine.Root() + kSettingsFile))
        return true;
    Lock lock;
    std::string error;
    if (!lock.Take(machine.LockPath(), error)) {
        log += error + "\n";
        return false;
    }
    Settings settings;
    const SettingsState state = ReadSettings(machine, settings, error);
    if (state == SettingsState::Absent)
        return true;
    if (state == SettingsState::Unreadable) {
        log += "nothing applied: " + error + "\n";
        return false;
    }
    const Scan scan = ScanOf(machine, settings.clock);
    if (!scan.error.empty()) {
        log += "nothing applied: the PCI bus cannot be read: " + scan.error + "\n";
        return false;
    }
    std::vector<Step> steps;
    std::vector<Item> items;
    for (const Port& p : scan.ports) {
        SerialFix fix;
        const bool fixes = SerialFixFor(scan, p, settings.clock, fix);
        const std::string slot = !p.tty.empty() ? p.tty : fixes ? fix.slot : std::string();
        if (slot.empty() || (!tty.empty() && slot != tty))
            continue;
        if (fixes) {
            Step step = SerialStep(fix);
            Item item;
            item.subject = Subject(scan, p, fix.slot);
            item.change = SerialChangeText(p, fix);
            step.item = items.size();
            items.push_back(item);
            steps.push_back(step);
        }
        const FifoChoice* choice = ChoiceFor(settings.fifo, scan.cards[p.card].pci, p.index);
        if (choice != nullptr && !p.tty.empty() && p.rxTrigger > 0 && p.rxTrigger != choice->bytes) {
            Step step;
            step.kind = Step::Kind::RxTrigger;
            step.slot = p.tty;
            step.bytes = choice->bytes;
            Item item;
            item.subject = Subject(scan, p, p.tty);
            item.change = "rx_trig_bytes " + std::to_string(p.rxTrigger) + " -> " + std::to_string(choice->bytes);
            step.item = items.size();
            items.push_back(item);
            steps.push_back(step);
        }
    }
    std::vector<std::string> slots;
    for (const Step& s : steps)
        slots.push_back(s.slot);
    const std::map<std::string, std::string> held = HeldSlots(machine, slots);
    bool ok = true;
    SlotSet tell;
    for (const Step& s : steps) {
        Item& item = items[s.item];
        if (auto h = held.find(s.slot); h != held.end()) {
            log += item.subject + ": " + item.change + ": kept: " + h->second + "\n";
            continue;
        }
        Execute(machine, s, item);
        if (item.state == ItemState::Failed) {
            ok = false;
            log += item.subject + ": " + item.change + ": failed: " + item.reason + "\n";
        } else {
            log += item.subject + ": " + item.change + ": done\n";
            if (s.registers)
                tell.insert(s.slot);
        }
    }
    for (const std::string& slot : tell) {
        std::vector<Item> failed;
        Uevent(machine, slot, failed);
        for (const Item& f : failed) {
            ok = false;
            log += f.subject + ": " + f.change + ": failed: " + f.reason + "\n";
        }
    }
    return ok;
}

JoinOutcome JoinGroup(uid_t uid, Machine& machine)
{
    JoinOutcome join;
    auto invalid = [&](const std::string& why) {
        join.result = Outcome::Result::Invalid;
        join.error = why;
        return join;
    };
    if (uid == 0)
        return invalid("root opens the ports without joining a group.");
    gid_t primary = 0;
    if (!machine.LookUpUser(uid, join.user, primary))
        return invalid("There is no user with the id " + std::to_string(uid) + " on this machine.");
    // gpasswd takes the name as an argument: a name that reads as an option is refused.
    if (join.user.empty() || join.user[0] == '-' || std::any_of(join.user.begin(), join.user.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == ':' || c == ',';
        }))
        return invalid("The user name \"" + join.user + "\" cannot be given to gpasswd.");
    const Scan scan = ScanOf(machine, Clock::x1);
    if (!scan.error.empty()) {
        join.result = Outcome::Result::Failed;
        join.error = "The PCI bus cannot be read: " + scan.error;
        return join;
    }
    if (scan.cards.empty())
        return invalid("There is no OCTA card on this machine.");
    std::set<gid_t> gids;
    bool groupMayOpen = true;
    for (const Port& p : scan.ports) {
        struct stat st {};
        if (p.tty.empty() || ::stat((machine.Root() + "/dev/" + p.tty).c_str(), &st) != 0)
            continue;
        gids.insert(st.st_gid);
        groupMayOpen = groupMayOpen && (st.st_mode & 060) == 060;
    }
    if (gids.empty())
        return invalid("No port of the cards has a device node in /dev.");
    std::vector<std::string> members;
    std::vector<std::string> names;
    for (gid_t g : gids) {
        std::string name;
        if (!machine.LookUpGroup(g, name, members))
            name = std::to_string(g);
        names.push_back(name);
    }
    if (gids.size() > 1) {
        std::string list;
        for (const std::string& n : names)
            list += (list.empty() ? "" : ", ") + n;
        return invalid("The cards' nodes belong to different groups (" + list + "): join one by hand.");
    }
    const gid_t gid = *gids.begin();
    join.group = names.front();
    if (gid == 0)
        return invalid("The cards' nodes belong to the group root, which octa-setup does not add users to.");
    if (!groupMayOpen)
        return invalid("The group " + join.group + " may not open the cards' nodes: joining it would not help.");
    if (!machine.LookUpGroup(gid, join.group, members))
        return invalid("The cards' nodes belong to the group " + join.group + ", which has no name on this machine.");
    if (primary == gid || std::find(members.begin(), members.end(), join.user) != members.end())
        return join;
    Lock lock;
    std::string error;
    if (!lock.Take(machine.LockPath(), error)) {
        join.result = Outcome::Result::Failed;
        join.error = error;
        return join;
    }
    if (const std::string why = RunLogged(machine, {kGpasswd, "-a", join.user, join.group}, kCommandSeconds);
        !why.empty()) {
        join.result = Outcome::Result::Failed;
        join.error = "gpasswd: " + why;
        return join;
    }
    join.changed = true;
    return join;
}

} // namespace cardlib
