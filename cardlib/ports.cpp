/*
 * Finds multiport serial cards on the PCI bus through sysfs, matches their ports with the kernel's
 * ttyS slots and tells what is wrong with each port and how to put it right. ReadPorts does the
 * collecting: cards first, then slots, then the match between them, then free slots for the ports
 * left over, and last a verdict per port. The resulting Scan is what the text, JSON, setserial and
 * udev functions work from, and they take it as const. They also rely on its layout: ports lie
 * card by card, in letter order. In the slot data, -1 stands for a number that could not be read,
 * and it is kept apart from a wrong one.
 */
#include "ports.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysutils.h"

namespace cardlib {

// Declared ahead because ReadTtys, in the unnamed namespace below, calls it before its definition.
// The declaration must stay outside that namespace, or it would name a different function.
bool ReadPortAttribute(const std::string& dir, long& value);

namespace {

// sysfs attributes are at most a page.
constexpr std::size_t kAttributeLimit = 4096;
// ttyS0..ttyS3: the legacy COM1..COM4 slots.
constexpr long kLegacySlots = 4;

// An attribute of `dir`; false when it is missing, unreadable or not in the kernel's form.
bool ReadDecimal(const std::string& dir, const char* name, long& value)
{
    // `value` is written only when both the read and the parse succeed, so a caller that starts it
    // at -1 still has -1 after a failure.
    std::string text;
    return ReadFileStart(dir + "/" + name, kAttributeLimit, text, ReadUntil::FirstRead) == 0
        && ParseDecimalAttribute(text, value);
}

std::string Hex(std::uint32_t value)
{
    return "0x" + IntToHex(value, 4);
}

std::string LinkTarget(const std::string& path)
{
    // readlink adds no terminating zero, so the string is built from the returned count. A missing
    // path and one that is not a link both give the empty string, which Follow takes to mean "not
    // a link".
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string BaseName(const std::string& path)
{
    // An empty path gives an empty name. ReadCards relies on that: a card without a driver link
    // ends up with an empty driver.
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path)
{
    // A path without a slash gives "/", as does a direct child of the root. Repeated calls
    // therefore shrink an absolute path until it reaches "/".
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// "." and ".." folded away by the text alone; leading ".." of a relative path stay.
std::string Normalize(const std::string& path)
{
    // Example: "/sys/class/tty/../../devices/x" collects sys, class, tty; the two ".." drop tty
    // and class, and the result is "/sys/devices/x".
    std::vector<std::string> parts;
    std::size_t start = 0;
    // `<=` rather than `<`: with a trailing slash the last round sees an empty part, which is
    // skipped. The loop ends because `start` then moves one past the size.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            // At the root of an absolute path there is nothing to drop, so "/../a" becomes "/a". A
            // relative "../../a" keeps both "..", because a kept ".." must not be cancelled by the
            // next one.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (path.empty() || path[0] != '/')
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? "/" : "") + parts[i];
    return out.empty() ? std::string(".") : out;
}

// Where a link of sysfs leads, worked out from its target's text: sysfs links name real
// folders, so one readlink stands for the dozen calls of realpath. Not a link: itself.
std::string Follow(const std::string& path)
{
    const std::string target = LinkTarget(path);
    if (target.empty())
        return Normalize(path);
    // An absolute target stands by itself; a relative one counts from the folder that holds the
    // link, not from the link.
    if (target[0] == '/')
        return Normalize(target);
    return Normalize(DirName(path) + "/" + target);
}

// "ttyS12" -> 12; -1 for other names.
long SlotNumber(std::string_view name)
{
    // The length test comes first so that substr(4) has at least one digit to look at. Twelve
    // characters leave at most eight digits, so the sum below fits even a 32-bit long. "ttyS" and
    // "ttyS1a" both give -1.
    if (name.size() < 5 || name.substr(0, 4) != "ttyS" || name.size() > 12)
        return -1;
    long n = 0;
    for (char c : name.substr(4)) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// One ttyS slot as sysfs shows it. A numeric field stays at -1 when its attribute was not read,
// and the comparisons in JudgePort skip such values.
struct Tty {
    std::string name;
    long number = -1;
    // 0 marks an empty slot that a port can be put into. An unreadable type stays -1 and so is not
    // offered as free.
    long type = -1;
    long port = -1;
    long irq = -1;
    long uartclk = -1;
    long rxTrigger = -1; // absent on UARTs without a FIFO trigger: not a problem
    std::string owner;   // the PCI function it hangs under; empty for the platform's ports
    // Names of the attributes that could not be read. JudgePort copies them to the port, and
    // StateText lists them to the user.
    std::vector<std::string> unknown;
    // Set by ReadPorts when the slot was matched by its address, so that the second pass, which
    // goes by owner, does not hand it out again.
    bool taken = false;
};

// The PCI function that `dir` (a real path) lies under: the nearest directory whose
// subsystem is the PCI bus. Newer kernels put the tty under a child of the function
// (0000:03:00.0:0.1), older ones under the function itself. Each directory is asked once.
class PciOwner {
public:
    // The root must be in normalized form, because Of compares it as plain text with the start of
    // normalized paths.
    explicit PciOwner(std::string root) : FRoot(std::move(root)) {}

    std::string Of(const std::string& dir)
    {
        std::vector<std::string> walked;
        std::string current = dir;
        std::string found;
        // Climbs one directory at a time and stops at the root itself or as soon as the path lies
        // outside it. The result is then empty: no PCI function above.
        while (current.size() > FRoot.size() && current.compare(0, FRoot.size(), FRoot) == 0) {
            // An empty stored answer counts as well: it says that this directory was already found
            // to have no PCI function above it.
            if (auto it = FKnown.find(current); it != FKnown.end()) {
                found = it->second;
                break;
            }
            walked.push_back(current);
            const std::string subsystem = LinkTarget(current + "/subsystem");
            // The link's target ends in "bus/pci" for a PCI function. Both parts are compared in
            // full, so a child on another bus, such as "bus/serial-base", does not match and the
            // climb goes on.
            if (BaseName(subsystem) == "pci" && BaseName(DirName(subsystem)) == "bus") {
                found = BaseName(current);
                break;
            }
            current = DirName(current);
        }
        // The directories passed on the way up share one answer, so the next port of the same card
        // stops at the first directory it has in common with this one.
        for (const std::string& d : walked)
            FKnown.emplace(d, found);
        return found;
    }

private:
    std::string FRoot;
    std::unordered_map<std::string, std::string> FKnown;
};

// Fills scan.cards in the order of the PCI listing. A card's position there is its number from
// then on: Port::card and the blocks of scan.ports refer to it.
void ReadCards(const Options& options, Scan& scan)
{
    std::vector<PciListing> functions;
    if (!ListPciFunctions(options.sysfsRoot, functions, scan.error))
        return;
    for (const PciListing& f : functions) {
        const std::string function = options.sysfsRoot + "/bus/pci/devices/" + f.name;
        std::string config;
        CardConfig decoded;
        // A function whose config space cannot be read, or comes out shorter than kConfigSize, is
        // passed over without an error. The decoder below gets a pointer without a length, so a
        // short block must not reach it.
        if (ReadFileStart(function + "/config", kConfigSize, config) != 0 || config.size() < kConfigSize)
            continue;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(config.data());
        if (!IsFamilyVendor(bytes) || !DecodeCard(bytes, decoded))
            continue;
        Card card;
        card.pci = f.name;
        card.device = decoded.device;
        card.model = decoded.model;
        card.base = decoded.base;
        card.interruptLine = decoded.interruptLine;
        long irq = -1;
        if (ReadDecimal(function, "irq", irq))
            card.irq = irq;
        // The driver link ends in the driver's name. No link means no driver, and the empty name
        // is what Notes tests for.
        card.driver = BaseName(LinkTarget(function + "/driver"));
        scan.cards.push_back(card);
    }
}

std::vector<Tty> ReadTtys(const Options& options, Scan& scan)
{
    std::vector<Tty> ttys;
    const std::string dir = options.sysfsRoot + "/class/tty";
    // A folder that cannot be opened gives an empty list and no error. The card's ports then come
    // out as not registered, and each counts as lacking a slot.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return ttys;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d))
        if (SlotNumber(entry->d_name) >= 0)
            names.emplace_back(entry->d_name);
    ::closedir(d);

    PciOwner owners(Normalize(options.sysfsRoot));
    for (const std::string& name : names) {
        Tty t;
        t.name = name;
        t.number = SlotNumber(name);
        const std::string tty = dir + "/" + name;
        // Counts free slots as well as used ones, because NrUartsWanted builds the new nr_uarts
        // value on the total.
        ++scan.slots;
        if (!ReadDecimal(tty, "type", t.type))
            t.unknown.push_back("type");
        // An empty slot has no port to describe, so its other attributes are not read and do not
        // turn up as unknown.
        if (t.type == 0) {
            ++scan.freeSlots;
            ttys.push_back(std::move(t));
            continue;
        }
        // The port attribute is hexadecimal, unlike the decimal ones around it, and has its own
        // parser.
        if (!ReadPortAttribute(tty, t.port))
            t.unknown.push_back("port");
        if (!ReadDecimal(tty, "irq", t.irq))
            t.unknown.push_back("irq");
        if (!ReadDecimal(tty, "uartclk", t.uartclk))
            t.unknown.push_back("uartclk");
        // Only UARTs whose FIFO trigger can be chosen have the attribute.
        if (!ReadDecimal(tty, "rx_trig_bytes", t.rxTrigger))
            t.rxTrigger = -1;
        // Two steps: the class entry is a link to the real tty folder, and the device link inside
        // it is relative to that real folder. Resolving it from /class/tty by text would lead to
        // the wrong place.
        const std::string device = Follow(Follow(tty) + "/device");
        t.owner = owners.Of(device);
        ttys.push_back(std::move(t));
    }
    // readdir gives no useful order, and a text sort would put ttyS10 before ttyS2.
    // AssignFreeSlots needs number order, since it takes the first free slot that fits.
    std::sort(ttys.begin(), ttys.end(), [](const Tty& a, const Tty& b) { return a.number < b.number; });
    return ttys;
}

// Mode bits as the kernel checks them: owner, else group, else others; root opens anything.
bool MayOpen(const struct stat& st, const User& user)
{
    // The first class that fits decides, and a later one cannot make up for it: an owner with mode
    // 0460 is refused even when in the group. Both read and write are required, so 0620 does not
    // let a group member in.
    if (user.uid == 0)
        return true;
    if (st.st_uid == user.uid)
        return (st.st_mode & 0600) == 0600;
    const bool inGroup =
        st.st_gid == user.gid || std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end();
    if (inGroup)
        return (st.st_mode & 060) == 060;
    return (st.st_mode & 06) == 06;
}

std::string GroupName(gid_t gid)
{
    // A gid without an entry in the group database is shown as its number, so the result is not
    // empty in that case.
    if (const group* g = ::getgrgid(gid))
        return g->gr_name;
    return std::to_string(gid);
}

// The user belongs to the group by the group file, though this session does not have it yet.
bool MemberByFile(gid_t gid, const User& user)
{
    // Without a name there is nothing to look up. The user's primary group is checked through the
    // password entry, because the group's own member list usually leaves it out.
    if (user.name.empty())
        return false;
    if (const passwd* pw = ::getpwnam(user.name.c_str()); pw != nullptr && pw->pw_gid == gid)
        return true;
    if (const group* g = ::getgrgid(gid))
        for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member)
            if (user.name == *member)
                return true;
    return false;
}

// Compares a slot with what the card says and writes the findings into `port`. The order of the
// checks matters: PortJson reports the first problem as the port's state.
void JudgePort(const Options& options, const Card& card, const Tty& tty, Port& port)
{
    port.tty = tty.name;
    port.kernelPort = tty.port;
    port.irq = tty.irq;
    port.uartclk = tty.uartclk;
    port.type = tty.type;
    port.rxTrigger = tty.rxTrigger;
    // A slot the driver set up hangs under the card's PCI function. One under the platform device
    // has an empty owner, which differs from any card's address and so counts as registered by
    // hand.
    port.handRegistered = tty.owner != card.pci;
    port.unknown = tty.unknown;
    // Here and in the next two checks a value of -1 is not called wrong; it is reported once,
    // through Problem::Unknown at the end.
    if (tty.port >= 0 && tty.port != static_cast<long>(port.address))
        port.problems.push_back(Problem::OtherAddress);
    if (tty.irq >= 0 && tty.irq != card.WantedIrq())
        port.problems.push_back(Problem::OtherIrq);
    if (tty.uartclk >= 0 && tty.uartclk != UartClock(options.clock))
        port.problems.push_back(Problem::ClockMismatch);
    struct stat st {};
    // A stat that fails for whatever reason is reported as a missing node, and the access check is
    // then skipped since there are no mode bits to judge.
    if (::stat((options.devRoot + "/" + tty.name).c_str(), &st) != 0) {
        port.problems.push_back(Problem::NoNode);
    } else if (!MayOpen(st, options.user)) {
        port.problems.push_back(Problem::NoAccess);
        port.group = GroupName(st.st_gid);
        // Logging in again helps only if the node grants its group both read and write, so the
        // mode bits are tested along with the membership.
        port.joinedLater = (st.st_mode & 060) == 060 && MemberByFile(st.st_gid, options.user);
    }
    if (!port.unknown.empty())
        port.problems.push_back(Problem::Unknown);
}

// The empty slots for the ports no slot holds, card by card in letter order. Each letter takes
// the lowest free slot after the card's earlier letters (and before its later registered ones,
// where one is free there), so /dev/ttyS* numbers follow COM-A..COM-H. The legacy COM slots
// ttyS0..ttyS3 are where the kernel expects the mainboard's own ports at their fixed ISA
// addresses: they are taken only when no other slot is free.
void AssignFreeSlots(const std::vector<Tty>& ttys, const std::vector<long>& held, Scan& scan)
{
    // The pointers lead into `ttys`, which does not change while this runs. `used` runs parallel
    // to this list.
    std::vector<const Tty*> free; // in slot order, as ttys are
    for (const Tty& t : ttys)
        if (t.type == 0)
            free.push_back(&t);
    std::vector<bool> used(free.size(), false);
    // Finds the lowest unused slot strictly between the two numbers, either among the legacy slots
    // or among the rest. The result is an index into `free`, not a slot number; -1 when none fits.
    auto pick = [&](long after, long before, bool legacy) -> long {
        for (std::size_t f = 0; f < free.size(); ++f) {
            const long n = free[f]->number;
            if (!used[f] && (n < kLegacySlots) == legacy && n > after && n < before)
                return static_cast<long>(f);
        }
        return -1;
    };
    for (std::size_t c = 0; c < scan.cards.size(); ++c) {
        // Port p belongs to card p / kPortsPerCard. This holds because ReadPorts appends a full
        // block of ports for each card.
        const std::size_t first = c * kPortsPerCard;
        long after = -1; // the slot of the card's latest letter so far
        for (std::size_t p = first; p < first + kPortsPerCard; ++p) {
            if (held[p] >= 0) {
                // max, because a registered letter may sit in a lower slot than an earlier letter;
                // the mark must not move back.
                after = std::max(after, ttys[static_cast<std::size_t>(held[p])].number);
                continue;
            }
            long before = LONG_MAX; // the slot of the card's next registered letter
            for (std::size_t q = p + 1; q < first + kPortsPerCard; ++q)
                if (held[q] >= 0)
                    before = std::min(before, ttys[static_cast<std::size_t>(held[q])].number);
            // Four tries, each giving up one wish. Example: A holds ttyS4, C holds ttyS8 and B is
            // open. First a slot from 5 to 7 is sought, then any above 4, then any outside
            // ttyS0..ttyS3, and only then a legacy one.
            long f = pick(after, before, false);
            if (f < 0)
                f = pick(after, LONG_MAX, false);
            if (f < 0)
                f = pick(-1, LONG_MAX, false);
            if (f < 0)
                f = pick(-1, LONG_MAX, true);
            if (f < 0) {
                // The port keeps an empty freeSlot, so SerialFixFor has no line to offer for it.
                // The count feeds the nr_uarts advice.
                ++scan.missingSlots;
                continue;
            }
            used[static_cast<std::size_t>(f)] = true;
            const Tty& slot = *free[static_cast<std::size_t>(f)];
            scan.ports[p].freeSlot = slot.name;
            scan.ports[p].legacySlot = slot.number < kLegacySlots;
            // Again max: the last two tries may have picked a slot below the mark.
            after = std::max(after, slot.number);
        }
    }
}

const char* ProblemCode(Problem p)
{
    // There is no default label, so a compiler can warn when a new Problem has no code here. The
    // codes appear in the JSON report, where consumers may match on them.
    switch (p) {
    case Problem::NotRegistered: return "not-registered";
    case Problem::OtherAddress: return "other-address";
    case Problem::OtherIrq: return "other-irq";
    case Problem::ClockMismatch: return "clock-mismatch";
    case Problem::NoNode: return "no-node";
    case Problem::NoAccess: return "no-access";
    case Problem::Unknown: return "unknown";
    }
    return "unknown";
}

// The rate that a program asking for 9600 gets: the kernel divides its own baud base, the
// UART divides the card's clock by the same divisor.
long RealRate(long uartclk, Clock clock)
{
    long kernelBase = uartclk / 16;
    // Adding 4800, half of 9600, rounds to the nearest divisor. Example: a uartclk of 1843200
    // gives a base of 115200 and (115200 + 4800) / 9600 = 12. If the card's true baud base is
    // 921600, the line runs at 921600 / 12 = 76800.
    long divisor = (kernelBase + 4800) / 9600;
    // A kernel base below 4800 rounds to 0, which would make the division below fail.
    if (divisor < 1)
        divisor = 1;
    return BaudBase(clock) / divisor;
}

std::string ClockOf(long uartclk)
{
    if (uartclk == kUartClock1X)
        return "1X";
    if (uartclk == kUartClock8X)
        return "8X";
    return "baud base " + std::to_string(uartclk / 16);
}

std::string Join(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += separator;
        out += p;
    }
    return out;
}

} // namespace

long UartClock(Clock clock)
{
    return clock == Clock::x8 ? kUartClock8X : kUartClock1X;
}

long BaudBase(Clock clock)
{
    // The UART takes 16 clock cycles per bit, so the highest rate, at divisor 1, is a sixteenth of
    // the clock.
    return UartClock(clock) / 16;
}

const char* ClockName(Clock clock)
{
    return clock == Clock::x8 ? "8X" : "1X";
}

// Accepts either case of the x and nothing else. On false, `clock` keeps its former value.
bool ParseClock(std::string_view text, Clock& clock)
{
    if (text == "1X" || text == "1x") {
        clock = Clock::x1;
        return true;
    }
    if (text == "8X" || text == "8x") {
        clock = Clock::x8;
        return true;
    }
    return false;
}

User User::Current()
{
    User user;
    // The effective ids, not the real ones, because the kernel goes by them when a file is opened.
    user.uid = ::geteuid();
    user.gid = ::getegid();
    // The first call only asks for the number of groups. The second may return fewer, or -1, so
    // the list is cut to what was really filled in and is empty on failure.
    int n = ::getgroups(0, nullptr);
    if (n > 0) {
        user.groups.resize(static_cast<std::size_t>(n));
        n = ::getgroups(n, user.groups.data());
        user.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // A uid without a password entry leaves the name empty; MemberByFile then answers false.
    if (const passwd* pw = ::getpwuid(user.uid))
        user.name = pw->pw_name;
    return user;
}

const char* ProblemId(Problem problem)
{
    return ProblemCode(problem);
}

std::string Port::Letter() const
{
    // The index counts from 0 within the card: index 2 gives COM-C.
    return std::string("COM-") + static_cast<char>('A' + index);
}

bool Scan::AllReady() const
{
    // all_of is true for an empty list, so a machine without a card would count as ready if the
    // cards were not tested first.
    return error.empty() && !cards.empty()
        && std::all_of(ports.begin(), ports.end(), [](const Port& p) { return p.Ready(); });
}

std::string DefaultSysfsRoot()
{
    const char* root = std::getenv("SETUP_SYSFS_ROOT");
    // A variable that is set but empty counts as not set; otherwise the paths built from it would
    // start at the file system's root.
    return root != nullptr && *root != '\0' ? root : "/sys";
}

std::string DefaultDevRoot()
{
    const char* root = std::getenv("SETUP_DEV_ROOT");
    return root != nullptr && *root != '\0' ? root : "/dev";
}

// Takes digits with at most one trailing newline. On false, `value` is untouched, which
// ReadDecimal's callers rely on.
bool ParseDecimalAttribute(std::string_view text, long& value)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    // Eighteen digits stay below the limit of a 64-bit long, about 9.2 * 10^18, so the loop below
    // cannot overflow there.
    if (text.empty() || text.size() > 18)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    // The attributes we read are never negative; a negative one says nothing we can use.
    if (negative)
        return false;
    value = v;
    return true;
}

bool ParsePortAttribute(std::string_view text, long& value)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    // The prefix is required, with at least one digit after it: "0x" alone and a plain "3f8" are
    // refused.
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    long v = 0;
    for (char c : text.substr(2)) {
        int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'   ? c - 'a' + 10
            : c >= 'A' && c <= 'F'   ? c - 'A' + 10
                                     : -1;
        if (d < 0)
            return false;
        // Example: "0x3f8" runs through 3, then 3 * 16 + 15 = 63, then 63 * 16 + 8 = 1016.
        v = v * 16 + d;
    }
    value = v;
    return true;
}

