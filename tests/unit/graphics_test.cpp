// Canvas primitives pixel by pixel, bitmaps, colours, fonts and pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "graphics.h"

namespace {

// Red, blue and white differ from one another, so Picture can tell outline, fill and untouched
// background apart by colour alone.
constexpr TColor kPen = clRed;
constexpr TColor kBrush = clBlue;

// Takes device pixels, not layout pixels, and ignores the fourth byte. The bytes in a row run
// blue, green, red, so red comes from p[2] and blue from p[0]; WordAt is the one to use when the
// fourth byte matters too.
TColor PixelAt(const TBitmap& bitmap, int x, int y)
{
    const std::uint8_t* p = bitmap.ScanLine(y) + 4 * x;
    return RGB(p[2], p[1], p[0]);
}

// Returns the four bytes as one number so that a copy can be compared whole. memcpy reads them
// without needing the row pointer to be aligned or typed for 32-bit access.
std::uint32_t WordAt(const TBitmap& bitmap, int x, int y)
{
    std::uint32_t word = 0;
    std::memcpy(&word, bitmap.ScanLine(y) + 4 * x, 4);
    return word;
}

// The bitmap as text, one character a pixel: '.' white, 'P' the pen colour, 'B' the brush colour.
std::vector<std::string> Picture(const TBitmap& bitmap)
{
    std::vector<std::string> rows;
    // The loops run over device pixels, so a bitmap of scale 2 yields twice as many rows and
    // columns as its layout size.
    for (int y = 0; y < bitmap.PixelHeight(); ++y) {
        std::string row;
        for (int x = 0; x < bitmap.PixelWidth(); ++x) {
            const TColor c = PixelAt(bitmap, x, y);
            // A colour outside the three known ones becomes '?', which no expected picture
            // contains, so a blended or stray colour fails the comparison instead of passing as
            // background.
            row += c == clWhite ? '.' : c == kPen ? 'P' : c == kBrush ? 'B' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// With one line of text per row, a failed EXPECT_EQ prints the two pictures as multi-line text,
// where the differing rows can be seen.
std::string Join(const std::vector<std::string>& rows)
{
    std::string text;
    for (const auto& row : rows)
        text += row + "\n";
    return text;
}

// A white bitmap whose canvas has a red 1-pixel pen and a blue brush.
void Prepare(TBitmap& bitmap, int width, int height)
{
    // Only the size and the two colours are set here. Pen width and the styles keep what the
    // canvas already has, which on a new bitmap is a solid pen 1 wide and a solid brush.
    bitmap.SetSize(width, height);
    TCanvas* canvas = bitmap.Canvas();
    canvas->Pen()->SetColor(kPen);
    canvas->Brush()->SetColor(kBrush);
}

// One row of the shape table. The bitmap is width x height, draw receives its canvas after
// Prepare, and expected holds height strings of width characters in the letters of Picture. The
// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct ShapeCase {
    const char* name;
    int width, height;
    std::function<void(TCanvas&)> draw;
    std::vector<std::string> expected;
};

class CanvasShapes : public testing::TestWithParam<ShapeCase> {};

// Each case gets its own bitmap, so a pen or brush style changed inside draw cannot leak into the
// next case.
TEST_P(CanvasShapes, DrawsExactPixels)
{
    const ShapeCase& c = GetParam();
    TBitmap bitmap;
    Prepare(bitmap, c.width, c.height);
    c.draw(*bitmap.Canvas());
    EXPECT_EQ(Join(Picture(bitmap)), Join(c.expected));
}

// Boxes leave out their right and bottom edge: Rectangle(1, 1, 7, 5) covers columns 1 to 6 and
// rows 1 to 4, as the first expected picture shows.
const ShapeCase kShapeCases[] = {
    {"RectanglePenAndBrush",
     8,
     6,
     [](TCanvas& c) { c.Rectangle(1, 1, 7, 5); },
     {"........", ".PPPPPP.", ".PBBBBP.", ".PBBBBP.", ".PPPPPP.", "........"}},
    {"RectangleClearPenFillsWholeBox",
     8,
     6,
     [](TCanvas& c) {
         // Without an outline the fill also takes the ring the pen would have covered, so the same
         // box as in the case above comes out as 6 x 4 brush pixels.
         c.Pen()->SetStyle(psClear);
         c.Rectangle(1, 1, 7, 5);
     },
     {"........", ".BBBBBB.", ".BBBBBB.", ".BBBBBB.", ".BBBBBB.", "........"}},
    {"RectangleClearBrushOutlineOnly",
     6,
     4,
     [](TCanvas& c) {
         // A clear brush must leave the inside untouched rather than paint it white or in the pen
         // colour.
         c.Brush()->SetStyle(bsClear);
         c.Rectangle(0, 0, 6, 4);
     },
     {"PPPPPP", "P....P", "P....P", "PPPPPP"}},
    {"RectangleReversedCorners",
     6,
     4,
     [](TCanvas& c) { c.Rectangle(5, 3, 1, 0); },
     {".PPPP.", ".PBBP.", ".PPPP.", "......"}},
    {"RectangleWidePenStaysInside",
     8,
     6,
     [](TCanvas& c) {
         // A wide pen grows inwards from the box: columns 0-1 and 6-7 and rows 0-1 and 4-5 are
         // outline, which leaves 4 x 2 pixels for the brush. Nothing is drawn beyond the box.
         c.Pen()->SetWidth(2);
         c.Rectangle(0, 0, 8, 6);
     },
     {"PPPPPPPP", "PPPPPPPP", "PPBBBBPP", "PPBBBBPP", "PPPPPPPP", "PPPPPPPP"}},
    {"RectangleDashedPenClockwise",
     30,
     3,
     [](TCanvas& c) {
         // A dash is 18 pixels and a gap 6, counted in one run round the box from the top-left
         // corner. The top row takes steps 0 to 29, so its second dash starts at 24; it goes on
         // through the right side and ends at step 41, which is column 19 of the bottom row. The
         // gap then covers columns 18 down to 13. Restarting the pattern on each side would give a
         // different bottom row.
         c.Pen()->SetStyle(psDash);
         c.Brush()->SetStyle(bsClear);
         c.Rectangle(0, 0, 30, 3);
     },
     {"PPPPPPPPPPPPPPPPPP......PPPPPP", "P............................P", "PPPPPPPPPPPPP......PPPPPPPPPPP"}},
    {"FillRectAndFrameRectUseBrush",
     7,
     5,
     [](TCanvas& c) {
         // Both calls use the brush and ignore the red pen. The frame is one pixel thick and lies
         // inside its box, on columns 3 to 6 and rows 1 to 4.
         c.FillRect(Rect(0, 0, 2, 2));
         c.FrameRect(Rect(3, 1, 7, 5));
     },
     {"BB.....", "BB.BBBB", "...B..B", "...B..B", "...BBBB"}},
    {"EllipseClearPenIsSymmetricDisc",
     8,
     8,
     [](TCanvas& c) {
         // The disc holds the pixels whose centres lie inside the ellipse. Its centre is (4, 4)
         // and its radius 3: pixel (2, 1) is 1.5 and 2.5 away, 2.25 + 6.25 = 8.5, within 9, so it
         // is filled; pixel (1, 1) gives 12.5 and stays white.
         c.Pen()->SetStyle(psClear);
         c.Ellipse(1, 1, 7, 7);
     },
     {"........", "..BBBB..", ".BBBBBB.", ".BBBBBB.", ".BBBBBB.", ".BBBBBB.", "..BBBB..", "........"}},
    {"EllipseWithPen",
     8,
     6,
     [](TCanvas& c) { c.Ellipse(0, 0, 8, 6); },
     {"..PPPP..", ".PBBBBP.", "PBBBBBBP", "PBBBBBBP", ".PBBBBP.", "..PPPP.."}},
    {"EllipseOddSize",
     9,
     7,
     [](TCanvas& c) { c.Ellipse(0, 0, 9, 7); },
     {"..PPPPP..", ".PBBBBBP.", "PBBBBBBBP", "PBBBBBBBP", "PBBBBBBBP", ".PBBBBBP.", "..PPPPP.."}},
    {"RoundRectCorners",
     12,
     10,
     [](TCanvas& c) { c.RoundRect(0, 0, 12, 10, 8, 6); },
     {"..PPPPPPPP..", ".PBBBBBBBBP.", "PBBBBBBBBBBP", "PBBBBBBBBBBP", "PBBBBBBBBBBP", "PBBBBBBBBBBP", "PBBBBBBBBBBP",
      "PBBBBBBBBBBP", ".PBBBBBBBBP.", "..PPPPPPPP.."}},
    // The open jumper body: (1, 1)-(33, 17) with 9 x 9 corners.
    {"RoundRectJumperBody",
     34,
     18,
     [](TCanvas& c) { c.RoundRect(1, 1, 33, 17, 9, 9); },
     {"..................................", "...PPPPPPPPPPPPPPPPPPPPPPPPPPPP...", "..PBBBBBBBBBBBBBBBBBBBBBBBBBBBBP..",
      ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.",
      ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.",
      ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.",
      ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.", ".PBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBP.",
      "..PBBBBBBBBBBBBBBBBBBBBBBBBBBBBP..", "...PPPPPPPPPPPPPPPPPPPPPPPPPPPP...",
      ".................................."}},
    {"LinesLeaveOutTheEndPoint",
     8,
     6,
     [](TCanvas& c) {
         // The first line stops at x = 5. Pixel (6, 1) is red only because the second line starts
         // there, and (6, 4), where that one ends, stays white.
         c.MoveTo(1, 1);
         c.LineTo(6, 1);
         c.LineTo(6, 4);
         // MoveTo starts afresh without joining up to (6, 4). The diagonal colours (0, 5), (1, 4)
         // and (2, 3) and leaves out (3, 2).
         c.MoveTo(0, 5);
         c.LineTo(3, 2);
     },
     {"........", ".PPPPPP.", "......P.", "..P...P.", ".P......", "P......."}},
};

// The name generator makes a failure show the shape's name instead of its index in the table.
INSTANTIATE_TEST_SUITE_P(Table, CanvasShapes, testing::ValuesIn(kShapeCases),
                         [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// Ellipses and rounded rectangles of every small size: mirror-symmetric both ways, inside their
// box and reaching its sides, and with a closed outline (no brush pixel touches the outside).
TEST(CanvasShapeProperties, SymmetricBoundedAndClosed)
{
    for (int w = 1; w <= 13; ++w) {
        for (int h = 1; h <= 13; ++h) {
            for (int kind = 0; kind < 3; ++kind) {
                TBitmap bitmap;
                // The shape sits in a margin of 2 white pixels, so its box is columns 2 to w + 1
                // and rows 2 to h + 1. The margin shows up drawing outside the box and gives
                // pixels on the box's edge neighbours that can be looked up.
                Prepare(bitmap, w + 4, h + 4);
                TCanvas* c = bitmap.Canvas();
                // The rounded corners are w / 2 + 1 wide and h - 1 high. That runs from 1 x 0 in
                // the 1 x 1 box, where a corner has no height, to 7 x 12 in the 13 x 13 box, where
                // the corners take up nearly the whole height.
                if (kind == 0)
                    c->Ellipse(2, 2, 2 + w, 2 + h);
                else if (kind == 1)
                    c->RoundRect(2, 2, 2 + w, 2 + h, w / 2 + 1, h - 1);
                else {
                    c->Pen()->SetStyle(psClear);
                    c->Ellipse(2, 2, 2 + w, 2 + h);
                }
                SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(w) + "x" + std::to_string(h));
                const std::vector<std::string> pic = Picture(bitmap);
                // The start values lie outside the picture, whose largest index is 16. If nothing
                // is drawn they stay as they are and the equality checks for sizes from 3 up fail.
                int minX = 99, maxX = -1, minY = 99, maxY = -1;
                for (int y = 0; y < h + 4; ++y) {
                    for (int x = 0; x < w + 4; ++x) {
                        const char p = pic[y][x];
                        // The box is centred in the bitmap, so column x mirrors to w + 3 - x. For
                        // w = 5 the box is columns 2 to 6, and 2 mirrors to 6.
                        ASSERT_EQ(p, pic[y][w + 3 - x]);
                        ASSERT_EQ(p, pic[h + 3 - y][x]);
                        if (p == '.')
                            continue;
                        minX = std::min(minX, x), maxX = std::max(maxX, x);
                        minY = std::min(minY, y), maxY = std::max(maxY, y);
                        // The closed-outline check concerns only fill pixels of shapes drawn with
                        // a pen. Kind 2 has no outline, so its fill rightly touches white.
                        if (p != 'B' || kind == 2)
                            continue;
                        // Only the four side neighbours count. An outline that steps diagonally is
                        // still closed, because the fill meets white there at a corner and not
                        // along a side.
                        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                            ASSERT_NE(pic[y + dy][x + dx], '.') << "outline gap next to " << x << "," << y;
                        }
                    }
                }
                EXPECT_GE(minX, 2);
                EXPECT_LE(maxX, w + 1);
                EXPECT_GE(minY, 2);
                EXPECT_LE(maxY, h + 1);
                // Pixel centres of a 2-wide ellipse miss the ends of a tall box; from 3 up every
                // shape reaches all four sides.
                if (w >= 3 && h >= 3) {
                    EXPECT_EQ(minX, 2);
                    EXPECT_EQ(maxX, w + 1);
                    EXPECT_EQ(minY, 2);
                    EXPECT_EQ(maxY, h + 1);
                }
            }
        }
    }
}

// A windowless control draws on its parent's image at its own offset and only inside its bounds.
TEST(CanvasSurface, OriginAndClipKeepDrawingInside)
{
    TBitmap image;
    Prepare(image, 10, 7);
    TCanvas canvas;
    canvas.Pen()->SetColor(kPen);
    canvas.Brush()->SetColor(kBrush);
    // Canvas point (0, 0) lands on image pixel (3, 2). The clip is given in canvas coordinates, so
    // its 4 x 3 pixels are image columns 3 to 6 and rows 2 to 4.
    canvas.SetSurface(&image.Image(), TPoint{3, 2}, Rect(0, 0, 4, 3));
    // The box reaches past the clip on the top-left: its outline stays where the box is, not at the clip.
    canvas.Rectangle(-1, -1, 3, 2);
    // The box above has its right outline at canvas x = 2, image column 5, and its bottom outline
    // at y = 1, image row 3. With the pen cleared, the ellipse adds brush pixels at canvas x = 3.
    // It is centred on (53, 0) with radius 50, so that column reaches about 7 pixels above and
    // below the centre and covers the clip's three rows.
    canvas.Pen()->SetStyle(psClear);
    canvas.Ellipse(3, -50, 103, 50); // only its leftmost column is inside
    canvas.Pen()->SetStyle(psSolid);
    // This is drawn last, over the clip's bottom row, so it replaces the ellipse's pixel in image
    // column 6. The part from x = 4 on is clipped away.
    canvas.MoveTo(0, 2);
    canvas.LineTo(20, 2);
    EXPECT_EQ(Join(Picture(image)),
              Join({"..........", "..........", "...BBPB...", "...PPPB...", "...PPPP...", "..........", ".........."}));

    canvas.ClearSurface();
    canvas.FillRect(Rect(0, 0, 10, 10)); // no surface: nothing, no crash
    EXPECT_FALSE(canvas.HasSurface());
}

// Boxes as large as int allows: no overflow, and the small image lies deep inside each shape.
TEST(CanvasSurface, HugeBoxesCoverTheImage)
{
    const int lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    // These boxes are 2^32 - 1 pixels wide, which does not fit in an int. Their outlines lie near
    // the limits of int, so the 4 x 3 image around the origin must show nothing but brush colour.
    const std::function<void(TCanvas&)> draws[] = {
        [&](TCanvas& c) { c.FillRect(Rect(lo, lo, hi, hi)); },
        [&](TCanvas& c) { c.Rectangle(lo, lo, hi, hi); },
        [&](TCanvas& c) { c.Ellipse(lo, lo, hi, hi); },
        [&](TCanvas& c) { c.RoundRect(lo, lo, hi, hi, hi, lo); },
        [&](TCanvas& c) {
            // The corners are given in reverse and must be put in order without overflow. The
            // dotted outline is about 17 billion pixels long, so stepping along it pixel by pixel
            // instead of skipping to the visible part would practically never finish.
            c.Pen()->SetStyle(psDot);
            c.Rectangle(hi, hi, lo, lo);
        },
        [&](TCanvas& c) {
            // With a single source pixel, each destination pixel must map to it however far the
            // picture is stretched. The local bitmap is gone when the lambda returns, so
            // StretchDraw has to be done with its pixels by then.
            TBitmap one;
            one.SetSize(1, 1);
            one.Canvas()->Brush()->SetColor(kBrush);
            one.Canvas()->FillRect(Rect(0, 0, 1, 1));
            c.StretchDraw(Rect(lo, lo, hi, hi), &one);
        },
    };
    for (std::size_t i = 0; i < std::size(draws); ++i) {
        TBitmap bitmap;
        Prepare(bitmap, 4, 3);
        draws[i](*bitmap.Canvas());
        EXPECT_EQ(Join(Picture(bitmap)), Join({"BBBB", "BBBB", "BBBB"})) << "draw " << i;
    }
}

TEST(CanvasCopyRect, SameSizeCopiesEveryByte)
{
    TBitmap source;
    source.SetSize(5, 4);
    // The values run from 1 to 3 * 40 + 19 * 3 + 1 = 178, so they fit a byte, and no two of the 20
    // pixels hold the same four bytes. A pixel copied from the wrong place therefore shows up.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 20; ++x)
            source.ScanLine(y)[x] = static_cast<std::uint8_t>(y * 40 + x * 3 + 1); // fourth bytes too
    TBitmap dest;
    dest.SetSize(8, 6);
    dest.Canvas()->CopyRect(Rect(2, 1, 7, 5), source.Canvas(), Rect(0, 0, 5, 4));
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Destination (2, 1) comes from source (0, 0) and (6, 4) from (4, 3). Outside the box
            // the words must still be those of a fresh bitmap, white with a fourth byte of 255.
            const bool inside = x >= 2 && x < 7 && y >= 1 && y < 5;
            EXPECT_EQ(WordAt(dest, x, y), inside ? WordAt(source, x - 2, y - 1) : 0xFFFFFFFFu) << x << "," << y;
        }
    }
}

TEST(CanvasCopyRect, StretchOverlapAndMissingSource)
{
    TBitmap source;
    source.SetSize(2, 2);
    // Indexed by row, then column. Four different colours make a mirrored or transposed copy fail.
    const TColor colours[2][2] = {{clRed, clLime}, {clBlue, clYellow}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            source.Canvas()->Brush()->SetColor(colours[y][x]);
            source.Canvas()->FillRect(Rect(x, y, x + 1, y + 1));
        }
    TBitmap big;
    big.SetSize(4, 4);
    // Each source pixel becomes a 2 x 2 block: destination (3, 1) reads colours[0][1], the lime
    // one.
    big.Canvas()->CopyRect(Rect(0, 0, 4, 4), source.Canvas(), Rect(0, 0, 2, 2));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(PixelAt(big, x, y), colours[y / 2][x / 2]) << x << "," << y;

    // Within one image, shifting right by one: the copy reads the pixels as they were.
    TBitmap row;
    row.SetSize(5, 1);
    // Only the blue byte of each pixel is set, giving 10 to 14 from left to right; that is enough
    // to follow where a pixel went.
    for (int x = 0; x < 5; ++x)
        row.ScanLine(0)[4 * x] = static_cast<std::uint8_t>(10 + x);
    // Source and destination share one image and overlap. Copying in place from left to right
    // would reread pixels just written and give 10 five times.
    row.Canvas()->CopyRect(Rect(1, 0, 5, 1), row.Canvas(), Rect(0, 0, 4, 1));
    const std::uint8_t expected[] = {10, 10, 11, 12, 13};
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(row.ScanLine(0)[4 * x], expected[x]);

    // Source pixels that do not exist leave the destination alone.
    TBitmap dest;
    dest.SetSize(3, 1);
    // The source is 2 wide, so of columns 1 to 3 only column 1 exists. It lands on destination
    // column 0 and the other two stay white.
    dest.Canvas()->CopyRect(Rect(0, 0, 3, 1), source.Canvas(), Rect(1, 0, 4, 1));
    EXPECT_EQ(PixelAt(dest, 0, 0), clLime);
    EXPECT_EQ(PixelAt(dest, 1, 0), clWhite);
    EXPECT_EQ(PixelAt(dest, 2, 0), clWhite);
}

TEST(Bitmap, ScanLineHoldsBlueGreenRed)
{
    TBitmap bitmap;
    bitmap.SetSize(3, 2);
    bitmap.Canvas()->Brush()->SetColor(RGB(1, 2, 3));
    bitmap.Canvas()->FillRect(Rect(1, 1, 2, 2));
    // Pixel (1, 1) starts at byte 4 of row 1, and RGB(1, 2, 3) reads back there as 3, 2, 1.
    const std::uint8_t* row = bitmap.ScanLine(1);
    EXPECT_EQ(row[4], 3);
    EXPECT_EQ(row[5], 2);
    EXPECT_EQ(row[6], 1);
    EXPECT_EQ(row[0], 255); // white around it
    // The rows are 0 and 1, so these are the nearest invalid ones on either side. An empty bitmap
    // has no valid row at all, not even row 0.
    for (int y : {-1, 2})
        EXPECT_THROW(bitmap.ScanLine(y), Exception);
    EXPECT_THROW(TBitmap().ScanLine(0), Exception);
}

TEST(Bitmap, ResizeKeepsTopLeftAndCanvasFollows)
{
    TBitmap bitmap;
    bitmap.SetWidth(3); // one side at a time from empty, as a layout sets them
    bitmap.SetHeight(2);
    ASSERT_EQ(bitmap.Width(), 3);
    ASSERT_EQ(bitmap.Height(), 2);
    // This pointer is kept across the resizes below, so SetSize must leave the canvas object in
    // place and only point it at the new pixels.
    TCanvas* canvas = bitmap.Canvas();
    canvas->Brush()->SetColor(clRed);
    canvas->FillRect(Rect(0, 0, 3, 2));
    int changes = 0;
    // Set after the first sizing and filling, so that only the two SetSize calls are counted. The
    // second asks for the size the bitmap already has and must not notify.
    bitmap.OnChange = [&](TObject*) { ++changes; };
    bitmap.SetSize(5, 4);
    bitmap.SetSize(5, 4);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(PixelAt(bitmap, 2, 1), clRed);
    EXPECT_EQ(PixelAt(bitmap, 3, 1), clWhite);
    EXPECT_EQ(PixelAt(bitmap, 2, 2), clWhite);
    // The canvas taken before the resize draws on the new image, all of it.
    canvas->Brush()->SetColor(clBlue);
    // The box is far larger than the 5 x 4 bitmap. Reaching pixel (4, 3) shows that the drawing
    // area grew with the image instead of staying at 3 x 2.
    canvas->FillRect(Rect(0, 0, 100, 100));
    EXPECT_EQ(PixelAt(bitmap, 4, 3), clBlue);
    // Shrinking keeps the top-left part as well, not only growing.
    bitmap.SetSize(2, 1);
    EXPECT_EQ(PixelAt(bitmap, 1, 0), clBlue);
}

TEST(Bitmap, DrawStretchesAndLeavesOutTransparentColour)
{
    TBitmap small;
    small.SetSize(2, 1);
    small.Canvas()->Brush()->SetColor(clRed);
    small.Canvas()->FillRect(Rect(0, 0, 1, 1));
    small.Canvas()->Brush()->SetColor(clBlue);
    small.Canvas()->FillRect(Rect(1, 0, 2, 1));
    TBitmap target;
    target.SetSize(6, 3);
    // The target box is 4 x 2 for a 2 x 1 picture, so each source pixel becomes a 2 x 2 block. The
    // first row and the outer columns stay white.
    target.Canvas()->StretchDraw(Rect(1, 1, 5, 3), &small);
    EXPECT_EQ(Join(Picture(target)), Join({"......", ".PPBB.", ".PPBB."}));

    // The bottom-left pixel names the transparent colour: red is left out.
    small.SetTransparent(true);
    TBitmap over;
    over.SetSize(2, 1);
    over.Canvas()->Draw(0, 0, &small);
    EXPECT_EQ(Join(Picture(over)), Join({".B"}));
}

// A 2 x 2 24-bit BMP, bottom-up rows padded to 4 bytes.
std::vector<std::uint8_t> TinyBmp()
{
    // Each row is 2 pixels of 3 bytes, 6 in all, plus 2 bytes of padding. The last pixel, RGB(3,
    // 2, 1), has three different channels, so a swapped byte order would be noticed.
    return {
        'B',  'M', 70, 0,    0,    0, 0, 0, 0, 0, 54, 0, 0, 0, // file header
        40,   0,   0,  0,    2,    0, 0, 0, 2, 0, 0,  0, 1, 0, 24, 0, 0, 0,   0, 0,   16, 0, 0, 0, 0x13,
        0x0B, 0,   0,  0x13, 0x0B, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 255, 0, 255, 0,  0, 0, // bottom row: red, green (blue, green, red order)
        255,  0,   0,  1,    2,    3, 0, 0}; // top row: blue, RGB(3, 2, 1)
}

TEST(Bitmap, LoadFromBytesAndAssign)
{
    TBitmap bitmap;
    bitmap.LoadFromBytes(TinyBmp());
    ASSERT_EQ(bitmap.Width(), 2);
    ASSERT_EQ(bitmap.Height(), 2);
    // The row stored first in the data is the bottom one, so it must turn up at y = 1 and the
    // second one at y = 0.
    EXPECT_EQ(PixelAt(bitmap, 0, 0), clBlue);
    EXPECT_EQ(PixelAt(bitmap, 1, 0), RGB(3, 2, 1));
    EXPECT_EQ(PixelAt(bitmap, 0, 1), clRed);
    EXPECT_EQ(PixelAt(bitmap, 1, 1), clLime);

    // Neither malformed nor empty data may replace the image. The size and the pixel are checked
    // after both failures.
    EXPECT_THROW(bitmap.LoadFromBytes({1, 2, 3, 4}), Exception);
    EXPECT_THROW(bitmap.LoadFromBytes({}), Exception);
    EXPECT_EQ(bitmap.Width(), 2); // a failed load changes nothing
    EXPECT_EQ(PixelAt(bitmap, 0, 0), clBlue);

    TBitmap copy;
    copy.Assign(&bitmap);
    // Painting the copy black reveals shared pixels: the original would turn black with it.
    copy.Canvas()->Brush()->SetColor(clBlack);
    copy.Canvas()->FillRect(Rect(0, 0, 2, 2));
    EXPECT_EQ(PixelAt(bitmap, 0, 0), clBlue); // deep copy
    copy.Assign(nullptr);
    EXPECT_TRUE(copy.Empty());
    TPen pen;
    // Assigning from an object of another kind is an error, unlike assigning null, which empties
    // the bitmap.
    EXPECT_THROW(copy.Assign(&pen), Exception);
}

TEST(Colors, SystemColoursAndNames)
{
    // A system colour is resolved to a concrete value, while a plain colour passes through
    // unchanged. In the last line the top byte is dropped and the low 24 bits are kept.
    EXPECT_EQ(ColorToRGB(clBtnFace), RGB(212, 208, 200));
    EXPECT_EQ(ColorToRGB(clWindow), clWhite);
    EXPECT_EQ(ColorToRGB(clWindowText), clBlack);
    EXPECT_EQ(ColorToRGB(clBtnText), clBlack);
    EXPECT_EQ(ColorToRGB(RGB(1, 2, 3)), RGB(1, 2, 3));
    EXPECT_EQ(ColorToRGB(0x12345678), 0x345678);

    // Accepts names in either case, hexadecimal after '$', and signed decimal. Red is the low
    // byte, hence "255" is clRed. The last two spellings of clBtnFace are the same 32 bits:
    // 0xFF00000F read as a signed number is -16777201.
    const std::pair<const char*, TColor> good[] = {
        {"clRed", clRed},         {"CLBTNFACE", clBtnFace}, {"clwindowtext", clWindowText},
        {"$00FF0000", clBlue},    {"$002000", 0x002000},    {"255", clRed},
        {"-16777201", clBtnFace}, {"$FF00000F", clBtnFace}, {"clNone", clNone},
    };
    for (const auto& [ident, value] : good) {
        TColor color = -1;
        EXPECT_TRUE(IdentToColor(ident, color)) << ident;
        EXPECT_EQ(color, value) << ident;
    }
    // Covers empty text, a prefix without digits, an unknown name, trailing letters, numbers of
    // more than 32 bits, a plus sign and a leading space. On failure the output must be left
    // alone, so the starting 7 has to survive.
    for (const char* bad : {"", "$", "$XYZ", "clNothing", "12abc", "$123456789", "99999999999", "+5", " clRed"}) {
        TColor color = 7;
        EXPECT_FALSE(IdentToColor(bad, color)) << bad;
        EXPECT_EQ(color, 7) << bad;
    }
}

TEST(GraphicsObjects, FontSizeAndChangeNotification)
{
    // Heights are negative pixel counts and sizes are points at 96 pixels per inch, so size =
    // -height * 72 / 96, rounded: 11 gives 8.25, so 8, and 13 gives 9.75, so 10. Back again, size
    // 8 gives 10.67, so -11.
    const std::pair<int, int> heightToSize[] = {{-11, 8}, {-13, 10}, {-16, 12}, {-24, 18}, {-12, 9}};
    for (const auto& [height, size] : heightToSize) {
        TFont font;
        font.SetHeight(height);
        EXPECT_EQ(font.Size(), size) << height;
    }
    const std::pair<int, int> sizeToHeight[] = {{8, -11}, {10, -13}, {12, -16}, {18, -24}, {9, -12}};
    for (const auto& [size, height] : sizeToHeight) {
        TFont font;
        font.SetSize(size);
        EXPECT_EQ(font.Height(), height) << size;
    }

    TFont font;
    int changes = 0;
    // The handler is told which object changed. Only a real change counts, so the two setters
    // repeating default values stay silent and the next three notify once each.
    font.OnChange = [&](TObject* sender) {
        EXPECT_EQ(sender, &font);
        ++changes;
    };
    font.SetHeight(-11); // the default: no change
    font.SetName("MS Sans Serif");
    EXPECT_EQ(changes, 0);
    font.SetName("Arial");
    font.SetStyle(fsBold | fsItalic);
    font.SetColor(clRed);
    EXPECT_EQ(changes, 3);

    TFont copy;
    copy.Assign(&font);
    EXPECT_TRUE(copy == font);
    EXPECT_EQ(copy.Name(), "Arial");
    EXPECT_EQ(copy.Style(), fsBold | fsItalic);

    TPen pen;
    TBrush brush;
    int penChanges = 0, brushChanges = 0;
    pen.OnChange = [&](TObject*) { ++penChanges; };
    brush.OnChange = [&](TObject*) { ++brushChanges; };
    // Black, width 1 and white are the defaults, so these three calls must not notify.
    pen.SetColor(clBlack);
    pen.SetWidth(1);
    brush.SetColor(clWhite);
    EXPECT_EQ(penChanges + brushChanges, 0);
    pen.SetStyle(psDash);
    brush.SetStyle(bsClear);
    TPen other;
    // Assign only reads its source, so penChanges stays at the 1 caused by SetStyle.
    other.Assign(&pen);
    EXPECT_EQ(other.Style(), psDash);
    EXPECT_EQ(penChanges, 1);
    EXPECT_EQ(brushChanges, 1);
}

TEST(Picture, RegistryLoadAssignAndNotification)
{
    TPicture picture;
    int changes = 0;
    picture.OnChange = [&](TObject* sender) {
        EXPECT_EQ(sender, &picture);
        ++changes;
    };
    picture.LoadFromBytes("tbitmap", TinyBmp()); // class names ignore case
    // ASSERT rather than EXPECT, since the lines below dereference the graphic.
    ASSERT_NE(picture.Graphic(), nullptr);
    EXPECT_EQ(picture.Graphic()->ClassName(), "TBitmap");
    EXPECT_EQ(picture.Width(), 2);
    EXPECT_EQ(changes, 1);
    picture.Graphic()->SetTransparent(true); // a change of the graphic is the picture's change
    EXPECT_EQ(changes, 2);

    try {
        // The class name is looked up before a graphic can be made, and the message repeats the
        // name as the caller wrote it. FAIL is reached only if nothing is thrown.
        picture.LoadFromBytes("TFoo", TinyBmp());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unknown picture class 'TFoo'");
    }
    // Here the class is known but the data is bad. As with the unknown class, the old graphic
    // stays and no notification is sent.
    EXPECT_THROW(picture.LoadFromBytes("TBitmap", {0, 1, 2}), Exception);
    EXPECT_EQ(picture.Width(), 2); // failed loads keep the picture
    EXPECT_EQ(changes, 2);

    TPicture copy;
    copy.Assign(&picture);
    ASSERT_NE(copy.Graphic(), nullptr);
    // The copy must hold a graphic of its own. Painting it black further down would otherwise
    // change the original picture too.
    ASSERT_NE(copy.Graphic(), picture.Graphic());
    auto* copied = dynamic_cast<TBitmap*>(copy.Graphic());
    ASSERT_NE(copied, nullptr);
    // The transparency set on the original travels with the copy, not just the pixels.
    EXPECT_TRUE(copied->Transparent());
    copied->Canvas()->Brush()->SetColor(clBlack);
    copied->Canvas()->FillRect(Rect(0, 0, 2, 2));
    EXPECT_EQ(PixelAt(*dynamic_cast<TBitmap*>(picture.Graphic()), 0, 0), clBlue);

    // Clearing is a change like any other and brings the count to 3.
    picture.Assign(nullptr);
    EXPECT_EQ(picture.Graphic(), nullptr);
    EXPECT_EQ(picture.Width(), 0);
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(FindGraphicClass("TBITMAP"));
    EXPECT_FALSE(FindGraphicClass("TNothing"));
}

// ---- scaled surfaces ------------------------------------------------------------------------

// A white bitmap of width x height layout pixels at `scale`, with the red pen and blue brush.
void PrepareScaled(TBitmap& bitmap, int width, int height, int scale)
{
    // SetScale starts the pixels afresh, so it comes before anything is drawn. Prepare then takes
    // layout pixels: 13 x 9 at scale 2 gives 26 x 18 device pixels.
    bitmap.SetScale(scale);
    Prepare(bitmap, width, height);
}

// On a surface of scale s a shape is the same shape with every measure (box, corner ellipses,
// pen width) s times as large, drawn on the device grid: sharp, not a small drawing blown up.
TEST(CanvasScale, ShapesAreDrawnOnTheFinerGrid)
{
    // Each draw function runs twice: with k = 1 on a canvas of scale s, and with k = s on a plain
    // canvas s times as large. Every length in it must carry the factor k, pen width included, or
    // the two pictures could not match.
    struct Case {
        const char* name;
        int width, height;
        std::function<void(TCanvas&, int k)> draw; // in layout pixels times k, pen k wide
    };
    const Case cases[] = {
        {"Rectangle", 13, 9,
         [](TCanvas& c, int k) {
             c.Pen()->SetWidth(k);
             c.Rectangle(1 * k, 1 * k, 12 * k, 8 * k);
         }},
        {"WidePen", 13, 9,
         [](TCanvas& c, int k) {
             c.Pen()->SetWidth(2 * k);
             c.Rectangle(0, 0, 13 * k, 9 * k);
         }},
        {"Ellipse", 13, 9,
         [](TCanvas& c, int k) {
             c.Pen()->SetWidth(k);
             c.Ellipse(1 * k, 0, 12 * k, 9 * k);
         }},
        {"ClearPenEllipse", 9, 9,
         [](TCanvas& c, int k) {
             c.Pen()->SetStyle(psClear);
             c.Ellipse(2 * k, 2 * k, 8 * k, 8 * k);
         }},
        {"JumperBody", 34, 18,
         [](TCanvas& c, int k) {
             c.Pen()->SetWidth(k);
             c.RoundRect(1 * k, 1 * k, 33 * k, 17 * k, 9 * k, 9 * k);
         }},
        {"FillAndOutline", 9, 6,
         [](TCanvas& c, int k) {
             c.FillRect(Rect(0, 0, 2 * k, 3 * k));
             c.Pen()->SetWidth(k);
             c.Brush()->SetStyle(bsClear);
             c.Rectangle(3 * k, 1 * k, 9 * k, 6 * k);
         }},
    };
    for (const Case& c : cases) {
        for (int s : {2, 3}) {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(s));
            TBitmap scaled;
            PrepareScaled(scaled, c.width, c.height, s);
            EXPECT_EQ(scaled.Canvas()->Scale(), s);
            c.draw(*scaled.Canvas(), 1);
            TBitmap fine;
            Prepare(fine, c.width * s, c.height * s);
            c.draw(*fine.Canvas(), s);
            // At scale 2 the rectangle (1, 1)-(12, 8) with pen 1 must equal (2, 2)-(24, 16) with
            // pen 2 on the plain bitmap. For curves this demands the finer edge, as doubled pixels
            // would leave coarser steps.
            EXPECT_EQ(Join(Picture(scaled)), Join(Picture(fine)));
        }
    }
}

