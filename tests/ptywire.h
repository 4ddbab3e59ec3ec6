// The tests' one wire: pseudo-terminal pairs whose far ends this object holds and connects
// as a test needs (the port test's tests, the windows' tests on a card of ptys, the bench). A port's node is the pty's slave (/dev/pts/N), which the port
// test opens like any serial node; what the port writes arrives here and is passed on to the
// ports it is wired to: itself (a loopback), another port (a cable), every port of a two-wire
// bus (each also hearing itself), or nowhere. On the way a byte can be changed, dropped or
// repeated, the wire can go dead (a pulled plug), and bytes can be paced to a rate.
// Ptys have no modem lines and no error counters: what the test says about those must be
// "unknown", never zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wire {

struct Fault {
    enum Kind { none, flip, drop, repeat, stall } kind = none;
    std::uint64_t at = 0; // the byte of the port's output it happens to (0-based)
};

class Wire {
public:
    Wire() = default;
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // A new port; its node. Throws std::runtime_error when no pty can be made.
    std::string Add();
    const std::string& Node(int port) const { return ports_[std::size_t(port)].node; }

    // Where a port's output goes (set before Start).
    void Loop(int port) { Connect(port, port); }
    void Connect(int from, int to); // one direction
    void Pair(int a, int b)
    {
        Connect(a, b);
        Connect(b, a);
    }
    void Bus(const std::vector<int>& members); // every member hears every member
    void SetFault(int port, Fault fault);
    void Pace(int port, double bytesPerSecond); // 0: as fast as it comes

    void Start();
    void Stop();
    // The CPU time of the wire's own thread, for a benchmark to leave out.
    double CpuSeconds() const;
    // Bytes the ports have written so far, all together: a test waits for it to move.
    std::uint64_t Carried() const { return carried_; }

private:
    struct Port {
        int master = -1;
        std::string node;
        std::vector<int> to;
        Fault fault;
        double pace = 0;
        std::uint64_t count = 0;        // bytes this port has written
        std::vector<std::uint8_t> held; // read, not yet released by the pace
        std::vector<std::uint8_t> out;  // due to this port's reader, not yet taken by the pty
        double credit = 0;
    };
    void Main();
    void Take(Port& from, const std::uint8_t* data, std::size_t n);
    void Release(Port& from, double seconds);

    std::vector<Port> ports_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> carried_{0};
};

} // namespace wire
