// The serial-port reader on fake sysfs trees: which node is which port letter, and what
// keeps a port from being ready, compared as whole reports.

#include "ports.h"

#include "fakesys.h"
#include "pciscan.h"
#include "portscli.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using fakesys::Layout;

namespace {

// Written as domain, bus, device and function. The first card has the lower bus number, so reports
// must list it first.
constexpr const char* kCard = "0000:03:00.0";
constexpr const char* kCard2 = "0000:05:01.0";
// The UART clock is 16 times the highest rate: 1843200 / 16 = 115200 and 14745600 / 16 = 921600,
// the two baud_base values in the reports.
constexpr long k1X = 1843200, k8X = 14745600;

// Whole reports are compared, so this text must match the reader's to the byte, final line break
// included.
const std::string kJumperNote =
    "RS-422/RS-485 mode and termination are set by jumpers on the card, which the kernel cannot see: a program "
    "that switches RS-485 mode through the serial driver (TIOCSRS485) is refused on this card, and the jumpers decide.\n";

std::string SetserialNote(const char* clock, long base)
{
    return std::string("setserial lines (run as root) last until the next restart; with the jumper at ") + clock
        + " every port needs baud_base " + std::to_string(base) + ".\n";
}

// Gives each test a fake sysfs and device tree in its own temporary folder, and a made-up user to
// judge access for. A test builds its machine through FTree and then reads it through Read or
// Text. Some tests call TearDown and SetUp themselves to start over with an empty tree.
class PortsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/ports-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FBase = pattern;
        FTree = std::make_unique<fakesys::Tree>(FBase);
        // Someone else who is in the nodes' group: every node opens.
        FUser.uid = ::getuid() + 1000;
        // The user's own group owns nothing here; access comes through the supplementary group,
        // the one the test process creates its files with.
        FUser.gid = 54321;
        FUser.groups = {::getgid()};
    }
    void TearDown() override
    {
        // Errors are collected and ignored, because a failed clean-up should not fail a test.
        std::error_code ec;
        // Owner rights are given back first, since a test may have taken them from an entry.
        for (auto& e : fs::recursive_directory_iterator(FBase, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(FBase, ec);
    }

    // The options are built anew on each call, so a change to FUser or FTree takes effect at the
    // next read.
    cardlib::Scan Read(cardlib::Clock clock = cardlib::Clock::x1) { return cardlib::ReadPorts(Options(clock)); }
    // Inside the fixture the plain name Options means this method, so the type needs its cardlib::
    // prefix.
    cardlib::Options Options(cardlib::Clock clock = cardlib::Clock::x1)
    {
        cardlib::Options o;
        o.sysfsRoot = FTree->Root.string();
        o.devRoot = FTree->Dev.string();
        o.clock = clock;
        o.user = FUser;
        return o;
    }
    std::string Text(cardlib::Clock clock = cardlib::Clock::x1) { return cardlib::TextReport(Read(clock), clock); }

    // A card whose eight ports the kernel registered at its address, slots first..first+7.
    void ClaimedCard(const char* pci, std::uint32_t bar2, long irq, Layout layout, int first, long uartclk = k1X,
                     std::uint16_t device = 0x2A41)
    {
        // Bit 0 of a PCI base address register marks I/O space and is not part of the address, so
        // 0xE801 means 0xE800. The 11 is the interrupt line from the card's configuration, which
        // may differ from irq, the number the kernel assigned.
        FTree->AddFunction(pci, 0x5A17, device, bar2, 11, irq, "serial");
        // The ports lie 8 bytes apart: port 3 of a card at 0xE800 is at 0xE818. Type 4 is what the
        // reports call 16550A.
        for (int k = 0; k < 8; ++k)
            FTree->AddTty(first + k, pci, layout, 4, (bar2 & 0xFFFE) + 8 * k, irq, uartclk, k);
    }

    fs::path FBase;
    // Replaced by each SetUp, so a pointer or path taken from the old tree is of no use
    // afterwards.
    std::unique_ptr<fakesys::Tree> FTree;
    cardlib::User FUser;
};

// One report line as the reader writes it.
std::string Line(const std::string& card, const std::string& model, char letter, const std::string& address,
                 const std::string& node, const std::string& uart, const std::string& irq, long cardIrq,
                 const std::string& base, const char* clock, const std::string& state)
{
    // irq and base are text because they can be "-" or "unknown", while the card's own interrupt
    // is a number in each expected line.
    return card + " " + model + " COM-" + letter + " " + address + " " + node + " " + uart + " IRQ " + irq + " (card "
        + std::to_string(cardIrq) + ") baud_base " + base + " (jumper " + clock + "), RS-422/485 by jumper: " + state
        + "\n";
}

// The line of a port without problems: the kernel's interrupt equals the card's, and the baud_base
// follows from the jumper.
std::string Ready(const std::string& card, char letter, unsigned address, int slot, long irq, const char* clock,
                  const std::string& model = "OCTA-422")
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", address);
    // clock is turned into a string so that its text is compared, not the pointer.
    return Line(card, model, letter, hex, "/dev/ttyS" + std::to_string(slot), "16550A", std::to_string(irq), irq,
                std::string(clock) == "8X" ? "921600" : "115200", clock, "ready");
}