// The same arithmetic spelled out at 2x: a 1-pixel outline is 2 device pixels, a 1-pixel line a
// 2-pixel band, each layout pixel of a line a 2 x 2 block.
TEST(CanvasScale, OutlinesAndLinesAtTwiceTheSize)
{
    TBitmap bitmap;
    PrepareScaled(bitmap, 6, 5, 2);
    TCanvas* c = bitmap.Canvas();
    // The box becomes device (2, 2)-(10, 8). Its outline takes 2 pixels on each side and leaves 4
    // x 2 for the brush.
    c->Rectangle(1, 1, 5, 4);
    c->MoveTo(0, 4);
    c->LineTo(3, 4);
    // Only the start (5, 2) is drawn, as the block at columns 10-11 and rows 4-5. The end (4, 3)
    // is left out and lies on the rectangle's outline anyway.
    c->MoveTo(5, 2);
    c->LineTo(4, 3);
    EXPECT_EQ(Join(Picture(bitmap)),
              Join({"............", "............", "..PPPPPPPP..", "..PPPPPPPP..", "..PPBBBBPPPP", "..PPBBBBPPPP",
                    "..PPPPPPPP..", "..PPPPPPPP..", "PPPPPP......", "PPPPPP......"}));
}

// A windowless control's canvas on a scaled backing image: origin and clip are layout pixels,
// and nothing is drawn outside the clip's device pixels.
TEST(CanvasScale, OriginAndClipAreLayoutPixels)
{
    TBitmap image;
    PrepareScaled(image, 8, 6, 2);
    TCanvas canvas;
    canvas.Brush()->SetColor(kBrush);
    // The canvas takes its scale from the image. Origin (3, 2) becomes device (6, 4) and the 4 x 3
    // clip becomes 8 x 6 pixels, so the fill must cover columns 6 to 13 and rows 4 to 9 and
    // nothing else.
    canvas.SetSurface(&image.Image(), TPoint{3, 2}, Rect(0, 0, 4, 3));
    EXPECT_EQ(canvas.Scale(), 2);
    canvas.FillRect(Rect(-100, -100, 100, 100));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool inside = x >= 6 && x < 14 && y >= 4 && y < 10;
            ASSERT_EQ(PixelAt(image, x, y), inside ? kBrush : clWhite) << x << "," << y;
        }
}

