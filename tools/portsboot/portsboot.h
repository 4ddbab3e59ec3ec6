// The udev helper's command line: one ttyS slot as udev names it (%k), or --all.
#pragma once

#include <string>

namespace portsboot {

constexpr const char* kUsage =
    "usage: octa-setup-port ttyS<N>   (the slot the kernel added, as udev's %k names it)\n"
    "       octa-setup-port --all     (every port of every OCTA card)\n";

// "ttyS" and 1 to 4 digits; "--all" gives an empty slot. Anything else, or another argument: false.
bool ParseArguments(int argc, const char* const* argv, std::string& tty);

} // namespace portsboot