TEST_F(PortsTest, BothKernelLayoutsFindTheSameEightReadyPorts)
{
    for (Layout layout : {Layout::Old, Layout::New}) {
        SCOPED_TRACE(layout == Layout::Old ? "tty under the PCI function" : "tty under a port child");
        // The loop's second pass needs an empty tree, or the slots of the first layout would still
        // be there.
        TearDown();
        SetUp();
        // A function of another vendor, which the reader must pass over.
        FTree->AddFunction("0000:00:00.0", 0x8086, 0x1237);
        // The kernel met the card's ports out of order: ttyS4..ttyS9, then ttyS2, ttyS3.
        FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
        // Indexed by port: A is in ttyS4 and G in ttyS2. The letters have to come from the
        // addresses, since slot order would make ttyS2 the first port.
        const int slots[8] = {4, 5, 6, 7, 8, 9, 2, 3};
        for (int k = 0; k < 8; ++k)
            FTree->AddTty(slots[k], kCard, layout, 4, 0xE800 + 8 * k, 17, k1X, k);
        // The mainboard's port at 0x3F8 takes up a slot but belongs to no card; the next line adds
        // a slot of type 0, which counts as free.
        FTree->AddTty(0, "", layout, 4, 0x3F8, 4);
        FTree->AddTty(1, "", layout, 0);
        std::string want;
        for (int k = 0; k < 8; ++k)
            want += Ready(kCard, static_cast<char>('A' + k), 0xE800 + 8 * k, slots[k], 17, "1X");
        want += "\n" + kJumperNote;
        EXPECT_EQ(Text(), want);
        cardlib::Scan scan = Read();
        EXPECT_TRUE(scan.AllReady());
        // Eight card ports, the mainboard's port and the empty slot make ten.
        EXPECT_EQ(scan.slots, 10);
        EXPECT_EQ(scan.freeSlots, 1);
        EXPECT_EQ(cardlib::SetserialLines(scan, cardlib::Clock::x1), "");
    }
}

TEST_F(PortsTest, AClockThatIsNotTheJumpersSaysWhatARateReallySends)
{
    ClaimedCard(kCard, 0xE801, 17, Layout::New, 4, k1X);
    cardlib::Scan scan = Read(cardlib::Clock::x8);
    ASSERT_EQ(scan.ports.size(), 8u);
    // To send 9600 the driver divides 115200 by 12. The card really runs from 921600, and 921600 /
    // 12 = 76800.
    EXPECT_EQ(cardlib::StateText(scan, scan.ports[0], cardlib::Clock::x8),
              "clocked for 1X while the jumper is at 8X: a rate of 9600 really sends 76800");
    std::string setserial;
    for (int k = 0; k < 8; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", 0xE800 + 8 * k);
        setserial +=
            "setserial /dev/ttyS" + std::to_string(4 + k) + " port 0x" + hex + " irq 17 uart 16550A baud_base 921600\n";
    }
    // Ports that the kernel already has get a line too when their clock is wrong; they keep their
    // slots, ttyS4 to ttyS11.
    EXPECT_EQ(cardlib::SetserialLines(scan, cardlib::Clock::x8), setserial);

    // The other way round: the kernel set for 8X, the jumper open.
    TearDown();
    SetUp();
    ClaimedCard(kCard, 0xE801, 17, Layout::Old, 4, k8X);
    scan = Read(cardlib::Clock::x1);
    // The reverse case: 921600 / 9600 = 96, and 115200 / 96 = 1200.
    EXPECT_EQ(cardlib::StateText(scan, scan.ports[7], cardlib::Clock::x1),
              "clocked for 8X while the jumper is at 1X: a rate of 9600 really sends 1200");
    // At 8X the same tree is ready.
    EXPECT_TRUE(Read(cardlib::Clock::x8).AllReady());
}

TEST_F(PortsTest, AnUnclaimedCardWithPortsRegisteredByHandAndTwoMissing)
{
    // No driver took the card; six ports were registered with setserial into platform slots,
    // matched by their address; two free slots are left for the others.
    FTree->AddFunction(kCard, 0x5A17, 0x2A42, 0xD001, 5, 5, "");
    // An empty PCI name puts the port outside the card's folder, so its address is the sole link
    // to the card.
    for (int k = 0; k < 6; ++k)
        FTree->AddTty(k, "", Layout::New, 4, 0xD000 + 8 * k, 5, k1X, k);
    FTree->AddTty(6, "", Layout::New, 0);
    FTree->AddTty(7, "", Layout::New, 0);
    std::string want;
    for (int k = 0; k < 6; ++k)
        want += Ready(kCard, static_cast<char>('A' + k), 0xD000 + 8 * k, k, 5, "1X", "OCTA-485");
    // Ports without a node still get their letter and the address where the card has them: 0xD000
    // + 8 * 6 = 0xD030.
    want += Line(kCard, "OCTA-485", 'G', "0xD030", "(no node)", "-", "-", 5, "-", "1X", "not registered by the kernel");
    want += Line(kCard, "OCTA-485", 'H', "0xD038", "(no node)", "-", "-", 5, "-", "1X", "not registered by the kernel");
    // The notes follow the port lines after one blank line, first those about a card and then the
    // general ones, in fixed order.
    want += "\n" + std::string(kCard)
        + " OCTA-485: no kernel driver has taken this card; register its ports with the setserial lines (as root).\n";
    want += SetserialNote("1X", 115200) + kJumperNote;
    EXPECT_EQ(Text(), want);
    cardlib::Scan scan = Read();
    EXPECT_TRUE(scan.ports[0].handRegistered);
    // The missing letters go into the free slots in order, G into ttyS6 and H into ttyS7; ports
    // that are ready get no line.
    EXPECT_EQ(cardlib::SetserialLines(scan, cardlib::Clock::x1),
              "setserial /dev/ttyS6 port 0xD030 irq 5 uart 16550A baud_base 115200\n"
              "setserial /dev/ttyS7 port 0xD038 irq 5 uart 16550A baud_base 115200\n");
}

