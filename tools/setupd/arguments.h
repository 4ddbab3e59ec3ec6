// The settings service's arguments, checked before anyone is asked anything: the bus has
// checked their types, this checks their values. Pure, so that it can be fuzzed and tested
// without a bus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings.h"

namespace setupd {

// More than a card family's worth of ports on a full machine, and still a small message.
constexpr std::size_t kMaxFifoEntries = 64;
// "0000:03:00.0": domain, bus, device and function as the kernel writes them.
constexpr std::size_t kPciAddressLength = 12;

// One fifo entry as it arrived: (s pci, y index, y bytes).
struct FifoArgument {
    std::string_view pci;
    std::uint8_t index = 0;
    std::uint8_t bytes = 0;
};

// A sentence for the caller; nothing was asked or changed.
struct ArgumentError {
    std::string message;
};

using Checked = std::variant<cardlib::Request, ArgumentError>;

// Apply(s clock, a(syy) fifo, b check). `moreFifo`: the caller sent more entries than were
// read (the reader stops at one past the limit, so a huge array costs nothing).
Checked CheckApply(std::string_view clock, const std::vector<FifoArgument>& fifo, bool moreFifo, bool check);
Checked CheckRevert(bool check);

// "0000:03:00.0" (lower-case hex, device 00..1f, function 0..7), as the kernel names a PCI
// function; nothing else, however close.
bool IsPciAddress(std::string_view text);

} // namespace setupd
