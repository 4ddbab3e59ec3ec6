#!/usr/bin/env python3
"""Journey: Apply... and Revert... in the Serial Ports window, against the settings service.

The machine is a fake tree like QEMU's 4-port card posing as ours after a restart: COM-A to
COM-D registered by the kernel at the 1X clock, COM-E to COM-H not registered, free ttyS slots
for them, while the main window's clock jumper is closed (8X). The settings service for that
tree (octa-setupd-tree) is activated on demand on a private system bus, beside a fake polkit
that answers from a table and records every question; the program finds that bus through
DBUS_SYSTEM_BUS_ADDRESS. A monitor on the bus records who called the service.

As a person would, with the pointer gliding and the keys pressed, waiting for what the screen
and the accessibility bus show:
  1. Apply... (by the mouse, then by Alt+Y): the dialog lists every change, port by port and
     file by file, read over AT-SPI; polkit was asked only for the read action; Escape cancels
     and the tree is byte-identical.
  2. Apply... and Apply: polkit was asked for the configure action with the caller's bus name,
     the tree has the files, the refreshed table shows every port ready.
  3. Revert... and Revert: the table shows the ports as before.
  4. polkit says no: "not authorised", the tree unchanged; polkit would ask but no agent runs:
     the no-agent sentence in a message box.
  5. The keyboard alone (Tab, Enter, Escape) reaches steps 1 and 2; every control of the
     dialog has a name.
Then on a 640x480 screen the dialog lies wholly on the screen with its list and buttons.
Crops of the dialog, of the table after Apply and of the no-agent message are kept.

Usage: test_serialports_apply.py <setup binary> <source dir> [<board.jpg>]
The tree service: $SETUP_E2E_SETUPD_TREE, else octa-setupd-tree beside the setup binary.
Exits 77 (skipped) when the machine lacks the accessibility bus, pyatspi, python3-dbus or
dbus-daemon.
"""

import os
import re
import subprocess
import sys

import atspisession

if __name__ == "__main__":
    atspisession.enter(__file__, "SETUP_E2E_A11Y_SESSION", "the Apply/Revert journey",
                       "dbus-daemon, at-spi2-core, python3-pyatspi, python3-dbus")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "setupd"))
sys.path.insert(0, os.path.join(HERE, ".."))
import privatebus  # noqa: E402

privatebus.reexec_with_dbus()

import fakesys  # noqa: E402
import harness  # noqa: E402
import wmdesk  # noqa: E402
from harness import HarnessError, log  # noqa: E402
import test_accessibility as a11y  # noqa: E402

CARD = "0000:03:00.0"
BASE = 0xC000
IRQ = 10
SERVICE = "com.quorvex.OctaSetup1"
READ, CONFIGURE = ("com.quorvex.OctaSetup." + a for a in ("read", "configure"))
SETTINGS_FILE = "/etc/octa-setup/ports.conf"
RULES_FILE = "/etc/udev/rules.d/60-octa-serial.rules"
NO_AGENT_WORDS = "No polkit authentication agent is running to ask for the administrator's password."
DIALOG = "Apply Port Settings"
REVERT_DIALOG = "Revert Port Settings"


def port(k):
    return "%s COM-%s (/dev/ttyS%d)" % (CARD, "ABCDEFGH"[k], 4 + k)


# What Apply lists for this machine: (port or file, change, when).
APPLY_ROWS = ([(port(k), "baud_base 115200 -> 921600", "now") for k in range(4)]
              + [(port(k), "registered at 0x%X, IRQ %d, 16550A, baud_base 921600" % (BASE + 8 * k, IRQ),
                  "now") for k in range(4, 8)]
              + [(SETTINGS_FILE, "written", "now"), (RULES_FILE, "written", "now")])
# What Revert lists once it is applied.
REVERT_ROWS = ([(SETTINGS_FILE, "removed", "now"), (RULES_FILE, "removed", "now")]
               + [(port(k), "baud_base 921600 -> 115200", "now") for k in range(4)]
               + [(port(k), "registered at 0x%X -> not registered" % (BASE + 8 * k), "now")
                  for k in range(4, 8)])


