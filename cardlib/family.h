// The card family in one table: every PCI device ID the family's cards carry, the model each one
// is, and what a model's ports can be wired as; beside it the facts every card shares (the
// maker's vendor ID, eight ports) and where the PCI scanning driver leaves the configuration
// headers it found. Everything that names a card, checks one or tells which IDs it looks for
// (the card decoder, the installed-cards list, slotscan, the no-card message, the AppStream
// modaliases written at build time) reads it here, so a new revision with a device ID of its own
// is one row of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cardlib {

// The maker's PCI vendor ID: no card of another vendor is of the family, whatever its device ID.
constexpr std::uint16_t kVendorID = 0x5A17;

// COM-A..COM-H on every model.
constexpr int kPortsPerCard = 8;

// Where the PCI scanning driver keeps NumDevices and PCICommonConfig, below HKEY_LOCAL_MACHINE.
constexpr const char* kRegistryKey = "Software\\SLOTSCAN\\KBusCfg\\Parameters";
// At most this many configuration headers are stored and read: 4 MiB of them.
constexpr std::size_t kMaxRecords = 65536;

struct CardModel {
    std::uint16_t device; // the PCI device ID
    const char* name;     // "OCTA-422": the model as every list, report and JSON names it
    bool halfDuplex;      // RS-485: its ports may be wired half duplex, both directions on one pair
};

// Every row of the table, in the order the no-card message and the modaliases list them.
std::span<const CardModel> CardModels();

// The model of a device ID of the family's vendor; nullptr for one the family does not have.
const CardModel* ModelOfDevice(std::uint16_t device);
// The model by its name ("OCTA-485"); nullptr for a name no row has. Revisions share a name,
// and with it what the model can do.
const CardModel* ModelNamed(std::string_view name);

// The family's device IDs as the user reads them: "2A41 and 2A42" (upper-case hex, four digits).
std::string DeviceIdsText();
// The kernel's modalias of a PCI function of the model's device ID, any subsystem and class:
// "pci:v00005A17d00002A41sv*sd*bc*sc*i*".
std::string Modalias(const CardModel& model);

} // namespace cardlib
