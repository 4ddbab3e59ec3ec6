// TWiringPicture: the wiring a port test found, drawn: a row of eight ports per card, a loop
// over a port whose plug sends its bytes back, a cable between two ports that hear each
// other, and under each port its progress while the test runs. Each port says its result in
// a word too (colour is only the second hint), and a screen reader hears the same wiring as
// the picture's description.
#pragma once

#include <string>
#include <vector>

#include "control.h"
#include "porttest.h"

struct TWiringPort {
    std::string card;   // the card's PCI address: ports of one card share a row
    std::string model;  // "OCTA-422"
    std::string letter; // "COM-A"
    std::string node;   // "/dev/ttyS4"; empty when the kernel has no node for the port
    bool tested = false;
    bool finished = false;
    double done = 0;
    porttest::Outcome result = porttest::Outcome::pass;
    std::string peer; // the node at the other end; the port's own for a loop; empty: none
};

class TWiringPicture : public TCustomControl {
public:
    explicit TWiringPicture(TComponent* AOwner);
    std::string ClassName() const override { return "TWiringPicture"; }
    TAccessibleRole AccessibleRole() const override { return arImage; }

    void SetPorts(std::vector<TWiringPort> ports);
    const std::vector<TWiringPort>& Ports() const { return FPorts; }
    // The wiring in words, a sentence per port: what the description says.
    std::string WiringText() const;

    // Where port `index` of FPorts is drawn (tests, and the lines between ports).
    TRect PortRect(std::size_t index) const;
    static constexpr int kRowHeight = 80;
    static constexpr int kBoxWidth = 38;
    static constexpr int kBoxHeight = 30;
    static constexpr TColor kCableColor = 0x8B3A00; // a dark blue
    static constexpr TColor kLoopColor = 0x006400;  // a dark green

protected:
    void Paint() override;

private:
    void PaintPort(std::size_t index);
    void PaintLinks();
    std::vector<TWiringPort> FPorts;
    std::vector<std::string> FCards; // row order
    std::vector<int> FRow, FColumn;  // per port
};

// The short word a port box carries: "pass", "FAIL", "CLK" (clock mismatch), "none", "busy",
// "stop", "n/a", a percentage.
std::string WiringPortWord(const TWiringPort& port);