# ---------------------------------------------------------------------------------------------
# The machine and the bus


def build_tree(base):
    """The mainboard's COM1 and three empty legacy slots, the card with four ports at 1X from
    ttyS4, and empty slots ttyS8 to ttyS15."""
    tree = fakesys.Tree(base)
    tree.add_function("0000:00:00.0", 0x8086, 0x1237)
    tree.add_tty(0, "", "new", 4, 0x3F8, 4, child=0)
    for n in range(1, 4):
        tree.add_tty(n, "", "new", 0, child=n)
    tree.claimed_card(CARD, BASE | 1, IRQ, "new", 4, ports=4)
    for n in range(8, 16):
        tree.add_tty(n, "", "new", 0, child=n)
    for folder in ("etc/udev/rules.d", "proc"):
        os.makedirs(os.path.join(base, folder), exist_ok=True)
    return tree


def snapshot(root):
    """Every file, link and folder of the tree with its bytes, target and mode."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                state[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[rel] = ("dir", os.lstat(path).st_mode)
            else:
                with open(path, "rb") as f:
                    state[rel] = ("file", os.lstat(path).st_mode, f.read())
    return state


def differences(before, after):
    keys = sorted(set(before) | set(after))
    return [k for k in keys if before.get(k) != after.get(k)]


def service_binary(setup):
    path = os.environ.get("SETUP_E2E_SETUPD_TREE") or os.path.join(os.path.dirname(setup),
                                                                    "octa-setupd-tree")
    if not os.access(path, os.X_OK):
        raise HarnessError("no tree service at %s (build the octa-setupd-tree target)" % path)
    return path


class Monitor:
    """dbus-monitor on the private bus: the method calls made to the settings service."""

    def __init__(self, address, log_path):
        self.log_path = log_path
        self.out = open(log_path, "wb")
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--address", address, "type='method_call',interface='%s'" % SERVICE],
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
            start_new_session=True)
        harness.poll("dbus-monitor to listen", lambda: self.text() or self.proc.poll() is not None, 10)
        if self.proc.poll() is not None:
            raise HarnessError("dbus-monitor ended: %s" % self.text())

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def calls(self):
        """(sender, member, check) of every call to the service, in order."""
        found = []
        for block in re.split(r"\n(?=method call )", self.text()):
            m = re.match(r"method call .*?sender=(\S+) .*?member=(\w+)", block)
            if m:
                check = re.findall(r"^\s*boolean (true|false)\s*$", block, re.M)
                found.append((m.group(1), m.group(2), check[-1:] == ["true"]))
        return found

    def stop(self):
        harness._kill_group(self.proc)
        self.out.close()


# ---------------------------------------------------------------------------------------------
# The screen


def glide_click(desk, acc, what):
    """Moves the pointer as a hand would to the middle of `acc` and clicks there."""
    x, y, w, h = a11y.extents(acc)
    if w <= 0 or h <= 0:
        raise HarnessError("%s has no place on the screen: %s" % (what, (x, y, w, h)))
    target = (x + w // 2, y + h // 2)
    wmdesk.glide(desk, desk.pointer_position(), target, 12, 0.01)
    harness.poll("the pointer over %s" % what, lambda: desk.pointer_position() == target, 5)
    desk.click()


def save_crop(desk, shot, rect, name):
    if not desk.artifact_dir:
        return None
    x, y, w, h = rect
    os.makedirs(desk.artifact_dir, exist_ok=True)
    path = os.path.join(desk.artifact_dir, name + ".png")
    shot.crop(x, y, w, h).save_png(path)
    log("kept %s" % path)
    return path


def window_shot(desk, win, name):
    geo = desk.window_geometry(win)
    shot = desk.screenshot(name + "-screen")
    save_crop(desk, shot, geo.outer_rect(), name)
    return geo


def rows_of(table):
    t = table.queryTable()
    return [tuple(t.getAccessibleAt(r, c).name for c in range(t.nColumns)) for r in range(t.nRows)]


def column(table, c):
    table.clearCache()
    t = table.queryTable()
    return [t.getAccessibleAt(r, c).name for r in range(t.nRows)]


def focused(acc):
    return "focused" in a11y.states(acc)


# ---------------------------------------------------------------------------------------------
# The journey's steps


class Journey:
    def __init__(self, desk, listener, root, app, main_win, bus, monitor, base):
        self.desk, self.listener, self.root, self.app = desk, listener, root, app
        self.main_win, self.bus, self.monitor, self.base = main_win, bus, monitor, base
        self.win = None
        self.window = None
        self.table = None

    def alive(self):
        if not self.app.running():
            raise HarnessError("setup exited with code %s" % self.app.proc.returncode)
        return True

    def set_clock_8x(self):
        """Settings > Baud Multiplier, Tab to the combo box, Down to 8X, Escape."""
        desk, listener = self.desk, self.listener
        desk.activate(self.main_win)
        harness.poll("the main window to have the focus",
                     lambda: desk.active_window() == self.main_win, 5)
        desk.key("alt+s")
        a11y.wait_find(listener, self.root, "menu item", "Baud Multiplier", "the Settings menu's entry")
        desk.key("Return")
        popup = a11y.wait_find(listener, self.root, "dialog", "Baud Multiplier", "the popup")
        box = a11y.find(popup, "combo box")
        a11y.tab_to(listener, desk, box.name, "combo box")
        a11y.key_heard(listener, desk, "Down", "Down to 8X closing the jumper", "X8 CLK jumper", 1)
        harness.poll("the combo box to read 8X", lambda: box.clearCache() or box.name == "8X", 5)
        desk.key("Escape")
        harness.poll("the popup to close", lambda: "showing" not in a11y.states(popup), 10)
        log("the clock jumper is closed: 8X")

    def open_window(self):
        desk, listener = self.desk, self.listener
        desk.activate(self.main_win)
        harness.poll("the main window to have the focus",
                     lambda: desk.active_window() == self.main_win, 5)
        desk.key("alt+f")
        a11y.wait_find(listener, self.root, "menu item", "Serial Ports", "the File menu's entry")
        desk.key("p")
        self.win = desk.wait_for_window("Serial Ports", pid=self.app.pid, timeout=15)
        self.window = a11y.wait_find(listener, self.root, "dialog", "Serial Ports", "the window")
        self.table = a11y.wait_find(listener, self.window, "table", "Serial ports", "the ports table")
        harness.poll("the table's eight ports", lambda: len(column(self.table, 1)) == 8, 10)

    def states(self):
        return column(self.table, 3)

    def wait_states(self, want, what):
        try:
            harness.poll(what, lambda: self.states() == want, 15)
        except HarnessError as e:
            raise HarnessError("%s; the State cells read %s" % (e, self.states()))

    def button(self, name, under=None):
        found = a11y.find(under or self.window, "push button", name)
        if found is None:
            raise HarnessError("no push button %r" % name)
        return found

    def wait_enabled(self, acc, what):
        harness.poll("%s to be enabled" % what,
                     lambda: self.alive() and "enabled" in a11y.states(acc), 15)

    def activate_window(self):
        self.desk.activate(self.win)
        harness.poll("the Serial Ports window to have the focus",
                     lambda: self.desk.active_window() == self.win, 5)

    def press_apply(self, how, name="Apply..."):
        """Apply... (or Revert...) by the mouse or by its Alt key."""
        button = self.button(name)
        self.wait_enabled(button, name)
        self.activate_window()
        if how == "mouse":
            glide_click(self.desk, button, name)
        else:
            self.desk.key(how)

    def wait_dialog(self, title=DIALOG):
        win = self.desk.wait_for_window(title, pid=self.app.pid, timeout=20)
        dialog = a11y.wait_find(self.listener, self.root, "dialog", title, "the dialog on the bus")
        return win, dialog

    def dialog_rows(self, dialog, caption, want):
        items = a11y.wait_find(self.listener, dialog, "table", caption, "the list %r" % caption)
        try:
            harness.poll("the dialog's list to read as planned", lambda: rows_of(items) == want, 10)
        except HarnessError:
            raise HarnessError("the list %r reads\n  %s\nnot\n  %s"
                               % (caption, "\n  ".join(map(str, rows_of(items))),
                                  "\n  ".join(map(str, want))))
        t = items.queryTable()
        headers = [t.getColumnHeader(c).name for c in range(t.nColumns)]
        if headers != ["Port or file", "Change", "When"]:
            raise HarnessError("the list's headers read %s" % headers)
        # Every change is seen without scrolling: each row lies whole inside the list, below
        # its header.
        lx, ly, lw, lh = a11y.extents(items)
        header_bottom = max(sum(a11y.extents(t.getColumnHeader(c))[1::2]) for c in range(t.nColumns))
        for r in range(t.nRows):
            x, y, w, h = a11y.extents(t.getAccessibleAt(r, 0))
            if not (y >= header_bottom and y + h <= ly + lh - 1 and h > 0):
                raise HarnessError("the list at %s shows row %d (%s) at %s: not whole"
                                   % ((lx, ly, lw, lh), r, rows_of(items)[r][0], (x, y, w, h)))
        return items

    def asked(self, since):
        return [(q.get("action"), q.get("answer")) for q in self.bus.questions()[since:]]

    def cancel_by_escape(self, win, dialog):
        before = snapshot(self.base)
        self.desk.dismiss(win, "the dialog", focus_to=self.win)
        harness.poll("the dialog to leave the bus's showing windows",
                     lambda: "showing" not in a11y.states(dialog), 10)
        self.wait_status("Cancelled: nothing was changed.")
        changed = differences(before, snapshot(self.base))
        if changed:
            raise HarnessError("Escape on the dialog changed the tree: %s" % changed)

    def status(self):
        """The status bar's text as the bus reads it."""
        bar = a11y.find(self.window, "status bar")
        if bar is None:
            raise HarnessError("the window has no status bar on the bus")
        return " ".join([bar.name] + [c.name for c in a11y.children(bar)]).strip()

    def wait_status(self, words):
        try:
            harness.poll("the status bar to say %r" % words, lambda: words in self.status(), 10)
        except HarnessError as e:
            raise HarnessError("%s; it says %r" % (e, self.status()))

    def message_box(self, words, what):
        alert = a11y.wait_find(self.listener, self.root, "alert", None, what, timeout=20)
        text = alert.description + " " + " ".join(
            c.name for c in a11y.children(alert) if c.getRoleName() == "label")
        if words not in text:
            raise HarnessError("%s says %r, not %r" % (what, text, words))
        return alert

    def close_message(self, alert, what, shot=None):
        wins = [w for w in self.desk.find_windows(pid=self.app.pid)
                if w not in (self.main_win, self.win) and self.desk.window_title(w) == "Setup"]
        if len(wins) != 1:
            raise HarnessError("%s: the program's windows titled Setup besides the main one: %s"
                               % (what, wins))
        if shot:
            window_shot(self.desk, wins[0], shot)
        self.desk.dismiss(wins[0], what, keys=("Return",), timeout=10)
        harness.poll("%s to leave the bus" % what,
                     lambda: "showing" not in a11y.states(alert), 10)


