// The bounded wait, after a successful X11 foreground action, for the
// windows the action opened or closed. This owns the timing (read from the
// environment at every call) and the helper threads; what the watch
// observes and how a change is worded belong to the X11 layer, which hands
// in the two steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kiv::platform::focus {

struct WindowChangeSettings {
  std::chrono::milliseconds timeout{800};
  std::chrono::milliseconds poll{50};
};

// KIV_DRIVER_WINDOW_CHANGE_TIMEOUT_MS (default 800 ms, at most 10 s) and
// KIV_DRIVER_WINDOW_CHANGE_POLL_MS (default 50 ms, at most max(T, 5 ms),
// then within 5 ms .. 1 s). Unreadable values count as not set.
WindowChangeSettings window_change_settings();

// What the watch reports.
struct WindowWatchAnswer {
  std::optional<std::string> description;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t flags = 0;
};

struct WindowChange {
  std::optional<std::string> description;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t flags = 0;
  bool proven = false;
  // The describe step's verdict; kNoVerdict when it gave no answer in time.
  std::uint8_t verdict = 0;
  static constexpr std::uint8_t kNoVerdict = 3;
};

// The watch runs with (timeout, poll, watch deadline); both steps run on
// detached helper threads with their own X connections, and answers that
// come after the collection deadline are dropped.
using WindowWatch = std::function<WindowWatchAnswer(std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                                                    std::chrono::steady_clock::time_point deadline)>;
using WindowDescribe = std::function<std::uint8_t()>;

WindowChange wait_for_window_change(bool proven, WindowWatch watch, WindowDescribe describe);

}  // namespace kiv::platform::focus
