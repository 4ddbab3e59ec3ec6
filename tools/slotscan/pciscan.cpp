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

namespace slotscan {

namespace {

// lspci output of even the largest machine is far below this; it stops /dev/zero and the like.
constexpr std::size_t kMaxInputSize = std::size_t(64) << 20;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly `text`, all hex digits, 1..8 of them.
bool ParseHex(std::string_view text, std::uint32_t& value)
{
    if (text.empty() || text.size() > 8)
        return false;
    value = 0;
    for (char c : text) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

std::string Address(const PciFunction& f)
{
    static const char* const kDigits = "0123456789abcdef";
    auto hex = [](std::uint32_t v, int digits) {
        std::string s;
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            s += kDigits[(v >> shift) & 0xF];
        return s;
    };
    return hex(f.domain, 4) + ":" + hex(f.bus, 2) + ":" + hex(f.device, 2) + "." + hex(f.function, 1);
}

// The first bytes of a file, at most `limit`; 0 or an errno value.
int ReadFile(const std::string& path, std::size_t limit, std::string& data)
{
    data.clear();
    const bool stdinput = path == "-";
    int fd = stdinput ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buffer[65536];
    int result = 0;
    while (data.size() < limit) {
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result = errno;
            break;
        }
        if (got == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    if (!stdinput)
        ::close(fd);
    return result;
}


const char* const kUsage =
    "Usage: slotscan [--sysfs-root DIR | --lspci FILE] [--registry FILE]\n"
    "  or:  slotscan --ports [--json | --setserial | --udev-rules] [--clock 1X|8X] [--sysfs-root DIR]\n"
    "\n"
    "Reads the first 64 bytes of the PCI configuration space of every PCI function and stores\n"
    "them in the registry file under\n"
    "  HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters\n"
    "as NumDevices (REG_DWORD, the number of functions) and PCICommonConfig (REG_BINARY,\n"
    "64 bytes per function in bus/device/function order). Everything else in the file is kept\n"
    "as it is, in the file's own format and encoding. A scan that finds no function at all is\n"
    "not stored: it would hide every card.\n"
    "\n"
    "Options:\n"
    "  --sysfs-root DIR  read DIR/bus/pci/devices/*/config (default DIR: $SETUP_SYSFS_ROOT,\n"
    "                    else /sys)\n"
    "  --lspci FILE      read the output of 'lspci -x' (or -xxx) from FILE, '-' for stdin\n"
    "  --registry FILE   the registry file to update; default: $SETUP_REGISTRY if set, else\n"
    "                    /var/lib/setup/registry.reg when run by root, else\n"
    "                    ${XDG_STATE_HOME:-$HOME/.local/state}/octa-setup/registry.reg\n"
    "                    (setup reads the machine-wide file when it exists, else yours)\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Serial ports (reads sysfs and changes nothing; the lines to run as root are printed):\n"
    "  --ports           one line per port of every OCTA card on this PCI bus: its letter,\n"
    "                    address, /dev node, UART, IRQ, clock and state, then notes\n"
    "  --json            the same as JSON, one object per port (implies --ports)\n"
    "  --setserial       only the setserial lines that register or correct ports\n"
    "  --udev-rules      only udev rules that name every port after its card and letter\n"
    "  --clock 1X|8X     the card's clock jumper: 1X (open, the default) or 8X (closed)\n"
    "The device nodes are looked up under $SETUP_DEV_ROOT, else /dev.\n"
    "\n"
    "Long options may be abbreviated while the abbreviation is unambiguous. An option's\n"
    "value given as the next argument may not start with '-'; write --registry=FILE for\n"
    "such a name.\n"
    "\n"
    "Exit status: 0 success, 1 usage error, 2 input error (nothing found, nothing written),\n"
    "3 the registry file could not be written (it is left as it was) or standard output\n"
    "could not be written. With --ports and its forms: 0 every port is ready, 2 no card of\n"
    "the family on this PCI bus, 4 at least one port is not ready.\n";

} // namespace

bool ParsePciAddress(std::string_view text, PciFunction& address)
{
    // Optional domain, then BB:DD.F with exactly two, two and one digits.
    std::uint32_t domain = 0;
    if (text.size() > 7 && text[text.size() - 8] == ':') {
        if (!ParseHex(text.substr(0, text.size() - 8), domain) || text.size() - 8 < 4)
            return false;
        text = text.substr(text.size() - 7);
    }
    std::uint32_t bus = 0, device = 0, function = 0;
    if (text.size() != 7 || text[2] != ':' || text[5] != '.' || !ParseHex(text.substr(0, 2), bus)
        || !ParseHex(text.substr(3, 2), device) || !ParseHex(text.substr(6, 1), function)
        || device > 0x1F || function > 7)
        return false;
    address.domain = domain;
    address.bus = bus;
    address.device = device;
    address.function = function;
    return true;
}

bool ScanSysfs(const std::string& root, std::vector<PciFunction>& out, std::ostream& err,
               std::string* error)
{
    const std::string dir = root + "/bus/pci/devices";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (error != nullptr)
            *error = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d))
        names.emplace_back(entry->d_name);
    ::closedir(d);

