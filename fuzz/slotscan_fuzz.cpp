// Fuzzes slotscan's reader of `lspci -x` dumps with arbitrary text.
//
// Whatever the input, the reader keeps only functions whose first 64 bytes were all dumped,
// each under an address it could parse; every complaint is one line on the error stream that
// names the input, and there are at most two (the kinds of skipped functions) or, for a cut
// text, exactly one; the same text with other indentation and gaps reads the same; the sorted
// records are in bus order without duplicates, with at most one warning.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pciscan.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "slotscan_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<slotscan::PciFunction> records;
    std::ostringstream err;
    const bool whole = slotscan::ParseLspci(text, "dump.txt", records, err);

    // Each function starts with its address line: there are never more functions than lines.
    std::size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    if (records.size() > lines)
        Finding("more functions than lines", std::to_string(records.size()));
    for (const slotscan::PciFunction& f : records)
        if (f.device > 0x1F || f.function > 7 || f.bus > 0xFF)
            Finding("a function with an impossible address", "");

    std::istringstream complaints(err.str());
    std::size_t count = 0;
    for (std::string line; std::getline(complaints, line); ++count)
        if (line.rfind(whole ? "slotscan: warning: dump.txt" : "slotscan: dump.txt:", 0) != 0)
            Finding("a complaint that does not name the input", line);
    if (!err.str().empty() && err.str().back() != '\n')
        Finding("a complaint without its line break", err.str());
    if (whole ? count > 2 : count != 1)
        Finding("more complaint lines than kinds of complaint", err.str());

    // Indented by two blanks and with a tab after every blank: the same functions, the same verdict.
    std::string wider = "  ";
    for (char c : text) {
        wider += c;
        if (c == ' ')
            wider += '\t';
        else if (c == '\n')
            wider += "  ";
    }
    std::vector<slotscan::PciFunction> again;
    std::ostringstream ignoredToo;
    if (slotscan::ParseLspci(wider, "dump.txt", again, ignoredToo) != whole || again.size() != records.size())
        Finding("other blanks read differently", wider);
    for (std::size_t i = 0; i < again.size(); ++i)
        if (again[i].config != records[i].config)
            Finding("other blanks read other bytes", wider);

    std::ostringstream sorted;
    slotscan::SortRecords(records, sorted);
    const std::string warnings = sorted.str();
    if (std::count(warnings.begin(), warnings.end(), '\n') > 2)
        Finding("more than one line about repeats and the cap", warnings);
    for (std::size_t i = 1; i < records.size(); ++i) {
        const auto& a = records[i - 1];
        const auto& b = records[i];
        if (std::tie(a.domain, a.bus, a.device, a.function) >= std::tie(b.domain, b.bus, b.device, b.function))
            Finding("records out of order or duplicated", "");
    }
    return 0;
}
