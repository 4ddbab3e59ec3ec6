/*
 * Opens serial nodes for the test, sets their rate, reads their counters and handshake lines, and
 * puts each node back as it was found. Open saves what it finds in a slot of a global table and
 * arms the slot before it changes the port. From then on the slot's atomic state decides who
 * restores: the port's destructor or RestoreOpenPorts, whichever moves it from armed to restoring,
 * and the other leaves the descriptor alone. Rates are limited to those in the table of termios
 * speeds.
 */
#include "serial.h"

#include "plan.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace porttest {

namespace {

// The restore list: fixed slots, so that a signal handler can walk it without locks or
// allocation. A slot is free, being filled, armed (restore on a signal) or being restored.
enum SlotState { kFree, kFilling, kArmed, kRestoring };
// The fields beside the state are plain: they are written while the slot is filling and read after
// it was armed, and the atomic state makes those writes visible to whoever takes the slot to
// restore it.
struct Saved {
    std::atomic<int> state{kFree};
    int fd = -1;
    termios settings{};
    int lines = 0;
    bool linesKnown = false;
    bool wasExclusive = false;
};
constexpr int kSlots = 512;
Saved gSaved[kSlots];

int TakeSlot()
{
    for (int i = 0; i < kSlots; ++i) {
        // Set again for each slot, because a failed exchange overwrites it with the state it
        // found.
        int expected = kFree;
        if (gSaved[i].state.compare_exchange_strong(expected, kFilling))
            return i;
    }
    return -1;
}

// Async-signal-safe: only system calls.
void RestoreSlot(Saved& s)
{
    // Pending output would make close wait for it (up to the port's closing_wait).
    tcflush(s.fd, TCIOFLUSH);
    tcsetattr(s.fd, TCSANOW, &s.settings);
    if (s.linesKnown)
        ioctl(s.fd, TIOCMSET, &s.lines);
    // Exclusive mode belongs to the tty and not to this descriptor; if it was on before Open, it
    // stays on.
    if (!s.wasExclusive)
        ioctl(s.fd, TIOCNXCL);
    close(s.fd);
}

struct RateCode {
    long rate;
    speed_t code;
};
constexpr RateCode kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool RateToCode(long rate, speed_t& code)
{
    for (const RateCode& r : kRates)
        if (r.rate == rate) {
            code = r.code;
            return true;
        }
    return false;
}

// The group that may open the node, and how to join it.
std::string NoAccessFix(const std::string& node)
{
    // No hint when the node cannot be looked up or belongs to group 0, so the text never suggests
    // joining root's group.
    struct stat st {};
    if (stat(node.c_str(), &st) != 0 || st.st_gid == 0)
        return "";
    group g{};
    group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(st.st_gid, &g, buffer, sizeof buffer, &found) != 0 || !found)
        return "";
    return std::string(" (the group ") + found->gr_name + " may open it: sudo usermod -aG " + found->gr_name
        + " \"$USER\", then log in again)";
}

} // namespace

bool SupportedRate(long rate)
{
    speed_t code;
    return RateToCode(rate, code);
}

void RestoreOpenPorts() noexcept
{
    for (Saved& s : gSaved) {
        int expected = kArmed;
        if (s.state.compare_exchange_strong(expected, kRestoring))
            RestoreSlot(s); // left "restoring": the owner finds it done and only frees it
    }
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& node, Outcome& outcome, std::string& reason)
{
    // O_NONBLOCK keeps open from waiting for a carrier, O_NOCTTY keeps the port from becoming the
    // controlling terminal, and O_CLOEXEC keeps the descriptor out of programs this process
    // executes.
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // A ttyS slot without a UART (type 0) refuses with EIO: there is no port there.
        outcome = e == EACCES || e == EPERM                        ? Outcome::noAccess
            : e == EBUSY                                           ? Outcome::busy
            : e == ENOENT || e == ENXIO || e == ENODEV || e == EIO ? Outcome::noSuchPort
                                                                   : Outcome::error;
        reason = node + ": " + std::strerror(e);
        if (e == EBUSY)
            reason += " (another program holds it exclusively)";
        if (e == EIO)
            reason += " (no UART at the slot: see slotscan --ports)";
        if (outcome == Outcome::noAccess)
            reason += NoAccessFix(node);
        return nullptr;
    }
    termios settings{};
    if (!isatty(fd) || tcgetattr(fd, &settings) != 0) {
        close(fd);
        outcome = Outcome::noSuchPort;
        reason = node + ": not a serial port";
        return nullptr;
    }
    const int slot = TakeSlot();
    if (slot < 0) {
        close(fd);
        outcome = Outcome::error;
        reason = node + ": too many ports open at once";
        return nullptr;
    }
    Saved& s = gSaved[slot];
    s.fd = fd;
    s.settings = settings;
    s.linesKnown = ioctl(fd, TIOCMGET, &s.lines) == 0;
    int exclusive = 0;
    s.wasExclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive;
    // Armed before TIOCEXCL, the first change to the port, so a signal after that change finds
    // everything to restore.
    s.state.store(kArmed);
    std::unique_ptr<SerialPort> port(new SerialPort(fd));
    port->slot_ = slot;
    // On failure the return destroys port, whose destructor restores and closes; a close here
    // would be a second one.
    if (ioctl(fd, TIOCEXCL) != 0) {
        outcome = Outcome::error;
        reason = node + ": cannot hold it exclusively: " + std::strerror(errno);
        return nullptr;
    }
    return port;
}

