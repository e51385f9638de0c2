#!/usr/bin/python3
"""A GTK 3 window with two horizontal sliders (0..100, both at 0) for drag
tests. Its title reports both values as "left=<n> right=<n>" after every
change, so a test reads the effect back from the application itself.
Prints "ready <xid>" on standard output once the window is mapped."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, Gtk  # noqa: E402,F401


def main():
    window = Gtk.Window(title="left=0 right=0")
    window.set_default_size(460, 160)
    window.connect("destroy", lambda _w: Gtk.main_quit())
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=24, margin=20)
    window.add(box)
    scales = []
    for name in ("left", "right"):
        scale = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1)
        scale.set_value(0)
        scale.set_draw_value(False)
        scale.set_size_request(400, 30)
        scale.get_accessible().set_name(name)
        box.add(scale)
        scales.append(scale)

    def changed(_scale):
        window.set_title("left=%d right=%d" % (round(scales[0].get_value()), round(scales[1].get_value())))

    for scale in scales:
        scale.connect("value-changed", changed)

    def mapped(_w, _e):
        sys.stdout.write("ready %d\n" % window.get_window().get_xid())
        sys.stdout.flush()
        return False

    window.connect("map-event", mapped)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
