// The description of one installed card, from its PCI configuration record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mainwindow.h"

namespace {

// Builds PCI configuration records by hand and compares the whole text of CardDescription with one
// put together here. Record lays the device ID, the address register and the interrupt line into a
// patterned record, and Expected writes the matching text from port addresses given as plain
// strings, so the test does not repeat the address arithmetic. An empty expected text stands for a
// record that must not be described at all.
PCI_COMMON_CONFIG Record(std::uint16_t deviceId, std::uint32_t bar2, std::uint8_t irq)
{
    PCI_COMMON_CONFIG r{};
    // Fill every byte, so that a field read at a wrong offset shows.
    for (int i = 0; i < 64; ++i)
        r.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    r.bytes[0] = 0x17; // vendor 0x5A17
    r.bytes[1] = 0x5A;
    r.bytes[2] = static_cast<std::uint8_t>(deviceId);
    r.bytes[3] = static_cast<std::uint8_t>(deviceId >> 8);
    // Lowest byte first, as PCI configuration space has it: 0xE801 becomes 01 E8 00 00 at offsets
    // 24 to 27.
    for (int i = 0; i < 4; ++i)
        r.bytes[24 + i] = static_cast<std::uint8_t>(bar2 >> (8 * i));
    r.bytes[60] = irq;
    return r;
}

std::string Expected(const std::string& model, const std::vector<std::string>& ports, const std::string& irq)
{
    std::string text = model + "    Octuple-Port Communication Card";
    // Letters follow the position, so eight ports run from COM-A to COM-H.
    for (std::size_t k = 0; k < ports.size(); ++k)
        text += "\r\n   COM-" + std::string(1, static_cast<char>('A' + k)) + ": " + ports[k];
    return text + "\r\n   IRQ: " + irq;
}

// The ports for register value 0xE801: bit 0 is cleared, and each port lies 8 above the one
// before.
const std::vector<std::string> kE800 = {"E800", "E808", "E810", "E818", "E820", "E828", "E830", "E838"};

struct CardCase {
    const char* name;
    std::uint16_t deviceId;
    std::uint32_t bar2;
    std::uint8_t irq;
    std::string expected;
};

} // namespace

TEST(CardDescription, Table)
{
    // The mask to 16 bits applies to the base, not to the sums: 0xFFF8 + 8 is printed as 10000
    // rather than wrapping to 0000. Only bit 0 is dropped, so 0xE803 starts at E802. Addresses are
    // padded to four digits, the interrupt to two.
    const std::vector<CardCase> cases = {
        {"worked example", 0x2A41, 0xE801, 11, Expected("OCTA-422", kE800, "0B")},
        {"RS-485 model", 0x2A42, 0xE801, 5, Expected("OCTA-485", kE800, "05")},
        {"other device", 0x2A43, 0xE801, 11, ""},
        {"vendor's ID as device", 0x5A17, 0xE801, 11, ""},
        {"bits 16-31 masked", 0x2A41, 0xFFFEE801, 11, Expected("OCTA-422", kE800, "0B")},
        {"bit 16 alone masked", 0x2A41, 0x1E801, 11, Expected("OCTA-422", kE800, "0B")},
        {"bit 1 kept", 0x2A41, 0xE803, 11,
         Expected("OCTA-422", {"E802", "E80A", "E812", "E81A", "E822", "E82A", "E832", "E83A"}, "0B")},
        {"five digits from COM-B", 0x2A42, 0xFFF8, 11,
         Expected("OCTA-485", {"FFF8", "10000", "10008", "10010", "10018", "10020", "10028", "10030"}, "0B")},
        {"low base padded", 0x2A41, 0x0011, 11,
         Expected("OCTA-422", {"0010", "0018", "0020", "0028", "0030", "0038", "0040", "0048"}, "0B")},
        {"IRQ 0", 0x2A41, 0xE801, 0, Expected("OCTA-422", kE800, "00")},
        {"IRQ 255", 0x2A41, 0xE801, 255, Expected("OCTA-422", kE800, "FF")},
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.name);
        PCI_COMMON_CONFIG record = Record(c.deviceId, c.bar2, c.irq);
        const PCI_COMMON_CONFIG before = record;
        EXPECT_EQ(CardDescription(&record), c.expected);
        // The explicit length compares all 64 bytes; a zero byte would end a plain C string early.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.bytes), 64),
                  std::string(reinterpret_cast<const char*>(before.bytes), 64))
            << "the record is only read";
    }
}