TEST(CanvasScale, CopiesMapLayoutBoxesOntoDevicePixels)
{
    // Same scale on both sides: every device pixel, fourth byte included (the ring images
    // copied back onto the window).
    TBitmap source;
    source.SetScale(2);
    source.SetSize(3, 2);
    // 24 bytes are 6 device pixels. The values reach at most 3 * 50 + 23 * 2 + 1 = 197, so none
    // wraps round, and each pixel has a word of its own.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 24; ++x)
            source.ScanLine(y)[x] = static_cast<std::uint8_t>(y * 50 + x * 2 + 1);
    TBitmap dest;
    dest.SetScale(2);
    dest.SetSize(5, 4);
    // The boxes are in layout pixels: (1, 1)-(4, 3) is device columns 2 to 7 and rows 2 to 5.
    dest.Canvas()->CopyRect(Rect(1, 1, 4, 3), source.Canvas(), Rect(0, 0, 3, 2));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool inside = x >= 2 && x < 8 && y >= 2 && y < 6;
            ASSERT_EQ(WordAt(dest, x, y), inside ? WordAt(source, x - 2, y - 2) : 0xFFFFFFFFu) << x << "," << y;
        }

    // A picture of scale 1 (the board photograph) on a 2x canvas: each pixel a 2 x 2 block.
    TBitmap photo;
    photo.SetSize(2, 1);
    photo.Canvas()->Brush()->SetColor(kPen);
    photo.Canvas()->FillRect(Rect(0, 0, 1, 1));
    photo.Canvas()->Brush()->SetColor(kBrush);
    photo.Canvas()->FillRect(Rect(1, 0, 2, 1));
    TBitmap screen;
    PrepareScaled(screen, 4, 2, 2);
    // Position and picture size both count as layout pixels. The 2 x 1 photo at (1, 0) therefore
    // covers device columns 2 to 5 and rows 0 to 1.
    screen.Canvas()->Draw(1, 0, &photo);
    EXPECT_EQ(Join(Picture(screen)), Join({"..PPBB..", "..PPBB..", "........", "........"}));
}

