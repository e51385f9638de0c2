"""A stand-in for the desktop portal's Screenshot interface, for tests.

It owns org.freedesktop.portal.Desktop on the session bus and answers
Screenshot as told, printing "ready" once the name is owned. No portal
backend can run here, so this plays the portal's side of the request.

Arguments: a mode and its value.
  uri URI     answer code 0 with results {"uri": URI}
  write URI   the same, after touching the file as if the portal had just
              written it
  code N      answer code N with no results
  error NAME  fail the Screenshot call with the D-Bus error NAME
  silent      accept the call and never answer
  impostor URI  the owner never answers; another connection of the bus
              sends a code-0 Response naming URI on the request's path
"""

import os
import sys
import urllib.parse

from gi.repository import Gio, GLib

MODE = sys.argv[1]
VALUE = sys.argv[2] if len(sys.argv) > 2 else ""

XML = """<node><interface name="org.freedesktop.portal.Screenshot">
<method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
<arg type="o" direction="out"/></method>
<property name="version" type="u" access="read"/>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
other = None
if MODE == "impostor":
    other = Gio.DBusConnection.new_for_address_sync(
        Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION),
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)


def respond(conn, path, code, results):
    conn.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                     GLib.Variant("(ua{sv})", (code, results)))
    return False


def handle(_conn, sender, _path, _iface, method, params, invocation):
    if method != "Screenshot":
        return
    if MODE == "error":
        invocation.return_dbus_error(VALUE, "the stand-in refuses")
        return
    options = params.unpack()[1]
    token = options.get("handle_token", "t")
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
    invocation.return_value(GLib.Variant("(o)", (path,)))
    if MODE == "write":
        os.utime(urllib.parse.unquote(urllib.parse.urlparse(VALUE).path))
    if MODE in ("uri", "write"):
        GLib.idle_add(respond, bus, path, 0, {"uri": GLib.Variant("s", VALUE)})
    elif MODE == "code":
        GLib.idle_add(respond, bus, path, int(VALUE), {})
    elif MODE == "impostor":
        GLib.idle_add(respond, other, path, 0, {"uri": GLib.Variant("s", VALUE)})


def get_property(*_args):
    return GLib.Variant("u", 4)


bus.register_object("/org/freedesktop/portal/desktop", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle,
                    get_property, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), None)
GLib.MainLoop().run()
