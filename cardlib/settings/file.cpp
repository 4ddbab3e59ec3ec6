// The settings file: read by a root service and by the udev helper at every port's add, so
// it is read strictly. A line that is not exactly one of the forms the writer makes refuses
// the whole file: a guess at what a damaged file meant could reprogram the wrong port.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "settings.h"
#include "sysutils.h"

namespace cardlib {

namespace {

// Larger than any file the writer makes for a machine full of cards.
constexpr std::size_t kSettingsLimit = 64 * 1024;

// Splits at each single space and keeps empty words: "a  b" gives "a", "" and "b", and a trailing
// space gives a last empty word. That is how stray spaces get a line refused, as an empty word
// matches no keyword, number or address in ParseLine. Even an empty line gives one word, so w[0]
// exists. The views point into `line` and must not outlive its text.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos)
            space = line.size();
        words.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return words;
}

// Decimal without sign or leading zeros, at most `max`.
bool Number(std::string_view text, long max, long& value)
{
    // Ten digits at most, so v cannot overflow a 64-bit long before it is compared with `max`. "0"
    // passes, "00" and "07" do not: each value has one spelling. `value` is set only on success.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    value = v;
    return true;
}

// "0x" and upper-case hex digits without leading zeros, as the kernel writes a port.
bool HexNumber(std::string_view text, long& value)
{
    // At most eight digits after "0x", so the largest value is 0xFFFFFFFF. The leading-zero test
    // starts at four characters, so "0x0" passes and "0x03F8" is refused.
    if (text.size() < 3 || text.size() > 10 || text.substr(0, 2) != "0x" || (text.size() > 3 && text[2] == '0'))
        return false;
    long v = 0;
    for (char c : text.substr(2)) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return false;
        // "0x3F8" runs 3, then 3 * 16 + 15 = 63, then 63 * 16 + 8 = 1016.
        v = v * 16 + d;
    }
    value = v;
    return true;
}

// A PCI address as sysfs names a function: "0000:03:00.0" (lower-case hex, a longer domain
// on some machines).
bool PciAddress(std::string_view text)
{
    if (text.size() < 12 || text.size() > 16)
        return false;
    // The tail ":bb:dd.f" is always 8 characters, so what is left, 4 to 8 characters, is the
    // domain. For "0000:03:00.0" that is 12 - 8 = 4.
    const std::size_t domain = text.size() - 8;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Wraps round to a huge value while i < domain, which does no harm: the first branch below
        // takes those positions without looking at k.
        const std::size_t k = i - domain; // position in "bb:dd.f" after the domain's ':'
        bool ok;
        if (i < domain)
            ok = hex(text[i]);
        else if (k == 0 || k == 3)
            ok = text[i] == ':';
        else if (k == 6)
            ok = text[i] == '.';
        else if (k == 7)
            ok = text[i] >= '0' && text[i] <= '7';
        else
            ok = hex(text[i]);
        if (!ok)
            return false;
    }
    return true;
}

bool Letter(std::string_view text, int& index)
{
    if (text.size() != 5 || text.substr(0, 4) != "COM-" || text[4] < 'A' || text[4] > 'H')
        return false;
    // "COM-A" is 0 and "COM-H" is 7; LetterText turns the index back.
    index = text[4] - 'A';
    return true;
}

// "ttyS" and 1..4 digits without leading zeros.
bool Slot(std::string_view text)
{
    long n = 0;
    // Only the shape matters here: the number read into n is dropped and the caller keeps the
    // text.
    return text.size() > 4 && text.size() <= 8 && text.substr(0, 4) == "ttyS" && Number(text.substr(4), 9999, n);
}

std::string LetterText(int index)
{
    return std::string("COM-") + static_cast<char>('A' + index);
}

std::string HexText(long value)
{
    // Must give the form HexNumber accepts, upper-case digits with no padding, or the next read
    // would refuse the whole file.
    return "0x" + IntToHex(static_cast<unsigned long>(value), 0);
}

// What makes a record unique and sets its place in the file. The kind is part of it, so one port
// can have a serial and an rx-trigger record side by side; the slot name is not, so the same port
// and kind under another ttyS is still a duplicate. The tuple holds references into r, which must
// outlive it.
auto Key(const BeforeRecord& r)
{
    return std::tie(r.pci, r.index, r.kind);
}

