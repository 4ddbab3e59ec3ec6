// The strip charts of the Serial Ports window's watch view: 64 ports, one sample a second, a
// minute to half an hour in view (the argument: the window in seconds, as many points a line). What one second costs: adding the received and sent
// figure to every chart, the charts catching up with their new points, and the repaint.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "chart.h"
#include "forms.h"

namespace {

constexpr int kCharts = 64;

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "chart_bench";
    static char* argv[] = {name, nullptr};
    static TApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* a = new TApplication;
        a->Initialize(argc, argv);
        return a;
    }();
    (void)app;
}

// A window of 64 charts in an 8 x 8 grid, each with its received and sent lines and a series
// of error marks, showing `window` seconds and filled with that many samples.
class Wall {
public:
    Wall(bool shown, int window)
    {
        EnsureApplication();
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(0, 0, 8 * 240, 8 * 130);
        for (int i = 0; i < kCharts; ++i) {
            auto* chart = new TChart(form.get());
            chart->SetParent(form.get());
            chart->SetBounds((i % 8) * 240, (i / 8) * 130, 240, 130);
            chart->SetTitle("ttyS" + std::to_string(4 + i));
            chart->SetTimeWindow(window);
            Port port;
            port.chart = chart;
            port.rx = chart->AddLineSeries("Received", clRed, psSolid);
            port.tx = chart->AddLineSeries("Sent", clBlue, psDash);
            port.errors = chart->AddPointSeries("Errors", clGreen);
            ports.push_back(port);
        }
        for (int s = 0; s < window; ++s)
            Sample();
        if (shown)
            form->Show();
        Settle();
    }

    // One second: every port's figures (a slow wave, so that the lines are not flat) and now
    // and then an error.
    void Sample()
    {
        time += 1;
        for (int i = 0; i < kCharts; ++i) {
            Port& p = ports[static_cast<std::size_t>(i)];
            p.rx->AddXY(time, 500 + 400 * std::sin(time / 30.0 + i));
            p.tx->AddXY(time, 200 + 150 * std::cos(time / 45.0 + i));
            if ((static_cast<int>(time) + i) % 97 == 0)
                p.errors->AddXY(time, "F");
        }
    }

    // Lets the event loop run what is pending: the charts catch up, then the scenes tell their
    // views, then shown ones repaint (a round each).
    static void Settle()
    {
        for (int round = 0; round < 3; ++round)
            Application->ProcessMessages();
    }

    struct Port {
        TChart* chart;
        TLineSeries* rx;
        TLineSeries* tx;
        TPointSeries* errors;
    };
    std::unique_ptr<TForm> form;
    std::vector<Port> ports;
    double time = 1.7e9;
};

// Adding one sample to each of the 64 charts, nothing else: what the sampler's callback costs.
void BM_AddSampleTo64Charts(benchmark::State& state)
{
    Wall wall(false, static_cast<int>(state.range(0)));
    for (auto _ : state)
        wall.Sample(); // the charts catch up once, at the next turn of the event loop: not here
    state.SetItemsProcessed(state.iterations() * kCharts);
}
BENCHMARK(BM_AddSampleTo64Charts)->Arg(1800)->Unit(benchmark::kMicrosecond);

// One sample to each of 64 charts and the charts catching up with it (hidden: no paint).
void BM_AddAndCatchUp64Charts(benchmark::State& state)
{
    Wall wall(false, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        wall.Sample();
        Wall::Settle();
    }
    state.SetItemsProcessed(state.iterations() * kCharts);
}
BENCHMARK(BM_AddAndCatchUp64Charts)->Arg(60)->Arg(300)->Arg(1800)->Unit(benchmark::kMicrosecond);

// One repaint of one chart of 1800 points a line, as the window shows it.
void BM_RepaintOneChart(benchmark::State& state)
{
    Wall wall(true, static_cast<int>(state.range(0)));
    TChart* chart = wall.ports.front().chart;
    for (auto _ : state)
        chart->Update();
}
BENCHMARK(BM_RepaintOneChart)->Arg(60)->Arg(1800)->Unit(benchmark::kMicrosecond);

// A whole second of the shown window: a sample to each of 64 charts, the catching up and the
// repaint of all 64.
void BM_SecondOf64ShownCharts(benchmark::State& state)
{
    Wall wall(true, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        wall.Sample();
        Wall::Settle();
    }
    state.SetItemsProcessed(state.iterations() * kCharts);
}
BENCHMARK(BM_SecondOf64ShownCharts)->Arg(60)->Arg(1800)->Unit(benchmark::kMillisecond);

} // namespace