TEST_F(PortsTest, TheKernelsPortLimitIsNamedWithItsBootParameter)
{
    // 8250.nr_uarts=4: the card's first four ports fill every slot.
    FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
    // These are all the slots of the machine. There is no free one of type 0, so ports E to H have
    // nowhere to go.
    for (int k = 0; k < 4; ++k)
        FTree->AddTty(k, kCard, Layout::Old, 4, 0xE800 + 8 * k, 17);
    cardlib::Scan scan = Read();
    // missingSlots counts ports for which no slot is left. Without a slot there is no setserial
    // line to offer, so the next check expects none.
    EXPECT_EQ(scan.missingSlots, 4);
    EXPECT_EQ(cardlib::SetserialLines(scan, cardlib::Clock::x1), "");
    std::string want;
    for (int k = 0; k < 4; ++k)
        want += Ready(kCard, static_cast<char>('A' + k), 0xE800 + 8 * k, k, 17, "1X");
    for (char letter : {'E', 'F', 'G', 'H'}) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", 0xE800 + 8 * (letter - 'A'));
        want +=
            Line(kCard, "OCTA-422", letter, hex, "(no node)", "-", "-", 17, "-", "1X", "not registered by the kernel");
    }
    want += "\n" + std::string(kCard) + " OCTA-422: the kernel (driver serial) registered 4 of its 8 ports.\n";
    // The suggested limit is the slots there are plus the slots that are lacking: 4 + 4 = 8.
    want +=
        "The kernel offers only 4 ttyS ports and none is free for 4 of the card's ports: add 8250.nr_uarts=8 to "
        "GRUB_CMDLINE_LINUX in /etc/default/grub, run sudo update-grub and restart.\n";
    // The setserial note is expected even though no line can be offered here.
    want += SetserialNote("1X", 115200) + kJumperNote;
    EXPECT_EQ(cardlib::TextReport(scan, cardlib::Clock::x1), want);
}

// The setserial lines keep the card's letters in slot order after its registered ports, and take
// a legacy COM slot (ttyS0..ttyS3) only when nothing else is free, saying so.
TEST_F(PortsTest, SetserialLinesKeepTheLettersInOrderAndLegacySlotsLast)
{
    // One arrangement of slots: which the card's ports hold, which are free, and where the missing
    // letters must go. An empty note means that no legacy slot is used.
    struct SlotCase {
        const char* name;
        std::vector<std::pair<int, int>> registered; // letter index, slot
        std::vector<int> free;
        std::vector<std::pair<char, int>> want; // letter, slot
        std::string note;
    };
    // In the gap case C goes into ttyS6, between B in ttyS5 and D in ttyS7, and ttyS1 is passed
    // over. In the last case E takes ttyS8 and the other three fall back to ttyS1 to ttyS3. That
    // machine has 9 slots, and 3 more would spare the legacy ones, hence nr_uarts=12.
    const std::vector<SlotCase> cases = {
        {"four of eight, as the kernel left them",
         {{0, 4}, {1, 5}, {2, 6}, {3, 7}},
         {1, 2, 3, 8, 9, 10, 11, 12},
         {{'E', 8}, {'F', 9}, {'G', 10}, {'H', 11}},
         ""},
        {"a gap between registered letters is filled in order",
         {{0, 4}, {1, 5}, {3, 7}},
         {1, 6, 8, 9, 10, 11, 12},
         {{'C', 6}, {'E', 8}, {'F', 9}, {'G', 10}, {'H', 11}},
         ""},
        {"a free slot below the card still beats a legacy one",
         {{0, 9}, {1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}},
         {2, 3, 5, 6},
         {{'G', 5}, {'H', 6}},
         ""},
        {"legacy slots only when nothing else is free",
         {{0, 4}, {1, 5}, {2, 6}, {3, 7}},
         {1, 2, 3, 8},
         {{'E', 8}, {'F', 1}, {'G', 2}, {'H', 3}},
         std::string(kCard)
             + " OCTA-422: no other ttyS slot is free, so the setserial lines put COM-F into ttyS1, COM-G into ttyS2, "
               "COM-H into ttyS3: legacy COM slots (ttyS0 to ttyS3), meant for the mainboard's own serial ports. "
               "8250.nr_uarts=12 on the kernel's command line gives the card slots of its own."},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
        // Slot 0 is in use and must not be handed out, even when legacy slots are needed.
        FTree->AddTty(0, "", Layout::New, 4, 0x3F8, 4); // the mainboard's COM1
        for (auto [letter, slot] : c.registered)
            FTree->AddTty(slot, kCard, Layout::New, 4, 0xE800 + 8 * letter, 17, k1X, letter);
        for (int slot : c.free)
            FTree->AddTty(slot, "", Layout::New, 0);
        const cardlib::Scan scan = Read();
        std::string lines;
        // The expected lines come in the order of the letters, each with the address that belongs
        // to its letter: E at 0xE800 + 8 * 4 = 0xE820.
        for (auto [letter, slot] : c.want) {
            char line[96];
            std::snprintf(line, sizeof line, "setserial /dev/ttyS%d port 0x%04X irq 17 uart 16550A baud_base 115200\n",
                          slot, 0xE800 + 8 * (letter - 'A'));
            lines += line;
        }
        EXPECT_EQ(cardlib::SetserialLines(scan, cardlib::Clock::x1), lines);
        const std::vector<std::string> notes = cardlib::LegacySlotNotes(scan);
        // The missing note is turned into an empty string, so one comparison covers both the cases
        // with a note and those without.
        EXPECT_EQ(notes.empty() ? std::string() : notes[0], c.note);
        const std::vector<std::string> all = cardlib::Notes(scan, cardlib::Clock::x1);
        EXPECT_EQ(std::count(all.begin(), all.end(), c.note), c.note.empty() ? 0 : 1) << "the report says so too";

        // slotscan --setserial prints only lines to run, and the note beside them.
        std::ostringstream out, err;
        // Commands and notes go to separate streams, so the output can be run as a script while
        // the note still reaches the user.
        slotscan::RunPorts(Options(), slotscan::PortsForm::Setserial, out, err);
        EXPECT_EQ(out.str(), lines);
        EXPECT_EQ(err.str(), c.note.empty() ? "" : "slotscan: note: " + c.note + "\n");
    }
}

