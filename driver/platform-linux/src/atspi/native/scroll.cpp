#include "atspi/native/scroll.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "atspi/native/debug.hpp"
#include "atspi/native/element_ops.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::atspi {

namespace {

constexpr auto kScrollLimit = std::chrono::seconds(25);
constexpr auto kStepLimit = std::chrono::seconds(3);
constexpr std::size_t kMaxCandidates = 64;
constexpr std::size_t kMaxProbes = 8;

struct Progress {
  bool input_sent = false;
  std::uint32_t acknowledged = 0;
};

// A nested bound that ends at `until` or at the operation's own deadline, whichever is sooner.
Clock::duration bound_until(Clock::time_point until) {
  auto outer = operation_deadline();
  if (outer && *outer < until) until = *outer;
  return until - Clock::now();
}

bool valid_geometry(const Extents& e) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  return e.x != kMin && e.y != kMin && e.width > 0 && e.height > 0;
}

// The step sequence: N DoAction calls, each acknowledged within its own 3 s.
Result<Done> send_steps(const InterfaceProxy& action, std::int32_t index, std::uint64_t amount,
                        std::optional<ScrollProbeSet> probes, const std::string& direction, Progress& progress) {
  std::uint64_t steps = amount == 0 ? 1 : amount;
  std::optional<Positions> baseline;
  if (probes) baseline = probes->baseline;
  for (std::uint64_t s = 1; s <= steps; ++s) {
    atspi_debug([&] {
      return "scroll sequence dispatch step=" + std::to_string(s) +
             " baseline=" + (baseline ? "Some(" + positions_text(*baseline) + ")" : std::string("None"));
    });
    auto step_deadline = Clock::now() + kStepLimit;
    progress.input_sent = true;
    Outcome<bool> answer = TimedOut{};
    {
      // The step deadline bounds the acknowledgement (inside the operation's own).
      OperationScope step(bound_until(step_deadline));
      answer = atspi_call_with_timeout(action, index);
    }
    if (answer.timed_out()) return fail("scroll action timed out");
    if (answer.failed()) return fail(answer.error().text());
    if (!answer.value()) return fail("scroll action returned false");
    ++progress.acknowledged;
    atspi_debug([&] { return "scroll sequence acknowledged step=" + std::to_string(s); });
    if (s < amount && baseline) {
      auto settled = wait_for_scroll_settle(*probes, direction, *baseline, step_deadline);
      if (!settled) return fail(settled.error());
      baseline = std::move(*settled);
    }
  }
  return Done{};
}

Result<Done> scroll_by_value(const InterfaceProxies& proxies, const std::string& direction, std::uint64_t amount,
                             Progress& progress) {
  auto value = bounded_value_proxy(proxies);
  if (value.failed()) return fail(value_interface_unavailable_error(value.error()));
  if (value.timed_out()) return fail(value_interface_unavailable_error({"", "timed out"}));
  auto current = bounded_current_value(value.value());
  if (!current.ok()) return fail("scroll value lookup timed out");
  double now = current.value();
  auto minimum = bounded_value_property(value.value(), "MinimumValue");
  auto maximum = bounded_value_property(value.value(), "MaximumValue");
  auto increment = bounded_value_property(value.value(), "MinimumIncrement");
  double step = increment.ok() && increment.value() > 0 ? increment.value() : 1.0;
  double target = scrolled_value(now, minimum.ok() ? minimum.value() : now, maximum.ok() ? maximum.value() : now, step,
                                 direction, amount);
  progress.input_sent = true;
  auto written = bounded_set_current_value(value.value(), target);
  if (!written.ok()) return fail("scroll value update timed out");
  progress.acknowledged = 1;
  return Done{};
}

