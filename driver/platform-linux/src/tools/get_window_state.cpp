// get_window_state: reads one window of a process for the agent: its
// accessibility tree with element tokens, a screenshot, its metadata and the
// dialogs and popups over it. The arguments are read and the window proven
// here; the blocking observation is window_state_observe.cpp's.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"
#include "tools/get_window_state.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/window_state.hpp"
#include "walk/snapshot_cache.hpp"
#include "walk/snapshot_entry.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

constexpr const char* kNote =
    "Prefer `elements` \xE2\x80\x94 `tree_markdown` will continue to work but new fields will only be added to the "
    "structured side. Use `max_elements` / `max_depth` to bound the AT-SPI walk on apps with very large trees.";
constexpr const char* kTreeEmpty =
    "atspi_tree_empty: the AT-SPI walk returned no actionable elements. Common causes: the a11y bridge is off (enable "
    "`gsettings set org.gnome.desktop.interface toolkit-accessibility true`), the daemon is not on the desktop session "
    "bus (DBUS_SESSION_BUS_ADDRESS unreachable \xE2\x80\x94 run `kiv-driver doctor`), or the window is a non-AX "
    "surface (canvas/WebGL/custom-drawn). Do not treat element data as authoritative \xE2\x80\x94 verify via the "
    "screenshot, and re-snapshot after enabling a11y or if the app just launched.";

std::string stale_message(std::uint32_t pid, std::uint64_t window) {
  return "Window target pid " + std::to_string(pid) + ", window_id " + std::to_string(window) +
         " is stale or no longer running; refresh list_windows.";
}

ToolResult refusal_with_code(const contract::WindowStateRefusal& r) {
  auto out = core::error_result_from_string(r.message);
  if (!r.code.empty()) out.set_structured(Json{{"code", r.code}});
  return out;
}

std::string candidate_entries(const std::vector<WindowCandidate>& candidates) {
  std::string out;
  for (const auto& c : candidates) {
    if (!out.empty()) out += "; ";
    out += "window_id=" + std::to_string(c.window_id) + " \"" + c.title + "\"";
    if (c.app_name) out += " app=" + *c.app_name;
    if (c.transient_for) out += " transient_for=" + std::to_string(*c.transient_for);
    out += c.is_on_screen ? " on_screen" : " off_screen";
  }
  return out;
}

std::optional<bool> bool_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// What the call learned before the observation, for the assembly.
struct CallFacts {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  bool display_only = false;
  bool observation_only = false;
  std::optional<std::string> query;
  std::optional<std::string> session_id;
  std::uint64_t max_elements = 0;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t timeout_ms = 0;
  contract::WindowStateViewOptions view;
  std::optional<x11::PopupWindow> popup;
  std::optional<SessionWindow> record;
};

// Liveness, the popup facts, the window record and the proof of ownership.
struct Proof {
  bool proven = false;
  std::optional<x11::PopupWindow> popup;
  std::optional<SessionWindow> record;
};

Proof prove_window(std::uint32_t pid, std::uint64_t window) {
  Proof p;
  if (!read_proc_status(pid)) return p;
  const bool native = session::cached_wayland_session().native();
  if (!native) p.popup = read_x11_window_facts(window);
  std::optional<SessionWindow> listed;
  for (auto& w : list_session_windows(pid))
    if (w.window_id == window) {
      listed = std::move(w);
      break;
    }
  p.record = resolve_window_record(std::move(listed), p.popup);
  if (native) {
    p.proven = p.record && p.record->pid && *p.record->pid == pid;
    return p;
  }
  if (auto owner = x11::x11_window_pid(window); owner && *owner == pid) {
    p.proven = true;
  } else if (!owner && p.popup && (!p.popup->pid || *p.popup->pid == pid)) {
    p.proven = true;
  } else {
    for (const auto& w : foreign_transient_windows(pid)) p.proven |= w.window_id == window;
  }
  return p;
}

std::string no_window_message(std::uint32_t pid) {
  std::string text = "No windows found for pid " + std::to_string(pid) + ". Provide window_id.";
  if (session::cached_wayland_session().native())
    if (auto note = walk::check_at_bridge_disabled(pid); note && list_session_windows(pid).empty())
      text += " " + *note;
  return text;
}

Json non_ax_escalation() {
  Json e = Json::object();
  if (session::cached_wayland_session().native()) {
    e["recommended"] = "foreground";
    e["reason"] =
        "non-AX surface on Wayland: a specific unfocused window can't be pixel-targeted in the background (libei "
        "injects to the compositor's focus). bring_to_front, then click by pixel off the screenshot with "
        "delivery_mode:\"foreground\".";
  } else {
    e["recommended"] = "px";
    e["reason"] =
        "non-AX surface \xE2\x80\x94 act by pixel (x,y) off the screenshot in this response (an element px action).";
  }
  return e;
}

