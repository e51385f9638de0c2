// The snapshot store: what the agent has read of each window.
//
// Every accessibility read of a window is kept as a WindowSnapshot under a
// process-wide unique snapshot key, filed by pid and owned by the session
// that made the read (or by nobody for an unnamed read). Later calls name an
// element of a read by its element token ("s0000002a:11"), map window pixels
// through the read's screenshot frame, and zoom into it.
//
// Rules of use:
//   - Owner matching is strict: a named caller sees only records of its own
//     label, an unnamed caller only unowned records. Only a full element
//     token crosses sessions.
//   - Per owner and pid there is at most one record per window and at most
//     eight records; replaced and evicted keys go to a bounded queue of
//     invalidated keys (256).
//   - One lock guards everything; no operation waits on anything else while
//     it holds it. store_snapshot asks the session registry whether the
//     owner's session has ended while holding it (store lock, then registry
//     lock).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/runtime_services.hpp"
#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

class SessionRegistry;

// ---- Element tokens ----

// "s" + the key as eight lower-case hexadecimal digits + ":" + the row.
std::string element_token_text(std::uint32_t snapshot_key, std::uint64_t row);
// Reads a token back: the text is cut at its first colon; the part before
// must be "s" and eight hexadecimal digits (either case, or "+" and seven);
// the part after is an unsigned 64-bit decimal (one leading "+" and leading
// zeros accepted). Anything else is not a token.
std::optional<ElementToken> read_element_token(std::string_view text);

// ---- Records ----

// The screenshot a read's pixels were taken in.
struct ScreenshotFrame {
  std::uint8_t kind = 0;
  double width = 0;
  double height = 0;
  std::uint64_t frame_id = 0;
  // Maps pixels of the returned screenshot to the window's own pixels.
  double pixel_scale = 1;
};

// What a zoom left on a read, so that zoom-image points map back.
struct ZoomContext {
  std::uint64_t window_id = 0;
  std::uint64_t frame_id = 0;
  double pixel_scale = 1;
  std::uint32_t snapshot_key = 0;
  double origin_x = 0;
  double origin_y = 0;
  double zoom_factor = 1;
};

struct WindowSnapshot {
  std::uint32_t key = 0;
  std::int32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::string> owner;
  SharedElementTable elements;
  bool has_tree = false;
  std::optional<ScreenshotFrame> frame;
  std::optional<ZoomContext> zoom;

  std::string snapshot_id() const { return snapshot_id_text(key); }
  std::size_t row_count() const { return elements ? elements->size() : 0; }
};

// The screenshot side of one read.
struct ScreenshotInput {
  // A new screenshot was captured by this read.
  bool captured = false;
  double pixel_scale = 1;
  std::optional<std::uint8_t> kind;
  double width = 0;
  double height = 0;
};

struct StoredSnapshot {
  std::uint32_t key = 0;
  // Replaced first, then evicted.
  std::vector<std::uint32_t> invalidated;
};

struct WindowPixelFrame {
  std::uint64_t window_id = 0;
  std::uint64_t frame_id = 0;
  double pixel_scale = 1;
  std::uint32_t snapshot_key = 0;
};

struct SessionWindowFrame {
  std::int32_t pid = 0;
  std::uint64_t window_id = 0;
  std::uint64_t frame_id = 0;
  double pixel_scale = 1;
  std::uint32_t snapshot_key = 0;
};

// A frame, or the screenshot_context_missing refusal.
using PixelFrameResolution = std::variant<WindowPixelFrame, ToolResult>;

// A call's element, resolved from its element_token.
struct ResolvedElement {
  CachedElement element;
  std::uint64_t window_id = 0;
  std::uint64_t row = 0;
};
// No element target (monostate), the element, or a refusal.
using ElementTargetResolution = std::variant<std::monostate, ResolvedElement, ToolResult>;

using OwnerLabel = std::optional<std::string>;

class SnapshotStore : public SnapshotLookup {
 public:
  // `registry` answers whether an owner's session has ended (null: the
  // process registry).
  explicit SnapshotStore(std::string registry_key = "legacy", std::shared_ptr<SessionRegistry> registry = nullptr);
  ~SnapshotStore() override;
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  const std::string& registry_key() const { return registry_key_; }

  // Stores a read. None when the owner's session has ended (nothing stored).
  std::optional<StoredSnapshot> store_snapshot(std::int32_t pid, std::uint64_t window_id, SharedElementTable elements,
                                               const OwnerLabel& owner, const ScreenshotInput& screenshot,
                                               bool has_tree);
  // A screenshot-only read of a window whose current record has rows:
  // refreshes that record's frame in place (new frame id, kind 0, zoom
  // context cleared; key and rows kept). False when there is no such record.
  bool refresh_screenshot_frame(std::int32_t pid, std::uint64_t window_id, const OwnerLabel& owner,
                                const ScreenshotInput& screenshot);

