#!/usr/bin/env python3
# A terminal-like test application: one GTK window, and one "shell" (cat)
# reading the slave side of a pty whose master this process holds, writing
# what it reads to the file named by argv[1]. Run it under a terminal's
# process name (exec -a xterm ...).
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

out = sys.argv[1]
master, slave = os.openpty()
shell = subprocess.Popen(["cat"], stdin=slave, stdout=open(out, "wb"), stderr=subprocess.DEVNULL,
                         start_new_session=True)
os.close(slave)


def drain(fd, cond):
    # Read the echo so the master's buffer never fills.
    try:
        os.read(fd, 4096)
    except OSError:
        return False
    return True


GLib.io_add_watch(master, GLib.IO_IN, drain)
win = Gtk.Window(title="Kiv Terminal")
win.connect("destroy", Gtk.main_quit)
win.show_all()
try:
    Gtk.main()
finally:
    shell.kill()
