// The jumper drawing: its pictures, the turn into the four directions, the size exchange,
// repaint requests and the click.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "forms.h"
#include "graphics.h"
#include "radiopanel.h"
#include "testapp.h"
#include "twojumper.h"

namespace {

// Reads one pixel straight from the row's memory, four bytes each with blue first, so p[2] is red.
// x and y count device pixels and are not range-checked: in a 34 x 18 picture painted at scale 2,
// x runs to 67 and y to 35.
TColor PixelAt(const TBitmap& bitmap, int x, int y)
{
    const std::uint8_t* p = bitmap.ScanLine(y) + static_cast<std::size_t>(x) * 4;
    return RGB(p[2], p[1], p[0]);
}

// Resolved to plain RGB once, because the pixels it is compared with hold RGB values and not
// system colour codes.
const TColor kFace = ColorToRGB(clBtnFace);

// '.' background, '#' black outline, 'o' grey body, 'm' maroon cap, 'Y' yellow pin.
TColor ArtColor(char c)
{
    switch (c) {
    case '.': return kFace;
    case '#': return clBlack;
    case 'o': return clGray;
    case 'm': return clMaroon;
    case 'Y': return clYellow;
    default: return clNone;
    }
}

// The picture as art, '?' for a colour that has no letter; compared as text so that a
// failure prints both pictures.
std::vector<std::string> AsArt(const TBitmap& bitmap)
{
    // Each pixel is tried against the five letters, and '?' stays when none fits. The loops run
    // over Width and Height, which stay 34 x 18 even when the picture has 68 x 36 device pixels,
    // so the art is a whole picture only at scale 1.
    std::vector<std::string> art;
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::string row;
        for (int x = 0; x < bitmap.Width(); ++x) {
            char letter = '?';
            for (char c : std::string(".#omY"))
                if (ArtColor(c) == PixelAt(bitmap, x, y))
                    letter = c;
            row += letter;
        }
        art.push_back(row);
    }
    return art;
}

// The main window's clock jumper, open: rounded body (1, 1)-(33, 17) with 9 x 9 corners,
// pins in the boxes (8, 6)-(14, 12) and (20, 6)-(26, 12).
const std::vector<std::string> kOpen34x18 = {
    "..................................", "...############################...", "..#oooooooooooooooooooooooooooo#..",
    ".#oooooooooooooooooooooooooooooo#.", ".#oooooooooooooooooooooooooooooo#.", ".#oooooooooooooooooooooooooooooo#.",
    ".#oooooooYYYYooooooooYYYYooooooo#.", ".#ooooooYYYYYYooooooYYYYYYoooooo#.", ".#ooooooYYYYYYooooooYYYYYYoooooo#.",
    ".#ooooooYYYYYYooooooYYYYYYoooooo#.", ".#ooooooYYYYYYooooooYYYYYYoooooo#.", ".#oooooooYYYYooooooooYYYYooooooo#.",
    ".#oooooooooooooooooooooooooooooo#.", ".#oooooooooooooooooooooooooooooo#.", ".#oooooooooooooooooooooooooooooo#.",
    "..#oooooooooooooooooooooooooooo#..", "...############################...", "..................................",
};

// Derives the closed picture from the open one: the cap fills the whole control with square
// corners, its outline lies on the outermost pixels, and the pins stay where kOpen34x18 has them.
std::vector<std::string> ClosedArt()
{
    std::vector<std::string> art(18, std::string(34, 'm'));
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 34; ++x) {
            if (x == 0 || y == 0 || x == 33 || y == 17)
                art[y][x] = '#';
            else if (kOpen34x18[y][x] == 'Y')
                art[y][x] = 'Y';
        }
    return art;
}

// Works on its own copy of the art, so the constant picture passed in keeps its letters for the
// other cases.
std::vector<std::string> Replace(std::vector<std::string> art, char from, char to)
{
    for (std::string& row : art)
        for (char& c : row)
            if (c == from)
                c = to;
    return art;
}

