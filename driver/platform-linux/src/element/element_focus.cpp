#include "element/element_focus.hpp"

#include <fstream>
#include <iterator>

#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/bounded.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/member_call.hpp"
#include "session/action_scope.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::element {

using namespace atspi;

namespace {

constexpr auto kReadBack = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(25);

Outcome<bool> bounded_grab_focus(const InterfaceProxy& component) {
  return bounded_member_call<bool>(component, "GrabFocus");
}

bool focus_read_back(const AccessibleProxy& element) {
  const auto until = Clock::now() + kReadBack;
  while (true) {
    auto st = bounded_get_state(element);
    if (st.ok() && st.value().has(state::focused)) return true;
    if (Clock::now() + kPoll >= until) return false;
    if (!operation_pause(kPoll)) return false;
  }
}

Result<bool> grab(const AccessibleProxy& element, const std::string& suffix, const std::string& failed_suffix) {
  auto proxies = bounded_get_proxies(element);
  if (!proxies.ok()) {
    return fail("interface proxies unavailable: " +
                (proxies.failed() ? proxies.error().text() : std::string("timed out")));
  }
  auto component = bounded_component_proxy(proxies.value());
  if (!component.ok()) {
    return fail("Component interface unavailable: " +
                (component.failed() ? component.error().text() : std::string("timed out")));
  }
  // Moving the focus inside an action is input: none once the action is over.
  if (auto ctx = session::current_action_context(); ctx && (ctx->cancelled() || ctx->expired()))
    return fail(session::foreground_timeout_error());
  auto grabbed = bounded_grab_focus(component.value());
  if (grabbed.timed_out()) return fail("Component.GrabFocus timed out" + suffix);
  if (grabbed.failed()) return fail("Component.GrabFocus failed" + failed_suffix + ": " + grabbed.error().text());
  if (!grabbed.value()) return false;
  return focus_read_back(element);
}

Result<bool> focus_cached(const AtspiObjectRef& address) {
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(3), [&]() -> Result<bool> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto revalidated = revalidate_cached_element(**c, address);
      if (!revalidated) return fail(revalidated.error());
      return grab(revalidated->accessible, "", "");
    });
  });
  if (!r) return fail("focus_element (cached element) timed out");
  return std::move(*r);
}

Result<bool> focus_by_index(std::int32_t pid, std::uint64_t index, const std::optional<RecordedElement>& recorded) {
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(6), [&]() -> Result<bool> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto walked = walk::walk_accessible_tree_task(**c, pid);
      if (std::holds_alternative<walk::NoApplication>(walked)) {
        return fail("no AT-SPI application for pid " + std::to_string(pid));
      }
      if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
      const auto& nodes = std::get<std::vector<walk::SnapshotNode>>(walked);
      std::uint64_t seen = 0;
      for (const auto& n : nodes) {
        if (!n.shown || !walk::is_actionable(n)) continue;
        if (seen++ < index) continue;
        // A re-walk's N-th element is only the recorded one if it still looks like it.
        if (recorded && !matches_recorded(n.role, n.name, *recorded)) {
          return fail(cached_element_gone("the element at index " + std::to_string(index) + " is now " + n.role +
                                          " \"" + n.name + "\", not the recorded " + recorded->role + " \"" +
                                          recorded->name + "\""));
        }
        return grab(n.accessible, " for element " + std::to_string(index), " for element " + std::to_string(index));
      }
      return fail("element " + std::to_string(index) + " not found (total: " + std::to_string(nodes.size()) + ")");
    });
  });
  if (!r) return fail("focus_element timed out for pid " + std::to_string(pid));
  return std::move(*r);
}

}  // namespace

Result<bool> focus_element(std::int32_t pid, const FocusTarget& target) {
  if (target.address) {
    auto r = focus_cached(*target.address);
    // The re-walk fallback runs right after the address failed, often because
    // the element is gone: without the recorded identity to compare, the
    // N-th element of the re-walk could be any element.
    if (r.has_value() || !target.index || !target.recorded ||
        r.error().kind() == ErrorKind::input_may_have_landed) {
      return r;
    }
  } else if (!target.index) {
    return fail(no_dbus_address_error());
  }
  return focus_by_index(pid, *target.index, target.recorded);
}

bool process_uses_gtk(std::int32_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return false;
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return maps.find("libgtk-3.so") != std::string::npos || maps.find("libgtk-4.so") != std::string::npos;
}

}  // namespace kiv::platform::element
