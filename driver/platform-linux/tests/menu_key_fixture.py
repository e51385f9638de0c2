#!/usr/bin/python3
"""A GTK 3 window titled "Menu Keys" that opens a popup menu (One, Two) when
a key is pressed in it, as an application's menu key or type-ahead popup
does. Prints "ready <xid>" once the window is mapped; the menu is a new
popup of this process that takes the keyboard grab while it is open."""

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402,F401

window = Gtk.Window(title="Menu Keys")
window.set_default_size(240, 120)
label = Gtk.Label(label="A key opens the menu")
window.add(label)
menu = Gtk.Menu()
for text in ("One", "Two"):
    menu.append(Gtk.MenuItem(label=text))
menu.show_all()
menu.attach_to_widget(window, None)


def key_pressed(_widget, event):
    if not menu.get_visible():
        menu.popup_at_widget(label, Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, event)
    return True


def mapped(_widget, _event):
    print("ready %d" % window.get_window().get_xid(), flush=True)
    return False


window.connect("key-press-event", key_pressed)
window.connect("map-event", mapped)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
