// Where the compositor placed a process's window, for the accessibility
// layer's window positions. Only on a native Wayland session; every source
// that fails is skipped, and none that knows the window gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kiv::platform::compositor {

// Top-left corner (x, y) of the window of `pid` (window id 0 for none).
std::optional<std::pair<std::int32_t, std::int32_t>> compositor_window_rect(std::uint32_t pid, std::uint64_t window_id,
                                                                            const std::optional<std::string>& title);

}  // namespace kiv::platform::compositor
