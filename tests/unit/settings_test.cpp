// The settings library on fake trees whose kernel is played by the tree machine: what apply,
// check and revert say and do to the sysfs attributes, the files and the commands, on the
// machines that meet it (all ready, QEMU's 4-port card posing as ours, too few slots with and
// without GRUB, a port held open, a port at another address); the settings file's reader;
// the kept settings at a port's add; joining the nodes' group; the udev helper's argument.

#include "settings.h"

#include "fakesys.h"
#include "portsboot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using cardlib::Clock;
using cardlib::ItemState;
using cardlib::Outcome;
using cardlib::Request;
using fakesys::Layout;

namespace {

// In the domain:bus:device.function form that sysfs uses for PCI functions.
constexpr const char* kCard = "0000:03:00.0";
// UART input clocks in Hz. The kernel's baud_base is a sixteenth of them: 1843200 / 16 = 115200
// and 14745600 / 16 = 921600, the two figures found in the expected texts.
constexpr long k1X = 1843200, k8X = 14745600;
const std::string kHeader =
    "# The serial-port settings octa-setup keeps for the OCTA cards of this machine: written\n"
    "# by its settings service, applied by octa-setup-port whenever the kernel adds a port,\n"
    "# removed by slotscan --revert. Not for editing: a line it does not expect refuses it whole.\n";

// A file that does not exist reads as an empty string, the same as an empty file; use Has where
// the difference matters.
std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The members are public because the build functions of the machine table are plain lambdas that
// get the fixture by reference and call its builders.
class SettingsTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // mkdtemp writes the name it picked over the six X, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/settings-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FBase = pattern;
        FTree = std::make_unique<fakesys::Tree>(FBase);
        // The tree and the machine get the same folder: what the builders write through FTree is
        // what the library then finds through FMachine.
        FMachine = cardlib::OpenTreeMachine(FBase.string());
        // The rules' folder exists beforehand, as on a real system. The folder etc/octa-setup is
        // left out on purpose: an apply has to make it and a revert has to take it away again.
        fs::create_directories(FBase / "etc" / "udev" / "rules.d");
        fs::create_directories(FBase / "proc");
    }
    void TearDown() override
    {
        // With an error code, so that a file that cannot be deleted does not throw out of the
        // tear-down.
        std::error_code ec;
        fs::remove_all(FBase, ec);
    }
    // Gives a test an empty tree in mid-run, for the next machine of a table or for a restart.
    // Paths and FTree pointers taken before the call are stale after it, so what is still needed
    // has to be read into memory first.
    void Renew()
    {
        TearDown();
        SetUp();
    }

    // The mainboard's COM1 and three empty legacy slots, or four mainboard ports.
    void Platform(int ports = 1)
    {
        // The usual PC addresses and interrupts of COM1 to COM4. All four slots are made in either
        // case; those from `ports` on have type 0 and address 0, which is how an empty slot looks.
        // With the default of 1, ttyS1 to ttyS3 are empty.
        const long addresses[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
        const long irqs[4] = {4, 3, 4, 3};
        for (int n = 0; n < 4; ++n)
            if (n < ports)
                FTree->AddTty(n, "", Layout::New, 4, addresses[n], irqs[n], k1X, n);
            else
                FTree->AddTty(n, "", Layout::New, 0, 0, 0, 0, n);
    }
    // The card at 0xE800, IRQ 17, with `count` ports registered by its driver from slot
    // `first`, each with the kernel's receive trigger (8 bytes, the 16550A's default).
    void Card(int first, int count, long uartclk, std::uint32_t bar2 = 0xE801, long irq = 17)
    {
        FTree->AddFunction(kCard, 0x5A17, 0x2A41, bar2, 11, irq, "serial");
        for (int k = 0; k < count; ++k) {
            // Bit 0 of a BAR only says that it is I/O space, so it is masked off. The ports lie 8
            // bytes apart: with 0xE801, k = 2 gives 0xE800 + 16 = 0xE810.
            const fs::path tty =
                FTree->AddTty(first + k, kCard, Layout::New, 4, (bar2 & 0xFFFE) + 8 * k, irq, uartclk, k);
            fakesys::Tree::Write(tty / "rx_trig_bytes", "8\n");
        }
    }
    // Both ends are included. These slots exist in sysfs but hold no UART, unlike slots that were
    // not made at all, for which the kernel would need a larger count.
    void EmptySlots(int from, int to)
    {
        for (int n = from; n <= to; ++n)
            FTree->AddTty(n, "", Layout::New, 0, 0, 0, 0, n);
    }
    void Grub()
    {
        // The update program, the generated configuration and the drop-in folder together make the
        // tree look like a machine that boots with GRUB. Without them the slot count is expected
        // as advice to be carried out by hand.
        fakesys::Tree::Write(FBase / "usr" / "sbin" / "update-grub", "");
        fakesys::Tree::Write(FBase / "boot" / "grub" / "grub.cfg", "");
        fs::create_directories(FBase / "etc" / "default" / "grub.d");
    }
    // minicom holds the slot's node open (a node that is a character device, as only those
    // are looked for).
    void Hold(const std::string& tty, int pid = 4242, const std::string& name = "minicom")
    {
        // The node made by AddTty has to go first, since create_symlink fails on a path that
        // exists.
        fs::remove(FTree->Dev / tty);
        fs::create_symlink("/dev/null", FTree->Dev / tty);
        // The holder as /proc shows it: comm gives the name and the folder's own name the process
        // id, which together appear in messages as "minicom (pid 4242)".
        const fs::path proc = FBase / "proc" / std::to_string(pid);
        fakesys::Tree::Write(proc / "comm", name + "\n");
        fs::create_directories(proc / "fd");
        // The descriptor leads to the same device as the node, and that is the sign that this
        // process has the port open.
        fs::create_symlink("/dev/null", proc / "fd" / "3");
    }
    // Only the process goes away. The node stays a link to /dev/null, which by itself does not
    // make the port busy.
    void Release(int pid = 4242) { fs::remove_all(FBase / "proc" / std::to_string(pid)); }

    // Every file and link of the tree; `all` false leaves out the tree machine's record of
    // the commands it ran.
    std::map<std::string, std::string> Snapshot(bool all = true) const
    {
        // Folders get no entry of their own, so an empty folder left behind does not show in a
        // comparison. Tests that care about one ask for it with Has.
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(FBase); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), FBase).string();
            if (!all && rel == "commands.log")
                continue;
            // Asked before is_regular_file, which follows links: a link to a file would otherwise
            // be recorded by that file's content, and a changed target could go unseen.
            if (it->is_symlink())
                files[rel] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_regular_file())
                files[rel] = Slurp(it->path());
        }
        return files;
    }
    std::string File(const std::string& rel) const { return Slurp(FBase / rel); }
    // Looks at the path itself and not at what it links to, so a dangling link counts as present.
    bool Has(const std::string& rel) const { return fs::exists(fs::symlink_status(FBase / rel)); }
    std::string Attribute(int n, const char* name) const
    {
        // The content comes with its line end, as sysfs gives it, so expected values have to end
        // in \n. A missing attribute reads as an empty string.
        return Slurp(FTree->Root / "class" / "tty" / ("ttyS" + std::to_string(n)) / name);
    }
    std::string Commands() const { return File("commands.log"); }

    // The defaults make Carry(clock) a real apply without FIFO levels. With `check` set the same
    // request is only reported on, and the tests compare the tree to prove that nothing moved.
    Outcome Carry(Clock clock, std::vector<cardlib::FifoChoice> fifo = {}, bool check = false,
                  Request::Op op = Request::Op::Apply)
    {
        Request r;
        r.op = op;
        r.clock = clock;
        r.fifo = std::move(fifo);
        r.check = check;
        return cardlib::Carry(r, *FMachine);
    }
    Outcome Revert(bool check = false) { return Carry(Clock::x1, {}, check, Request::Op::Revert); }

    // The root of the fake file system; etc, proc, sys and the rest lie under it, and no test of
    // this fixture writes outside it.
    fs::path FBase;
    std::unique_ptr<fakesys::Tree> FTree;
    std::unique_ptr<cardlib::Machine> FMachine;
};

// What differs between two snapshots, a line a path: readable where a whole map is not.
std::string Diff(const std::map<std::string, std::string>& was, const std::map<std::string, std::string>& is)
{
    // Lost and changed paths come first, then new ones, each group in path order. Equal snapshots
    // give an empty string, so a failed comparison prints exactly the paths that differ.
    std::string out;
    for (const auto& [path, text] : was)
        if (auto it = is.find(path); it == is.end())
            out += "gone: " + path + "\n";
        else if (it->second != text)
            out += "changed: " + path + ": " + text + " -> " + it->second + "\n";
    for (const auto& [path, text] : is)
        if (!was.count(path))
            out += "new: " + path + "\n";
    return out;
}

