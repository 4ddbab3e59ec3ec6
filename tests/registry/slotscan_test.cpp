// slotscan: scanning a fake sysfs tree and lspci dumps into the registry file.

#include "pciscan.h"

#include "registry.h"
#include "tempregistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 64..256 bytes that tell functions apart: every byte carries the function's tag.
Bytes Config(std::uint8_t tag, std::size_t size = 64)
{
    // Byte i is the tag xor i, so Config(0xB0) starts b0, b1, b2. Two different tags give
    // different bytes at every offset, which makes a mixed-up or shifted record show in a
    // comparison.
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(tag ^ i);
    return b;
}

// Makes the parent folders first, so a test can name a deep path straight away. Binary mode keeps
// CRLF and UTF-16 bytes as they are given.
void Write(const fs::path& p, std::string_view text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Write(const fs::path& p, const Bytes& b)
{
    Write(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `lspci -x` style dump lines of `bytes`.
std::string Dump(const Bytes& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A row starts at each multiple of 16 with its offset in hex: i = 48 gives "30:".
        if (i % 16 == 0) {
            if (i >= 256)
                s += kDigits[(i >> 8) & 0xF];
            s += kDigits[(i >> 4) & 0xF];
            s += "0:";
        }
        s += ' ';
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 0xF];
        // The second condition ends a last row of fewer than 16 bytes. When the size is a multiple
        // of 16 both hold for the last byte, and still one line break is written.
        if (i % 16 == 15 || i + 1 == bytes.size())
            s += '\n';
    }
    return s;
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Calls the tool's entry point inside the test process, so it sees the environment the test has
// set, SETUP_REGISTRY included. The argument list is taken by value because the program name goes
// in front; argv points into those strings, so they must not change until Run returns.
Result RunTool(std::vector<std::string> args)
{
    args.insert(args.begin(), "slotscan");
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int status = slotscan::Run(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

// The two values as the program reads them.
struct Stored {
    DWORD count = 0;
    Bytes config;
};

// Reads the two values through the registry calls instead of parsing the file, so a test checks
// what a reader of the registry gets. It points SETUP_REGISTRY at the file and leaves it so: a
// later run in the same test without --registry sees that setting.
Stored ReadBack(const fs::path& registry)
{
    ::setenv("SETUP_REGISTRY", registry.c_str(), 1);
    Stored s;
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, cardlib::kRegistryKey, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = sizeof s.count;
    EXPECT_EQ(RegQueryValueExA(key, "NumDevices", nullptr, &type, reinterpret_cast<BYTE*>(&s.count), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // The first query passes no buffer and gets the value's length back in size; the second fills
    // a buffer of just that length.
    size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "PCICommonConfig", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    s.config.resize(size);
    EXPECT_EQ(RegQueryValueExA(key, "PCICommonConfig", nullptr, &type, s.config.data(), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    return s;
}

// Joins records in the order given, which is the order the stored value must have.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The tests keep their files under the base class's FDir. The name given here is the one
// ExitStatusAndMessages looks for to see that no run wrote a registry file there.
class Slotscan : public TempRegistryTest {
protected:
    Slotscan() : TempRegistryTest("default.reg") {}
};

TEST_F(Slotscan, ScansSysfsIntoTheRegistryKeepingTheRestOfTheFile)
{
    const fs::path devices = FDir / "sys" / "bus" / "pci" / "devices";
    // Just the first 64 of these 256 bytes belong in the registry: the expected value below uses
    // Config(0xA0) at its default size. This function is also written before 00:1f.3 although it
    // must be stored after it.
    Write(devices / "0000:02:00.0" / "config", Config(0xA0, 256)); // root reads 256 bytes
    Write(devices / "0000:00:1f.3" / "config", Config(0xB0));
    Write(devices / "0000:00:02.0" / "config", Config(0xC0, 20)); // short: skipped
    fs::create_directories(devices / "0000:00:03.0");             // no config: skipped
    fs::create_directories(devices / "not-a-device");

    const fs::path registry = FDir / "registry.reg";
    // The key already holds an old NumDevices and an unrelated "Extra", with a comment and another
    // key before it. This shows that a scan replaces its own values and keeps the rest.
    const std::string before =
        "REGEDIT4\r\n\r\n; site settings\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"Keep\"=\"me\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n\"NumDevices\"=dword:00000009\r\n"
        "\"Extra\"=dword:00000001\r\n";
    Write(registry, before);

    Result r = RunTool({"--sysfs-root", (FDir / "sys").string(), "--registry", registry.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A skipped function does not fail the run, but its config path must be named, both for the
    // short file and for the one that is absent.
    EXPECT_NE(r.err.find((devices / "0000:00:02.0" / "config").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find((devices / "0000:00:03.0" / "config").string()), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("2 PCI functions"), std::string::npos) << r.out;

    Stored s = ReadBack(registry);
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.config, Concat({Config(0xB0), Config(0xA0)})) << "00:1f.3 before 02:00.0";

    const std::string after = ReadText(registry);
    // Everything up to the old NumDevices line must come back byte for byte, the comment and the
    // CRLF line ends included.
    const std::string kept = before.substr(0, before.find("\"NumDevices\""));
    EXPECT_EQ(after.substr(0, kept.size()), kept);
    // NumDevices changes in place from 9 to 2, "Extra" stays after it, and the value the file did
    // not have goes behind them. The hex data starts with Config(0xB0): 0xB0 xor 0, then 0xB0 xor
    // 1.
    const std::string values =
        "\"NumDevices\"=dword:00000002\r\n\"Extra\"=dword:00000001\r\n\"PCICommonConfig\"=hex:b0,b1,";
    EXPECT_EQ(after.substr(kept.size(), values.size()), values) << after;
    // Lists the folder to catch anything the tool leaves beside the registry file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FDir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.reg", "sys"})) << "no temporary file left";
}

TEST_F(Slotscan, ReadsLspciDumps)
{
    // Out of order, with a domain, -xxx and -v detail lines mixed in, CRLF line ends, and one
    // function whose dump stops after 32 bytes.
    const Bytes host = Config(0x10);
    const Bytes audio = Config(0x20, 256);
    const Bytes vga = Config(0x30, 32);
    const Bytes bridge = Config(0x40);
    // The listing order is 1f.3, 00.0, 01:00.0, 1c.0. The expected record order is 00.0, 1c.0,
    // 1f.3: sorted by address, with the 32-byte function left out and the 256-byte one trimmed to
    // 64.
    std::string text = "00:1f.3 Audio device: Intel Corporation Device 1234 (rev 10)\n"
                       "\tSubsystem: Lenovo Device 5678\n"
                       "\tFlags: bus master, fast devsel, latency 64, IRQ 16\n"
                       + Dump(audio) + "\n"
                       "00:00.0 Host bridge: Intel Corporation Device 3e0f (rev 08)\n" + Dump(host) + "\n"
                       "01:00.0 VGA compatible controller: Some Vendor\n" + Dump(vga) + "\n"
                       "0000:00:1c.0 PCI bridge: Intel Corporation Device a33c (rev f0)\r\n";
    std::string bridgeDump = Dump(bridge);
    // The replacement puts its line break at at + 2, so the search goes on at at + 3. Starting any
    // earlier would find the same line break again and never end.
    for (std::size_t at = bridgeDump.find('\n'); at != std::string::npos; at = bridgeDump.find('\n', at + 3))
        bridgeDump.replace(at, 1, " \r\n");
    text += bridgeDump + "\r\n"; // lspci's blank line: the last dump is shorter than the first, and whole
    const fs::path dump = FDir / "lspci.txt";
    Write(dump, text);

    // No --registry: SETUP_REGISTRY names it, in folders that do not exist yet.
    const fs::path registry = FDir / "var" / "lib" / "setup" / "registry.reg";
    ::setenv("SETUP_REGISTRY", registry.c_str(), 1);
    Result r = RunTool({"--lspci", dump.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The function left out must be told with both the dump's path and its address, while the run
    // still succeeds.
    EXPECT_NE(r.err.find(dump.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("01:00.0"), std::string::npos) << r.err;

    Stored s = ReadBack(registry);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.config, Concat({host, bridge, Bytes(audio.begin(), audio.begin() + 64)}));
}

// An export in another encoding keeps it, and every byte of the other keys.
TEST_F(Slotscan, KeepsTheRegistryFilesOwnEncoding)
{
    const fs::path dump = FDir / "lspci.txt";
    Write(dump, "00:00.0 Host bridge: X\n" + Dump(Config(7)));
    // This text has no key of the tool's own, so the scan has to append a whole new section. The
    // characters outside ASCII would be damaged by a pass through a narrower encoding.
    const std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\\u4e2d\u6587]\r\n\"\u0418\u043c\u044f\"=\"\u20ac \U0001F600\"\r\n";
    // The byte order mark FF FE announces UTF-16LE, so each unit follows low byte first: U+20AC
    // becomes ac 20. The emoji is already two surrogate units in the string and needs no special
    // case.
    std::string before = "\xff\xfe";
    for (char16_t c : text) {
        before += static_cast<char>(c & 0xFF);
        before += static_cast<char>(c >> 8);
    }
    const fs::path registry = FDir / "export.reg";
    Write(registry, before);
    Result r = RunTool({"--lspci", dump.string(), "--registry", registry.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = ReadText(registry);
    ASSERT_EQ(after.substr(0, before.size()), before);
    std::string added = after.substr(before.size());
    std::string ascii;
    // Takes the appended part apart in pairs. What the tool adds is plain ASCII, so a high byte
    // other than zero means it was written in another encoding or out of step.
    for (std::size_t i = 0; i + 1 < added.size(); i += 2) {
        ASSERT_EQ(added[i + 1], '\0') << "UTF-16LE";
        ascii += added[i];
    }
    const std::string start =
        "\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
        "\"NumDevices\"=dword:00000001\r\n\"PCICommonConfig\"=hex:";
    EXPECT_EQ(ascii.substr(0, start.size()), start);
    Stored s = ReadBack(registry);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.config, Config(7));
}

// Builds two addresses more than the cap, in descending order, plus one duplicate. Sorting,
// dropping the duplicate and capping must leave exactly the lowest kMaxRecords addresses.
TEST(SlotscanRecords, SortsDropsDuplicatesAndCaps)
{
    std::vector<slotscan::PciFunction> records;
    for (std::uint32_t i = 0; i < cardlib::kMaxRecords + 2; ++i) {
        slotscan::PciFunction f;
        // The address counts down to 0 as i goes up and is split as domain, 8 bits of bus, 5 of
        // device, 3 of function. For example 0xFB is bus 0, device 0x1f, function 3, that is
        // 00:1f.3.
        f.domain = (cardlib::kMaxRecords + 1 - i) >> 16;
        f.bus = ((cardlib::kMaxRecords + 1 - i) >> 8) & 0xFF;
        f.device = ((cardlib::kMaxRecords + 1 - i) >> 3) & 0x1F;
        f.function = (cardlib::kMaxRecords + 1 - i) & 7;
        f.config[0] = static_cast<std::uint8_t>(i);
        records.push_back(f);
    }
    slotscan::PciFunction twin = records.back(); // 0000:00:00.0 again, listed later
    twin.config[0] = 0xEE;
    records.push_back(twin);

    std::ostringstream err;
    slotscan::SortRecords(records, err);
    ASSERT_EQ(records.size(), cardlib::kMaxRecords);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& f = records[i];
        // Packing the fields again must give the index itself. That proves the order, the absence
        // of gaps and duplicates, and that the cap took the highest addresses, all at once.
        ASSERT_EQ((f.domain << 16) | (f.bus << 8) | (f.device << 3) | f.function, i);
    }
    EXPECT_NE(records[0].config[0], 0xEE) << "the first listing wins";
    EXPECT_NE(err.str().find("0000:00:00.0"), std::string::npos);
    EXPECT_NE(err.str().find("65536"), std::string::npos);
}

// The table fixes the exit statuses: 0 for help and version, 1 for a wrong command line, 2 when
// the scan's source gives nothing usable, 3 when the registry file cannot be read or written.
// Scripts may depend on these, so a change here is a change of the interface.
TEST_F(Slotscan, ExitStatusAndMessages)
{
    const fs::path good = FDir / "good.txt";
    Write(good, "00:00.0 Host bridge: X\n" + Dump(Config(1)));
    const fs::path noDumps = FDir / "plain.txt";
    Write(noDumps, "00:00.0 Host bridge: X\n00:02.0 VGA compatible controller: Y\n");
    const fs::path broken = FDir / "broken.reg";
    Write(broken, "this is not a registry file\n");
    const fs::path aFile = FDir / "afile";
    Write(aFile, "x");
    const std::string missing = (FDir / "missing.txt").string();
    const std::string noRoot = (FDir / "nosys").string();
    const fs::path emptySys = FDir / "emptysys";
    fs::create_directories(emptySys / "bus" / "pci" / "devices");
    const fs::path cut = FDir / "cut.txt";
    const std::string dump = Dump(Config(1));
    Write(cut, "00:00.0 Host bridge: X\n" + dump.substr(0, dump.rfind("30:")) + "30: 30 31 3\n");
    // The parent of this path is a regular file, so no folder can be made there and the write has
    // to fail.
    const std::string underFile = (aFile / "registry.reg").string();

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string mentions; // in the message
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: slotscan"},
        {{"-h"}, 0, "--registry FILE"},
        {{"--bogus"}, 1, "--bogus"},
        {{"stray"}, 1, "stray"},
        {{"--lspci"}, 1, "--lspci"},
        {{"--registry="}, 1, "--registry"},
        {{"--lspci", good.string(), "--sysfs-root", noRoot}, 1, "--sysfs-root"},
        {{"--lspci", good.string(), "--lspci", good.string()}, 1, "twice"},
        {{"--lspci", missing}, 2, missing},
        {{"--lspci", noDumps.string()}, 2, noDumps.string()},
        {{"--sysfs-root", noRoot}, 2, noRoot},
        {{"--sysfs-root", emptySys.string()}, 2, "an empty scan would hide every card"},
        {{"--lspci", cut.string()},
         2,
         cut.string() + ":5: the dump ends inside function 0000:00:00.0 (last dump line '30: 30 31 3')"},
        {{"--version"}, 0, std::string("slotscan (setup) ") + SETUP_VERSION + "\n"},
        {{"--registry", "--registry", "x"}, 1, "--registry needs a value, not the option '--registry'"},
        {{"--lspci", good.string(), "--registry", "-x.reg"}, 1, "write --registry=-x.reg"},
        {{"--lspci", good.string(), "--registry", broken.string()}, 3, broken.string()},
        {{"--lspci=" + good.string(), "--registry=" + underFile}, 3, underFile},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        Result r = RunTool(c.args);
        EXPECT_EQ(r.status, c.status);
        // Help and version go to standard output, errors to standard error. The message is looked
        // for in the stream that belongs to the status.
        const std::string& message = c.status == 0 ? r.out : r.err;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
        // The cut dump has three whole rows, 48 bytes. The general note about a short function
        // must not appear for it.
        EXPECT_EQ(r.err.find("only 48 of"), std::string::npos) << "the damaged line is named instead";
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
    // A file that cannot be parsed is left as it was, not overwritten with a fresh one.
    EXPECT_EQ(ReadText(broken), "this is not a registry file\n");
    EXPECT_FALSE(fs::exists(FDir / "default.reg"));
}

// A dump cut short must not replace the stored scan with the functions before the cut: the
// text must end after a whole dump. Every prefix of a three-function -xxx dump is tried.
TEST(SlotscanLspci, ATextCutInsideAFunctionIsAnError)
{
    const std::string head[] = {"00:00.0 Host bridge: X\n",
                                "00:02.0 VGA compatible controller: Y\n\tFlags: bus master\n",
                                "0000:01:00.0 Serial controller: Z\n"};
    std::string text;
    std::size_t firstDump = 0;
    // Each accepted length is entered with the number of functions that must come out. Lengths not
    // listed here have to be refused once the first dump has begun.
    std::vector<std::pair<std::size_t, std::size_t>> ends; // prefix length accepted -> functions complete
    for (int f = 0; f < 3; ++f) {
        text += head[f];
        if (f == 0)
            firstDump = text.size();
        const std::string dump = Dump(Config(static_cast<std::uint8_t>(0x40 * f), 256));
        // A lone first function cut after 64 or 128 bytes cannot be told from a -x dump (or a
        // CardBus bridge's); once one function had 256 bytes, the others must have them too.
        std::size_t nl = std::string::npos;
        // nl starts as npos, and npos + 1 wraps to 0, so the first search begins at the start of
        // the dump. Afterwards nl is the index of the line break that ends row number line.
        for (std::size_t line = 0; line < 16; ++line) {
            nl = dump.find('\n', nl + 1);
            if (line == 15 || (f == 0 && (line == 3 || line == 7))) {
                // A whole dump counts with or without its last line break, hence two lengths. A
                // row is 52 characters: 3 for the offset, 16 times 3 for the bytes, and the line
                // break. The first heading has 23, so a cut after four rows is accepted at 23 +
                // 207 = 230 and at 231.
                ends.push_back({text.size() + nl, f + 1});
                ends.push_back({text.size() + nl + 1, f + 1});
            }
        }
        text += dump + "\n";
        // The blank line after the dump is a third accepted end.
        ends.push_back({text.size(), f + 1});
    }
    for (std::size_t len = 0; len <= text.size(); ++len) {
        std::vector<slotscan::PciFunction> records;
        std::ostringstream err;
        const bool ok = slotscan::ParseLspci(std::string_view(text).substr(0, len), "d.txt", records, err);
        const std::string message = err.str();
        auto end = std::find_if(ends.begin(), ends.end(), [&](const auto& e) { return e.first == len; });
        SCOPED_TRACE("cut after " + std::to_string(len) + " bytes: ..."
                     + text.substr(len > 30 ? len - 30 : 0, std::min<std::size_t>(len, 30)));
        if (len < firstDump + 3) {
            // No dump line yet ("00:" starts one): the caller says that nothing was found.
            EXPECT_TRUE(ok) << err.str();
            EXPECT_TRUE(records.empty());
        } else if (end != ends.end()) {
            EXPECT_TRUE(ok) << err.str();
            EXPECT_EQ(records.size(), end->second);
        } else {
            // This branch also takes cuts inside a later heading, or after it with no dump yet: a
            // function that is announced must be complete. The error has to be one line that names
            // the file.
            EXPECT_FALSE(ok);
            EXPECT_NE(message.find("d.txt:"), std::string::npos) << message;
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        }
    }
}

// Copies of lspci's output through mail, terminals and editors change its blanks: the bytes
// are the same.
TEST(SlotscanLspci, ReadsAnySpacingAndIndentation)
{
    const Bytes a = Config(0x11), b = Config(0x22, 256);
    const std::string canonical = "00:1f.3 Audio device: X\n" + Dump(a) + "\n00:02.0 VGA: Y\n" + Dump(b) + "\n";
    // Applies a change to each line without its line break and puts the break back afterwards, so
    // a change can add blanks or a CR at the line's end.
    auto each = [](std::string text, const std::function<std::string(const std::string&)>& change) {
        std::string out, line;
        std::istringstream in(text);
        while (std::getline(in, line))
            out += change(line) + "\n";
        return out;
    };
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        // The search goes on behind the inserted text. Otherwise turning one blank into two would
        // find its own result again and never end.
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
        return s;
    };
    // The changes also hit the headings, not just the dump rows, as a real copy would. The last
    // variant drops two characters: the blank line and the line break of the final row.
    const std::pair<const char*, std::string> variants[] = {
        {"two spaces between bytes", replaceAll(canonical, " ", "  ")},
        {"leading blanks", each(canonical, [](const std::string& l) { return l.empty() ? l : "  " + l; })},
        {"tabs", each(canonical, [](const std::string& l) { return "\t" + l; })},
        {"no blank after the offset, tabs between bytes",
         each(canonical, [&](const std::string& l) { return replaceAll(replaceAll(l, ": ", ":"), " ", "\t"); })},
        {"CRLF and trailing blanks", each(canonical, [](const std::string& l) { return l + " \t\r"; })},
        {"no final line break", canonical.substr(0, canonical.size() - 2)},
    };
    // The unchanged text gives the reference, and each variant must give the same records with no
    // message at all.
    std::vector<slotscan::PciFunction> expected;
    std::ostringstream none;
    ASSERT_TRUE(slotscan::ParseLspci(canonical, "d.txt", expected, none));
    ASSERT_EQ(expected.size(), 2u);
    for (const auto& [what, text] : variants) {
        SCOPED_TRACE(what);
        std::vector<slotscan::PciFunction> records;
        std::ostringstream err;
        EXPECT_TRUE(slotscan::ParseLspci(text, "d.txt", records, err)) << err.str();
        EXPECT_EQ(err.str(), "");
        ASSERT_EQ(records.size(), 2u) << text;
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(records[i].config, expected[i].config);
    }
}

// One function listed over and over, or many without their bytes: one line each, with a count.
TEST_F(Slotscan, RepeatsAndSkippedFunctionsAreToldInOneLineEach)
{
    std::string text;
    // 3000 rounds of two functions are 6000 listings, of which 2 are kept, so the message must
    // count 5998 repeats.
    for (int i = 0; i < 3000; ++i)
        text += "00:00.0 Host bridge: X\n" + Dump(Config(1)) + "\n00:02.0 VGA: Y\n" + Dump(Config(2)) + "\n";
    // The 500 headings cover just ten addresses, 00:10.0 to 00:19.0. The note names one and counts
    // 499 more, so it counts listings, not different addresses.
    for (int i = 0; i < 500; ++i)
        text += "00:1" + std::to_string(i % 10) + ".0 Bridge: no dump\n";
    text += "00:03.0 Last: Z\n" + Dump(Config(3)) + "\n";
    const fs::path dump = FDir / "repeats.txt";
    Write(dump, text);
    Result r = RunTool({"--lspci", dump.string(), "--registry", FRegistry.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line for the repeats and one for the short functions, however many there are.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_NE(r.err.find("2 functions are listed more than once (0000:00:00.0 first), 5998 repeats dropped"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("and 499 more functions dumped short"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBack(FRegistry).count, 3u);
}

// A cut dump leaves the stored scan as it was.
TEST_F(Slotscan, ACutDumpLeavesTheFileAlone)
{
    const std::string before =
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
        "\"NumDevices\"=dword:00000002\r\n";
    Write(FRegistry, before);
    const std::string full =
        "00:00.0 Host bridge: X\n" + Dump(Config(1)) + "\n00:02.0 VGA: Y\n" + Dump(Config(2)) + "\n";
    const fs::path dump = FDir / "cut.txt";
    // The 20 characters removed are the blank line, the last line break and six bytes of three
    // characters each. The second function is left with 58 of its 64 bytes, cut cleanly between
    // two bytes, so no half byte gives the damage away.
    Write(dump, full.substr(0, full.size() - 20));
    Result r = RunTool({"--lspci", dump.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the dump ends inside function 0000:00:02.0"), std::string::npos) << r.err;
    // The first function was whole, yet nothing of it may be stored: one cut function refuses the
    // entire text.
    EXPECT_EQ(ReadText(FRegistry), before);
}

// A later deletion in the file does not undo the scan: an import of the file, and setup, see
// the new values.
TEST_F(Slotscan, TheScanIsTheLastWordInTheFile)
{
    // The file sets the count, deletes the other value, then deletes the whole key. Values written
    // into the first section would be undone by the last line when the file is read from top to
    // bottom.
    const std::string before =
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
        "\"NumDevices\"=dword:00000009\r\n\"PCICommonConfig\"=-\r\n\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n";
    Write(FRegistry, before);
    const fs::path dump = FDir / "lspci.txt";
    Write(dump, "00:00.0 Host bridge: X\n" + Dump(Config(5)));
    Result r = RunTool({"--lspci", dump.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = ReadText(FRegistry);
    // The old text stays untouched, deletions included, and the new section comes after it, where
    // no later line can remove it.
    EXPECT_EQ(after.substr(0, before.size()), before);
    const std::string added =
        "\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n"
        "\"NumDevices\"=dword:00000001\r\n";
    EXPECT_EQ(after.substr(before.size(), added.size()), added);
    const Stored s = ReadBack(FRegistry);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.config, Config(5));
}

// The file slotscan writes and the one setup reads: one line whenever they differ, and what
// to do about it.
TEST_F(Slotscan, SaysWhenSetupReadsAnotherFile)
{
    const fs::path dump = FDir / "lspci.txt";
    Write(dump, "00:00.0 Host bridge: X\n" + Dump(Config(5)));
    const fs::path other = FDir / "other.reg";
    // The folder has to exist for the spelling sub/.. to lead back to the same file.
    fs::create_directories(FDir / "sub");
    fs::create_symlink(FRegistry, FDir / "link.reg");
    struct Case {
        std::string registry; // --registry; empty: none
        bool told;
    };
    // The middle cases spell setup's own file in different ways, through a parent folder and
    // through a symbolic link. The note must depend on which file is meant, not on comparing the
    // text of the paths.
    const Case cases[] = {
        {"", false},
        {FRegistry.string(), false},
        {(FDir / "sub" / ".." / FRegistry.filename()).string(), false},
        {(FDir / "link.reg").string(), false},
        {other.string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registry);
        std::vector<std::string> args = {"--lspci", dump.string()};
        if (!c.registry.empty()) {
            args.push_back("--registry");
            args.push_back(c.registry);
        }
        Result r = RunTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string note = "slotscan: note: setup reads " + FRegistry.string() + ", not " + c.registry
            + "; start it with SETUP_REGISTRY=" + c.registry + " to see this scan\n";
        // The whole of standard error is compared, so the quiet cases must print nothing and the
        // last one nothing but the note, with the path as it was given.
        EXPECT_EQ(r.err, c.told ? note : "");
    }
}

// A writer that must wait for another says so once, and for whom.
TEST_F(Slotscan, AWriterThatWaitsSaysForWhom)
{
    const fs::path dump = FDir / "lspci.txt";
    Write(dump, "00:00.0 Host bridge: X\n" + Dump(Config(5)));
    // The pipe lets the child say that it holds the lock. Without it the tool could run first and
    // find nothing to wait for.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Hold the lock until a waiter for it shows in the kernel's list, then let go.
        ::close(ready[0]);
        // The lock is taken on the folder, not on the registry file, and the tool has to wait on
        // that same folder for this test to pass.
        const int fd = ::open(FDir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        struct stat st {};
        ::fstat(fd, &st);
        (void)!::write(ready[1], "x", 1);
        // The kernel's list gives the device numbers, a colon and then the inode. The colon and
        // the blank around the number keep inode 12 from matching 112 or 123.
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        // Looks every 10 ms, 6000 times, so it gives up after about a minute with status 2 instead
        // of hanging the test. The list is opened anew each time to get its current state. A
        // waiter's line carries "->", and leaving the process closes the descriptor, which
        // releases the lock.
        for (int i = 0; i < 6000; ++i) {
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);)
                if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                    ::_exit(0);
            ::usleep(10000);
        }
        ::_exit(2);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has the lock. If the child fails first, its end of the pipe closes
    // with it and read returns 0, since the parent has closed its own writing end.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    Result r = RunTool({"--lspci", dump.string()});
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Status 0 means the child saw the tool waiting before it let go, so the message below comes
    // from a real wait and not from chance timing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder saw the waiter";
    ASSERT_EQ(r.status, 0) << r.err;
    // The child is a fork without an exec, so it bears the test program's name. Linux keeps 15
    // characters of a process name, which is why it ends in "_t"; renaming the test program
    // changes this text.
    const std::string line = "slotscan: waiting for pid " + std::to_string(holder)
        + ", unit_slotscan_t to finish writing " + FRegistry.string() + "\n";
    EXPECT_EQ(r.err, line);
}

} // namespace
