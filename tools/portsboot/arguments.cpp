#include <cstring>

#include "portsboot.h"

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
    if (arg.size() < 5 || arg.size() > 8 || arg.compare(0, 4, "ttyS") != 0)
        return false;
    for (std::size_t i = 4; i < arg.size(); ++i)
        if (arg[i] < '0' || arg[i] > '9')
            return false;
    tty = arg;
    return true;
}

} // namespace portsboot
