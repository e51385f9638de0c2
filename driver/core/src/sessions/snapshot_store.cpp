#include "kiv/core/sessions/snapshot_store.hpp"

#include <atomic>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

std::atomic<std::uint32_t> g_next_snapshot_key{1};
std::atomic<std::uint64_t> g_next_frame_id{1};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned decimal over the whole text: one optional leading '+', digits
// only, at most 2^64 - 1.
std::optional<std::uint64_t> read_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

OwnerLabel session_label_of(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("_session_id");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolResult simple_refusal(std::string_view code, const std::string& message) { return refused_result(code, message); }

struct StoreIndex {
  std::mutex mu;
  std::map<std::string, std::pair<std::weak_ptr<SnapshotStore>, const SnapshotStore*>, std::less<>> stores;
};
StoreIndex& store_index() {
  static StoreIndex index;
  return index;
}

}  // namespace

// ---- Element tokens ----

std::string element_token_text(std::uint32_t snapshot_key, std::uint64_t row) {
  return snapshot_id_text(snapshot_key) + ":" + std::to_string(row);
}

std::optional<ElementToken> read_element_token(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, colon);
  if (head.size() != 9 || head[0] != 's') return std::nullopt;
  std::string_view digits = head.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t key = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    key = (key << 4) | static_cast<std::uint32_t>(d);
  }
  auto row = read_decimal_u64(text.substr(colon + 1));
  if (!row) return std::nullopt;
  return ElementToken{key, *row};
}

// ---- Store ----

SnapshotStore::SnapshotStore(std::string registry_key, std::shared_ptr<SessionRegistry> registry)
    : registry_key_(std::move(registry_key)), registry_(registry ? std::move(registry) : process_session_registry()) {}

SnapshotStore::~SnapshotStore() {
  auto& index = store_index();
  std::lock_guard lock(index.mu);
  auto it = index.stores.find(registry_key_);
  if (it != index.stores.end() && it->second.second == this) index.stores.erase(it);
}

bool SnapshotStore::owned_by(const WindowSnapshot& s, const OwnerLabel& owner) const { return s.owner == owner; }

std::vector<const WindowSnapshot*> SnapshotStore::owned_records(std::int32_t pid, const OwnerLabel& owner) const {
  std::vector<const WindowSnapshot*> out;
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return out;
  for (const auto& s : it->second)
    if (owned_by(s, owner)) out.push_back(&s);
  return out;
}

void SnapshotStore::push_invalidated(std::uint32_t key, std::int32_t pid) {
  if (invalidated_.size() >= kMaxInvalidatedKeys) invalidated_.pop_front();
  invalidated_.emplace_back(key, pid);
}

std::optional<StoredSnapshot> SnapshotStore::store_snapshot(std::int32_t pid, std::uint64_t window_id,
                                                            SharedElementTable elements, const OwnerLabel& owner,
                                                            const ScreenshotInput& screenshot, bool has_tree) {
  std::lock_guard lock(mu_);
  if (owner && registry_->session_label_state(*owner) == SessionLabelState::ended) return std::nullopt;

  auto& list = by_pid_[pid];
  std::optional<WindowSnapshot> replaced;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (owned_by(*it, owner) && it->window_id == window_id) {
      replaced = std::move(*it);
      list.erase(it);
      break;
    }
  }

  std::optional<ScreenshotFrame> frame;
  if (screenshot.captured) {
    frame = ScreenshotFrame{screenshot.kind.value_or(0), screenshot.width, screenshot.height,
                            g_next_frame_id.fetch_add(1), screenshot.pixel_scale};
  } else if (replaced && screenshot.kind == std::uint8_t{1} && replaced->frame && replaced->frame->kind == 1 &&
             std::fabs(replaced->frame->width - screenshot.width) < 0.5 &&
             std::fabs(replaced->frame->height - screenshot.height) < 0.5) {
    frame = replaced->frame;
  }

  std::optional<std::uint32_t> evicted;
  std::size_t owned = 0;
  for (const auto& s : list)
    if (owned_by(s, owner)) ++owned;
  if (owned >= kMaxRecordsPerOwner) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (owned_by(*it, owner)) {
        evicted = it->key;
        list.erase(it);
        break;
      }
    }
  }

  WindowSnapshot record;
  record.key = g_next_snapshot_key.fetch_add(1);
  record.pid = pid;
  record.window_id = window_id;
  record.owner = owner;
  record.elements = elements ? std::move(elements) : std::make_shared<const ElementTable>();
  record.has_tree = has_tree;
  record.frame = frame;
  list.push_back(std::move(record));
  std::uint32_t key = list.back().key;

  StoredSnapshot out{key, {}};
  if (replaced) {
    push_invalidated(replaced->key, pid);
    out.invalidated.push_back(replaced->key);
  }
  if (evicted) {
    push_invalidated(*evicted, pid);
    out.invalidated.push_back(*evicted);
  }
  if (has_tree) {
    auto& counter = counters_[CounterKey{owner.value_or(std::string()), pid, window_id}];
    counter.latest_key = key;
    if (counter.count < UINT32_MAX) ++counter.count;
  }
  return out;
}