std::string UartName(long type)
{
    // The numbers are the kernel's port types. One without a name here, such as 5, is shown as
    // "type 5", and a type that was not read as "unknown".
    switch (type) {
    case 1: return "8250";
    case 2: return "16450";
    case 3: return "16550";
    case 4: return "16550A";
    case 6: return "16650";
    case 7: return "16650V2";
    case 8: return "16750";
    case 10: return "16950";
    case 11: return "16654";
    case 12: return "16850";
    default: break;
    }
    return type < 0 ? std::string("unknown") : "type " + std::to_string(type);
}

Scan ReadPorts(const Options& options)
{
    Scan scan;
    ReadCards(options, scan);
    // With no cards there is nothing to match, so the slots are not read. Either way the ports
    // stay empty; only the error text tells a failed scan from a machine without a card.
    if (!scan.error.empty() || scan.cards.empty())
        return scan;
    std::vector<Tty> ttys = ReadTtys(options, scan);

    // Every port of every card, then the slots that hold them: first by the address the
    // card gives the port (also ports registered by hand), then the card's own slots at
    // other addresses in address order for the letters still open.
    std::unordered_map<long, std::size_t> byAddress; // address -> port
    for (std::size_t c = 0; c < scan.cards.size(); ++c)
        for (int k = 0; k < kPortsPerCard; ++k) {
            Port p;
            p.card = c;
            p.index = k;
            p.address = PortAddress(scan.cards[c].base, k);
            byAddress.emplace(static_cast<long>(p.address), scan.ports.size());
            // The port lands at index c * kPortsPerCard + k, which the loops below and
            // AssignFreeSlots compute for themselves.
            scan.ports.push_back(p);
        }
    std::vector<long> held(scan.ports.size(), -1); // port -> tty
    for (std::size_t t = 0; t < ttys.size(); ++t) {
        if (ttys[t].type == 0 || ttys[t].port < 0)
            continue;
        auto it = byAddress.find(ttys[t].port);
        // The first slot in number order wins an address. A second one at the same address stays
        // untaken and may still be placed below, by its owner.
        if (it != byAddress.end() && held[it->second] < 0) {
            held[it->second] = static_cast<long>(t);
            ttys[t].taken = true;
        }
    }
    std::unordered_map<std::string, std::size_t> cardOf;
    for (std::size_t c = 0; c < scan.cards.size(); ++c)
        cardOf.emplace(scan.cards[c].pci, c);
    // Registered slots under a card's PCI function that match no port address, listed per card.
    // Slots without a PCI owner cannot be tied to a card and are left out.
    std::vector<std::vector<std::size_t>> strays(scan.cards.size());
    for (std::size_t t = 0; t < ttys.size(); ++t)
        if (!ttys[t].taken && ttys[t].type != 0 && !ttys[t].owner.empty())
            if (auto it = cardOf.find(ttys[t].owner); it != cardOf.end())
                strays[it->second].push_back(t);
    for (std::size_t c = 0; c < scan.cards.size(); ++c) {
        auto& list = strays[c];
        // A stable sort, so that slots with equal or unreadable addresses keep their number order.
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            // Unreadable addresses last, in slot order.
            long pa = ttys[a].port < 0 ? LONG_MAX : ttys[a].port, pb = ttys[b].port < 0 ? LONG_MAX : ttys[b].port;
            return pa < pb;
        });
        std::size_t next = 0;
        // Example: if A and C are held by address, two strays go to B and D, the lower address to
        // B. Strays beyond the open letters are dropped.
        for (int k = 0; k < kPortsPerCard && next < list.size(); ++k) {
            std::size_t p = c * kPortsPerCard + static_cast<std::size_t>(k);
            if (held[p] < 0)
                held[p] = static_cast<long>(list[next++]);
        }
    }

    // Must wait until `held` is complete: it gives free slots to the ports that still have -1
    // there.
    AssignFreeSlots(ttys, held, scan);
    for (std::size_t p = 0; p < scan.ports.size(); ++p) {
        Port& port = scan.ports[p];
        // Only a port with a slot is judged. One without gets NotRegistered alone, since there is
        // no kernel setting to compare.
        if (held[p] >= 0)
            JudgePort(options, scan.cards[port.card], ttys[static_cast<std::size_t>(held[p])], port);
        else
            port.problems.push_back(Problem::NotRegistered);
    }
    return scan;
}