TEST(CanvasScale, BitmapSizesAndScanLinesCountDevicePixels)
{
    TBitmap bitmap;
    EXPECT_EQ(bitmap.Scale(), 1);
    bitmap.SetSize(3, 2);
    bitmap.Canvas()->Brush()->SetColor(kBrush);
    bitmap.Canvas()->FillRect(Rect(0, 0, 1, 1));
    bitmap.SetScale(2); // the pixels start afresh at the new resolution
    // Changing the scale keeps the layout size and multiplies the pixel size, here from 3 x 2 to 6
    // x 4.
    EXPECT_EQ(bitmap.Width(), 3);
    EXPECT_EQ(bitmap.Height(), 2);
    EXPECT_EQ(bitmap.PixelWidth(), 6);
    EXPECT_EQ(bitmap.PixelHeight(), 4);
    EXPECT_EQ(bitmap.Canvas()->Scale(), 2);
    EXPECT_EQ(PixelAt(bitmap, 0, 0), clWhite);
    // Rows are counted in device pixels, so 3 is the last valid one although the height is 2.
    EXPECT_NO_THROW(bitmap.ScanLine(3));
    EXPECT_THROW(bitmap.ScanLine(4), Exception);

    // Resizing keeps the device pixels at the top-left; the canvas covers the new size.
    bitmap.Canvas()->FillRect(Rect(0, 0, 1, 1));
    // The block drawn before the resize is device columns and rows 0 to 1, so (1, 1) is still blue
    // and (2, 1) is white. The brush colour set before SetScale is also still in force.
    bitmap.SetSize(4, 3);
    EXPECT_EQ(PixelAt(bitmap, 1, 1), kBrush);
    EXPECT_EQ(PixelAt(bitmap, 2, 1), clWhite);
    // Only layout pixel (3, 2) lies inside the 4 x 3 bitmap; it is the device block ending at (7,
    // 5), the new bottom-right corner.
    bitmap.Canvas()->FillRect(Rect(3, 2, 9, 9));
    EXPECT_EQ(PixelAt(bitmap, 7, 5), kBrush);

    TBitmap copy;
    copy.Assign(&bitmap);
    EXPECT_EQ(copy.Scale(), 2);
    EXPECT_EQ(copy.Width(), 4);
    EXPECT_EQ(WordAt(copy, 7, 5), WordAt(bitmap, 7, 5));
    // The scale is copied along with the pixels, and clearing the bitmap brings it back to 1. A
    // scale of 0 also ends up as 1.
    copy.Assign(nullptr);
    EXPECT_EQ(copy.Scale(), 1);
    copy.SetScale(0);
    EXPECT_EQ(copy.Scale(), 1);
}

