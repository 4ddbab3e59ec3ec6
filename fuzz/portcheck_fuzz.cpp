// Fuzzes the port test's receiver: the bytes that arrive from a wire are outside input.
//
// The first byte picks the mode. Arbitrary bytes: the checker must account for every byte
// received without reading outside its buffer, with counts that stay within what was sent
// and received. A stream sent intact but read in pieces of the sizes the input gives: no
// fault at all, wherever the reads cut it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pattern.h"

namespace {

[[noreturn]] void Finding(const char* what, const porttest::Checker& c)
{
    std::fprintf(stderr, "portcheck_fuzz: %s: received %llu lost %llu extra %llu changed %llu\n", what,
                 (unsigned long long)c.received, (unsigned long long)c.lost, (unsigned long long)c.extra,
                 (unsigned long long)c.changed);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const porttest::Stream stream{data[1], data[2]};
    if (data[0] & 1) {
        porttest::Checker checker(stream);
        // An intact stream, cut where the input says.
        std::uint64_t at = 0;
        std::vector<std::uint8_t> piece;
        for (std::size_t i = 3; i < size; ++i) {
            piece.resize(std::size_t(data[i]) + 1);
            stream.Fill(at, piece.data(), piece.size());
            checker.Feed(piece.data(), piece.size());
            at += piece.size();
        }
        checker.Finish(at);
        if (checker.lost || checker.extra || checker.changed || checker.first)
            Finding("a fault in an intact stream", checker);
        return 0;
    }
    // Arbitrary bytes against a stream of `sent` bytes, read in pieces of up to 64.
    const std::uint64_t sent = (std::uint64_t(data[1]) << 4) + data[2];
    porttest::Checker checker(stream, sent);
    for (std::size_t at = 3; at < size; at += 64)
        checker.Feed(data + at, std::min<std::size_t>(64, size - at));
    checker.Finish(sent);
    const std::uint64_t received = size - 3;
    if (checker.received != received)
        Finding("received is not what came", checker);
    if (checker.extra > received || checker.changed > received)
        Finding("more extra or changed bytes than came", checker);
    if (checker.lost + checker.changed > sent)
        Finding("more bytes lost or changed than were sent", checker);
    if (checker.Reached() < sent)
        Finding("the end of the stream not reached after Finish", checker);
    if ((checker.lost || checker.extra || checker.changed) && !checker.first)
        Finding("a fault without a first difference", checker);
    return 0;
}