// Reads one line's words into s. Refusals use the comma operator: they set `why` and return false.
// s is the caller's scratch copy, so what earlier lines put there does not matter after a refusal.
bool ParseLine(const std::vector<std::string_view>& w, Settings& s, bool& haveClock, std::string& why)
{
    const std::string_view keyword = w[0];
    if (keyword == "clock") {
        if (w.size() != 2 || (w[1] != "1X" && w[1] != "8X"))
            return why = "clock takes 1X or 8X", false;
        if (haveClock)
            return why = "a second clock", false;
        ParseClock(w[1], s.clock);
        haveClock = true;
        return true;
    }
    if (keyword == "nr-uarts") {
        long n = 0;
        // Zero is refused because s.nrUarts == 0 stands for "no such line yet" in the check below
        // and for "leave the line out" in SettingsText.
        if (w.size() != 2 || !Number(w[1], 4096, n) || n < 1)
            return why = "nr-uarts takes a slot count", false;
        if (s.nrUarts != 0)
            return why = "a second nr-uarts", false;
        s.nrUarts = static_cast<int>(n);
        return true;
    }
    if (keyword == "rx-trigger") {
        FifoChoice choice;
        long bytes = 0;
        if (w.size() != 4 || !PciAddress(w[1]) || !Letter(w[2], choice.index) || !Number(w[3], 255, bytes) || bytes < 1)
            return why = "rx-trigger takes a PCI address, a letter and a level", false;
        choice.pci = std::string(w[1]);
        choice.bytes = static_cast<int>(bytes);
        // The level is not compared: two lines for one port are refused even when they agree.
        for (const FifoChoice& f : s.fifo)
            if (f.pci == choice.pci && f.index == choice.index)
                return why = "a second rx-trigger for " + choice.pci + " " + LetterText(choice.index), false;
        s.fifo.push_back(choice);
        return true;
    }
    if (keyword == "before") {
        BeforeRecord r;
        if (w.size() < 5 || !PciAddress(w[1]) || !Letter(w[2], r.index) || !Slot(w[3]))
            return why = "before takes a PCI address, a letter and a slot", false;
        r.pci = std::string(w[1]);
        r.tty = std::string(w[3]);
        if (w[4] == "serial") {
            r.kind = BeforeRecord::Kind::Serial;
            // Thirteen words: five up to "serial", then four name and value pairs in fixed order.
            // The count is tested first, so the indexes up to w[12] exist when they are read.
            if (w.size() != 13 || w[5] != "type" || !Number(w[6], 255, r.type) || w[7] != "port"
                || !HexNumber(w[8], r.port) || w[9] != "irq" || !Number(w[10], 1000000, r.irq) || w[11] != "baud_base"
                || !Number(w[12], 100000000, r.baudBase))
                return why = "before ... serial takes type, port, irq and baud_base", false;
        } else if (w[4] == "rx-trigger") {
            r.kind = BeforeRecord::Kind::RxTrigger;
            if (w.size() != 6 || !Number(w[5], 255, r.rxTrigger) || r.rxTrigger < 1)
                return why = "before ... rx-trigger takes a level", false;
        } else {
            return why = "before takes serial or rx-trigger", false;
        }
        for (const BeforeRecord& b : s.before)
            if (Key(b) == Key(r))
                return why = "a second record of " + r.pci + " " + LetterText(r.index) + " before", false;
        s.before.push_back(r);
        return true;
    }
    why = "unknown line";
    return false;
}

} // namespace

bool operator==(const FifoChoice& a, const FifoChoice& b)
{
    return a.pci == b.pci && a.index == b.index && a.bytes == b.bytes;
}

// The lists are compared in order, so equal contents in another order count as different.
// ParseSettings sorts its lists; settings built elsewhere need the same order before they are
// compared.
bool operator==(const Settings& a, const Settings& b)
{
    return a.clock == b.clock && a.nrUarts == b.nrUarts && a.fifo == b.fifo && a.before == b.before;
}