// ---- text -----------------------------------------------------------------------------------

struct Ink {
    // The limits start inside out, so the first ink pixel sets all four. If there is no ink they
    // keep these values and onlyColour stays true, so count has to be checked before the rest
    // means anything.
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1; // right and bottom inclusive
    int count = 0;
    bool onlyColour = true;
};

Ink FindInk(const TBitmap& bitmap, TColor colour)
{
    Ink ink;
    for (int y = 0; y < bitmap.PixelHeight(); ++y)
        for (int x = 0; x < bitmap.PixelWidth(); ++x) {
            const TColor c = PixelAt(bitmap, x, y);
            // White is taken as background, so ink can be found only in another colour. Pixels of
            // a wrong colour still count and widen the limits; they only clear onlyColour, for
            // good.
            if (c == clWhite)
                continue;
            ink.onlyColour = ink.onlyColour && c == colour;
            ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
            ++ink.count;
        }
    return ink;
}

class CanvasText : public testing::Test {
protected:
    void SetUp() override
    {
        // Runs before the first use of a font, so that text can be measured and drawn in a test
        // without a window.
        EnsureGuiApplication();
        Prepare(bitmap, 120, 60);
        // Kept for the whole test; TextRectInk empties and resizes the bitmap, and this pointer
        // goes on being used.
        canvas = bitmap.Canvas();
        canvas->Font()->SetName("DejaVu Sans");
        canvas->Font()->SetColor(clNavy);
    }
    Ink TextRectInk(const TRect& rect, const std::string& text, unsigned flags)
    {
        // Emptying the bitmap first is what wipes the previous text: SetSize with an unchanged
        // size does nothing, so old ink would be counted again. The canvas keeps its font name and
        // colour through this.
        bitmap.Assign(nullptr);
        Prepare(bitmap, 120, 60);
        canvas->TextRect(rect, text, flags);
        return FindInk(bitmap, clNavy);
    }
    TBitmap bitmap;
    TCanvas* canvas = nullptr;
};

