"""A stand-in for KWin with the driver's target helper script loaded.

KWin cannot run here. On one session-bus connection this owns org.kde.KWin
and (unless "helper_elsewhere" is set) org.kiv.KWinTarget, serves
GetVersion and GetWindows at /org/kiv/KWinTarget and prints "ready" once
the names are owned. The test runs it through an executable named
kwin_wayland, as the session's KWin would be.

Argument: a JSON object
  version           GetVersion's answer
  windows           GetWindows's answer: a list (sent as JSON text) or a
                    string sent as it is
  fail              GetWindows answers with this D-Bus error name
  helper_elsewhere  the helper name is owned by a second connection, not
                    KWin's own
"""

import json
import sys

from gi.repository import Gio, GLib

SPEC = json.loads(sys.argv[1])

XML = """<node><interface name="org.kiv.KWinTarget">
<method name="GetVersion"><arg type="u" direction="out"/></method>
<method name="GetWindows"><arg type="s" direction="out"/></method>
</interface></node>"""


def handle(_conn, _sender, _path, _iface, method, _params, invocation):
    if method == "GetVersion":
        invocation.return_value(GLib.Variant("(u)", (SPEC.get("version", 2),)))
    elif method == "GetWindows":
        if "fail" in SPEC:
            invocation.return_dbus_error(SPEC["fail"], "the helper failed")
            return
        windows = SPEC.get("windows", [])
        text = windows if isinstance(windows, str) else json.dumps(windows)
        invocation.return_value(GLib.Variant("(s)", (text,)))


kwin = Gio.bus_get_sync(Gio.BusType.SESSION)
helper = kwin
if SPEC.get("helper_elsewhere"):
    helper = Gio.DBusConnection.new_for_address_sync(
        Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION),
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
helper.register_object("/org/kiv/KWinTarget", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)

owned = set()


def acquired(name):
    owned.add(name)
    if len(owned) == 2:
        print("ready", flush=True)


Gio.bus_own_name_on_connection(kwin, "org.kde.KWin", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: acquired("kwin"), None)
Gio.bus_own_name_on_connection(helper, "org.kiv.KWinTarget", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: acquired("helper"), None)
GLib.MainLoop().run()
