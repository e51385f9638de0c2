#!/usr/bin/python3
"""A GTK 3 window with one horizontal slider (0..100, at 0) for parallel
drag tests: `drag_fixture.py NAME X Y`. The window's title reports the
slider's value as "NAME=<n>" after every change, so a test reads the effect
back from the application itself. (One slider per process: a GTK range takes
its application's grab while dragged, so two sliders of one application
cannot be dragged at once.)"""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

open_windows = []


def slider_window(name):
    window = Gtk.Window(title="%s=0" % name)
    window.set_default_size(460, 90)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, margin=20)
    window.add(box)
    scale = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1)
    scale.set_value(0)
    scale.set_draw_value(False)
    scale.set_size_request(400, 30)
    scale.get_accessible().set_name(name)
    box.add(scale)
    scale.connect("value-changed", lambda s: window.set_title("%s=%d" % (name, round(s.get_value()))))

    def closed(_w):
        open_windows.remove(window)
        if not open_windows:
            Gtk.main_quit()

    window.connect("destroy", closed)
    open_windows.append(window)
    window.show_all()
    return window


def main():
    window = slider_window(sys.argv[1])
    window.move(int(sys.argv[2]), int(sys.argv[3]))
    Gtk.main()


if __name__ == "__main__":
    main()
