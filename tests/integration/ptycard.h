// A card of eight ports in a fake sysfs tree whose device nodes are the pseudo-terminals of a
// wire::Wire: the program reads the card as it would a real one and tests ports that answer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fakesys.h"
#include "ptywire.h"

// Registers the card at 1X in ttyS4..ttyS11; returns the nodes, COM-A first.
inline std::vector<std::string> AddCardOnWire(fakesys::Tree& tree, wire::Wire& wire, const std::string& pci)
{
    namespace fs = std::filesystem;
    tree.AddFunction(pci, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial");
    std::vector<std::string> nodes;
    for (int k = 0; k < 8; ++k) {
        const std::string pts = wire.Add();
        tree.AddTty(4 + k, pci, fakesys::Layout::New, 4, 0xE800 + 8 * k, 17, 1843200, k);
        const fs::path node = tree.Dev / ("ttyS" + std::to_string(4 + k));
        fs::remove(node);
        fs::create_symlink(pts, node);
        nodes.push_back(node.string());
    }
    return nodes;
}
