// The bytes a port sends and how a receiver accounts for what arrived. A stream is a run of
// 16-byte frames; each frame starts with a header naming the run, the sending port and the
// frame's number, then pseudo-random bytes of that number. Any byte of a stream can be
// computed from its offset alone, so a receiver that meets a lost, repeated or changed byte
// finds its place again from the bytes around it (or from the next header) and counts one
// fault, not every later byte as changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace porttest {

constexpr std::size_t kFrameSize = 16;

struct Stream {
    std::uint8_t run = 0; // tells this run's bytes from a stale echo of an earlier one
    std::uint8_t id = 0;  // the sending port
    std::uint8_t Byte(std::uint64_t offset) const;
    void Fill(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;
    // Whether `frame` (kFrameSize bytes) is a whole frame of this run; its sender and number.
    static bool ParseFrame(std::uint8_t run, const std::uint8_t* frame, std::uint8_t& id, std::uint64_t& number);
};

// Checks the bytes that arrive against one stream. Memory stays bounded whatever the length.
class Checker {
public:
    // `limit`: the most the sender will send; bytes beyond it are extra whatever they are.
    explicit Checker(Stream stream, std::uint64_t limit = ~std::uint64_t(0)) : stream_(stream), limit_(limit) {}
    void Feed(const std::uint8_t* data, std::size_t count);
    // The sender is done and wrote `sent` bytes: account for everything still held, and for
    // what never came as lost.
    void Finish(std::uint64_t sent);
    // How far into the stream the bytes have arrived (complete when it reaches what was sent).
    std::uint64_t Reached() const { return expected_; }

    std::uint64_t received = 0, lost = 0, extra = 0, changed = 0;
    std::optional<Difference> first;

private:
    void Process(bool final, std::uint64_t sent);
    int Score(long shift, std::size_t ahead) const;
    bool Resync(std::uint64_t sent);
    void Step(bool same);
    void Skip(std::uint64_t count);
    void NoteDifference();

    Stream stream_;
    std::uint64_t limit_;
    std::vector<std::uint8_t> buffer_; // received, from a few bytes before `at_`
    std::size_t at_ = 0;               // next byte of buffer_ to judge
    std::uint64_t expected_ = 0;       // its offset in the stream
    std::uint64_t high_ = 0;           // the furthest offset accounted for: below it, a repeat
};

// Hex window "41 42 [43] 44" of `count` bytes around `at` (marked), clipped to the data.
std::string HexWindow(const std::uint8_t* data, std::size_t size, std::size_t at);

} // namespace porttest