// Counts from 0: 0 is COM-A and 7 is COM-H.
std::string Letter(int k)
{
    return std::string("COM-") + static_cast<char>('A' + k);
}

// The subject of a port's line in the outcome: Port(2, 6) is "0000:03:00.0 COM-C (/dev/ttyS6)".
std::string Port(int k, int slot)
{
    return std::string(kCard) + " " + Letter(k) + " (/dev/ttyS" + std::to_string(slot) + ")";
}

// The log lines for slots `from` to `to`, both included: Uevents(4, 11) is eight lines. A "change"
// written to uevent makes the kernel send the event again, so that udev applies new rules to ports
// that already exist.
std::string Uevents(int from, int to)
{
    std::string out;
    for (int n = from; n <= to; ++n)
        out += "echo change > /sys/class/tty/ttyS" + std::to_string(n) + "/uevent\n";
    return out;
}

// `base` is the address of COM-A with the BAR's marker bit already cleared, 0xE800 and not 0xE801.
std::string Rules(std::uint32_t base)
{
    std::string out =
        "# Names for the ports of the OCTA cards in this machine that survive renumbering:\n"
        "# /dev/serial/octa/pci-<card's PCI address>-COM-<letter>; ModemManager is told to leave\n"
        "# them alone (ID_MM_DEVICE_IGNORE). Written by octa-setup's settings service; removed by\n"
        "# slotscan --revert.\n";
    // All eight ports get a rule, also those that have no ttyS slot yet. The match is on the I/O
    // address and not on the slot's number, which is why the link keeps its name when the slots
    // are renumbered.
    for (int k = 0; k < 8; ++k) {
        char port[16];
        // udev compares the attribute as text, so the capital hex digits matter. For k = 5 on a
        // card at 0xE800 this gives 0xE828.
        std::snprintf(port, sizeof port, "0x%X", base + 8 * k);
        out += "SUBSYSTEM==\"tty\", KERNEL==\"ttyS[0-9]*\", ATTR{port}==\"" + std::string(port)
            + "\", SYMLINK+=\"serial/octa/pci-" + kCard + "-" + Letter(k) + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
    }
    return out;
}

// Stands before the uevents in the expected logs: udev has to load the rules before the events
// that use them arrive.
const std::string kReload = "/usr/bin/udevadm control --reload\n";
// Without a leading slash, as File and Has append these paths to the tree's root. The messages
// name the same files as absolute paths, without the tree's own folder.
const std::string kRulesPath = "etc/udev/rules.d/60-octa-serial.rules";
const std::string kSettingsPath = "etc/octa-setup/ports.conf";
const std::string kGrubPath = "etc/default/grub.d/octa-setup.cfg";
const std::string kSettingsWritten = "/etc/octa-setup/ports.conf: written: done\n";
const std::string kRulesWritten = "/etc/udev/rules.d/60-octa-serial.rules: written: done\n";
const std::string kRemoved =
    "/etc/octa-setup/ports.conf: removed: done\n"
    "/etc/udev/rules.d/60-octa-serial.rules: removed: done\n";

// A machine of the table: how it is made, what is asked, and what must come of apply and
// of revert.
struct MachineCase {
    // Shown with failures through SCOPED_TRACE; it takes no part in the checks.
    const char* name = "";
    // Called on a tree that was renewed just before, so it has to set up the whole machine,
    // mainboard ports included.
    std::function<void(SettingsTest&)> build;
    Clock clock = Clock::x1;
    std::vector<cardlib::FifoChoice> fifo;
    std::uint32_t base = 0xE800;                                       // the card's first port
    std::string applied;                                               // OutcomeText of the apply
    std::string settings;                                              // the settings file after the header
    bool grubFile = false;                                             // the drop-in is written
    std::string commands;                                              // commands.log after the apply
    // Slot number, attribute name and the content expected there, line end included.
    std::vector<std::tuple<int, const char*, std::string>> attributes; // after the apply
    std::string reverted;                                              // OutcomeText of the revert
    std::string revertCommands;                                        // what the revert adds to commands.log
    // Only the end is compared, because the lines before it repeat the ports and files in their
    // unchanged state.
    std::string appliedAgainEnd;                                       // the end of OutcomeText of a second apply
};