// Draws without painting, so no size exchange takes place and a sideways orientation must come
// with its sides already turned, such as 18 x 34 for otRight. The result refers to the jumper's
// own picture: it must not be used after the jumper is gone, and pixels of an earlier state must
// be read before the next render.
const TBitmap& Render(TTwoJumper& jumper, int width, int height, TOrientationType orientation)
{
    jumper.SetBounds(0, 0, width, height);
    jumper.SetOrientation(orientation);
    jumper.RenderPicture();
    return jumper.Picture();
}

// The picture a jumper paints onto a surface of `scale` (the way a window on a scaled screen
// paints it).
const TBitmap& PaintAt(TTwoJumper& jumper, int width, int height, TOrientationType orientation, int scale,
                       TBitmap& surface)
{
    // The surface leaves a margin of 2 units around the jumper, which sits at (2, 2); at scale 2
    // that is device pixel (4, 4). This is the jumper's first paint in each caller, so width and
    // height are kept as given and must already suit the orientation.
    surface.SetScale(scale);
    surface.SetSize(width + 4, height + 4);
    jumper.SetBounds(2, 2, width, height);
    jumper.SetOrientation(orientation);
    jumper.PaintOn(&surface.Image());
    return jumper.Picture();
}

// Counts repaint requests instead of making them.
class CountingJumper : public TTwoJumper {
public:
    using TTwoJumper::TTwoJumper;
    void Invalidate() override { ++invalidations; }
    int invalidations = 0;
};

// A panel that is a radio panel in all but name.
class TOptionPanel : public TRadioPanel {
public:
    using TRadioPanel::TRadioPanel;
    // Only the name differs, while the C++ type is still derived from TRadioPanel. The tests below
    // expect a jumper to treat this panel as a plain one, so recognition must go by the class name
    // and not by the type.
    std::string ClassName() const override { return "TOptionPanel"; }
};

// A parent that is no radio panel but meets its jumpers through the host interface, and
// records what it is told.
class TRecordingHost : public TPanel, public TJumperHost {
public:
    using TPanel::TPanel;
    // With hosts set to false the panel still has the interface but declines its jumpers, which
    // must then behave as on a plain panel.
    bool HostsJumpers() const override { return hosts; }
    void JumperClicked(TTwoJumper* jumper) override
    {
        // Records the state at the moment of the call, which shows that the jumper has already
        // toggled when its host is told.
        events.push_back(jumper->Closed() ? "host sees closed" : "host sees open");
    }
    bool hosts = true;
    // The test's OnClick handler appends to this same list, so one comparison checks both the
    // calls and their order.
    std::vector<std::string> events;
};

} // namespace

TEST(TwoJumper, ConstructionDefaults)
{
    TTwoJumper jumper(nullptr);
    // Other tests lean on these defaults: the art letters stand for these colours, and the setter
    // test passes the same values as its unchanged ones.
    EXPECT_EQ(jumper.Width(), 34);
    EXPECT_EQ(jumper.Height(), 18);
    EXPECT_EQ(jumper.Orientation(), otUp);
    EXPECT_FALSE(jumper.Closed());
    EXPECT_EQ(jumper.BaseColor(), clGray);
    EXPECT_EQ(jumper.PinColor(), clYellow);
    EXPECT_EQ(jumper.JumperColor(), clMaroon);
    EXPECT_EQ(jumper.BorderStyle(), bsSingle);
    EXPECT_NE(jumper.ControlStyle() & csReplicatable, 0u);
}

TEST(TwoJumper, WorkedGeometryPicturesForEveryStateAndBorder)
{
    const std::vector<std::string> closed = ClosedArt();
    struct Case {
        bool closed;
        TBorderStyle border;
        std::vector<std::string> art;
    };
    const Case cases[] = {
        {false, bsSingle, kOpen34x18},
        {true, bsSingle, closed},
        // Without an outline the pen takes the body colour: no black anywhere.
        {false, bsNone, Replace(kOpen34x18, '#', 'o')},
        {true, bsNone, Replace(closed, '#', 'm')},
    };
    // A new jumper for each case keeps the state and border of one picture from leaking into the
    // next. Only the outline's colour depends on the border style; the body keeps its size, which
    // is why swapping letters in the art is enough for bsNone.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.closed ? "closed" : "open") + (c.border == bsNone ? ", bsNone" : ", bsSingle"));
        TTwoJumper jumper(nullptr);
        jumper.SetClosed(c.closed);
        jumper.SetBorderStyle(c.border);
        EXPECT_EQ(AsArt(Render(jumper, 34, 18, otUp)), c.art);
    }
}