Result<Done> scroll_body(std::int32_t pid, const ElementIdentity& element, const std::string& direction,
                         std::uint64_t amount, bool page_wise, Progress& progress) {
  auto c = atspi_connection();
  if (!c) return fail(c.error());
  auto walked = walk::walk_accessible_tree_task(**c, pid);
  if (std::holds_alternative<walk::NoApplication>(walked)) {
    return fail("no AT-SPI application for pid " + std::to_string(pid));
  }
  if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
  const auto& nodes = std::get<std::vector<walk::SnapshotNode>>(walked);
  const walk::SnapshotNode* node = find_walked_element(element, nodes);
  if (node == nullptr) return fail(element_not_found_error(element, nodes.size()));
  auto interfaces = get_interfaces_unbounded(node->accessible);
  if (interfaces.failed()) return fail(interface_proxies_unavailable_error(interfaces.error()));
  if (interfaces.timed_out()) return fail(interface_proxies_unavailable_error({"", "timed out"}));
  InterfaceProxies proxies{node->accessible, interfaces.value()};
  auto [preferred, alternative] = scroll_action_names(direction);
  std::optional<std::int32_t> chosen;
  if (auto action = bounded_action_proxy(proxies); action.ok()) {
    auto count = bounded_action_count(action.value());
    std::int32_t n = count.ok() ? count.value() : 0;
    for (std::int32_t i = 0; i < n && !chosen; ++i) {
      auto name = bounded_action_name(action.value(), i);
      if (!name.ok()) continue;
      std::string compact = compact_action_name(name.value());
      if (compact == preferred || compact == alternative) chosen = i;
    }
    if (chosen) {
      std::optional<ScrollProbeSet> probes;
      if (page_wise && amount >= 2) {
        auto index = static_cast<std::size_t>(node - nodes.data());
        auto selected = select_scroll_probes(proxies, nodes, index);
        if (!selected) return fail(selected.error());
        probes = std::move(*selected);
      }
      return send_steps(action.value(), *chosen, amount, std::move(probes), direction, progress);
    }
  }
  if (!node->has_value) return fail("the element exposes neither directional scroll actions nor Value");
  return scroll_by_value(proxies, direction, amount, progress);
}

}  // namespace

std::pair<const char*, const char*> scroll_action_names(const std::string& direction) {
  if (direction == "up") return {"scrollup", "scrollbackward"};
  if (direction == "left") return {"scrollleft", "scrollbackward"};
  if (direction == "right") return {"scrollright", "scrollforward"};
  return {"scrolldown", "scrollforward"};
}

std::string compact_action_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

double scrolled_value(double current, double minimum, double maximum, double step, const std::string& direction,
                      std::uint64_t amount) {
  if (direction == "up" || direction == "left") step = -step;
  double steps = static_cast<double>(amount == 0 ? 1 : amount);
  double v = current + step * steps;
  // A range that is not one (minimum above maximum, or not numbers) is not
  // applied: the value is written as computed.
  if (!(minimum <= maximum)) return v;
  if (v < minimum) v = minimum;
  if (v > maximum) v = maximum;
  return v;
}

Error element_not_found_error(const ElementIdentity& element, std::size_t walked) {
  if (const auto* row = std::get_if<std::uint64_t>(&element)) {
    return Error("element " + std::to_string(*row) + " not found (total: " + std::to_string(walked) + ")");
  }
  return Error("the observed element is no longer in the application's accessibility tree");
}

Error value_interface_unavailable_error(const DbusError& e) { return Error("Value interface unavailable: " + e.text()); }

Result<AtspiScrollOutcome> scroll_element(std::int32_t pid, const ElementIdentity& element, const std::string& direction,
                                          std::uint64_t amount, bool page_wise) {
  Progress progress;
  auto timed = atspi_block_on([&]() -> Result<Done> {
    auto r = with_operation_deadline(kScrollLimit,
                                     [&] { return scroll_body(pid, element, direction, amount, page_wise, progress); });
    if (!r) return fail("scroll_element timed out for pid " + std::to_string(pid));
    return std::move(*r);
  });
  if (timed) return AtspiScrollOutcome{true, progress.acknowledged, std::nullopt};
  if (progress.input_sent) return AtspiScrollOutcome{false, progress.acknowledged, timed.error().display()};
  return fail(timed.error());
}

// ---------------------------------------------------------------------------
// Movement observation

std::string positions_text(const Positions& p) {
  std::string out = "[";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::to_string(p[i].first) + ", " + std::to_string(p[i].second) + ")";
  }
  return out + "]";
}

std::vector<std::size_t> scroll_probe_candidates(const std::vector<walk::SnapshotNode>& nodes, std::size_t target) {
  std::vector<std::size_t> out;
  for (std::size_t i = target + 1; i < nodes.size() && out.size() < kMaxCandidates; ++i) {
    if (nodes[i].depth <= nodes[target].depth) break;
    out.push_back(i);
  }
  return out;
}