// The expected texts are put together here by hand and not with the library's own functions, so a
// changed word or order in the library shows up as a failure and is not copied along.
std::vector<MachineCase> Machines()
{
    std::vector<MachineCase> cases;
    {
        MachineCase c;
        c.name = "all ready; COM-C's receive trigger lowered to 4";
        c.build = [](SettingsTest& t) {
            t.Platform();
            t.Card(4, 8, k1X);
        };
        c.clock = Clock::x1;
        // Index 2 is COM-C. The card's first port is in slot 4, so COM-C is ttyS6, the slot used
        // in the lines below.
        c.fifo = {{kCard, 2, 4}};
        for (int k = 0; k < 8; ++k) {
            c.applied += Port(k, 4 + k) + ": baud_base 115200: already so\n";
            // The trigger's line comes right after the clock's line of the same port, before COM-D
            // is reported.
            if (k == 2)
                c.applied += Port(2, 6) + ": rx_trig_bytes 8 -> 4: done\n";
        }
        c.applied += kSettingsWritten + kRulesWritten;
        // The clock was right beforehand, so no serial record is kept. A "before" line exists only
        // for a value that has to be put back, here the trigger of 8.
        c.settings = "clock 1X\nrx-trigger 0000:03:00.0 COM-C 4\nbefore 0000:03:00.0 COM-C ttyS6 rx-trigger 8\n";
        c.commands = kReload + Uevents(4, 11);
        // ttyS5's trigger and ttyS6's clock are listed to show that the change touched neither the
        // next port nor the other value of the same port.
        c.attributes = {{6, "rx_trig_bytes", "4\n"}, {5, "rx_trig_bytes", "8\n"}, {6, "uartclk", "1843200\n"}};
        c.reverted = kRemoved + Port(2, 6) + ": rx_trig_bytes 4 -> 8: done\n";
        c.revertCommands = kReload + Uevents(4, 11);
        c.appliedAgainEnd = "Nothing to change: the ports and files are already as chosen.\n";
        cases.push_back(c);
    }
    {
        MachineCase c;
        c.name = "QEMU's 4-port card as ours: four clocked for 1X, four not registered";
        c.build = [](SettingsTest& t) {
            t.Platform();
            // An I/O BAR at 0xC000 on interrupt 10. The driver has registered COM-A to COM-D only,
            // in slots 4 to 7.
            t.Card(4, 4, k1X, 0xC001, 10);
            // The missing four are expected in slots 8 to 11, next to their sisters, although
            // ttyS1 to ttyS3 are empty too.
            t.EmptySlots(8, 15);
        };
        c.clock = Clock::x8;
        c.base = 0xC000;
        for (int k = 0; k < 4; ++k)
            c.applied += Port(k, 4 + k) + ": baud_base 115200 -> 921600: done\n";
        // COM-E is k = 4, at 0xC000 + 32 = 0xC020, and COM-H ends the row at 0xC038. The card's
        // interrupt is used for the new ports as well.
        for (int k = 4; k < 8; ++k) {
            char line[128];
            std::snprintf(line, sizeof line, ": registered at 0x%X, IRQ 10, 16550A, baud_base 921600: done\n",
                          0xC000 + 8 * k);
            c.applied += Port(k, 4 + k) + line;
        }
        c.applied += kSettingsWritten + kRulesWritten;
        c.settings = "clock 8X\n";
        // A changed clock is recorded with the slot's full serial values, so that a revert can
        // write all of them back at once.
        for (int k = 0; k < 4; ++k) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "before 0000:03:00.0 COM-%c ttyS%d serial type 4 port 0x%X irq 10 baud_base 115200\n",
                          'A' + k, 4 + k, 0xC000 + 8 * k);
            c.settings += line;
        }
        // Type 0 with address 0 records that the slot was empty, and the revert turns that into
        // taking the port off the slot again.
        for (int k = 4; k < 8; ++k)
            c.settings += "before 0000:03:00.0 COM-" + std::string(1, static_cast<char>('A' + k)) + " ttyS"
                + std::to_string(4 + k) + " serial type 0 port 0x0 irq 0 baud_base 0\n";
        c.commands = kReload + Uevents(4, 11);
        // ttyS12 is the first slot after the card's eight and has to stay empty.
        c.attributes = {{4, "uartclk", "14745600\n"}, {8, "type", "4\n"},       {8, "port", "0xC020\n"},
                        {8, "irq", "10\n"},           {11, "port", "0xC038\n"}, {11, "uartclk", "14745600\n"},
                        {12, "type", "0\n"}};
        for (int k = 0; k < 4; ++k)
            c.reverted += Port(k, 4 + k) + ": baud_base 921600 -> 115200: done\n";
        for (int k = 4; k < 8; ++k) {
            char line[128];
            std::snprintf(line, sizeof line, ": registered at 0x%X -> not registered: done\n", 0xC000 + 8 * k);
            c.reverted += Port(k, 4 + k) + line;
        }
        // The files are reported before the ports, so their lines go in front of those built by
        // the loops above.
        c.reverted = kRemoved + c.reverted;
        c.revertCommands = kReload + Uevents(4, 11);
        c.appliedAgainEnd = "Nothing to change: the ports and files are already as chosen.\n";
        cases.push_back(c);
    }
    // The same machine twice. With GRUB the slot count goes into a drop-in file; without it the
    // user is told what to add, and no file or command for it is expected.
    for (bool grub : {true, false}) {
        MachineCase c;
        c.name = grub ? "no free slot for four ports, GRUB" : "no free slot for four ports, no GRUB";
        c.build = [grub](SettingsTest& t) {
            t.Platform(4);
            // Four mainboard ports and four of the card take slots 0 to 7, and no other slot
            // exists. COM-E to COM-H are left over, and 8 + 4 gives the 12 asked for below.
            t.Card(4, 4, k1X);
            if (grub)
                t.Grub();
        };
        c.clock = Clock::x1;
        for (int k = 0; k < 4; ++k)
            c.applied += Port(k, 4 + k) + ": baud_base 115200: already so\n";
        c.applied += kSettingsWritten + kRulesWritten;
        const std::string why = "8250.nr_uarts=12 (4 of the cards' ports have no free ttyS slot)";
        if (grub)
            c.applied += "/etc/default/grub.d/octa-setup.cfg: " + why
                + ": takes effect at the next restart\nSome changes take effect only at the next restart.\n";
        else
            c.applied += "kernel command line: " + why
                + ": to do by hand (This machine does not boot with GRUB: add 8250.nr_uarts=12 to the kernel's "
                  "command line in its boot loader's configuration, and restart.)\n"
                  "Some changes must be made by hand: see above.\n";
        // The count is kept in the settings with or without GRUB. There are no "before" lines,
        // because the clocks were right and nothing in the running kernel was changed.
        c.settings = "clock 1X\nnr-uarts 12\n";
        c.grubFile = grub;
        // Events for four ports only, as the other four have no slot. update-grub comes last: it
        // has to read the drop-in that was written.
        c.commands = kReload + Uevents(4, 7) + (grub ? "/usr/sbin/update-grub\n" : "");
        c.attributes = {{4, "uartclk", "1843200\n"}};
        c.reverted = kRemoved;
        // Without GRUB no drop-in was made, so the revert has nothing to add to the two files.
        if (grub)
            c.reverted +=
                "/etc/default/grub.d/octa-setup.cfg: removed: takes effect at the next restart (the "
                "kernel's own ttyS slot count from the next restart)\n"
                "Some changes take effect only at the next restart.\n";
        c.revertCommands = kReload + Uevents(4, 7) + (grub ? "/usr/sbin/update-grub\n" : "");
        // The running kernel still has its old slot count, so a second apply writes nothing but
        // has to repeat that a restart, or work by hand, is outstanding.
        c.appliedAgainEnd = grub ? "/etc/default/grub.d/octa-setup.cfg: 8250.nr_uarts=12: already so (waits for "
                                   "the next restart)\nSome changes take effect only at the next restart.\n"
                                 : "Some changes must be made by hand: see above.\n";
        cases.push_back(c);
    }
    {
        MachineCase c;
        c.name = "a port held open by minicom, the clock to change";
        c.build = [](SettingsTest& t) {
            t.Platform();
            t.Card(4, 8, k1X);
            // After Card, since it replaces the node that Card made for ttyS6.
            t.Hold("ttyS6");
        };
        c.clock = Clock::x8;
        // One busy port does not hold up the rest: seven are changed at once, while COM-C's new
        // clock is only written to the settings file.
        for (int k = 0; k < 8; ++k)
            c.applied += Port(k, 4 + k) + ": baud_base 115200 -> 921600: "
                + (k == 2 ? "kept for later (/dev/ttyS6 is in use by minicom (pid 4242); not changed now: it takes "
                            "effect when the port is next added or at the next boot)\n"
                          : "done\n");
        c.applied += kSettingsWritten + kRulesWritten
            + "Settings kept for later (see why above) take effect when the port is next added or at the next "
              "boot.\n";
        c.settings = "clock 8X\n";
        // COM-C gets its record too, although it has not been changed yet. The change may come
        // later, when the port is added again, and the values from before must be known by then.
        for (int k = 0; k < 8; ++k) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "before 0000:03:00.0 COM-%c ttyS%d serial type 4 port 0x%X irq 17 baud_base 115200\n",
                          'A' + k, 4 + k, 0xE800 + 8 * k);
            c.settings += line;
        }
        c.commands = kReload + Uevents(4, 11);
        // ttyS5 next to it has the new clock, while the held ttyS6 still runs on the old one.
        c.attributes = {{5, "uartclk", "14745600\n"}, {6, "uartclk", "1843200\n"}};
        c.reverted = kRemoved;
        for (int k = 0; k < 8; ++k) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%X", 0xE800 + 8 * k);
            // minicom still holds ttyS6 at the revert. As its clock was not changed, the values
            // already match the record, so there is nothing to write and no need to wait.
            c.reverted += Port(k, 4 + k) + ": "
                + (k == 2 ? std::string("port ") + hex + ", IRQ 17, baud_base 115200: already so\n"
                          : "baud_base 921600 -> 115200: done\n");
        }
        c.revertCommands = kReload + Uevents(4, 11);
        c.appliedAgainEnd =
            "Settings kept for later (see why above) take effect when the port is next added or at the next boot.\n";
        cases.push_back(c);
    }
    {
        MachineCase c;
        c.name = "COM-A at another address and interrupt";
        c.build = [](SettingsTest& t) {
            t.Platform();
            t.Card(4, 8, k1X);
            // The driver put COM-A elsewhere (a card whose BAR the kernel read otherwise).
            fakesys::Tree::Write(t.FTree->Root / "class" / "tty" / "ttyS4" / "port", "0xD000\n");
            fakesys::Tree::Write(t.FTree->Root / "class" / "tty" / "ttyS4" / "irq", "10\n");
        };
        c.clock = Clock::x1;
        // The card's BAR decides where COM-A belongs. The line shows an arrow for the address and
        // the interrupt, which move, and the plain value for the clock, which stays.
        c.applied = Port(0, 4) + ": port 0xD000 -> 0xE800, IRQ 10 -> 17, baud_base 115200: done\n";
        for (int k = 1; k < 8; ++k)
            c.applied += Port(k, 4 + k) + ": baud_base 115200: already so\n";
        c.applied += kSettingsWritten + kRulesWritten;
        c.settings = "clock 1X\nbefore 0000:03:00.0 COM-A ttyS4 serial type 4 port 0xD000 irq 10 baud_base 115200\n";
        c.commands = kReload + Uevents(4, 11);
        c.attributes = {{4, "port", "0xE800\n"}, {4, "irq", "17\n"}, {4, "type", "4\n"}};
        // The revert goes back to what was found, 0xD000 and interrupt 10, even though that is not
        // the address the BAR gives.
        c.reverted = kRemoved + Port(0, 4) + ": port 0xE800 -> 0xD000, IRQ 17 -> 10: done\n";
        c.revertCommands = kReload + Uevents(4, 11);
        c.appliedAgainEnd = "Nothing to change: the ports and files are already as chosen.\n";
        cases.push_back(c);
    }
    return cases;
}