TEST(TwoJumper, ColoursComeFromTheProperties)
{
    TTwoJumper jumper(nullptr);
    jumper.SetBaseColor(clTeal);
    jumper.SetPinColor(clWhite);
    jumper.SetJumperColor(clNavy);
    const TBitmap& open = Render(jumper, 34, 18, otUp);
    // Row 9 crosses the left pin, whose box covers columns 8 to 13: x = 4 is still body and x = 10
    // is pin.
    EXPECT_EQ(PixelAt(open, 4, 9), clTeal);
    EXPECT_EQ(PixelAt(open, 10, 9), clWhite);
    // The cap takes over the body pixel at x = 4 while the pin keeps its own colour, so
    // JumperColor replaces BaseColor only where the body shows.
    jumper.SetClosed(true);
    jumper.RenderPicture();
    EXPECT_EQ(PixelAt(jumper.Picture(), 4, 9), clNavy);
    EXPECT_EQ(PixelAt(jumper.Picture(), 10, 9), clWhite);
}

TEST(TwoJumper, VerticalLayoutJumperIsTheQuarterTurnClockwise)
{
    // LDOutJumper and LDInJumper: 18 x 34 with otRight show the clock jumper's picture
    // turned so that its left end comes to the top.
    for (bool closed : {false, true}) {
        TTwoJumper jumper(nullptr);
        jumper.SetClosed(closed);
        const TBitmap& turned = Render(jumper, 18, 34, otRight);
        ASSERT_EQ(turned.Width(), 18);
        ASSERT_EQ(turned.Height(), 34);
        const std::vector<std::string> art = closed ? ClosedArt() : kOpen34x18;
        // Pixel (x, y) of the flat picture must land at (17 - y, x). The left column x = 0 becomes
        // the top row, and the pin pixel (8, 8) is found at (9, 8).
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 34; ++x)
                ASSERT_EQ(PixelAt(turned, 17 - y, x), ArtColor(art[y][x])) << closed << " (" << x << ", " << y << ")";
    }
}