TEST_F(CanvasText, MeasuresAndDrawsUnsmoothedInTheFontColour)
{
    EXPECT_EQ(canvas->TextWidth(""), 0);
    const int w1 = canvas->TextWidth("W");
    EXPECT_GT(w1, 0);
    EXPECT_GT(canvas->TextWidth("WW"), w1);
    const int h = canvas->TextHeight("Wg");
    EXPECT_GE(h, 11);
    EXPECT_LE(h, 16);
    canvas->Font()->SetSize(18);
    // Size 18 is 24 pixels high against the default 11, a little more than double. The 4 pixels of
    // slack allow for rounding in the font's own line height.
    EXPECT_GT(canvas->TextHeight("W"), 2 * h - 4);
    // Back to the starting height, so that the text drawn below and the h measured above belong to
    // the same font.
    canvas->Font()->SetHeight(-11);

    canvas->TextOut(10, 20, "Hello");
    const Ink ink = FindInk(bitmap, clNavy);
    ASSERT_GT(ink.count, 10);
    EXPECT_TRUE(ink.onlyColour) << "text must not be smoothed";
    EXPECT_GE(ink.left, 10);
    // The last inked column may lie at most one pixel beyond the measured width.
    EXPECT_LT(ink.right, 10 + canvas->TextWidth("Hello") + 1);
    EXPECT_GE(ink.top, 20);
    EXPECT_LT(ink.bottom, 20 + h);
}

