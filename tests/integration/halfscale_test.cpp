// The program on a screen scaled by one and a half (QT_SCALE_FACTOR=1.5): drawings are made
// on a grid twice as fine and averaged down, so a one-pixel outline is as heavy on every side.
#include <algorithm>
#include <cstdlib>

#include <QImage>
#include <QWidget>

#include "popupfixture.h"
#include "radiopanel.h"
#include "twojumper.h"

namespace {

// Before the application starts: the scale is read once, when it does.
const bool kScaled = [] {
    setenv("QT_SCALE_FACTOR", "1.5", 1);
    return true;
}();

// How thick an outline edge is: the device pixels, across a band of rows (or columns)
// from..to, that are dark (a full outline pixel is black; one half covered by it is at most
// about 110 grey, whichever colour its other half has), averaged along the edge.
double EdgeThickness(const QImage& image, bool rows, int from, int to, int along0, int along1)
{
    double sum = 0;
    for (int i = from; i < to; ++i)
        for (int k = along0; k < along1; ++k)
            sum += qGray(rows ? image.pixel(k, i) : image.pixel(i, k)) < 115 ? 1 : 0;
    return sum / (along1 - along0);
}

} // namespace

TEST_F(PopupTest, AtOneAndAHalfTheJumperOutlineIsEvenOnEverySide)
{
    ASSERT_TRUE(kScaled);
    TPopupForm* popup = Open(form->ClockHighlight);
    ASSERT_NE(popup, nullptr);
    Pump(50);
    TTwoJumper* jumper = form->ClockJumper;
    QWidget* panel = form->ClockPanel->Widget();
    const QImage image = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_NEAR(image.devicePixelRatio(), 1.5, 1e-9);
    // The jumper's box in device pixels, and a margin of panel around it.
    const int left = static_cast<int>(jumper->Left() * 1.5);
    const int top = static_cast<int>(jumper->Top() * 1.5);
    const int right = static_cast<int>((jumper->Left() + jumper->Width()) * 1.5);
    const int bottom = static_cast<int>((jumper->Top() + jumper->Height()) * 1.5);
    ASSERT_TRUE(left >= 3 && top >= 3 && right + 3 <= image.width() && bottom + 3 <= image.height());
    // Across each straight side, a band from 3 device pixels outside the control's box to 6
    // inside it (the drawing lies a pixel inside the box), clear of the pins.
    const int midX0 = left + (right - left) / 4, midX1 = right - (right - left) / 4;
    const int midY0 = top + (bottom - top) / 3, midY1 = bottom - (bottom - top) / 3;
    const double topInk = EdgeThickness(image, true, top - 3, top + 6, midX0, midX1);
    const double bottomInk = EdgeThickness(image, true, bottom - 6, bottom + 3, midX0, midX1);
    const double leftInk = EdgeThickness(image, false, left - 3, left + 6, midY0, midY1);
    const double rightInk = EdgeThickness(image, false, right - 6, right + 3, midY0, midY1);
    // One and a half layout pixels of outline: one full device pixel and one half covered.
    EXPECT_DOUBLE_EQ(topInk, 2.0);
    EXPECT_DOUBLE_EQ(bottomInk, 2.0);
    EXPECT_DOUBLE_EQ(leftInk, 2.0);
    EXPECT_DOUBLE_EQ(rightInk, 2.0);
}