std::string snapshot_text(std::uint32_t key) { return core::snapshot_id_text(key); }

Json bounds_of(const SessionWindow& w) {
  Json b = Json::object();
  b["x"] = w.x;
  b["y"] = w.y;
  b["width"] = static_cast<std::uint32_t>(std::max(w.width, 0));
  b["height"] = static_cast<std::uint32_t>(std::max(w.height, 0));
  return b;
}

ToolResult assemble(const CallFacts& f, ObservedWindowState obs, core::PlatformToolContext& context) {
  Json s = Json::object();
  s["window_id"] = f.window_id;
  s["pid"] = f.pid;
  std::vector<core::ToolContent> content;
  std::vector<std::uint32_t> invalidated;
  std::optional<std::uint32_t> snapshot_key;
  const core::OwnerLabel owner = f.session_id;
  auto& store = *context.snapshots;
  const bool shot = obs.screenshot.has_value();
  const double to_window = shot && obs.screenshot->downscaled && obs.screenshot->width > 0
                               ? static_cast<double>(obs.screenshot->source_width) / obs.screenshot->width
                               : 1.0;
  core::ScreenshotInput screenshot;
  if (shot) {
    screenshot.captured = true;
    screenshot.pixel_scale = to_window;
    screenshot.width = obs.screenshot->width;
    screenshot.height = obs.screenshot->height;
  }

  if (obs.walk && obs.walk->walked) {
    auto& walk = *obs.walk;
    const std::uint64_t count = walk.elements.size();
    std::string header = "window_id=" + std::to_string(f.window_id) + " pid=" + std::to_string(f.pid) +
                         " elements=" + std::to_string(count) + " walk_ms=" + std::to_string(walk.walk_elapsed_ms) +
                         "\n";
    const std::string partial =
        partial_tree_note(walk.truncation_reason, f.timeout_ms, walk.nodes_visited, walk.nodes_pending);
    if (walk.truncated)
      header += partial + "\n";
    else if (!walk.bounds_complete)
      header +=
          "\xE2\x9A\xA0\xEF\xB8\x8F bounds phase ran out of time: some elements have no frame (element_token clicks "
          "still work; pixel targeting may not). Retry with a larger timeout_ms if you need frames.\n";
    content.push_back(core::ToolContent::text_item(header + "\n" + walk.text));
    s["element_count"] = count;
    s["elements_complete"] = !walk.truncated;
    s["truncated"] = walk.truncated;
    if (walk.truncation_reason) s["truncation_reason"] = *walk.truncation_reason;
    s["nodes_visited"] = walk.nodes_visited;
    s["nodes_pending"] = walk.nodes_pending;
    s["bounds_complete"] = walk.bounds_complete;
    s["walk_elapsed_ms"] = walk.walk_elapsed_ms;
    s["timeout_ms"] = f.timeout_ms;
    s["tree_markdown"] = walk.text;

    if (!f.observation_only) {
      if (!obs.tree_window_identity_proven) {
        if (auto old = store.find_current_snapshot(static_cast<std::int32_t>(f.pid), f.window_id, owner)) {
          store.remove_snapshot(static_cast<std::int32_t>(f.pid), f.window_id, owner);
          invalidated.push_back(old->key);
        }
        walk::snapshot_cache_store(f.pid, f.window_id, nullptr);
      } else {
        store_window_read(walk, f.pid, f.window_id, store, owner, screenshot);
        snapshot_key = walk.snapshot_key;
        invalidated.insert(invalidated.end(), walk.invalidated.begin(), walk.invalidated.end());
      }
    }

    Json elements = element_record_json(walk.elements, snapshot_key);
    if (f.query) elements = project_elements_to_tree(elements, walk.text);
    Json framed = Json::array(), unframed = Json::array();
    for (auto& e : elements) (e.contains("frame") ? framed : unframed).push_back(std::move(e));
    for (auto& e : unframed) framed.push_back(std::move(e));
    elements = std::move(framed);
    if (shot) {
      const double to_shot = 1.0 / to_window;
      auto info = session::cached_wayland_session().native() ? std::nullopt : x11::x11_window_info(f.window_id);
      if (info) {
        map_screenshot_frames(elements,
                              TargetBounds{info->x, info->y, static_cast<std::uint32_t>(std::max(info->width, 0)),
                                           static_cast<std::uint32_t>(std::max(info->height, 0))},
                              obs.screenshot->width, obs.screenshot->height, to_shot);
      } else if (f.popup) {
        screenshot_frame_json(elements, f.popup->x, f.popup->y, to_shot);
      }
    }
    if (f.popup && !walk.frame_correlated)
      elements = scope_elements_to_popup(
          elements, TargetBounds{f.popup->x, f.popup->y, static_cast<std::uint32_t>(std::max(f.popup->width, 0)),
                                 static_cast<std::uint32_t>(std::max(f.popup->height, 0))});
    s["total_element_count"] = count;
    s["returned_element_count"] = elements.size();
    s["elements"] = std::move(elements);
    if (obs.tree_window_identity_proven) s["observations"] = observations_json(walk.info_rows, f.query);
    if (snapshot_key) s["snapshot_id"] = snapshot_text(*snapshot_key);
    s["_note"] = kNote;
    if (!obs.tree_window_identity_proven) {
      s["degraded"] = true;
      s["degraded_reason"] =
          "accessibility_window_identity_unproven: tree is application-scoped; exact-window element tokens and bounds "
          "are unavailable";
    } else if (count == 0 && walk.error) {
      s["degraded"] = true;
      s["degraded_reason"] = fallback_degraded_reason(walk.error);
    } else if (count == 0 && walk.truncated) {
      s["degraded"] = true;
      s["degraded_reason"] = partial;
    } else if (count == 0) {
      s["degraded"] = true;
      s["degraded_reason"] = kTreeEmpty;
      s["escalation"] = non_ax_escalation();
    }
  }

  if (shot && !snapshot_key && !f.observation_only) {
    if (store.refresh_screenshot_frame(static_cast<std::int32_t>(f.pid), f.window_id, owner, screenshot)) {
      auto current = store.find_current_snapshot(static_cast<std::int32_t>(f.pid), f.window_id, owner);
      const std::string id = current ? snapshot_text(current->key) : std::string();
      content.push_back(core::ToolContent::text_item("Screenshot only: snapshot " + id +
                                                     " keeps its rows, and its element_tokens (" + id +
                                                     ":N) stay valid."));
      s["snapshot_id"] = id;
      s["screenshot_refreshed_snapshot"] = true;
    } else if (auto stored = store.store_snapshot(static_cast<std::int32_t>(f.pid), f.window_id, nullptr, owner,
                                                  screenshot, false)) {
      invalidated.insert(invalidated.end(), stored->invalidated.begin(), stored->invalidated.end());
    }
  }

  if (!invalidated.empty()) {
    std::string joined;
    Json ids = Json::array();
    for (auto k : invalidated) {
      if (!joined.empty()) joined += ", ";
      joined += snapshot_text(k);
      ids.push_back(snapshot_text(k));
    }
    content.push_back(
        core::ToolContent::text_item("Invalidated snapshots " + joined + ": their element_tokens are stale."));
    s["invalidated_snapshot_ids"] = std::move(ids);
  }

  if (shot) {
    const auto& sh = *obs.screenshot;
    if (sh.png_base64)
      content.push_back(core::ToolContent::image_item(*sh.png_base64, "image/png"));
    else if (sh.file_path)
      content.push_back(core::ToolContent::text_item(
          "window_id=" + std::to_string(f.window_id) + " pid=" + std::to_string(f.pid) + " size=" +
          std::to_string(sh.width) + "x" + std::to_string(sh.height) + " screenshot written to " + *sh.file_path));
    s["screenshot_width"] = sh.width;
    s["screenshot_height"] = sh.height;
    s["screenshot_frame_valid"] = true;
    if (sh.downscaled) core::frame_scale_fields(s, sh.width, sh.source_width);
    s["screenshot_mime_type"] = "image/png";
    if (sh.capture_id) s["capture_id"] = *sh.capture_id;
    if (sh.file_path) s["screenshot_file_path"] = *sh.file_path;
  }
  if (obs.screenshot_error) {
    s["screenshot_frame_valid"] = false;
    s["screenshot_error"] = {{"code", "surface_identity_unproven"},
                             {"window_id", f.window_id},
                             {"reason", *obs.screenshot_error},
                             {"suggestion",
                              "capture the full output explicitly, or retry on a compositor backend that supports "
                              "identified per-window capture"}};
  }

  if (f.popup) s["popup"] = true;
  if (f.record) {
    if (!f.record->app_name.empty()) s["app_name"] = f.record->app_name;
    if (!f.record->title.empty()) s["window_title"] = f.record->title;
    s["window_bounds"] = bounds_of(*f.record);
  }
  const auto& rel = obs.related;
  const Json& dialogs = rel.dialogs.get();
  const Json& popups = rel.popups.get();
  if (dialogs.is_array() && !dialogs.empty()) s["dialogs"] = dialogs;
  if (popups.is_array() && !popups.empty()) s["popups"] = popups;
  if (rel.overlaps_target) s["screenshot_composited"] = true;
  if ((dialogs.is_array() && !dialogs.empty()) || (popups.is_array() && !popups.empty())) {
    std::string follow;
    auto id_of = [](const Json& o, const char* key) -> std::uint64_t {
      auto it = o.find(key);
      return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    const std::string pid = std::to_string(f.pid);
    for (const auto& d : dialogs) {
      if (!follow.empty()) follow += " ";
      const std::string title = d.contains("title") && d["title"].is_string() ? d["title"].get<std::string>() : "";
      const std::string id = std::to_string(id_of(d, "window_id"));
      follow += "dialog \"" + title + "\" (window_id " + id + ", transient of window " +
                std::to_string(id_of(d, "transient_for")) + (d.value("modal", false) ? ", modal" : "");
      if (d.contains("owning_pid") && d["owning_pid"].is_number_unsigned())
        follow += ", owned by a different process pid " + std::to_string(d["owning_pid"].get<std::uint64_t>()) +
                  ", not pid " + pid;
      follow += ") is open over this window: call get_window_state(pid=" + pid + ", window_id=" + id +
                ") to index it and act there (pid-only keys go to it).";
    }
    for (const auto& p : popups) {
      if (!follow.empty()) follow += " ";
      const std::string id = std::to_string(id_of(p, "window_id"));
      const Json b = p.contains("bounds") ? p["bounds"] : Json::object();
      auto part = [&](const char* k) { return b.contains(k) ? b[k].dump() : std::string("null"); };
      follow += "popup (window_id " + id + ", bounds x=" + part("x") + " y=" + part("y") + " " + part("width") + "x" +
                part("height") + ") is open: call get_window_state(pid=" + pid + ", window_id=" + id +
                ") to index its items and click them by element_token.";
    }
    content.push_back(core::ToolContent::text_item(follow));
    s["follow_up"] = follow;
  }
  core::window_coordinate_note(s);
  if (f.display_only) {
    s["display_only"] = true;
    s["frame_note"] =
        "Display-only preview; not registered for input actions. Obtain a normal get_window_state screenshot before "
        "acting.";
  }
  if (content.empty()) {
    std::string suffix = obs.screenshot_error ? " and no screenshot could be captured (" + *obs.screenshot_error + ")"
                                              : std::string(" and no screenshot was returned");
    auto out = core::error_result_from_string("No content produced for window_id " + std::to_string(f.window_id) +
                                              ": the accessibility tree was skipped (include_accessibility_tree:false)" +
                                              suffix + ".");
    out.set_structured(std::move(s));
    return out;
  }
  if (!f.observation_only)
    apply_window_state_view(f.view, WindowReadParams{f.pid, f.window_id, f.query, f.max_elements, f.max_depth, {}}, content, s);
  ToolResult result;
  result.content = std::move(content);
  result.set_structured(std::move(s));
  return result;
}

class GetWindowStateTool final : public core::DriverTool {
 public:
  explicit GetWindowStateTool(std::shared_ptr<core::PlatformToolContext> context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override { return get_window_state_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    CallFacts f;
    if (bool_arg(args, "display_only") == true) {
      if (bool_arg(args, "include_accessibility_tree") != false)
        co_return core::error_result_from_str("display_only requires include_accessibility_tree:false");
      f.display_only = true;
    }
    auto pid = core::require_pid_arg(args);
    if (!pid) co_return pid.error();
    f.pid = *pid;

    if (auto given = contract::window_state_window_id(args)) {
      f.window_id = *given;
    } else {
      const std::uint32_t p = f.pid;
      // Named before the co_await: g++ 12 destroys temporaries of a co_await
      // expression twice.
      auto choose = [p] { return choose_window_for_pid(p); };
      auto choice = co_await run_blocking<WindowChoice>(choose);
      if (choice && choice->kind == WindowChoice::Kind::found) {
        f.window_id = choice->window_id;
      } else if (choice && choice->kind == WindowChoice::Kind::ambiguous) {
        Json candidates = Json::array();
        for (const auto& c : choice->candidates) {
          Json o = Json::object();
          o["window_id"] = c.window_id;
          if (c.transient_for) o["transient_for"] = *c.transient_for;
          o["title"] = c.title;
          if (c.app_name) o["app_name"] = *c.app_name;
          o["is_on_screen"] = c.is_on_screen;
          candidates.push_back(std::move(o));
        }
        auto out = core::error_result_from_string("pid " + std::to_string(p) +
                                                  " owns more than one window and none is known to be in use: " +
                                                  candidate_entries(choice->candidates) + ". Provide window_id.");
        out.set_structured(Json{{"code", "ambiguous_window_target"},
                                {"effect", "refused"},
                                {"pid", p},
                                {"candidates", std::move(candidates)}});
        co_return out;
      } else {
        std::string failure;
        auto message = [p] { return no_window_message(p); };
        auto text = co_await run_blocking<std::string>(message, &failure);
        if (!text) co_return core::error_result_from_string("Task error: " + failure);
        co_return core::error_result_from_string(*text);
      }
    }

    auto explicit_dim = contract::read_max_image_dimension(args);
    if (!explicit_dim) co_return refusal_with_code(explicit_dim.error());
    std::uint32_t cap = 0;
    {
      std::shared_lock lock(context_->settings->mu);
      cap = context_->settings->max_image_dimension;
    }
    if (auto legacy = contract::window_state_max_dimension(args)) cap = cap == 0 ? *legacy : std::min(cap, *legacy);
    if (*explicit_dim) cap = **explicit_dim;

    auto view = contract::read_window_state_view_options(args);
    if (!view) co_return refusal_with_code(view.error());
    f.view = *view;
    f.query = contract::window_state_query(args);
    f.session_id = optional_string_arg(args, "_session_id");
    const auto include_screenshot = contract::window_state_include_screenshot(args);
    const bool include_tree = bool_arg(args, "include_accessibility_tree") != false;
    auto out_file = expand_home_path(contract::window_state_screenshot_out_file(args));
    if (!out_file) co_return core::error_result_from_string(out_file.error());
    f.observation_only = f.display_only || bool_arg(args, "_observation_only") == true;

    const auto [saved_elements, saved_depth] = core::published_window_state_defaults();
    f.max_elements = contract::window_state_element_budget(
        f.view.full_output, args, saved_elements ? std::optional<std::uint64_t>(saved_elements) : std::nullopt,
        f.observation_only);
    const auto max_depth = contract::window_state_depth_cap(
        f.view.full_output, args, saved_depth ? std::optional<std::uint64_t>(saved_depth) : std::nullopt,
        f.observation_only);
    const bool earlier = context_->snapshots->window_has_tree(static_cast<std::int32_t>(f.pid), f.window_id);
    f.timeout_ms = contract::window_state_timeout_ms(args, earlier);

    const std::uint32_t p = f.pid;
    const std::uint64_t w = f.window_id;
    auto prove = [p, w] { return prove_window(p, w); };
    auto proof = co_await run_blocking<Proof>(prove);
    if (!proof || !proof->proven) co_return core::error_result_from_string(stale_message(p, w));
    f.popup = proof->popup;
    f.record = proof->record;

    if (auto nothing = contract::nothing_to_return(include_tree, include_screenshot, out_file->has_value()))
      co_return core::error_result_from_string(nothing->message);

    WindowStateRequest request;
    request.max_depth = max_depth;
    f.max_depth = max_depth;
    request.query = f.query;
    request.screenshot_out_file = *out_file;
    request.call_arguments = AnyJson(args);
    request.timeout = std::chrono::milliseconds(f.timeout_ms);
    request.context = context_;
    request.window_id = w;
    request.max_elements = f.max_elements;
    request.pid = p;
    request.max_image_dimension = cap;
    request.include_accessibility_tree = include_tree;
    request.capture_wanted = include_screenshot != false || out_file->has_value();
    request.explicit_max_image_dimension = explicit_dim->has_value();
    request.observation_only = f.observation_only;
    std::string failure;
    auto observe = [request] { return observe_window_state(request); };
    auto observed = co_await run_blocking<Expected<ObservedWindowState, std::string>>(observe, &failure);
    if (!observed) co_return core::error_result_from_string("Task error: " + failure);
    if (!*observed) co_return core::error_result_from_string("Capture error: " + observed->error());
    co_return assemble(f, std::move(**observed), *context_);
  }

 private:
  std::shared_ptr<core::PlatformToolContext> context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_get_window_state_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<GetWindowStateTool>(context);
}

}  // namespace kiv::platform::tools
