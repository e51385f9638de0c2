// The desktop clipboard over Wayland data-control (the standard ext protocol
// when the compositor offers it, else the wlroots one), and the choice of the
// process's clipboard: data-control when the Wayland display the environment
// names offers a seat and either protocol, else X11.
//
// Reads use a connection of their own for each operation. What this process
// writes is offered by a serving thread on a connection kept for the
// process's life; it answers other clients' paste requests until another
// client takes the clipboard. Every operation is serialised by one lock and
// bounded by a deadline; a write is reported only once the compositor lists
// the offered types as the current selection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kiv/core/sessions/clipboard.hpp"

namespace kiv::platform::clipboard {

// The process's clipboard, chosen on first use and kept.
std::shared_ptr<core::ClipboardService> desktop_clipboard_service();

// Whether the Wayland display the environment names offers a seat and a
// data-control protocol; none when it does, else why not.
std::optional<std::string> wayland_clipboard_unavailable();
// A fresh data-control clipboard over the protocol offered now (the process
// has one; tests make their own).
std::shared_ptr<core::ClipboardService> make_wayland_clipboard_service();

}  // namespace kiv::platform::clipboard
