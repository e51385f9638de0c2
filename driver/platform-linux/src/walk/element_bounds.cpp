#include "walk/element_bounds.hpp"

#include "compositor/niri.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "atspi/native/debug.hpp"
#include "atspi/native/frame_origin.hpp"
#include "atspi/native/session_facts.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"
#include "walk/element_screen_bounds.hpp"
#include "walk/surface_inset.hpp"
#include "walk/web_content_offset.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::walk {

using namespace atspi;

namespace {

constexpr std::size_t kInFlight = 8;
constexpr auto kBudgetCap = std::chrono::seconds(20);

Clock::time_point blocking_deadline() {
  return Clock::now() + current_call_budget();
}

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  std::int64_t r = std::int64_t{a} - b;
  r = std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(r);
}

const SnapshotNode* frame_node(const std::vector<SnapshotNode>& nodes, std::optional<std::uint64_t> filter,
                               bool need_component) {
  for (const auto& n : nodes) {
    if (filter && n.toplevel_index != *filter) continue;
    if (!is_window_like_role(n.role)) continue;
    if (need_component && !n.has_component) continue;
    return &n;
  }
  return nullptr;
}

std::optional<Extents> node_extents(const SnapshotNode& n, CoordType type) {
  InterfaceProxies proxies{n.accessible, {}};
  proxies.interfaces.add(Iface::component);
  auto component = bounded_component_proxy(proxies);
  if (!component.ok()) return std::nullopt;
  auto e = bounded_get_extents(component.value(), type);
  if (!e.ok()) return std::nullopt;
  return e.value();
}

bool plausible_reading(const Extents& e) { return e.x >= -16384 && e.y >= -16384 && e.width >= 2 && e.height >= 2; }

// Whether the element scope is the requested window.
bool window_scope_proven(std::optional<std::uint64_t> filter, std::uint64_t window_id, std::uint32_t pid) {
  auto session = session::cached_wayland_session();
  if (window_id == 0 || filter || !session.native() || session.compositor == session::Compositor::hyprland) {
    return true;
  }
  auto answer = run_blocking_within_deadline(
      [pid, window_id] { return sole_shell_window_confirmed(pid, window_id, false); }, blocking_deadline());
  return answer.value_or(false);
}

}  // namespace

bool is_window_like_role(const std::string& role) {
  std::string r = proc::ascii_lower(role);
  return r == "window" || r == "dialog" || r == "frame" || r == "alert" || r == "file chooser";
}

std::pair<std::int32_t, std::int32_t> screen_offset(std::pair<std::int32_t, std::int32_t> start,
                                                    const std::optional<Extents>& window_frame) {
  auto [x, y] = start;
  if (window_frame) {
    if (window_frame->x < 0) x = saturating_sub(x, window_frame->x);
    if (window_frame->y < 0) y = saturating_sub(y, window_frame->y);
  }
  return {x, y};
}

std::optional<std::pair<std::int32_t, std::int32_t>> frame_rebase(const FrameRebaseFacts& f) {
  if (!f.client || !f.toolkit_frame) return std::nullopt;
  const Extents& t = *f.toolkit_frame;
  if (!plausible_reading(t)) return std::nullopt;
  if (f.outer && *f.outer == t) return std::nullopt;
  const Extents& c = *f.client;
  if (t.width == c.width && t.height == c.height && t.x >= -2 && t.x <= 2 && t.y >= -2 && t.y <= 2) {
    return std::make_pair(c.x - t.x, c.y - t.y);
  }
  return std::nullopt;
}

std::optional<std::pair<std::int32_t, std::int32_t>> detect_x11_frame_rebase(const std::vector<SnapshotNode>& nodes,
                                                                             std::optional<std::uint64_t> filter,
                                                                             std::uint64_t window_id) {
  auto to_extents = [](const std::optional<x11::Rect>& r) -> std::optional<Extents> {
    if (!r) return std::nullopt;
    return Extents{r->x, r->y, r->width, r->height};
  };
  FrameRebaseFacts facts;
  if (auto r = run_blocking_within_deadline([window_id] { return x11::x11_window_position(window_id); },
                                            blocking_deadline())) {
    facts.client = to_extents(*r);
  }
  if (auto r = run_blocking_within_deadline([window_id] { return x11::x11_outer_frame_geometry(window_id); },
                                            blocking_deadline())) {
    facts.outer = to_extents(*r);
  }
  const SnapshotNode* frame = frame_node(nodes, filter, true);
  if (!frame || !facts.client) return std::nullopt;
  facts.toolkit_frame = node_extents(*frame, CoordType::screen);
  return frame_rebase(facts);
}

