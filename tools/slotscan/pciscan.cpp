#include "pciscan.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "options.h"
#include "registry.h"
#include "sysutils.h"

namespace slotscan {

namespace {

// lspci output of even the largest machine is far below this; it stops /dev/zero and the like.
constexpr std::size_t kMaxInputSize = std::size_t(64) << 20;

// The function as lspci names it, for messages. Only the domain's low four digits: these
// messages have always named a function so.
std::string Address(const PciFunction& f)
{
    const auto hex = [](std::uint32_t v, int digits) { return IntToHex(v, digits, HexCase::Lower); };
    return hex(f.domain & 0xFFFF, 4) + ":" + hex(f.bus, 2) + ":" + hex(f.device, 2) + "." + hex(f.function, 1);
}

// Skipped functions are told once per kind, with a count: a long file of them is one line.
struct Skipped {
    std::string first;
    std::size_t count = 0;
    void Add(std::string what)
    {
        if (count++ == 0)
            first = std::move(what);
    }
};

// Blanks at both ends dropped: indentation and the width of the gaps are not lspci's word, as
// copies of its output through mail, editors and terminals change them.
std::string_view TrimLine(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    return line;
}

// "30: 00 00 00 00 ..." dumps 16 bytes at offset 0x30 (lspci writes the offset with two or
// three digits, a multiple of 16). False for any other line (lspci -v detail lines, blank
// lines): not ours. `values` empty or `whole` false: a dump line, but damaged.
bool ParseDumpLine(std::string_view line, std::uint32_t& offset, std::vector<std::uint8_t>& values, bool& whole)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon < 2 || colon > 3 || !HexToUInt32(line.substr(0, colon), offset)
        || offset % 16 != 0)
        return false;
    whole = true;
    std::string_view bytes = line.substr(colon + 1);
    while (whole) {
        while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t'))
            bytes.remove_prefix(1);
        if (bytes.empty())
            break;
        const std::size_t end = std::min(bytes.find_first_of(" \t"), bytes.size());
        std::uint32_t b = 0;
        whole = end == 2 && HexToUInt32(bytes.substr(0, 2), b) && values.size() < 16;
        values.push_back(static_cast<std::uint8_t>(b));
        bytes.remove_prefix(end);
    }
    return true;
}

// The text of `lspci -x` line by line: a line naming a function starts it, its dump lines fill
// its first 64 bytes, and a function whose 64 bytes are all there (none of them on a damaged
// line) is taken.
class LspciReader {
public:
    explicit LspciReader(std::vector<PciFunction>& out) : FOut(out) {}

    // The next line, without its line break; `broken`: it had one.
    void Read(std::string_view text, bool broken)
    {
        ++FLineNumber;
        FBroken = broken;
        const std::string_view line = TrimLine(text);
        FEndsInDump = line.empty();
        if (line.empty() && broken && FOpen && FDumpLines > 0)
            FClosed = true;
        // "00:1f.3 Audio device: ..." starts a function.
        PciFunction f;
        if (cardlib::ParsePciAddress(line.substr(0, line.find_first_of(" \t")), f)) {
            Start(f);
            return;
        }
        std::uint32_t offset = 0;
        std::vector<std::uint8_t> values;
        bool whole = false;
        if (FOpen && ParseDumpLine(line, offset, values, whole))
            Dump(line, offset, whole ? values : std::vector<std::uint8_t>());
    }

    // A dump ends with a whole line of 16 bytes at one of the lengths lspci dumps (64 bytes,
    // 128 for a CardBus bridge, 256 with -xxx, 4096 with -xxxx; with -xxx every function has at
    // least 256, so a shorter last one must show lspci's blank line after it). A file that stops
    // anywhere else inside a function was cut short, and storing what came before would drop
    // every function after the cut. The last line without a line break is a cut too, unless it
    // is such a whole dump line. False, after saying where on `err`, for a cut.
    bool EndsWhole(const std::string& name, std::ostream& err) const
    {
        if (!FOpen || !FAnyDump)
            return true;
        const std::uint32_t end = FLastOffset + 16;
        const bool whole = FDumpLines > 0 && FLastCount == 16 && (end == 64 || end == 128 || end == 256 || end == 4096)
            && (FLongest < 256 || end >= 256 || FClosed) && FSeen.all() && !FDamaged && (FBroken || FEndsInDump);
        if (whole)
            return true;
        err << "slotscan: " << name << ":" << FLineNumber << ": the dump ends inside function " << Address(FCurrent);
        if (FDumpLines > 0)
            err << " (last dump line '" << FLastLine << "')";
        err << ": cut short? nothing written\n";
        return false;
    }

