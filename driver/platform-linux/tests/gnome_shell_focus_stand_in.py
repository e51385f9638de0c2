"""A stand-in for GNOME Shell whose window helper can focus windows, for the
focus tests.

It owns org.gnome.Shell and serves org.kiv.DuzUrazi (GetVersion, GetRects,
Activate) on one session bus connection, and prints "ready" once both names
are owned. Run it from an executable named gnome-shell so that the helper's
attestation can prove the process.

Arguments: the GetRects JSON (its "focused" flags are the starting focus)
and how Activate behaves: "follow" (answers true and focuses every record
with that id), "refuse" (answers false) or "stuck" (answers true and
focuses nothing). Every Activate argument is written to stdout, one a line.
"""

import json
import sys

from gi.repository import Gio, GLib

RECTS, ACTIVATE = json.loads(sys.argv[1]), sys.argv[2]

XML = """<node><interface name="org.kiv.DuzUrazi">
<method name="GetVersion"><arg type="u" direction="out"/></method>
<method name="GetRects"><arg type="s" direction="out"/></method>
<method name="Activate"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
</interface></node>"""


def activate(text):
    print("activate " + text, flush=True)
    if ACTIVATE == "refuse":
        return "(false, 'refused')"
    if ACTIVATE == "follow":
        for record in RECTS:
            record["focused"] = str(record["id"]) == text
    return "(true, 'activated')"


def handle(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "GetVersion":
        invocation.return_value(GLib.Variant("(u)", (11,)))
    elif method == "GetRects":
        invocation.return_value(GLib.Variant("(s)", (json.dumps(RECTS),)))
    elif method == "Activate":
        invocation.return_value(GLib.Variant("(s)", (activate(params.unpack()[0]),)))


loop = GLib.MainLoop()
shell = Gio.bus_get_sync(Gio.BusType.SESSION)
shell.register_object("/org/kiv/DuzUrazi", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
owned = set()


def acquired(_conn, name):
    owned.add(name)
    if len(owned) == 2:
        print("ready", flush=True)


Gio.bus_own_name_on_connection(shell, "org.gnome.Shell", Gio.BusNameOwnerFlags.NONE, acquired, None)
Gio.bus_own_name_on_connection(shell, "org.kiv.DuzUrazi", Gio.BusNameOwnerFlags.NONE, acquired, None)
loop.run()