    for (const std::string& name : names) {
        PciFunction f;
        if (!ParsePciAddress(name, f))
            continue; // ".", ".." and anything that is not a function
        const std::string path = dir + "/" + name + "/config";
        std::string data;
        if (int e = ReadFile(path, kConfigSize, data); e != 0) {
            err << "slotscan: warning: cannot read " << path << ": " << std::strerror(e) << "; skipped\n";
            continue;
        }
        if (data.size() < kConfigSize) {
            err << "slotscan: warning: " << path << ": only " << data.size()
                << " bytes of configuration space (64 needed); skipped\n";
            continue;
        }
        std::copy_n(data.begin(), kConfigSize, f.config.begin());
        out.push_back(f);
    }
    return true;
}

void ParseLspci(std::string_view text, const std::string& name, std::vector<PciFunction>& out,
                std::ostream& err)
{
    PciFunction current;
    bool open = false;
    bool damaged = false; // a damaged dump line of this function was named already
    std::bitset<kConfigSize> seen;
    auto finish = [&] {
        if (!open)
            return;
        open = false;
        if (seen.all() && !damaged) {
            out.push_back(current);
            return;
        }
        if (!damaged)
            err << "slotscan: warning: " << name << ": " << Address(current) << ": only " << seen.count()
                << " of the first 64 bytes are dumped (use lspci -x); skipped\n";
    };

    std::size_t start = 0;
    std::size_t lineNumber = 0;
    while (start < text.size()) {
        ++lineNumber;
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);

        // "00:1f.3 Audio device: ..." starts a function.
        PciFunction f;
        if (ParsePciAddress(line.substr(0, line.find(' ')), f)) {
            finish();
            current = f;
            open = true;
            damaged = false;
            seen.reset();
            continue;
        }
        // "30: 00 00 00 00 ..." dumps 16 bytes at offset 0x30. Anything else (lspci -v detail
        // lines, blank lines) is not ours.
        std::size_t colon = line.find(':');
        std::uint32_t offset = 0;
        if (!open || colon == std::string_view::npos || !ParseHex(line.substr(0, colon), offset))
            continue;
        std::string_view bytes = line.substr(colon + 1);
        std::vector<std::uint8_t> values;
        bool ok = true;
        while (ok && !bytes.empty()) {
            std::uint32_t b = 0;
            ok = bytes.size() >= 3 && bytes[0] == ' ' && ParseHex(bytes.substr(1, 2), b);
            values.push_back(static_cast<std::uint8_t>(b));
            bytes.remove_prefix(std::min<std::size_t>(3, bytes.size()));
        }
        if (!ok || values.empty()) {
            // A dump cut (or garbled) inside the first 64 bytes: name the line, not a count.
            if (offset < kConfigSize && !damaged) {
                damaged = true;
                err << "slotscan: warning: " << name << ":" << lineNumber << ": " << Address(current)
                    << ": damaged dump line '" << line << "'; function skipped\n";
            }
            continue;
        }
        for (std::size_t k = 0; k < values.size(); ++k)
            if (offset + k < kConfigSize) {
                current.config[offset + k] = values[k];
                seen.set(offset + k);
            }
    }
    finish();
}