    // Takes the last function, then warns of the functions skipped.
    void Finish(const std::string& name, std::ostream& err)
    {
        End();
        if (FDamagedLines.count > 0) {
            err << "slotscan: warning: " << name << ":" << FDamagedLines.first << "; function skipped";
            if (FDamagedLines.count > 1)
                err << " (and " << FDamagedLines.count - 1 << " more functions with damaged dump lines)";
            err << "\n";
        }
        if (FIncomplete.count > 0) {
            err << "slotscan: warning: " << name << ": " << FIncomplete.first;
            if (FIncomplete.count > 1)
                err << " (and " << FIncomplete.count - 1 << " more functions dumped short)";
            err << " (use lspci -x); skipped\n";
        }
    }

private:
    void Start(const PciFunction& f)
    {
        if (FOpen && FDumpLines > 0)
            FLongest = std::max(FLongest, FLastOffset + 16);
        End();
        FCurrent = f;
        FOpen = true;
        FDamaged = false;
        FDumpLines = 0;
        FSeen.reset();
    }

    // `values` empty: a damaged line.
    void Dump(std::string_view line, std::uint32_t offset, const std::vector<std::uint8_t>& values)
    {
        FAnyDump = true;
        FEndsInDump = true;
        FClosed = false;
        ++FDumpLines;
        FLastOffset = offset;
        FLastCount = values.size();
        FLastLine = line;
        if (values.empty()) {
            // A dump cut (or garbled) inside the first 64 bytes: name the line, not a count.
            if (offset < kConfigSize && !FDamaged) {
                FDamaged = true;
                FDamagedLines.Add(std::to_string(FLineNumber) + ": " + Address(FCurrent) + ": damaged dump line '"
                                  + std::string(line) + "'");
            }
            return;
        }
        for (std::size_t k = 0; k < values.size(); ++k)
            if (offset + k < kConfigSize) {
                FCurrent.config[offset + k] = values[k];
                FSeen.set(offset + k);
            }
    }

    void End()
    {
        if (!FOpen)
            return;
        FOpen = false;
        if (FSeen.all() && !FDamaged)
            FOut.push_back(FCurrent);
        else if (!FDamaged)
            FIncomplete.Add(Address(FCurrent) + ": only " + std::to_string(FSeen.count())
                            + " of the first 64 bytes are dumped");
    }

    std::vector<PciFunction>& FOut;
    Skipped FIncomplete, FDamagedLines;
    std::size_t FLineNumber = 0;
    bool FBroken = true;      // the last line ends in a line break
    bool FEndsInDump = false; // ... and is a dump line (or blank)

    PciFunction FCurrent;
    bool FOpen = false;
    bool FAnyDump = false;      // some function of the file has dump lines
    bool FDamaged = false;      // a dump line of this function is damaged
    std::size_t FDumpLines = 0; // of this function
    std::uint32_t FLastOffset = 0;
    std::size_t FLastCount = 0; // bytes on this function's last dump line
    std::string FLastLine;      // ... and the line itself, for messages
    std::uint32_t FLongest = 0; // the longest dump of a function before this one
    bool FClosed = false;       // a blank line followed this function's last dump line, as lspci writes it
    std::bitset<kConfigSize> FSeen;
};

} // namespace

