"""A stand-in for KWin's ScreenShot2 service, for tests.

KWin cannot run here. This owns org.kde.KWin and org.kde.KWin.ScreenShot2
on the session bus, serves CaptureWorkspace and CaptureWindow at
/org/kde/KWin/ScreenShot2 and getWindowInfo at /KWin, and prints "ready"
once the names are owned. The test runs it through an executable named kwin_wayland,
as the session's KWin would be.

Argument: a JSON object
  results   the reply map; integers go out as u, strings as s
  pixels    the bytes to write into the handed-over socket, as a list of
            byte values repeated to "length" bytes (none: nothing written)
  length    how many bytes to write
  delay     seconds to wait before answering
  names     the bus names to own (default both above)
  windows   uuid -> KWin's window information map; CaptureWindow answers
            only for these uuids; floats go out as d
  after     uuid -> the information map given from the second
            getWindowInfo of that uuid on (the window after the capture)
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
<method name="CaptureWindow"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
<arg type="h" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""

KWIN_XML = """<node><interface name="org.kde.KWin">
<method name="getWindowInfo"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""

WINDOWS = SPEC.get("windows", {})
AFTER = SPEC.get("after", {})
asked = {}

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def variant(value):
    if isinstance(value, bool):
        return GLib.Variant("b", value)
    if isinstance(value, int):
        return GLib.Variant("u", value)
    if isinstance(value, float):
        return GLib.Variant("d", value)
    return GLib.Variant("s", value)


def handle(_conn, _sender, _path, _iface, method, params, invocation):
    if method not in ("CaptureWorkspace", "CaptureWindow"):
        return
    time.sleep(SPEC.get("delay", 0))
    args = params.unpack()
    if method == "CaptureWindow" and args[0] not in WINDOWS:
        invocation.return_dbus_error("org.kde.KWin.ScreenShot2.Error.InvalidWindow", "no such window")
        return
    index = args[-1]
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


def window_info(_conn, _sender, _path, _iface, method, params, invocation):
    uuid = params.unpack()[0]
    asked[uuid] = asked.get(uuid, 0) + 1
    info = AFTER.get(uuid, WINDOWS.get(uuid, {})) if asked[uuid] > 1 else WINDOWS.get(uuid, {})
    invocation.return_value(GLib.Variant("(a{sv})", ({k: variant(v) for k, v in info.items()},)))


bus.register_object("/org/kde/KWin/ScreenShot2", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
bus.register_object("/KWin", Gio.DBusNodeInfo.new_for_xml(KWIN_XML).interfaces[0], window_info, None, None)
NAMES = SPEC.get("names", ["org.kde.KWin", "org.kde.KWin.ScreenShot2"])
owned = []


def acquired(*_):
    owned.append(1)
    if len(owned) == len(NAMES):
        print("ready", flush=True)


for name in NAMES:
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