def check_names(dialog):
    """Every control of the dialog carries a name a screen reader can say."""
    roles = {"push button", "table", "check box", "label", "text", "tree table", "list"}
    nameless = []
    seen = []

    def walk(acc, depth):
        for child in a11y.children(acc):
            role = child.getRoleName()
            if role in roles:
                seen.append((role, child.name))
                if not child.name.strip():
                    nameless.append(role)
            if depth and role not in ("table", "tree table"):
                walk(child, depth - 1)
    walk(dialog, 6)
    if nameless:
        raise HarnessError("controls of the dialog without a name: %s (seen %s)" % (nameless, seen))
    want = {("push button", "Apply"), ("push button", "Cancel"), ("table", "Changes to apply")}
    if not want <= set(seen):
        raise HarnessError("the dialog's controls read %s" % seen)
    log("every control of the dialog is named: %s" % seen)


def apply_journey(j, shots):
    desk, bus = j.desk, j.bus
    before_states = j.states()
    want_before = (["clocked for 1X while the jumper is at 8X: a rate of 9600 really sends 76800"] * 4
                   + ["not registered by the kernel"] * 4)
    if before_states != want_before:
        raise HarnessError("the ports read %s before Apply" % before_states)
    untouched = snapshot(j.base)

    # 1. Apply... by the mouse, then by Alt+Y: the list, polkit asked only to read, Escape.
    for how in ("mouse", "alt+y"):
        asked = len(bus.questions())
        j.press_apply(how)
        win, dialog = j.wait_dialog()
        j.dialog_rows(dialog, "Changes to apply", APPLY_ROWS)
        if how == "mouse":
            check_names(dialog)
            geo = window_shot(desk, win, "serial-ports-apply")
            log("the dialog at %s" % geo)
        questions = j.asked(asked)
        if questions != [(READ, "yes")]:
            raise HarnessError("before the list polkit was asked %s, not the read action once"
                               % questions)
        log("Apply... by %s: the list read %d rows; polkit asked %s" % (how, len(APPLY_ROWS), questions))
        j.cancel_by_escape(win, dialog)
        log("Escape cancelled; the tree is unchanged")

    # 2. Apply... and Apply: configure asked with the caller's bus name, files, ports ready.
    asked = len(bus.questions())
    j.press_apply("alt+y")
    win, dialog = j.wait_dialog()
    j.dialog_rows(dialog, "Changes to apply", APPLY_ROWS)
    apply_button = j.button("Apply", dialog)
    glide_click(desk, apply_button, "the dialog's Apply")
    desk.wait_unmapped(win, "the dialog")
    j.wait_states(["ready"] * 8, "every port to read ready after Apply")
    j.wait_status("Applied: every port is ready.")
    questions = bus.questions()[asked:]
    if [(q["action"], q["answer"]) for q in questions] != [(READ, "yes"), (CONFIGURE, "yes")]:
        raise HarnessError("polkit was asked %s" % questions)
    calls = [c for c in j.monitor.calls() if c[1] == "Apply"]
    configure = questions[-1]
    if not calls or calls[-1][2] or configure["name"] != calls[-1][0] or \
            configure["kind"] != "system-bus-name" or configure["fields"] != ["name"] or \
            configure["uid"] != os.geteuid() or configure["flags"] != 1:
        raise HarnessError("polkit's configure question %s is not about the last Apply call's "
                           "sender (the calls: %s)" % (configure, calls))
    for rel in (SETTINGS_FILE, RULES_FILE):
        if not os.path.isfile(os.path.join(j.base, rel.lstrip("/"))):
            raise HarnessError("%s is not in the tree after Apply" % rel)
    log("applied: polkit asked %s for %s by %s; the files are there; every port ready"
        % (configure["action"], configure["name"], calls[-1][1]))
    harness.poll("the table's first row to be shown", lambda: a11y.extents(j.table)[2] > 0, 5)
    shots.append(window_shot(desk, j.win, "serial-ports-applied"))

    # 3. Revert... and Revert: the ports as before.
    asked = len(bus.questions())
    j.press_apply("alt+v", "Revert...")
    win, dialog = j.wait_dialog(REVERT_DIALOG)
    j.dialog_rows(dialog, "Changes to revert", REVERT_ROWS)
    if j.asked(asked) != [(READ, "yes")]:
        raise HarnessError("before the revert list polkit was asked %s" % j.asked(asked))
    glide_click(desk, j.button("Revert", dialog), "the dialog's Revert")
    desk.wait_unmapped(win, "the revert dialog")
    j.wait_states(before_states, "the ports to read as before after Revert")
    j.wait_status("Reverted: 0 of 8 ports ready.")
    changed = [k for k in differences(untouched, snapshot(j.base)) if k != "commands.log"]
    if changed:
        raise HarnessError("after Revert the tree differs from before Apply in %s" % changed)
    log("reverted: the ports read as before, the tree as before (but the commands' record)")

    # 4. polkit says no, then would ask with no agent to ask through.
    for answer, words, status, shot in (
            ("no", "Not authorised: nothing was changed.", "Not authorised: nothing was changed.", None),
            ("challenge", NO_AGENT_WORDS,
             "No authentication agent to ask for the password: nothing was changed.",
             "serial-ports-no-agent")):
        bus.set_table({os.geteuid(): {READ: "yes", CONFIGURE: answer}})
        before = snapshot(j.base)
        asked = len(bus.questions())
        j.press_apply("alt+y")
        win, dialog = j.wait_dialog()
        j.dialog_rows(dialog, "Changes to apply", APPLY_ROWS)
        desk.activate(win)
        glide_click(desk, j.button("Apply", dialog), "the dialog's Apply")
        alert = j.message_box(words, "the message for polkit's %r" % answer)
        j.close_message(alert, "the message box", shot)
        changed = differences(before, snapshot(j.base))
        if changed:
            raise HarnessError("polkit said %r, yet the tree changed: %s" % (answer, changed))
        if j.asked(asked) != [(READ, "yes"), (CONFIGURE, answer)]:
            raise HarnessError("polkit was asked %s" % j.asked(asked))
        j.wait_states(before_states, "the ports to read as before")
        j.wait_status(status)
        log("polkit %r: the message said so, nothing changed" % answer)
    bus.set_table({os.geteuid(): {READ: "yes", CONFIGURE: "yes"}})


