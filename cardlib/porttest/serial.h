// One serial port opened for the test: held exclusively, in raw mode at the rate under test,
// and put back as it was when it goes. Every open port is also on a process-wide list that
// RestoreOpenPorts (a signal handler's) walks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "counters.h"
#include "result.h"

namespace porttest {

class SerialPort {
public:
    // Opens the node without making it the controlling terminal and without waiting for
    // carrier; nullptr with the outcome and reason when it cannot be used.
    static std::unique_ptr<SerialPort> Open(const std::string& node, Outcome& outcome, std::string& reason);
    ~SerialPort(); // restores and closes
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int Fd() const { return fd_; }
    // Raw 8N1 at the rate, no flow control, both queues flushed. False when the port does
    // not take the rate (the kernel reads back another).
    bool SetRate(long rate);
    // The kernel's counters (TIOCGICOUNT), as the driver's 32-bit counts; none where the
    // driver keeps none. `line` is not set.
    std::optional<cardlib::LineCounters> ReadCounters() const;
    // Which handshake lines a loopback plug loops; unknown where the device has no lines.
    Handshake CheckHandshake();
    // Bytes written but not yet on the wire; -1 unknown.
    int OutputQueued() const;

private:
    explicit SerialPort(int fd) : fd_(fd) {}
    int fd_ = -1;
    int slot_ = -1; // on the restore list
};

// What the counters moved by from `before` to `after`, also across the driver's wrap at 2^32.
cardlib::LineCounters CountersSince(const cardlib::LineCounters& after, const cardlib::LineCounters& before);

// Puts back the saved settings of every port still open by this process and closes them.
// Only async-signal-safe calls: a SIGINT or SIGTERM handler may call it, then _exit.
void RestoreOpenPorts() noexcept;

} // namespace porttest
