// TChart: a strip chart of figures over time, the old library's chart control with its line
// and point series, drawn by Qt Charts.
//
// Time on a chart is seconds since 1970-01-01 00:00 UTC (ChartNow(); fractions allowed). The
// chart shows the last TimeWindow seconds up to its newest point, and every series drops the
// points that fall out of that window: a series never holds more than a window's worth, so a
// chart fed once a second for hours costs what it cost after the first window. The value axis
// fits the data in view, in round steps, so it moves only when the data crosses a step.
//
// Adding a point is cheap: it goes into the series at once and the drawing follows once per
// turn of the event loop, whatever was added in between (the received and the sent figure of
// one sample cost one update), and only this chart repaints. A line draws no more points than
// the chart has pixel columns (the lowest and highest of each span of time), so half an hour
// costs about what a minute does. While Paused nothing is redrawn; the points still come in
// and show when the pause ends.
//
// A screen reader hears the chart by its name (the name set, else its caption, else its title)
// and, as its description, the newest figures as text (AccessibleDescription).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "control.h"
#include "graphics.h"

class TChart;

// Seconds since 1970-01-01 00:00 UTC, as the machine's clock has them now.
double ChartNow();

// The shape of a point series' marks.
enum TSeriesPointerStyle { psRectangle, psCircle, psTriangle, psDiamond, psStar };

// A value of a line at a moment.
struct TChartValue {
    double Time;
    double Value;
};

// What all series share: a title (the legend's text), a colour and the chart they belong to.
class TChartSeries {
public:
    virtual ~TChartSeries();
    TChart* ParentChart() const { return FChart; }
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& value);
    TColor SeriesColor() const { return FColor; }
    void SetSeriesColor(TColor value);
    // The number of points (marks) held, oldest first.
    virtual int Count() const = 0;
    virtual void Clear() = 0;
    // The time of point `index` (0 = oldest).
    virtual double XValue(int index) const = 0;

protected:
    explicit TChartSeries(TChart* chart) : FChart(chart) {}
    // The style changed: the chart redraws the series (once, at the next turn).
    void StyleChanged();
    TChart* FChart;
    std::string FTitle;
    TColor FColor = clBlack;
    // What the drawing has not caught up with yet: points added at the end since the last
    // update, all points replaced (cleared), the style.
    int FAdded = 0;
    bool FReset = true;
    bool FChanged = true; // points came or went
    bool FStyleChanged = true;

private:
    friend class TChart;
};

// A line through values over time (bytes per second, say).
class TLineSeries : public TChartSeries {
public:
    int Count() const override { return static_cast<int>(FPoints.size()); }
    void Clear() override;
    double XValue(int index) const override { return FPoints.at(static_cast<std::size_t>(index)).Time; }
    double YValue(int index) const { return FPoints.at(static_cast<std::size_t>(index)).Value; }
    // Adds `value` at `time`. A time before the series' newest point is a clock that went back:
    // the point is not taken (false), the line never runs backwards.
    bool AddXY(double time, double value);
    // Adds `value` now (ChartNow()).
    bool Add(double value) { return AddXY(ChartNow(), value); }
    // The newest value; 0 when the series is empty.
    double LastValue() const { return FPoints.empty() ? 0 : FPoints.back().Value; }

    // How the line is drawn: two lines of one chart should differ by more than colour (for a
    // reader who cannot tell the colours apart, and on a grey print), so give them different
    // styles (psSolid, psDash, psDot...).
    TPenStyle LineStyle() const { return FLineStyle; }
    void SetLineStyle(TPenStyle value);
    int LineWidth() const { return FLineWidth; }
    void SetLineWidth(int value);
    // The unit written after a value in the accessible text ("bytes/s").
    const std::string& ValueUnit() const { return FValueUnit; }
    void SetValueUnit(const std::string& value) { FValueUnit = value; }

private:
    friend class TChart;
    explicit TLineSeries(TChart* chart) : TChartSeries(chart) {}
    std::deque<TChartValue> FPoints;
    TPenStyle FLineStyle = psSolid;
    int FLineWidth = 2;
    std::string FValueUnit;
};

// Marks at moments (an error counter that rose), each with a short label drawn beside it.
class TPointSeries : public TChartSeries {
public:
    int Count() const override { return static_cast<int>(FMarks.size()); }
    void Clear() override;
    double XValue(int index) const override { return FMarks.at(static_cast<std::size_t>(index)).Time; }
    const std::string& Label(int index) const { return FMarks.at(static_cast<std::size_t>(index)).Label; }
    // A mark at `time` labelled `label` ("F", "overrun"); false for a time before the newest
    // mark of the series, as for a line.
    bool AddXY(double time, const std::string& label);
    bool Add(const std::string& label) { return AddXY(ChartNow(), label); }

