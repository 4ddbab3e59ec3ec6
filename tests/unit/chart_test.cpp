// The strip chart: what its series hold as time goes on, the value axis it fits, that a new
// point repaints only its own chart and a paused one not at all, what a screen reader hears,
// and the lines and marks as pixels.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPixmap>

#include <cstdlib>
#include <string>
#include <vector>

#include "chart.h"
#include "forms.h"
#include "testapp.h"

namespace {

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    // Qt drops the filter when the counter is destroyed, so a counter on the stack may go before
    // the widget it watches.
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False lets the event go on to the widget; true would swallow the paint being counted.
        return false;
    }
};

// A scroll area draws its content in the viewport, so the paint events to count arrive there and
// not at the chart's outer widget.
QWidget* Viewport(TChart* chart)
{
    return static_cast<QAbstractScrollArea*>(chart->Widget())->viewport();
}

void Pump()
{
    // More than one round, since handling one event may post another, such as a repaint.
    for (int i = 0; i < 3; ++i)
        Application->ProcessMessages();
}

// Two charts of the same size side by side on one form, 20 pixels apart, so that a repaint of one
// has no reason to touch the other. The form is built anew for every test, and only the form is
// deleted.
class ChartTest : public ::testing::Test {
protected:
    // Widgets need the application object, so it is made before the first form. Later calls return
    // the same one.
    static void SetUpTestSuite() { TestApplication(); }
    void SetUp() override
    {
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 900, 300);
        chart = new TChart(form);
        chart->SetParent(form);
        chart->SetBounds(0, 0, 420, 220);
        other = new TChart(form);
        other->SetParent(form);
        other->SetBounds(440, 0, 420, 220);
    }
    void TearDown() override { delete form; }

    TForm* form = nullptr;
    TChart* chart = nullptr;
    TChart* other = nullptr;
};

TEST_F(ChartTest, SeriesHoldAtMostTheWindowsPointsAndTheAxisFollowsTheNewest)
{
    // The rows cover a window not yet full, one overfilled several times, one passed by a single
    // sample, and the longest window used here.
    struct Case {
        int window;
        int samples; // one a second, from t = 1000
    };
    for (const Case& c : {Case{60, 10}, Case{60, 200}, Case{300, 301}, Case{1800, 4000}}) {
        SCOPED_TRACE("window " + std::to_string(c.window) + ", samples " + std::to_string(c.samples));
        chart->ClearAll();
        chart->SetTimeWindow(c.window);
        // Runs its body once, in the first case: ClearAll empties the series but keeps them, so
        // later cases find the same three at the same indexes.
        while (chart->SeriesCount() < 3) {
            chart->AddLineSeries("Received", clRed, psSolid);
            chart->AddLineSeries("Sent", clBlue, psDash);
            chart->AddPointSeries("Errors", clGreen);
        }
        auto* rx = static_cast<TLineSeries*>(chart->Series(0));
        auto* tx = static_cast<TLineSeries*>(chart->Series(1));
        auto* errors = static_cast<TPointSeries*>(chart->Series(2));
        for (int i = 0; i < c.samples; ++i) {
            const double t = 1000 + i;
            ASSERT_TRUE(rx->AddXY(t, i));
            ASSERT_TRUE(tx->AddXY(t, 2 * i));
            if (i % 10 == 0) {
                ASSERT_TRUE(errors->AddXY(t, "F"));
            }
            if (i % 97 == 0)
                Pump(); // the drawing catches up now and then, as the event loop lets it
        }
        const double newest = 1000 + c.samples - 1;
        // A point exactly one window old is already out. With a window of 60 and 200 samples the
        // newest is at 1199 and 60 points are held, from 1140 on; the one at 1139 is gone.
        const int held = std::min(c.window, c.samples);
        EXPECT_EQ(rx->Count(), held);
        EXPECT_EQ(tx->Count(), held);
        EXPECT_EQ(rx->XValue(0), newest - held + 1);
        EXPECT_EQ(rx->XValue(rx->Count() - 1), newest);
        EXPECT_EQ(tx->YValue(tx->Count() - 1), 2 * (c.samples - 1));
        for (int k = 0; k < errors->Count(); ++k)
            EXPECT_GT(errors->XValue(k), newest - c.window);
        // Counted independently from the sample numbers: for 60 of 200 samples, i runs from 140 to
        // 199 and hits 140, 150 and so on to 190, six marks.
        int marks = 0; // every tenth second has one
        for (int i = c.samples - held; i < c.samples; ++i)
            marks += i % 10 == 0 ? 1 : 0;
        EXPECT_EQ(errors->Count(), marks);
        EXPECT_EQ(chart->BottomAxisMax(), newest);
        // The axis spans the full window even when it is not yet filled: ten samples in a window
        // of 60 give 949 to 1009.
        EXPECT_EQ(chart->BottomAxisMin(), newest - c.window);
    }
}