void SortRecords(std::vector<PciFunction>& records, std::ostream& err)
{
    auto key = [](const PciFunction& f) { return std::tie(f.domain, f.bus, f.device, f.function); };
    std::stable_sort(records.begin(), records.end(),
                     [&](const PciFunction& a, const PciFunction& b) { return key(a) < key(b); });
    auto last = std::unique(records.begin(), records.end(), [&](const PciFunction& a, const PciFunction& b) {
        if (key(a) != key(b))
            return false;
        err << "slotscan: warning: function " << Address(a) << " is listed twice; the first is kept\n";
        return true;
    });
    records.erase(last, records.end());
    if (records.size() > kMaxRecords) {
        err << "slotscan: warning: " << records.size() << " functions found; only the first "
            << kMaxRecords << " are stored\n";
        records.resize(kMaxRecords);
    }
}

bool WriteRegistry(const std::string& registryFile, const std::vector<PciFunction>& records,
                   std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error != nullptr)
            *error = message;
        return false;
    };
    const std::filesystem::path folder = std::filesystem::path(registryFile).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return fail("cannot create the folder of " + registryFile + ": " + ec.message());
    }

    RegistryWriteLock lock(registryFile);
    RegFile reg;
    std::string why;
    bool missing = false;
    if (!reg.Load(registryFile, &why, &missing) && !missing)
        return fail(why + "; left unchanged");

    const auto count = static_cast<std::uint32_t>(records.size());
    RegValue num{"NumDevices", REG_DWORD,
                 {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                  static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)}};
    RegValue config{"PCICommonConfig", REG_BINARY, {}};
    config.data.reserve(records.size() * kConfigSize);
    for (const PciFunction& f : records)
        config.data.insert(config.data.end(), f.config.begin(), f.config.end());
    reg.SetValue(kParametersKey, num);
    reg.SetValue(kParametersKey, config);

    if (!reg.SaveAtomic(registryFile, &why))
        return fail(why);
    return true;
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CommandLine line;
    if (int status = ParseCommandLine(argc, argv, line, err); status != 0)
        return status;
    if (line.help) {
        out << kUsage;
        return 0;
    }
    if (line.version) {
        out << "slotscan (setup) " << SETUP_VERSION << "\nCopyright 2026 Quorvex. MIT licence.\n";
        return 0;
    }
    if (line.ports) {
        ports::Options options;
        options.sysfsRoot = line.sysfsRoot;
        options.devRoot = ports::DefaultDevRoot();
        options.clock = line.clock;
        options.user = ports::User::Current();
        return RunPorts(options, line.form, out, err);
    }
    std::string registry = line.registry, sysfsRoot = line.sysfsRoot, lspci = line.lspci;
    const bool haveRegistry = line.haveRegistry, haveLspci = line.haveLspci;
    if (!haveRegistry)
        registry = RegistryFilePath(RegistryRole::Writer);

    std::vector<PciFunction> records;
    if (haveLspci) {
        std::string text;
        const std::string name = lspci == "-" ? std::string("standard input") : lspci;
        if (int e = ReadFile(lspci, kMaxInputSize, text); e != 0) {
            err << "slotscan: cannot read " << name << ": " << std::strerror(e) << "\n";
            return 2;
        }
        if (text.size() >= kMaxInputSize) {
            err << "slotscan: " << name << ": too large for lspci output\n";
            return 2;
        }
        ParseLspci(text, name, records, err);
        if (records.empty()) {
            // An empty scan stored by mistake would hide every card: refuse it.
            err << "slotscan: " << name << ": no PCI configuration dumps found"
                << " (expected the output of lspci -x); nothing written\n";
            return 2;
        }
    } else {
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
    }
    SortRecords(records, err);

    std::string error;
    if (!WriteRegistry(registry, records, &error)) {
        err << "slotscan: " << error << "\n";
        return 3;
    }
    out << "slotscan: " << records.size() << " PCI function" << (records.size() == 1 ? "" : "s")
        << " written to " << registry << "\n";
    return 0;
}

} // namespace slotscan