bool ReadPortAttribute(const std::string& dir, long& value)
{
    std::string text;
    return ReadFileStart(dir + "/port", kAttributeLimit, text, ReadUntil::FirstRead) == 0
        && ParsePortAttribute(text, value);
}

std::string StateText(const Scan& scan, const Port& port, Clock clock)
{
    if (port.Ready())
        return "ready";
    const Card& card = scan.cards[port.card];
    std::vector<std::string> parts;
    for (Problem p : port.problems) {
        switch (p) {
        case Problem::NotRegistered: parts.push_back("not registered by the kernel"); break;
        case Problem::OtherAddress:
            // The cast loses no sign: JudgePort reports this problem only when the kernel's
            // address was read, so it is not -1 here.
            parts.push_back("at I/O " + Hex(static_cast<std::uint32_t>(port.kernelPort)) + ", not at "
                            + Hex(port.address) + " as the card says");
            break;
        case Problem::OtherIrq:
            parts.push_back("on IRQ " + std::to_string(port.irq) + ", not on the card's IRQ "
                            + std::to_string(card.WantedIrq()));
            break;
        case Problem::ClockMismatch:
            // The two clocks come from different sides: port.uartclk is what the kernel believes,
            // `clock` is the jumper position the caller states.
            parts.push_back("clocked for " + ClockOf(port.uartclk) + " while the jumper is at " + ClockName(clock)
                            + ": a rate of 9600 really sends " + std::to_string(RealRate(port.uartclk, clock)));
            break;
        case Problem::NoNode: parts.push_back("no device node " + std::string("/dev/") + port.tty); break;
        case Problem::NoAccess:
            // Asked first, because a user who is already in the group needs a new login and not
            // the adduser command.
            if (port.joinedLater)
                parts.push_back("not accessible in this session: you joined the group " + port.group
                                + " after logging in; log out and in again");
            else if (port.group.empty())
                parts.push_back("not accessible to this user");
            else
                parts.push_back("not accessible to this user: join the group " + port.group + " (sudo adduser $USER "
                                + port.group + ") and log in again");
            break;
        case Problem::Unknown:
            parts.push_back("unknown: the kernel's " + Join(port.unknown, ", ") + " cannot be read");
            break;
        }
    }
    return Join(parts, "; ");
}