TEST_F(PortsTest, AnotherAddressOrIrqThanTheCardSays)
{
    // The kernel drove the card through another register: its ports sit at 0xC000 + 8k,
    // with another interrupt; they keep their letters in address order.
    FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
    // Addresses fall as slots rise: ttyS4 holds 0xC038 and ttyS11 holds 0xC000. COM-A is the
    // lowest address, so it must be ttyS11.
    for (int k = 7; k >= 0; --k)
        FTree->AddTty(4 + (7 - k), kCard, Layout::New, 4, 0xC000 + 8 * k, 9, k1X, k);
    cardlib::Scan scan = Read();
    EXPECT_EQ(scan.ports[0].tty, "ttyS11");
    EXPECT_EQ(scan.ports[7].tty, "ttyS4");
    // Two faults of one port are joined with a semicolon. The address is checked port by port:
    // 0xC000 + 8 against 0xE800 + 8.
    EXPECT_EQ(cardlib::StateText(scan, scan.ports[1], cardlib::Clock::x1),
              "at I/O 0xC008, not at 0xE808 as the card says; on IRQ 9, not on the card's IRQ 17");
    // The line gives the card's address and interrupt, not the kernel's. It is 70 characters long
    // with its line break, so the last two of the 72 show that another line follows.
    EXPECT_EQ(cardlib::SetserialLines(scan, cardlib::Clock::x1).substr(0, 72),
              "setserial /dev/ttyS11 port 0xE800 irq 17 uart 16550A baud_base 115200\nse");
}

