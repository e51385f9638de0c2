#include "atspi/native/frame_correlation.hpp"

#include <algorithm>
#include <cstdlib>

#include "atspi/native/deadline.hpp"
#include "atspi/native/debug.hpp"
#include "atspi/native/session_facts.hpp"
#include "atspi/native/window_list.hpp"
#include "proc/process.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::atspi {

namespace {

bool window_like(const std::string& role, bool with_menus) {
  if (role == "frame" || role == "alert" || role == "window" || role == "dialog" || role == "file chooser") return true;
  return with_menus && (role == "menu" || role == "popup menu");
}

bool printable(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

// Single-window confirmation on native Wayland: is `window_id` the
// process's only window?
bool single_window_confirmed(std::uint32_t pid, std::uint64_t window_id) {
  if (window_id == 0) return true;
  if (auto ids = gnome_shell_window_ids(pid)) return ids->size() == 1 && ids->front() == window_id;
  if (window_id == atspi_window_id(pid, 0)) return true;
  return !gnome_shell_present();
}

std::optional<std::size_t> x11_path(const AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id,
                                    const std::vector<AtspiObjectRef>& toplevels) {
  auto listed = x11::x11_list_windows(pid);
  std::optional<X11Target> target;
  bool unmanaged = false;
  for (const auto& w : listed) {
    if (w.window_id == window_id) target = X11Target{w.window_id, {w.x, w.y, w.width, w.height}};
  }
  if (!target) {
    auto info = x11::x11_window_info(window_id);
    if (!info || !info->viewable) return std::nullopt;
    target = X11Target{window_id, {info->x, info->y, info->width, info->height}};
    unmanaged = true;
  }
  std::vector<FrameGeometry> frames;
  for (std::size_t i = 0; i < toplevels.size(); ++i) {
    auto proxy = bounded_accessible_proxy(c, toplevels[i]);
    if (!proxy.ok()) continue;
    auto role = bounded_get_role_name(proxy.value());
    if (!role.ok() || !window_like(role.value(), unmanaged)) continue;
    auto proxies = bounded_get_proxies(proxy.value());
    if (!proxies.ok()) continue;
    auto component = bounded_component_proxy(proxies.value());
    if (!component.ok()) continue;
    auto extents = bounded_get_extents(component.value(), CoordType::screen);
    if (!extents.ok()) continue;
    frames.push_back({i, extents.value()});
  }
  auto refuse = [&] {
    atspi_debug([&] {
      return "could not correlate xid " + std::to_string(window_id) + " to one of pid " + std::to_string(pid) + "'s " +
             std::to_string(frames.size()) + " top-level frame(s); walk stays application-scoped";
    });
    return std::nullopt;
  };
  auto best = choose_x11_frame(frames, target->rect);
  if (!best) return refuse();
  if (best->second == 0) {
    bool shared = false;
    for (const auto& w : listed) {
      if (w.window_id != window_id && w.x == target->rect.x && w.y == target->rect.y && w.width == target->rect.width &&
          w.height == target->rect.height) {
        shared = true;
      }
    }
    auto again = x11::x11_window_info(window_id);
    bool moved = !again || again->x != target->rect.x || again->y != target->rect.y ||
                 again->width != target->rect.width || again->height != target->rect.height;
    if (shared || moved) {
      atspi_debug([&] {
        return "xid " + std::to_string(window_id) +
               " shares its bounds or moved while its frames were read; refusing the exact match";
      });
      return refuse();
    }
  }
  return best->first;
}

std::optional<std::size_t> compositor_path(const AtspiConnection& c, std::uint32_t pid,
                                           const std::vector<AtspiObjectRef>& toplevels,
                                           const std::vector<WindowSummary>& summaries, std::size_t target,
                                           bool browser, bool niri) {
  std::vector<std::pair<std::size_t, FrameTitle>> frames;
  for (std::size_t i = 0; i < toplevels.size(); ++i) {
    auto proxy = bounded_accessible_proxy(c, toplevels[i]);
    if (!proxy.ok()) return std::nullopt;
    auto role = bounded_get_role_name(proxy.value());
    if (!role.ok()) return std::nullopt;
    if (!window_like(role.value(), false)) continue;
    auto name = bounded_get_name(proxy.value());
    if (!name.ok()) return std::nullopt;
    FrameTitle t;
    t.name = name.value();
    if (browser) {
      auto attrs = bounded_get_attributes(proxy.value());
      if (!attrs.ok()) return std::nullopt;
      auto cls = attrs.value().find("class");
      t.root_view = cls != attrs.value().end() && (cls->second == "BrowserRootView" || cls->second == "BraveBrowserRootView");
      if (t.root_view) {
        auto proxies = bounded_get_proxies(proxy.value());
        if (!proxies.ok()) return std::nullopt;
        auto component = bounded_component_proxy(proxies.value());
        if (!component.ok()) return std::nullopt;
        auto extents = bounded_get_extents(component.value(), CoordType::screen);
        if (!extents.ok()) return std::nullopt;
        t.size_known = true;
        t.width = extents.value().width;
        t.height = extents.value().height;
      }
    }
    frames.emplace_back(i, std::move(t));
  }
  if (niri && target == 0 && summaries.size() == 1 && toplevels.size() == 1) return 0;
  return match_frame_by_title(frames, summaries, target);
}

}  // namespace

std::optional<std::pair<std::size_t, std::int64_t>> choose_x11_frame(const std::vector<FrameGeometry>& frames,
                                                                      const x11::Rect& window) {
  struct Scored {
    std::size_t index;
    std::int64_t score;
    Extents e;
  };
  std::vector<Scored> candidates;
  for (const auto& f : frames) {
    if (f.extents.width <= 0 || f.extents.height <= 0) continue;
    std::int64_t score = std::llabs(static_cast<std::int64_t>(f.extents.x) - window.x) +
                         std::llabs(static_cast<std::int64_t>(f.extents.y) - window.y) +
                         std::llabs(static_cast<std::int64_t>(f.extents.width) - window.width) +
                         std::llabs(static_cast<std::int64_t>(f.extents.height) - window.height);
    candidates.push_back({f.frame_index, score, f.extents});
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score < b.score : a.index < b.index;
  });
  const Scored& best = candidates.front();
  if (best.score >= 161) return std::nullopt;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Scored& other = candidates[i];
    if (other.score - best.score > 23) continue;
    if (best.score != 0) return std::nullopt;
    if (other.score == 0 || other.e.width != window.width || other.e.height != window.height) return std::nullopt;
  }
  return std::make_pair(best.index, best.score);
}