// Builds the result in a local and moves it out at the very end, so on failure `settings` keeps
// what it held and only `error` is set. An empty text passes the line-end check but is refused for
// want of a clock line.
bool ParseSettings(std::string_view text, Settings& settings, std::string& error)
{
    if (text.size() > kSettingsLimit) {
        error = "larger than " + std::to_string(kSettingsLimit) + " bytes";
        return false;
    }
    // Besides catching a file cut short, this guarantees that the find in the loop below succeeds.
    // Without it a last line with no '\n' would give npos, start would wrap to 0 and the loop
    // would begin again.
    if (!text.empty() && text.back() != '\n') {
        error = "the last line has no end";
        return false;
    }
    Settings s;
    bool haveClock = false;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line[0] == '#') {
            // A comment may say anything printable, but no control character: the file stays text.
            if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
                error = "line " + std::to_string(number) + ": a control character";
                return false;
            }
            continue;
        }
        std::string why;
        // The empty line is tested first to get its own message; otherwise ParseLine would call it
        // an unknown line.
        if (line.empty() || !ParseLine(Words(line), s, haveClock, why)) {
            error = "line " + std::to_string(number) + ": " + (line.empty() ? std::string("an empty line") : why);
            return false;
        }
    }
    if (!haveClock) {
        error = "no clock line";
        return false;
    }
    // The same order as in SettingsText, so settings read back from a written file compare equal
    // to a sorted original.
    auto fifoOrder = [](const FifoChoice& a, const FifoChoice& b) {
        return std::tie(a.pci, a.index) < std::tie(b.pci, b.index);
    };
    std::sort(s.fifo.begin(), s.fifo.end(), fifoOrder);
    std::sort(s.before.begin(), s.before.end(),
              [](const BeforeRecord& a, const BeforeRecord& b) { return Key(a) < Key(b); });
    settings = std::move(s);
    return true;
}

// The inverse of ParseSettings. It sorts copies, so the same settings give the same text whatever
// order the caller's lists are in. Values are not checked here: one outside the reader's ranges,
// such as a type of -1, would make a file that ParseSettings refuses.
std::string SettingsText(const Settings& settings)
{
    std::string out =
        "# The serial-port settings octa-setup keeps for the OCTA cards of this machine: written\n"
        "# by its settings service, applied by octa-setup-port whenever the kernel adds a port,\n"
        "# removed by slotscan --revert. Not for editing: a line it does not expect refuses it whole.\n";
    out += std::string("clock ") + ClockName(settings.clock) + "\n";
    if (settings.nrUarts > 0)
        out += "nr-uarts " + std::to_string(settings.nrUarts) + "\n";
    std::vector<FifoChoice> fifo = settings.fifo;
    std::sort(fifo.begin(), fifo.end(), [](const FifoChoice& a, const FifoChoice& b) {
        return std::tie(a.pci, a.index) < std::tie(b.pci, b.index);
    });
    for (const FifoChoice& f : fifo)
        out += "rx-trigger " + f.pci + " " + LetterText(f.index) + " " + std::to_string(f.bytes) + "\n";
    std::vector<BeforeRecord> before = settings.before;
    std::sort(before.begin(), before.end(),
              [](const BeforeRecord& a, const BeforeRecord& b) { return Key(a) < Key(b); });
    for (const BeforeRecord& r : before) {
        // Word order and spacing must match ParseLine word for word, with single spaces and none
        // at the end.
        out += "before " + r.pci + " " + LetterText(r.index) + " " + r.tty;
        if (r.kind == BeforeRecord::Kind::Serial)
            out += " serial type " + std::to_string(r.type) + " port " + HexText(r.port) + " irq "
                + std::to_string(r.irq) + " baud_base " + std::to_string(r.baudBase) + "\n";
        else
            out += " rx-trigger " + std::to_string(r.rxTrigger) + "\n";
    }
    return out;
}

std::string UdevRulesFileText(const Scan& scan)
{
    return "# Names for the ports of the OCTA cards in this machine that survive renumbering:\n"
           "# /dev/serial/octa/pci-<card's PCI address>-COM-<letter>; ModemManager is told to leave\n"
           "# them alone (ID_MM_DEVICE_IGNORE). Written by octa-setup's settings service; removed by\n"
           "# slotscan --revert.\n"
        + UdevRuleLines(scan);
}

std::string GrubDropInText(int nrUarts)
{
    // The fragment is shell text: the old value of GRUB_CMDLINE_LINUX is repeated inside the
    // quotes, so options set before it stay. With 32 slots the line ends in 8250.nr_uarts=32 and
    // the closing quote.
    return "# Written by octa-setup's settings service: enough ttyS slots for every port of the OCTA\n"
           "# cards. Removed by slotscan --revert.\n"
           "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX 8250.nr_uarts="
        + std::to_string(nrUarts) + "\"\n";
}

} // namespace cardlib