std::vector<std::string> LegacySlotNotes(const Scan& scan)
{
    std::vector<std::string> notes;
    for (std::size_t c = 0; c < scan.cards.size(); ++c) {
        std::vector<std::string> taken;
        // `legacySlot` is set only for a port that AssignFreeSlots put into ttyS0..ttyS3, so
        // freeSlot has a name here.
        for (const Port& p : scan.ports)
            if (p.card == c && p.legacySlot)
                taken.push_back(p.Letter() + " into " + p.freeSlot);
        if (taken.empty())
            continue;
        notes.push_back(scan.cards[c].pci + " " + scan.cards[c].model
                        + ": no other ttyS slot is free, so the setserial lines put " + Join(taken, ", ")
                        + ": legacy COM slots (ttyS0 to ttyS3), meant for the mainboard's own serial ports.");
    }
    // Added once, to the last note, and only when no port lacks a slot: in the other case Notes
    // already gives the nr_uarts advice.
    if (!notes.empty() && scan.missingSlots == 0)
        notes.back() += " 8250.nr_uarts=" + std::to_string(NrUartsWanted(scan))
            + " on the kernel's command line gives the card slots of its own.";
    return notes;
}

int NrUartsWanted(const Scan& scan)
{
    // Example: 32 slots with 3 ports lacking one give 35. If none is lacking but 2 ports would go
    // into legacy slots, the answer is 34. 0 means that the number need not change.
    if (scan.missingSlots > 0)
        return scan.slots + scan.missingSlots;
    const auto legacy = std::count_if(scan.ports.begin(), scan.ports.end(), [](const Port& p) { return p.legacySlot; });
    return legacy > 0 ? scan.slots + static_cast<int>(legacy) : 0;
}

