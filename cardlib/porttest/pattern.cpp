#include "pattern.h"

#include <algorithm>
#include <cstdio>

namespace porttest {

namespace {

constexpr std::uint8_t kMagic = 0xA5;
constexpr std::size_t kAhead = 12; // bytes compared to judge a fault
constexpr long kShift = 24;        // the longest loss or repeat looked for around a fault
constexpr std::size_t kKeep = 8;   // bytes kept before the judged one, for the hex window
constexpr std::size_t kCompact = 4096;

std::uint64_t Mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void MakeFrame(std::uint8_t run, std::uint8_t id, std::uint64_t number, std::uint8_t* out)
{
    const std::uint32_t n = static_cast<std::uint32_t>(number & 0xFFFFFF);
    const std::uint64_t h = Mix((std::uint64_t(run) << 56) ^ (std::uint64_t(id) << 48) ^ n);
    const std::uint64_t body = Mix(h);
    out[0] = kMagic;
    out[1] = run;
    out[2] = id;
    out[3] = n & 0xFF;
    out[4] = (n >> 8) & 0xFF;
    out[5] = (n >> 16) & 0xFF;
    out[6] = h & 0xFF;
    out[7] = (h >> 8) & 0xFF;
    for (int i = 0; i < 8; ++i)
        out[8 + i] = (body >> (8 * i)) & 0xFF;
}

} // namespace

std::uint8_t Stream::Byte(std::uint64_t offset) const
{
    std::uint8_t frame[kFrameSize];
    MakeFrame(run, id, offset / kFrameSize, frame);
    return frame[offset % kFrameSize];
}

void Stream::Fill(std::uint64_t offset, std::uint8_t* out, std::size_t count) const
{
    std::uint8_t frame[kFrameSize];
    std::uint64_t number = ~std::uint64_t(0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = offset + i;
        if (at / kFrameSize != number) {
            number = at / kFrameSize;
            MakeFrame(run, id, number, frame);
        }
        out[i] = frame[at % kFrameSize];
    }
}

bool Stream::ParseFrame(std::uint8_t run, const std::uint8_t* frame, std::uint8_t& id, std::uint64_t& number)
{
    if (frame[0] != kMagic || frame[1] != run)
        return false;
    const std::uint64_t n = frame[3] | (frame[4] << 8) | (std::uint64_t(frame[5]) << 16);
    std::uint8_t expect[kFrameSize];
    MakeFrame(run, frame[2], n, expect);
    if (!std::equal(expect, expect + kFrameSize, frame))
        return false;
    id = frame[2];
    number = n;
    return true;
}

std::string HexWindow(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    std::string text;
    const std::size_t from = at > 4 ? at - 4 : 0;
    const std::size_t to = std::min(size, at + 8);
    for (std::size_t i = from; i < to; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, i == at ? "[%02X]" : "%02X", data[i]);
        if (!text.empty())
            text += ' ';
        text += hex;
    }
    return text;
}

void Checker::Feed(const std::uint8_t* data, std::size_t count)
{
    received += count;
    buffer_.insert(buffer_.end(), data, data + count);
    Process(false, ~std::uint64_t(0));
}

void Checker::Finish(std::uint64_t sent)
{
    sent = std::min(sent, limit_);
    Process(true, sent);
    expected_ = std::max(expected_, high_);
    if (expected_ < sent) {
        lost += sent - expected_;
        if (!first) {
            // Nothing differed, the end never came: the difference is the first missing byte.
            Difference d;
            d.offset = expected_;
            std::vector<std::uint8_t> want(std::min<std::uint64_t>(sent - expected_, 8));
            stream_.Fill(expected_, want.data(), want.size());
            d.expected = HexWindow(want.data(), want.size(), 0);
            d.received = "(nothing)";
            first = d;
        }
        expected_ = sent;
    }
}

