#include "chart.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QLegend>
#include <QLineSeries>
#include <QPainter>
#include <QScatterSeries>
#include <QTimer>
#include <QValueAxis>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "graphics_qt.h"
#include "messages.h"

namespace {

// The height of the marks on their own hidden axis (0..1): near the top of the plot, where
// they stay put whatever the values do, and clear of the lines at rest (0 bytes/s).
constexpr double kMarkHeight = 0.92;

Qt::PenStyle ToQPenStyle(TPenStyle style)
{
    switch (style) {
    case psSolid: return Qt::SolidLine;
    case psDash: return Qt::DashLine;
    case psDot: return Qt::DotLine;
    case psDashDot: return Qt::DashDotLine;
    case psDashDotDot: return Qt::DashDotDotLine;
    case psClear: return Qt::NoPen;
    }
    return Qt::SolidLine;
}

QScatterSeries::MarkerShape ToMarkerShape(TSeriesPointerStyle style)
{
    switch (style) {
    case psRectangle: return QScatterSeries::MarkerShapeRectangle;
    case psCircle: return QScatterSeries::MarkerShapeCircle;
    case psTriangle: return QScatterSeries::MarkerShapeTriangle;
    case psDiamond: return QScatterSeries::MarkerShapeRotatedRectangle;
    case psStar: return QScatterSeries::MarkerShapeStar;
    }
    return QScatterSeries::MarkerShapeTriangle;
}

QDateTime AxisTime(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)));
}