// Takes each machine through check, apply, apply again, checked revert, revert and a second
// revert. Whole trees are compared between the steps, so a stray file or attribute fails the test
// even if no expected text mentions it.
TEST_F(SettingsTest, EachMachineAppliedCheckedAppliedAgainAndRevertedToExactlyBefore)
{
    for (const MachineCase& c : Machines()) {
        SCOPED_TRACE(c.name);
        // The tree that SetUp made for the first case is thrown away unused, which keeps all cases
        // alike.
        Renew();
        c.build(*this);
        const auto before = Snapshot();

        // A check says what an apply does, and changes nothing at all.
        const Outcome checked = Carry(c.clock, c.fifo, true);
        EXPECT_EQ(checked.result, Outcome::Result::Ok) << checked.error;
        EXPECT_TRUE(checked.changed);
        for (const cardlib::Item& item : checked.items)
            EXPECT_NE(item.state, ItemState::Done) << item.subject;
        // The command record is part of this snapshot, so a check that ran a command would show
        // here as well.
        EXPECT_EQ(Diff(before, Snapshot()), "");

        const Outcome applied = Carry(c.clock, c.fifo);
        ASSERT_EQ(applied.result, Outcome::Result::Ok) << applied.error;
        EXPECT_TRUE(applied.changed);
        EXPECT_EQ(cardlib::OutcomeText(applied, false), c.applied);
        EXPECT_EQ(checked.items.size(), applied.items.size());
        // The sizes are compared without stopping the test, so the loop ends with the shorter list
        // and does not read past it.
        for (std::size_t i = 0; i < checked.items.size() && i < applied.items.size(); ++i) {
            EXPECT_EQ(checked.items[i].subject, applied.items[i].subject);
            EXPECT_EQ(checked.items[i].change, applied.items[i].change);
            // Only what the apply really carried out, or left to the restart, must have been
            // announced as planned. Kept, manual and unchanged items are compared by subject and
            // change alone.
            if (applied.items[i].state == ItemState::Done || applied.items[i].state == ItemState::AtRestart) {
                EXPECT_EQ(checked.items[i].state, ItemState::Planned) << checked.items[i].subject;
            }
        }
        EXPECT_EQ(File(kSettingsPath), kHeader + c.settings);
        EXPECT_EQ(File(kRulesPath), Rules(c.base));
        EXPECT_EQ(Has(kGrubPath), c.grubFile);
        if (c.grubFile) {
            EXPECT_EQ(File(kGrubPath),
                      "# Written by octa-setup's settings service: enough ttyS slots for every port "
                      "of the OCTA\n# cards. Removed by slotscan --revert.\n"
                      "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX 8250.nr_uarts=12\"\n");
        }
        EXPECT_EQ(Commands(), c.commands);
        for (const auto& [n, name, value] : c.attributes)
            EXPECT_EQ(Attribute(n, name), value) << "ttyS" << n << "/" << name;
        struct stat st {};
        ASSERT_EQ(::stat((FBase / kSettingsPath).c_str(), &st), 0);
        // The mask keeps the permission and special bits and drops the file type. The mode has to
        // be exactly this, whatever umask the test runs under.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_EQ(::stat((FBase / "etc" / "octa-setup").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        // Applied again: nothing is written, no kernel call, no command.
        const auto afterApply = Snapshot();
        const Outcome again = Carry(c.clock, c.fifo);
        EXPECT_EQ(again.result, Outcome::Result::Ok);
        EXPECT_FALSE(again.changed);
        // The port is still held and the boot loader is still not GRUB, so these two states may
        // come back. All the others must have settled to unchanged.
        for (const cardlib::Item& item : again.items)
            if (item.state != ItemState::Manual && item.state != ItemState::Kept) {
                EXPECT_EQ(item.state, ItemState::Unchanged) << item.subject << ": " << item.change;
            }
        const std::string againText = cardlib::OutcomeText(again, false);
        // std::min keeps the start from wrapping below zero when the text is shorter than the
        // expected end. The comparison then fails on the whole text and does not throw.
        EXPECT_EQ(againText.substr(againText.size() - std::min(againText.size(), c.appliedAgainEnd.size())),
                  c.appliedAgainEnd);
        EXPECT_EQ(Diff(afterApply, Snapshot()), "");

        const Outcome revertChecked = Revert(true);
        EXPECT_TRUE(revertChecked.changed);
        EXPECT_EQ(Diff(afterApply, Snapshot()), "");

        const Outcome reverted = Revert();
        EXPECT_EQ(reverted.result, Outcome::Result::Ok) << reverted.error;
        EXPECT_TRUE(reverted.changed);
        EXPECT_EQ(cardlib::OutcomeText(reverted, false), c.reverted);
        // The revert's commands follow directly on those of the first apply: the second apply and
        // the checked revert in between added none.
        EXPECT_EQ(Commands(), c.commands + c.revertCommands);
        // Back to exactly before: every attribute, no file of ours (nor our folder).
        EXPECT_EQ(Diff(before, Snapshot(false)), "");
        // Asked for by name because a snapshot does not list folders.
        EXPECT_FALSE(Has("etc/octa-setup"));

        // Nothing left to revert.
        const Outcome nothing = Revert();
        EXPECT_EQ(nothing.result, Outcome::Result::Ok);
        EXPECT_FALSE(nothing.changed);
        // With no settings kept there is no list to go through, so the answer has no items at all,
        // not a row of unchanged ones.
        EXPECT_TRUE(nothing.items.empty());
        EXPECT_EQ(cardlib::OutcomeText(nothing, false),
                  "Nothing to change: no settings of octa-setup are kept on this machine.\n");
        EXPECT_EQ(Commands(), c.commands + c.revertCommands);
    }
}

// All requests ask for the 8X clock or a revert on a machine that is ready for it, so one accepted
// by mistake would leave its mark in the tree.
TEST_F(SettingsTest, InvalidRequestsChangeNothing)
{
    Platform();
    Card(4, 8, k1X);
    const auto before = Snapshot();
    struct Case {
        Request::Op op;
        std::vector<cardlib::FifoChoice> fifo;
        std::string error;
    };
    // One bad choice refuses the whole request. In the case of COM-D together with index 9,
    // COM-D's valid level is not set either.
    const Case cases[] = {
        {Request::Op::Apply,
         {{"0000:04:00.0", 0, 4}},
         "There is no OCTA card at PCI address \"0000:04:00.0\" on this machine."},
        {Request::Op::Apply,
         {{"../../etc", 0, 4}},
         "There is no OCTA card at PCI address \"../../etc\" on this machine."},
        {Request::Op::Apply, {{kCard, 8, 4}}, "A card has ports COM-A to COM-H only (index 0 to 7), not index 8."},
        {Request::Op::Apply, {{kCard, -1, 4}}, "A card has ports COM-A to COM-H only (index 0 to 7), not index -1."},
        {Request::Op::Apply,
         {{kCard, 1, 5}},
         "A 16550A UART triggers at 1, 4, 8 or 14 bytes, not at 5 (0000:03:00.0 COM-B)."},
        {Request::Op::Apply,
         {{kCard, 1, 16}},
         "A 16550A UART triggers at 1, 4, 8 or 14 bytes, not at 16 (0000:03:00.0 COM-B)."},
        {Request::Op::Apply,
         {{kCard, 1, 0}},
         "A 16550A UART triggers at 1, 4, 8 or 14 bytes, not at 0 (0000:03:00.0 COM-B)."},
        {Request::Op::Apply, {{kCard, 3, 4}, {kCard, 3, 8}}, "Two FIFO levels were given for 0000:03:00.0 COM-D."},
        {Request::Op::Apply,
         {{kCard, 3, 4}, {kCard, 9, 8}},
         "A card has ports COM-A to COM-H only (index 0 to 7), not index 9."},
        {Request::Op::Revert, {{kCard, 3, 4}}, "A revert takes no FIFO levels."},
    };
    for (const Case& c : cases) {
        // A check refuses what an apply refuses and in the same words, so a caller learns of a bad
        // request without trying it.
        for (bool check : {false, true}) {
            SCOPED_TRACE(c.error);
            const Outcome o = Carry(Clock::x8, c.fifo, check, c.op);
            EXPECT_EQ(o.result, Outcome::Result::Invalid);
            EXPECT_EQ(o.error, c.error);
            EXPECT_FALSE(o.changed);
            EXPECT_TRUE(o.items.empty());
            EXPECT_EQ(cardlib::OutcomeText(o, check), "Nothing was changed: " + c.error + "\n");
            EXPECT_EQ(Diff(before, Snapshot()), "");
        }
    }
}

// The mainboard's own ports do not count: without a card nothing is written, not even a settings
// file with just the clock.
TEST_F(SettingsTest, NoCardIsInvalid)
{
    Platform();
    const auto before = Snapshot();
    const Outcome o = Carry(Clock::x1);
    EXPECT_EQ(o.result, Outcome::Result::Invalid);
    EXPECT_EQ(o.error, "There is no OCTA card on this machine.");
    EXPECT_EQ(Diff(before, Snapshot()), "");
}