    TSeriesPointerStyle PointerStyle() const { return FPointerStyle; }
    void SetPointerStyle(TSeriesPointerStyle value);
    // The marks' size in pixels.
    int PointerSize() const { return FPointerSize; }
    void SetPointerSize(int value);

private:
    friend class TChart;
    struct TMark {
        double Time;
        std::string Label;
    };
    explicit TPointSeries(TChart* chart) : TChartSeries(chart) {}
    std::deque<TMark> FMarks;
    TSeriesPointerStyle FPointerStyle = psTriangle;
    int FPointerSize = 10;
};

class TChart : public TWinControl {
public:
    explicit TChart(TComponent* AOwner);
    ~TChart() override;
    std::string ClassName() const override { return "TChart"; }

    // Series belong to the chart and are drawn in the order they were added.
    TLineSeries* AddLineSeries(const std::string& title, TColor color, TPenStyle style = psSolid);
    TPointSeries* AddPointSeries(const std::string& title, TColor color, TSeriesPointerStyle style = psTriangle);
    int SeriesCount() const { return static_cast<int>(FSeries.size()); }
    TChartSeries* Series(int index) const { return FSeries.at(static_cast<std::size_t>(index)).get(); }
    // Empties every series.
    void ClearAll();

    // The span shown, in seconds (60, 300 and 1800 are the usual ones). Points older than the
    // span before the newest point are dropped, at once when the span shrinks.
    int TimeWindow() const { return FTimeWindow; }
    void SetTimeWindow(int seconds);
    // The time axis: from TimeWindow seconds before the newest point to the newest point.
    // Before any point, the window ends when the chart was made.
    double NewestTime() const { return FNewest; }
    double BottomAxisMin() const { return FNewest - FTimeWindow; }
    double BottomAxisMax() const { return FNewest; }
    // The value axis as it fits the data now: from 0 (or below, for negative values) to a
    // round figure above the highest value in view (NiceAxisRange).
    double LeftAxisMin() const;
    double LeftAxisMax() const;

    // The title above the plot and the values axis' title ("bytes/s").
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& value);
    const std::string& LeftAxisTitle() const { return FLeftAxisTitle; }
    void SetLeftAxisTitle(const std::string& value);
    // The legend naming the series, above the plot.
    bool LegendVisible() const { return FLegendVisible; }
    void SetLegendVisible(bool value);

    // While paused the chart keeps every point it is given but does not redraw; the end of
    // the pause shows everything at once.
    bool Paused() const { return FPaused; }
    void SetPaused(bool value);

    // The chart as the screen shows it, drawn into `bitmap` at the chart's size (for a picture
    // of a chart, and for tests that look at its pixels): with every point added so far, or,
    // while paused, as it was when the pause began.
    void PaintTo(TBitmap* bitmap);

    // The name set, else the caption, else the title.
    std::string AccessibleName() const override;
    // The description set, else the newest figures: "Received 1200 bytes/s, Sent 35 bytes/s;
    // Frame errors: 2 in the last 5 minutes, the latest (F) 12 s ago".
    std::string AccessibleDescription() const override;

    // Repaints the chart now, with every point added so far (unless paused).
    void Update() override;

    // classlib: a series changed (points or style); the chart catches up at the next turn.
    void SeriesChanged(TChartSeries* series, bool style);
    // classlib: a series took a point at `time`; drops what the window no longer holds.
    void PointAdded(double time);
    // classlib: a point at `time` would still be in the window.
    bool TakesTime(double time) const;

protected:
    void FontChanged() override;
    void ColorChanged() override;
    void TextChanged() override;

private:
    struct Impl;
    // Brings the drawing up to date with the series (unless paused).
    void Sync();
    void SyncStyle(std::size_t i);
    bool SyncLine(std::size_t i, int bucket);
    bool SyncMarks(std::size_t i);
    void SyncAxes(const std::vector<bool>& changed);
    void ScheduleSync();
    void DropOldPoints();
    void UpdateAccessibleName();
    // The lowest and highest value in view (0 included).
    void ValueSpan(double* low, double* high) const;
    // The marks' labels beside their marks.
    void PlaceLabels();
    // The seconds that one pair of drawn points (lowest, highest) of a line stands for.
    int BucketSeconds() const;

    std::unique_ptr<Impl> FImpl;
    std::vector<std::unique_ptr<TChartSeries>> FSeries;
    int FTimeWindow = 60;
    double FNewest = 0;
    bool FEmpty = true; // no point yet: the first one sets the window, whatever its time
    std::string FTitle;
    std::string FLeftAxisTitle;
    bool FLegendVisible = true;
    bool FPaused = false;
};

// A value axis from 0 (or a round figure below `low` when that is negative) to a round
// figure at least 5 % above `high`, in four equal steps of 1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a
// power of ten: the axis of a chart whose values lie in [low, high]. Without data above 0 or
// below it, 0..4.
void NiceAxisRange(double low, double high, double* axisMin, double* axisMax);
