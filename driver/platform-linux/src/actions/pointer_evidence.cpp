#include "actions/pointer_evidence.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "actions/delivery_paths.hpp"
#include "actions/focus_evidence.hpp"

namespace kiv::platform::actions {
namespace {

Json point_json(const Point& p) { return Json::array({p.first, p.second}); }

Json rounded_percentage(double pct) {
  if (!std::isfinite(pct)) return nullptr;
  return std::round(pct * 100.0) / 100.0;  // std::round rounds half away from zero
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

Json base(std::string_view mode) {
  Json out = Json::object();
  out["verified"] = false;
  out["effect"] = "unverifiable";
  out["delivery_mode"] = std::string(mode);
  return out;
}

void confirm(Json& out) {
  out["verified"] = true;
  out["effect"] = "confirmed";
}

Json atspi_record(const AtspiHit& hit, std::string_view mode) {
  Json out = base(mode);
  out["path"] = std::string(path::x11_atspi);
  Json h = Json::object();
  h["role"] = hit.role;
  h["name"] = hit.name;
  h["action"] = hit.action;
  h["path"] = hit.path;
  out["hit"] = std::move(h);
  std::string detail;
  if (hit.selected) {
    out["selected"] = *hit.selected;
    detail = "selected: " + hit.role + " \"" + *hit.selected + "\" (Selection.SelectChild on its container" +
             (hit.verified ? ", read back as selected" : ", selection not read back") + ")";
  } else {
    detail = "hit: " + hit.role + " \"" + hit.name + "\" action=" + hit.action + " path=" + hit.path;
  }
  Json items = Json::array();
  if (hit.verified) {
    confirm(out);
    items.push_back(evidence_item("accessibility_readback", std::move(detail)));
  } else {
    items.push_back(evidence_item("native_api_result", std::move(detail)));
  }
  out["evidence"] = std::move(items);
  return out;
}

Json mpx_record(const MpxPointer& m, std::string_view mode) {
  Json out = base(mode);
  out["path"] = std::string(path::mpx_pointer);
  out["focus_unchanged"] = m.focus_unchanged;
  out["screen_point"] = point_json(m.screen_point);
  if (m.window_point) out["window_point"] = point_json(*m.window_point);
  if (m.region_diff_pct) out["region_diff_pct"] = rounded_percentage(*m.region_diff_pct);
  out["popups_appeared"] = m.popups_appeared;
  if (!m.popups.empty()) {
    out["popup"] = window_info_json(m.popups.back());
    Json list = Json::array();
    for (const auto& p : m.popups) list.push_back(window_info_json(p));
    out["popups"] = std::move(list);
  }
  if (m.focus) {
    const Json report = focus::focus_outcome_report(*m.focus);
    for (const auto& [key, value] : report.items()) out[key] = value;
  }
  if (m.foreign_window) {
    const auto& f = *m.foreign_window;
    Json fw = Json::object();
    fw["window_id"] = f.window_id;
    fw["pid"] = f.pid;
    fw["title_before"] = f.title_before;
    fw["title_after"] = f.title_after;
    Json news = Json::array();
    for (const auto& w : f.new_windows) {
      Json n = Json::object();
      n["window_id"] = w.window_id;
      n["title"] = w.title;
      news.push_back(std::move(n));
    }
    fw["new_windows"] = std::move(news);
    out["foreign_window"] = std::move(fw);
  }
  if (m.retargeted_to) {
    Json r = Json::object();
    r["window_id"] = m.retargeted_to->window_id;
    r["title"] = m.retargeted_to->title;
    out["retargeted_to"] = std::move(r);
  }

  Json items = Json::array();
  bool confirmed = false;
  const std::string at = "(" + std::to_string(m.screen_point.first) + ", " + std::to_string(m.screen_point.second) + ")";
  if (m.popups_appeared > 0) {
    std::string described;
    for (std::size_t i = 0; i < m.popups.size(); ++i) {
      if (i > 0) described += ", ";
      described += x11::describe_popup_window(m.popups[i]);
    }
    if (described.empty()) described = "a popup window";
    items.push_back(evidence_item("window_change", described + " appeared after the " + std::string(path::mpx_pointer) +
                                                       " at " + at +
                                                       "; get_window_state(pid, window_id=<popup window_id>) lists "
                                                       "its items"));
    confirmed = true;
  }
  if (m.region_diff_pct && std::isfinite(*m.region_diff_pct) && *m.region_diff_pct >= 0.4) {
    items.push_back(evidence_item("screenshot_comparison",
                                  two_decimals(*m.region_diff_pct) + "% of the screen region around " + at + " changed"));
    confirmed = true;
  }
  if (m.focus) {
    if (auto item = focus_change_evidence(*m.focus)) items.push_back(std::move(*item));
  }
  if (m.foreign_window &&
      (m.foreign_window->title_before != m.foreign_window->title_after || !m.foreign_window->new_windows.empty())) {
    items.push_back(evidence_item("window_change", describe_foreign_window_change(*m.foreign_window)));
    confirmed = true;
  }
  if (m.retargeted_to) {
    items.push_back(evidence_item("window_change", "the point was under the application's own window " +
                                                       std::to_string(m.retargeted_to->window_id) + " \"" +
                                                       m.retargeted_to->title + "\"; the press went to it"));
  }
  if (!items.empty()) out["evidence"] = std::move(items);
  if (confirmed) confirm(out);
  return out;
}

}  // namespace

Json window_info_json(const x11::PopupWindow& p) {
  Json out = Json::object();
  out["window_id"] = p.window;
  Json bounds = Json::object();
  bounds["x"] = p.x;
  bounds["y"] = p.y;
  bounds["width"] = static_cast<std::uint32_t>(p.width < 0 ? 0 : p.width);
  bounds["height"] = static_cast<std::uint32_t>(p.height < 0 ? 0 : p.height);
  out["bounds"] = std::move(bounds);
  out["title"] = p.title;
  if (p.pid) out["pid"] = *p.pid;
  else out["pid"] = nullptr;
  return out;
}

std::string describe_foreign_window_change(const ForeignWindowChange& c) {
  std::vector<std::string> parts;
  if (c.title_before != c.title_after) {
    parts.push_back("its title changed from \"" + c.title_before + "\" to \"" + c.title_after + "\"");
  }
  if (!c.new_windows.empty()) {
    std::string opened = "it opened ";
    for (std::size_t i = 0; i < c.new_windows.size(); ++i) {
      if (i > 0) opened += ", ";
      opened += "window " + std::to_string(c.new_windows[i].window_id) + " \"" + c.new_windows[i].title + "\"";
    }
    parts.push_back(std::move(opened));
  }
  std::string clause = parts.empty() ? "it did not visibly react (title unchanged, no new window)"
                                     : (parts.size() == 2 ? parts[0] + " and " + parts[1] : parts[0]);
  return "The point was over window " + std::to_string(c.window_id) + " of another application (pid " +
         std::to_string(c.pid) + "); " + clause + ".";
}

Json pointer_action_evidence(const PointerEvidence& evidence, std::string_view mode) {
  if (const auto* m = std::get_if<MpxPointer>(&evidence)) return mpx_record(*m, mode);
  if (const auto* a = std::get_if<AtspiHit>(&evidence)) return atspi_record(*a, mode);
  Json out = base(mode);
  if (std::holds_alternative<XSendEventPress>(evidence)) out["path"] = std::string(path::x11_xsendevent);
  else if (std::holds_alternative<XTestForegroundPress>(evidence)) out["path"] = std::string(path::x11_xtest_fg);
  return out;
}

}  // namespace kiv::platform::actions