TEST(TwoJumper, EachOrientationTurnsTheHorizontalDrawing)
{
    // An odd height puts the pins one row above the middle, so the drawing is not symmetric
    // top to bottom and a wrong turn shows.
    constexpr int BW = 34, BH = 17;
    TTwoJumper reference(nullptr);
    // The upright drawing is the reference for all four turns. It has its own jumper, so the
    // renders below cannot change it.
    const TBitmap& flat = Render(reference, BW, BH, otUp);

    struct Case {
        TOrientationType orientation;
        int width, height; // of the control
        // Maps a pixel of the flat drawing to the place where the turned picture must show it.
        std::function<std::pair<int, int>(int x, int y)> to;
    };
    // The corner (0, 0) shows the turns: it stays for otUp, goes to (33, 16) for otDown, to (0,
    // 33) for otLeft and to (16, 0) for otRight. So otLeft brings the left end to the bottom and
    // otRight brings it to the top.
    const Case cases[] = {
        {otUp, BW, BH,
         [](int x, int y) {
             return std::pair{x, y};
         }},
        {otDown, BW, BH,
         [](int x, int y) {
             return std::pair{BW - 1 - x, BH - 1 - y};
         }},
        {otLeft, BH, BW,
         [](int x, int y) {
             return std::pair{y, BW - 1 - x};
         }},
        {otRight, BH, BW,
         [](int x, int y) {
             return std::pair{BH - 1 - y, x};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        TTwoJumper jumper(nullptr);
        const TBitmap& out = Render(jumper, c.width, c.height, c.orientation);
        ASSERT_EQ(out.Width(), c.width);
        ASSERT_EQ(out.Height(), c.height);
        // Counting first gives one failure for a wrong turn instead of up to 34 x 17 = 578 of
        // them.
        int mismatches = 0;
        for (int y = 0; y < BH; ++y)
            for (int x = 0; x < BW; ++x) {
                const auto [ox, oy] = c.to(x, y);
                if (PixelAt(out, ox, oy) != PixelAt(flat, x, y))
                    ++mismatches;
            }
        EXPECT_EQ(mismatches, 0);
    }
    // The drawing really is lopsided: the half turn differs from the straight copy.
    TTwoJumper down(nullptr);
    // Were the drawing symmetric, an otDown that did not turn at all would pass the loop above;
    // this comparison proves that the loop can fail.
    const TBitmap& turned = Render(down, BW, BH, otDown);
    int differing = 0;
    for (int y = 0; y < BH; ++y)
        for (int x = 0; x < BW; ++x)
            differing += PixelAt(turned, x, y) != PixelAt(flat, x, y);
    EXPECT_GT(differing, 0);
}

// At 2x the documented geometry is drawn on the device grid: the outline is 2 device pixels,
// the pins are discs of 12 device pixels in the boxes (16, 12)-(28, 24) and (40, 12)-(52, 24),
// not the 6-pixel discs blown up.
TEST(TwoJumper, AtTwiceTheScaleTheGeometryIsDrawnOnTheDeviceGrid)
{
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        TTwoJumper jumper(nullptr);
        jumper.SetClosed(closed);
        TBitmap surface;
        const TBitmap& picture = PaintAt(jumper, 34, 18, otUp, 2, surface);
        ASSERT_EQ(picture.Width(), 34);
        ASSERT_EQ(picture.PixelWidth(), 68);
        ASSERT_EQ(picture.PixelHeight(), 36);
        // The limits start outside the 68 x 36 picture on the wrong side, so the first yellow
        // pixel sets all four. If no pin were drawn they would stay at 99 and -1 and fail the
        // comparison below.
        int left = 99, right = -1, top = 99, bottom = -1, count = 0;
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 34; ++x)
                if (PixelAt(picture, x, y) == clYellow) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                    ++count;
                    // The scan covers only the left 34 device columns, and the right pin is
                    // checked as its mirror image: column 16 pairs with 67 - 16 = 51, the last
                    // column of the box (40, 12)-(52, 24).
                    EXPECT_EQ(PixelAt(picture, 67 - x, y), clYellow) << "mirrored pin";
                }
        // The limits are inclusive, so the box (16, 12)-(28, 24) gives 27 and 23. A 1x pin blown
        // up would have the same limits, which is why the pixel count is compared as well.
        EXPECT_EQ(std::vector<int>({left, right, top, bottom}), std::vector<int>({16, 27, 12, 23}));
        // The 1x pin (6 x 6 minus its four corners) blown up would cover 4 x 32 pixels.
        EXPECT_NE(count, 4 * 32);
        // Across the middle row: background, 2-pixel black outline, body.
        const TColor body = closed ? clMaroon : clGray;
        // Row 17 is well away from the rounded corners. The open body starts one unit in, so two
        // background pixels come before its outline; the closed one starts at the very edge.
        const std::vector<TColor> row = {PixelAt(picture, 0, 17), PixelAt(picture, 1, 17), PixelAt(picture, 2, 17),
                                         PixelAt(picture, 3, 17), PixelAt(picture, 4, 17)};
        if (closed)
            EXPECT_EQ(row, (std::vector<TColor>{clBlack, clBlack, body, body, body}));
        else
            EXPECT_EQ(row, (std::vector<TColor>{kFace, kFace, clBlack, clBlack, body}));
    }
}