TEST_F(PortsTest, AttributesThatCannotBeReadAreUnknownNeverAGuess)
{
    ClaimedCard(kCard, 0xE801, 17, Layout::Old, 0);
    // In the old layout the tty folders lie directly below the PCI function.
    const fs::path dir = FTree->Root / "devices" / "pci0000:00" / kCard / "tty";
    fs::remove(dir / "ttyS0" / "uartclk");                     // a kernel that does not offer it
    fs::remove(dir / "ttyS1" / "irq");                         // a read that fails, also for root:
    // Root may read a file whatever its permissions, so taking them away would prove nothing;
    // reading a folder as a file fails for root too.
    fs::create_directory(dir / "ttyS1" / "irq");               // the attribute is a folder
    fakesys::Tree::Write(dir / "ttyS2" / "uartclk", "fast\n"); // not in the kernel's form
    fs::remove(dir / "ttyS3" / "port");
    // Without this file the reader falls back on the interrupt line, so WantedIrq becomes 11 while
    // the ports stay on 17.
    fs::remove(FTree->Root / "devices" / "pci0000:00" / kCard / "irq"); // the card's interrupt: its line then
    cardlib::Scan scan = Read();
    auto state = [&](int k) {
        return cardlib::StateText(scan, scan.ports[static_cast<std::size_t>(k)], cardlib::Clock::x1);
    };
    EXPECT_EQ(scan.cards[0].WantedIrq(), 11);
    // The card's line (11) is not the kernel's 17: every port says so, the unknown ones too.
    EXPECT_EQ(state(0), "on IRQ 17, not on the card's IRQ 11; unknown: the kernel's uartclk cannot be read");
    // An interrupt that is unknown cannot be called different from the card's, so this port has
    // the one complaint.
    EXPECT_EQ(state(1), "unknown: the kernel's irq cannot be read");
    EXPECT_EQ(state(2), "on IRQ 17, not on the card's IRQ 11; unknown: the kernel's uartclk cannot be read");
    // Without its address the slot is still the card's own: it keeps the open letter.
    EXPECT_EQ(scan.ports[3].tty, "ttyS3");
    // Seven ports take their letters by address, which leaves D for the slot that has none.
    EXPECT_EQ(state(3), "on IRQ 17, not on the card's IRQ 11; unknown: the kernel's port cannot be read");
    const std::string text = cardlib::TextReport(scan, cardlib::Clock::x1);
    // Without uartclk the rate is given as unknown, not taken from the jumper setting.
    EXPECT_NE(text.find("COM-A 0xE800 /dev/ttyS0 16550A IRQ 17 (card 11) baud_base unknown (jumper 1X)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("COM-B 0xE808 /dev/ttyS1 16550A IRQ unknown (card 11)"), std::string::npos) << text;
    // A port with an unknown attribute does not count as ready.
    EXPECT_FALSE(scan.AllReady());
}

TEST_F(PortsTest, NodesThatThisUserMayNotOpenNameTheGroupReadFromTheNode)
{
    ClaimedCard(kCard, 0xE801, 17, Layout::Old, 0);
    fs::remove(FTree->Dev / "ttyS1");
    // Mode 0600 shuts out the group as well, so joining it would not help with this node.
    fs::permissions(FTree->Dev / "ttyS2", fs::perms(0600));
    struct stat st {};
    // The group is read from the node itself, because files in the temporary folder need not get
    // the group of the process.
    ASSERT_EQ(::stat((FTree->Dev / "ttyS0").c_str(), &st), 0);
    const group* g = ::getgrgid(st.st_gid);
    // A group without an entry in the system's list is shown by its number.
    const std::string groupName = g != nullptr ? g->gr_name : std::to_string(st.st_gid);

    FUser.groups.clear(); // not in the node's group
    // The test process owns these nodes and could open them. That they are reported closed shows
    // that access is worked out for the user in the options.
    cardlib::Scan scan = Read();
    EXPECT_EQ(cardlib::StateText(scan, scan.ports[0], cardlib::Clock::x1),
              "not accessible to this user: join the group " + groupName + " (sudo adduser $USER " + groupName
                  + ") and log in again");
    // A missing node has its own message, without advice about groups.
    EXPECT_EQ(cardlib::StateText(scan, scan.ports[1], cardlib::Clock::x1), "no device node /dev/ttyS1");
    EXPECT_EQ(scan.ports[0].group, groupName);

    // In the group: only the node its owner alone may open stays closed.
    FUser.groups = {st.st_gid};
    scan = Read();
    EXPECT_TRUE(scan.ports[0].Ready());
    EXPECT_EQ(scan.ports[2].problems, std::vector<cardlib::Problem>{cardlib::Problem::NoAccess});
    // Root opens anything.
    FUser.uid = 0;
    // With no groups left, access can come from user id 0 alone.
    FUser.groups.clear();
    scan = Read();
    EXPECT_TRUE(scan.ports[0].Ready());
    EXPECT_TRUE(scan.ports[2].Ready());
}

TEST_F(PortsTest, TwoCardsAsJsonUdevRulesAndExitStatus)
{
    // The second card is added first, so neither the order of creation nor that of the folder may
    // decide how the cards are listed.
    ClaimedCard(kCard2, 0xD001, 19, Layout::New, 12, k8X, 0x2A42);
    ClaimedCard(kCard, 0xE801, 17, Layout::New, 4, k8X);
    cardlib::Scan scan = Read(cardlib::Clock::x8);
    ASSERT_EQ(scan.cards.size(), 2u);
    EXPECT_EQ(scan.cards[0].pci, kCard); // bus order, whatever the slots
    EXPECT_TRUE(scan.AllReady());

    const std::string json = cardlib::JsonReport(scan, cardlib::Clock::x8);
    // Compares the part before the ports, including the order of the keys; irq is the kernel's
    // number and interrupt_line the one from the card's configuration.
    EXPECT_EQ(json.substr(0, json.find("],\"ports\"")),
              "{\"schema\":1,\"scan\":\"ok\",\"error\":null,\"clock\":\"8X\",\"baud_base\":921600,\"cards\":[\n"
              "{\"pci\":\"0000:03:00.0\",\"model\":\"OCTA-422\",\"base\":\"0xE800\",\"irq\":17,\"interrupt_line\":11,"
              "\"driver\":\"serial\"},\n"
              "{\"pci\":\"0000:05:01.0\",\"model\":\"OCTA-485\",\"base\":\"0xD000\",\"irq\":19,\"interrupt_line\":11,"
              "\"driver\":\"serial\"}");
    // The last port of the second card: its address is 0xD000 + 8 * 7 = 0xD038 and its slot 12 + 7
    // = 19.
    EXPECT_NE(json.find("{\"card\":\"0000:05:01.0\",\"model\":\"OCTA-485\",\"letter\":\"COM-H\",\"address\":\"0xD038\","
                        "\"node\":\"/dev/ttyS19\",\"kernel_address\":\"0xD038\",\"uart\":\"16550A\",\"irq\":19,"
                        "\"card_irq\":19,\"baud_base\":921600,\"hand_registered\":false,\"line_mode\":\"jumper\","
                        "\"state\":\"ready\",\"problems\":[],\"text\":\"ready\"}],\"notes\":["),
              std::string::npos)
        << json;
    // The last 16 characters are exactly this ending, line break included.
    EXPECT_EQ(json.substr(json.size() - 16), "],\"ready\":true}\n");

    const std::string rules = cardlib::UdevRules(scan);
    EXPECT_EQ(rules.substr(0, rules.find("SUBSYSTEM")),
              "# Names for the ports of the OCTA cards in this machine that survive renumbering:\n"
              "# /dev/serial/octa/pci-<card's PCI address>-COM-<letter>. ModemManager is told to leave\n"
              "# them alone (ID_MM_DEVICE_IGNORE): probing for a modem, it would hold a port open.\n"
              "# Install (as root):\n"
              "#   sudo install -m 0644 60-octa-serial.rules /etc/udev/rules.d/60-octa-serial.rules\n"
              "#   sudo udevadm control --reload-rules\n"
              "#   sudo udevadm trigger --subsystem-match=tty --action=add\n");
    // The rule matches on the port's address instead of its ttyS number, so the name stays with
    // the port when the kernel numbers the slots differently.
    EXPECT_NE(rules.find("SUBSYSTEM==\"tty\", KERNEL==\"ttyS[0-9]*\", ATTR{port}==\"0xE808\", "
                         "SYMLINK+=\"serial/octa/pci-0000:03:00.0-COM-B\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"),
              std::string::npos);
    // Seven comment lines and one rule for each of the 16 ports.
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 7 + 16);
    std::size_t ignored = 0;
    // The search resumes one character past the last hit, or it would find the same place for
    // ever.
    for (std::size_t at = rules.find("\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"); at != std::string::npos;
         at = rules.find("\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n", at + 1))
        ++ignored;
    EXPECT_EQ(ignored, 16u) << "every port's rule keeps ModemManager off it";

    // The command line's status: 0 all ready, 4 one is not, 2 no card.
    std::ostringstream out, err;
    EXPECT_EQ(slotscan::RunPorts(Options(cardlib::Clock::x8), slotscan::PortsForm::Text, out, err), 0);
    // The same tree read for the other jumper setting: the kernel's clock no longer fits, so the
    // ports are not ready and the status is 4.
    EXPECT_EQ(slotscan::RunPorts(Options(cardlib::Clock::x1), slotscan::PortsForm::Text, out, err), 4);
    EXPECT_EQ(err.str(), "");
}

TEST_F(PortsTest, NoCardOfTheFamily)
{
    FTree->AddFunction("0000:00:00.0", 0x8086, 0x1237);
    FTree->AddFunction("0000:00:1f.0", 0x5A17, 0x9999); // the maker's, but no card of this family
    FTree->AddTty(0, "", Layout::Old, 4, 0x3F8, 4);
    std::ostringstream out, err;
    // Finding no card is told on the error stream; the output stays empty, so a script reading it
    // gets no stray text.
    EXPECT_EQ(slotscan::RunPorts(Options(), slotscan::PortsForm::Text, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "slotscan: no card of the family on this PCI bus (vendor 5A17, devices 2A41 and 2A42 under "
                  + FTree->Root.string() + "/bus/pci/devices)\n");
    std::ostringstream json;
    EXPECT_EQ(slotscan::RunPorts(Options(), slotscan::PortsForm::Json, json, err), 2);
    // JSON goes to the output even without a card, so that a program reading it gets a document
    // each time. ready is false although there is no port with a problem.
    EXPECT_EQ(json.str(),
              "{\"schema\":1,\"scan\":\"no-card\",\"error\":null,\"clock\":\"1X\",\"baud_base\":115200,\"cards\":[],"
              "\"ports\":[],\"notes\":[],\"ready\":false}\n");

    cardlib::Options missing = Options();
    // This folder is not created, so the bus listing itself fails.
    missing.sysfsRoot = (FBase / "nothing").string();
    std::ostringstream err2;
    EXPECT_EQ(slotscan::RunPorts(missing, slotscan::PortsForm::Text, out, err2), 2);
    EXPECT_NE(err2.str().find("cannot read " + missing.sysfsRoot + "/bus/pci/devices"), std::string::npos);
    // A machine whose bus could not be read is not one without a card.
    std::ostringstream failed;
    // The status is 2 as for a missing card; the two are told apart by the scan and error fields.
    EXPECT_EQ(slotscan::RunPorts(missing, slotscan::PortsForm::Json, failed, err2), 2);
    EXPECT_EQ(failed.str(),
              "{\"schema\":1,\"scan\":\"failed\",\"error\":\"cannot read " + missing.sysfsRoot
                  + "/bus/pci/devices: No such file or directory\",\"clock\":\"1X\",\"baud_base\":115200,\"cards\":[],"
                    "\"ports\":[],\"notes\":[],\"ready\":false}\n");
}

// slotscan's scan and the ports reader list the bus alike: every function named as sysfs names
// them (a domain wider than four digits too, as behind an Intel VMD), nothing else in the folder.
TEST_F(PortsTest, TheScanAndThePortsReaderListTheSameFunctions)
{
    FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11);
    FTree->AddFunction("10000:01:00.0", 0x5A17, 0x2A42, 0xD001, 5);
    FTree->AddFunction("0000:00:00.0", 0x8086, 0x1237);
    // PCI device numbers have five bits and end at 1f, so this name is not a valid address, though
    // it has the right shape.
    fs::create_directories(FTree->Root / "bus" / "pci" / "devices" / "0000:00:20.0"); // device 0x20: none
    fs::create_directories(FTree->Root / "bus" / "pci" / "devices" / "slots");

    const cardlib::Scan scan = Read();
    ASSERT_EQ(scan.cards.size(), 2u);
    // The domain decides the order before the bus does: domain 0 comes before domain 10000, though
    // its bus number is higher.
    EXPECT_EQ(scan.cards[0].pci, kCard);
    EXPECT_EQ(scan.cards[0].model, "OCTA-422");
    EXPECT_EQ(scan.cards[0].base, 0xE800u);
    EXPECT_EQ(scan.cards[1].pci, "10000:01:00.0");
    EXPECT_EQ(scan.cards[1].model, "OCTA-485");
    EXPECT_EQ(scan.cards[1].interruptLine, 5);

    // The second reader goes over the same tree. It lists functions of other makers too, so it
    // must find three where the first found two cards.
    std::vector<slotscan::PciFunction> records;
    std::ostringstream err;
    std::string error;
    ASSERT_TRUE(slotscan::ScanSysfs(FTree->Root.string(), records, err, &error)) << error;
    EXPECT_EQ(err.str(), "");
    std::vector<std::string> listed;
    for (const slotscan::PciFunction& f : records) {
        char name[32];
        // %04x is a minimum width: domain 0 prints as 0000, and 10000 keeps its five digits.
        std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", f.domain, f.bus, f.device, f.function);
        listed.push_back(name);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"0000:00:00.0", kCard, "10000:01:00.0"}));
}

