// The highlight ring's pixels, and the texts a highlight derives from its title.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "boardhighlight.h"
#include "graphics.h"
#include "ring.h"

namespace {

using Pixel = std::array<int, 4>; // blue, green, red, fourth byte

std::unique_ptr<TBitmap> Filled(int w, int h, Pixel p)
{
    auto bmp = std::make_unique<TBitmap>();
    bmp->SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int i = 0; i < 4; ++i)
                bmp->ScanLine(y)[4 * x + i] = static_cast<std::uint8_t>(p[i]);
    return bmp;
}

Pixel At(const TBitmap& bmp, int x, int y)
{
    const std::uint8_t* q = bmp.ScanLine(y) + 4 * x;
    return {q[0], q[1], q[2], q[3]};
}

constexpr TColor kYellow = 0x00FFFF; // blue 0, green 255, red 255
constexpr TColor kBlue = 0xFF0000;

} // namespace

// 5 x 5 pixels: u and v take -1, -0.5, 0, 0.5, 1; the centre lies in the inner disc.
TEST(PaintRing, InnerDiscIsTintedWithWeightPoint16TimesIntensity)
{
    auto bmp = Filled(5, 5, {100, 100, 100, 0xFF});
    PaintRing(bmp.get(), 4, 4, 0.5f, kYellow, false);
    // w = 0.16 * 0.5 = 0.08, k = 0.92: blue 100 * 0.92 = 92, green and red 92 + 255 * 0.08 = 112.4.
    EXPECT_EQ(At(*bmp, 2, 2), (Pixel{92, 112, 112, 0xFF}));

    auto bright = Filled(5, 5, {100, 100, 100, 0xFF});
    PaintRing(bright.get(), 4, 4, 0.5f, kYellow, true);
    EXPECT_EQ(At(*bright, 2, 2), (Pixel{92, 112, 112, 0xFF})) << "the bright image keeps the same inner tint";
}

TEST(PaintRing, PixelsOnAndOutsideTheEllipseAreUnchanged)
{
    const Pixel bg{10, 20, 30, 0x7F};
    for (bool bright : {false, true}) {
        auto bmp = Filled(5, 5, bg);
        PaintRing(bmp.get(), 4, 4, 1.0f, kYellow, bright);
        // Middles of the edges (d = 1 exactly) and corners (d = 2).
        for (auto [x, y] : {std::pair{0, 2}, {4, 2}, {2, 0}, {2, 4}, {0, 0}, {4, 4}, {0, 4}, {4, 0}})
            EXPECT_EQ(At(*bmp, x, y), bg) << x << "," << y << " bright " << bright;
        // d = 0.5: radius 0.707, still inside the inner disc.
        EXPECT_NE(At(*bmp, 1, 1), bg);
    }
}

// 17 x 3 pixels: sx = 0.125, so x = 15 gives u = 0.875 (the ring's centre line), v = 0 at y = 1.
TEST(PaintRing, CentreLineHasFullWeightAndTurnsWhiteInTheBrightImage)
{
    // Full weight at half intensity: w = k = 0.5, so each byte is (B + ring) / 2, ties to even.
    auto bmp = Filled(17, 3, {2, 2, 2, 0xFF});
    PaintRing(bmp.get(), 16, 2, 0.5f, kYellow, false);
    EXPECT_EQ(At(*bmp, 15, 1), (Pixel{1, 128, 128, 0xFF})) << "257 / 2 = 128.5 goes to 128";
    EXPECT_EQ(At(*bmp, 1, 1), (Pixel{1, 128, 128, 0xFF})) << "mirror image at u = -0.875";

    auto odd = Filled(17, 3, {5, 4, 4, 0xFF});
    PaintRing(odd.get(), 16, 2, 0.5f, kYellow, false);
    EXPECT_EQ(At(*odd, 15, 1), (Pixel{2, 130, 130, 0xFF})) << "2.5 -> 2 and 129.5 -> 130";

    // Bright: w = 2 > 1, so the pixel becomes white (fourth byte 0) and w = 0: pure white.
    auto bright = Filled(17, 3, {40, 50, 60, 0xFF});
    PaintRing(bright.get(), 16, 2, 1.0f, kBlue, true);
    EXPECT_EQ(At(*bright, 15, 1), (Pixel{255, 255, 255, 0}));
    EXPECT_EQ(At(*bright, 1, 1), (Pixel{255, 255, 255, 0}));
    // x = 14: u = 0.75, inside the inner disc: the plain tint, not white.
    // w = 0.16: blue 40 * 0.84 + 255 * 0.16 = 74.4, green 42, red 50.4.
    EXPECT_EQ(At(*bright, 14, 1), (Pixel{74, 42, 50, 0xFF}));
    // x = 16 is the edge (u = 1): unchanged.
    EXPECT_EQ(At(*bright, 16, 1), (Pixel{40, 50, 60, 0xFF}));
}

