// The shape control: its figure as pixels for each shape and filling, and that it repaints
// only when what it shows changes. The focus label: the text it shows and says, the letter it
// underlines, and that its Alt letter puts the focus on the control it names.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include <set>
#include <string>
#include <vector>

#include "extctrls.h"
#include "forms.h"
#include "testapp.h"

namespace {

constexpr TColor kGreen = 0x00C000;
constexpr TColor kBlack = 0x000000;
const QRgb kPaper = qRgb(200, 200, 200);

QImage Paint(TShape& shape)
{
    QImage image(shape.Width(), shape.Height(), QImage::Format_ARGB32_Premultiplied);
    image.fill(kPaper);
    shape.PaintOn(&image);
    return image;
}

// The shape counts its invalidations: the parent's repaint is what a change costs.
class CountingShape : public TShape {
public:
    using TShape::TShape;
    void Invalidate() override
    {
        ++invalidations;
        TShape::Invalidate();
    }
    int invalidations = 0;
};

} // namespace

TEST(Shape, FiguresAsPixels)
{
    TestApplication();
    struct Case {
        TShapeType type;
        TBrushStyle brush;
        int width, height;
        QRgb centre;      // the middle of the bounds
        QRgb corner;      // (1, 1): inside a rectangle's outline, outside a round figure
        QRgb outsideSide; // the middle of the left edge's neighbour a few pixels in, beyond a square's side
    };
    const QRgb green = qRgb(0, 0xC0, 0);
    const std::vector<Case> cases = {
        // A filled rectangle covers its bounds but for the outline.
        {stRectangle, bsSolid, 20, 14, green, green, green},
        // Hollow: only the outline, the paper shows through.
        {stRectangle, bsClear, 20, 14, kPaper, kPaper, kPaper},
        // A circle in wide bounds is centred at the smaller side: the paper at the far left.
        {stCircle, bsSolid, 40, 14, green, kPaper, kPaper},
        {stCircle, bsClear, 14, 14, kPaper, kPaper, kPaper},
        // An ellipse fills the width: its middle row reaches near the left edge.
        {stEllipse, bsSolid, 40, 14, green, kPaper, green},
        {stSquare, bsSolid, 40, 14, green, kPaper, kPaper},
    };
    for (const Case& c : cases) {
        TShape shape(nullptr);
        shape.SetBounds(0, 0, c.width, c.height);
        shape.SetShape(c.type);
        shape.Pen()->SetColor(kBlack);
        shape.Brush()->SetColor(kGreen);
        shape.Brush()->SetStyle(c.brush);
        const QImage image = Paint(shape);
        const std::string what = "shape " + std::to_string(c.type) + " brush " + std::to_string(c.brush);
        EXPECT_EQ(image.pixel(c.width / 2, c.height / 2), c.centre) << what;
        EXPECT_EQ(image.pixel(1, 1), c.corner) << what;
        EXPECT_EQ(image.pixel(3, c.height / 2), c.outsideSide) << what;
        // The outline is drawn: a dark pixel on the middle of the top row of the figure.
        bool dark = false;
        for (int y = 0; y < 2; ++y)
            dark = dark || qGray(image.pixel(c.width / 2, y)) < 60;
        EXPECT_TRUE(dark) << what;
    }
}

TEST(Shape, RepaintsOnlyWhenWhatItShowsChanges)
{
    TestApplication();
    CountingShape shape(nullptr);
    shape.SetShape(stCircle);
    shape.Brush()->SetColor(kGreen);
    shape.invalidations = 0;
    // The same values again: nothing to paint.
    shape.SetShape(stCircle);
    shape.Brush()->SetColor(kGreen);
    shape.Brush()->SetStyle(bsSolid);
    shape.Pen()->SetColor(kBlack);
    EXPECT_EQ(shape.invalidations, 0);
    // Each change: one repaint.
    shape.Brush()->SetStyle(bsClear);
    EXPECT_EQ(shape.invalidations, 1);
    shape.Pen()->SetWidth(2);
    EXPECT_EQ(shape.invalidations, 2);
    shape.SetShape(stRectangle);
    EXPECT_EQ(shape.invalidations, 3);
}

TEST(FocusLabel, ShowsItsTextWithoutTheMarkAndItsAltLetterFocusesTheControl)
{
    TestApplication();
    struct Case {
        std::string caption, shown, keys;
    };
    const std::vector<Case> cases = {
        {"&Span:", "Span:", "Alt+S"},
        {"Time &window:", "Time window:", "Alt+W"},
        {"R&&D &rate:", "R&D rate:", "Alt+R"},
        {"Plain:", "Plain:", ""},
    };
    for (const Case& c : cases) {
        TForm form(nullptr);
        form.SetClientWidth(300);
        form.SetClientHeight(100);
        auto* first = new TComboBox(&form);
        first->SetParent(&form);
        first->SetBounds(8, 8, 100, 21);
        auto* box = new TComboBox(&form);
        box->SetParent(&form);
        box->SetBounds(120, 40, 100, 21);
        auto* label = new TFocusLabel(&form);
        label->SetParent(&form);
        label->SetAutoSize(false);
        label->SetBounds(8, 40, 110, 17);
        label->SetCaption(c.caption);
        label->SetFocusControl(box);
        EXPECT_EQ(label->ShownCaption(), c.shown) << c.caption;
        EXPECT_EQ(label->AccessibleName(), c.shown) << c.caption;
        const QList<QShortcut*> shortcuts = form.Widget()->window()->findChildren<QShortcut*>();
        if (c.keys.empty()) {
            EXPECT_TRUE(shortcuts.isEmpty()) << c.caption;
            continue;
        }
        ASSERT_EQ(shortcuts.size(), 1) << c.caption;
        EXPECT_EQ(shortcuts[0]->key(), QKeySequence(QString::fromStdString(c.keys))) << c.caption;
        form.Show();
        form.Widget()->activateWindow();
        first->SetFocus();
        QApplication::processEvents();
        ASSERT_TRUE(first->Focused()) << c.caption;
        emit shortcuts[0]->activated();
        QApplication::processEvents();
        EXPECT_TRUE(box->Focused()) << c.caption;
        // Painted: a plain label's picture of the text without its mark, and a line under the
        // letter: the two pictures differ in one row, over about a letter's width.
        TLabel plain(nullptr);
        plain.SetAutoSize(false);
        plain.SetBounds(0, 0, 110, 17);
        plain.SetCaption(c.shown);
        plain.Font()->Assign(label->Font());
        plain.SetColor(label->Color());
        label->SetBounds(0, 0, 110, 17);
        QImage marked(110, 17, QImage::Format_ARGB32_Premultiplied), bare(110, 17, QImage::Format_ARGB32_Premultiplied);
        marked.fill(qRgb(255, 255, 255));
        bare.fill(qRgb(255, 255, 255));
        label->PaintOn(&marked);
        plain.PaintOn(&bare);
        std::set<int> rows;
        int columns = 0;
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 110; ++x)
                if (marked.pixel(x, y) != bare.pixel(x, y)) {
                    rows.insert(y);
                    ++columns;
                }
        EXPECT_EQ(rows.size(), 1u) << c.caption;
        EXPECT_GE(columns, 3) << c.caption;
        EXPECT_LE(columns, 14) << c.caption << ": only the letter is underlined";
    }
}