// The JSON report of a table of machines, kept as files beside the test and compared whole: the
// keys, their order, the numbers and nulls, the notes, and the escaping of odd text. Where a
// machine's text holds a control character the writer may spell it either way JSON allows
// ("\t" or "\u0009"); there the report must read as the same document. SETUP_WRITE_GOLDEN=1
// writes the files anew from what the code says now (review the difference before keeping it).
TEST_F(PortsTest, JsonReportsOfATableOfMachinesMatchTheKeptFiles)
{
    using cardlib::Clock;
    // One machine and how to compare its report. build is a function because it has to run after
    // SetUp has made the tree it fills; sameBytes set to false compares the parsed documents
    // instead of the text.
    struct Machine {
        const char* name;
        Clock clock;
        bool sameBytes;
        std::function<void()> build;
        // When set, the reader is pointed at a folder that does not exist, so the report is that
        // of a failed scan.
        bool busMissing = false;
    };
    const std::vector<Machine> machines = {
        {"two-cards-ready-8x", Clock::x8, true,
         [this] {
             ClaimedCard(kCard2, 0xD001, 19, Layout::New, 12, k8X, 0x2A42);
             ClaimedCard(kCard, 0xE801, 17, Layout::New, 4, k8X);
         }},
        {"unclaimed-card-registered-by-hand", Clock::x1, true,
         [this] {
             FTree->AddFunction(kCard, 0x5A17, 0x2A42, 0xD001, 5, 5, "");
             for (int k = 0; k < 6; ++k)
                 FTree->AddTty(k, "", Layout::New, 4, 0xD000 + 8 * k, 5, k1X, k);
             FTree->AddTty(6, "", Layout::New, 0);
             FTree->AddTty(7, "", Layout::New, 0);
         }},
        {"kernel-port-limit", Clock::x1, true,
         [this] {
             FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
             for (int k = 0; k < 4; ++k)
                 FTree->AddTty(k, kCard, Layout::Old, 4, 0xE800 + 8 * k, 17);
         }},
        {"legacy-slots", Clock::x1, true,
         [this] {
             FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
             FTree->AddTty(0, "", Layout::New, 4, 0x3F8, 4);
             for (int k = 0; k < 4; ++k)
                 FTree->AddTty(4 + k, kCard, Layout::New, 4, 0xE800 + 8 * k, 17, k1X, k);
             for (int slot : {1, 2, 3, 8})
                 FTree->AddTty(slot, "", Layout::New, 0);
         }},
        {"other-address-irq-and-clock", Clock::x8, true,
         [this] {
             FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
             for (int k = 7; k >= 0; --k)
                 FTree->AddTty(4 + (7 - k), kCard, Layout::New, 4, 0xC000 + 8 * k, 9, k1X, k);
         }},
        {"unknown-attributes-and-no-node", Clock::x1, true,
         [this] {
             ClaimedCard(kCard, 0xE801, 17, Layout::Old, 0);
             // Worked out inside the lambda, because the path depends on the tree that exists when
             // it runs.
             const fs::path dir = FTree->Root / "devices" / "pci0000:00" / kCard / "tty";
             fs::remove(dir / "ttyS0" / "uartclk");
             fs::remove(dir / "ttyS1" / "irq");
             fs::create_directory(dir / "ttyS1" / "irq");
             fakesys::Tree::Write(dir / "ttyS2" / "uartclk", "fast\n");
             fs::remove(dir / "ttyS3" / "port");
             // Unlike the other attributes damaged here, a missing type leaves the reader without
             // the kind of UART.
             fs::remove(dir / "ttyS4" / "type");
             fs::remove(FTree->Root / "devices" / "pci0000:00" / kCard / "irq");
             fs::remove(FTree->Dev / "ttyS5");
         }},
        {"no-card", Clock::x1, true,
         [this] {
             FTree->AddFunction("0000:00:00.0", 0x8086, 0x1237);
             FTree->AddFunction("0000:00:1f.0", 0x5A17, 0x9999);
         }},
        {"bus-unreadable", Clock::x8, true, [] {}, true},
        {"driver-name-quoted", Clock::x1, true,
         [this] {
             // A quote, a backslash and two control characters that have no short form in JSON,
             // then an é in UTF-8. The tab and line break in the next machine do have short forms,
             // so that report is compared as a document.
             FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "se\"ri\\al\x01\x1f\xc3\xa9");
             FTree->AddTty(4, kCard, Layout::New, 4, 0xE800, 17);
         }},
        {"driver-name-with-a-tab", Clock::x1, false,
         [this] {
             FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "a\tb\nc");
             FTree->AddTty(4, kCard, Layout::New, 4, 0xE800, 17);
         }},
    };
    // The kept files lie in the source tree, one for each machine, so the names in the table are
    // also file names.
    const fs::path kept = fs::path(SETUP_SOURCE_DIR) / "tests" / "unit" / "golden" / "ports-json";
    const char* write = std::getenv("SETUP_WRITE_GOLDEN");
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.name);
        // Each machine starts from an empty tree, or its report would include the cards and slots
        // of the one before.
        TearDown();
        SetUp();
        m.build();
        cardlib::Options options = Options(m.clock);
        // The missing folder is placed below the temporary one, so that its path in the error text
        // is replaced by @BASE@ as well.
        if (m.busMissing)
            options.sysfsRoot = (FBase / "sys-gone").string();
        std::string json = cardlib::JsonReport(cardlib::ReadPorts(options), m.clock);
        // The temporary folder is the one thing that differs from run to run.
        for (std::size_t at; (at = json.find(FBase.string())) != std::string::npos;)
            json.replace(at, FBase.string().size(), "@BASE@");
        const fs::path file = kept / (std::string(m.name) + ".json");
        // getenv gives null for a variable that is not set, and a string must not be built from
        // null, so that test comes first.
        if (write != nullptr && std::string(write) == "1") {
            fs::create_directories(kept);
            std::ofstream(file, std::ios::binary) << json;
            // After writing there is nothing to compare, so a run in this mode checks none of the
            // reports.
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        // ASSERT ends the whole test, so the machines after one without a kept file are not
        // compared.
        ASSERT_TRUE(in) << "no kept report " << file;
        const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (m.sameBytes)
            EXPECT_EQ(json, want);
        else
            EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(want)) << json;
        EXPECT_TRUE(nlohmann::json::accept(json)) << json;
    }
}