def keyboard_journey(j):
    """Steps 1 and 2 from the keyboard alone: Tab from the table to Apply..., Enter, the list
    has the focus, Escape puts it back on Apply...; Enter again, Tab to Apply, Enter."""
    desk, listener = j.desk, j.listener
    j.activate_window()
    harness.poll("the table to have the focus", lambda: focused(j.table), 10)
    apply = j.button("Apply...")
    j.wait_enabled(apply, "Apply...")
    stops = a11y.tab_to(listener, desk, "Apply...", "push button", limit=14)
    log("Tab from the table reached Apply...; stops: %s" % stops)
    before = snapshot(j.base)
    for finish in ("Escape", "Return"):
        mark = listener.mark()
        desk.key("Return")
        win, dialog = j.wait_dialog()
        j.dialog_rows(dialog, "Changes to apply", APPLY_ROWS)
        a11y.wait_focus(listener, mark, "Changes to apply", "table",
                        "the focus on the list of changes")
        if finish == "Escape":
            desk.key("Escape")
            desk.wait_unmapped(win, "the dialog")
            if differences(before, snapshot(j.base)):
                raise HarnessError("Escape from the keyboard changed the tree")
            j.wait_status("Cancelled: nothing was changed.")
            log("keyboard: Return on Apply..., the list, Escape")
        else:
            stops = a11y.tab_to(listener, desk, "Apply", "push button", limit=6)
            log("Tab in the dialog: %s" % stops)
            desk.key("Return")
            desk.wait_unmapped(win, "the dialog")
            j.wait_states(["ready"] * 8, "every port ready after the keyboard's Apply")
            j.wait_status("Applied: every port is ready.")
            log("keyboard: Tab to Apply, Return: applied")
        # Where Enter was pressed: no Tab needed to go on.
        harness.poll("the focus back on Apply...", lambda: focused(apply), 10)


