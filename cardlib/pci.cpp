/*
 * Parses PCI function names, lists the functions sysfs shows, reads the start of a file and
 * decodes a family card's configuration header. ListPciFunctions relies on ParsePciAddress to tell
 * functions from other folder entries. DecodeCard works on bytes already in memory and takes the
 * model from the table behind ModelOfDevice.
 */
#include "pci.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "sysutils.h"

namespace cardlib {

bool ParsePciAddress(std::string_view text, PciAddress& address)
{
    // Optional domain, then BB:DD.F with exactly two, two and one digits.
    std::uint32_t domain = 0;
    // Measured from the end, because BB:DD.F always has 7 characters: in "0000:03:00.0" the colon
    // at index 4 ends the domain.
    if (text.size() > 7 && text[text.size() - 8] == ':') {
        if (!HexToUInt32(text.substr(0, text.size() - 8), domain) || text.size() - 8 < 4)
            return false;
        text = text.substr(text.size() - 7);
    }
    std::uint32_t bus = 0, device = 0, function = 0;
    if (text.size() != 7 || text[2] != ':' || text[5] != '.' || !HexToUInt32(text.substr(0, 2), bus)
        || !HexToUInt32(text.substr(3, 2), device) || !HexToUInt32(text.substr(6, 1), function) || device > 0x1F
        || function > 7)
        return false;
    // Assigned only after every check, so a refused name leaves the caller's address as it was.
    address.domain = domain;
    address.bus = bus;
    address.device = device;
    address.function = function;
    return true;
}

bool ListPciFunctions(const std::string& sysfsRoot, std::vector<PciListing>& out, std::string& error)
{
    const std::string dir = sysfsRoot + "/bus/pci/devices";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        error = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Entries already in `out` keep their places; only those added here are sorted, as readdir
    // promises no order.
    const std::size_t first = out.size();
    while (const dirent* entry = ::readdir(d)) {
        PciListing f;
        if (ParsePciAddress(entry->d_name, f.address)) { // ".", ".." and anything that is not a function
            f.name = entry->d_name;
            out.push_back(std::move(f));
        }
    }
    ::closedir(d);
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const PciListing& a, const PciListing& b) { return a.name < b.name; });
    return true;
}

int ReadFileStart(const std::string& path, std::size_t limit, std::string& data, ReadUntil until)
{
    data.clear();
    const bool stdinput = path == "-";
    const int fd = stdinput ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // sysfs hands out an attribute in one read of a page; a larger file grows in larger steps.
    std::size_t chunk = 4096;
    int result = 0;
    while (data.size() < limit) {
        const std::size_t want = std::min(chunk, limit - data.size());
        const std::size_t had = data.size();
        data.resize(had + want);
        const ssize_t got = ::read(fd, data.data() + had, want);
        // Trims the string to what arrived. A failed read restores its former size, so a retry
        // after EINTR loses nothing.
        data.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result = errno;
            break;
        }
        // A first read that fills the whole chunk may have more behind it, so even FirstRead goes
        // on after one.
        if (got == 0 || (until == ReadUntil::FirstRead && static_cast<std::size_t>(got) < want))
            break;
        chunk = std::min<std::size_t>(chunk * 2, 1 << 20);
    }
    if (!stdinput)
        ::close(fd);
    return result;
}

bool DecodeCard(const std::uint8_t* config, CardConfig& card)
{
    const CardModel* model = ModelOfDevice(ConfigWord(config, 2));
    if (model == nullptr)
        return false;
    card.device = model->device;
    card.model = model->name;
    // The top byte is widened before the shift, which could otherwise overflow a signed int.
    const std::uint32_t bar2 = config[24] | (config[25] << 8) | (config[26] << 16) | (std::uint32_t(config[27]) << 24);
    // Bytes 01 E8 00 00 give 0x0000E801, and the mask leaves 0xE800 for COM-A.
    card.base = bar2 & 0xFFFE;
    card.interruptLine = config[60];
    return true;
}

} // namespace cardlib