std::vector<std::string> Notes(const Scan& scan, Clock clock)
{
    std::vector<std::string> notes;
    std::size_t c = 0;
    for (const Card& card : scan.cards) {
        int registered = 0;
        for (const Port& p : scan.ports)
            if (p.card == c && !p.tty.empty())
                ++registered;
        ++c;
        // With no driver bound, the count of registered ports is left out, even if some were set
        // up by hand.
        if (card.driver.empty())
            notes.push_back(card.pci + " " + card.model + ": no kernel driver has taken this card; "
                            + "register its ports with the setserial lines (as root).");
        else if (registered < kPortsPerCard)
            notes.push_back(card.pci + " " + card.model + ": the kernel (driver " + card.driver + ") registered "
                            + std::to_string(registered) + " of its " + std::to_string(kPortsPerCard) + " ports.");
    }
    if (scan.missingSlots > 0) {
        const int wanted = NrUartsWanted(scan);
        notes.push_back("The kernel offers only " + std::to_string(scan.slots) + " ttyS ports and none is free for "
                        + std::to_string(scan.missingSlots)
                        + " of the card's ports: add 8250.nr_uarts=" + std::to_string(wanted)
                        + " to GRUB_CMDLINE_LINUX in /etc/default/grub, run sudo update-grub and restart.");
    }
    for (const std::string& note : LegacySlotNotes(scan))
        notes.push_back(note);
    // The four problems that setserial can cure, the same set that SerialFixFor tests. Keep the
    // two alike, or the note will appear without lines or lines without the note.
    bool lines = std::any_of(scan.ports.begin(), scan.ports.end(), [](const Port& p) {
        return std::any_of(p.problems.begin(), p.problems.end(), [](Problem q) {
            return q == Problem::NotRegistered || q == Problem::OtherAddress || q == Problem::OtherIrq
                || q == Problem::ClockMismatch;
        });
    });
    if (lines)
        notes.push_back(std::string("setserial lines (run as root) last until the next restart; with the jumper at ")
                        + ClockName(clock) + " every port needs baud_base " + std::to_string(BaudBase(clock)) + ".");
    if (!scan.cards.empty())
        notes.push_back(
            "RS-422/RS-485 mode and termination are set by jumpers on the card, which the kernel "
            "cannot see: a program that switches RS-485 mode through the serial driver "
            "(TIOCSRS485) is refused on this card, and the jumpers decide.");
    return notes;
}

