"""A stand-in for KWin's ScreenShot2 service, for tests.

KWin cannot run here. This owns org.kde.KWin on the session bus, serves
CaptureWorkspace at /org/kde/KWin/ScreenShot2 and prints "ready" once the
name is owned. The test runs it through an executable named kwin_wayland,
as the session's KWin would be.

Argument: a JSON object
  results   the reply map; integers go out as u, strings as s
  pixels    the bytes to write into the handed-over socket, as a list of
            byte values repeated to "length" bytes (none: nothing written)
  length    how many bytes to write
  delay     seconds to wait before answering
"""

import json
import os
import sys
import time

from gi.repository import Gio, GLib

SPEC = json.loads(sys.argv[1])

XML = """<node><interface name="org.kde.KWin.ScreenShot2">
<method name="CaptureWorkspace"><arg type="a{sv}" direction="in"/><arg type="h" direction="in"/>
<arg type="a{sv}" direction="out"/></method>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def variant(value):
    if isinstance(value, bool):
        return GLib.Variant("b", value)
    if isinstance(value, int):
        return GLib.Variant("u", value)
    return GLib.Variant("s", value)


def handle(_conn, _sender, _path, _iface, method, params, invocation):
    if method != "CaptureWorkspace":
        return
    time.sleep(SPEC.get("delay", 0))
    index = params.unpack()[1]
    # The message's own copies are taken out, so that closing this one ends
    # the stream as KWin's closing does.
    fds = invocation.get_message().get_unix_fd_list().steal_fds()
    fd = fds[index]
    for other in fds:
        if other != fd:
            os.close(other)
    invocation.return_value(GLib.Variant("(a{sv})", ({k: variant(v) for k, v in SPEC["results"].items()},)))
    pattern = bytes(SPEC.get("pixels", []))
    length = SPEC.get("length", 0)
    if pattern:
        data = (pattern * (length // len(pattern) + 1))[:length]
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    os.close(fd)


bus.register_object("/org/kde/KWin/ScreenShot2", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
Gio.bus_own_name_on_connection(bus, "org.kde.KWin", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), None)
GLib.MainLoop().run()
