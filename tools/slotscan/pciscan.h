// slotscan: reads the PCI configuration headers of this machine and stores them in the registry
// file the way the scanning driver does on Windows, for the setup program to read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "pci.h"

namespace slotscan {

using cardlib::kConfigSize;
// The card family's, under the scanner's names.
using cardlib::kMaxRecords;
constexpr const char* kParametersKey = cardlib::kRegistryKey;

struct PciFunction : cardlib::PciAddress {
    std::array<std::uint8_t, kConfigSize> config{};
};

// DIR/bus/pci/devices/*/config. Functions whose file is short or unreadable are skipped with a
// warning on `err`; false (and `error` set) when the devices folder cannot be read.
bool ScanSysfs(const std::string& root, std::vector<PciFunction>& out, std::ostream& err, std::string* error);

// The output of `lspci -x` (or -xxx/-xxxx), in any indentation and spacing; `name` is the file
// named in messages. Functions with less than 64 bytes of dump are skipped, with one warning
// line for all of them. False (with the error on `err`) when the text ends inside a function's
// dump: a cut file, which must not replace a whole scan.
bool ParseLspci(std::string_view text, const std::string& name, std::vector<PciFunction>& out, std::ostream& err);

// Bus/device/function order, duplicates dropped (one warning that counts them), at most
// kMaxRecords.
void SortRecords(std::vector<PciFunction>& records, std::ostream& err);

// Stores NumDevices and PCICommonConfig in one atomic rewrite of `registryFile`, creating the
// file and its folder when missing. An unparseable file is left alone. When another writer
// holds the file's lock, says once on `notices` (when given) whom it waits for.
bool WriteRegistry(const std::string& registryFile, const std::vector<PciFunction>& records, std::string* error,
                   std::ostream* notices = nullptr);

// One line on `err` when `written` is not the file setup reads (run by this user, in this
// environment), with what makes setup read it.
void NoteReaderFile(const std::string& written, std::ostream& err);

// The command line tool; returns the exit status (0 ok, 1 usage, 2 input, 3 registry write).
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace slotscan