TEST_F(ChartTest, ShrinkingTheWindowDropsAtOnceAndLatePointsAreRefused)
{
    auto* rx = chart->AddLineSeries("Received", clRed);
    auto* tx = chart->AddLineSeries("Sent", clBlue, psDash);
    chart->SetTimeWindow(1800);
    for (int i = 0; i < 1800; ++i)
        rx->AddXY(5000 + i, 1);
    EXPECT_EQ(rx->Count(), 1800);
    chart->SetTimeWindow(300);
    EXPECT_EQ(rx->Count(), 300);
    // The times ran from 5000 to 6799, so the 300 that stay begin at 6500. No new point is needed
    // to trigger the dropping.
    EXPECT_EQ(rx->XValue(0), 5000 + 1800 - 300);

    struct Case {
        TLineSeries* series;
        double time;
        bool taken;
        const char* why;
    };
    // The window belongs to the chart, not to one series: tx is still empty, yet rx's newest time
    // of 6799 already decides that 6499 is too old and 6500 is not. Within a series time may stand
    // still but not go back, which is why 6798 is refused for rx.
    const double newest = 5000 + 1799;
    for (const Case& c :
         {Case{rx, newest - 1, false, "a clock that went back"}, Case{tx, newest - 300, false, "older than the window"},
          Case{tx, newest - 299, true, "the oldest moment still in view"},
          Case{tx, newest - 299, true, "the same moment twice"}, Case{rx, newest, true, "the newest moment again"}}) {
        SCOPED_TRACE(c.why);
        const int before = c.series->Count();
        EXPECT_EQ(c.series->AddXY(c.time, 7), c.taken);
        // A second point at the same moment is added beside the first, not put in its place; a
        // refused one leaves the count alone.
        EXPECT_EQ(c.series->Count(), before + (c.taken ? 1 : 0));
    }
    // After ClearAll the first point sets the window again, however old.
    chart->ClearAll();
    // Time 10 lies far behind the earlier 6799, so ClearAll must forget the newest time along with
    // the points.
    EXPECT_TRUE(rx->AddXY(10, 1));
    EXPECT_EQ(chart->BottomAxisMax(), 10);
}

TEST_F(ChartTest, TheValueAxisFitsTheDataInRoundSteps)
{
    // Data that is all zero still gets an axis of some height, 0 to 4. A peak on a round value
    // gets room above it, so 4 leads to 6 and 1 to 1.2, while a limit of 0 stays at the edge, as
    // in -50 to 0.
    struct Case {
        double low, high, axisMin, axisMax;
    };
    for (const Case& c :
         {Case{0, 0, 0, 4}, Case{0, 1, 0, 1.2}, Case{0, 4, 0, 6}, Case{0, 4.1, 0, 6}, Case{0, 950, 0, 1000},
          Case{0, 1001, 0, 1200}, Case{0, 92160, 0, 100000}, Case{-3, 10, -3.2, 12}, Case{-50, 0, -60, 0}}) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        double axisMin = 0, axisMax = 0;
        NiceAxisRange(c.low, c.high, &axisMin, &axisMax);
        EXPECT_DOUBLE_EQ(axisMin, c.axisMin);
        EXPECT_DOUBLE_EQ(axisMax, c.axisMax);
        // Holds for any row added to the table: the axis must enclose the data, whatever round
        // limits are expected.
        EXPECT_LE(axisMin, c.low);
        EXPECT_GE(axisMax, c.high);
    }
    // The chart's axis follows the values in view, and comes down when a peak leaves it.
    auto* rx = chart->AddLineSeries("Received", clRed);
    rx->AddXY(100, 950);
    EXPECT_DOUBLE_EQ(chart->LeftAxisMax(), 1000);
    rx->AddXY(130, 10);
    // At 130 the window reaches back to 70, so the peak at 100 still sets the axis.
    EXPECT_DOUBLE_EQ(chart->LeftAxisMax(), 1000);
    rx->AddXY(161, 11); // the peak at 100 is out of the minute
    // The points at 130 and 161 remain, with values 10 and 11.
    EXPECT_DOUBLE_EQ(chart->LeftAxisMax(), 12);
}

