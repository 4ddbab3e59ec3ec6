// The card family's table and everything made from it: every row decodes from a configuration
// header as its model, the no-card message and the installed metainfo's modaliases name every
// device ID, and the metainfo written at build time is the text it always was.

#include "family.h"

#include "pci.h"
#include "ports.h"
#include "sysutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const std::string kMetainfo = std::string(SETUP_BINARY_DIR) + "/resources/com.quorvex.OctaSetup.metainfo.xml";

TEST(CardFamily, EveryRowDecodesAsItsModelAndTheNameFindsItsFlag)
{
    ASSERT_FALSE(cardlib::CardModels().empty());
    std::set<std::uint16_t> devices;
    std::map<std::string, bool> flagOfName;
    for (const cardlib::CardModel& row : cardlib::CardModels()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(devices.insert(row.device).second) << "a device ID in two rows";
        // Revisions share a name, and with it whether the ports may be wired half duplex.
        const auto [known, fresh] = flagOfName.emplace(row.name, row.halfDuplex);
        EXPECT_TRUE(fresh || known->second == row.halfDuplex) << "two rows of one model disagree";

        std::uint8_t config[cardlib::kConfigSize] = {};
        config[0] = cardlib::kVendorID & 0xFF;
        config[1] = cardlib::kVendorID >> 8;
        config[2] = row.device & 0xFF;
        config[3] = row.device >> 8;
        config[24] = 0x01, config[25] = 0xE8; // Base Address Register 2: I/O at 0xE800
        config[60] = 11;
        EXPECT_TRUE(cardlib::IsFamilyVendor(config));
        cardlib::CardConfig card;
        ASSERT_TRUE(cardlib::DecodeCard(config, card));
        EXPECT_EQ(card.device, row.device);
        EXPECT_STREQ(card.model, row.name);
        EXPECT_EQ(card.base, 0xE800u);
        EXPECT_EQ(card.interruptLine, 11);
        EXPECT_EQ(cardlib::ModelOfDevice(row.device), &row);
        const cardlib::CardModel* named = cardlib::ModelNamed(row.name);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->halfDuplex, row.halfDuplex);

        config[0] ^= 1; // another vendor's device of the same number is none of ours
        EXPECT_FALSE(cardlib::IsFamilyVendor(config));
    }
    // The models the user knows, and which of them may be wired on one pair.
    ASSERT_NE(cardlib::ModelNamed("OCTA-422"), nullptr);
    ASSERT_NE(cardlib::ModelNamed("OCTA-485"), nullptr);
    EXPECT_FALSE(cardlib::ModelNamed("OCTA-422")->halfDuplex);
    EXPECT_TRUE(cardlib::ModelNamed("OCTA-485")->halfDuplex);
    for (const char* stranger : {"", "OCTA", "octa-485", "OCTA-485 ", "OCTA-4850"})
        EXPECT_EQ(cardlib::ModelNamed(stranger), nullptr) << stranger;
    for (std::uint16_t device : {0x0000, 0x2A40, 0x2A43, 0xFFFF}) {
        if (devices.count(device) == 0) {
            EXPECT_EQ(cardlib::ModelOfDevice(device), nullptr) << device;
            std::uint8_t config[cardlib::kConfigSize] = {0x17, 0x5A, static_cast<std::uint8_t>(device & 0xFF),
                                                         static_cast<std::uint8_t>(device >> 8)};
            cardlib::CardConfig card;
            EXPECT_FALSE(cardlib::DecodeCard(config, card)) << device;
        }
    }
}

TEST(CardFamily, TheNoCardMessageAndTheMetainfoNameEveryDeviceID)
{
    cardlib::Options options;
    options.sysfsRoot = "/some/root";
    const std::string message = cardlib::NoCardText(options);
    // The words are pinned by the ports reader's test; here: every ID of the table is in them.
    const std::string head = "no card of the family on this PCI bus (vendor 5A17, devices ";
    const std::string tail = " under /some/root/bus/pci/devices)";
    ASSERT_GT(message.size(), head.size() + tail.size());
    EXPECT_EQ(message.substr(0, head.size()), head);
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    const std::string metainfo = ReadWhole(kMetainfo);
    ASSERT_FALSE(metainfo.empty()) << kMetainfo << " is not built (target setup-metainfo)";
    for (const cardlib::CardModel& row : cardlib::CardModels()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Count(message, IntToHex(row.device, 4)), 1u);
        EXPECT_EQ(cardlib::Modalias(row), "pci:v00005A17d0000" + IntToHex(row.device, 4) + "sv*sd*bc*sc*i*");
        EXPECT_EQ(Count(metainfo, "<modalias>" + cardlib::Modalias(row) + "</modalias>\n"), 1u);
    }
    EXPECT_EQ(Count(metainfo, "<modalias>"), cardlib::CardModels().size());
}

// The metainfo as the build writes it is byte for byte the text it was before the modaliases
// came from the table: the kept copy of that source, with the values of this configuration
// (@NAME@, one line each) standing for any text within their line.
TEST(CardFamily, TheMetainfoIsTheTextItAlwaysWas)
{
    const std::string want =
        ReadWhole(std::string(SETUP_SOURCE_DIR) + "/tests/unit/golden/com.quorvex.OctaSetup.metainfo.xml.in");
    const std::string built = ReadWhole(kMetainfo);
    ASSERT_FALSE(want.empty());
    ASSERT_FALSE(built.empty()) << kMetainfo << " is not built (target setup-metainfo)";
    std::size_t w = 0, b = 0;
    while (w < want.size()) {
        const std::size_t at = want.find('@', w);
        const std::size_t end = at == std::string::npos ? std::string::npos : want.find('@', at + 1);
        const std::string literal = want.substr(w, (end == std::string::npos ? want.size() : at) - w);
        ASSERT_EQ(built.compare(b, literal.size(), literal), 0) << "differs at byte " << b << ":\n"
                                                                << built.substr(b, 200) << "\nwanted:\n"
                                                                << literal.substr(0, 200);
        b += literal.size();
        if (end == std::string::npos)
            break;
        // A configured value: anything up to the text that follows it, on the same line.
        std::size_t next = std::min(want.find_first_of("@\n", end + 1), want.size());
        if (next < want.size() && want[next] == '\n')
            ++next;
        const std::string after = want.substr(end + 1, next - end - 1);
        const std::size_t found = built.find(after, b);
        ASSERT_NE(found, std::string::npos);
        EXPECT_EQ(built.substr(b, found - b).find('\n'), std::string::npos) << "a value spans lines";
        b = found;
        w = end + 1;
    }
    EXPECT_EQ(b, built.size()) << "more text after the end";
}

} // namespace
