#!/usr/bin/env python3
"""polkit's authority for a private bus: owns org.freedesktop.PolicyKit1 and answers
CheckAuthorization from a table, per caller uid and action: "yes", "no" or "challenge" (polkit
would ask, but no agent is there). The uid is the one the bus driver gives for the subject's
bus name, so only a service that names its caller by bus name gets the caller's answer; any
other subject is refused with an error. Every question is appended to a log, one JSON object
a line.

Usage: fakepolkit.py <table.json> <log.jsonl>   (DBUS_SYSTEM_BUS_ADDRESS names the bus)
The table, read at every question: {"<uid>": {"<action>": "yes"|"no"|"challenge"}}; missing: "no".
"""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AUTHORITY = "org.freedesktop.PolicyKit1.Authority"


class Authority(dbus.service.Object):
    def __init__(self, bus, table, log):
        super().__init__(bus, "/org/freedesktop/PolicyKit1/Authority")
        self.bus, self.table, self.log = bus, table, log

    @dbus.service.method(AUTHORITY, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action, details, flags, cancellation):
        kind, fields = subject
        entry = {"kind": str(kind), "action": str(action), "flags": int(flags), "details": dict(details),
                 "fields": sorted(str(k) for k in fields)}
        if kind != "system-bus-name" or "name" not in fields:
            entry["answer"] = "error"
            self._log(entry)
            raise dbus.exceptions.DBusException("only system-bus-name subjects here",
                                                name="org.freedesktop.PolicyKit1.Error.Failed")
        name = str(fields["name"])
        uid = int(self.bus.get_unix_user(name))
        with open(self.table) as f:
            answer = json.load(f).get(str(uid), {}).get(str(action), "no")
        entry.update(name=name, uid=uid, answer=answer)
        self._log(entry)
        return dbus.Struct((answer == "yes", answer == "challenge", dbus.Dictionary({}, signature="ss")),
                           signature="bba{ss}")

    # What pkttyagent calls: the registration is only recorded, no password is ever asked.
    @dbus.service.method(AUTHORITY, in_signature="(sa{sv})ssa{sv}", out_signature="")
    def RegisterAuthenticationAgentWithOptions(self, subject, locale, path, options):
        kind, fields = subject
        self._log({"register": str(kind), "options": {str(k): bool(v) for k, v in options.items()},
                   "fields": sorted(str(k) for k in fields)})

    @dbus.service.method(AUTHORITY, in_signature="(sa{sv})s", out_signature="")
    def UnregisterAuthenticationAgent(self, subject, path):
        self._log({"unregister": str(subject[0])})

    def _log(self, entry):
        with open(self.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def main():
    table, log = sys.argv[1:3]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    Authority(bus, table, log)
    name = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)  # released when collected
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
