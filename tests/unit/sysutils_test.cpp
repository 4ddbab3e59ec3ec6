// The class library's ground-floor string helpers.

#include "sysutils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

// Every writer of hex text goes through IntToHex: the digits, the padding and the case, against
// the C library's own %X and %x over values at every digit boundary.
TEST(IntToHex, WritesAsPrintfDoesAtEveryWidthAndCase)
{
    struct Case {
        std::uint64_t value;
        int digits;
        HexCase letters;
        const char* want;
    };
    const Case cases[] = {
        {0, 0, HexCase::Upper, "0"},
        {0, 4, HexCase::Upper, "0000"},
        {0xE800, 4, HexCase::Upper, "E800"},
        {0x11, 4, HexCase::Upper, "0011"},
        {0x10000, 4, HexCase::Upper, "10000"}, // at least, never cut
        {0xB, 2, HexCase::Upper, "0B"},
        {0x3F8, 0, HexCase::Upper, "3F8"},
        {0x5A17, 8, HexCase::Upper, "00005A17"},
        {0xabcdef, 2, HexCase::Lower, "abcdef"},
        {0x2A, 2, HexCase::Lower, "2a"},
        {0x3, 1, HexCase::Lower, "3"},
        {0xFFFFFFFFFFFFFFFF, 0, HexCase::Upper, "FFFFFFFFFFFFFFFF"},
        {0xFFFFFFFFFFFFFFFF, 20, HexCase::Lower, "0000ffffffffffffffff"},
        {0x1, -3, HexCase::Upper, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(IntToHex(c.value, c.digits, c.letters), c.want);
    }

    for (int bits = 0; bits <= 64; ++bits) {
        const std::uint64_t top = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t(1) << bits);
        for (std::uint64_t value : {top - 1, top, top + 1, top * 0xA5 + 0x5A})
            for (int digits : {0, 1, 2, 4, 8, 17}) {
                char upper[40], lower[40];
                std::snprintf(upper, sizeof upper, "%0*llX", digits, static_cast<unsigned long long>(value));
                std::snprintf(lower, sizeof lower, "%0*llx", digits, static_cast<unsigned long long>(value));
                EXPECT_EQ(IntToHex(value, digits), upper);
                EXPECT_EQ(IntToHex(value, digits, HexCase::Lower), lower);
            }
    }
}

} // namespace
