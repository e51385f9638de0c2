// The pointer press of an element on native Wayland: the element's centre in
// its window's pixels goes through the same compositor delivery as a window
// pixel click (the seat's virtual pointer inside the guarded foreground run,
// or the driver's own compositor), so it is foreground-only everywhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kiv/platform/error.hpp"
#include "pointer/pointer_delivery.hpp"

namespace kiv::platform::pointer {

inline constexpr std::string_view kModifiedElementClickOnWayland =
    "modified element clicks are unavailable on native Wayland: the pointer route cannot carry keyboard modifier "
    "state";

// The size of the window's content as the compositor shows it, when it
// knows the window and the window is the process's; none otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> wayland_window_content_size(std::uint32_t pid,
                                                                                     std::uint64_t window);

// Blocking, inside the caller's action scope. Modifiers are refused before
// anything is sent; without foreground delivery and without the driver's
// compositor the route is background_unavailable and nothing is sent.
Result<ClickDelivery> wayland_element_click(const ClickRequest& request);

}  // namespace kiv::platform::pointer