TEST_F(CanvasText, TextRectAlignsWrapsAndClips)
{
    const TRect rect = Rect(10, 5, 110, 55);
    const int width = canvas->TextWidth("Hi");
    const int height = canvas->TextHeight("Hi");
    // This is the reference for the rest of the test. Comparing ink positions with it cancels the
    // blank space the font leaves around a glyph, so the differences are exact.
    const Ink left = TextRectInk(rect, "Hi", TCanvas::dtLeft);
    const Ink centre = TextRectInk(rect, "Hi", TCanvas::dtCenter | TCanvas::dtVCenter);
    const Ink right = TextRectInk(rect, "Hi", TCanvas::dtRight);
    ASSERT_GT(left.count, 0);
    // The rectangle is 100 x 50, so the free space is 100 - width across and 50 - height down.
    // Centring uses half of it, rounded down.
    EXPECT_EQ(centre.left - left.left, (100 - width) / 2);
    EXPECT_EQ(centre.top - left.top, (50 - height) / 2);
    EXPECT_EQ(right.left - left.left, 100 - width);
    EXPECT_EQ(right.top, left.top);

    // CR LF starts a line one text height further down.
    const Ink two = TextRectInk(rect, "Hi\r\nHi", TCanvas::dtLeft);
    EXPECT_EQ(two.bottom - left.bottom, height);
    // Exactly twice the ink means that CR and LF draw no glyph of their own.
    EXPECT_EQ(two.count, 2 * left.count);

    // Word breaks at spaces: three words that fit only one to a line.
    const int wordWidth = canvas->TextWidth("Hi Hi") - 1;
    const Ink wrapped = TextRectInk(Rect(10, 5, 10 + wordWidth, 55), "Hi Hi Hi", TCanvas::dtWordBreak);
    EXPECT_EQ(wrapped.bottom - left.bottom, 2 * height);
    EXPECT_EQ(wrapped.count, 3 * left.count);

    // Nothing outside the rectangle.
    const Ink clipped = TextRectInk(Rect(10, 5, 14, 12), "Hello world", TCanvas::dtLeft);
    EXPECT_GT(clipped.count, 0);
    EXPECT_GE(clipped.left, 10);
    EXPECT_LE(clipped.right, 13);
    EXPECT_GE(clipped.top, 5);
    EXPECT_LE(clipped.bottom, 11);
}