// How many of the bytes after a fault agree with the stream if `shift` bytes were lost
// (positive), repeated or extra (negative), or the one byte changed (zero).
int Checker::Score(long shift, std::size_t limit) const
{
    int matches = 0;
    std::size_t compared = 0;
    for (std::size_t i = shift == 0 ? 1 : 0; compared < kAhead; ++i) {
        const std::size_t rx = at_ + i + (shift < 0 ? std::size_t(-shift) : 0);
        const std::uint64_t exp = expected_ + i + (shift > 0 ? std::uint64_t(shift) : 0);
        if (rx >= buffer_.size() || exp >= limit)
            break;
        const bool match = buffer_[rx] == stream_.Byte(exp);
        matches += match;
        ++compared;
        // More misses than any acceptable score has: garbage costs a few bytes per shift.
        if (int(compared) - matches > int(kAhead) / 6)
            return -1;
    }
    // Five in six of what could be compared; at the very end a few bytes must do.
    if (compared == 0 || matches * 6 < int(compared) * 5)
        return -1;
    return matches;
}

// After a longer loss or repeat: the next whole frame of this stream tells where it is,
// if that place is one the stream can have reached (a frame number far off is noise that
// happens to look like a frame, or a stale stream).
bool Checker::Resync(std::uint64_t sent)
{
    constexpr std::uint64_t kWindow = 1 << 20;
    for (std::size_t q = at_ + 1; q + kFrameSize <= buffer_.size(); ++q) {
        std::uint8_t id = 0;
        std::uint64_t number = 0;
        if (!Stream::ParseFrame(stream_.run, &buffer_[q], id, number) || id != stream_.id)
            continue;
        std::uint64_t p = number * kFrameSize;
        if (p >= sent || (p > expected_ ? p - expected_ : expected_ - p) > kWindow)
            continue;
        // The bytes just before the header may be the end of the frame before it.
        while (q > at_ && p > 0 && buffer_[q - 1] == stream_.Byte(p - 1))
            --q, --p;
        const std::uint64_t skipped = q - at_;
        if (p >= expected_) {
            const std::uint64_t gap = p - expected_;
            const std::uint64_t common = std::min(gap, skipped);
            for (std::uint64_t k = 0; k < common; ++k)
                Step(false);
            if (gap > skipped)
                Skip(gap - skipped);
            else
                extra += skipped - gap, at_ = q;
        } else {
            extra += skipped;
            at_ = q;
            expected_ = p;
        }
        return true;
    }
    return false;
}

void Checker::NoteDifference()
{
    if (first)
        return;
    Difference d;
    d.offset = expected_;
    const std::uint64_t from = expected_ >= 4 ? expected_ - 4 : 0;
    std::uint8_t want[12];
    stream_.Fill(from, want, sizeof want);
    d.expected = HexWindow(want, sizeof want, std::size_t(expected_ - from));
    d.received = HexWindow(buffer_.data(), buffer_.size(), at_);
    first = d;
}

// One received byte judged against the expected one. A place accounted for before (a
// stretch heard again) counts as extra, never twice as changed.
void Checker::Step(bool same)
{
    if (expected_ < high_)
        ++extra;
    else if (!same)
        ++changed;
    ++at_;
    high_ = std::max(high_, ++expected_);
}

// Expected bytes that never came; only places not accounted for before count as lost.
void Checker::Skip(std::uint64_t count)
{
    const std::uint64_t to = expected_ + count;
    if (to > high_)
        lost += to - std::max(expected_, high_);
    expected_ = to;
    high_ = std::max(high_, to);
}

void Checker::Process(bool final, std::uint64_t sent)
{
    sent = std::min(sent, limit_);
    while (at_ < buffer_.size()) {
        const std::size_t avail = buffer_.size() - at_;
        if (expected_ >= sent) {
            NoteDifference();
            extra += avail;
            at_ = buffer_.size();
            break;
        }
        if (buffer_[at_] == stream_.Byte(expected_)) {
            Step(true);
            continue;
        }
        if (!final && avail < kAhead + kShift + kFrameSize)
            break;
        NoteDifference();
        long best = 0;
        bool found = Score(0, sent) >= 0;
        for (long k = 1; !found && k <= kShift; ++k) {
            if (Score(k, sent) >= 0)
                best = k, found = true;
            else if (Score(-k, sent) >= 0)
                best = -k, found = true;
        }
        if (found && best > 0) {
            Skip(std::uint64_t(best));
        } else if (found && best < 0) {
            extra += std::uint64_t(-best);
            at_ += std::size_t(-best);
        } else if (found || !Resync(sent)) {
            Step(false);
        }
    }
    if (at_ > kCompact) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(at_ - kKeep));
        at_ = kKeep;
    }
}

} // namespace porttest
