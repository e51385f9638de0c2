#include "compositor/niri_layout.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

#include "compositor/niri.hpp"

namespace kiv::platform::compositor {
namespace {

using nlohmann::json;

// A decoding failure with niri's wording for the record at fault.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json* field(const json& obj, const char* key, bool required) {
  if (!obj.is_object()) throw Malformed("invalid type: expected an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw Malformed(std::string("missing field `") + key + "`");
    return nullptr;
  }
  return &*it;
}

template <class T>
T number(const json& v, const char* key) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) throw Malformed(std::string("invalid type for `") + key + "`: expected a number");
    return v.get<T>();
  } else {
    if (!v.is_number_integer()) throw Malformed(std::string("invalid type for `") + key + "`: expected an integer");
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw Malformed(std::string("invalid value for `") + key + "`: out of range");
      return static_cast<T>(u);
    }
    const auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      throw Malformed(std::string("invalid value for `") + key + "`: out of range");
    return static_cast<T>(s);
  }
}

template <class T>
std::optional<T> opt_number(const json& obj, const char* key) {
  const json* v = field(obj, key, false);
  if (v == nullptr) return std::nullopt;
  return number<T>(*v, key);
}

template <class T>
T req_number(const json& obj, const char* key) {
  return number<T>(*field(obj, key, true), key);
}

bool req_bool(const json& obj, const char* key) {
  const json* v = field(obj, key, true);
  if (!v->is_boolean()) throw Malformed(std::string("invalid type for `") + key + "`: expected a boolean");
  return v->get<bool>();
}

std::optional<std::string> opt_string(const json& obj, const char* key) {
  const json* v = field(obj, key, false);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) throw Malformed(std::string("invalid type for `") + key + "`: expected a string");
  return v->get<std::string>();
}

std::string req_string(const json& obj, const char* key) {
  field(obj, key, true);
  return *opt_string(obj, key);
}

template <class T>
std::optional<std::pair<T, T>> opt_pair(const json& obj, const char* key) {
  const json* v = field(obj, key, false);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array() || v->size() != 2)
    throw Malformed(std::string("invalid type for `") + key + "`: expected a pair");
  return std::make_pair(number<T>((*v)[0], key), number<T>((*v)[1], key));
}

template <class T>
std::pair<T, T> req_pair(const json& obj, const char* key) {
  field(obj, key, true);
  return *opt_pair<T>(obj, key);
}

NiriIpcWindow decode_window(const json& w) {
  NiriIpcWindow n;
  n.id = req_number<std::uint64_t>(w, "id");
  n.title = opt_string(w, "title").value_or("");
  n.app_id = opt_string(w, "app_id").value_or("");
  n.pid = opt_number<std::int32_t>(w, "pid");
  n.workspace_id = opt_number<std::uint64_t>(w, "workspace_id");
  n.is_focused = req_bool(w, "is_focused");
  if (const json* l = field(w, "layout", false)) {
    NiriIpcLayout layout;
    layout.tiled = field(*l, "pos_in_scrolling_layout", false) != nullptr;
    layout.tile_size = req_pair<double>(*l, "tile_size");
    layout.window_size = req_pair<std::int32_t>(*l, "window_size");
    layout.tile_pos_in_workspace_view = opt_pair<double>(*l, "tile_pos_in_workspace_view");
    layout.window_offset_in_tile = req_pair<double>(*l, "window_offset_in_tile");
    n.layout = layout;
  }
  return n;
}

NiriIpcWorkspace decode_workspace(const json& w) {
  NiriIpcWorkspace n;
  n.id = req_number<std::uint64_t>(w, "id");
  n.output = opt_string(w, "output");
  n.is_active = req_bool(w, "is_active");
  n.is_focused = req_bool(w, "is_focused");
  n.active_window_id = opt_number<std::uint64_t>(w, "active_window_id");
  return n;
}

NiriIpcOutput decode_output(const json& o) {
  NiriIpcOutput n;
  n.name = req_string(o, "name");
  const json* modes = field(o, "modes", true);
  if (!modes->is_array()) throw Malformed("invalid type for `modes`: expected an array");
  for (const auto& m : *modes)
    n.modes.emplace_back(req_number<std::uint32_t>(m, "width"), req_number<std::uint32_t>(m, "height"));
  n.current_mode = opt_number<std::uint64_t>(o, "current_mode");
  if (const json* l = field(o, "logical", false)) {
    NiriIpcLogical logical;
    logical.x = req_number<std::int32_t>(*l, "x");
    logical.y = req_number<std::int32_t>(*l, "y");
    logical.width = req_number<std::uint32_t>(*l, "width");
    logical.height = req_number<std::uint32_t>(*l, "height");
    logical.scale = req_number<double>(*l, "scale");
    logical.transform = req_string(*l, "transform");
    n.logical = logical;
  }
  return n;
}