TEST(TwoJumper, AtTwiceTheScaleEachOrientationTurnsTheDevicePixels)
{
    // PW and PH are the device size of the flat drawing, 68 x 34, while the control is still sized
    // in units. The pixel maps must use the device size.
    constexpr int BW = 34, BH = 17, PW = 2 * BW, PH = 2 * BH;
    TTwoJumper reference(nullptr);
    TBitmap flatSurface;
    const TBitmap& flat = PaintAt(reference, BW, BH, otUp, 2, flatSurface);
    struct Case {
        TOrientationType orientation;
        int width, height; // of the control
        std::function<std::pair<int, int>(int x, int y)> to;
    };
    // otUp is missing because it is the reference itself. The corner (0, 0) now goes to (67, 33)
    // for otDown, to (0, 67) for otLeft and to (33, 0) for otRight.
    const Case cases[] = {
        {otDown, BW, BH,
         [](int x, int y) {
             return std::pair{PW - 1 - x, PH - 1 - y};
         }},
        {otLeft, BH, BW,
         [](int x, int y) {
             return std::pair{y, PW - 1 - x};
         }},
        {otRight, BH, BW,
         [](int x, int y) {
             return std::pair{PH - 1 - y, x};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        TTwoJumper jumper(nullptr);
        TBitmap surface;
        const TBitmap& out = PaintAt(jumper, c.width, c.height, c.orientation, 2, surface);
        ASSERT_EQ(out.PixelWidth(), 2 * c.width);
        ASSERT_EQ(out.PixelHeight(), 2 * c.height);
        int mismatches = 0;
        for (int y = 0; y < PH; ++y)
            for (int x = 0; x < PW; ++x) {
                const auto [ox, oy] = c.to(x, y);
                mismatches += PixelAt(out, ox, oy) != PixelAt(flat, x, y);
            }
        EXPECT_EQ(mismatches, 0);
        // And the surface shows it at the jumper's device place.
        for (int y = 0; y < out.PixelHeight(); ++y)
            for (int x = 0; x < out.PixelWidth(); ++x)
                ASSERT_EQ(PixelAt(surface, 4 + x, 4 + y), PixelAt(out, x, y)) << x << "," << y;
    }
}

TEST(TwoJumper, PinGeometryRoundsHalvesToEven)
{
    // 50 x 10: q = 14, cx = 15, cy = 5 and r = 2, since 10 / 4 = 2.5 goes to the even 2.
    TTwoJumper jumper(nullptr);
    const TBitmap& picture = Render(jumper, 50, 10, otUp);
    std::set<std::pair<int, int>> pins;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 50; ++x)
            if (PixelAt(picture, x, y) == clYellow)
                pins.insert({x, y});
    std::set<std::pair<int, int>> expected;
    // The left pin's twelve pixels: a 4 x 4 box from (13, 3) to (16, 6) without its corners. A
    // radius rounded up to 3 would give a box of 6 x 6.
    const std::pair<int, int> left[] = {{14, 3}, {15, 3}, {13, 4}, {14, 4}, {15, 4}, {16, 4},
                                        {13, 5}, {14, 5}, {15, 5}, {16, 5}, {14, 6}, {15, 6}};
    for (auto [x, y] : left) {
        expected.insert({x, y});
        // The right pin mirrors the left one across the 50 columns, so columns 13 to 16 become 36
        // to 33. Comparing whole sets also catches a yellow pixel anywhere else.
        expected.insert({49 - x, y});
    }
    EXPECT_EQ(pins, expected);
}

TEST(TwoJumper, DegenerateSizesDrawNothingAndDoNotFail)
{
    for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 18}, std::pair{34, 0}, std::pair{1, 1}, std::pair{2, 3}}) {
        for (TOrientationType o : {otUp, otDown, otLeft, otRight}) {
            TTwoJumper jumper(nullptr);
            EXPECT_NO_THROW(Render(jumper, w, h, o)) << w << "x" << h << " " << o;
            // The picture takes the control's exact size even when a side is 0, so a shrunken
            // jumper does not keep an older, larger picture.
            EXPECT_EQ(jumper.Picture().Width(), w);
            EXPECT_EQ(jumper.Picture().Height(), h);
        }
    }
}

