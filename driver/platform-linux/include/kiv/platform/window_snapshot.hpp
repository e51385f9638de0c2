// Reading a window's accessible elements for the window tools.
//
// `read_window_elements` takes one budgeted snapshot of a process's window
// (the walk with its retries, the element query, the element frames) and
// files its element table in the caller's snapshot store, so that the rows
// of the returned text can be named by element tokens ("s0000002a:11") in
// later calls. The snapshot store's record is the one cache of a window's
// elements: element operations revalidate what it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/core/sessions/snapshot_store.hpp"

namespace kiv::platform {

struct WindowReadRequest {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;  // 0: no particular window
  std::optional<std::string> query;
  std::optional<std::uint64_t> max_elements;
  std::optional<std::uint64_t> max_depth;
  std::chrono::milliseconds timeout{5000};
  // False: the read is walked but not filed; `store_window_read` files it
  // later (get_window_state takes its screenshot between the two).
  bool store = true;
};

struct WindowElement {
  std::uint64_t row = 0;
  std::string token;  // element token of the row, once stored
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> notes;
  std::optional<core::ElementRect> bounds;
  std::uint64_t depth = 0;
  std::optional<std::uint64_t> parent_row;
  std::vector<std::string> actions;
  std::optional<bool> enabled;
  std::optional<bool> selected;
  bool in_web_content = false;
};

// A display-only row of the read (static text and the like).
struct WindowInfoRow {
  std::optional<std::uint64_t> parent_row;
  std::string role;
  std::string name;
  std::optional<std::string> value;
  std::uint32_t depth = 0;
  bool in_web_content = false;
};

struct WindowRead {
  std::string text;  // the snapshot text after the query
  std::vector<WindowElement> elements;
  std::vector<WindowInfoRow> info_rows;
  std::optional<std::uint32_t> snapshot_key;  // none when nothing was stored
  // Keys the filing retired (replaced first, then evicted).
  std::vector<std::uint32_t> invalidated;
  // The element table filed (or to be filed) for the read.
  core::SharedElementTable table;
  std::optional<std::string> error;
  std::optional<std::string> truncation_reason;
  std::optional<std::string> bounds_note;
  std::uint64_t nodes_visited = 0;
  std::uint64_t nodes_pending = 0;
  std::uint64_t walk_elapsed_ms = 0;
  bool walked = false;
  bool truncated = false;
  bool frame_correlated = false;
  bool bounds_complete = true;
};

// Reads the window and stores its element table under `owner` (nothing is
// stored when the snapshot has no element or the owner's session ended).
WindowRead read_window_elements(const WindowReadRequest& request, core::SnapshotStore& store,
                                const core::OwnerLabel& owner, const core::ScreenshotInput& screenshot = {});

// Files a read walked with `store = false`: sets its snapshot key, its
// invalidated keys and the element tokens of its rows.
void store_window_read(WindowRead& read, std::uint32_t pid, std::uint64_t window_id, core::SnapshotStore& store,
                       const core::OwnerLabel& owner, const core::ScreenshotInput& screenshot);

}  // namespace kiv::platform