TEST_F(SettingsTest, AFileThatCannotBeWrittenLeavesTheOldFilesAndTheKernelAsTheyWere)
{
    Platform(4);
    Card(4, 4, k1X);
    Grub();
    // Leaves a full set of files for 1X. The failing request below asks for 8X and a level, so its
    // settings would differ, and an unchanged tree proves that the old ones were kept.
    ASSERT_EQ(Carry(Clock::x1).result, Outcome::Result::Ok);
    // The drop-in's folder is now a file: its temp file cannot be made (also for root,
    // whom a read-only mode would not stop).
    fs::remove_all(FBase / "etc" / "default" / "grub.d");
    fakesys::Tree::Write(FBase / "etc" / "default" / "grub.d", "not a folder\n");
    // Taken after the folder was swapped for a file, so that this preparation does not count as a
    // difference.
    const auto before = Snapshot();
    const Outcome o = Carry(Clock::x8, {{kCard, 0, 4}});
    EXPECT_EQ(o.result, Outcome::Result::Failed);
    // The reason names the real path under the test's folder, unlike the item lines, which show
    // the path as the machine itself sees it.
    EXPECT_EQ(o.error, "Nothing was changed: cannot write " + FBase.string() + "/" + kGrubPath + ": Not a directory.");
    EXPECT_FALSE(o.changed);
    // No temp file left beside the files written before the failure, no kernel call.
    EXPECT_EQ(Diff(before, Snapshot()), "");
    // The clock is still 1X. The files have to be in place before the kernel is touched, or a port
    // could run with settings that no revert knows about.
    EXPECT_EQ(Attribute(4, "uartclk"), "1843200\n");
}

TEST_F(SettingsTest, AFailedKernelCallIsAFailedItemWithTheSystemsWords)
{
    Platform();
    Card(4, 8, k1X);
    // The tree's kernel cannot write ttyS5's attributes (its irq is a folder).
    fs::remove(FTree->Root / "class" / "tty" / "ttyS5" / "irq");
    // Opening a folder for writing fails with EISDIR, and its standard text is the "Is a
    // directory" expected below.
    fs::create_directory(fs::canonical(FTree->Root / "class" / "tty" / "ttyS5") / "irq");
    const Outcome o = Carry(Clock::x8);
    // A port that fails does not fail the whole request. The result stays Ok, the item carries the
    // failure, and the ports after it are still dealt with.
    ASSERT_EQ(o.result, Outcome::Result::Ok);
    EXPECT_TRUE(o.changed);
    const auto failed = std::find_if(o.items.begin(), o.items.end(),
                                     [](const cardlib::Item& i) { return i.state == ItemState::Failed; });
    ASSERT_NE(failed, o.items.end());
    EXPECT_EQ(failed->subject, Port(1, 5));
    EXPECT_EQ(failed->reason, "TIOCSSERIAL: Is a directory");
    EXPECT_EQ(std::count_if(o.items.begin(), o.items.end(),
                            [](const cardlib::Item& i) { return i.state == ItemState::Done; }),
              9); // the seven other ports and the two files
    const std::string text = cardlib::OutcomeText(o, false);
    EXPECT_NE(text.find(Port(1, 5) + ": baud_base 115200 -> 921600: failed (TIOCSSERIAL: Is a directory)\n"),
              std::string::npos);
    EXPECT_NE(text.find("Some changes failed: see above.\n"), std::string::npos);
}

TEST_F(SettingsTest, TheKeptSettingsAreAppliedSlotBySlotWhenTheKernelAddsThePorts)
{
    // The QEMU machine applied, then restarted: the kernel has its own values again.
    auto boot = [&] {
        // The machine as the kernel leaves it after a start: four ports on the 1X clock, and slots
        // 8 to 15 empty.
        Platform();
        Card(4, 4, k1X, 0xC001, 10);
        EmptySlots(8, 15);
    };
    boot();
    std::string log;
    // Nothing kept: nothing done, nothing written (not even the lock).
    const auto untouched = Snapshot();
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "ttyS8", log));
    // An empty name stands for all slots.
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "", log));
    EXPECT_EQ(log, "");
    EXPECT_EQ(Diff(untouched, Snapshot()), "");

    ASSERT_EQ(Carry(Clock::x8).result, Outcome::Result::Ok);
    const auto applied = Snapshot(false);
    // Read into memory now, because Renew deletes the tree they are in.
    const std::string settings = File(kSettingsPath), rules = File(kRulesPath);
    // Stands for the restart. The kernel begins with its own values again, and of the earlier tree
    // only the two files written by the apply are carried over.
    Renew();
    boot();
    fakesys::Tree::Write(FBase / kSettingsPath, settings);
    fakesys::Tree::Write(FBase / kRulesPath, rules);

    // A slot that is no card port's and not planned for one: nothing.
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "ttyS0", log));
    // The card's missing ports are planned for slots 8 to 11. ttyS13 is empty as well, but it is
    // not one of them.
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "ttyS13", log));
    EXPECT_EQ(log, "");
    // COM-F's planned slot, before COM-E's was seen: only it.
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "ttyS9", log));
    // COM-F is index 5, so its slot is 4 + 5 = 9 and its address 0xC000 + 40 = 0xC028. It can be
    // worked out without COM-E being there yet.
    EXPECT_EQ(log, Port(5, 9) + ": registered at 0xC028, IRQ 10, 16550A, baud_base 921600: done\n");
    EXPECT_EQ(Attribute(8, "type"), "0\n");
    EXPECT_EQ(Commands(), Uevents(9, 9));
    log.clear();
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "ttyS5", log));
    EXPECT_EQ(log, Port(1, 5) + ": baud_base 115200 -> 921600: done\n");
    // COM-A waits for its own turn: a call for one slot must not touch another.
    EXPECT_EQ(Attribute(4, "uartclk"), "1843200\n");
    log.clear();
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "", log));
    // The six ports still to do. COM-B and COM-F were set by the calls above and give no line.
    EXPECT_EQ(log,
              Port(0, 4) + ": baud_base 115200 -> 921600: done\n" + Port(2, 6) + ": baud_base 115200 -> 921600: done\n"
                  + Port(3, 7) + ": baud_base 115200 -> 921600: done\n" + Port(4, 8)
                  + ": registered at 0xC020, IRQ 10, 16550A, baud_base 921600: done\n" + Port(6, 10)
                  + ": registered at 0xC030, IRQ 10, 16550A, baud_base 921600: done\n" + Port(7, 11)
                  + ": registered at 0xC038, IRQ 10, 16550A, baud_base 921600: done\n");
    // Only newly registered ports get an event here. The clock changes, ttyS5's included, add no
    // command.
    EXPECT_EQ(Commands(), Uevents(9, 9) + Uevents(8, 8) + Uevents(10, 11));
    // The same sysfs as right after the apply.
    auto now = Snapshot(false);
    // Narrows the comparison to the kernel's side; the files under etc were copied by hand above
    // and prove nothing. rfind from position 0 is a test for the prefix.
    auto sysOnly = [](std::map<std::string, std::string> m) {
        std::erase_if(m, [](const auto& e) { return e.first.rfind("sys/", 0) != 0; });
        return m;
    };
    EXPECT_EQ(sysOnly(now), sysOnly(applied));
    // Once more: nothing.
    log.clear();
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "", log));
    EXPECT_EQ(log, "");
}

TEST_F(SettingsTest, AHeldPortIsLeftAloneUntilItsHolderLetsGo)
{
    Platform();
    Card(4, 8, k1X);
    Hold("ttyS6", 4242, "ModemManager");
    // Asks for two things on COM-C, the clock and a trigger of 1, so that both can be seen waiting
    // and then arriving together.
    ASSERT_EQ(Carry(Clock::x8, {{kCard, 2, 1}}).result, Outcome::Result::Ok);
    EXPECT_EQ(Attribute(6, "uartclk"), "1843200\n");
    EXPECT_EQ(Attribute(6, "rx_trig_bytes"), "8\n");
    std::string log;
    // A busy port is no failure: the call returns true and the log says who holds it, a line for
    // each value left alone.
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "ttyS6", log));
    EXPECT_EQ(log,
              Port(2, 6) + ": baud_base 115200 -> 921600: kept: /dev/ttyS6 is in use by ModemManager (pid 4242)\n"
                  + Port(2, 6) + ": rx_trig_bytes 8 -> 1: kept: /dev/ttyS6 is in use by ModemManager (pid 4242)\n");
    EXPECT_EQ(Attribute(6, "uartclk"), "1843200\n");
    Release();
    log.clear();
    EXPECT_TRUE(cardlib::ApplyKept(*FMachine, "ttyS6", log));
    // The same call as before, now with effect. It works from the kept settings, so no new apply
    // is needed.
    EXPECT_EQ(log, Port(2, 6) + ": baud_base 115200 -> 921600: done\n" + Port(2, 6) + ": rx_trig_bytes 8 -> 1: done\n");
    EXPECT_EQ(Attribute(6, "uartclk"), "14745600\n");
    EXPECT_EQ(Attribute(6, "rx_trig_bytes"), "1\n");
    // Held again at the revert: its values come back at the restart.
    Hold("ttyS6", 4243, "minicom");
    const Outcome r = Revert();
    const auto item = std::find_if(r.items.begin(), r.items.end(),
                                   [](const cardlib::Item& i) { return i.state == ItemState::AtRestart; });
    ASSERT_NE(item, r.items.end());
    EXPECT_EQ(item->subject, Port(2, 6));
    EXPECT_EQ(item->reason,
              "/dev/ttyS6 is in use by minicom (pid 4243); not changed now: the kernel's own value comes "
              "back at the next restart");
    EXPECT_EQ(Attribute(6, "uartclk"), "14745600\n");
    // COM-B was free and is already back on 1X, while the held COM-C above keeps the applied clock
    // until the restart.
    EXPECT_EQ(Attribute(5, "uartclk"), "1843200\n");
}