  std::vector<WindowSnapshot> find_window_snapshot_items(std::int32_t pid, const OwnerLabel& owner);
  std::optional<WindowSnapshot> find_current_snapshot(std::int32_t pid, std::uint64_t window_id,
                                                      const OwnerLabel& owner);
  // (snapshot_id, window id) of the caller's records of the pid, oldest first.
  std::vector<std::pair<std::string, std::uint64_t>> current_snapshot_ids(std::int32_t pid, const OwnerLabel& owner);
  PixelFrameResolution resolve_window_pixel_frame(std::int32_t pid, std::optional<std::uint64_t> window_id,
                                                  const OwnerLabel& owner);
  // The caller's framed records of that window, over every pid; at most
  // `limit` of them (callers ask for two to learn whether one is unique).
  std::vector<SessionWindowFrame> find_session_window_frames(std::uint64_t window_id, const OwnerLabel& owner,
                                                             std::size_t limit = 2);

  // Any owner's record of the pid with that snapshot_id: its window.
  std::optional<std::uint64_t> snapshot_window(std::int32_t pid, std::string_view snapshot_id);
  bool window_has_tree(std::int32_t pid, std::uint64_t window_id);
  void remove_snapshot(std::int32_t pid, std::uint64_t window_id, const OwnerLabel& owner);
  void remove_session_snapshots(std::string_view label);
  // The zoom context of the caller's record of that window; without a
  // window, of its first record of the pid with a frame and a zoom context.
  std::optional<ZoomContext> lookup_window_snapshot(std::int32_t pid, std::optional<std::uint64_t> window_id,
                                                    const OwnerLabel& owner);
  // The pid of a key: current records first, then the invalidated keys,
  // newest first.
  std::optional<std::int32_t> token_owner_pid(std::uint32_t snapshot_key);
  // Writes a zoom context onto the caller's current record of the window
  // when that record still is the one `frame` was resolved from (same key,
  // window, frame id and exactly the same scale). False otherwise.
  bool record_zoom_context(std::int32_t pid, const SessionWindowFrame& frame, const OwnerLabel& owner,
                           double origin_x, double origin_y, double zoom_factor);

  // The element a call names by `element_token`, read from its arguments
  // (`element_token`, `window_id`, `_session_id`).
  ElementTargetResolution resolve_element_target(std::int32_t pid, const Json& args);

  // SnapshotLookup
  std::optional<WindowRef> element_window(std::uint32_t snapshot_key, std::uint64_t index) override;

  // Read counters and invalidated keys, for inspection.
  struct ReadCounter {
    std::uint32_t latest_key = 0;
    std::uint32_t count = 0;
  };
  std::optional<ReadCounter> read_counter(std::string_view owner_label, std::int32_t pid, std::uint64_t window_id);
  std::vector<std::pair<std::uint32_t, std::int32_t>> invalidated_keys();

  static constexpr std::size_t kMaxRecordsPerOwner = 8;
  static constexpr std::size_t kMaxInvalidatedKeys = 256;

 private:
  using CounterKey = std::tuple<std::string, std::int32_t, std::uint64_t>;

  bool owned_by(const WindowSnapshot& s, const OwnerLabel& owner) const;
  std::vector<const WindowSnapshot*> owned_records(std::int32_t pid, const OwnerLabel& owner) const;
  void push_invalidated(std::uint32_t key, std::int32_t pid);

  std::string registry_key_;
  std::shared_ptr<SessionRegistry> registry_;
  std::mutex mu_;
  std::map<std::int32_t, std::vector<WindowSnapshot>> by_pid_;
  std::map<CounterKey, ReadCounter, std::less<>> counters_;
  std::deque<std::pair<std::uint32_t, std::int32_t>> invalidated_;
};

// The process-wide index of snapshot stores by key (a call's connection
// identity, or "legacy"). Holds no store alive.
void register_snapshot_store(const std::shared_ptr<SnapshotStore>& store);
std::shared_ptr<SnapshotStore> find_snapshot_store(std::string_view key);

}  // namespace kiv::core

namespace kiv::core {

// The process an element token of a call names, for the checks that run
// before a tool: its pid, the caller's snapshots of that pid
// (`_session_id`'s, or the unowned ones), and whether the token's snapshot is
// still current (a replaced one is found through the invalidated keys).
struct ElementTokenOwner {
  std::int32_t pid = 0;
  std::vector<std::pair<std::string, std::uint64_t>> session_snapshots;
  bool live = false;
};
std::optional<ElementTokenOwner> element_token_owner(SnapshotStore& store, const Json& args);

}  // namespace kiv::core
