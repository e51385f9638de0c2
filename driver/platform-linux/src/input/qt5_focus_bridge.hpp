// A Qt5 application answers accessibility text writes only into the widget
// it believes focused, and it believes nothing focused while its window is
// inactive. The bridge tells only the target window that it has the focus
// (a synthetic FocusIn), writes the text through AT-SPI, and takes the
// focus back (FocusOut). The person's real focus and pointer are not
// touched; both events pass the action's send gate.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

// The core FocusIn (9) or FocusOut (10) event, detail NotifyNonlinear, mode
// NotifyNormal, sent to the window alone with FocusChangeMask.
Result<Done> send_focus_change_event(const x11::XConnection& conn, xcb_window_t window, std::uint8_t type);

// Whether the maps text names the Qt5 GUI or Widgets library.
bool maps_name_qt5(const std::string& maps);

struct Qt5BridgeWrite {
  Result<Done> write = Done{};              // the write's own outcome, unchanged
  std::optional<Error> focus_out_error;     // the FocusOut could not be sent
};

// Fails before anything is sent: "not a Qt5 process; synthetic-FocusIn
// bridge workaround skipped", the X connection's error, the send gate's
// refusal, or the FocusIn's error. `write` runs 100 ms after the FocusIn.
Result<Qt5BridgeWrite> qt5_focus_bridge_insert(std::uint32_t pid, std::uint64_t window,
                                               const std::function<Result<Done>()>& write);

}  // namespace kiv::platform::input
