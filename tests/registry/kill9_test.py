#!/usr/bin/env python3
"""slotscan killed with SIGKILL while it writes the registry file.

    kill9_test.py SLOTSCAN [PASSES]

A writer puts the new text into a temporary file beside the registry file, syncs it, renames
it over the file and syncs the folder. Killed at any moment, it leaves the file whole: the
export as it was, or exactly what an uninterrupted run writes. The temporary files killed
writers leave are removed by the next write that completes, and nothing else is: a file that
only looks like one, or the temporary file of a writer that still runs.

The kills are aimed. Each writer runs traced and stops at every system call it makes (on the
way in and on the way out); at each stop the test looks at the folder, and at the first stop
where the writer is in the round's window it kills the writer there with SIGKILL:

    created       its temporary file exists and is empty; the file untouched
    part written  the temporary file holds some of the new text, not all; the file untouched
    whole         the temporary file holds all of it, not yet renamed; the file untouched
    renamed       the rename has made it the file, the folder is not synced yet (the writer's
                  next system calls sync it)

At every stop on the way, too, the file must be whole and nothing but leftovers gone: what a
kill there would leave (a kill loses nothing the writer has handed to the kernel).

A traced writer cannot move on while it is stopped, so a window is reached on every run
however loaded the machine or slow the build: each round asserts that its window was reached
and the kill landed there. (A SIGSTOP sent on a notification of the folder comes too late as
often as not: the rename follows the last write by a few milliseconds, by microseconds on
tmpfs, and the folder sync follows the rename by less.) PASSES rounds of each window (3).

Kills at random moments besides, with the same checks: at any moment of a run (most land while
the writer reads the file), and at any moment after the temporary file's creation, where they
land inside the long write (which they cut short), the sync or the rename: where no system call
ends. Where they landed is counted, not asserted.

Exit status 0 when all of that holds, 77 (skipped, said why) when this system lets no process
trace its child.
"""

import ctypes
import ctypes.util
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
PTRACE_TRACEME = 0
PTRACE_DETACH = 17
PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACESYSGOOD = 0x1
PTRACE_O_EXITKILL = 0x100000
SYSCALL_STOP = signal.SIGTRAP | 0x80  # what TRACESYSGOOD makes a system-call stop report

libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def ptrace(request, pid, data=0):
    if libc.ptrace(request, pid, None, ctypes.c_void_p(data)) == -1:
        e = ctypes.get_errno()
        raise OSError(e, "ptrace(%d): %s" % (request, os.strerror(e)))


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout()


def export(keys):
    """A UTF-16LE version 5.00 export of `keys` keys, big enough that a write takes a while."""
    parts = ["Windows Registry Editor Version 5.00\r\n\r\n"]
    for k in range(keys):
        parts.append("[HKEY_LOCAL_MACHINE\\SOFTWARE\\\u4e2d\u6587%03d\\Product%06d]\r\n"
                     "\"Name\"=\"\u20ac %d \u03a9\"\r\n\"Version\"=dword:%08x\r\n\r\n" % (k % 997, k, k, k))
    return b"\xff\xfe" + "".join(parts).encode("utf-16-le")


def lspci_dump():
    lines = []
    for dev in range(3):
        lines.append("00:%02x.0 Serial controller: card %d" % (dev, dev))
        cfg = [0x17, 0x5A, 0x41, 0x2A] + [(dev * 16 + j) & 0xFF for j in range(4, 64)]
        lines += ["%02x: %s" % (o, " ".join("%02x" % b for b in cfg[o:o + 16])) for o in range(0, 64, 16)]
        lines.append("")
    return "\n".join(lines)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def whole_file(registry, original, written, when):
    """The file's bytes, which must be the old ones or the new ones."""
    try:
        now = read(registry)
    except FileNotFoundError:
        raise Failure("%s: the file is gone" % when)
    if now not in (original, written):
        raise Failure("%s: the file is neither the old nor the new one (%d bytes)" % (when, len(now)))
    return now


def identity(st):
    return (st.st_ino, st.st_size, st.st_mtime_ns)


class Failure(Exception):
    pass