// 201 x 3 pixels: u = x * 0.01 - 1, v = 0. The ring joins the inner disc at radius 0.77.
TEST(PaintRing, RingJoinsTheInnerDiscWithoutAStep)
{
    auto bmp = Filled(201, 3, {200, 200, 200, 0xFF});
    PaintRing(bmp.get(), 200, 2, 1.0f, kYellow, false);
    // Inner disc, w = 0.16: blue 200 * 0.84 = 168, green 168 + 40.8 = 208.8.
    const Pixel inner{168, 209, 209, 0xFF};
    EXPECT_EQ(At(*bmp, 24, 1), inner) << "radius 0.76";
    EXPECT_EQ(At(*bmp, 23, 1), inner) << "radius 0.77";
    // Radius 0.78: w = 1 - 8 * 0.095 = 0.24: blue 152, green 152 + 61.2 = 213.2.
    EXPECT_EQ(At(*bmp, 22, 1), (Pixel{152, 213, 213, 0xFF}));
    // Radius 0.99: w = 1 - 8 * 0.115 = 0.08: blue 184, green 184 + 20.4 = 204.4.
    EXPECT_EQ(At(*bmp, 1, 1), (Pixel{184, 204, 204, 0xFF}));
    EXPECT_EQ(At(*bmp, 100, 1), inner) << "centre";
}

TEST(PaintRing, DegenerateSizesDrawNothingAndStayInsideTheBitmap)
{
    const Pixel bg{1, 2, 3, 4};
    for (auto [maxX, maxY] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -1}, {0, 0}}) {
        auto bmp = Filled(5, 5, bg);
        PaintRing(bmp.get(), maxX, maxY, 1.0f, kYellow, true);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                ASSERT_EQ(At(*bmp, x, y), bg) << maxX << "x" << maxY;
    }
    // A ring larger than the bitmap paints only the pixels that exist.
    auto small = Filled(3, 3, bg);
    PaintRing(small.get(), 40, 40, 1.0f, kYellow, false);
    EXPECT_EQ(At(*small, 0, 0), bg);
    PaintRing(nullptr, 4, 4, 1.0f, kYellow, false);
}

// On a 2x surface the three images hold the device pixels under the control and the ring is
// the formula evaluated on that grid (MaxX = 2 * Width - 1), not the 1x ring blown up; painting
// copies the chosen image back pixel for pixel.
TEST(BoardHighlight, ImagesAtTwiceTheScaleHoldTheRingOnTheDeviceGrid)
{
    constexpr int kScale = 2, kLeft = 5, kTop = 4, kW = 28, kH = 20;
    TBitmap surface;
    surface.SetScale(kScale);
    surface.SetSize(40, 30);
    // A background that differs in every device pixel, so a copy from the wrong place shows.
    for (int y = 0; y < surface.PixelHeight(); ++y)
        for (int x = 0; x < surface.PixelWidth(); ++x)
            for (int i = 0; i < 4; ++i)
                surface.ScanLine(y)[4 * x + i] = static_cast<std::uint8_t>(x * 3 + y * 7 + i * 50);
    TBitmap background;
    background.Assign(&surface);

    TBoardHighlight h(nullptr);
    h.SetBounds(kLeft, kTop, kW, kH);
    h.PaintOn(&surface.Image());
    ASSERT_TRUE(h.Initialized());

    struct Image {
        const TBitmap* image;
        float intensity;
        bool bright;
    };
    for (const Image& item :
         {Image{h.IdleImage(), 0.5f, false}, Image{h.HoverImage(), 0.75f, false}, Image{h.ActiveImage(), 1.0f, true}}) {
        SCOPED_TRACE(item.intensity);
        ASSERT_EQ(item.image->Width(), kW);
        ASSERT_EQ(item.image->Height(), kH);
        ASSERT_EQ(item.image->PixelWidth(), kScale * kW);
        ASSERT_EQ(item.image->PixelHeight(), kScale * kH);
        auto want = Filled(kScale * kW, kScale * kH, {});
        for (int y = 0; y < kScale * kH; ++y)
            for (int x = 0; x < kScale * kW; ++x)
                std::memcpy(want->ScanLine(y) + 4 * x,
                            background.ScanLine(kScale * kTop + y) + 4 * (kScale * kLeft + x), 4);
        PaintRing(want.get(), kScale * kW - 1, kScale * kH - 1, item.intensity, kYellow, item.bright);
        for (int y = 0; y < kScale * kH; ++y)
            for (int x = 0; x < kScale * kW; ++x)
                ASSERT_EQ(At(*item.image, x, y), At(*want, x, y)) << x << "," << y;
    }
    // The idle image is what the paint left on the surface, and nothing around it changed.
    for (int y = 0; y < surface.PixelHeight(); ++y)
        for (int x = 0; x < surface.PixelWidth(); ++x) {
            const int ix = x - kScale * kLeft, iy = y - kScale * kTop;
            const bool inside = ix >= 0 && ix < kScale * kW && iy >= 0 && iy < kScale * kH;
            ASSERT_EQ(At(surface, x, y), inside ? At(*h.IdleImage(), ix, iy) : At(background, x, y)) << x << "," << y;
        }
}