TEST_F(SettingsTest, ApplyingAnotherChoiceKeepsTheFirstValuesFromBefore)
{
    Platform();
    Card(4, 8, k1X);
    // Moves COM-A's trigger from 8 to 4 and the clocks to 8X, with the old values recorded.
    ASSERT_EQ(Carry(Clock::x8, {{kCard, 0, 4}}).result, Outcome::Result::Ok);
    // The kernel now shows 4 and 921600 for COM-A. These are the first apply's work and must not
    // be recorded as the state from before, or a revert would stop halfway.
    ASSERT_EQ(Carry(Clock::x1, {{kCard, 0, 14}, {kCard, 1, 1}}).result, Outcome::Result::Ok);
    const std::string settings = File(kSettingsPath);
    EXPECT_NE(settings.find("clock 1X\nrx-trigger 0000:03:00.0 COM-A 14\nrx-trigger 0000:03:00.0 COM-B 1\n"),
              std::string::npos);
    EXPECT_NE(settings.find("before 0000:03:00.0 COM-A ttyS4 rx-trigger 8\n"), std::string::npos);
    // COM-B's trigger is changed for the first time by the second apply, so its record is only
    // made then.
    EXPECT_NE(settings.find("before 0000:03:00.0 COM-B ttyS5 rx-trigger 8\n"), std::string::npos);
    EXPECT_NE(settings.find("before 0000:03:00.0 COM-A ttyS4 serial type 4 port 0xE800 irq 17 baud_base 115200\n"),
              std::string::npos);
    ASSERT_EQ(Revert().result, Outcome::Result::Ok);
    EXPECT_EQ(Attribute(4, "rx_trig_bytes"), "8\n");
    EXPECT_EQ(Attribute(5, "rx_trig_bytes"), "8\n");
    EXPECT_EQ(Attribute(4, "uartclk"), "1843200\n");
}

TEST_F(SettingsTest, KeptSettingsThatCannotBeReadAreNotGuessedAt)
{
    Platform();
    Card(4, 8, k1X);
    fakesys::Tree::Write(FBase / kSettingsPath, kHeader + "clock 8X\nclock 1X\n");
    const auto before = Snapshot();
    const Outcome o = Carry(Clock::x8);
    // Refused, not overwritten: a new file would drop whatever records from before the old one
    // holds.
    EXPECT_EQ(o.result, Outcome::Result::Failed);
    EXPECT_EQ(o.error,
              "The kept settings cannot be read (/etc/octa-setup/ports.conf: line 5: a second clock); revert "
              "them first (slotscan --revert), then apply again.");
    std::string log;
    // False here, unlike for a busy port. Neither of the two clocks is picked, and the port stays
    // as it is.
    EXPECT_FALSE(cardlib::ApplyKept(*FMachine, "ttyS4", log));
    EXPECT_EQ(log, "nothing applied: /etc/octa-setup/ports.conf: line 5: a second clock\n");
    EXPECT_EQ(Diff(before, Snapshot(false)), "");
    // A revert still takes the file away, and says what it could not put back.
    const Outcome r = Revert();
    EXPECT_EQ(r.result, Outcome::Result::Ok);
    EXPECT_FALSE(Has(kSettingsPath));
    EXPECT_EQ(cardlib::OutcomeText(r, false),
              "/etc/octa-setup/ports.conf: removed: done\n"
              "/etc/octa-setup/ports.conf: the values from before put back: takes effect at the next restart (they "
              "cannot be read (/etc/octa-setup/ports.conf: line 5: a second clock); the kernel's own values come "
              "back at the next restart)\nSome changes take effect only at the next restart.\n");
}

TEST_F(SettingsTest, ACheckSaysWhatWouldBeDone)
{
    Platform(4);
    Card(4, 4, k1X);
    Grub();
    // Index 1 is COM-B, which has a slot, so its level can be set at once. Index 4 is COM-E, which
    // finds no slot on this full machine, so its level has to wait. The last argument of
    // OutcomeText selects the "would be" wording.
    EXPECT_EQ(cardlib::OutcomeText(Carry(Clock::x8, {{kCard, 1, 14}, {kCard, 4, 4}}, true), true),
              Port(0, 4) + ": baud_base 115200 -> 921600: would be done\n" + Port(1, 5)
                  + ": baud_base 115200 -> 921600: would be done\n" + Port(1, 5)
                  + ": rx_trig_bytes 8 -> 14: would be done\n" + Port(2, 6)
                  + ": baud_base 115200 -> 921600: would be done\n" + Port(3, 7)
                  + ": baud_base 115200 -> 921600: would be done\n"
                  + "0000:03:00.0 COM-E: rx_trig_bytes 4: would be kept for later (the port has no ttyS slot yet; the "
                    "level is set when the kernel adds it)\n"
                  + "/etc/octa-setup/ports.conf: written: would be done\n"
                    "/etc/udev/rules.d/60-octa-serial.rules: written: would be done\n"
                    "/etc/default/grub.d/octa-setup.cfg: 8250.nr_uarts=12 (4 of the cards' ports have no free ttyS "
                    "slot): would be done (takes effect at the next restart)\n"
                    "Settings kept for later (see why above) would take effect when the port is next added or at the "
                    "next boot.\n"
                    "Some changes would take effect only at the next restart.\n");
}

// The only test here that runs real programs on the machine it is on. It needs env, sh and sleep
// at their usual paths and changes nothing.
TEST(SettingsMachine, ThisMachineRunsAFixedProgramWithOnlyPathAndATimeLimit)
{
    const std::unique_ptr<cardlib::Machine> machine = cardlib::OpenMachine();
    EXPECT_EQ(machine->Root(), "");
    cardlib::CommandResult r = machine->Run({"/usr/bin/env"}, 10);
    EXPECT_TRUE(r.Ok()) << r.error;
    // env prints its whole environment, so this single line shows that nothing of the test's own
    // environment is passed on.
    EXPECT_EQ(r.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
    r = machine->Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10);
    // A program that ends with an error code has still run: the code is in status, and error stays
    // empty. Both output streams end up in one text.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, "out\nerr\n");
    const auto start = std::chrono::steady_clock::now();
    r = machine->Run({"/bin/sleep", "30"}, 1);
    // The limit is 1 s. The bound of 10 s leaves room for a slow machine and is still far below
    // the 30 s that sleep would take if it were not stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.error, "/bin/sleep did not finish within 1 s");
    EXPECT_FALSE(r.Ok());
    // A bare name would have to be looked up through PATH, so it is refused although env exists.
    EXPECT_EQ(machine->Run({"env"}, 1).error, "not a fixed program path");
    EXPECT_EQ(machine->Run({"/nonexistent/program"}, 1).error,
              "cannot run /nonexistent/program: No such file or directory");
}

TEST_F(SettingsTest, TheScanReadsTheReceiveTriggerWhereTheKernelGivesOne)
{
    Platform();
    Card(4, 8, k1X);
    // COM-C gets another level and COM-D loses the attribute, so the expectations below tell a
    // value that was read from a default of 8.
    fakesys::Tree::Write(FTree->Root / "class" / "tty" / "ttyS6" / "rx_trig_bytes", "14\n");
    fs::remove(FTree->Root / "class" / "tty" / "ttyS7" / "rx_trig_bytes");
    cardlib::Options options;
    options.sysfsRoot = FTree->Root.string();
    options.devRoot = FTree->Dev.string();
    const cardlib::Scan scan = cardlib::ReadPorts(options);
    // The mainboard's COM1 is not among them, so index k is the card's port COM-A + k.
    ASSERT_EQ(scan.ports.size(), 8u);
    EXPECT_EQ(scan.ports[0].rxTrigger, 8);
    EXPECT_EQ(scan.ports[2].rxTrigger, 14);
    // No attribute: a UART without a trigger to choose, not a port that is not ready.
    EXPECT_EQ(scan.ports[3].rxTrigger, -1);
    EXPECT_TRUE(scan.ports[3].Ready());
    EXPECT_TRUE(scan.AllReady());
}

