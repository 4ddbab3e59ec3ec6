// The text a screen reader speaks for a caption: access-key ampersands go, a doubled one stays
// as one, line breaks become blanks.
#include <gtest/gtest.h>

#include "accessible.h"

TEST(AccessibleText, CaptionsAsSpoken)
{
    struct Case {
        const char* caption;
        const char* spoken;
    };
    const Case cases[] = {
        {"", ""},
        {"&Baud Multiplier", "Baud Multiplier"},
        {"Baud && Rate", "Baud & Rate"},
        {"&&&Next", "&Next"},
        {"Trailing&", "Trailing"},
        {"X8\r\nCLK", "X8 CLK"},
        {"X8\nCLK\r", "X8 CLK "},
        {"RS-485 (OCTA-485)", "RS-485 (OCTA-485)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessibleText(c.caption), c.spoken) << c.caption;
}
