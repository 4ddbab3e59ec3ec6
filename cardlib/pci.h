// The PCI bus as the card library reads it: functions by their sysfs and lspci names, the
// functions sysfs lists, and what a configuration header says about a card of the family. Every
// reader of the machine (slotscan's scan, the ports reader) and every view of a card (the
// installed-cards text, the Serial Ports window) goes through these; which cards are of the
// family is the table in family.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "family.h"

namespace cardlib {

constexpr std::size_t kConfigSize = 64; // the common configuration header

// --- functions -------------------------------------------------------------------------------

struct PciAddress {
    std::uint32_t domain = 0;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;
};

// "[DDDD:]BB:DD.F" as sysfs and lspci name functions (a domain of 4 to 8 digits); false for
// anything else.
bool ParsePciAddress(std::string_view text, PciAddress& address);

struct PciListing {
    std::string name; // "0000:03:00.0"
    PciAddress address;
};

// The functions in DIR/bus/pci/devices, in the order of their names; anything there that is not
// named as a function is passed over. False (and `error` set) when the folder cannot be read.
bool ListPciFunctions(const std::string& sysfsRoot, std::vector<PciListing>& out, std::string& error);

// How far to read a file: to its end (or `limit`), or only what the first read hands out, which
// for a sysfs attribute is the whole of it.
enum class ReadUntil { End, FirstRead };

// At most `limit` bytes from the start of `path` ("-": standard input); 0 or an errno value.
int ReadFileStart(const std::string& path, std::size_t limit, std::string& data, ReadUntil until = ReadUntil::End);

// --- the card family -------------------------------------------------------------------------

// What a card's configuration header says: the model by device ID, the address of COM-A and
// the interrupt line. The ports follow COM-A 8 bytes apart.
struct CardConfig {
    std::uint16_t device = 0;       // a device ID of the family's table
    const char* model = "";         // its model's name
    std::uint32_t base = 0;         // Base Address Register 2 & 0xFFFE: bit 0 (I/O space) and bits 16..31 dropped
    std::uint8_t interruptLine = 0; // configuration byte 60
};

// Where the card puts port `index` (0 for COM-A): 8 bytes apart from `base`.
constexpr std::uint32_t PortAddress(std::uint32_t base, int index)
{
    return base + 8u * static_cast<std::uint32_t>(index);
}

inline std::uint16_t ConfigWord(const std::uint8_t* config, std::size_t at)
{
    return static_cast<std::uint16_t>(config[at] | (config[at + 1] << 8));
}

// The header (at least its first two bytes) names the family's vendor.
inline bool IsFamilyVendor(const std::uint8_t* config)
{
    return ConfigWord(config, 0) == kVendorID;
}

// `config` holds kConfigSize bytes. False for a device that is none of the family's models;
// the vendor is the caller's to check (the installed-cards list has done so already).
bool DecodeCard(const std::uint8_t* config, CardConfig& card);

} // namespace cardlib