TEST_F(ChartTest, ANewPointRepaintsItsChartOnlyAndAPausedChartNot)
{
    auto* rx = chart->AddLineSeries("Received", clRed);
    auto* otherRx = other->AddLineSeries("Received", clRed);
    // Both charts get a point and are painted once before the counters exist, so the first full
    // drawing is not counted.
    rx->AddXY(1000, 5);
    otherRx->AddXY(1000, 5);
    form->Show();
    Pump();
    PaintCounter own(Viewport(chart));
    PaintCounter neighbour(Viewport(other));
    PaintCounter window(form->ClientWidget());

    for (int i = 1; i <= 3; ++i)
        rx->AddXY(1000 + i, 5 + i);
    Pump();
    // Not an exact number, because Qt may merge several update requests into one paint.
    EXPECT_GT(own.paints, 0);
    EXPECT_EQ(neighbour.paints, 0) << "the chart beside it";
    EXPECT_EQ(window.paints, 0) << "the window under it";

    TBitmap before;
    // Taken before the pause, as the picture the paused chart has to go on showing.
    chart->PaintTo(&before);
    chart->SetPaused(true);
    // Reset after SetPaused but before the events run, so a repaint posted by the pausing itself
    // would be counted too.
    own.paints = 0;
    for (int i = 4; i <= 20; ++i)
        rx->AddXY(1000 + i, 40);
    Pump();
    EXPECT_EQ(own.paints, 0);
    // The first point, three before the pause and 17 during it: times 1000 to 1020.
    EXPECT_EQ(rx->Count(), 21) << "the data is still kept";
    TBitmap during;
    chart->PaintTo(&during);
    EXPECT_EQ(during.Image(), before.Image()) << "a paused chart shows what it showed";

    chart->SetPaused(false);
    Pump();
    // No point is added after the pause ends, so resuming alone must bring the repaint.
    EXPECT_GT(own.paints, 0);
    TBitmap after;
    chart->PaintTo(&after);
    EXPECT_NE(after.Image(), before.Image());
    EXPECT_EQ(neighbour.paints, 0);
    // Pictures are saved for viewing by eye only where the variable names a folder; no check
    // depends on them.
    if (const char* dir = std::getenv("SETUP_CHART_PICTURES"))
        form->ClientWidget()->grab().save(QString::fromLocal8Bit(dir) + "/chart-window.png");
}

