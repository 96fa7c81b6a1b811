"""A notification server for the end-to-end tests, on the test's own session bus.

It owns org.freedesktop.Notifications, answers GetCapabilities with the capabilities given on
the command line, writes every Notify call as one JSON line to the log (with the caller's unique
name, the actions and the hints), and emits ActionInvoked when the test calls the method
Invoke(id, action) of its own interface dev.doravik.test.FakeNotifications.

Runs under the system's Python, which has PyGObject (python3-gi):
    /usr/bin/python3 fake_notifications.py --log FILE --ready FILE [--caps actions,body] [--delay-ms N]
"""

import argparse
import json
import os
import signal

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="dev.doravik.test.FakeNotifications">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--caps", default="actions,body")
    ap.add_argument("--delay-ms", type=int, default=0, help="answer each Notify this much later")
    args = ap.parse_args()
    caps = [c for c in args.caps.split(",") if c]
    state = {"next": 1}
    loop = GLib.MainLoop()

    def record(entry):
        with open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = replaces or state["next"]
            state["next"] += 0 if replaces else 1
            record({"id": nid, "sender": sender, "app_name": app, "app_icon": icon, "summary": summary,
                    "body": body, "actions": actions, "hints": hints, "expire_timeout": timeout})
            answer = GLib.Variant("(u)", (nid,))
            if args.delay_ms:
                GLib.timeout_add(args.delay_ms, lambda: invocation.return_value(answer) and False)
            else:
                invocation.return_value(answer)
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            conn.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
            invocation.return_value(None)
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "doravik-tests", "1", "1.2")))
        elif method == "Invoke":
            nid, action = params.unpack()
            # As servers do on a click: the action, then the notification closes (reason 2).
            conn.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (nid, action)))
            conn.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_bus(conn, name):
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        for iface in node.interfaces:
            conn.register_object(PATH, iface, on_call, None, None)

    def on_name(conn, name):
        with open(args.ready, "w") as f:
            f.write(str(os.getpid()))

    def on_lost(conn, name):
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