def small_screen(binary, service):
    """At 640x480 the dialog lies on the screen, its list and both buttons too. The program
    joins the accessibility bus that is up already (a second bus in one session would leave
    pyatspi talking to the first)."""
    with harness.Desktop(width=640, height=480) as desk:
        desk.env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        display = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = desk.env["DISPLAY"]
        try:
            with setup_machine(desk, service) as (bus, monitor, base, tree):
                j = start(desk, binary, bus, monitor, base, tree)
                j.set_clock_8x()
                j.open_window()
                j.activate_window()
                desk.key("alt+y")
                win, dialog = j.wait_dialog()
                items = j.dialog_rows(dialog, "Changes to apply", APPLY_ROWS)
                geo = desk.window_geometry(win)
                window_shot(desk, win, "serial-ports-apply-640x480")
                if not wmdesk.inside_screen(desk, geo.outer_rect()):
                    raise HarnessError("at 640x480 the dialog %s reaches past the screen"
                                       % (geo.outer_rect(),))
                for acc in (items, j.button("Apply", dialog), j.button("Cancel", dialog)):
                    x, y, w, h = a11y.extents(acc)
                    if not (w > 0 and h > 0 and wmdesk.inside_screen(desk, (x, y, w, h))):
                        raise HarnessError("at 640x480 %r lies at %s" % (acc.name, (x, y, w, h)))
                log("640x480: the dialog at %s, wholly on the screen" % (geo.outer_rect(),))
                desk.dismiss(win, "the dialog")
                desk.dismiss(j.win, "the Serial Ports window", focus_to=j.main_win)
                harness.exit_with_file_menu(desk, j.app, j.main_win)
        finally:
            if display is not None:
                os.environ["DISPLAY"] = display


