// Whether the X server can carry a second master's input: Xtigervnc exposes
// only its own VNC/XTEST devices, and its extra master pointers deliver
// nothing, so MPX routes refuse there before any input.
#pragma once

#include <optional>
#include <string>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

// The process name of the X server of $DISPLAY (from /tmp/.X<n>-lock and
// /proc/<pid>/exe, else /proc/<pid>/comm); none when unknown.
std::optional<std::string> x_server_process_name(const std::string& lock_dir = "/tmp");

// A refusal naming the server when it is Xtigervnc (by vendor string or
// process name).
Result<Done> check_mpx_capable_server(const x11::XConnection& conn);

}  // namespace kiv::platform::input