SerialPort::~SerialPort()
{
    Saved& s = gSaved[slot_];
    int expected = kArmed;
    // Fails when RestoreOpenPorts got here first; the descriptor is then no longer this port's to
    // close, and its number may come to belong to another file.
    if (s.state.compare_exchange_strong(expected, kRestoring))
        RestoreSlot(s);
    s.state.store(kFree);
}

bool SerialPort::SetRate(long rate)
{
    speed_t code;
    if (!RateToCode(rate, code))
        return false;
    termios t{};
    if (tcgetattr(fd_, &t) != 0)
        return false;
    cfmakeraw(&t);
    // cfmakeraw does not touch the stop bits or hardware flow control. Eight data bits, no parity
    // and one stop bit make 10 bits a byte with the start bit. CLOCAL ignores the carrier, which a
    // plug may not loop.
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    if (tcsetattr(fd_, TCSANOW, &t) != 0)
        return false;
    // tcsetattr succeeds if any of the settings took, so the speed is read back to be sure of it.
    termios back{};
    if (tcgetattr(fd_, &back) != 0 || cfgetospeed(&back) != code)
        return false;
    tcflush(fd_, TCIOFLUSH);
    return true;
}

std::optional<cardlib::LineCounters> SerialPort::ReadCounters() const
{
    serial_icounter_struct c{};
    if (ioctl(fd_, TIOCGICOUNT, &c) != 0)
        return std::nullopt;
    // The driver counts in ints that wrap; as unsigned 32-bit counts a difference survives it.
    auto count = [](int n) { return std::uint64_t(std::uint32_t(n)); };
    cardlib::LineCounters out;
    out.rx = count(c.rx);
    out.tx = count(c.tx);
    out.frame = count(c.frame);
    out.overrun = count(c.overrun);
    out.parity = count(c.parity);
    out.brk = count(c.brk);
    out.bufferOverrun = count(c.buf_overrun);
    return out;
}

cardlib::LineCounters CountersSince(const cardlib::LineCounters& after, const cardlib::LineCounters& before)
{
    // The cut to 32 bits undoes a wrap: from 4294967290 to 5 gives 11. It holds while fewer than
    // 2^32 events lie between the readings.
    auto since = [](std::uint64_t a, std::uint64_t b) { return std::uint64_t(std::uint32_t(a - b)); };
    cardlib::LineCounters d;
    d.rx = since(after.rx, before.rx);
    d.tx = since(after.tx, before.tx);
    d.frame = since(after.frame, before.frame);
    d.overrun = since(after.overrun, before.overrun);
    d.parity = since(after.parity, before.parity);
    d.brk = since(after.brk, before.brk);
    d.bufferOverrun = since(after.bufferOverrun, before.bufferOverrun);
    return d;
}

int SerialPort::OutputQueued() const
{
    int queued = 0;
    return ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

Handshake SerialPort::CheckHandshake()
{
    Handshake h;
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0)
        return h;
    // Drive each output both ways and read the inputs once they have settled; a line that
    // follows its output both times is looped. Settling is bounded: a UART's lines follow
    // within microseconds, an emulated one at its next poll.
    auto inputsAfter = [this](int set, int want, int mask) {
        int out = set;
        ioctl(fd_, TIOCMSET, &out);
        int in = 0;
        // 20 rounds of 5 ms allow about 100 ms per setting. The wanted value only ends the wait
        // early; on a plug that loops fewer lines the wait runs out and the inputs are returned as
        // they are.
        for (int i = 0; i < 20; ++i) {
            if (ioctl(fd_, TIOCMGET, &in) != 0)
                return -1;
            if ((in & mask) == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return in;
    };
    const int base = lines & ~(TIOCM_RTS | TIOCM_DTR);
    const int mask = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    const int up = inputsAfter(base | TIOCM_RTS | TIOCM_DTR, mask, mask);
    const int rtsOnly = inputsAfter(base | TIOCM_RTS, TIOCM_CTS, mask);
    const int dtrOnly = inputsAfter(base | TIOCM_DTR, TIOCM_DSR | TIOCM_CAR, mask);
    const int down = inputsAfter(base, 0, mask);
    // Put back before the failures are looked at, so that a failed reading does not leave the
    // outputs as last driven.
    ioctl(fd_, TIOCMSET, &lines);
    if (up < 0 || rtsOnly < 0 || dtrOnly < 0 || down < 0)
        return h;
    // With only RTS wired to CTS, CTS is up in the first two readings and down in the other two:
    // looped. DSR is down in the first: open. A CTS wired to DTR instead is up for DTR alone and
    // not for RTS alone, so it is open too.
    auto follows = [&](int in, bool rts) {
        // Up with its output, down without it, whichever other output is up.
        const bool onUp = up & in;
        const bool onDown = down & in;
        const bool onRts = rtsOnly & in;
        const bool onDtr = dtrOnly & in;
        const bool ok = onUp && !onDown && (rts ? onRts && !onDtr : onDtr && !onRts);
        return ok ? LineLoop::looped : LineLoop::open;
    };
    h.known = true;
    h.rtsCts = follows(TIOCM_CTS, true);
    h.dtrDsr = follows(TIOCM_DSR, false);
    h.dtrDcd = follows(TIOCM_CAR, false);
    return h;
}

} // namespace porttest
