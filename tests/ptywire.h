// Serial ports without a card: pseudo-terminal pairs whose slave is the port's node, and a
// thread on the masters that plays the plugs and cables: a loop sends a port's bytes back to
// it, a cable to another port, and a port with nothing on it hears nothing. A pace (bytes a
// second) makes the wire as slow as a real line, so that a test lasts long enough to stop.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class PtyWire {
public:
    PtyWire() = default;
    PtyWire(const PtyWire&) = delete;
    PtyWire& operator=(const PtyWire&) = delete;
    ~PtyWire()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const End& e : ends_)
            close(e.master);
    }

    // A new port with nothing on it; returns its index.
    int Add()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        ends_.push_back({master, ptsname(master), -1});
        return static_cast<int>(ends_.size()) - 1;
    }
    void Loop(int port) { ends_.at(port).to = port; }
    void Cable(int a, int b)
    {
        ends_.at(a).to = b;
        ends_.at(b).to = a;
    }
    const std::string& Node(int port) const { return ends_.at(port).slave; }
    // Starts the wire; `bytesPerSecond` 0: as fast as the ptys go.
    void Start(int bytesPerSecond = 0)
    {
        pace_ = bytesPerSecond;
        thread_ = std::thread([this] { Run(); });
    }

private:
    struct End {
        int master;
        std::string slave;
        int to; // where its bytes go; -1 nowhere
    };

    void Run()
    {
        std::vector<pollfd> fds;
        for (const End& e : ends_)
            fds.push_back({e.master, POLLIN, 0});
        char buffer[4096];
        // At a pace, a slice of 10 ms carries a hundredth of a second's bytes.
        const std::size_t slice = pace_ > 0 ? std::max(1, pace_ / 100) : sizeof buffer;
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 10) < 0)
                continue;
            bool idleHangup = false;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) {
                    const ssize_t n = read(ends_[i].master, buffer, std::min(slice, sizeof buffer));
                    if (n > 0 && ends_[i].to >= 0)
                        WriteAll(ends_[static_cast<std::size_t>(ends_[i].to)].master, buffer,
                                 static_cast<std::size_t>(n));
                } else if (fds[i].revents & POLLHUP) {
                    idleHangup = true; // the port is closed: nothing to carry until it opens again
                }
            }
            if (pace_ > 0 || idleHangup)
                std::this_thread::sleep_for(std::chrono::milliseconds(pace_ > 0 ? 10 : 2));
        }
    }
    void WriteAll(int fd, const char* data, std::size_t size)
    {
        while (size > 0 && !stop_) {
            const ssize_t n = write(fd, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                return; // the other end is closed: the bytes fall off the cable
            }
        }
    }

    std::vector<End> ends_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int pace_ = 0;
};