class Writer:
    """The test's view of one slotscan run in the folder: its temporary file and the file."""

    def __init__(self, folder, pid, before):
        self.folder, self.pid = folder, pid
        self.registry = os.path.join(folder, "registry.reg")
        self.prefix = ".registry.reg.%d." % pid
        self.before = before  # the file's identity when the writer started
        self.had_temp = False

    def temps(self, names):
        return [n for n in names if n.startswith(self.prefix) and n.endswith(".tmp")]

    def look(self):
        """(names in the folder, own temporary file's name or None, its size, file untouched)"""
        names = os.listdir(self.folder)
        own = self.temps(names)
        if len(own) > 1:
            raise Failure("the writer has %d temporary files: %s" % (len(own), own))
        size = None
        if own:
            self.had_temp = True
            size = os.stat(os.path.join(self.folder, own[0])).st_size
        try:
            untouched = identity(os.stat(self.registry)) == self.before
        except FileNotFoundError:
            untouched = False
        return names, own[0] if own else None, size, untouched


class Window:
    """A window a kill is aimed at: when the writer is in it, from its temporary file's size
    (None: it has none, `had` whether it had one) and whether the file is as it was; what the
    file is after the kill; and what the leftover holds (None: no leftover)."""

    def __init__(self, name, reached, file_is_new, leftover):
        self.name, self.reached, self.file_is_new, self.leftover = name, reached, file_is_new, leftover


# In this order a pass ends with a leftover, for the completed write after the last one.
WINDOWS = [
    Window("renamed", lambda size, had, untouched, final: had and size is None and not untouched, True, None),
    Window("created", lambda size, had, untouched, final: size == 0 and untouched, False,
           lambda data, written: data == b""),
    Window("part written", lambda size, had, untouched, final: size is not None and 0 < size < final and untouched,
           False, lambda data, written: 0 < len(data) < len(written) and written.startswith(data)),
    Window("whole", lambda size, had, untouched, final: size == final and untouched, False,
           lambda data, written: data == written),
]


CREATED = WINDOWS[1]


def may_trace():
    """Whether a child of ours may ask to be traced: "" when it may, else why not."""
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.ptrace(PTRACE_TRACEME, 0, None, None) == 0 else ctypes.get_errno())
    _, status = os.waitpid(pid, 0)
    e = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
    return "" if e == 0 else "ptrace(PTRACE_TRACEME): %s" % (os.strerror(e) if e > 0 else "the child died")


class Traced:
    """A writer that runs traced from its exec on and stops at each of its system calls; its
    output goes to `log`. At every stop `every_stop(pid, names, untouched)` checks the folder."""

    def __init__(self, args, folder, log, every_stop):
        self.log, self.every_stop = log, every_stop
        before = identity(os.stat(os.path.join(folder, "registry.reg")))
        self.pid = os.fork()
        if self.pid == 0:
            try:
                fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                os.dup2(fd, 1)
                os.dup2(fd, 2)
                if libc.ptrace(PTRACE_TRACEME, 0, None, None) == 0:
                    os.execv(args[0], args)
                os.write(2, b"ptrace(PTRACE_TRACEME): %s\n" % os.strerror(ctypes.get_errno()).encode())
            finally:
                os._exit(127)
        self.writer = Writer(folder, self.pid, before)
        self.stops = 0
        self.running = True
        status = self.wait()
        if not os.WIFSTOPPED(status) or os.WSTOPSIG(status) != signal.SIGTRAP:
            self.running = False
            raise Failure("the writer did not start traced (wait status %#x): %s" % (status, self.output()))
        ptrace(PTRACE_SETOPTIONS, self.pid, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)

    def output(self):
        return read(self.log).decode(errors="replace").strip()

    def wait(self):
        signal.setitimer(signal.ITIMER_REAL, 120)
        try:
            return os.waitpid(self.pid, 0)[1]
        except Timeout:
            raise Failure("the writer neither stopped nor ended in 120 s (%d stops)" % self.stops)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)

    def run_to(self, window, final):
        """Lets the writer run to its first system-call stop in `window`; there it stays stopped.
        Returns what the folder holds there and its temporary file's name (None: none)."""
        deliver = 0
        while True:
            ptrace(PTRACE_SYSCALL, self.pid, deliver)
            status = self.wait()
            if not os.WIFSTOPPED(status):
                self.running = False
                raise Failure("the writer ended (wait status %#x) without reaching the window: %s"
                              % (status, self.output()))
            deliver = 0
            if os.WSTOPSIG(status) != SYSCALL_STOP:
                deliver = os.WSTOPSIG(status)  # a signal for the writer: it gets it
                continue
            self.stops += 1
            names, own, size, untouched = self.writer.look()
            self.every_stop(self.pid, names, untouched)
            if window.reached(size, self.writer.had_temp, untouched, final):
                return names, own

    def let_go(self):
        """The writer runs on untraced."""
        ptrace(PTRACE_DETACH, self.pid)

    def finish(self):
        """Waits for the writer, let go, to end; whether it ended well."""
        status = self.wait()
        self.running = False
        return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0

    def kill(self):
        """Kills the writer; whether it was killed (False: it had ended first)."""
        os.kill(self.pid, signal.SIGKILL)
        status = self.wait()
        self.running = False
        return os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.running:
            self.kill()


