// The port test's run: do the card's ports, with the plugs and cables on them, carry bytes at
// a rate without loss? Every port of a plan runs at once, each on a worker thread; a port is
// only opened when nothing else holds it, held exclusively while tested, and left with the
// settings it had (termios, handshake lines, exclusivity) on every path: pass, failure, Stop,
// or a signal through RestoreOpenPorts. No Qt: the Serial Ports window, the board's
// calibration popup and octa-porttest all build on this.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "plan.h"
#include "result.h"

namespace porttest {

// Progress of a run. `port` indexes Plan::ports; `done` is this port's share finished, 0..1,
// `overall` the whole run's. `result` is set exactly once per port, when it has finished.
struct Progress {
    std::size_t port = 0;
    double done = 0;
    double overall = 0;
    long rate = 0; // the rate now under test; 0 while finding the wiring or when finished
    const PortResult* result = nullptr;
};
// Called from the worker threads, one call at a time: a window marshals it to its own thread
// (copy what it needs; `result` lives only for the call). It must not block, nor call back
// into the Runner other than Stop.
using ProgressCallback = std::function<void(const Progress&)>;

// Runs a plan beside the caller. Start returns at once; the results are complete after Wait
// (or once every port has reported its result). Destroying a Runner stops and waits.
class Runner {
public:
    explicit Runner(Plan plan);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    void Start(ProgressCallback progress = {});
    // Any thread, any time (also from the callback): every port ends within a bounded time,
    // "stopped", with its settings restored.
    void Stop();
    // Waits for the run to end; false when it has not ended after timeoutMs (negative: no limit).
    bool Wait(int timeoutMs = -1);
    bool Finished() const;
    // One per port of the plan, in the plan's order. Complete once finished.
    std::vector<PortResult> Results() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs a plan to the end on worker threads and returns the results. `stop`, when given, is
// polled like Runner::Stop.
std::vector<PortResult> Run(const Plan& plan, ProgressCallback progress = {}, const std::atomic<bool>* stop = nullptr);

} // namespace porttest