TEST_F(ChartTest, AScreenReaderHearsTheNameAndTheNewestFigures)
{
    chart->SetTitle("ttyS4");
    // Qt keeps and frees the interface itself, so the test must not delete it.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(chart->Widget());
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Chart);
    EXPECT_EQ(iface->text(QAccessible::Name).toStdString(), "ttyS4");

    auto* rx = chart->AddLineSeries("Received", clRed);
    auto* tx = chart->AddLineSeries("Sent", clBlue, psDash);
    rx->SetValueUnit("bytes/s");
    tx->SetValueUnit("bytes/s");
    auto* frame = chart->AddPointSeries("Frame errors", clGreen);
    auto* overrun = chart->AddPointSeries("Overruns", clFuchsia, psDiamond);
    chart->SetTimeWindow(300);

    // The steps act on the same chart one after the other, and each description builds on the
    // points of the steps before. Their order therefore matters.
    struct Step {
        std::function<void()> act;
        std::string description;
    };
    const std::vector<Step> steps = {
        {[] {}, "No figures yet; Frame errors, Overruns: none in the last 5 minutes"},
        {[&] {
             rx->AddXY(2000, 1200);
             // Shows the rounding: 35.25 is spoken as 35.2, while the whole number 1200 gets no
             // decimals.
             tx->AddXY(2000, 35.25);
         },
         "Received 1200 bytes/s, Sent 35.2 bytes/s; Frame errors, Overruns: none in the last 5 minutes"},
        {[&] {
             frame->AddXY(2003, "F");
             frame->AddXY(2010, "F");
             // Ages count from the newest point in the chart and not from the clock: 2022 - 2010
             // gives the 12 s, whenever the test runs.
             rx->AddXY(2022, 0);
         },
         "Received 0 bytes/s, Sent 35.2 bytes/s; Frame errors: 2 in the last 5 minutes, the latest (F) 12 s ago; "
         "Overruns: none in the last 5 minutes"},
        {[&] { chart->SetPaused(true); },
         "Paused. Received 0 bytes/s, Sent 35.2 bytes/s; Frame errors: 2 in the last 5 minutes, the latest (F) 12 s "
         "ago; Overruns: none in the last 5 minutes"},
        {[&] {
             chart->SetPaused(false);
             // A window of 300 ending at 2400 starts at 2100, so everything from 2000 to 2022
             // drops out. The empty label leaves out the brackets, and the series that has marks
             // is named before the one without.
             overrun->AddXY(2400, "");
             rx->AddXY(2400, 3);
         },
         // What the window left behind is not said: the sent figure of 2000 and the frame errors.
         "Received 3 bytes/s; Overruns: 1 in the last 5 minutes, the latest 0 s ago; Frame "
         "errors: none in the last 5 minutes"},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(chart->AccessibleDescription(), step.description);
        // Asked a second time through Qt's interface, because that is the way a screen reader gets
        // the text.
        EXPECT_EQ(iface->text(QAccessible::Description).toStdString(), step.description);
    }

    // The caption names the chart before the title, a name set before both.
    struct NameCase {
        // An empty string counts as not set, and the access-key ampersand of a caption is not
        // spoken.
        std::string caption, name, heard;
    };
    for (const NameCase& c : {NameCase{"", "", "ttyS4"}, NameCase{"Port &E", "", "Port E"},
                              NameCase{"Port &E", "Port E, received and sent", "Port E, received and sent"}}) {
        chart->SetCaption(c.caption);
        chart->SetAccessibleName(c.name);
        EXPECT_EQ(iface->text(QAccessible::Name).toStdString(), c.heard);
    }
}

// The pixels of one colour in the chart's picture, row by row: where the row has any, the runs
// of consecutive ones.
struct Runs {
    // Stays -1, with no runs, when the colour is nowhere in the picture.
    int row = -1;
    std::vector<std::pair<int, int>> runs; // first x, length
    int total = 0;
};

// Rows with equal totals go to the topmost, since only a larger total replaces the best. Callers
// must check total before they touch runs.front() or runs.back().
Runs BusiestRow(const QImage& image, QRgb color)
{
    Runs best;
    for (int y = 0; y < image.height(); ++y) {
        Runs r;
        r.row = y;
        for (int x = 0; x < image.width(); ++x) {
            // The mask drops the alpha byte and leaves an exact match of red, green and blue, so
            // blended edge pixels do not count.
            if ((image.pixel(x, y) & 0xFFFFFF) != (color & 0xFFFFFF))
                continue;
            ++r.total;
            // A pixel extends the last run when it sits right behind its end: pixels 3, 4, 5 and 9
            // give the runs (3, 3) and (9, 1).
            if (!r.runs.empty() && r.runs.back().first + r.runs.back().second == x)
                ++r.runs.back().second;
            else
                r.runs.push_back({x, 1});
        }
        if (r.total > best.total)
            best = r;
    }
    return best;
}

