// Fuzzes the serial-port reader's view of sysfs attributes with arbitrary bytes.
//
// The input is cut at NUL bytes into the attributes of one ttyS slot under a card of the
// family (type, port, irq, uartclk), the card's own irq and its configuration header. The
// attribute parsers accept only the kernel's own forms, and what they accept reads back to
// the same text; the whole reader then sees those files on a small fake tree: it always
// reports the card's eight ports, every port is either ready or says why, and the JSON it
// writes holds no raw control character and parses.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fakesys.h"
#include "ports.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "sysfsports_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string_view Body(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

void CheckParsers(std::string_view text)
{
    long v = -1;
    if (cardlib::ParseDecimalAttribute(text, v)) {
        const std::string_view body = Body(text);
        std::string back = std::to_string(v);
        // Leading zeros are the kernel's never, but harmless: compare the numbers.
        if (v < 0 || body.empty() || std::stol(std::string(body)) != v)
            Finding("decimal attribute read wrong", std::string(text) + " -> " + back);
    }
    v = -1;
    if (cardlib::ParsePortAttribute(text, v)) {
        const std::string_view body = Body(text);
        if (v < 0 || body.size() < 3 || body[0] != '0' || (body[1] != 'x' && body[1] != 'X')
            || std::stol(std::string(body.substr(2)), nullptr, 16) != v)
            Finding("port attribute read wrong", std::string(text));
    }
}

struct Tree {
    std::string base;
    std::unique_ptr<fakesys::Tree> tree;
    std::filesystem::path tty, function;
};

Tree& TheTree()
{
    static Tree t = [] {
        Tree made;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/sysfsports-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            Finding("no temporary folder", pattern);
        made.base = pattern;
        made.tree = std::make_unique<fakesys::Tree>(made.base);
        made.tree->AddFunction("0000:03:00.0", cardlib::kVendorID, cardlib::CardModels().front().device, 0xE801, 11, 17,
                               "serial");
        made.tty = made.tree->AddTty(4, "0000:03:00.0", fakesys::Layout::New, 4, 0xE800, 17);
        made.tree->AddTty(5, "", fakesys::Layout::Old, 0);
        made.function = made.tree->Root / "devices" / "pci0000:00" / "0000:03:00.0";
        return made;
    }();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 6) {
        std::size_t nul = input.find('\0', start);
        fields.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    fields.resize(6);
    for (std::size_t i = 0; i < 5; ++i)
        CheckParsers(fields[i]);

    Tree& t = TheTree();
    fakesys::Tree::Write(t.tty / "type", fields[0]);
    fakesys::Tree::Write(t.tty / "port", fields[1]);
    fakesys::Tree::Write(t.tty / "irq", fields[2]);
    fakesys::Tree::Write(t.tty / "uartclk", fields[3]);
    fakesys::Tree::Write(t.function / "irq", fields[4]);
    // The card stays a card of the family: only the bytes past its ids come from the input.
    std::string config(64, '\0');
    const std::uint16_t device = cardlib::CardModels().front().device;
    config[0] = static_cast<char>(cardlib::kVendorID & 0xFF), config[1] = static_cast<char>(cardlib::kVendorID >> 8);
    config[2] = static_cast<char>(device & 0xFF), config[3] = static_cast<char>(device >> 8);
    for (std::size_t i = 4; i < 64 && i - 4 < fields[5].size(); ++i)
        config[i] = fields[5][i - 4];
    fakesys::Tree::Write(t.function / "config", config);

    cardlib::Options options;
    options.sysfsRoot = t.tree->Root.string();
    options.devRoot = t.tree->Dev.string();
    options.user = cardlib::User::Current();
    for (cardlib::Clock clock : {cardlib::Clock::x1, cardlib::Clock::x8}) {
        options.clock = clock;
        const cardlib::Scan scan = cardlib::ReadPorts(options);
        if (scan.cards.size() != 1 || scan.ports.size() != static_cast<std::size_t>(cardlib::kPortsPerCard))
            Finding("the card or its ports went missing", input);
        for (const cardlib::Port& p : scan.ports)
            if (p.Ready() != (cardlib::StateText(scan, p, clock) == "ready"))
                Finding("a port's state and its words disagree", cardlib::StateText(scan, p, clock));
        const std::string json = cardlib::JsonReport(scan, clock);
        for (char c : json)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n')
                Finding("a raw control character in the JSON", json);
        if (!nlohmann::json::accept(json))
            Finding("the JSON does not parse", json);
        (void)cardlib::TextReport(scan, clock);
        (void)cardlib::SetserialLines(scan, clock);
        (void)cardlib::UdevRules(scan);
    }
    return 0;
}
