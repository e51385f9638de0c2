// The screen position where a window's visible frame starts, for turning
// window-relative element extents into screen positions. On X11 that is
// inside the shadow margins that client-side decorations add
// (_GTK_FRAME_EXTENTS); on Wayland the compositor's word for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/session_window.hpp"

namespace kiv::platform::atspi {

using Origin = std::pair<std::int32_t, std::int32_t>;

std::optional<Origin> window_frame_origin(std::uint32_t pid, std::uint64_t window_id,
                                          const std::optional<std::string>& title);

// The window tools remember where listings last saw each process's window.
void remember_window_origins(const std::vector<session::SessionWindow>& records);
std::optional<Origin> remembered_window_origin(std::int32_t pid);

}  // namespace kiv::platform::atspi