bool SnapshotStore::refresh_screenshot_frame(std::int32_t pid, std::uint64_t window_id, const OwnerLabel& owner,
                                             const ScreenshotInput& screenshot) {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return false;
  for (auto& s : it->second) {
    if (!owned_by(s, owner) || s.window_id != window_id) continue;
    if (!s.has_tree || s.row_count() == 0) return false;
    s.frame = ScreenshotFrame{0, screenshot.width, screenshot.height, g_next_frame_id.fetch_add(1),
                              screenshot.pixel_scale};
    s.zoom.reset();
    return true;
  }
  return false;
}

std::vector<WindowSnapshot> SnapshotStore::find_window_snapshot_items(std::int32_t pid, const OwnerLabel& owner) {
  std::lock_guard lock(mu_);
  std::vector<WindowSnapshot> out;
  for (const auto* s : owned_records(pid, owner)) out.push_back(*s);
  return out;
}

std::optional<WindowSnapshot> SnapshotStore::find_current_snapshot(std::int32_t pid, std::uint64_t window_id,
                                                                   const OwnerLabel& owner) {
  std::lock_guard lock(mu_);
  for (const auto* s : owned_records(pid, owner))
    if (s->window_id == window_id) return *s;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::uint64_t>> SnapshotStore::current_snapshot_ids(std::int32_t pid,
                                                                                       const OwnerLabel& owner) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto* s : owned_records(pid, owner)) out.emplace_back(s->snapshot_id(), s->window_id);
  return out;
}

PixelFrameResolution SnapshotStore::resolve_window_pixel_frame(std::int32_t pid,
                                                               std::optional<std::uint64_t> window_id,
                                                               const OwnerLabel& owner) {
  std::lock_guard lock(mu_);
  auto mine = owned_records(pid, owner);
  if (window_id) {
    for (const auto* s : mine) {
      if (s->window_id != *window_id) continue;
      if (s->frame) return WindowPixelFrame{s->window_id, s->frame->frame_id, s->frame->pixel_scale, s->key};
      return window_pixels_unresolved_hint(pid, window_id, PixelsUnresolvedReason::no_screenshot);
    }
    bool other_has_frame = false;
    if (auto it = by_pid_.find(pid); it != by_pid_.end())
      for (const auto& s : it->second)
        if (s.window_id == *window_id && !owned_by(s, owner) && s.frame) other_has_frame = true;
    return window_pixels_unresolved_hint(
        pid, window_id,
        other_has_frame ? PixelsUnresolvedReason::other_session : PixelsUnresolvedReason::window_never_read);
  }
  if (mine.empty()) return window_pixels_unresolved_hint(pid, std::nullopt, PixelsUnresolvedReason::window_never_read);
  const WindowSnapshot* first = mine.front();
  bool usable = first->frame.has_value();
  for (std::size_t i = 1; usable && i < mine.size(); ++i)
    usable = mine[i]->frame && std::fabs(mine[i]->frame->pixel_scale - first->frame->pixel_scale) < 1e-9;
  if (usable)
    return WindowPixelFrame{first->window_id, first->frame->frame_id, first->frame->pixel_scale, first->key};
  return window_pixels_unresolved_hint(
      pid, std::nullopt,
      mine.size() == 1 ? PixelsUnresolvedReason::no_screenshot : PixelsUnresolvedReason::ambiguous_window);
}

std::vector<SessionWindowFrame> SnapshotStore::find_session_window_frames(std::uint64_t window_id,
                                                                          const OwnerLabel& owner, std::size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<SessionWindowFrame> out;
  for (const auto& [pid, list] : by_pid_) {
    for (const auto& s : list) {
      if (out.size() >= limit) return out;
      if (owned_by(s, owner) && s.window_id == window_id && s.frame)
        out.push_back({pid, s.window_id, s.frame->frame_id, s.frame->pixel_scale, s.key});
    }
  }
  return out;
}