std::string TextReport(const Scan& scan, Clock clock)
{
    std::string out;
    for (const Port& p : scan.ports) {
        const Card& card = scan.cards[p.card];
        const bool registered = !p.tty.empty();
        // `text` is built before the call even if it is not used, so the expressions passed in
        // must cope with -1. They do: UartName takes it, and -1 / 16 is 0.
        auto value = [&](long v, const std::string& text) {
            return !registered ? std::string("-") : v < 0 ? std::string("unknown") : text;
        };
        out += card.pci + " " + card.model + " " + p.Letter() + " " + Hex(p.address) + " ";
        out += registered ? "/dev/" + p.tty : std::string("(no node)");
        out += " " + value(p.type, UartName(p.type));
        out += " IRQ " + value(p.irq, std::to_string(p.irq)) + " (card " + std::to_string(card.WantedIrq()) + ")";
        out += " baud_base " + value(p.uartclk, std::to_string(p.uartclk / 16)) + " (jumper " + ClockName(clock) + ")";
        out += ", RS-422/485 by jumper: " + StateText(scan, p, clock) + "\n";
    }
    std::vector<std::string> notes = Notes(scan, clock);
    if (!notes.empty())
        out += "\n";
    for (const std::string& n : notes)
        out += n + "\n";
    return out;
}

