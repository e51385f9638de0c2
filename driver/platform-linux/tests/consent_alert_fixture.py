#!/usr/bin/python3
"""A GTK 3 window shaped like a browser's own remote-debugging alert:
`consent_alert_fixture.py MODE X Y`. With MODE "alert" the window holds an
alert (a heading, a message and a row of three buttons: Close, Cancel,
Allow); with MODE "plain" the same widgets without the alert role. The
title reports the last button pressed as "consent=<label>" (it starts as
"consent=none"), so a test reads the effect back from the application."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Atk", "1.0")
from gi.repository import Atk, Gtk  # noqa: E402


def main():
    mode, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    window = Gtk.Window(title="consent=none")
    window.set_default_size(420, 160)
    alert = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8, margin=16)
    if mode == "alert":
        alert.get_accessible().set_role(Atk.Role.ALERT)
        alert.get_accessible().set_name("Allow remote debugging?")
    window.add(alert)
    heading = Gtk.Label(label="Allow remote debugging?")
    if mode == "alert":
        heading.get_accessible().set_role(Atk.Role.HEADING)
    alert.add(heading)
    alert.add(Gtk.Label(label="An application wants to control this browser."))
    row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=12)
    alert.add(row)
    buttons = {}
    for label in ("Close", "Cancel", "Allow"):
        button = Gtk.Button(label=label)
        button.set_size_request(100, 36)
        # Like the browser's alert, only the middle (cancel) button takes focus.
        button.set_can_focus(label == "Cancel")
        button.connect("clicked", lambda _b, name=label: window.set_title("consent=" + name))
        row.add(button)
        buttons[label] = button
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.move(x, y)
    buttons["Cancel"].grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
