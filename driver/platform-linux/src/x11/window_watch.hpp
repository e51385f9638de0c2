// What a foreground action did to the target's windows and to the focus:
// a snapshot of the target's client windows and popups taken once the
// target was proven active, a watch that polls for windows that appeared or
// closed, and the classification of where the input focus went. Both jobs
// open their own connections and end by their deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "focus/window_change_wait.hpp"

namespace kiv::platform::x11 {

// The words results print: target, same_pid, elsewhere, unknown (0..3).
enum class FocusAfterWord : std::uint8_t { target = 0, same_pid = 1, elsewhere = 2, unknown = 3 };

struct WindowSnapshotEntry {
  std::string label;
  std::uint64_t window = 0;
  bool own = false;  // known to belong to the target process
};
using WindowSnapshot = std::vector<WindowSnapshotEntry>;

struct WindowChangeText {
  std::string text;
  bool own = false;
};

// The viewable client windows of the pid (every client window when the pid
// is unknown), then its popups (a popup of another known pid is left out).
WindowSnapshot snapshot_target_windows(std::optional<std::uint32_t> pid);

// "appeared: {labels}" and "closed: {labels}", joined with "; "; windows
// compared by id.
std::optional<WindowChangeText> diff_window_snapshots(const WindowSnapshot& before, const WindowSnapshot& after);

// Polls until a change (confirmed by a second snapshot up to 60 ms later) or
// the deadline; a zero timeout takes one snapshot and reports no change.
std::pair<WindowSnapshot, std::optional<WindowChangeText>> poll_window_change(
    const WindowSnapshot& before, std::optional<std::uint32_t> pid, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds timeout, std::chrono::milliseconds poll);

// Where the input focus went after input to `target`: waits (25 ms steps,
// until the deadline) for the focus to leave None, PointerRoot and the
// window manager's own windows; unknown when it never does.
FocusAfterWord classify_focus_after(const WindowSnapshot& snapshot, std::optional<std::uint32_t> pid,
                                    std::uint32_t target, std::chrono::steady_clock::time_point deadline);

// The watch and the focus verdict the focus guard's window-change wait runs,
// measured against `*before`, which the action fills once the target was
// proven active and before it sends anything.
struct X11WindowWatch {
  focus::WindowWatch watch;
  focus::WindowDescribe describe;
};
X11WindowWatch x11_window_watch(std::shared_ptr<WindowSnapshot> before, std::optional<std::uint32_t> pid,
                                std::uint32_t target);

std::string_view focus_after_text(std::uint8_t verdict);

}  // namespace kiv::platform::x11