namespace {

using Json = nlohmann::ordered_json;

Json NumberOrNull(long value)
{
    // A default-made Json is null, so an unread number reaches the consumer as null and not as -1.
    return value < 0 ? Json() : Json(value);
}

Json TextOrNull(const std::string& text)
{
    return text.empty() ? Json() : Json(text);
}

Json CardJson(const Card& card)
{
    return {{"pci", card.pci},
            {"model", card.model},
            {"base", Hex(card.base)},
            {"irq", NumberOrNull(card.irq)},
            {"interrupt_line", card.interruptLine},
            {"driver", TextOrNull(card.driver)}};
}

Json PortJson(const Scan& scan, const Port& p, Clock clock)
{
    const Card& card = scan.cards[p.card];
    Json problems = Json::array();
    for (Problem q : p.problems)
        problems.push_back(ProblemCode(q));
    // "state" is the first entry of "problems", so the order in which JudgePort adds them decides
    // what a consumer sees first.
    return {{"card", card.pci},
            {"model", card.model},
            {"letter", p.Letter()},
            {"address", Hex(p.address)},
            {"node", p.tty.empty() ? Json() : Json("/dev/" + p.tty)},
            {"kernel_address", p.kernelPort < 0 ? Json() : Json(Hex(static_cast<std::uint32_t>(p.kernelPort)))},
            {"uart", p.type < 0 ? Json() : Json(UartName(p.type))},
            {"irq", NumberOrNull(p.irq)},
            {"card_irq", card.WantedIrq()},
            {"baud_base", NumberOrNull(p.uartclk < 0 ? -1 : p.uartclk / 16)},
            {"hand_registered", !p.tty.empty() && p.handRegistered},
            {"line_mode", "jumper"},
            {"state", p.Ready() ? "ready" : ProblemCode(p.problems.front())},
            {"problems", problems},
            {"text", StateText(scan, p, clock)}};
}

// Keys keep their names and meanings while the schema number stays; a consumer tells a machine
// without a card ("no-card") from one whose bus could not be read ("failed").
Json ReportJson(const Scan& scan, Clock clock)
{
    Json cards = Json::array();
    for (const Card& card : scan.cards)
        cards.push_back(CardJson(card));
    Json ports = Json::array();
    for (const Port& p : scan.ports)
        ports.push_back(PortJson(scan, p, clock));
    // The error is tested first because a failed scan has an empty card list too and would
    // otherwise pass for "no-card".
    const char* status = !scan.error.empty() ? "failed" : scan.cards.empty() ? "no-card" : "ok";
    return {{"schema", kJsonSchema},
            {"scan", status},
            {"error", TextOrNull(scan.error)},
            {"clock", ClockName(clock)},
            {"baud_base", BaudBase(clock)},
            {"cards", cards},
            {"ports", ports},
            {"notes", Notes(scan, clock)},
            {"ready", scan.AllReady()}};
}

// Compact, but every element of the document's lists (cards, ports, notes) on a line of its
// own, so that a person can read the report and a shell script grep it line by line. Text that
// is not UTF-8 (a driver's or a group's name can be any bytes) comes out as U+FFFD.
std::string OneElementPerLine(const Json& document)
{
    // Indent -1 gives compact output. Line breaks inside strings are escaped, so an element stays
    // on one line whatever text it holds.
    const auto dump = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::string out = "{";
    for (auto it = document.begin(); it != document.end(); ++it) {
        // The key goes through dump as well, which adds the quotes and any escapes.
        out += (it == document.begin() ? "" : ",") + dump(it.key()) + ":";
        // Single values and empty lists stay on the key's own line; only a list with elements is
        // spread out.
        if (!it->is_array() || it->empty()) {
            out += dump(*it);
            continue;
        }
        out += "[";
        // Two ports come out as "ports":[ followed by a line with the first object and a comma,
        // then a line with the second and the closing bracket.
        for (std::size_t i = 0; i < it->size(); ++i)
            out += (i ? ",\n" : "\n") + dump((*it)[i]);
        out += "]";
    }
    return out + "}\n";
}

} // namespace