def main():
    slotscan = os.path.abspath(sys.argv[1])
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    kills_in_run, kills_while_writing = 4, 8  # at random moments
    why = may_trace()
    if why:
        print("SKIPPED: this system lets no process trace its child (%s)" % why)
        return SKIPPED
    began = time.monotonic()
    signal.signal(signal.SIGALRM, on_alarm)
    tmp = tempfile.mkdtemp(prefix="slotscan-kill9-")
    try:
        dump = os.path.join(tmp, "lspci.txt")
        with open(dump, "w") as f:
            f.write(lspci_dump())
        folder = os.path.join(tmp, "registry")
        os.mkdir(folder)
        registry = os.path.join(folder, "registry.reg")
        log = os.path.join(tmp, "writer.log")
        original = export(10000)
        args = [slotscan, "--lspci", dump, "--registry", registry]
        os.environ["SETUP_REGISTRY"] = registry  # no note that setup reads another file

        # What a run that is left alone writes, and how long it takes.
        with open(registry, "wb") as f:
            f.write(original)
        start = time.monotonic()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=120)
        duration = time.monotonic() - start
        written = read(registry)
        assert written.startswith(original), "the export's bytes come first, unchanged"
        assert written != original
        final = len(written)
        print("an uninterrupted run takes %.3f s; file %d -> %d bytes" % (duration, len(original), final))

        # Names that only look like leftovers stay: a file of the user's own, and the
        # temporary file of a writer that still runs (this test, as far as slotscan can tell).
        keep = {".registry.reg.bak": b"mine", ".registry.reg.%d.0.tmp" % os.getpid(): b"still being written"}
        for name, data in keep.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)

        def restore():
            if not os.path.exists(registry) or read(registry) != original:
                with open(registry, "wb") as f:
                    f.write(original)

        def check_folder(when, pid, names, leftovers, own_allowed):
            """The folder holds the file, the names that stay, some of `leftovers` (temporary
            files of killed writers not yet removed) and, if `own_allowed`, the writer's own;
            returns the leftovers it holds now."""
            prefix = ".registry.reg.%d." % pid
            own = [n for n in names if n.startswith(prefix)]
            rest = set(names) - {"registry.reg"} - set(keep) - set(own)
            if rest - leftovers:
                raise Failure("%s: unexpected files in the folder: %s" % (when, sorted(rest - leftovers)))
            if own and not own_allowed:
                raise Failure("%s: the writer's temporary file is left: %s" % (when, own))
            for name, data in keep.items():
                if name not in names or read(os.path.join(folder, name)) != data:
                    raise Failure("%s: %s, which is not a leftover, was removed or changed" % (when, name))
            return set(rest) | set(own)

        leftovers = set()

        def after_kill(when, pid):
            """The file is whole, and every leftover the start of the new text."""
            nonlocal leftovers
            now = whole_file(registry, original, written, when)
            names = os.listdir(folder)
            leftovers = check_folder(when, pid, names, leftovers, True)
            for name in leftovers:
                if not written.startswith(read(os.path.join(folder, name))):
                    raise Failure("%s: %s is not the start of the new text" % (when, name))
            own = [n for n in names if n.startswith(".registry.reg.%d." % pid)]
            restore()
            if own:
                size = os.stat(os.path.join(folder, own[0])).st_size
                return "whole" if size == final else "created" if size == 0 else "part written"
            return "renamed" if now == written else "before"

        def every_stop(pid, names, untouched):
            # What a kill at this stop would leave: the file whole, nothing but leftovers gone.
            check_folder("at a system-call stop", pid, names, leftovers, True)
            if not untouched:
                whole_file(registry, original, written, "at a system-call stop")

        # Kills at random moments of a whole run: most land while the writer reads the file.
        restore()
        random.seed(1)
        landed = [{}, {}]  # the window each kill landed in: the whole run, while writing
        for i in range(kills_in_run):
            proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(random.uniform(0.1, 1.0) * duration)
            proc.kill()
            proc.wait(timeout=60)
            where = after_kill("random kill %d" % i, proc.pid)
            landed[0][where] = landed[0].get(where, 0) + 1

        # Kills at random moments after the temporary file's creation: inside the long write
        # (which a kill cuts short), the sync, the rename, the folder's sync, or later. How long
        # a writer let go there takes to the rename (the folder looked at every half millisecond):
        with Traced(args, folder, log, every_stop) as writer:
            _, own = writer.run_to(CREATED, final)
            start = time.monotonic()
            writer.let_go()
            while os.path.exists(os.path.join(folder, own)) and time.monotonic() - start < 60:
                time.sleep(0.0005)
            writing = time.monotonic() - start
            if not writer.finish() or read(registry) != written:
                raise Failure("a writer let go after creating its temporary file did not complete: %s"
                              % writer.output())
        restore()
        for i in range(kills_while_writing):
            with Traced(args, folder, log, every_stop) as writer:
                writer.run_to(CREATED, final)
                writer.let_go()
                time.sleep(random.uniform(0, 1.2) * writing)
                killed = writer.kill()
            where = after_kill("kill %d while writing" % i, writer.pid) if killed else "ended"
            landed[1][where] = landed[1].get(where, 0) + 1

        # Kills aimed at each window, every pass.
        hits = {w.name: 0 for w in WINDOWS}
        stops_seen = []
        for p in range(passes):
            for window in WINDOWS:
                when = "pass %d, %s" % (p + 1, window.name)
                leaves = window.leftover is not None
                with Traced(args, folder, log, every_stop) as writer:
                    names, own = writer.run_to(window, final)
                    # Nothing but leftovers has gone, nothing but its own temporary file come.
                    check_folder(when + " (at the stop)", writer.pid, names, leftovers, leaves)
                    if not writer.kill():
                        raise Failure("%s: the writer was not killed" % when)
                stops_seen.append(writer.stops)
                now = whole_file(registry, original, written, when)
                if now != (written if window.file_is_new else original):
                    raise Failure("%s: the file is the %s one" % (when, "new" if now == written else "old"))
                leftovers = check_folder(when, writer.pid, os.listdir(folder), leftovers, leaves)
                if leaves:
                    if own is None or own not in leftovers:
                        raise Failure("%s: the killed writer's temporary file is not there" % when)
                    data = read(os.path.join(folder, own))
                    if not window.leftover(data, written):
                        raise Failure("%s: its temporary file holds %d bytes, not what the window says"
                                      % (when, len(data)))
                hits[window.name] += 1
                restore()
        if not leftovers:
            raise Failure("no leftover before the completed write")

        # A write that completes removes the leftovers and keeps the rest.
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=120)
        after = sorted(os.listdir(folder))
        if after != sorted(["registry.reg"] + list(keep)):
            raise Failure("after a completed write the folder holds %s" % after)
        if read(registry) != written:
            raise Failure("the completed write differs from an uninterrupted one")

        print("random kills, where they landed: %s during a whole run; %s while writing (%.3f s from creating "
              "the temporary file to the rename)" % tuple(
                  [", ".join("%s %d" % kv for kv in sorted(d.items())) for d in landed] + [writing]))
        print("aimed kills, each in its window: %s; %d to %d system-call stops a writer" % (
            ", ".join("%s %d/%d" % (w.name, hits[w.name], passes) for w in WINDOWS), min(stops_seen), max(stops_seen)))
        print("passed in %.1f s" % (time.monotonic() - began))
        return 0
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