bool frame_matches_window(const FrameTitle& frame, const WindowSummary& window) {
  if (frame.name == window.title) return true;
  if (!(frame.root_view && frame.size_known && frame.width > 0 && frame.height > 0 && frame.width == window.width &&
        frame.height == window.height)) {
    return false;
  }
  const std::string& name = frame.name;
  const std::string& title = window.title;
  if (!title.empty() && name.rfind(title, 0) == 0) {
    std::string rest = name.substr(title.size());
    if (rest.rfind(" - ", 0) == 0) {
      std::string suffix = proc::trim(rest.substr(3));
      if (!suffix.empty() && printable(suffix)) return true;
    }
  }
  if (window.web_app && !name.empty() && name.size() <= title.size() &&
      title.compare(title.size() - name.size(), name.size(), name) == 0) {
    std::string before = title.substr(0, title.size() - name.size());
    if (before.size() >= 3 && before.compare(before.size() - 3, 3, " - ") == 0) {
      std::string prefix = proc::trim(before.substr(0, before.size() - 3));
      if (!prefix.empty() && printable(prefix)) return true;
    }
  }
  return false;
}

std::optional<std::size_t> match_frame_by_title(const std::vector<std::pair<std::size_t, FrameTitle>>& frames,
                                                const std::vector<WindowSummary>& windows, std::size_t target) {
  if (target >= windows.size() || windows[target].title.empty()) return std::nullopt;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i != target && windows[i].title == windows[target].title) return std::nullopt;
  }
  std::optional<std::size_t> chosen;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (!frame_matches_window(frames[f].second, windows[target])) continue;
    if (chosen) return std::nullopt;  // a later frame also matches
    chosen = f;
  }
  if (!chosen) return std::nullopt;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i != target && frame_matches_window(frames[*chosen].second, windows[i])) return std::nullopt;
  }
  return frames[*chosen].first;
}

std::vector<WindowSummary> hyprland_client_summaries(const std::vector<const compositor::HyprlandClient*>& clients) {
  std::vector<WindowSummary> out;
  for (const auto* c : clients) out.push_back({c->title, c->width, c->height, proc::is_browser_web_app_id(c->window_class)});
  return out;
}

std::vector<WindowSummary> niri_window_summaries(const std::vector<const compositor::NiriWindow*>& windows) {
  std::vector<WindowSummary> out;
  for (const auto* w : windows) {
    auto size = w->window_size.value_or(std::make_pair(0, 0));
    out.push_back({w->title, size.first, size.second, proc::is_browser_web_app_id(w->app_id)});
  }
  return out;
}

std::optional<std::size_t> correlate_window_frame(const AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id,
                                                  const std::vector<AtspiObjectRef>& toplevels) {
  auto s = session::cached_wayland_session();
  if (s.native() && s.compositor == session::Compositor::hyprland) {
    auto clients = compositor::hyprland_clients();
    if (!clients) return std::nullopt;
    std::vector<const compositor::HyprlandClient*> mine;
    std::optional<std::size_t> target;
    for (const auto& cl : *clients) {
      if (cl.pid != static_cast<std::int32_t>(pid)) continue;
      if (cl.address == window_id) target = mine.size();
      mine.push_back(&cl);
    }
    if (!target) return std::nullopt;
    return compositor_path(c, pid, toplevels, hyprland_client_summaries(mine), *target,
                           proc::executable_mentions_browser(pid), false);
  }
  if (s.native() && compositor::wayland_native_input_active()) {
    auto windows = compositor::niri_windows();
    if (!windows) return std::nullopt;
    auto mine = compositor::niri_windows_of_pid(*windows, pid);
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (mine[i]->id == window_id) target = i;
    }
    if (!target) return std::nullopt;
    return compositor_path(c, pid, toplevels, niri_window_summaries(mine), *target,
                           proc::executable_mentions_browser(pid), true);
  }
  if (toplevels.size() == 1) {
    if (!s.native()) return 0;
    auto budget = current_call_budget();
    if (budget > Clock::duration::zero()) {
      auto confirmed = run_blocking_within_deadline([pid, window_id] { return single_window_confirmed(pid, window_id); },
                                                    Clock::now() + budget);
      if (confirmed && *confirmed) return 0;
    }
  }
  return x11_path(c, pid, window_id, toplevels);
}

}  // namespace kiv::platform::atspi