std::string JsonReport(const Scan& scan, Clock clock)
{
    return OneElementPerLine(ReportJson(scan, clock));
}

bool SerialFixFor(const Scan& scan, const Port& port, Clock clock, SerialFix& fix)
{
    const auto has = [&](Problem q) {
        return std::find(port.problems.begin(), port.problems.end(), q) != port.problems.end();
    };
    const bool wrong = has(Problem::NotRegistered) || has(Problem::OtherAddress) || has(Problem::OtherIrq)
        || has(Problem::ClockMismatch);
    // A registered port is corrected in the slot it already has; one without a slot uses the free
    // one chosen for it.
    const std::string slot = port.tty.empty() ? port.freeSlot : port.tty;
    // False when nothing is wrong that setserial could change, or when there is no slot to name.
    // `fix` is then left as it was.
    if (!wrong || slot.empty())
        return false;
    fix = SerialFix();
    fix.slot = slot;
    fix.port = port.address;
    fix.irq = scan.cards[port.card].WantedIrq();
    fix.baudBase = BaudBase(clock);
    fix.registers = port.tty.empty();
    // By now at least one of the four problems is present, so with the other three ruled out the
    // clock is the one that is wrong.
    fix.clockOnly = !fix.registers && !has(Problem::OtherAddress) && !has(Problem::OtherIrq);
    return true;
}

std::string SetserialLines(const Scan& scan, Clock clock)
{
    std::string out;
    for (const Port& p : scan.ports) {
        SerialFix fix;
        if (!SerialFixFor(scan, p, clock, fix))
            continue;
        // The full set of values is written even if just one is wrong, so a line does not depend
        // on what the slot holds now.
        out += "setserial /dev/" + fix.slot + " port " + Hex(fix.port) + " irq " + std::to_string(fix.irq)
            + " uart 16550A baud_base " + std::to_string(fix.baudBase) + "\n";
    }
    return out;
}

std::string UdevInstallCommands(const std::string& savedFile)
{
    // The order matters: udev must have reloaded its rules before the trigger replays the add
    // event for ttys that already exist. UdevRules splits this text at its newlines, so the last
    // command must end in one too.
    return "sudo install -m 0644 " + savedFile + " /etc/udev/rules.d/" + kUdevRulesName + "\n"
        + "sudo udevadm control --reload-rules\n" + "sudo udevadm trigger --subsystem-match=tty --action=add\n";
}

std::string UdevRules(const Scan& scan)
{
    std::string out =
        "# Names for the ports of the OCTA cards in this machine that survive renumbering:\n"
        "# /dev/serial/octa/pci-<card's PCI address>-COM-<letter>. ModemManager is told to leave\n"
        "# them alone (ID_MM_DEVICE_IGNORE): probing for a modem, it would hold a port open.\n"
        "# Install (as root):\n";
    std::string commands = UdevInstallCommands(kUdevRulesName);
    std::size_t start = 0;
    while (start < commands.size()) {
        std::size_t nl = commands.find('\n', start);
        // Prefixed with # so that the commands are comments in the rules file, there to be copied
        // and not read as rules.
        out += "#   " + commands.substr(start, nl - start) + "\n";
        start = nl + 1;
    }
    return out + UdevRuleLines(scan);
}

std::string UdevRuleLines(const Scan& scan)
{
    // A rule goes by the port's I/O address, not its ttyS number, which is why the link survives
    // renumbering. Ports without a slot get a rule too; it takes effect once a tty with that
    // address appears.
    std::string out;
    for (const Port& p : scan.ports) {
        const Card& card = scan.cards[p.card];
        // The kernel writes the port attribute in hex without leading zeros: matched exactly as it
        // stands.
        out += "SUBSYSTEM==\"tty\", KERNEL==\"ttyS[0-9]*\", ATTR{port}==\"0x" + IntToHex(p.address, 0)
            + "\", SYMLINK+=\"serial/octa/pci-" + card.pci + "-" + p.Letter() + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
    }
    return out;
}

std::string NoCardText(const Options& options)
{
    // Names the folder that was searched, so that a different sysfs root shows up in the message.
    return "no card of the family on this PCI bus (vendor " + IntToHex(kVendorID, 4) + ", devices " + DeviceIdsText()
        + " under " + options.sysfsRoot + "/bus/pci/devices)";
}

} // namespace cardlib