TEST(SettingsFile, ReadsBackWhatItWrites)
{
    cardlib::Settings s;
    s.clock = Clock::x8;
    s.nrUarts = 12;
    // Out of order on purpose. The third address has a five-digit domain and a hex letter, so the
    // reader cannot count on four digits or on decimals.
    s.fifo = {{"0000:03:00.0", 2, 4}, {"0000:03:00.0", 0, 14}, {"10000:00:1f.7", 7, 1}};
    cardlib::BeforeRecord serial{"0000:03:00.0", 0,  "ttyS4", cardlib::BeforeRecord::Kind::Serial, 4,
                                 0xE800,         17, 115200};
    // An empty slot, and at the same time the longest slot name the reader takes: five digits are
    // refused in the next test.
    cardlib::BeforeRecord empty{"0000:03:00.0", 4, "ttyS1234", cardlib::BeforeRecord::Kind::Serial, 0, 0, 0, 0};
    cardlib::BeforeRecord rx{"0000:03:00.0", 2, "ttyS6", cardlib::BeforeRecord::Kind::RxTrigger};
    rx.rxTrigger = 8;
    // The trigger's record is given first but has to be written between the two serial ones, as
    // COM-C comes after COM-A.
    s.before = {rx, serial, empty};
    const std::string text = cardlib::SettingsText(s);
    EXPECT_EQ(text, kHeader
                  + "clock 8X\nnr-uarts 12\n"
                    "rx-trigger 0000:03:00.0 COM-A 14\nrx-trigger 0000:03:00.0 COM-C 4\nrx-trigger 10000:00:1f.7 COM-H 1\n"
                    "before 0000:03:00.0 COM-A ttyS4 serial type 4 port 0xE800 irq 17 baud_base 115200\n"
                    "before 0000:03:00.0 COM-C ttyS6 rx-trigger 8\n"
                    "before 0000:03:00.0 COM-E ttyS1234 serial type 0 port 0x0 irq 0 baud_base 0\n");
    cardlib::Settings read;
    std::string error;
    ASSERT_TRUE(cardlib::ParseSettings(text, read, error)) << error;
    EXPECT_EQ(cardlib::SettingsText(read), text);
    // Sorted as written, whatever order they were given in.
    std::sort(s.fifo.begin(), s.fifo.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    EXPECT_EQ(read.fifo, s.fifo);
    EXPECT_EQ(read.before.size(), 3u);
    EXPECT_EQ(read.before[0], serial);
    EXPECT_EQ(read.clock, Clock::x8);
    EXPECT_EQ(read.nrUarts, 12);
    // The least file: a clock alone, comments anywhere.
    ASSERT_TRUE(cardlib::ParseSettings("clock 1X\n# late comment\n", read, error)) << error;
    // `read` was full from the parse above, so equality with the defaults also shows that a parse
    // replaces the old content and does not add to it.
    EXPECT_EQ(read, cardlib::Settings());
}

// The reader takes just the form the writer produces. The port 0xE800, for example, is refused as
// 0xe800, 0x0E800 or 59392, though all of them are the same number; a single space too many is
// refused as well.
TEST(SettingsFile, RefusesAnythingItDoesNotWriteWhole)
{
    const std::string serial = "before 0000:03:00.0 COM-A ttyS4 serial type 4 port 0xE800 irq 17 baud_base 115200\n";
    const struct {
        std::string text, error;
    } cases[] = {
        {"", "no clock line"},
        {"# only a comment\n", "no clock line"},
        {"clock 8X", "the last line has no end"},
        {"clock 8X\n\n", "line 2: an empty line"},
        {"clock 8x\n", "line 1: clock takes 1X or 8X"},
        {"clock  8X\n", "line 1: clock takes 1X or 8X"},
        {"clock 8X \n", "line 1: clock takes 1X or 8X"},
        {"clock 8X\r\n", "line 1: clock takes 1X or 8X"},
        {"clock\t8X\n", "line 1: unknown line"},
        {" clock 8X\n", "line 1: unknown line"},
        {"clock 8X\nclock 8X\n", "line 2: a second clock"},
        {"Clock 8X\n", "line 1: unknown line"},
        {"clock 8X\nnr-uarts 012\n", "line 2: nr-uarts takes a slot count"},
        {"clock 8X\nnr-uarts 0\n", "line 2: nr-uarts takes a slot count"},
        {"clock 8X\nnr-uarts -4\n", "line 2: nr-uarts takes a slot count"},
        {"clock 8X\nnr-uarts 12\nnr-uarts 12\n", "line 3: a second nr-uarts"},
        {"clock 8X\nrx-trigger 0000:03:00.0 COM-I 4\n", "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger 0000:03:00.0 COM-a 4\n", "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger 0000:03:00.8 COM-A 4\n", "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger 0000:03:00:0 COM-A 4\n", "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger 0000:0G:00.0 COM-A 4\n", "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger 0000:03:00.0 COM-A 0\n", "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger 0000:03:00.0 COM-A 256\n",
         "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger ../../../etc COM-A 4\n", "line 2: rx-trigger takes a PCI address, a letter and a level"},
        {"clock 8X\nrx-trigger 0000:03:00.0 COM-A 4\nrx-trigger 0000:03:00.0 COM-A 8\n",
         "line 3: a second rx-trigger for 0000:03:00.0 COM-A"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A tty4 serial type 4 port 0xE800 irq 17 baud_base 115200\n",
         "line 2: before takes a PCI address, a letter and a slot"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS04 serial type 4 port 0xE800 irq 17 baud_base 115200\n",
         "line 2: before takes a PCI address, a letter and a slot"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS12345 serial type 4 port 0xE800 irq 17 baud_base 115200\n",
         "line 2: before takes a PCI address, a letter and a slot"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 serial type 4 port 0xe800 irq 17 baud_base 115200\n",
         "line 2: before ... serial takes type, port, irq and baud_base"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 serial type 4 port 0x0E800 irq 17 baud_base 115200\n",
         "line 2: before ... serial takes type, port, irq and baud_base"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 serial type 4 port 59392 irq 17 baud_base 115200\n",
         "line 2: before ... serial takes type, port, irq and baud_base"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 serial type 4 irq 17 port 0xE800 baud_base 115200\n",
         "line 2: before ... serial takes type, port, irq and baud_base"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 serial type 4 port 0xE800 irq 17 baud_base 115200 extra\n",
         "line 2: before ... serial takes type, port, irq and baud_base"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 serial type 256 port 0xE800 irq 17 baud_base 115200\n",
         "line 2: before ... serial takes type, port, irq and baud_base"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 rx-trigger 0\n", "line 2: before ... rx-trigger takes a level"},
        {"clock 8X\nbefore 0000:03:00.0 COM-A ttyS4 unregistered\n", "line 2: before takes serial or rx-trigger"},
        {"clock 8X\n" + serial + serial, "line 3: a second record of 0000:03:00.0 COM-A before"},
        {"clock 8X\n#\x01\n", "line 2: a control character"},
        {"clock 8X\n" + std::string(70000, '#') + "\n", "larger than 65536 bytes"},
        {std::string("clock 8X\0\n", 10), "line 1: clock takes 1X or 8X"},
    };
    for (const auto& c : cases) {
        // Cut short because one case is a comment of 70000 characters.
        SCOPED_TRACE(c.text.substr(0, 120));
        cardlib::Settings s;
        // A marker that no case contains. It has to survive a refusal, so that a caller is not
        // left with half of a file in its settings.
        s.nrUarts = 99;
        std::string error;
        EXPECT_FALSE(cardlib::ParseSettings(c.text, s, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.nrUarts, 99); // untouched
    }
}

TEST(SettingsWords, ItemStatesByTheirWireNames)
{
    for (ItemState s : {ItemState::Planned, ItemState::Done, ItemState::Unchanged, ItemState::Kept,
                        ItemState::AtRestart, ItemState::Manual, ItemState::Failed}) {
        // Starts from a fixed state, so for the six others the comparison can only hold if the
        // parser really wrote its result.
        ItemState back = ItemState::Failed;
        ASSERT_TRUE(cardlib::ParseItemState(cardlib::ItemStateName(s), back));
        EXPECT_EQ(back, s);
    }
    ItemState s = ItemState::Done;
    // The names are compared with their case: "Done" is the enumerator's spelling, not the wire
    // name.
    EXPECT_FALSE(cardlib::ParseItemState("Done", s));
    EXPECT_FALSE(cardlib::ParseItemState("", s));
    EXPECT_EQ(s, ItemState::Done);
    // For type 4 the results fit the highest of 1, 4, 8 and 14 that is not above the number asked
    // for: 13 gives 8 and 200 gives 14. Below the lowest step it is 1, and an empty slot, type 0,
    // gives -1.
    EXPECT_EQ(cardlib::RxTriggerFor(4, 13), 8);
    EXPECT_EQ(cardlib::RxTriggerFor(4, 0), 1);
    EXPECT_EQ(cardlib::RxTriggerFor(4, 200), 14);
    EXPECT_EQ(cardlib::RxTriggerFor(0, 4), -1);
}

TEST_F(SettingsTest, JoiningTheGroupThatOwnsTheNodes)
{
    Platform();
    Card(4, 8, k1X);
    // The nodes' group, whatever this test runs as; as root, a group that is not root's.
    if (::geteuid() == 0) {
        // Slots 4 to 11 are the card's eight nodes. Only root can hand them to a foreign group;
        // for other users they keep the group they were made with.
        for (int n = 4; n < 12; ++n)
            ASSERT_EQ(::chown((FTree->Dev / ("ttyS" + std::to_string(n))).c_str(), 0, 20), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat((FTree->Dev / "ttyS4").c_str(), &st), 0);
    // The group file below gives this number the name dialout, so the test does not depend on the
    // groups of the machine it runs on.
    const std::string gid = std::to_string(st.st_gid);
    // The last user's name begins with a dash, and gpasswd would take it for an option.
    fakesys::Tree::Write(FBase / "etc" / "passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                         "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
                         "-rf:x:1002:1002::/:/bin/sh\n");
    fakesys::Tree::Write(FBase / "etc" / "group", "root:x:0:\ndialout:x:" + gid + ":carol,bob\nalice:x:1000:\n");
    // The refusals and the user who is already a member come first, so that one comparison after
    // them covers all four calls.
    const auto before = Snapshot();

    cardlib::JoinOutcome j = cardlib::JoinGroup(0, *FMachine);
    EXPECT_EQ(j.result, Outcome::Result::Invalid);
    EXPECT_EQ(j.error, "root opens the ports without joining a group.");
    j = cardlib::JoinGroup(4711, *FMachine);
    EXPECT_EQ(j.result, Outcome::Result::Invalid);
    EXPECT_EQ(j.error, "There is no user with the id 4711 on this machine.");
    j = cardlib::JoinGroup(1002, *FMachine);
    EXPECT_EQ(j.result, Outcome::Result::Invalid);
    EXPECT_EQ(j.error, "The user name \"-rf\" cannot be given to gpasswd.");
    j = cardlib::JoinGroup(1001, *FMachine);
    EXPECT_EQ(j.result, Outcome::Result::Ok);
    // bob is in the group's member list already, so the answer is Ok without a change, and no
    // command is run.
    EXPECT_FALSE(j.changed);
    EXPECT_EQ(j.user, "bob");
    EXPECT_EQ(j.group, "dialout");
    EXPECT_EQ(Diff(before, Snapshot()), "");

    j = cardlib::JoinGroup(1000, *FMachine);
    EXPECT_EQ(j.result, Outcome::Result::Ok);
    EXPECT_TRUE(j.changed);
    EXPECT_EQ(j.user, "alice");
    EXPECT_EQ(j.group, "dialout");
    EXPECT_EQ(Commands(), "/usr/sbin/gpasswd -a alice dialout\n");

    // A node owned by another group than the others: not a group to pick.
    if (::geteuid() == 0) {
        // One node of eight is enough to make the choice ambiguous. Changing the owner again needs
        // root, so this part is left out otherwise.
        ASSERT_EQ(::chown((FTree->Dev / "ttyS7").c_str(), 0, 0), 0);
        j = cardlib::JoinGroup(1000, *FMachine);
        EXPECT_EQ(j.result, Outcome::Result::Invalid);
        EXPECT_EQ(j.error, "The cards' nodes belong to different groups (root, dialout): join one by hand.");
        // Now all the nodes agree once more, but on root's group, which is refused for a reason of
        // its own.
        for (int n = 4; n < 12; ++n)
            ASSERT_EQ(::chown((FTree->Dev / ("ttyS" + std::to_string(n))).c_str(), 0, 0), 0);
        j = cardlib::JoinGroup(1000, *FMachine);
        EXPECT_EQ(j.result, Outcome::Result::Invalid);
        EXPECT_EQ(j.error, "The cards' nodes belong to the group root, which octa-setup does not add users to.");
    }
}

TEST(PortsBoot, TakesOnlyASlotNameOrAll)
{
    const struct {
        std::vector<const char*> args;
        bool ok;
        // Compared only for accepted arguments; for refused ones it has no meaning.
        std::string tty;
    } cases[] = {
        {{"ttyS6"}, true, "ttyS6"},
        {{"ttyS0"}, true, "ttyS0"},
        {{"ttyS1234"}, true, "ttyS1234"},
        {{"--all"}, true, ""},
        {{"../x"}, false, ""},
        {{"ttyS"}, false, ""},
        {{"ttyS12345"}, false, ""},
        {{"tty0"}, false, ""},
        {{"ttyS6/../x"}, false, ""},
        {{"/dev/ttyS6"}, false, ""},
        {{"ttyS-1"}, false, ""},
        {{"ttyS6 "}, false, ""},
        {{}, false, ""},
        {{"ttyS6", "ttyS7"}, false, ""},
        {{"--all", "ttyS6"}, false, ""},
        {{""}, false, ""},
    };
    for (const auto& c : cases) {
        // The first element is the program's name, as main gets it, so the case without arguments
        // passes a count of 1.
        std::vector<const char*> argv = {"octa-setup-port"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Differs from the empty name, so the --all case proves that the empty string was really
        // stored.
        std::string tty = "unchanged";
        const bool ok = portsboot::ParseArguments(static_cast<int>(argv.size()), argv.data(), tty);
        EXPECT_EQ(ok, c.ok) << (c.args.empty() ? "(none)" : c.args[0]);
        if (ok) {
            EXPECT_EQ(tty, c.tty);
        }
    }
}

} // namespace

// A writer cut off by a power cut leaves its temp file beside ours: the next apply or revert
// (which hold the lock every writer takes) removes exactly those, and nothing that only
// looks alike.
TEST_F(SettingsTest, TheTempFilesOfACutWriteAreRemovedByTheNextApplyOrRevert)
{
    Platform();
    Card(4, 8, k1X);
    // The card's eight ports all have slots, so no drop-in is needed here. Its folder must be
    // swept all the same.
    Grub();
    const fs::path folder = FBase / "etc" / "octa-setup";
    const fs::path rules = FBase / "etc" / "udev" / "rules.d";
    const fs::path grub = FBase / "etc" / "default" / "grub.d";
    struct Case {
        const char* what;
        bool revert;
    };
    // Both passes share one tree, and the order counts: the revert needs the settings that the
    // apply in the first pass has kept.
    for (const Case& c : {Case{"apply", false}, Case{"revert", true}}) {
        SCOPED_TRACE(c.what);
        // A temp file's name is a dot, the target's name, another dot and six characters. The
        // contents differ from file to file, as they must play no part in the choice.
        fakesys::Tree::Write(folder / ".ports.conf.a1B2c3", "clock 8X\n");
        fakesys::Tree::Write(rules / ".60-octa-serial.rules.Zz9Yy8", "");
        fakesys::Tree::Write(grub / ".octa-setup.cfg.000000", "GRUB_CMDLINE_LINUX=");
        // Lookalikes: another length, another name, a folder, someone's backup.
        fakesys::Tree::Write(folder / ".ports.conf.a1B2c", "");
        fakesys::Tree::Write(rules / ".60-other.rules.a1B2c3", "");
        fakesys::Tree::Write(rules / "60-octa-serial.rules.bak", "");
        // The suffix has six letters, so only being a folder sets this one apart from a temp file.
        fs::create_directories(grub / ".octa-setup.cfg.folder");
        const Outcome o = c.revert ? Revert() : Carry(Clock::x8);
        ASSERT_EQ(o.result, Outcome::Result::Ok) << o.error;
        EXPECT_FALSE(fs::exists(folder / ".ports.conf.a1B2c3"));
        EXPECT_FALSE(fs::exists(rules / ".60-octa-serial.rules.Zz9Yy8"));
        EXPECT_FALSE(fs::exists(grub / ".octa-setup.cfg.000000"));
        // This leftover also keeps etc/octa-setup in place during the revert, which may remove its
        // folder only when nothing else is in it.
        EXPECT_TRUE(fs::exists(folder / ".ports.conf.a1B2c"));
        EXPECT_TRUE(fs::exists(rules / ".60-other.rules.a1B2c3"));
        EXPECT_TRUE(fs::exists(rules / "60-octa-serial.rules.bak"));
        EXPECT_TRUE(fs::is_directory(grub / ".octa-setup.cfg.folder"));
    }
}