std::vector<ElementBounds> query_element_bounds(const std::vector<const SnapshotNode*>& candidates,
                                                std::optional<std::uint64_t> filter, const BoundsFrameContext& ctx,
                                                Clock::time_point budget_deadline) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ElementBounds> out;
    std::size_t in_flight = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto accept_screen = [ctx](const Extents& e) {
    if (e.x == 0 && e.y == 0) return false;
    if (e.x < -16384 || e.y < -16384 || e.width < 2 || e.height < 2) return false;
    if (ctx.screen_size) {
      auto [sw, sh] = *ctx.screen_size;
      if (!(e.x < sw && e.y < sh && e.x + e.width > 0 && e.y + e.height > 0)) return false;
    }
    return true;
  };
  using Done = std::function<void(std::optional<ElementBounds>)>;
  // One GetExtents exchange, answered on the dispatch thread.
  // What a query keeps of its node: replies may come after the nodes are gone.
  struct Target {
    AccessibleProxy accessible;
    bool in_web_content = false;
  };
  auto extents_async = [budget_deadline](const Target& n, CoordType type,
                                         std::function<void(std::optional<Extents>)> then) {
    auto limit = std::min<Clock::duration>(kCallCap, budget_deadline - Clock::now());
    auto call = n.accessible.bus->new_call(n.accessible.ref.bus_name, n.accessible.ref.path,
                                           "org.a11y.atspi.Component", "GetExtents");
    if (!call || limit <= Clock::duration::zero()) return then(std::nullopt);
    try {
      *call << static_cast<std::uint32_t>(type);
    } catch (const sdbus::Error&) {
      return then(std::nullopt);
    }
    n.accessible.bus->call_async(*call, limit, [then](dbus::Outcome<sdbus::MethodReply> reply) {
      if (!reply.ok()) return then(std::nullopt);
      try {
        sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, std::int32_t> s;
        reply.value() >> s;
        then(Extents{std::get<0>(s), std::get<1>(s), std::get<2>(s), std::get<3>(s)});
      } catch (const sdbus::Error&) {
        then(std::nullopt);
      }
    });
  };
  auto start = [&](const Target& n, std::uint64_t index, Done done) {
    auto frame_reading = [n, index, ctx, done, extents_async] {
      extents_async(n, ctx.origin_proven ? CoordType::window : CoordType::screen,
                    [n, index, ctx, done](std::optional<Extents> e) {
                      if (!e || !plausible_reading(*e)) return done(std::nullopt);
                      std::int32_t dx = 0, dy = 0;
                      if (n.in_web_content && ctx.web_content_offset) std::tie(dx, dy) = *ctx.web_content_offset;
                      done(ElementBounds{index, e->x + dx + ctx.offset_x, e->y + dy + ctx.offset_y, e->width,
                                         e->height});
                    });
    };
    if (ctx.origin_proven && !n.in_web_content && !ctx.native_wayland_client) {
      extents_async(n, CoordType::screen, [index, done, frame_reading, accept_screen](std::optional<Extents> e) {
        if (e && accept_screen(*e)) return done(ElementBounds{index, e->x, e->y, e->width, e->height});
        frame_reading();
      });
    } else {
      frame_reading();
    }
  };
  std::size_t next = 0;
  std::unique_lock lock(shared->mutex);
  while (true) {
    while (shared->in_flight < kInFlight && next < candidates.size()) {
      std::uint64_t index = next;
      const SnapshotNode& n = *candidates[next++];
      if (!n.has_component || (filter && n.toplevel_index != *filter)) continue;
      ++shared->in_flight;
      lock.unlock();
      start(Target{n.accessible, n.in_web_content}, index, [shared](std::optional<ElementBounds> b) {
        std::lock_guard l(shared->mutex);
        if (b) shared->out.push_back(*b);
        --shared->in_flight;
        shared->cv.notify_all();
      });
      lock.lock();
    }
    if (Clock::now() >= budget_deadline) break;
    if (shared->in_flight == 0 && next >= candidates.size()) break;
    std::size_t before = shared->in_flight;
    shared->cv.wait_until(lock, budget_deadline, [&] { return shared->in_flight < before; });
  }
  return shared->out;
}