double round_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

const NiriIpcWindow* window_with_id(const NiriLayoutSnapshot& s, std::uint64_t id) {
  for (const auto& w : s.windows)
    if (w.id == id) return &w;
  return nullptr;
}

std::variant<NiriWindowGeometry, NiriPlacement> place(const NiriLayoutSnapshot& s, const NiriIpcWindow& w,
                                                      bool any_tiled_position) {
  if (!w.layout) return NiriPlacement::NoLayout;
  const NiriIpcLayout& layout = *w.layout;
  if (s.overview_open || !w.workspace_id) return NiriPlacement::NotShown;
  const NiriIpcWorkspace* ws = nullptr;
  for (const auto& candidate : s.workspaces)
    if (candidate.id == *w.workspace_id) {
      ws = &candidate;
      break;
    }
  if (ws == nullptr || !ws->is_active || !ws->output) return NiriPlacement::NotShown;
  auto out = s.outputs.find(*ws->output);
  if (out == s.outputs.end() || !out->second.logical) return NiriPlacement::NotShown;
  const NiriIpcLogical& logical = *out->second.logical;

  if (!layout.tiled) {
    if (ws->active_window_id) {
      const NiriIpcWindow* active = window_with_id(s, *ws->active_window_id);
      // niri draws a fullscreen tile above the workspace's floating windows.
      if (active != nullptr && active->layout && active->layout->tiled &&
          active->layout->tile_size.first >= static_cast<double>(logical.width) - 1 &&
          active->layout->tile_size.second >= static_cast<double>(logical.height) - 1)
        return NiriPlacement::CoveredByActiveTile;
    }
    if (!layout.tile_pos_in_workspace_view) return NiriPlacement::NotShown;
  } else if (!layout.tile_pos_in_workspace_view) {
    return any_tiled_position ? NiriPlacement::NotShown : NiriPlacement::PositionUnreported;
  }

  NiriWindowGeometry g;
  g.exact_position = {logical.x + layout.tile_pos_in_workspace_view->first + layout.window_offset_in_tile.first,
                      logical.y + layout.tile_pos_in_workspace_view->second + layout.window_offset_in_tile.second};
  const double rx = round_away(g.exact_position.first), ry = round_away(g.exact_position.second);
  if (!(rx >= -2147483648.0 && rx <= 2147483647.0 && ry >= -2147483648.0 && ry <= 2147483647.0))
    return NiriPlacement::NotShown;
  const auto [ww, wh] = layout.window_size;
  if (ww <= 0 || wh <= 0 || static_cast<std::int64_t>(ww) * wh > 67108864) return NiriPlacement::NotShown;
  g.frame = {static_cast<std::int32_t>(rx), static_cast<std::int32_t>(ry), static_cast<std::uint32_t>(ww),
             static_cast<std::uint32_t>(wh)};
  g.output = *ws->output;
  g.output_rect = {logical.x, logical.y, logical.width, logical.height};
  for (const auto& other : s.windows) {
    if (other.id == w.id || other.workspace_id != w.workspace_id || !other.layout || other.layout->tiled ||
        !other.layout->tile_pos_in_workspace_view)
      continue;
    NiriFloatingRect r{logical.x + other.layout->tile_pos_in_workspace_view->first,
                       logical.y + other.layout->tile_pos_in_workspace_view->second, other.layout->tile_size.first,
                       other.layout->tile_size.second};
    if (std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height))
      g.overlapping_floating.push_back(r);
  }
  return g;
}

}  // namespace

const char* niri_placement_text(NiriPlacement placement) {
  switch (placement) {
    case NiriPlacement::PositionUnreported:
      return "this niri release does not report where a tiled window is; upgrade niri, or use get_desktop_state and a "
             "desktop-scope action (needs the display grant), or float the window";
    case NiriPlacement::NotShown:
      return "the window is not showing: its workspace is not active on an output, or the niri overview is open";
    case NiriPlacement::CoveredByActiveTile:
      return "a tiled window as large as the output, likely fullscreen, covers the workspace's floating windows";
    case NiriPlacement::NoLayout:
      return "this niri release does not report window layout (niri 25.08 or later is required)";
  }
  return "";
}