TEST(TwoJumper, SizeExchangeWaitsForTheFirstPaint)
{
    TBitmap surface;
    // Wide and high enough for the jumper whichever way its longer side of 34 lies.
    surface.SetSize(60, 60);
    auto paint = [&](TTwoJumper& j) { j.PaintOn(&surface.Image()); };

    // As the layout does it: the turned size is stored before the orientation.
    TTwoJumper laidOut(nullptr);
    // The stored size is already the turned one. Were the first paint to exchange the sides
    // because otRight differs from the default otUp, the jumper would end up at 34 x 18; the
    // second paint shows that no exchange was merely put off.
    laidOut.SetBounds(0, 0, 18, 34);
    laidOut.SetOrientation(otRight);
    paint(laidOut);
    paint(laidOut);
    EXPECT_EQ(laidOut.Width(), 18);
    EXPECT_EQ(laidOut.Height(), 34);

    // After the first paint each move between the pairs turns the size once, at the next paint.
    TTwoJumper jumper(nullptr);
    // This first paint, still at otUp and 34 x 18, ends the time in which a change of orientation
    // leaves the size alone.
    paint(jumper);
    struct Step {
        TOrientationType orientation;
        int width, height; // after the next paint
    };
    // otUp and otDown form one pair, otLeft and otRight the other. otDown stays within the pair
    // and keeps 34 x 18, otRight crosses over and gives 18 x 34, otLeft keeps that, and otUp
    // crosses back to 34 x 18.
    const Step steps[] = {
        {otDown, 34, 18},
        {otRight, 18, 34},
        {otLeft, 18, 34},
        {otUp, 34, 18},
    };
    for (const Step& s : steps) {
        const int width = jumper.Width(), height = jumper.Height();
        jumper.SetOrientation(s.orientation);
        EXPECT_EQ(jumper.Width(), width) << "the size waits for the paint";
        EXPECT_EQ(jumper.Height(), height);
        paint(jumper);
        EXPECT_EQ(jumper.Width(), s.width) << s.orientation;
        EXPECT_EQ(jumper.Height(), s.height) << s.orientation;
        paint(jumper); // a second paint does not turn it back
        EXPECT_EQ(jumper.Width(), s.width) << s.orientation;
    }
    // Two moves before a paint still turn only once.
    jumper.SetOrientation(otLeft);
    // The two crossings do not cancel each other: one exchange is pending after them, so the 34 x
    // 18 jumper comes out at 18 x 34 although otDown belongs to the pair it started in.
    jumper.SetOrientation(otDown);
    paint(jumper);
    EXPECT_EQ(jumper.Width(), 18);
    EXPECT_EQ(jumper.Height(), 34);
}

TEST(TwoJumper, PaintCopiesThePictureAtTheControlsPlace)
{
    TBitmap surface;
    surface.SetSize(60, 40);
    // The surface is white beforehand, so a pixel painted outside the jumper's rectangle can be
    // told from an untouched one.
    surface.Canvas()->Brush()->SetColor(clWhite);
    surface.Canvas()->FillRect(Rect(0, 0, 60, 40));
    TTwoJumper jumper(nullptr);
    jumper.SetBounds(7, 5, 34, 18);
    // Closed, the jumper fills its whole rectangle, so even its corner pixels differ from the
    // white around it.
    jumper.SetClosed(true);
    jumper.PaintOn(&surface.Image());
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x) {
            // Right and bottom are exclusive: 7 + 34 = 41 and 5 + 18 = 23.
            const bool inside = x >= 7 && x < 41 && y >= 5 && y < 23;
            const TColor want = inside ? PixelAt(jumper.Picture(), x - 7, y - 5) : clWhite;
            ASSERT_EQ(PixelAt(surface, x, y), want) << "(" << x << ", " << y << ")";
        }
    // The loop only compares the surface with the jumper's picture and would pass if both were
    // blank. These two fixed colours rule that out: (7, 5) is the picture's outlined corner and
    // (9, 7) is its body pixel (2, 2).
    EXPECT_EQ(PixelAt(surface, 7, 5), clBlack);
    EXPECT_EQ(PixelAt(surface, 9, 7), clMaroon);
}

