#include "walk/snapshot_entry.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include "atspi/native/connection.hpp"
#include "proc/text.hpp"
#include "walk/element_query.hpp"

namespace kiv::platform::walk {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPause = std::chrono::milliseconds(150);
constexpr int kAttempts = 4;

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

bool environment_disables_bridge(const std::string& block) {
  std::size_t start = 0;
  while (start <= block.size()) {
    auto nul = block.find('\0', start);
    std::string_view entry(block.data() + start, (nul == std::string::npos ? block.size() : nul) - start);
    if (entry == "NO_AT_BRIDGE=1") return true;
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return false;
}

std::optional<std::string> check_at_bridge_disabled(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!environment_disables_bridge(block)) return std::nullopt;
  return std::string(
      "atspi_bridge_disabled: the target runs with NO_AT_BRIDGE=1, which keeps GTK3 and other ATK apps off the "
      "accessibility bus. Start it with launch_app, or with that variable unset, to get its tree.");
}

AttemptOutcome walk_tree_once(const SnapshotRequest& r, Clock::duration remaining) {
  WalkRequest w;
  w.pid = r.pid;
  w.window_id = r.window_id;
  w.max_elements = r.max_elements;
  w.max_depth = r.max_depth;
  if (r.query && !proc::is_blank(*r.query)) w.query = query_alternatives(*r.query);
  w.limit = remaining;
  w.read_ahead = r.read_ahead;
  return atspi::atspi_block_on([&] { return walk_tree(w); });
}

WindowSnapshot walk_tree_with_retry(const SnapshotRequest& r) {
  const auto start = Clock::now();
  std::optional<WalkOutput> kept;
  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto elapsed = Clock::now() - start;
    if (elapsed >= r.timeout) break;
    auto outcome = walk_tree_once(r, r.timeout - elapsed);
    bool stop = false;
    if (auto* e = std::get_if<Error>(&outcome)) {
      last_error = e->display();
    } else if (auto* out = std::get_if<WalkOutput>(&outcome)) {
      bool has_text = !out->text.empty();
      std::size_t rows = out->elements.size();
      bool truncated = out->truncation.has_value();
      if (attempt == kAttempts - 1) {
        if (has_text) return apply_element_query(std::move(*out), r.query, r.max_elements);
        if (truncated) kept = std::move(*out);
        stop = true;
      } else {
        auto left = r.timeout - (Clock::now() - start);
        bool near = left <= kPause;
        if (!has_text) {
          if (truncated) kept = std::move(*out);
          stop = truncated;
        } else if (rows > 1 || near || truncated) {
          return apply_element_query(std::move(*out), r.query, r.max_elements);
        } else {
          kept = std::move(*out);
        }
      }
    }
    if (stop) break;
    if (attempt < kAttempts - 1) std::this_thread::sleep_for(kPause);
  }
  if (kept && (!kept->text.empty() || kept->truncation)) {
    auto s = apply_element_query(std::move(*kept), r.query, r.max_elements);
    if (!s.elements.empty()) return s;
    auto f = window_row_snapshot(r.window_id, r.query);
    f.truncated = true;
    f.truncation_reason = s.truncation_reason;
    f.walk_elapsed_ms = millis_since(start);
    f.error = s.truncation_reason == std::optional<std::string>("app_unresponsive") ? kAppUnresponsiveError
                                                                                     : kWalkTimedOutError;
    return f;
  }
  auto f = window_row_snapshot(r.window_id, r.query);
  f.walk_elapsed_ms = millis_since(start);
  if (last_error) f.error = "atspi_walk_failed: " + *last_error;
  else f.error = check_at_bridge_disabled(r.pid);
  return f;
}

}  // namespace kiv::platform::walk

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::walk {

std::optional<std::string> app_state_json(const WindowSnapshot& s, std::uint32_t pid, std::uint64_t window,
                                          std::uint64_t timeout_ms) {
  if (s.elements.empty() || proc::is_blank(s.tree_markdown)) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& e : s.elements) count += e.row ? 1 : 0;
  nlohmann::ordered_json j;
  j["pid"] = pid;
  j["window_id"] = window;
  j["element_count"] = count;
  j["tree_markdown"] = s.tree_markdown;
  j["truncated"] = s.truncated;
  j["nodes_visited"] = s.nodes_visited;
  j["nodes_pending"] = s.nodes_pending;
  j["walk_elapsed_ms"] = s.walk_elapsed_ms;
  j["timeout_ms"] = timeout_ms;
  if (s.truncation_reason) j["truncation_reason"] = *s.truncation_reason;
  try {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<session::SessionWindow> pick_session_window(const std::vector<session::SessionWindow>& windows,
                                                          bool specific, std::uint64_t window,
                                                          const session::WaylandSession& session,
                                                          bool niri_active) {
  auto named = [&]() -> std::optional<session::SessionWindow> {
    for (const auto& w : windows)
      if (w.window_id == window) return w;
    return std::nullopt;
  };
  if (session.native() && (session.compositor == session::Compositor::hyprland || niri_active)) {
    if (specific) return named();
    if (windows.size() == 1) return windows.front();
    return std::nullopt;
  }
  if (session.native()) {
    // These listings may name windows by other ids than the caller's; a
    // listed match still beats the first window.
    if (specific)
      if (auto w = named()) return w;
    if (windows.empty()) return std::nullopt;
    return windows.front();
  }
  if (specific) return named();
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

std::optional<session::SessionWindow> resolve_session_window(std::uint32_t pid, bool specific, std::uint64_t window) {
  const auto session = session::cached_wayland_session();
  const bool niri = session.native() && compositor::wayland_native_input_active();
  return pick_session_window(tools::list_session_windows(pid), specific, window, session, niri);
}

std::optional<std::string> app_state_snapshot_json(std::optional<std::uint64_t> window,
                                                   std::optional<std::uint64_t> pid, std::uint64_t timeout_ms) {
  if (!pid || *pid > 0xFFFFFFFFull) return std::nullopt;
  const auto p = static_cast<std::uint32_t>(*pid);
  const char* inject = std::getenv("KIV_INJECT_SOCKET");
  const bool own_compositor = inject != nullptr && *inject != '\0' && proc::valid_utf8(inject);
  std::uint64_t w = 0;
  if (own_compositor && window) {
    // The driver's compositor names its windows itself.
    w = *window;
  } else {
    auto record = resolve_session_window(p, window.has_value(), window.value_or(0));
    if (!record) return std::nullopt;
    w = record->window_id;
  }
  SnapshotRequest r;
  r.pid = p;
  r.window_id = w;
  r.timeout = std::chrono::milliseconds(timeout_ms);
  auto run = [&]() -> std::optional<std::string> {
    if (!own_compositor) return app_state_json(walk_tree_with_retry(r), p, w, timeout_ms);
    // One attempt: the compositor's clients answer at once or not at all.
    auto once = walk_tree_once(r, r.timeout);
    if (auto* out = std::get_if<WalkOutput>(&once); out && !out->text.empty())
      return app_state_json(apply_element_query(std::move(*out), std::nullopt, std::nullopt), p, w, timeout_ms);
    return app_state_json(window_row_snapshot(w, std::nullopt), p, w, timeout_ms);
  };
  if (atspi::on_runtime_thread()) {
    std::optional<std::string> out;
    std::thread([&] { out = run(); }).join();
    return out;
  }
  return run();
}

}  // namespace kiv::platform::walk