// A driver's name is any bytes the kernel (or a fake tree) has; bytes that are not UTF-8 come out
// as U+FFFD, so that the report is always JSON a parser takes.
TEST_F(PortsTest, BytesThatAreNotUtf8StillMakeJson)
{
    // FF cannot occur in UTF-8, and C3 announces a second byte that the letter i is not. They are
    // two separate faults, so two U+FFFD are expected, each written as the bytes EF BF BD.
    FTree->AddFunction(kCard, 0x5A17, 0x2A41, 0xE801, 11, 17, "ser\xff\xc3ial");
    FTree->AddTty(4, kCard, Layout::New, 4, 0xE800, 17);
    const std::string json = cardlib::JsonReport(Read(), cardlib::Clock::x1);
    // parse would throw on a malformed text, so the test stops here with the report in its
    // message.
    ASSERT_TRUE(nlohmann::json::accept(json)) << json;
    const nlohmann::json report = nlohmann::json::parse(json);
    EXPECT_EQ(report["cards"][0]["driver"], "ser\xef\xbf\xbd\xef\xbf\xbdial");
    // Notes quote the driver's name as well, so the replacement has to reach them too.
    EXPECT_EQ(report["notes"][0],
              "0000:03:00.0 OCTA-422: the kernel (driver ser\xef\xbf\xbd\xef\xbf\xbdial) registered 1 of its 8 ports.");
}

