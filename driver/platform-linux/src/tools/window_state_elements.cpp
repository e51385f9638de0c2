// The structured element records of a window read, their frames in the
// pixels of the delivered screenshot, and the narrowing of an application's
// tree to one popup's rectangle.
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kiv/core/sessions/snapshot_store.hpp"
#include "proc/text.hpp"
#include "tools/window_state.hpp"

namespace kiv::platform::tools {
namespace {

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

bool numeric_frame(const Json& r, double& x, double& y, double& w, double& h) {
  auto f = r.find("frame");
  if (f == r.end() || !f->is_object()) return false;
  for (const char* k : {"x", "y", "w", "h"})
    if (!f->contains(k) || !(*f)[k].is_number()) return false;
  x = (*f)["x"].get<double>();
  y = (*f)["y"].get<double>();
  w = (*f)["w"].get<double>();
  h = (*f)["h"].get<double>();
  return true;
}

bool window_like(const Json& r) {
  auto role = r.find("role");
  if (role == r.end() || !role->is_string()) return false;
  auto l = proc::ascii_lower(role->get<std::string>());
  return (l == "window" || l == "dialog" || l == "frame") && r.contains("frame") && r.contains("depth") &&
         r["depth"].is_number_unsigned();
}

std::optional<std::int64_t> int_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::uint64_t> uint_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Rows of the tree text are "[N]" tags.
std::set<std::uint64_t> tree_rows(const std::string& text) {
  std::set<std::uint64_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    std::size_t j = i + 1;
    std::uint64_t n = 0;
    bool digits = false;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 20) {
      n = n * 10 + static_cast<std::uint64_t>(text[j] - '0');
      digits = true;
      ++j;
    }
    if (digits && j < text.size() && text[j] == ']') out.insert(n);
  }
  return out;
}

}  // namespace

Json element_record_json(const std::vector<WindowElement>& elements, std::optional<std::uint32_t> snapshot_key) {
  Json out = Json::array();
  for (const auto& e : elements) {
    Json r = Json::object();
    r["element_index"] = e.row;
    r["role"] = e.role;
    r["depth"] = e.depth;
    if (snapshot_key) r["element_token"] = core::element_token_text(*snapshot_key, e.row);
    if (e.in_web_content) r["in_web_content"] = true;
    if (e.name) r["label"] = *e.name;
    if (e.value && !e.value->empty()) r["value"] = *e.value;
    if (e.enabled) r["enabled"] = *e.enabled;
    if (e.selected) r["selected"] = *e.selected;
    Json actions = Json::array();
    for (const auto& a : e.actions)
      if (!trimmed(a).empty()) actions.push_back(a);
    if (!actions.empty()) r["actions"] = std::move(actions);
    if (e.parent_row) r["parent_index"] = *e.parent_row;
    if (e.bounds) r["frame"] = {{"x", e.bounds->x}, {"y", e.bounds->y}, {"w", e.bounds->width}, {"h", e.bounds->height}};
    out.push_back(std::move(r));
  }
  return out;
}

void screenshot_frame_json(Json& records, double ox, double oy, double scale) {
  if (!std::isfinite(scale) || scale <= 0) return;
  for (auto& r : records) {
    double x, y, w, h;
    if (!numeric_frame(r, x, y, w, h)) continue;
    r["screenshot_frame"] = {{"x", static_cast<std::int64_t>(round_half_away((x - ox) * scale))},
                             {"y", static_cast<std::int64_t>(round_half_away((y - oy) * scale))},
                             {"w", static_cast<std::int64_t>(round_half_away(w * scale))},
                             {"h", static_cast<std::int64_t>(round_half_away(h * scale))}};
  }
}

void map_screenshot_frames(Json& records, const TargetBounds& window, std::uint32_t sw, std::uint32_t sh,
                           double screenshot_scale) {
  std::optional<std::uint64_t> depth;
  for (const auto& r : records)
    if (window_like(r)) depth = std::min(depth.value_or(UINT64_MAX), r["depth"].get<std::uint64_t>());
  if (!depth) {
    screenshot_frame_json(records, window.x, window.y, screenshot_scale);
    return;
  }
  struct Candidate {
    double fx, fy, fw, fh, s;
    std::size_t at;
  };
  std::vector<Candidate> candidates;
  const double wx = window.x, wy = window.y, ww = window.width, wh = window.height;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (!window_like(r) || r["depth"].get<std::uint64_t>() != *depth) continue;
    double fx, fy, fw, fh;
    if (!numeric_frame(r, fx, fy, fw, fh)) continue;
    if (fx * wx < 0 || fy * wy < 0 || fw * ww < 0 || fh * wh < 0) continue;
    double lo = 1;
    double hi = std::numeric_limits<double>::infinity();
    const double f[4] = {fx, fy, fw, fh}, wv[4] = {wx, wy, ww, wh};
    for (int k = 0; k < 4; ++k) {
      lo = std::max(lo, std::fabs(wv[k]) / (std::fabs(f[k]) + 1));
      if (std::fabs(f[k]) > 1) hi = std::min(hi, std::fabs(wv[k]) / (std::fabs(f[k]) - 1));
    }
    if (lo > hi || fw <= 0 || fh <= 0) continue;
    const double s = lo == 1.0 ? 1.0 : std::clamp(ww / fw, lo, hi);
    candidates.push_back({fx, fy, fw, fh, s, i});
  }
  bool unit = candidates.empty();
  for (const auto& c : candidates) unit |= c.s == 1.0;
  if (unit) {
    screenshot_frame_json(records, wx, wy, screenshot_scale);
    return;
  }
  const Candidate* best = nullptr;
  double best_error = 0;
  for (const auto& c : candidates) {
    double err = std::fabs(c.fx * c.s - wx) + std::fabs(c.fy * c.s - wy) + std::fabs(c.fw * c.s - ww) +
                 std::fabs(c.fh * c.s - wh);
    if (!best || err < best_error) {
      best = &c;
      best_error = err;
    }
  }
  screenshot_frame_json(records, best->fx, best->fy, screenshot_scale * best->s);
  const Json frame = records[best->at]["frame"];
  for (auto& r : records)
    if (r.contains("frame") && r["frame"] == frame) r["screenshot_frame"] = {{"x", 0}, {"y", 0}, {"w", sw}, {"h", sh}};
}