std::optional<std::uint64_t> SnapshotStore::snapshot_window(std::int32_t pid, std::string_view snapshot_id) {
  if (snapshot_id.size() != 9 || snapshot_id[0] != 's') return std::nullopt;
  std::uint32_t key = 0;
  // A plus sign before seven digits reads as the same number.
  const auto digits = snapshot_id[1] == '+' ? snapshot_id.substr(2) : snapshot_id.substr(1);
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    key = (key << 4) | static_cast<std::uint32_t>(d);
  }
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return std::nullopt;
  for (const auto& s : it->second)
    if (s.key == key) return s.window_id;
  return std::nullopt;
}

bool SnapshotStore::window_has_tree(std::int32_t pid, std::uint64_t window_id) {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return false;
  for (const auto& s : it->second)
    if (s.window_id == window_id && s.has_tree) return true;
  return false;
}

void SnapshotStore::remove_snapshot(std::int32_t pid, std::uint64_t window_id, const OwnerLabel& owner) {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return;
  auto& list = it->second;
  for (auto s = list.begin(); s != list.end(); ++s) {
    if (owned_by(*s, owner) && s->window_id == window_id) {
      push_invalidated(s->key, pid);
      list.erase(s);
      break;
    }
  }
  if (list.empty()) by_pid_.erase(it);
}

void SnapshotStore::remove_session_snapshots(std::string_view label) {
  std::lock_guard lock(mu_);
  for (auto it = by_pid_.begin(); it != by_pid_.end();) {
    auto& list = it->second;
    std::vector<WindowSnapshot> kept;
    for (auto& s : list) {
      if (s.owner && *s.owner == label) push_invalidated(s.key, it->first);
      else kept.push_back(std::move(s));
    }
    list = std::move(kept);
    it = list.empty() ? by_pid_.erase(it) : std::next(it);
  }
}