BoundsPassOutcome element_bounds_pass(const std::vector<SnapshotNode>& nodes, std::optional<std::uint64_t> filter,
                                      std::uint64_t window_id, std::uint32_t pid) {
  const auto session = session::cached_wayland_session();
  BoundsPassOutcome withheld;
  // 1-2: the window's origin, with the frame's title as a hint.
  std::optional<std::string> title;
  if (const SnapshotNode* f = frame_node(nodes, filter, false)) title = f->name;
  std::optional<Origin> origin;
  if (auto r = run_blocking_within_deadline([=] { return window_frame_origin(pid, window_id, title); },
                                            blocking_deadline())) {
    origin = *r;
  }
  // 3: a compositor that places windows itself must vouch for the origin.
  if (session.native() && session.compositor == session::Compositor::hyprland && (!origin || !filter)) {
    withheld.note = kOriginNote;
    return withheld;
  }
  // 4: with the desktop-shell helper attested, an unknown origin is not guessed.
  if (!origin) {
    auto attested =
        run_blocking_within_deadline([window_id] { return shell_helper_attested(window_id); }, blocking_deadline());
    if (!attested || *attested) {
      withheld.note = kOriginNote;
      return withheld;
    }
  }
  // On a native Wayland session without a proven origin, readings in screen
  // coordinates are the client's own guess: publish none.
  if (!origin && session.mode != session::WaylandMode::not_wayland) {
    withheld.note = kOriginNote;
    return withheld;
  }
  if (!window_scope_proven(filter, window_id, pid)) {
    withheld.note = kScopeNote;
    return withheld;
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> screen;
  if (!session.native()) {
    if (auto r = run_blocking_within_deadline([] { return x11::x11_screen_size(); }, blocking_deadline())) {
      if (*r) screen = std::make_pair(std::int32_t{(*r)->first}, std::int32_t{(*r)->second});
    }
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> rebase;
  if (!origin && !session.native() && window_id != 0) rebase = detect_x11_frame_rebase(nodes, filter, window_id);
  std::optional<Extents> window_frame;
  if (origin) {
    if (const SnapshotNode* f = frame_node(nodes, filter, true)) window_frame = node_extents(*f, CoordType::window);
  }
  std::pair<std::int32_t, std::int32_t> start{0, 0};
  if (origin) start = *origin;
  else if (rebase) start = *rebase;
  auto offset = screen_offset(start, window_frame);
  // Readings from a self-drawn frame's surface corner, outside its shadow.
  if (origin && session.native()) {
    if (auto m = sway_surface_margin(nodes, filter, window_id, static_cast<std::int32_t>(pid))) {
      offset.first = saturating_sub(offset.first, m->first);
      offset.second = saturating_sub(offset.second, m->second);
      atspi_debug([&] {
        return "element bounds: surface margin (" + std::to_string(m->first) + "," + std::to_string(m->second) + ")";
      });
    }
  }
  if (origin) {
    atspi_debug([&] {
      return "element bounds: WINDOW coords + screen offset (" + std::to_string(origin->first) + "," +
             std::to_string(origin->second) + ")";
    });
  } else if (rebase) {
    atspi_debug([&] {
      return "element bounds: SCREEN coords + X11 frame rebase (" + std::to_string(rebase->first) + "," +
             std::to_string(rebase->second) + ")";
    });
  }
  std::vector<const SnapshotNode*> candidates;
  for (const auto& n : nodes) {
    if (n.shown && is_actionable(n)) candidates.push_back(&n);
  }
  auto left = operation_deadline() ? std::max(Clock::duration::zero(), *operation_deadline() - Clock::now())
                                   : Clock::duration(std::chrono::seconds(3));
  const auto budget_deadline = Clock::now() + std::min<Clock::duration>(left, kBudgetCap);
  bool native_client = false;
  if (auto r = run_blocking_within_deadline(
          [pid, window_id] { return is_native_wayland_client(static_cast<std::int32_t>(pid), window_id); },
          std::min(budget_deadline, blocking_deadline()))) {
    native_client = *r;
  }
  if (window_readings_only()) native_client = true;
  // The proven origin already places the window; web content adds only where
  // its document starts inside it.
  auto web_offset =
      web_document_offset(ContentOffsetInput{filter, &nodes, window_id, static_cast<std::int32_t>(pid)});
  BoundsFrameContext ctx{origin.has_value(), offset.first, offset.second, screen, web_offset, native_client};
  BoundsPassOutcome out;
  out.bounds = query_element_bounds(candidates, filter, ctx, budget_deadline);
  std::sort(out.bounds.begin(), out.bounds.end(),
            [](const ElementBounds& a, const ElementBounds& b) { return a.index < b.index; });
  out.complete = Clock::now() < budget_deadline;
  if (!out.complete) {
    atspi_debug([&] {
      return "snapshot bounds: time budget exhausted; returning " + std::to_string(out.bounds.size()) + " bound(s)";
    });
  }
  return out;
}

}  // namespace kiv::platform::walk
