// Who holds a node: every process whose open files include the node's device. A process
// whose files this user may not see (another user's, without root) can still be named when
// its command line names the node, as a getty's does.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string_view>

#include "holders.h"

namespace porttest {

namespace {

// Takes one read of at most 4096 bytes, so anything longer is cut. A file that can't be opened, as
// when the process has just ended, gives an empty string, because gcount is then 0.
std::string ReadSmall(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<std::size_t>(in.gcount()));
    return text;
}

// Collects device numbers rather than paths, so a node opened under another name still matches.
// The list is empty when the directory can't be opened, and holds a number twice when two
// descriptors share a device.
std::vector<dev_t> HeldDevices(const std::string& fdDir)
{
    std::vector<dev_t> devices;
    DIR* dir = opendir(fdDir.c_str());
    if (!dir)
        return devices;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // Only links into /dev are looked at: a stat of a file on a hung network mount
        // would hang this scan.
        const std::string link = fdDir + "/" + entry->d_name;
        char target[256];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink returns -1 on failure and writes no terminator, so the length must be tested
        // before the view reads five bytes of target.
        if (n < 5 || std::string_view(target, 5) != "/dev/")
            continue;
        struct stat st {};
        if (stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            devices.push_back(st.st_rdev);
    }
    closedir(dir);
    return devices;
}

// A getty names its line as an argument: "ttyS4" or "/dev/ttyS4".
bool CommandLineNames(const std::string& cmdline, const std::string& node)
{
    const std::string base = node.substr(node.rfind('/') + 1);
    std::size_t start = 0;
    // The loop runs one past the end so that a last argument without a closing NUL is compared
    // too.
    for (std::size_t i = 0; i <= cmdline.size(); ++i) {
        if (i < cmdline.size() && cmdline[i] != '\0')
            continue;
        const std::string arg = cmdline.substr(start, i - start);
        // A start of 0 means the program's own name, which doesn't count. In "agetty\0ttyS4\0" the
        // first argument ends at 6 and is passed over; the next runs from 7 to 12 and equals the
        // base of /dev/ttyS4. Whole arguments are compared, so ttyS40 does not match ttyS4.
        if (start > 0 && (arg == node || arg == base))
            return true;
        start = i + 1;
    }
    return false;
}

bool IsGetty(const std::string& name)
{
    return name.find("getty") != std::string::npos;
}

} // namespace

std::vector<std::vector<Holder>> FindHoldersOf(const std::vector<std::string>& nodes, const std::string& procRoot)
{
    // One walk of /proc for all nodes: it costs tens of milliseconds on a busy machine.
    std::vector<std::vector<Holder>> holders(nodes.size());
    std::vector<dev_t> devices(nodes.size(), 0);
    std::vector<bool> wanted(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        struct stat target {};
        // stat follows symbolic links, so an alias of a port yields the port's own device number.
        // Nodes that fail here stay unwanted and keep an empty list.
        wanted[i] = stat(nodes[i].c_str(), &target) == 0 && S_ISCHR(target.st_mode);
        devices[i] = target.st_rdev;
    }
    if (std::find(wanted.begin(), wanted.end(), true) == wanted.end())
        return holders;
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return holders;
    // The calling process is left out, so its own open descriptors never make a port look busy.
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        // Process directories have purely numeric names; this also keeps stol from seeing anything
        // but digits.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self)
            continue;
        const std::string dir = procRoot + "/" + name;
        std::string comm = ReadSmall(dir + "/comm");
        // The kernel ends comm with a newline, which would defeat the exact name comparisons in
        // BusyReason.
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
            comm.pop_back();
        const std::vector<dev_t> held = HeldDevices(dir + "/fd");
        std::string cmdline;
        // Only a getty's arguments count as holding a port; another program that merely mentions
        // the node is not listed.
        if (IsGetty(comm))
            cmdline = ReadSmall(dir + "/cmdline");
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!wanted[i])
                continue;
            // One test per process and node, so a process appears once in a list however many
            // descriptors it has on the device.
            const bool holds = std::find(held.begin(), held.end(), devices[i]) != held.end()
                || (IsGetty(comm) && CommandLineNames(cmdline, nodes[i]));
            if (holds)
                holders[i].push_back({pid, comm});
        }
    }
    closedir(proc);
    // readdir promises no order; sorting by pid keeps the message steady between scans.
    for (auto& list : holders)
        std::sort(list.begin(), list.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return holders;
}

// Expects at least one holder. The flags are gathered over the whole list first, so each hint
// appears once even with several holders of a kind, and hints for different kinds add up.
std::string BusyReason(const std::string& node, const std::vector<Holder>& holders)
{
    const std::string base = node.substr(node.rfind('/') + 1);
    std::string text = node + " is in use by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i)
            text += ", ";
        text += holders[i].name + " (pid " + std::to_string(holders[i].pid) + ")";
    }
    text += "; not opened.";
    bool mm = false, getty = false, brltty = false;
    for (const Holder& h : holders) {
        mm |= h.name == "ModemManager";
        getty |= IsGetty(h.name);
        brltty |= h.name == "brltty";
    }
    if (mm)
        text +=
            " ModemManager probes serial ports: sudo systemctl stop ModemManager, or keep it"
            " off the card's ports for good with the udev rules of the Serial Ports window"
            " (ENV{ID_MM_DEVICE_IGNORE}=\"1\").";
    if (getty)
        text += " A login prompt runs on the port: sudo systemctl stop serial-getty@" + base
            + ".service (and disable it to keep it off).";
    if (brltty)
        text +=
            " brltty looks for braille displays on serial ports: sudo systemctl stop brltty,"
            " or remove the brltty package if no braille display is used.";
    if (!mm && !getty && !brltty)
        text += " Close that program, or test another port.";
    return text;
}

} // namespace porttest
