#!/usr/bin/python3
"""A native GTK 3 window that writes every pointer event it gets to a file.

Usage: pointer_probe.py OUTPUT. It prints "ready" on standard output once its
window is shown and the compositor has left its size alone for half a second
(sway reports a new layout before it shows it, so points read from its tree
are only good once the layout has settled), then appends one line per event
to OUTPUT:
"enter X Y", "motion X Y", "press X Y BUTTON", "release X Y BUTTON",
"scroll X Y", with window-local coordinates rounded down, and "key NAME" for
every key press the window gets.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

out = open(sys.argv[1], "a", buffering=1)
window = Gtk.Window(title="Kiv Pointer Probe")
window.set_default_size(400, 300)
box = Gtk.EventBox()


def note(kind):
    def handler(_widget, event):
        button = getattr(event, "button", None)
        parts = [kind, str(int(event.x)), str(int(event.y))]
        if kind in ("press", "release"):
            parts.append(str(button))
        out.write(" ".join(parts) + "\n")
        return False

    return handler


box.connect("enter-notify-event", note("enter"))
box.connect("motion-notify-event", note("motion"))
box.connect("button-press-event", note("press"))
box.connect("button-release-event", note("release"))
box.connect("scroll-event", note("scroll"))
box.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK
               | Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK
               | Gdk.EventMask.SCROLL_MASK)
window.add(box)


def on_key(_widget, event):
    out.write("key " + str(Gdk.keyval_name(event.keyval)) + "\n")
    return False


window.connect("key-press-event", on_key)
window.connect("destroy", Gtk.main_quit)

settle = {"timer": None, "said": False}


def settled():
    settle["timer"] = None
    if not settle["said"]:
        settle["said"] = True
        print("ready", flush=True)
    return False


def on_configure(_widget, _event):
    if settle["said"]:
        return False
    if settle["timer"] is not None:
        GLib.source_remove(settle["timer"])
    settle["timer"] = GLib.timeout_add(500, settled)
    return False


window.connect("configure-event", on_configure)
window.show_all()
Gtk.main()
