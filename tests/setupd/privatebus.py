"""A private bus for the settings service's tests: dbus-daemon with its own configuration,
the tree service activated on demand from a service folder (as the system bus activates the
real one), and the fake polkit on it. Programs reach it through DBUS_SYSTEM_BUS_ADDRESS, which
sd-bus honours, so the service and slotscan run unchanged.

The interpreter needs python3-dbus and gi: `reexec_with_dbus()` starts the script again with
Debian's python3 where the one running lacks them (or exits 77, skipped, naming them)."""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUS_NAME = "com.quorvex.OctaSetup1"
SKIP = 77


def reexec_with_dbus():
    try:
        import dbus  # noqa: F401
        import gi  # noqa: F401
        return
    except ImportError:
        pass
    system = "/usr/bin/python3"
    if sys.executable != system and os.path.exists(system) and subprocess.run(
            [system, "-c", "import dbus, gi"], stderr=subprocess.DEVNULL).returncode == 0:
        os.execv(system, [system] + sys.argv)
    print("skipped: python3-dbus and python3-gi are needed (scripts/deps.sh --test installs them)")
    sys.exit(SKIP)


def need(program):
    path = shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin")
    if path is None:
        print("skipped: %s is not installed" % program)
        sys.exit(SKIP)
    return path


class PrivateBus:
    """Starts in `folder` (made readable by every user, so that another uid can call too)."""

    def __init__(self, folder, service_command, table=None):
        need("dbus-daemon")
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        self.address = "unix:path=" + os.path.join(folder, "socket")
        services = os.path.join(folder, "services")
        os.makedirs(services, exist_ok=True)
        with open(os.path.join(services, BUS_NAME + ".service"), "w") as f:
            f.write("[D-BUS Service]\nName=%s\nExec=%s\n" % (BUS_NAME, " ".join(service_command)))
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>%s</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%s</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
""" % (self.address, services))
        self.table = os.path.join(folder, "polkit-table.json")
        self.polkit_log = os.path.join(folder, "polkit.jsonl")
        self.set_table(table or {})
        open(self.polkit_log, "w").close()
        self.daemon_log = os.path.join(folder, "bus.log")
        # The activated service inherits the daemon's environment and its standard error.
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + config, "--print-address"],
                                       stdout=subprocess.PIPE, stderr=open(self.daemon_log, "w"), env=env)
        line = self.daemon.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon did not start: " + self.log())
        self.polkit = subprocess.Popen([sys.executable, os.path.join(HERE, "fakepolkit.py"), self.table,
                                        self.polkit_log], stdout=subprocess.PIPE, env=env)
        if self.polkit.stdout.readline().decode().strip() != "ready":
            raise RuntimeError("the fake polkit did not start")

    def set_table(self, table):
        with open(self.table + ".new", "w") as f:
            json.dump({str(uid): actions for uid, actions in table.items()}, f)
        os.chmod(self.table + ".new", 0o644)
        os.replace(self.table + ".new", self.table)

    def questions(self):
        with open(self.polkit_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def log(self):
        with open(self.daemon_log, errors="replace") as f:
            return f.read()

    def env(self, **more):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, **more)

    def stop(self):
        for p in (self.polkit, self.daemon):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # An activated service left on the dead bus ends when its connection does.
        time.sleep(0.2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