TEST(TwoJumper, SettersAskForARepaintOnlyWhenTheValueChanges)
{
    struct Case {
        const char* name;
        std::function<void(TTwoJumper&)> same;
        std::function<void(TTwoJumper&)> other;
    };
    // The first function of each case sets the value the constructor already gave, the second a
    // different one. A new property belongs in this table with its default in first place.
    const Case cases[] = {
        {"Closed", [](TTwoJumper& j) { j.SetClosed(false); }, [](TTwoJumper& j) { j.SetClosed(true); }},
        {"BaseColor", [](TTwoJumper& j) { j.SetBaseColor(clGray); }, [](TTwoJumper& j) { j.SetBaseColor(clSilver); }},
        {"PinColor", [](TTwoJumper& j) { j.SetPinColor(clYellow); }, [](TTwoJumper& j) { j.SetPinColor(clLime); }},
        {"JumperColor", [](TTwoJumper& j) { j.SetJumperColor(clMaroon); },
         [](TTwoJumper& j) { j.SetJumperColor(clRed); }},
        {"Orientation", [](TTwoJumper& j) { j.SetOrientation(otUp); }, [](TTwoJumper& j) { j.SetOrientation(otDown); }},
        {"BorderStyle", [](TTwoJumper& j) { j.SetBorderStyle(bsSingle); },
         [](TTwoJumper& j) { j.SetBorderStyle(bsNone); }},
    };
    for (const Case& c : cases) {
        // Calls made while the base constructor runs do not reach the override, so the count is 0
        // when the first setter is called.
        CountingJumper jumper(nullptr);
        c.same(jumper);
        EXPECT_EQ(jumper.invalidations, 0) << c.name;
        c.other(jumper);
        EXPECT_EQ(jumper.invalidations, 1) << c.name;
        // The value set a moment ago is now the current one, so setting it again must ask for
        // nothing.
        c.other(jumper);
        EXPECT_EQ(jumper.invalidations, 1) << c.name;
    }
}

TEST(TwoJumper, LayoutPropertiesAcceptColourNamesAndTheTwoBorderStyles)
{
    TTwoJumper jumper(nullptr);
    // Goes the way of a stored layout value: find the property by name, then hand it a typed
    // value. The ASSERT leaves only this lambda, which must therefore return void, and the test
    // carries on after it.
    auto set = [&](const char* name, TPropValue::Kind kind, const std::string& text, long long number = 0) {
        TPropValue v;
        v.kind = kind;
        v.text = text;
        v.integer = number;
        const auto* property = jumper.FindProperty(name);
        ASSERT_NE(property, nullptr) << name;
        property->setValue(v);
    };
    set("BaseColor", TPropValue::Kind::Ident, "clSilver");
    set("PinColor", TPropValue::Kind::Integer, "", 0x00AA55);
    set("JumperColor", TPropValue::Kind::Ident, "clNavy");
    set("Orientation", TPropValue::Kind::Ident, "otLeft");
    set("BorderStyle", TPropValue::Kind::Ident, "bsNone");
    set("Closed", TPropValue::Kind::Ident, "True");
    EXPECT_EQ(jumper.BaseColor(), clSilver);
    EXPECT_EQ(jumper.PinColor(), 0x00AA55);
    EXPECT_EQ(jumper.JumperColor(), clNavy);
    EXPECT_EQ(jumper.Orientation(), otLeft);
    EXPECT_EQ(jumper.BorderStyle(), bsNone);
    EXPECT_TRUE(jumper.Closed());
    // A name that does not fit is refused with an exception, and the checks after it show that the
    // value set before is still there.
    EXPECT_THROW(set("BorderStyle", TPropValue::Kind::Ident, "bsSizeable"), EPropertyError);
    EXPECT_THROW(set("BaseColor", TPropValue::Kind::Ident, "clNoSuchColour"), EPropertyError);
    EXPECT_EQ(jumper.BorderStyle(), bsNone);
    EXPECT_EQ(jumper.BaseColor(), clSilver);
}

TEST(TwoJumper, ClickWithoutARadioGroupOnlyTogglesThenFiresOnClick)
{
    TestApplication();
    TPanel plain(nullptr);
    TRadioPanel radioOff(nullptr); // RadioEnabled False by default
    TOptionPanel renamed(nullptr);
    renamed.SetRadioEnabled(true);
    // Each parent lacks one thing for a radio group: there is none at all, it is a plain panel,
    // its RadioEnabled is off, or its class name is another one although RadioEnabled is on.
    for (TWinControl* parent : std::initializer_list<TWinControl*>{nullptr, &plain, &radioOff, &renamed}) {
        SCOPED_TRACE(parent == nullptr ? "no parent" : parent->ClassName());
        auto* a = new TTwoJumper(nullptr);
        auto* b = new TTwoJumper(nullptr);
        a->SetParent(parent);
        b->SetParent(parent);
        // The neighbour starts closed, because in a radio group closing the first jumper would
        // open it; a neighbour that started open could not show the difference.
        b->SetClosed(true);
        std::vector<bool> seen;
        a->OnClick = [&](TObject* sender) {
            EXPECT_EQ(sender, a);
            // The state is noted inside the handler, so true followed by false proves that the
            // toggle comes before OnClick on both clicks.
            seen.push_back(a->Closed());
        };
        a->Click();
        a->Click();
        EXPECT_EQ(seen, (std::vector<bool>{true, false}));
        EXPECT_TRUE(b->Closed()) << "the other jumper is left alone";
        // The parents outlive this round, so both jumpers are deleted before the next pair is
        // made.
        delete a;
        delete b;
    }
}

