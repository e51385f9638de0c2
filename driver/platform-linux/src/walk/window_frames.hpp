// The screen rectangle of a process's top-level window, as the session's
// window listing (X11 client list, Sway tree or Hyprland clients) gives it:
// for the tools that fall back from an element's bounds to its window's.
#pragma once

#include <cstdint>
#include <optional>

#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/platform/error.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::walk {

// The listed window `window_id` of the process when `by_window_id`, else the
// process's first listed window; none when not listed.
std::optional<session::SessionWindow> session_window_record(std::uint32_t pid, bool by_window_id,
                                                            std::uint64_t window_id);

// The frame of exactly that window of the process.
Result<core::ElementRect> exact_window_frame(std::uint32_t pid, std::uint64_t window_id);
// The frame of the process's one window; several windows are refused as
// ambiguous rather than guessed.
Result<core::ElementRect> process_window_frame(std::uint32_t pid);

}  // namespace kiv::platform::walk
