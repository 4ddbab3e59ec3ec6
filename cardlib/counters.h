// The kernel's counters of every serial port, as /proc/tty/driver/serial gives them: bytes
// sent and received and the line errors since boot. Read from that file only, never by opening
// a port: opening a tty raises its handshake lines and can disturb the device on the other end.
// The kernel lets only root (CAP_SYS_ADMIN) see the counters; for anyone else they are absent,
// and Counters::reason says why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cardlib {

// The handshake lines as the kernel lists the ones that are on ("RTS|CTS|DTR"): RTS and DTR
// as this side drives them, CTS, DSR, CD and RI as the far end does.
enum ModemLine : unsigned {
    kLineRts = 1u << 0,
    kLineCts = 1u << 1,
    kLineDtr = 1u << 2,
    kLineDsr = 1u << 3,
    kLineCd = 1u << 4,
    kLineRi = 1u << 5,
};
constexpr unsigned kModemLines[] = {kLineRts, kLineCts, kLineDtr, kLineDsr, kLineCd, kLineRi};
// "RTS", "CTS", "DTR", "DSR", "CD", "RI"; "" for anything else.
const char* ModemLineName(unsigned line);

struct LineCounters {
    long line = -1; // the serial driver's line: ttyS<line>
    std::uint64_t tx = 0, rx = 0;
    std::uint64_t frame = 0, parity = 0, brk = 0, overrun = 0, bufferOverrun = 0;
    // The lines that are on (ModemLine bits). The kernel writes them only beside the counters,
    // and leaves them out when all are off: where there are counters, the lines are known.
    unsigned lines = 0;
};

struct Counters {
    bool available = false;
    // Why not, when not: "root-only" (the file), "needs-cap-sys-admin" (the counters in it),
    // "no-serial-driver" (no such file), "unreadable" (a read error, or no counter in the
    // kernel's form).
    std::string reason;
    std::vector<LineCounters> lines; // ascending by line

    // The counters of ttyS<line>; null when the kernel gave none.
    const LineCounters* Find(long line) const;
};

// $SETUP_PROC_ROOT, else /proc.
std::string DefaultProcRoot();

// <procRoot>/tty/driver/serial.
Counters ReadCounters(const std::string& procRoot);

// The file's text. A line whose counters are not all in the kernel's form gives none, never a
// guess; the kernel leaves out the error counters that are 0 and the lines that are off. A
// list of lines with a name the kernel never writes is left out (all off), never half read.
Counters ParseSerialInfo(std::string_view text);

} // namespace cardlib