TEST(TitleTexts, CaptionAndIdentFromTitle)
{
    struct Case {
        const char* title;
        const char* caption;
        const char* ident;
    };
    const Case cases[] = {
        {"&Baud Multiplier", "Baud Multiplier", "BaudMultiplier"},
        {"&Port Termination", "Port Termination", "PortTermination"},
        {"", "", ""},
        {"Plain_1", "Plain_1", "Plain_1"},
        {"_x", "_x", "_x"},
        {"a&&b", "a&b", "ab"},
        {"&&", "&", ""},
        {"Trailing&", "Trailing", "Trailing"},
        {"12 Ports", "12 Ports", "Ports"},
        {"3-4", "3-4", ""},
        {"--_9 a", "--_9 a", "_9a"},
        {"\xC3\xA9t\xC3\xA9 RS-485", "\xC3\xA9t\xC3\xA9 RS-485", "tRS485"}, // only ASCII letters count
        {"x", "x", "x"},
        {"9", "9", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StripHotkey(c.title), c.caption) << c.title;
        EXPECT_EQ(TitleToIdent(c.title), c.ident) << c.title;
    }
}

TEST(BoardHighlight, DefaultsAndTypeTable)
{
    TBoardHighlight h(nullptr);
    EXPECT_EQ(h.Width(), 65);
    EXPECT_EQ(h.Height(), 65);
    EXPECT_EQ(h.HighlightType(), htSettings);
    EXPECT_TRUE(h.CreatePopup());
    EXPECT_EQ(h.RadioPanel(), nullptr);
    EXPECT_EQ(h.Title(), "");
    EXPECT_EQ(h.Popup(), nullptr);
    EXPECT_FALSE(h.Hover() || h.Pinned() || h.PopupActive() || h.Initialized());

    struct Row {
        THighlightType type;
        TColor color;
        float idle, hover, active;
    };
    // htSettings last: setting the current type again must keep the values.
    for (Row r : {Row{htSettings, 0x00FFFF, 0.5f, 0.75f, 1.0f}, Row{htOptions, 0xFF0000, 0.25f, 0.5f, 1.0f},
                  Row{htCalibration, 0x0000FF, 0.5f, 0.75f, 1.0f}, Row{htSettings, 0x00FFFF, 0.5f, 0.75f, 1.0f}}) {
        h.SetHighlightType(r.type);
        EXPECT_EQ(h.RingColor(), r.color) << r.type;
        EXPECT_EQ(h.IdleIntensity(), r.idle) << r.type;
        EXPECT_EQ(h.HoverIntensity(), r.hover) << r.type;
        EXPECT_EQ(h.ActiveIntensity(), r.active) << r.type;
    }

    h.SetTitle("&Port Termination");
    EXPECT_EQ(h.PopupCaption(), "Port Termination");
    EXPECT_EQ(h.NamePrefix(), "PortTermination");
}