// Counts rows from top up to but not including bottom; a bottom at or above top gives zero.
int CountColor(const QImage& image, QRgb color, int top, int bottom)
{
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF) ? 1 : 0;
    return n;
}

TEST_F(ChartTest, LinesAndMarksAppearInThePicture)
{
    chart->SetTitle("ttyS4 (port E)");
    chart->SetLeftAxisTitle("bytes/s");
    auto* rx = chart->AddLineSeries("Received", clRed, psSolid);
    auto* tx = chart->AddLineSeries("Sent", clBlue, psDash);
    auto* errors = chart->AddPointSeries("Frame errors", clGreen, psTriangle);
    for (int i = 0; i < 60; ++i) {
        rx->AddXY(3000 + i, 600); // level lines: one row each, below the marks
        tx->AddXY(3000 + i, 200);
    }
    // Half way between the first and the last line point, which puts the mark near the middle of
    // the plot.
    errors->AddXY(3030, "F");

    TBitmap picture;
    chart->PaintTo(&picture);
    // One known pixel format, so the colour comparisons do not depend on how the bitmap is stored.
    const QImage image = picture.Image().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.width(), 420);
    ASSERT_EQ(image.height(), 220);
    if (const char* dir = std::getenv("SETUP_CHART_PICTURES"))
        image.save(QString::fromLocal8Bit(dir) + "/chart.png");

    const Runs red = BusiestRow(image, qRgb(255, 0, 0));
    const Runs blue = BusiestRow(image, qRgb(0, 0, 255));
    // Guards the front() and back() calls below, which need at least one run.
    ASSERT_GT(red.total, 0);
    ASSERT_GT(blue.total, 0);
    // The solid line crosses the plot in one piece; the dashed one in many, over as wide a span.
    EXPECT_GT(red.runs.front().second, image.width() / 2) << "row " << red.row;
    EXPECT_GE(blue.runs.size(), 10u) << "row " << blue.row;
    // From the first blue pixel to the end of the last dash, gaps included; the total counts only
    // the dashes.
    const int blueSpan = blue.runs.back().first + blue.runs.back().second - blue.runs.front().first;
    EXPECT_GT(blueSpan, image.width() / 2);
    EXPECT_LT(blue.total, blueSpan * 3 / 4) << "dashes leave gaps";
    // 600 sits three times as high above the time axis as 200: the red row lies above the blue.
    EXPECT_LT(red.row, blue.row);
    // The mark, near the top of the plot, in the middle of the minute.
    const Runs green = BusiestRow(image, qRgb(0, 128, 0));
    ASSERT_GT(green.total, 0);
    // Rows count downwards, so a smaller row is higher up in the picture.
    EXPECT_LT(green.row, red.row);
    const int markX = green.runs.front().first;
    // The mark must fall into the middle third of the red line: for a line from 60 with a length
    // of 300, between 160 and 260.
    EXPECT_GT(markX, red.runs.front().first + red.runs.front().second / 3);
    EXPECT_LT(markX, red.runs.front().first + 2 * red.runs.front().second / 3);

    // A new peak: the value axis grows, the lines move down, the newest point is at the right.
    rx->AddXY(3060, 4000);
    chart->PaintTo(&picture);
    const QImage grown = picture.Image().convertToFormat(QImage::Format_RGB32);
    const Runs redNow = BusiestRow(grown, qRgb(255, 0, 0));
    // With 4000 to fit in, the level of 600 sinks towards the time axis, which means a larger row
    // number.
    EXPECT_GT(redNow.row, red.row);
    // Looks only at rows more than 20 above the level line, where red can no longer come from the
    // line itself.
    EXPECT_GT(CountColor(grown, qRgb(255, 0, 0), 0, redNow.row - 20), 20) << "the rise to the peak";
    if (const char* dir = std::getenv("SETUP_CHART_PICTURES"))
        grown.save(QString::fromLocal8Bit(dir) + "/chart-peak.png");
}

} // namespace
