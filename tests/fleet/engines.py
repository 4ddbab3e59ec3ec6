"""What the fleet tests share to run Debian's engines on loopback: finding an engine, a free
port on 127.0.0.1, and waiting for a state."""

import os
import shutil
import socket
import time


class Skip(Exception):
    pass


def need(program):
    path = shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if path is None:
        raise Skip("%s is not installed (scripts/deps.sh --test installs it)" % program)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(what, ready, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %d s" % (what, seconds))
        time.sleep(0.05)