std::optional<ZoomContext> SnapshotStore::lookup_window_snapshot(std::int32_t pid,
                                                                 std::optional<std::uint64_t> window_id,
                                                                 const OwnerLabel& owner) {
  std::lock_guard lock(mu_);
  for (const auto* s : owned_records(pid, owner)) {
    if (window_id) {
      if (s->window_id == *window_id) return s->zoom;
    } else if (s->frame && s->zoom) {
      return s->zoom;
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> SnapshotStore::token_owner_pid(std::uint32_t snapshot_key) {
  std::lock_guard lock(mu_);
  for (const auto& [pid, list] : by_pid_)
    for (const auto& s : list)
      if (s.key == snapshot_key) return pid;
  for (auto it = invalidated_.rbegin(); it != invalidated_.rend(); ++it)
    if (it->first == snapshot_key) return it->second;
  return std::nullopt;
}

bool SnapshotStore::record_zoom_context(std::int32_t pid, const SessionWindowFrame& frame, const OwnerLabel& owner,
                                        double origin_x, double origin_y, double zoom_factor) {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return false;
  for (auto& s : it->second) {
    if (!owned_by(s, owner) || s.window_id != frame.window_id) continue;
    if (!s.frame || s.key != frame.snapshot_key || s.frame->frame_id != frame.frame_id ||
        s.frame->pixel_scale != frame.pixel_scale)
      return false;
    s.zoom = ZoomContext{frame.window_id, frame.frame_id, frame.pixel_scale, frame.snapshot_key,
                         origin_x,        origin_y,       zoom_factor};
    return true;
  }
  return false;
}

std::optional<WindowRef> SnapshotStore::element_window(std::uint32_t snapshot_key, std::uint64_t index) {
  std::lock_guard lock(mu_);
  for (const auto& [pid, list] : by_pid_)
    for (const auto& s : list)
      if (s.key == snapshot_key) {
        if (s.elements && s.elements->count(index)) return WindowRef{pid, s.window_id};
        return std::nullopt;
      }
  return std::nullopt;
}

std::optional<SnapshotStore::ReadCounter> SnapshotStore::read_counter(std::string_view owner_label, std::int32_t pid,
                                                                      std::uint64_t window_id) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(CounterKey{std::string(owner_label), pid, window_id});
  if (it == counters_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::uint32_t, std::int32_t>> SnapshotStore::invalidated_keys() {
  std::lock_guard lock(mu_);
  return {invalidated_.begin(), invalidated_.end()};
}

// ---- Element target resolution ----

namespace {

constexpr std::string_view kStaleToken = "element_token is stale; call get_window_state again to refresh";
constexpr std::string_view kUnnamedSentence =
    "Snapshots belong to the session that read them, and an unnamed one-shot CLI call's session ends with that "
    "call, so pass the same \"session\" label to get_window_state and to this call.";

ToolResult bare_row_refusal(const std::string& message, std::string_view reason, std::int32_t pid,
                            std::optional<std::uint64_t> window_id, std::optional<std::string> current_snapshot) {
  ToolResult r = refused_result("invalid_element_token", message);
  Json s = r.structured_json() ? *r.structured_json() : Json::object();
  s["code"] = "invalid_element_token";
  s["reason"] = reason;
  s["pid"] = pid;
  s["window_id"] = window_id ? Json(*window_id) : Json(nullptr);
  if (current_snapshot) s["current_snapshot"] = *current_snapshot;
  r.set_structured(std::move(s));
  return r;
}

}  // namespace

ElementTargetResolution SnapshotStore::resolve_element_target(std::int32_t pid, const Json& args) {
  if (!args.is_object()) return std::monostate{};
  auto token_it = args.find("element_token");
  if (token_it == args.end() || !token_it->is_string()) return std::monostate{};
  const std::string raw = token_it->get<std::string>();
  std::optional<std::uint64_t> window_arg;
  if (auto w = args.find("window_id"); w != args.end() && w->is_number_unsigned()) window_arg = w->get<std::uint64_t>();
  else if (w != args.end() && w->is_number_integer() && w->get<std::int64_t>() >= 0)
    window_arg = static_cast<std::uint64_t>(w->get<std::int64_t>());
  const OwnerLabel owner = session_label_of(args);

  std::lock_guard lock(mu_);
  auto candidates = owned_records(pid, owner);
  if (candidates.empty()) {
    if (auto it = by_pid_.find(pid); it != by_pid_.end())
      for (const auto& s : it->second) candidates.push_back(&s);
  }

  const WindowSnapshot* read = nullptr;
  std::uint64_t row = 0;

  if (auto token = read_element_token(raw)) {
    if (auto it = by_pid_.find(pid); it != by_pid_.end())
      for (const auto& s : it->second)
        if (s.key == token->snapshot_key) read = &s;
    if (!read) {
      Json current = Json::array();
      std::string items;
      for (const auto* s : owned_records(pid, owner)) {
        Json item = Json::object();
        item["snapshot_id"] = s->snapshot_id();
        item["window_id"] = s->window_id;
        current.push_back(std::move(item));
        if (!items.empty()) items += ", ";
        items += s->snapshot_id() + " (window " + std::to_string(s->window_id) + ")";
      }
      std::string message =
          current.empty()
              ? std::string(kStaleToken) + "; pid " + std::to_string(pid) + " has no current snapshot in this session. " +
                    std::string(kUnnamedSentence)
              : std::string(kStaleToken) + "; current snapshots for pid " + std::to_string(pid) + ": " + items;
      ToolResult r = refused_result("stale_element_token", message);
      Json s = r.structured_json() ? *r.structured_json() : Json::object();
      s["current_snapshots"] = std::move(current);
      r.set_structured(std::move(s));
      return r;
    }
    row = token->index;
  } else {
    auto bare = read_decimal_u64(text::trim(raw));
    if (!bare) {
      std::string example_id = candidates.empty() ? std::string("s0000002a") : candidates.back()->snapshot_id();
      std::string example = example_id + ":11";
      return simple_refusal("invalid_element_token",
                            "element_token \"" + raw + "\" has invalid format: use <snapshot_id>:<row>, e.g. \"" +
                                example + "\" for row [11] of the read whose snapshot_id is " + example_id + ".");
    }
    row = *bare;
    const std::string row_text = std::to_string(row);
    const std::string caller_label = owner.value_or(std::string());

    enum class Outcome { accepted, stale, unattributed, ambiguous, none };
    Outcome outcome = Outcome::none;
    const WindowSnapshot* concerned = nullptr;
    auto test = [&](const WindowSnapshot* s) {
      concerned = s;
      auto c = counters_.find(CounterKey{caller_label, pid, s->window_id});
      if (c == counters_.end()) return Outcome::unattributed;
      if (c->second.count == 1 && c->second.latest_key == s->key) return Outcome::accepted;
      return Outcome::stale;
    };
    auto mine = owned_records(pid, owner);
    if (window_arg) {
      const WindowSnapshot* own = nullptr;
      for (const auto* s : mine)
        if (s->window_id == *window_arg) {
          own = s;
          break;
        }
      if (own) {
        outcome = test(own);
      } else {
        if (auto it = by_pid_.find(pid); it != by_pid_.end())
          for (const auto& s : it->second)
            if (s.window_id == *window_arg) {
              concerned = &s;
              break;
            }
        outcome = concerned ? Outcome::unattributed : Outcome::none;
      }
    } else if (mine.size() == 1) {
      outcome = test(mine.front());
    } else if (mine.size() > 1) {
      outcome = Outcome::ambiguous;
    } else {
      std::vector<const WindowSnapshot*> all;
      if (auto it = by_pid_.find(pid); it != by_pid_.end())
        for (const auto& s : it->second) all.push_back(&s);
      if (all.size() == 1) {
        concerned = all.front();
        outcome = Outcome::unattributed;
      } else {
        outcome = all.empty() ? Outcome::none : Outcome::ambiguous;
      }
    }

    switch (outcome) {
      case Outcome::accepted:
        read = concerned;
        break;
      case Outcome::stale: {
        std::string tok = element_token_text(concerned->key, row);
        return bare_row_refusal(
            "element_token \"" + row_text +
                "\" is a bare row number, and it no longer names the read it was printed in: window " +
                std::to_string(concerned->window_id) +
                " has been read again since, and rows belong to the read that printed them. Acting on it would mean "
                "acting on whatever element now sits at row [" +
                row_text + "], which may not be the element you selected. Pass the full token from the read you mean (\"" +
                tok + "\" is row [" + row_text +
                "] of the current snapshot), or re-read and use a row the new tree prints.",
            "stale_bare_row", pid, concerned->window_id, concerned->snapshot_id());
      }
      case Outcome::unattributed: {
        std::string tok = element_token_text(concerned->key, row);
        return bare_row_refusal("element_token \"" + row_text +
                                    "\" is a bare row number, and this session has not read window " +
                                    std::to_string(concerned->window_id) +
                                    ": a row number names a row of a read you made, and there is none behind it. "
                                    "Pass the full token from the read you mean (\"" +
                                    tok + "\" is row [" + row_text +
                                    "] of the current snapshot), or call get_window_state and use a row it prints.",
                                "unattributed_bare_row", pid, concerned->window_id, concerned->snapshot_id());
      }
      case Outcome::ambiguous: {
        std::string list;
        for (const auto* c : candidates) {
          if (!list.empty()) list += ", ";
          list += "\"" + element_token_text(c->key, row) + "\" (window " + std::to_string(c->window_id) + ")";
        }
        return bare_row_refusal("element_token \"" + row_text + "\" is a row number, not a token. Pass the full token, "
                                    "<snapshot_id>:" + row_text + ": " + list + "; or add window_id.",
                                "ambiguous_window", pid, std::nullopt, std::nullopt);
      }
      case Outcome::none:
        return bare_row_refusal("element_token \"" + row_text + "\" is a row number, and pid " + std::to_string(pid) +
                                    " has no current snapshot. Call get_window_state, then pass \"<snapshot_id>:" +
                                    row_text + "\".",
                                "no_current_snapshot", pid, std::nullopt, std::nullopt);
    }
  }

  if (window_arg && *window_arg != read->window_id)
    return simple_refusal("conflicting_element_target", "element_token conflicts with window_id");
  if (read->elements) {
    if (auto e = read->elements->find(row); e != read->elements->end())
      return ResolvedElement{e->second, read->window_id, row};
  }
  const std::size_t n = read->row_count();
  const std::string id = read->snapshot_id();
  const std::string rows = n == 0 ? std::string("no rows") : "rows [0] to [" + std::to_string(n - 1) + "] only";
  const std::string r = std::to_string(row);
  return simple_refusal(
      "invalid_element_token",
      "element_token " + id + ":" + r + " is out of range: snapshot " + id + " has " + rows + " (" + std::to_string(n) +
          " element(s)). Row numbers belong to one read: a read with a smaller max_elements, max_depth or another "
          "query can stop before row [" +
          r + "]. Use a row printed in " + id + ", or re-read with a larger max_elements (or a query that matches the "
          "target) and use that read's rows.");
}

// ---- Store index ----

void register_snapshot_store(const std::shared_ptr<SnapshotStore>& store) {
  auto& index = store_index();
  std::lock_guard lock(index.mu);
  for (auto it = index.stores.begin(); it != index.stores.end();)
    it = it->second.first.expired() ? index.stores.erase(it) : std::next(it);
  index.stores[store->registry_key()] = {store, store.get()};
}

std::shared_ptr<SnapshotStore> find_snapshot_store(std::string_view key) {
  auto& index = store_index();
  std::lock_guard lock(index.mu);
  auto it = index.stores.find(key);
  return it == index.stores.end() ? nullptr : it->second.first.lock();
}

}  // namespace kiv::core