// "1200", "0.5", "12.3": whole figures without decimals, others with one.
std::string FormatValue(double value)
{
    char text[64];
    if (std::fabs(value - std::round(value)) < 1e-9)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// "the last 5 minutes", "the last 1 minute", "the last 90 seconds".
std::string WindowText(int seconds)
{
    if (seconds % 60 == 0)
        return "the last " + std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
    return "the last " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// "12 s ago", "3 min ago".
std::string AgoText(double seconds)
{
    const long long s = std::max(0LL, std::llround(seconds));
    if (s < 120)
        return std::to_string(s) + " s ago";
    return std::to_string(s / 60) + " min ago";
}

// The top of an axis of four equal steps that reaches past `value`, each step a round figure
// (1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten): labels a reader takes in at a
// glance, the data fills most of the axis, and a line at the highest value stays clear of the
// plot's top edge (5 % room).
double NiceTop(double value)
{
    const double raw = value * 1.05 / 4;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
        if (factor * magnitude >= raw * (1 - 1e-12))
            return 4 * factor * magnitude;
    return 40 * magnitude;
}

// The points that draw a line of `points`, each `bucket` seconds of them as their lowest and
// highest (LinePoints of TChart::Sync).
QList<QPointF> LinePoints(const std::deque<TChartValue>& points, int bucket)
{
    QList<QPointF> out;
    if (bucket <= 1) {
        out.reserve(static_cast<qsizetype>(points.size()));
        for (const TChartValue& p : points)
            out.append(QPointF(p.Time * 1000.0, p.Value));
        return out;
    }
    // Each span of `bucket` seconds (counted from 1970, so that a span keeps its points as the
    // window moves on) as its lowest and its highest point, in the order they came: a short
    // peak or dip stays visible however many points share its pixel column.
    out.reserve(static_cast<qsizetype>(2 * (points.size() / static_cast<std::size_t>(bucket) + 2)));
    std::size_t k = 0;
    while (k < points.size()) {
        const double span = std::floor(points[k].Time / bucket);
        std::size_t low = k, high = k;
        std::size_t end = k + 1;
        for (; end < points.size() && std::floor(points[end].Time / bucket) == span; ++end) {
            if (points[end].Value < points[low].Value)
                low = end;
            if (points[end].Value > points[high].Value)
                high = end;
        }
        const std::size_t first = std::min(low, high), second = std::max(low, high);
        out.append(QPointF(points[first].Time * 1000.0, points[first].Value));
        if (second != first)
            out.append(QPointF(points[second].Time * 1000.0, points[second].Value));
        k = end;
    }
    return out;
}

} // namespace

double ChartNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void NiceAxisRange(double low, double high, double* axisMin, double* axisMax)
{
    *axisMin = low < 0 ? -NiceTop(-low) : 0;
    *axisMax = high > 0 ? NiceTop(high) : (low < 0 ? 0 : 4);
}

// ---- series ----------------------------------------------------------------------------

TChartSeries::~TChartSeries() = default;

void TChartSeries::SetTitle(const std::string& value)
{
    FTitle = value;
    StyleChanged();
}

void TChartSeries::SetSeriesColor(TColor value)
{
    FColor = value;
    StyleChanged();
}

void TChartSeries::StyleChanged()
{
    FStyleChanged = true;
    FChart->SeriesChanged(this, true);
}

void TLineSeries::Clear()
{
    FPoints.clear();
    FAdded = 0;
    FReset = true;
    FChanged = true;
    FChart->SeriesChanged(this, false);
}

bool TLineSeries::AddXY(double time, double value)
{
    if (!std::isfinite(time) || !std::isfinite(value))
        return false;
    if (!FPoints.empty() && time < FPoints.back().Time)
        return false;
    if (!FChart->TakesTime(time))
        return false;
    FPoints.push_back({time, value});
    ++FAdded;
    FChanged = true;
    FChart->PointAdded(time);
    return true;
}

void TLineSeries::SetLineStyle(TPenStyle value)
{
    FLineStyle = value;
    StyleChanged();
}

void TLineSeries::SetLineWidth(int value)
{
    FLineWidth = std::max(1, value);
    StyleChanged();
}

void TPointSeries::Clear()
{
    FMarks.clear();
    FAdded = 0;
    FReset = true;
    FChanged = true;
    FChart->SeriesChanged(this, false);
}

bool TPointSeries::AddXY(double time, const std::string& label)
{
    if (!std::isfinite(time))
        return false;
    if (!FMarks.empty() && time < FMarks.back().Time)
        return false;
    if (!FChart->TakesTime(time))
        return false;
    FMarks.push_back({time, label});
    ++FAdded;
    FChanged = true;
    FChart->PointAdded(time);
    return true;
}

void TPointSeries::SetPointerStyle(TSeriesPointerStyle value)
{
    FPointerStyle = value;
    StyleChanged();
}

void TPointSeries::SetPointerSize(int value)
{
    FPointerSize = std::max(2, value);
    StyleChanged();
}

// ---- the chart ---------------------------------------------------------------------------

struct TChart::Impl {
    QChartView* view = nullptr;
    QChart* chart = nullptr;
    QDateTimeAxis* timeAxis = nullptr;
    QValueAxis* valueAxis = nullptr;
    QValueAxis* markAxis = nullptr; // hidden: the marks' height, 0..1
    // Beside the series of the chart, at the same index: what Qt draws, and the marks' labels.
    std::vector<QXYSeries*> drawn;
    std::vector<std::deque<QGraphicsSimpleTextItem*>> labels;
    // The axes as drawn, and the seconds a drawn point of a line stands for.
    double shownTimeMin = 0, shownTimeMax = 0, shownValueMin = 0, shownValueMax = 0;
    int shownBucket = 0;
    QTimer timer;
    QMetaObject::Connection plotMoved;
};

TChart::TChart(TComponent* AOwner) : TWinControl(AOwner), FImpl(std::make_unique<Impl>())
{
    Impl& d = *FImpl;
    FNewest = std::floor(ChartNow());
    d.chart = new QChart;
    d.chart->setAnimationOptions(QChart::NoAnimation);
    d.chart->setBackgroundRoundness(0);
    // Room on the right for the half of the newest time's label that lies beyond the plot.
    d.chart->setMargins(QMargins(4, 4, 24, 4));
    d.chart->layout()->setContentsMargins(0, 0, 0, 0);
    d.chart->legend()->setAlignment(Qt::AlignTop);
    d.chart->legend()->setVisible(FLegendVisible);

    d.timeAxis = new QDateTimeAxis;
    d.timeAxis->setTickCount(5);
    d.valueAxis = new QValueAxis;
    d.valueAxis->setTickCount(5);
    d.valueAxis->setLabelFormat("%g");
    d.markAxis = new QValueAxis;
    d.markAxis->setRange(0, 1);
    d.markAxis->setVisible(false);
    d.chart->addAxis(d.timeAxis, Qt::AlignBottom);
    d.chart->addAxis(d.valueAxis, Qt::AlignLeft);
    d.chart->addAxis(d.markAxis, Qt::AlignRight);

    d.view = new QChartView(d.chart);
    d.view->setRenderHint(QPainter::Antialiasing, false);
    d.view->setFrameShape(QFrame::NoFrame);
    // The plot changes every second: repainting only what changed keeps 64 charts cheap.
    d.view->setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    // The scene's search index would be rebuilt at every new point of every line (a line's
    // bounds change each second), which costs more than all the rest; a chart has a handful
    // of items, found quickly without one.
    d.view->scene()->setItemIndexMethod(QGraphicsScene::NoIndex);
    SetWidget(d.view);

    d.timer.setSingleShot(true);
    d.timer.setInterval(0);
    QObject::connect(&d.timer, &QTimer::timeout, [this] { CallGuarded([this] { Sync(); }); });
    // A new size moves the plot: the marks' labels follow their marks.
    d.plotMoved = QObject::connect(d.chart, &QChart::plotAreaChanged, [this] { PlaceLabels(); });

    FColor = clWindow;
    FFont->SetSize(8);
    ColorChanged();
    FontChanged();
    SetTimeWindow(60);
    SetBounds(0, 0, 400, 200);
    Sync();
}

TChart::~TChart()
{
    FImpl->timer.stop();
    // The view goes after the chart's series, with the window control.
    QObject::disconnect(FImpl->plotMoved);
}

TLineSeries* TChart::AddLineSeries(const std::string& title, TColor color, TPenStyle style)
{
    auto* series = new TLineSeries(this);
    FSeries.emplace_back(series);
    auto* drawn = new QLineSeries;
    FImpl->drawn.push_back(drawn);
    FImpl->labels.emplace_back();
    FImpl->chart->addSeries(drawn);
    drawn->attachAxis(FImpl->timeAxis);
    drawn->attachAxis(FImpl->valueAxis);
    series->FTitle = title;
    series->FColor = color;
    series->FLineStyle = style;
    series->StyleChanged();
    return series;
}

TPointSeries* TChart::AddPointSeries(const std::string& title, TColor color, TSeriesPointerStyle style)
{
    auto* series = new TPointSeries(this);
    FSeries.emplace_back(series);
    auto* drawn = new QScatterSeries;
    FImpl->drawn.push_back(drawn);
    FImpl->labels.emplace_back();
    FImpl->chart->addSeries(drawn);
    drawn->attachAxis(FImpl->timeAxis);
    drawn->attachAxis(FImpl->markAxis);
    series->FTitle = title;
    series->FColor = color;
    series->FPointerStyle = style;
    series->StyleChanged();
    return series;
}

void TChart::ClearAll()
{
    for (auto& series : FSeries)
        series->Clear();
    FEmpty = true;
}

bool TChart::TakesTime(double time) const
{
    return FEmpty || time > FNewest - FTimeWindow;
}

void TChart::PointAdded(double time)
{
    if (FEmpty || time > FNewest) {
        FNewest = time;
        FEmpty = false;
        DropOldPoints();
    }
    ScheduleSync();
}

void TChart::SeriesChanged(TChartSeries*, bool)
{
    ScheduleSync();
}

void TChart::DropOldPoints()
{
    const double cutoff = FNewest - FTimeWindow;
    for (auto& series : FSeries) {
        if (auto* line = dynamic_cast<TLineSeries*>(series.get())) {
            while (!line->FPoints.empty() && line->FPoints.front().Time <= cutoff) {
                line->FPoints.pop_front();
                line->FChanged = true;
            }
        } else if (auto* marks = dynamic_cast<TPointSeries*>(series.get())) {
            while (!marks->FMarks.empty() && marks->FMarks.front().Time <= cutoff) {
                marks->FMarks.pop_front();
                marks->FChanged = true;
            }
        }
    }
}

void TChart::SetTimeWindow(int seconds)
{
    FTimeWindow = std::max(1, seconds);
    // Seconds matter on a short window; on half an hour the minutes say enough.
    FImpl->timeAxis->setFormat(FTimeWindow > 600 ? "hh:mm" : "hh:mm:ss");
    DropOldPoints();
    ScheduleSync();
}

double TChart::LeftAxisMin() const
{
    double low = 0, high = 0, axisMin = 0, axisMax = 0;
    ValueSpan(&low, &high);
    NiceAxisRange(low, high, &axisMin, &axisMax);
    return axisMin;
}

double TChart::LeftAxisMax() const
{
    double low = 0, high = 0, axisMin = 0, axisMax = 0;
    ValueSpan(&low, &high);
    NiceAxisRange(low, high, &axisMin, &axisMax);
    return axisMax;
}

void TChart::ValueSpan(double* low, double* high) const
{
    *low = 0;
    *high = 0;
    for (const auto& series : FSeries)
        if (const auto* line = dynamic_cast<const TLineSeries*>(series.get()))
            for (const TChartValue& p : line->FPoints) {
                *low = std::min(*low, p.Value);
                *high = std::max(*high, p.Value);
            }
}

void TChart::SetTitle(const std::string& value)
{
    FTitle = value;
    FImpl->chart->setTitle(FromAnsi(value));
    UpdateAccessibleName();
}

void TChart::SetLeftAxisTitle(const std::string& value)
{
    FLeftAxisTitle = value;
    FImpl->valueAxis->setTitleText(FromAnsi(value));
}

void TChart::SetLegendVisible(bool value)
{
    FLegendVisible = value;
    FImpl->chart->legend()->setVisible(value);
}

void TChart::SetPaused(bool value)
{
    if (value == FPaused)
        return;
    FPaused = value;
    if (!FPaused)
        Sync();
}

void TChart::ScheduleSync()
{
    if (!FPaused && !FImpl->timer.isActive())
        FImpl->timer.start();
}

void TChart::Sync()
{
    Impl& d = *FImpl;
    d.timer.stop();
    if (FPaused)
        return;
    std::vector<bool> changed(FSeries.size(), false);
    const int bucket = BucketSeconds();
    for (std::size_t i = 0; i < FSeries.size(); ++i) {
        SyncStyle(i);
        changed[i] = dynamic_cast<TLineSeries*>(FSeries[i].get()) != nullptr ? SyncLine(i, bucket) : SyncMarks(i);
    }
    d.shownBucket = bucket;
    SyncAxes(changed);
    PlaceLabels();
}

// A series' title, pen or marks, when they changed.
void TChart::SyncStyle(std::size_t i)
{
    Impl& d = *FImpl;
    TChartSeries* series = FSeries[i].get();
    if (!series->FStyleChanged)
        return;
    series->FStyleChanged = false;
    QXYSeries* drawn = d.drawn[i];
    drawn->setName(FromAnsi(series->FTitle));
    if (auto* line = dynamic_cast<TLineSeries*>(series)) {
        QPen pen(ToQColor(series->FColor), line->FLineWidth, ToQPenStyle(line->FLineStyle));
        pen.setCapStyle(Qt::FlatCap);
        drawn->setPen(pen);
    } else if (auto* marks = dynamic_cast<TPointSeries*>(series)) {
        auto* scatter = static_cast<QScatterSeries*>(drawn);
        scatter->setMarkerShape(ToMarkerShape(marks->FPointerStyle));
        scatter->setMarkerSize(marks->FPointerSize);
        scatter->setColor(ToQColor(series->FColor));
        scatter->setBorderColor(ToQColor(series->FColor));
        for (QGraphicsSimpleTextItem* label : d.labels[i])
            label->setBrush(ToQColor(series->FColor));
    }
}

// A line's points drawn again, thinned to the bucket, when they or the bucket changed; true
// when the drawing was given new points.
bool TChart::SyncLine(std::size_t i, int bucket)
{
    Impl& d = *FImpl;
    auto* line = static_cast<TLineSeries*>(FSeries[i].get());
    QXYSeries* drawn = d.drawn[i];
    if (!line->FChanged && bucket == d.shownBucket)
        return false;
    line->FChanged = false;
    line->FAdded = 0;
    line->FReset = false;
    if (line->FPoints.empty()) {
        drawn->clear(); // told: an empty series is not redrawn by a change of axes
        return true;
    }
    const QSignalBlocker quiet(drawn);
    drawn->replace(LinePoints(line->FPoints, bucket));
    return true;
}

// The marks drawn and the marks held differ only at the ends: the oldest went out of the
// window, the newest came in. Only those ends change (with their labels), without a word to
// the drawing, which redraws once from the new axes. True when the marks changed.
bool TChart::SyncMarks(std::size_t i)
{
    Impl& d = *FImpl;
    auto* marks = static_cast<TPointSeries*>(FSeries[i].get());
    QXYSeries* drawn = d.drawn[i];
    const int count = marks->Count();
    if (!marks->FReset && marks->FAdded == 0 && drawn->count() == count)
        return false;
    int keep = marks->FReset ? 0 : std::max(0, count - marks->FAdded);
    if (keep > drawn->count())
        keep = 0;
    marks->FChanged = false;
    marks->FAdded = 0;
    marks->FReset = false;
    auto& labels = d.labels[i];
    const int dropped = drawn->count() - keep;
    for (int k = 0; k < dropped && !labels.empty(); ++k) {
        delete labels.front();
        labels.pop_front();
    }
    if (count == 0) {
        drawn->clear();
        return true;
    }
    QList<QPointF> fresh;
    fresh.reserve(count - keep);
    for (int k = keep; k < count; ++k) {
        fresh.append(QPointF(marks->XValue(k) * 1000.0, kMarkHeight));
        auto* label = new QGraphicsSimpleTextItem(FromAnsi(marks->Label(k)), d.chart);
        label->setBrush(ToQColor(marks->FColor));
        label->setFont(d.chart->legend()->font());
        label->setZValue(10);
        labels.push_back(label);
    }
    const QSignalBlocker quiet(drawn);
    if (dropped > 0)
        drawn->removePoints(0, dropped);
    drawn->append(fresh);
    return true;
}

// The axes set to the window and the data in view; a series whose axes stayed put is told of
// its new points now.
void TChart::SyncAxes(const std::vector<bool>& changed)
{
    Impl& d = *FImpl;
    const double timeMin = BottomAxisMin();
    const double timeMax = BottomAxisMax();
    double valueMin = 0, valueMax = 0;
    {
        double low = 0, high = 0;
        ValueSpan(&low, &high);
        NiceAxisRange(low, high, &valueMin, &valueMax);
    }
    const bool timeMoved = timeMin != d.shownTimeMin || timeMax != d.shownTimeMax;
    const bool valuesMoved = valueMin != d.shownValueMin || valueMax != d.shownValueMax;
    if (timeMoved) {
        d.shownTimeMin = timeMin;
        d.shownTimeMax = timeMax;
        d.timeAxis->setRange(AxisTime(timeMin), AxisTime(timeMax));
    }
    if (valuesMoved) {
        d.shownValueMin = valueMin;
        d.shownValueMax = valueMax;
        d.valueAxis->setRange(valueMin, valueMax);
    }
    for (std::size_t i = 0; i < FSeries.size(); ++i) {
        const bool redrawn = timeMoved || (valuesMoved && dynamic_cast<TLineSeries*>(FSeries[i].get()) != nullptr);
        if (changed[i] && !redrawn && d.drawn[i]->count() > 0)
            d.drawn[i]->replace(d.drawn[i]->points());
    }
}

int TChart::BucketSeconds() const
{
    // About two drawn points to a pixel column at most: a line of half an hour on a chart a few
    // hundred pixels wide shows no more than the short ones, and costs no more to lay out and
    // paint (the layout of a line is linear in its points, and it is redone at every second).
    const int buckets = std::max(30, Width() / 2);
    return std::max(1, (FTimeWindow + buckets - 1) / buckets);
}

void TChart::PlaceLabels()
{
    Impl& d = *FImpl;
    const QRectF plot = d.chart->plotArea();
    for (std::size_t i = 0; i < FSeries.size(); ++i) {
        auto* marks = dynamic_cast<TPointSeries*>(FSeries[i].get());
        if (marks == nullptr)
            continue;
        const auto& labels = d.labels[i];
        const QList<QPointF> points = d.drawn[i]->points();
        for (std::size_t k = 0; k < labels.size() && k < static_cast<std::size_t>(points.size()); ++k) {
            const QPointF at = d.chart->mapToPosition(points[static_cast<qsizetype>(k)], d.drawn[i]);
            QGraphicsSimpleTextItem* label = labels[k];
            const QRectF box = label->boundingRect();
            label->setPos(at.x() + marks->FPointerSize / 2.0 + 1, at.y() - box.height() / 2);
            label->setVisible(plot.contains(at));
        }
    }
}

void TChart::Update()
{
    Sync();
    if (Widget() != nullptr && Widget()->isVisible())
        FImpl->view->viewport()->repaint();
}

void TChart::PaintTo(TBitmap* bitmap)
{
    Sync();
    bitmap->SetSize(Width(), Height());
    QImage& image = bitmap->Image();
    image.fill(ToQColor(Color()));
    // A chart never shown has not been laid out to its size yet.
    if (!FImpl->view->isVisible() && FImpl->chart->size() != QSizeF(Width(), Height())) {
        FImpl->chart->resize(Width(), Height());
        FImpl->view->setSceneRect(0, 0, Width(), Height());
        PlaceLabels();
    }
    QPainter painter(&image);
    FImpl->view->render(&painter, QRectF(0, 0, Width(), Height()), QRect(0, 0, Width(), Height()));
}

void TChart::FontChanged()
{
    TWinControl::FontChanged();
    if (!FImpl)
        return;
    const QFont font = ToQFont(*Font());
    QFont title = font;
    title.setBold(true);
    if (title.pixelSize() > 0)
        title.setPixelSize(title.pixelSize() + 1);
    else if (title.pointSizeF() > 0)
        title.setPointSizeF(title.pointSizeF() + 1);
    FImpl->chart->setTitleFont(title);
    FImpl->chart->legend()->setFont(font);
    FImpl->timeAxis->setLabelsFont(font);
    FImpl->valueAxis->setLabelsFont(font);
    FImpl->valueAxis->setTitleFont(font);
    for (const auto& labels : FImpl->labels)
        for (QGraphicsSimpleTextItem* label : labels)
            label->setFont(font);
}

void TChart::ColorChanged()
{
    TWinControl::ColorChanged();
    if (!FImpl)
        return;
    const QColor color = ToQColor(Color());
    FImpl->chart->setBackgroundBrush(color);
    FImpl->chart->setPlotAreaBackgroundBrush(color);
    FImpl->chart->setPlotAreaBackgroundVisible(true);
    FImpl->view->setBackgroundBrush(color);
}

void TChart::TextChanged()
{
    UpdateAccessibleName();
}

void TChart::UpdateAccessibleName()
{
    AccessibleNameChanged(this);
}

std::string TChart::AccessibleName() const
{
    std::string name = TWinControl::AccessibleName();
    return name.empty() ? FTitle : name;
}

std::string TChart::AccessibleDescription() const
{
    std::string set = TWinControl::AccessibleDescription();
    if (!set.empty())
        return set;
    std::string figures;
    bool anyFigure = false;
    std::string quiet; // the mark series with no mark in view
    std::string marked;
    for (const auto& series : FSeries) {
        if (const auto* line = dynamic_cast<const TLineSeries*>(series.get())) {
            if (line->Count() == 0)
                continue;
            figures += (anyFigure ? ", " : "") + line->Title() + " " + FormatValue(line->LastValue());
            if (!line->ValueUnit().empty())
                figures += " " + line->ValueUnit();
            anyFigure = true;
        } else if (const auto* marks = dynamic_cast<const TPointSeries*>(series.get())) {
            if (marks->Count() == 0) {
                quiet += (quiet.empty() ? "" : ", ") + marks->Title();
                continue;
            }
            const auto& last = marks->FMarks.back();
            marked += (marked.empty() ? "" : "; ") + marks->Title() + ": " + std::to_string(marks->Count()) + " in "
                + WindowText(FTimeWindow) + ", the latest" + (last.Label.empty() ? "" : " (" + last.Label + ")") + " "
                + AgoText(FNewest - last.Time);
        }
    }
    std::string text = FPaused ? "Paused. " : "";
    text += anyFigure ? figures : "No figures yet";
    if (!marked.empty())
        text += "; " + marked;
    if (!quiet.empty())
        text += "; " + quiet + ": none in " + WindowText(FTimeWindow);
    return text;
}
