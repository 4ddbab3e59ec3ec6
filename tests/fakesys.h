// A fake sysfs tree (and /dev) in a temporary folder, laid out with the same symlinks as the
// kernel's: PCI functions under devices/pci0000:00 with bus/pci/devices links, and ttyS slots
// with class/tty links, either right under their device (older kernels) or under a port
// child of it (0000:03:00.0:0/0000:03:00.0:0.1, newer kernels).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fakesys {

namespace fs = std::filesystem;

enum class Layout { Old, New };

class Tree {
public:
    explicit Tree(const fs::path& base) : Root(base / "sys"), Dev(base / "dev")
    {
        fs::create_directories(Root / "bus" / "pci" / "devices");
        fs::create_directories(Root / "bus" / "pci" / "drivers" / "serial");
        fs::create_directories(Root / "bus" / "platform");
        fs::create_directories(Root / "bus" / "serial-base");
        fs::create_directories(Root / "class" / "tty");
        fs::create_directories(Root / "devices" / "platform" / "serial8250");
        fs::create_directories(Dev);
        Link(Root / "devices" / "platform" / "serial8250" / "subsystem", Root / "bus" / "platform");
    }

    // A PCI function; `driver` empty: no driver bound. `irq` < 0: the attribute is missing.
    void AddFunction(const std::string& pci, std::uint16_t vendor, std::uint16_t device, std::uint32_t bar2 = 0,
                     std::uint8_t interruptLine = 0, long irq = -1, const std::string& driver = "")
    {
        const fs::path dir = Function(pci);
        std::string config(64, '\0');
        config[0] = static_cast<char>(vendor & 0xFF);
        config[1] = static_cast<char>(vendor >> 8);
        config[2] = static_cast<char>(device & 0xFF);
        config[3] = static_cast<char>(device >> 8);
        for (int i = 0; i < 4; ++i)
            config[24 + i] = static_cast<char>((bar2 >> (8 * i)) & 0xFF);
        config[60] = static_cast<char>(interruptLine);
        Write(dir / "config", config);
        if (irq >= 0)
            Write(dir / "irq", std::to_string(irq) + "\n");
        Link(dir / "subsystem", Root / "bus" / "pci");
        if (!driver.empty()) {
            fs::create_directories(Root / "bus" / "pci" / "drivers" / driver);
            Link(dir / "driver", Root / "bus" / "pci" / "drivers" / driver);
        }
        Link(Root / "bus" / "pci" / "devices" / pci, dir);
    }

    // The slot ttyS<n> under the PCI function `pci`, or under the platform's serial8250 when
    // `pci` is empty. type 0 is an empty slot (no port, irq or clock). Returns the tty folder.
    fs::path AddTty(int n, const std::string& pci, Layout layout, long type, long port = 0, long irq = 0,
                    long uartclk = 1843200, int child = 0)
    {
        fs::path parent = pci.empty() ? Root / "devices" / "platform" / "serial8250" : Function(pci);
        const std::string base = pci.empty() ? "serial8250" : pci;
        if (layout == Layout::New) {
            parent = parent / (base + ":0") / (base + ":0." + std::to_string(child));
            fs::create_directories(parent);
            if (!fs::exists(parent / "subsystem", ec))
                Link(parent / "subsystem", Root / "bus" / "serial-base");
            if (!fs::exists(parent.parent_path() / "subsystem", ec))
                Link(parent.parent_path() / "subsystem", Root / "bus" / "serial-base");
        }
        const std::string name = "ttyS" + std::to_string(n);
        const fs::path tty = parent / "tty" / name;
        fs::create_directories(tty);
        Write(tty / "type", std::to_string(type) + "\n");
        Write(tty / "line", std::to_string(n) + "\n");
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lX\n", type == 0 ? 0L : port);
        Write(tty / "port", hex);
        Write(tty / "irq", std::to_string(type == 0 ? 0 : irq) + "\n");
        Write(tty / "uartclk", std::to_string(type == 0 ? 0 : uartclk) + "\n");
        Write(tty / "io_type", "0\n");
        Link(tty / "device", parent);
        Link(Root / "class" / "tty" / name, tty);
        Write(Dev / name, "");
        fs::permissions(Dev / name, fs::perms(0660));
        return tty;
    }

    const fs::path Root;
    const fs::path Dev;

    static void Write(const fs::path& p, const std::string& text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

private:
    fs::path Function(const std::string& pci) const { return Root / "devices" / "pci0000:00" / pci; }

    // Relative links, as sysfs has them: the tree may be moved or reached through a link.
    static void Link(const fs::path& at, const fs::path& target)
    {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
    }

    std::error_code ec;
};

} // namespace fakesys
