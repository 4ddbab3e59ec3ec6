/*
 * Checks the values of a settings call and turns them into a cardlib::Request, or into a sentence
 * that says why not. CheckApply and CheckRevert share the Checked result, so the service handles
 * both calls the same way. They keep no state, and the first fault found ends the check.
 */
#include "arguments.h"

#include <set>
#include <utility>

namespace setupd {

namespace {

// Upper case is left out on purpose of the one-spelling rule: CheckApply finds duplicates by
// comparing address text.
bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// What may be quoted back to the caller: a short, printable prefix, so that a refusal of a
// 100 kB or binary argument stays one readable line in the caller's terminal and our log.
std::string Quoted(std::string_view text)
{
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (text.size() > 16)
        out += "...";
    return out + "'";
}

} // namespace

bool IsPciAddress(std::string_view text)
{
    // The length comes first because the fixed positions below are read without further bounds
    // checks.
    if (text.size() != kPciAddressLength)
        return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!IsHex(text[i]))
            return false;
    // The hex test has already put text[8] at '0' or above, so <= '1' limits the device to 1f:
    // "0000:03:1f.0" passes and "0000:03:20.0" does not.
    return text[4] == ':' && text[7] == ':' && text[10] == '.' && text[8] <= '1' && text[11] >= '0' && text[11] <= '7';
}

Checked CheckApply(std::string_view clock, const std::vector<FifoArgument>& fifo, bool moreFifo, bool check)
{
    cardlib::Request request;
    request.op = cardlib::Request::Op::Apply;
    request.check = check;
    if (!cardlib::ParseClock(clock, request.clock))
        return ArgumentError{"The clock must be 1X or 8X, not " + Quoted(clock) + "."};
    if (moreFifo || fifo.size() > kMaxFifoEntries)
        return ArgumentError{"At most " + std::to_string(kMaxFifoEntries) + " FIFO trigger levels can be set at once."};
    // Views suffice here because `fifo` outlives the set; the request below gets its own copy of
    // the address, as it outlives the caller's message.
    std::set<std::pair<std::string_view, int>> seen;
    for (const FifoArgument& entry : fifo) {
        if (!IsPciAddress(entry.pci))
            return ArgumentError{"A card is named by its PCI address such as 0000:03:00.0, not " + Quoted(entry.pci)
                                 + "."};
        if (entry.index > 7)
            return ArgumentError{"A card's ports are numbered 0 to 7 (COM-A to COM-H), not "
                                 + std::to_string(entry.index) + "."};
        if (entry.bytes < 1)
            return ArgumentError{"A receive FIFO trigger level is 1 to 255 bytes, not 0."};
        if (!seen.emplace(entry.pci, entry.index).second)
            return ArgumentError{"The port " + std::to_string(entry.index) + " of " + std::string(entry.pci)
                                 + " is given twice."};
        request.fifo.push_back({std::string(entry.pci), entry.index, entry.bytes});
    }
    return request;
}

Checked CheckRevert(bool check)
{
    cardlib::Request request;
    request.op = cardlib::Request::Op::Revert;
    request.check = check;
    return request;
}

} // namespace setupd
