// KWin's own window management over Wayland (org_kde_plasma_window_management):
// the list of KWin's windows under the driver's KWin ids, and the exact
// activation of one window by its uuid, confirmed from KWin's state events.
// Each call uses a Wayland connection of its own, closed when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"

namespace kiv::platform::compositor {

struct KwinPlasmaWindow {
  std::uint64_t id = 0;  // the driver's KWin id (registry entry of the uuid)
  std::string uuid;
  std::optional<std::int32_t> pid;
};

// KWin's windows, each uuid entered into the KWin id registry; within
// `limit`: "wayland capture timed out waiting for {}" and the Wayland
// dispatch, flush, read and poll failures.
Expected<std::vector<KwinPlasmaWindow>, std::string> kwin_plasma_windows(
    std::chrono::milliseconds limit = std::chrono::seconds(2));

// Why an activation failed: before KWin's window management was bound
// (`bound` false) or while waiting for KWin's answer.
struct KwinActivationFailure {
  bool bound = false;
  std::string cause;
};
// Asks KWin to make the window active and waits (1 s) for a state event,
// sent after the request, that carries the active flag. Binding and the
// window's first state have 5 s.
Expected<bool, KwinActivationFailure> kwin_request_active(const std::string& uuid);

}  // namespace kiv::platform::compositor