class setup_machine:
    """The tree, the private bus with the tree service and the fake polkit, the monitor."""

    def __init__(self, desk, service):
        self.desk, self.service = desk, service

    def __enter__(self):
        base = os.path.join(self.desk.tmp, "machine")
        tree = build_tree(base)
        table = {os.geteuid(): {READ: "yes", CONFIGURE: "yes"}}
        try:
            self.bus = privatebus.PrivateBus(os.path.join(self.desk.tmp, "bus"),
                                             [self.service, base, "--idle-seconds", "30"], table)
        except RuntimeError as e:
            raise HarnessError(str(e))
        self.monitor = Monitor(self.bus.address, os.path.join(self.desk.tmp, "monitor.log"))
        return self.bus, self.monitor, base, tree

    def __exit__(self, exc_type, *rest):
        self.monitor.stop()
        if exc_type is not None:
            log("the bus's log:\n%s" % self.bus.log()[-3000:])
            log("polkit was asked: %s" % self.bus.questions())
            log("calls seen: %s" % self.monitor.calls())
        self.bus.stop()
        return False


def start(desk, binary, bus, monitor, base, tree):
    listener = a11y.Listener()
    env = dict(a11y.PROGRAM_ENV, SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev,
               DBUS_SYSTEM_BUS_ADDRESS=bus.address)
    app = desk.start_program(binary, registry=a11y.registry_with_card(), env=env)
    main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=20)
    root = a11y.wait_application(listener, app.pid)
    start_windows = [(desk.wait_for_window(title, pid=app.pid, timeout=15), title)
                     for title in ("OCTA-422(485) Cards installed", "Help")]
    for win, title in reversed(start_windows):
        desk.dismiss(win, title, focus_to=main_win)
    return Journey(desk, listener, root, app, main_win, bus, monitor, base)


def journey(argv):
    binary = argv[0]
    service = service_binary(binary)
    privatebus.need("dbus-monitor")
    shots = []
    with harness.Desktop() as desk:
        launcher = a11y.start_bus(desk)
        try:
            with setup_machine(desk, service) as (bus, monitor, base, tree):
                j = start(desk, binary, bus, monitor, base, tree)
                j.set_clock_8x()
                j.open_window()
                apply_journey(j, shots)
                # The keyboard from the start: the window again, the table first.
                desk.dismiss(j.win, "the Serial Ports window", focus_to=j.main_win)
                j.open_window()
                keyboard_journey(j)
                desk.dismiss(j.win, "the Serial Ports window", focus_to=j.main_win)
                harness.exit_with_file_menu(desk, j.app, j.main_win)
            small_screen(binary, service)
        finally:
            harness._kill_group(launcher)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
