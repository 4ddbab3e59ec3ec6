#include <cstring>

#include "portsboot.h"
#include "settings.h"

namespace portsboot {

bool ParseArguments(int argc, const char* const* argv, std::string& tty)
{
    if (argc != 2 || argv[1] == nullptr)
        return false;
    const std::string arg = argv[1];
    if (arg == "--all") {
        tty.clear();
        return true;
    }
    // Checked before it becomes part of any path: udev passes the kernel's name, but the
    // program runs as root and takes nothing else on trust.
    if (!cardlib::ValidSlotName(arg))
        return false;
    tty = arg;
    return true;
}

} // namespace portsboot
