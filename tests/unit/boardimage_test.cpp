// The board image panel: destination rectangle, picture changes, auto-size proposals.
#include <gtest/gtest.h>

#include "boardimage.h"
#include "forms.h"
#include "messages.h"
#include "testapp.h"

namespace {

// Drives the board panel through its setters and reads back what it derives: destination
// rectangle, height-to-width ratio, size and opaque mark. Picture supplies a bitmap of a chosen
// size, and each Board builds a fresh panel on the shared test application, so no case inherits
// another's settings. Where size is not the subject, a test turns auto-size off before it sets a
// picture, because a new picture would otherwise resize the panel.
std::unique_ptr<TBitmap> Picture(int w, int h)
{
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetSize(w, h);
    return bitmap;
}

// owner is declared before board because members are built in that order, and the panel's
// constructor is given the owner's address.
struct Board {
    Board() : owner(&TestApplication()), board(new TBoardImage(&owner)) {}
    TComponent owner;
    TBoardImage* board;
};

} // namespace

TEST(BoardImage, ConstructionDefaults)
{
    Board b;
    EXPECT_EQ(b.board->Width(), 105);
    EXPECT_EQ(b.board->Height(), 105);
    EXPECT_TRUE(b.board->AutoSize());
    EXPECT_TRUE(b.board->Scale());
    EXPECT_TRUE(b.board->CenterOnForm());
    EXPECT_FALSE(b.board->Stretch());
    EXPECT_FALSE(b.board->Center());
    EXPECT_DOUBLE_EQ(b.board->Aspect(), 1.0);
    EXPECT_TRUE(b.board->ControlStyle() & csReplicatable);
    EXPECT_EQ(b.board->FDesignLeft, 0);
    EXPECT_EQ(b.board->FDesignTop, 0);
}

TEST(BoardImage, DestRect)
{
    // Stretch wins over center. A centred picture starts at half the difference: (300 - 50) / 2 =
    // 125 and (200 - 40) / 2 = 80. The oversized one has (100 - 301) / 2 = -100 and (100 - 303) /
    // 2 = -101 in integer division.
    struct Case {
        bool stretch, center;
        int panelW, panelH, picW, picH;
        TRect expected;
    } cases[] = {
        {true, false, 300, 200, 50, 40, Rect(0, 0, 300, 200)},
        {true, true, 300, 200, 50, 40, Rect(0, 0, 300, 200)},
        {false, true, 300, 200, 50, 40, Bounds(125, 80, 50, 40)},
        // A picture 201 pixels wider than the panel starts at -100: truncation toward zero.
        {false, true, 100, 100, 301, 303, Bounds(-100, -101, 301, 303)},
        {false, false, 300, 200, 50, 40, Bounds(0, 0, 50, 40)},
    };
    for (const Case& c : cases) {
        Board b;
        b.board->SetAutoSize(false);
        b.board->SetBounds(0, 0, c.panelW, c.panelH);
        b.board->Picture()->SetGraphic(Picture(c.picW, c.picH));
        b.board->SetStretch(c.stretch);
        b.board->SetCenter(c.center);
        EXPECT_EQ(b.board->DestRect(), c.expected) << c.stretch << c.center << c.picW;
    }
}

TEST(BoardImage, PictureChangedSetsRatioSizeAndOpacity)
{
    Board b;
    b.board->SetBounds(7, 9, 105, 105);
    b.board->Picture()->SetGraphic(Picture(600, 414));
    // Aspect is height over width, here 0.69, not the other way round.
    EXPECT_DOUBLE_EQ(b.board->Aspect(), 414.0 / 600.0);
    // Auto-size takes the picture's size and keeps the position.
    EXPECT_EQ(b.board->BoundsRect(), Bounds(7, 9, 600, 414));
    EXPECT_TRUE(b.board->ControlStyle() & csOpaque);

    // An empty picture keeps the previous ratio and clears the opaque mark.
    b.board->Picture()->SetGraphic(Picture(0, 50));
    // A width of zero has no height-to-width ratio, so both the ratio and the size of the last
    // real picture stay.
    EXPECT_DOUBLE_EQ(b.board->Aspect(), 414.0 / 600.0);
    EXPECT_EQ(b.board->BoundsRect(), Bounds(7, 9, 600, 414));
    b.board->Picture()->SetGraphic(nullptr);
    EXPECT_FALSE(b.board->ControlStyle() & csOpaque);
}

TEST(BoardImage, OpacityFollowsStretchAndCoverage)
{
    Board b;
    b.board->SetAutoSize(false);
    b.board->SetBounds(0, 0, 200, 100);
    b.board->Picture()->SetGraphic(Picture(150, 100));
    // The height of 100 fits exactly, but 150 of 200 pixels in width leave a strip of background;
    // both directions must be covered.
    EXPECT_FALSE(b.board->ControlStyle() & csOpaque) << "narrower than the panel";
    b.board->SetStretch(true);
    EXPECT_TRUE(b.board->ControlStyle() & csOpaque) << "stretched covers the panel";
    b.board->SetTransparent(true);
    EXPECT_FALSE(b.board->ControlStyle() & csOpaque) << "transparent never opaque";
    EXPECT_TRUE(b.board->Picture()->Graphic()->Transparent());
    b.board->SetTransparent(false);
    // Both settings go back first, so that the next picture's size alone decides the mark.
    b.board->SetStretch(false);
    b.board->Picture()->SetGraphic(Picture(200, 120));
    EXPECT_TRUE(b.board->ControlStyle() & csOpaque) << "at least as large as the panel";
}

TEST(BoardImage, CanAutoSizeProposesThePictureSizePerAlignment)
{
    // The proposal starts at 10 x 10 and shows which side the picture may set: alLeft and alRight
    // take its width of 60, alTop and alBottom its height of 40, alNone both and alClient neither.
    struct Case {
        TAlign align;
        int w, h;
    } cases[] = {
        {alNone, 60, 40}, {alLeft, 60, 10}, {alRight, 60, 10}, {alTop, 10, 40}, {alBottom, 10, 40}, {alClient, 10, 10},
    };
    for (const Case& c : cases) {
        Board b;
        b.board->SetAutoSize(false);
        b.board->Picture()->SetGraphic(Picture(60, 40));
        b.board->SetAlign(c.align);
        int w = 10, h = 10;
        // True is expected even for alClient, where neither value changes.
        EXPECT_TRUE(b.board->CanAutoSize(w, h));
        EXPECT_EQ(w, c.w) << c.align;
        EXPECT_EQ(h, c.h) << c.align;
    }
    // Without a picture the run-time proposal is 0 x 0.
    Board empty;
    int w = 10, h = 10;
    EXPECT_TRUE(empty.board->CanAutoSize(w, h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_DOUBLE_EQ(empty.board->Aspect(), 1.0);
}

TEST(BoardImage, ShowFirstWithoutFirstDoesNothing)
{
    Board b;
    // The message must come back with 0 on a panel that was given nothing to show first.
    EXPECT_EQ(b.board->Perform(WM_SHOWFIRST, 0, 0), 0);
}