TEST(PortAttributes, OnlyTheKernelsOwnFormsAreRead)
{
    // One attribute text and what each of the two parsers must make of it; the number is of no
    // account where the parser has to refuse.
    struct Case {
        const char* text;
        bool decimalOk;
        long decimal;
        bool portOk;
        long port;
    };
    // A number may end in one line break or none, but not two, and signs and spaces are refused.
    // The two forms exclude each other: a decimal number is no port and a 0x number no decimal.
    // Twenty nines and seventeen hex digits do not fit into 64 bits and must fail rather than
    // wrap.
    const Case cases[] = {
        {"17\n", true, 17, false, 0},
        {"0\n", true, 0, false, 0},
        {"14745600", true, 14745600, false, 0},
        {"0xE808\n", false, 0, true, 0xE808},
        {"0xe808\n", false, 0, true, 0xE808},
        {"0x3F8", false, 0, true, 0x3F8},
        {"", false, 0, false, 0},
        {"\n", false, 0, false, 0},
        {"0x\n", false, 0, false, 0},
        {"-1\n", false, 0, false, 0},
        {" 17\n", false, 0, false, 0},
        {"17\n\n", false, 0, false, 0},
        {"99999999999999999999\n", false, 0, false, 0},
        {"0x1FFFFFFFFFFFFFFFF\n", false, 0, false, 0},
        {"0xE808 \n", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // -7 is not a result of any row, so a parser that reports success without storing a value
        // is caught.
        long v = -7;
        EXPECT_EQ(cardlib::ParseDecimalAttribute(c.text, v), c.decimalOk);
        if (c.decimalOk) {
            EXPECT_EQ(v, c.decimal);
        }
        // Set back so that the decimal result cannot pass for the port parser's.
        v = -7;
        EXPECT_EQ(cardlib::ParsePortAttribute(c.text, v), c.portOk);
        if (c.portOk) {
            EXPECT_EQ(v, c.port);
        }
    }
}

} // namespace