Json scope_elements_to_popup(const Json& records, const TargetBounds& p) {
  const std::int64_t wx = p.x, wy = p.y, ww = p.width, wh = p.height;
  auto inside = [&](const Json& r) {
    auto f = r.find("frame");
    if (f == r.end() || !f->is_object()) return false;
    auto x = int_member(*f, "x"), y = int_member(*f, "y");
    if (!x || !y) return false;
    const std::int64_t w = int_member(*f, "w").value_or(0), h = int_member(*f, "h").value_or(0);
    return *x >= wx - 2 && *y >= wy - 2 && (*x - wx) + w <= ww + 2 && (*y - wy) + h <= wh + 2;
  };
  auto role_of = [](const Json& r) { return r.contains("role") && r["role"].is_string() ? proc::ascii_lower(r["role"].get<std::string>()) : ""; };
  auto container = [&](const Json& r) {
    static const std::set<std::string> roles = {"list",  "menu",   "tree",     "table",      "panel",
                                                "filler", "list box", "tree table", "scroll pane"};
    return roles.count(role_of(r)) > 0;
  };
  auto area = [](const Json& r) -> std::uint64_t {
    const auto& f = r["frame"];
    auto w = uint_member(f, "w"), h = uint_member(f, "h");
    return w && h ? *w * *h : 0;
  };
  const std::uint64_t window_area = static_cast<std::uint64_t>(ww) * static_cast<std::uint64_t>(wh);
  const Json* chosen = nullptr;
  std::uint64_t chosen_area = 0;
  for (const auto& r : records) {
    if (!inside(r) || !container(r) || window_area == 0) continue;
    const auto a = area(r);
    if (10 * a < 6 * window_area) continue;
    if (!chosen || a >= chosen_area) {
      chosen = &r;
      chosen_area = a;
    }
  }
  if (chosen) {
    if (auto index = uint_member(*chosen, "element_index")) {
      std::map<std::uint64_t, std::uint64_t> parents;
      for (const auto& r : records) {
        auto i = uint_member(r, "element_index"), pi = uint_member(r, "parent_index");
        if (i && pi) parents[*i] = *pi;
      }
      Json out = Json::array();
      for (const auto& r : records) {
        auto i = uint_member(r, "element_index");
        if (!i || *i == *index) continue;
        std::uint64_t at = *i;
        for (int step = 0; step < 64; ++step) {
          auto it = parents.find(at);
          if (it == parents.end()) break;
          if (it->second == *index) {
            out.push_back(r);
            break;
          }
          at = it->second;
        }
      }
      if (!out.empty()) return out;
    }
  }
  Json rows = Json::array(), plain = Json::array();
  for (const auto& r : records) {
    if (!inside(r)) continue;
    const std::string role = trimmed(role_of(r));
    const bool row = role.find("menu item") != std::string::npos || role.find("list item") != std::string::npos ||
                     role.find("tree item") != std::string::npos || role.find("table cell") != std::string::npos ||
                     role == "menu" || role == "cell" || role == "item" || role == "option";
    if (!row) continue;
    rows.push_back(r);
    if (role.find("menu") == std::string::npos) plain.push_back(r);
  }
  if (!plain.empty()) return plain;
  if (!rows.empty()) return rows;
  return records;
}

Json project_elements_to_tree(const Json& records, const std::string& tree_text) {
  const auto rows = tree_rows(tree_text);
  Json out = Json::array();
  for (const auto& r : records)
    if (auto i = uint_member(r, "element_index"); i && rows.count(*i)) out.push_back(r);
  return out;
}

Json observations_json(const std::vector<WindowInfoRow>& rows, const std::optional<std::string>&) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json o = Json::object();
    o["role"] = row.role;
    o["depth"] = row.depth;
    if (!row.name.empty()) o["label"] = row.name;
    if (row.value && !row.value->empty()) o["value"] = *row.value;
    if (row.parent_row) o["parent_index"] = *row.parent_row;
    if (row.in_web_content) o["in_web_content"] = true;
    out.push_back(std::move(o));
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> window_state_image_size(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t max_dimension, bool explicit_dimension) {
  double w = width, h = height;
  auto scale_to = [&](double long_edge) {
    const double l = std::max(w, h);
    if (l <= long_edge || l == 0) return;
    const double f = long_edge / l;
    if (w >= h) {
      h = std::max(1.0, round_half_away(h * f));
      w = long_edge;
    } else {
      w = std::max(1.0, round_half_away(w * f));
      h = long_edge;
    }
  };
  if (max_dimension != 0) scale_to(max_dimension);
  if (!explicit_dimension && w * h > static_cast<double>(kPixelBudget)) {
    const double l = std::max(w, h), s = std::min(w, h);
    double n = std::floor(l * std::sqrt(static_cast<double>(kPixelBudget) / (w * h)));
    n = std::clamp(n, 0.0, 4294967295.0);
    while (n >= 2) {
      const double f = n / l;
      if (round_half_away(f * l) * round_half_away(f * s) <= static_cast<double>(kPixelBudget)) break;
      n -= 1;
      if (n <= 1) {
        n = 1;
        break;
      }
    }
    scale_to(std::max(n, 1.0));
  }
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace kiv::platform::tools
