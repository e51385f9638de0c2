// One top-level window as the session's window listings report it (the
// accessibility bus, X11, the compositors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::platform::session {

struct SessionWindow {
  std::optional<std::uint64_t> z_index;
  std::string app_name;
  std::string title;
  std::optional<std::uint32_t> pid;
  std::uint64_t window_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool is_on_screen = false;
};

}  // namespace kiv::platform::session