Result<Positions> observe_scroll_geometry(const InterfaceProxy& target, const std::vector<InterfaceProxy>& probes,
                                          CoordType coord) {
  auto first = bounded_get_extents(target, coord);
  if (!first.ok()) return fail("scroll target geometry unavailable");
  Positions out;
  for (const auto& probe : probes) {
    auto e = bounded_get_extents(probe, coord);
    if (!e.ok()) return fail("scroll probe disappeared");
    if (!valid_geometry(first.value()) || !valid_geometry(e.value())) return fail("scroll probe geometry invalid");
    out.emplace_back(static_cast<std::int64_t>(e.value().x) - first.value().x,
                     static_cast<std::int64_t>(e.value().y) - first.value().y);
  }
  auto second = bounded_get_extents(target, coord);
  if (!second.ok() || !(second.value() == first.value())) return fail("scroll target geometry changed during observation");
  return out;
}

Result<ScrollProbeSet> select_scroll_probes(const InterfaceProxies& target, const std::vector<walk::SnapshotNode>& nodes,
                                            std::size_t target_index) {
  auto component = bounded_component_proxy(target);
  if (component.failed()) return fail(component.error().text());
  if (component.timed_out()) return fail("timed out");
  std::vector<InterfaceProxy> candidates;
  for (std::size_t i : scroll_probe_candidates(nodes, target_index)) {
    if (!nodes[i].has_component) continue;
    auto proxies = bounded_get_proxies(nodes[i].accessible);
    if (!proxies.ok()) continue;
    auto probe = bounded_component_proxy(proxies.value());
    if (!probe.ok()) continue;
    candidates.push_back(probe.value());
  }
  for (CoordType coord : {CoordType::window, CoordType::screen}) {
    std::vector<InterfaceProxy> usable;
    for (const auto& probe : candidates) {
      if (observe_scroll_geometry(component.value(), {probe}, coord)) usable.push_back(probe);
      if (usable.size() == kMaxProbes) break;
    }
    if (usable.empty()) continue;
    auto baseline = observe_scroll_geometry(component.value(), usable, coord);
    if (!baseline) return fail(baseline.error());
    return ScrollProbeSet{component.value(), std::move(usable), coord, std::move(*baseline)};
  }
  return fail("no usable descendant scroll probes");
}

bool probes_moved(const Positions& baseline, const Positions& now, const std::string& direction) {
  for (std::size_t i = 0; i < now.size() && i < baseline.size(); ++i) {
    if (direction == "up" && now[i].second > baseline[i].second) return true;
    if (direction == "left" && now[i].first > baseline[i].first) return true;
    if (direction == "right" && now[i].first < baseline[i].first) return true;
    if (direction != "up" && direction != "left" && direction != "right" && now[i].second < baseline[i].second) {
      return true;
    }
  }
  return false;
}

Result<Positions> wait_for_scroll_settle(const ScrollProbeSet& set, const std::string& direction,
                                         const Positions& baseline, Clock::time_point step_deadline) {
  Positions previous = baseline;
  int stable = 0;
  auto started = Clock::now();
  const Error late("scroll movement did not settle before deadline");
  for (;;) {
    if (Clock::now() >= step_deadline) return fail(late);
    Result<Positions> sample = fail("");
    {
      OperationScope bound(bound_until(step_deadline));
      sample = observe_scroll_geometry(set.target, set.probes, set.coord);
    }
    if (Clock::now() >= step_deadline) return fail(late);
    if (!sample) return fail(sample.error());
    const Positions& now = *sample;
    bool settled = false;
    if (!now.empty() && now.size() == baseline.size()) {
      if (probes_moved(baseline, now, direction)) stable = now == previous ? stable + 1 : 0;
      else stable = 0;
      previous = now;
      settled = stable >= 2;
    }
    atspi_debug([&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      return "scroll sequence sample elapsed_ms=" + std::to_string(ms) + " positions=" + positions_text(now) +
             " settled=" + (settled ? "true" : "false");
    });
    if (settled) return now;
    auto pause = std::min(Clock::now() + std::chrono::milliseconds(25), step_deadline);
    std::this_thread::sleep_until(pause);
  }
}

}  // namespace kiv::platform::atspi