Result<NiriLayoutSnapshot> parse_niri_layout_snapshot(const std::string& windows, const std::string& workspaces,
                                                      const std::string& outputs, const std::string& overview) {
  const char* part = "Windows";
  try {
    NiriLayoutSnapshot s;
    auto w = json::parse(windows);
    if (!w.is_array()) throw Malformed("invalid type: expected a list");
    for (const auto& item : w) s.windows.push_back(decode_window(item));
    part = "Workspaces";
    auto ws = json::parse(workspaces);
    if (!ws.is_array()) throw Malformed("invalid type: expected a list");
    for (const auto& item : ws) s.workspaces.push_back(decode_workspace(item));
    part = "Outputs";
    auto o = json::parse(outputs);
    if (!o.is_object()) throw Malformed("invalid type: expected a map");
    for (const auto& [name, item] : o.items()) s.outputs.emplace(name, decode_output(item));
    part = "OverviewState";
    s.overview_open = req_bool(json::parse(overview), "is_open");
    return s;
  } catch (const std::exception& e) {
    return fail(std::string("invalid niri ") + part + " reply: " + e.what());
  }
}

Result<NiriLayoutSnapshot> niri_layout_snapshot(Clock::time_point deadline) {
  std::string replies[4];
  const char* requests[4][2] = {
      {"\"Windows\"", "Windows"}, {"\"Workspaces\"", "Workspaces"}, {"\"Outputs\"", "Outputs"},
      {"\"OverviewState\"", "OverviewState"}};
  for (int i = 0; i < 4; ++i) {
    auto reply = niri_request(requests[i][0], requests[i][1], deadline);
    if (!reply) return fail(reply.error());
    replies[i] = reply->dump();
  }
  return parse_niri_layout_snapshot(replies[0], replies[1], replies[2], replies[3]);
}

Result<std::vector<NiriWindowState>> niri_window_states(const NiriLayoutSnapshot& s) {
  bool any_tiled_position = false;
  for (const auto& w : s.windows)
    if (w.layout && w.layout->tiled && w.layout->tile_pos_in_workspace_view) any_tiled_position = true;
  std::vector<NiriWindowState> out;
  std::set<std::uint64_t> seen;
  for (const auto& w : s.windows) {
    if (!seen.insert(w.id).second) return fail("duplicate niri window id " + std::to_string(w.id));
    NiriWindowState st;
    st.id = w.id;
    st.title = w.title;
    st.app_id = w.app_id;
    if (w.pid && *w.pid > 0) st.pid = w.pid;
    st.workspace_id = w.workspace_id;
    st.is_focused = w.is_focused;
    if (w.layout && w.layout->window_size.first >= 0 && w.layout->window_size.second >= 0)
      st.window_size = w.layout->window_size;
    st.placement = place(s, w, any_tiled_position);
    if (std::holds_alternative<NiriWindowGeometry>(st.placement)) {
      st.visible = true;
    } else if (std::get<NiriPlacement>(st.placement) == NiriPlacement::PositionUnreported && !s.overview_open) {
      for (const auto& ws : s.workspaces)
        if (w.workspace_id && ws.id == *w.workspace_id) {
          st.visible = ws.is_active && ws.active_window_id == w.id;
          break;
        }
    }
    out.push_back(std::move(st));
  }
  return out;
}

Result<NiriWindowState> niri_window_by_id(const NiriLayoutSnapshot& snapshot, std::uint64_t id) {
  auto states = niri_window_states(snapshot);
  if (!states) return fail(states.error());
  for (auto& st : *states)
    if (st.id == id) return std::move(st);
  return fail("niri window " + std::to_string(id) + " no longer exists; refresh list_windows");
}

Result<std::uint32_t> parse_niri_transform(const std::string& name) {
  static const char* const kNames[] = {"Normal", "90", "180", "270", "Flipped", "Flipped90", "Flipped180", "Flipped270"};
  for (std::uint32_t code = 0; code < 8; ++code)
    if (name == kNames[code]) return code;
  return fail("unknown niri output transform " + name);
}

}  // namespace kiv::platform::compositor