bool ScanSysfs(const std::string& root, std::vector<PciFunction>& out, std::ostream& err, std::string* error)
{
    std::vector<cardlib::PciListing> functions;
    std::string listError;
    if (!cardlib::ListPciFunctions(root, functions, listError)) {
        if (error != nullptr)
            *error = listError;
        return false;
    }
    for (const cardlib::PciListing& listed : functions) {
        const std::string path = root + "/bus/pci/devices/" + listed.name + "/config";
        std::string data;
        if (int e = cardlib::ReadFileStart(path, kConfigSize, data); e != 0) {
            err << "slotscan: warning: cannot read " << path << ": " << std::strerror(e) << "; skipped\n";
            continue;
        }
        if (data.size() < kConfigSize) {
            err << "slotscan: warning: " << path << ": only " << data.size()
                << " bytes of configuration space (64 needed); skipped\n";
            continue;
        }
        PciFunction f;
        static_cast<cardlib::PciAddress&>(f) = listed.address;
        std::copy_n(data.begin(), kConfigSize, f.config.begin());
        out.push_back(f);
    }
    return true;
}

bool ParseLspci(std::string_view text, const std::string& name, std::vector<PciFunction>& out, std::ostream& err)
{
    LspciReader reader(out);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const bool broken = nl != std::string_view::npos;
        reader.Read(text.substr(start, broken ? nl - start : text.npos), broken);
        start = broken ? nl + 1 : text.size();
    }
    if (!reader.EndsWhole(name, err))
        return false;
    reader.Finish(name, err);
    return true;
}

void SortRecords(std::vector<PciFunction>& records, std::ostream& err)
{
    auto key = [](const PciFunction& f) { return std::tie(f.domain, f.bus, f.device, f.function); };
    std::stable_sort(records.begin(), records.end(),
                     [&](const PciFunction& a, const PciFunction& b) { return key(a) < key(b); });
    // Repeats are told in one line with their count: a file of one function listed a million
    // times must not answer with a million lines.
    std::size_t repeats = 0, functions = 0;
    std::string first;
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> counted;
    auto last = std::unique(records.begin(), records.end(), [&](const PciFunction& a, const PciFunction& b) {
        if (key(a) != key(b))
            return false;
        if (repeats == 0 || key(a) != counted) {
            if (repeats == 0)
                first = Address(a);
            counted = key(a);
            ++functions;
        }
        ++repeats;
        return true;
    });
    records.erase(last, records.end());
    if (repeats == 1)
        err << "slotscan: warning: function " << first << " is listed twice; the first is kept\n";
    else if (repeats > 1)
        err << "slotscan: warning: " << functions << (functions == 1 ? " function is" : " functions are")
            << " listed more than once (" << first << (functions == 1 ? "" : " first") << "), " << repeats
            << " repeats dropped; the first listing of each is kept\n";
    if (records.size() > kMaxRecords) {
        err << "slotscan: warning: " << records.size() << " functions found; only the first " << kMaxRecords
            << " are stored\n";
        records.resize(kMaxRecords);
    }
}

bool WriteRegistry(const std::string& registryFile, const std::vector<PciFunction>& records, std::string* error,
                   std::ostream* notices)
{
    auto fail = [&](std::string message, int e) {
        // The machine-wide file is found by default whenever it exists; a user who may not
        // write it learns the two ways out.
        if (::geteuid() != 0 && registryFile == kMachineRegistryPath && (e == EACCES || e == EPERM || e == EROFS))
            message +=
                " (only root may write the machine-wide file: run slotscan as root, or scan into a file"
                " of your own with --registry FILE and start setup with SETUP_REGISTRY=FILE)";
        if (error != nullptr)
            *error = message;
        return false;
    };
    const std::filesystem::path folder = std::filesystem::path(registryFile).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return fail("cannot create the folder of " + registryFile + ": " + ec.message(), ec.value());
    }

    RegistryWriteLock lock(registryFile, RegistryWriteLock::Wait, [&](const std::string& holder) {
        if (notices != nullptr)
            *notices << "slotscan: waiting for " << (holder.empty() ? "another writer" : holder)
                     << " to finish writing " << registryFile << "\n"
                     << std::flush;
    });
    RegFile reg;
    std::string why;
    bool missing = false;
    if (!reg.Load(registryFile, &why, &missing) && !missing) {
        const int e = errno;
        return fail(why + "; left unchanged", e);
    }

    const auto count = static_cast<std::uint32_t>(records.size());
    RegValue num{"NumDevices",
                 REG_DWORD,
                 {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                  static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)}};
    RegValue config{"PCICommonConfig", REG_BINARY, {}};
    config.data.reserve(records.size() * kConfigSize);
    for (const PciFunction& f : records)
        config.data.insert(config.data.end(), f.config.begin(), f.config.end());
    reg.SetValue(kParametersKey, num);
    reg.SetValue(kParametersKey, config);

    if (!reg.SaveAtomic(registryFile, &why)) {
        const int e = errno;
        return fail(why, e);
    }
    return true;
}

