// Fuzzes the settings service's argument checks with whatever a caller on the bus could send:
// any clock text, any number of fifo entries with any pci text, index and level.
//
// The checks accept exactly what a reference reading accepts (the four clock spellings, at
// most 64 entries, a pci of the kernel's form, index 0..7, level 1..255, no port twice), and
// then hand on every value unchanged and in order; a refusal is one short printable
// sentence, whatever bytes the caller sent.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "setupd_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

bool ReferencePci(const std::string& text)
{
    static const std::regex form("[0-9a-f]{4}:[0-9a-f]{2}:[01][0-9a-f]\\.[0-7]");
    return std::regex_match(text, form);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // Near misses are far likelier from a few fixed spellings than from random bytes.
    static const char* const kClocks[] = {"1X", "8X", "1x", "8x", "3X", "1X ", "", "8XX"};
    const std::string clock =
        input.ConsumeBool() ? kClocks[input.ConsumeIntegralInRange<int>(0, 7)] : input.ConsumeRandomLengthString(32);
    const bool check = input.ConsumeBool();
    const bool more = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 70);
    std::vector<std::string> pcis;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> values;
    for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        std::string pci = input.ConsumeBool() ? "0000:0" + std::to_string(input.ConsumeIntegralInRange<int>(0, 9))
                + ":00." + std::to_string(input.ConsumeIntegralInRange<int>(0, 8))
                                              : input.ConsumeRandomLengthString(20);
        pcis.push_back(std::move(pci));
        const std::uint8_t index = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint8_t>(0, 8)
                                                       : input.ConsumeIntegral<std::uint8_t>();
        values.emplace_back(index, input.ConsumeIntegral<std::uint8_t>());
    }
    std::vector<setupd::FifoArgument> fifo;
    for (std::size_t i = 0; i < pcis.size(); ++i)
        fifo.push_back({pcis[i], values[i].first, values[i].second});

    bool valid = (clock == "1X" || clock == "8X" || clock == "1x" || clock == "8x") && !more
        && fifo.size() <= setupd::kMaxFifoEntries;
    std::set<std::pair<std::string, int>> seen;
    for (const setupd::FifoArgument& entry : fifo) {
        const std::string pci(entry.pci);
        if (setupd::IsPciAddress(entry.pci) != ReferencePci(pci))
            Finding("IsPciAddress differs from the kernel's form", pci);
        valid =
            valid && ReferencePci(pci) && entry.index <= 7 && entry.bytes >= 1 && seen.emplace(pci, entry.index).second;
    }

    const setupd::Checked checked = setupd::CheckApply(clock, fifo, more, check);
    if (const setupd::ArgumentError* error = std::get_if<setupd::ArgumentError>(&checked)) {
        if (valid)
            Finding("a valid request refused", error->message);
        const std::string& m = error->message;
        if (m.empty() || m.size() > 160 || m.back() != '.')
            Finding("a refusal that is no short sentence", m);
        for (const char c : m)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                Finding("a refusal with a byte that is not printable ASCII", m);
        return 0;
    }
    if (!valid)
        Finding("an invalid request accepted", clock);
    const cardlib::Request& request = std::get<cardlib::Request>(checked);
    cardlib::Clock clockWanted{};
    if (request.op != cardlib::Request::Op::Apply || request.check != check || !cardlib::ParseClock(clock, clockWanted)
        || request.clock != clockWanted || request.fifo.size() != fifo.size())
        Finding("the request is not the arguments", clock);
    for (std::size_t i = 0; i < fifo.size(); ++i)
        if (request.fifo[i].pci != fifo[i].pci || request.fifo[i].index != fifo[i].index
            || request.fifo[i].bytes != fifo[i].bytes)
            Finding("a fifo entry changed on its way", request.fifo[i].pci);

    const setupd::Checked revert = setupd::CheckRevert(check);
    const cardlib::Request* r = std::get_if<cardlib::Request>(&revert);
    if (!r || r->op != cardlib::Request::Op::Revert || r->check != check || !r->fifo.empty())
        Finding("a revert that is not one", "");
    return 0;
}