TEST(TwoJumper, BackgroundIsTheRadioPanelsColourElseTheButtonFace)
{
    TestApplication();
    TRadioPanel radio(nullptr);
    TPanel plain(nullptr);
    TOptionPanel renamed(nullptr);
    // All three panels get the same colour, so a difference in the background can come only from
    // how the jumper sees its parent.
    for (TWinControl* panel : std::initializer_list<TWinControl*>{&radio, &plain, &renamed})
        panel->SetColor(clAqua);
    struct Case {
        TWinControl* parent;
        TColor background;
    };
    // The radio panel has its RadioEnabled left off and still lends its colour: the background
    // depends on the kind of parent, not on whether grouping is switched on.
    const Case cases[] = {{&radio, clAqua}, {&plain, kFace}, {&renamed, kFace}, {nullptr, kFace}};
    for (const Case& c : cases) {
        TTwoJumper jumper(nullptr);
        jumper.SetParent(c.parent);
        for (bool closed : {false, true}) {
            jumper.SetClosed(closed);
            jumper.RenderPicture();
            // Open: the corners lie outside the rounded body. Closed: the body covers everything.
            EXPECT_EQ(PixelAt(jumper.Picture(), 0, 0), closed ? clBlack : c.background)
                << (c.parent ? c.parent->ClassName() : "none");
            EXPECT_EQ(PixelAt(jumper.Picture(), 33, 17), closed ? clBlack : c.background);
        }
        // The panel outlives this jumper, so the two are parted while both still exist.
        jumper.SetParent(nullptr);
    }
}

TEST(TwoJumper, AHostParentStandsTheJumperOnItsColourAndHearsTheClickBeforeOnClick)
{
    TestApplication();
    for (bool hosts : {true, false}) {
        SCOPED_TRACE(hosts ? "takes the jumper as its own" : "declines it");
        TRecordingHost host(nullptr);
        // Set before the jumper gets its parent, so that it meets the host with its answer already
        // fixed.
        host.hosts = hosts;
        host.SetColor(clAqua);
        TTwoJumper jumper(nullptr);
        jumper.SetParent(&host);
        jumper.RenderPicture();
        EXPECT_EQ(PixelAt(jumper.Picture(), 0, 0), hosts ? clAqua : kFace);
        jumper.OnClick = [&](TObject*) { host.events.push_back("OnClick"); };
        jumper.Click();
        jumper.Click();
        // The first click closes the jumper and the second opens it, with the host told ahead of
        // OnClick each time. A host that declines hears nothing, yet OnClick still fires twice.
        const std::vector<std::string> expected = hosts
            ? std::vector<std::string>{"host sees closed", "OnClick", "host sees open", "OnClick"}
            : std::vector<std::string>{"OnClick", "OnClick"};
        EXPECT_EQ(host.events, expected);
        jumper.SetParent(nullptr);
    }
}

TEST(TwoJumper, EnabledDoesNotChangeTheDrawing)
{
    TTwoJumper jumper(nullptr);
    jumper.RenderPicture();
    TBitmap enabled;
    // Copied before the second render, since Picture() refers to the jumper's own bitmap and the
    // comparison would otherwise set the new picture against itself.
    enabled.Assign(&jumper.Picture());
    jumper.SetEnabled(false);
    jumper.RenderPicture();
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 34; ++x)
            ASSERT_EQ(PixelAt(jumper.Picture(), x, y), PixelAt(enabled, x, y));
}
