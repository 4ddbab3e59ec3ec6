#include "ptywire.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace wire {

namespace {
// A paced port reads no further ahead than a few milliseconds of its pace (the pty holds the
// rest, and holds up its writer as a UART's transmitter would); after a pause it releases at
// most a FIFO's worth at once.
double Burst(double pace)
{
    return std::max(16.0, pace * 0.004);
}
std::size_t Hold(double pace)
{
    return std::size_t(Burst(pace)) * 4;
}
} // namespace

Wire::~Wire()
{
    Stop();
    for (Port& p : ports_)
        if (p.master >= 0)
            close(p.master);
}

std::string Wire::Add()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        throw std::runtime_error(std::string("no pty: ") + std::strerror(errno));
    }
    Port p;
    p.master = master;
    p.node = ptsname(master);
    ports_.push_back(p);
    return p.node;
}

void Wire::Connect(int from, int to)
{
    ports_[std::size_t(from)].to.push_back(to);
}

void Wire::Bus(const std::vector<int>& members)
{
    for (int a : members)
        for (int b : members)
            Connect(a, b);
}

void Wire::SetFault(int port, Fault fault)
{
    ports_[std::size_t(port)].fault = fault;
}

void Wire::Pace(int port, double bytesPerSecond)
{
    ports_[std::size_t(port)].pace = bytesPerSecond;
}

void Wire::Start()
{
    running_ = true;
    thread_ = std::thread([this] { Main(); });
}

double Wire::CpuSeconds() const
{
    clockid_t clock;
    timespec t{};
    if (!thread_.joinable() || pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0
        || clock_gettime(clock, &t) != 0)
        return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void Wire::Stop()
{
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

void Wire::Take(Port& from, const std::uint8_t* data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = from.count++;
        std::uint8_t b = data[i];
        const Fault& f = from.fault;
        if (f.kind == Fault::stall && k >= f.at)
            continue;
        if (k == f.at && f.kind == Fault::drop)
            continue;
        if (k == f.at && f.kind == Fault::flip)
            b ^= 0x10;
        from.held.push_back(b);
        if (k == f.at && f.kind == Fault::repeat)
            from.held.push_back(b);
    }
}

void Wire::Release(Port& from, double seconds)
{
    std::size_t n = from.held.size();
    if (from.pace > 0) {
        // A transmitter with bytes to send never stops: a late turn of this loop catches
        // up. Only an idle one saves no more than a FIFO's worth.
        from.credit += seconds * from.pace;
        if (from.held.empty())
            from.credit = std::min(from.credit, Burst(from.pace));
        n = std::min(n, std::size_t(from.credit));
        from.credit -= double(n);
    }
    if (n == 0)
        return;
    for (int to : from.to) {
        Port& dest = ports_[std::size_t(to)];
        dest.out.insert(dest.out.end(), from.held.begin(), from.held.begin() + std::ptrdiff_t(n));
    }
    from.held.erase(from.held.begin(), from.held.begin() + std::ptrdiff_t(n));
}

void Wire::Main()
{
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    std::uint8_t buffer[4096];
    std::vector<pollfd> fds(ports_.size());
    while (running_) {
        bool paced = false;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            Port& p = ports_[i];
            short events = 0;
            if (p.held.size() < Hold(p.pace))
                events |= POLLIN;
            if (!p.out.empty())
                events |= POLLOUT;
            paced |= !p.held.empty();
            fds[i] = {p.master, events, 0};
        }
        // Short waits while bytes are held for the pace; a master whose slave is closed
        // reports a hang-up at once, so never wait on that alone.
        poll(fds.data(), fds.size(), paced ? 1 : 5);
        bool hungUp = false;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            Port& p = ports_[i];
            if (fds[i].revents & POLLIN) {
                const std::size_t room = p.pace > 0 ? Hold(p.pace) - p.held.size() : sizeof buffer;
                const ssize_t n = read(p.master, buffer, std::min(room, sizeof buffer));
                if (n > 0) {
                    Take(p, buffer, std::size_t(n));
                    carried_ += std::uint64_t(n);
                }
            } else if (fds[i].revents & POLLHUP) {
                hungUp = true;
            }
        }
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last).count();
        last = now;
        for (Port& p : ports_)
            Release(p, seconds);
        for (Port& p : ports_) {
            if (p.out.empty())
                continue;
            const ssize_t n = write(p.master, p.out.data(), p.out.size());
            if (n > 0)
                p.out.erase(p.out.begin(), p.out.begin() + n);
        }
        if (hungUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace wire
