// The revisions of window reads and change reports between two rendered
// trees of one window: the process-wide ui_tree_revision registry, the
// process-wide store of recent rendered reads, the splitting of a rendered tree into
// rows, the choice of the baseline a `since` names, and the row comparison
// with its limits.
//
// Rules of use: one lock guards the store; it is held only to find, purge
// and record, never while rows are split or compared (the baseline is
// copied out first). Nothing here fails a read: when no report can be made
// the answer is a status word, and the caller returns the full tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/core/pipeline/runtime_services.hpp"

namespace kiv::core {

// The query, node budget and depth cap a window was read with; two reads
// of one shape are comparable (absent equals only absent).
struct ReadShape {
  std::optional<std::uint64_t> max_depth;
  std::optional<std::string> query;
  std::uint64_t max_elements = 0;
  bool operator==(const ReadShape&) const = default;
};

// SipHash-1-3 with both keys 0 of `text` followed by one 0xFF byte: the
// fingerprint of a rendered tree.
std::uint64_t ui_tree_hash(std::string_view text);

// Each window's ui_tree_revision: it changes only when a repeat read of the
// same shape returns a different tree. Revisions are wall-clock
// microseconds forced to increase strictly across all windows; at most 64
// windows are kept (the least recently read goes first), each with its last
// 4 read shapes and 8 snapshot ids. Every read is also written to the
// revision store the action pre-check reads.
class UiTreeRevisionRegistry {
 public:
  explicit UiTreeRevisionRegistry(std::shared_ptr<RevisionStore> published = {});
  // The window's revision after this read.
  std::uint64_t record(WindowRef window, const ReadShape& shape, std::uint64_t tree_hash,
                       const std::optional<std::string>& snapshot_id);
  std::optional<std::uint64_t> revision(WindowRef window);
  std::optional<WindowRef> window_of_snapshot(std::string_view snapshot_id);

 private:
  struct Shape {
    ReadShape shape;
    std::uint64_t tree_hash = 0;
  };
  struct Entry {
    std::vector<Shape> shapes;
    std::vector<std::string> snapshot_ids;
    std::uint64_t revision = 0;
    std::uint64_t last_used = 0;
  };
  std::uint64_t next_revision();
  std::shared_ptr<RevisionStore> published_;
  std::mutex mu_;
  std::map<WindowRef, Entry> windows_;
  std::uint64_t last_revision_ = 0;
  std::uint64_t use_counter_ = 0;
};

// The process's revision store (every assembled core's pre-check reads it)
// and the registry that writes it.
std::shared_ptr<RevisionStore> process_revision_store();
UiTreeRevisionRegistry& process_ui_tree_revisions();

// What a read was: its window and its shape.
struct RenderedTreeRead {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  ReadShape shape;
};

struct RenderedTreeRecord {
  RenderedTreeRead read;
  std::string snapshot_id;
  std::string tree;
  std::chrono::steady_clock::time_point taken_at;
};

// At most 32 records, 8 per window; a record older than 900 s is stale.
class RenderedTreeStore {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit RenderedTreeStore(Now now = {});

  // The newest fresh record of the read's window and shape other than
  // `current_snapshot`.
  std::optional<RenderedTreeRecord> find_latest_baseline(const RenderedTreeRead& read,
                                                         const std::optional<std::string>& current_snapshot);
  // The record of that snapshot id, after every stale record is dropped.
  std::optional<RenderedTreeRecord> find(std::string_view snapshot_id);
  void record(const RenderedTreeRead& read, const std::string& snapshot_id, const std::string& tree);
  std::size_t size();

 private:
  std::chrono::steady_clock::time_point now() const;
  bool stale(const RenderedTreeRecord& r, std::chrono::steady_clock::time_point now) const;
  Now now_;
  std::mutex mu_;
  std::deque<RenderedTreeRecord> records_;  // oldest first
};

RenderedTreeStore& process_rendered_tree_store();

struct TreeRow {
  bool has_index = false;
  std::uint64_t index = 0;
  std::string body;
  std::string key;
  std::string row_text;
  std::uint64_t indent = 0;
};
std::vector<TreeRow> split_tree_rows(std::string_view text);
// The largest element index among the rows, when any row carries one.
std::optional<std::uint64_t> highest_row_index(const std::vector<TreeRow>& rows);

enum class SinceStatus : std::uint8_t {
  no_snapshot,
  no_baseline,
  unknown_snapshot,
  other_window,
  view_changed,
  diff_too_large,
  too_much_changed,
};
std::string_view since_status_word(SinceStatus status);
std::string_view since_status_reason(SinceStatus status);

struct TreeChangeReport {
  std::string text;
  std::uint64_t added = 0, changed = 0, removed = 0;
  // Element indices of the added and changed rows.
  std::vector<std::uint64_t> indices;
  // "\nthis read stops at row [N]: ..." for a truncated read.
  std::optional<std::string> stop_note;
  // What the focused-element source said, in a report of no change.
  std::optional<std::string> focused_element;
};

// Describes the window's focused element, when the caller can say.
using FocusedElementSource = std::function<std::optional<std::string>()>;

struct SinceOutcome {
  // The baseline id when one was found or given, else the since text.
  std::string label;
  std::variant<SinceStatus, TreeChangeReport> result;
};

// The change report of the current read against the baseline `since`
// names ("latest": the newest earlier read of the same window and shape).
// A report of no change names the focused element when `focused` gives a
// text (it is asked only then).
SinceOutcome since_change_report(RenderedTreeStore& store, const std::string& since,
                                 const std::optional<std::string>& current_snapshot, const RenderedTreeRead& read,
                                 const std::string& tree, bool truncated, const FocusedElementSource& focused = {});

}  // namespace kiv::core