// On a 2x surface text is rendered at the device size: twice as large, and with its own
// edges rather than the 1x glyphs' pixels doubled.
TEST_F(CanvasText, ScaledSurfaceRendersTextAtTheDeviceSize)
{
    canvas->TextOut(10, 20, "Hello");
    const Ink one = FindInk(bitmap, clNavy);
    TBitmap scaled;
    PrepareScaled(scaled, 120, 60, 2);
    TCanvas* c = scaled.Canvas();
    // The second bitmap's canvas has a font of its own. Without this copy, name and colour would
    // differ and the two drawings could not be compared.
    c->Font()->Assign(canvas->Font());
    EXPECT_EQ(c->TextWidth("Hello"), canvas->TextWidth("Hello")) << "measures stay in layout pixels";
    c->TextOut(10, 20, "Hello");
    const Ink two = FindInk(scaled, clNavy);
    ASSERT_GT(one.count, 10);
    EXPECT_TRUE(two.onlyColour);
    // The tolerances allow for glyph edges rounded separately at each size. Inclusive limits add
    // one by themselves: 10 columns span 9, twice that is 18, but 20 columns span 19.
    EXPECT_NEAR(two.left, 2 * one.left, 2);
    EXPECT_NEAR(two.right - two.left, 2 * (one.right - one.left), 4);
    EXPECT_NEAR(two.top, 2 * one.top, 3);
    EXPECT_NEAR(two.bottom - two.top, 2 * (one.bottom - one.top), 4);
    int mixedBlocks = 0; // 2 x 2 blocks on the layout grid that are partly ink
    for (int y = 0; y < 120; y += 2)
        for (int x = 0; x < 240; x += 2) {
            int ink = 0;
            for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
                ink += PixelAt(scaled, x + dx, y + dy) == clNavy;
            // Doubling the 1x glyphs would give blocks with 0 or 4 ink pixels only. A block with 1
            // to 3 can come only from text drawn on the finer grid.
            mixedBlocks += ink > 0 && ink < 4;
        }
    EXPECT_GT(mixedBlocks, 0) << "the text is the 1x text blown up";
}

} // namespace
