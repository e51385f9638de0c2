// Smaller services of the driver runtime that the pipeline asks: the
// snapshot store's element lookup, the window-owner lookup, the revision
// store of window reads and the desktop capture scale of sessions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/contract/json.hpp"

namespace kiv::core {

// An element token "s" + 8 hexadecimal digits + ":" + decimal index.
struct ElementToken {
  std::uint32_t snapshot_key = 0;
  std::uint64_t index = 0;
};
std::optional<ElementToken> parse_element_token(std::string_view text);
// "s" + the key as 8 zero-padded lower-case hexadecimal digits.
std::string snapshot_id_text(std::uint32_t key);

struct WindowRef {
  std::int32_t pid = 0;
  std::uint64_t window_id = 0;
  bool operator==(const WindowRef&) const = default;
  auto operator<=>(const WindowRef&) const = default;
};

// The remembered window-state snapshots of a runtime.
class SnapshotLookup {
 public:
  virtual ~SnapshotLookup() = default;
  // The window of the snapshot with that key, when it holds an element at
  // that index.
  virtual std::optional<WindowRef> element_window(std::uint32_t snapshot_key, std::uint64_t index) = 0;
};

// Names the process that owns a window, where the platform can tell.
class WindowOwnerLookup {
 public:
  virtual ~WindowOwnerLookup() = default;
  virtual std::optional<std::int64_t> owner_pid(std::int64_t pid, std::uint64_t window_id) = 0;
};

// Each window's current ui_tree_revision and the snapshot ids of its reads,
// written by get_window_state.
class RevisionStore {
 public:
  void record_read(WindowRef window, std::uint64_t revision, std::string snapshot_id);
  std::optional<std::uint64_t> revision(WindowRef window);
  std::optional<WindowRef> window_of_snapshot(std::string_view snapshot_id);

 private:
  struct Entry {
    std::uint64_t revision = 0;
    std::vector<std::string> snapshot_ids;
  };
  std::mutex mu_;
  std::map<WindowRef, Entry> windows_;
};

// The coordinates of scaled desktop screenshots, per session.
class DesktopCaptureScale {
 public:
  virtual ~DesktopCaptureScale() = default;
  virtual void scale_desktop_capture_coordinates(Json& args) = 0;
  virtual void forget_desktop_capture_scale(std::string_view session_label) = 0;
  virtual void record_desktop_capture_scale(const Json& args, const Json* structured) = 0;
};

}  // namespace kiv::core
