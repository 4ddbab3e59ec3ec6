// The port test on the pty wire, paced as a UART at the rate paces bytes: eight ports at once
// against one (the same rate and bytes each), and the test's own CPU time and memory for a
// short and a four times longer run. The wire's thread is the UART here, so its CPU time is
// left out. bench/porttest_bench.py turns the figures into bench.sh's rows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>

#include "porttest.h"
#include "ptywire.h"

namespace {

constexpr long kRate = 921600;

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

struct Measured {
    double cpu = 0;
    long peakRssKb = 0;
    bool passed = true;
};

Measured RunLooped(int ports, double seconds, std::uint64_t bytes)
{
    wire::Wire w;
    porttest::Plan plan;
    for (int i = 0; i < ports; ++i) {
        plan.ports.push_back({w.Add(), "", "", ""});
        w.Loop(i);
        w.Pace(i, double(kRate) / 10);
    }
    w.Start();
    plan.rates = {kRate};
    plan.seconds = seconds;
    plan.bytes = bytes;
    Measured m;
    std::mutex mutex;
    const double cpu0 = ProcessCpuSeconds() - w.CpuSeconds();
    const auto results = porttest::Run(plan, [&](const porttest::Progress&) {
        std::lock_guard lock(mutex);
        m.peakRssKb = std::max(m.peakRssKb, RssKb());
    });
    m.cpu = ProcessCpuSeconds() - w.CpuSeconds() - cpu0;
    for (const auto& r : results)
        m.passed &= r.result == porttest::Outcome::pass;
    return m;
}

// Eight looped ports against one: the same rate and byte count each (half a second).
void BM_PortsAtOnce(benchmark::State& state)
{
    const int ports = int(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        const Measured m = RunLooped(ports, 0, kRate / 10 / 2);
        if (!m.passed)
            state.SkipWithError("a port did not pass");
        cpu += m.cpu;
    }
    state.counters["cpu_ms_per_port"] = cpu * 1000 / double(state.iterations()) / ports;
}
BENCHMARK(BM_PortsAtOnce)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One port for 1 s and for 4 s: CPU per second and peak memory must not grow with the run.
void BM_Duration(benchmark::State& state)
{
    const double seconds = double(state.range(0));
    // The least of three runs: other programs on the machine only ever add to a run's CPU.
    double cpu = 1e9;
    long rss = 0;
    for (auto _ : state) {
        const Measured m = RunLooped(1, seconds, 0);
        if (!m.passed)
            state.SkipWithError("the port did not pass");
        cpu = std::min(cpu, m.cpu);
        rss = std::max(rss, m.peakRssKb);
    }
    state.counters["cpu_ms_per_s"] = cpu * 1000 / seconds;
    state.counters["peak_rss_kb"] = double(rss);
}
BENCHMARK(BM_Duration)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