void NoteReaderFile(const std::string& written, std::ostream& err)
{
    const std::string read = RegistryFilePath(RegistryRole::Reader);
    if (!SameRegistryFile(written, read))
        err << "slotscan: note: setup reads " << read << ", not " << written
            << "; start it with SETUP_REGISTRY=" << written << " to see this scan\n";
}

namespace {

// --ports and its forms: every port of the family's cards as the kernel has it.
int RunPortsCommand(const CommandLine& line, std::ostream& out, std::ostream& err)
{
    cardlib::Options options;
    options.sysfsRoot = line.sysfsRoot;
    options.devRoot = cardlib::DefaultDevRoot();
    options.clock = line.clock;
    options.user = cardlib::User::Current();
    return RunPorts(options, line.form, out, err, line.output);
}

// The functions dumped in the `lspci -x` output in `lspci` ("-": standard input); 0, or the
// exit status after the reason on `err`.
int ReadLspciRecords(const std::string& lspci, std::vector<PciFunction>& records, std::ostream& err)
{
    std::string text;
    const std::string name = lspci == "-" ? std::string("standard input") : lspci;
    if (int e = cardlib::ReadFileStart(lspci, kMaxInputSize, text); e != 0) {
        err << "slotscan: cannot read " << name << ": " << std::strerror(e) << "\n";
        return 2;
    }
    if (text.size() >= kMaxInputSize) {
        err << "slotscan: " << name << ": too large for lspci output\n";
        return 2;
    }
    if (!ParseLspci(text, name, records, err))
        return 2;
    if (records.empty()) {
        // An empty scan stored by mistake would hide every card: refuse it.
        err << "slotscan: " << name << ": no PCI configuration dumps found"
            << " (expected the output of lspci -x); nothing written\n";
        return 2;
    }
    return 0;
}

// The functions of this machine (or of the tree at `sysfsRoot`); 0, or the exit status after
// the reason on `err`.
int ReadSysfsRecords(const std::string& sysfsRoot, std::vector<PciFunction>& records, std::ostream& err)
{
    std::string error;
    if (!ScanSysfs(sysfsRoot, records, err, &error)) {
        err << "slotscan: " << error << "\n";
        return 2;
    }
    if (records.empty()) {
        err << "slotscan: " << sysfsRoot << "/bus/pci/devices: no readable PCI function found;"
            << " an empty scan would hide every card, nothing written\n";
        return 2;
    }
    return 0;
}

// Stores the sorted records in `registry` and says where they went; the exit status.
int StoreRecords(const std::string& registry, const std::vector<PciFunction>& records, std::ostream& out,
                 std::ostream& err)
{
    std::string error;
    if (!WriteRegistry(registry, records, &error, &err)) {
        err << "slotscan: " << error << "\n";
        return 3;
    }
    out << "slotscan: " << records.size() << " PCI function" << (records.size() == 1 ? "" : "s") << " written to "
        << registry << "\n";
    NoteReaderFile(registry, err);
    return 0;
}

} // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CommandLine line;
    if (const std::optional<int> status = ParseCommandLine(argc, argv, line, out, err))
        return *status;
    if (line.ports)
        return RunPortsCommand(line, out, err);
    const std::string registry = line.haveRegistry ? line.registry : RegistryFilePath(RegistryRole::Writer);

    std::vector<PciFunction> records;
    const int status =
        line.haveLspci ? ReadLspciRecords(line.lspci, records, err) : ReadSysfsRecords(line.sysfsRoot, records, err);
    if (status != 0)
        return status;
    SortRecords(records, err);
    return StoreRecords(registry, records, out, err);
}

} // namespace slotscan
