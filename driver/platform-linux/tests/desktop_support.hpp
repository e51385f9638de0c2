// Shared helpers of the platform tests that run against the test desktop.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/app_lookup.hpp"
#include "atspi/native/bounded.hpp"
#include "atspi/native/children.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::test {

using atspi::AtspiObjectRef;

// Brings up the X11 desktop with the fixture and points this process at it.
inline ::testing::AssertionResult x11_fixture_desktop() {
  auto& desk = kiv::testing::shared_desktop();
  auto up = desk.require(kiv::testing::Component::fixture);
  if (up) {
    desk.export_environment(kiv::testing::Session::x11);
    // An earlier test in this process may have left the session detection
    // on a Wayland desktop.
    session::detect_wayland_session();
  }
  return up;
}

inline const atspi::AtspiConnection& connection() {
  auto c = atspi::atspi_connection();
  if (!c) {
    ADD_FAILURE() << c.error().message();
    std::abort();
  }
  return **c;
}

// The application accessible of `pid`.
inline std::optional<atspi::FoundApplication> application_of(std::uint32_t pid) {
  auto r = atspi::find_application_for_pid(connection(), pid);
  if (auto* found = std::get_if<atspi::FoundApplication>(&r)) return *found;
  return std::nullopt;
}

struct FoundElement {
  AtspiObjectRef ref;
  std::string role;
  std::string name;
};

// Depth-first search under `root` for the first element with this role (and
// name, when given).
inline std::optional<FoundElement> find_element(const AtspiObjectRef& root, const std::string& role,
                                                const std::optional<std::string>& name = std::nullopt,
                                                int depth = 0) {
  if (depth > 30) return std::nullopt;
  auto children = atspi::read_children(connection(), root);
  if (!children.ok()) return std::nullopt;
  for (const auto& child : children.value()) {
    auto proxy = atspi::bounded_accessible_proxy(connection(), child);
    if (!proxy.ok()) continue;
    auto r = atspi::bounded_get_role_name(proxy.value());
    auto n = atspi::bounded_get_name(proxy.value());
    if (r.ok() && r.value() == role && (!name || (n.ok() && n.value() == *name))) {
      return FoundElement{child, r.value(), n.ok() ? n.value() : std::string()};
    }
    if (auto deeper = find_element(child, role, name, depth + 1)) return deeper;
  }
  return std::nullopt;
}

// An element of the fixture's main window.
inline std::optional<FoundElement> fixture_element(const std::string& role,
                                                   const std::optional<std::string>& name = std::nullopt) {
  auto app = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid()));
  if (!app) return std::nullopt;
  return find_element(app->app.ref, role, name);
}

inline std::string name_of(const AtspiObjectRef& ref) {
  auto proxy = atspi::bounded_accessible_proxy(connection(), ref);
  if (!proxy.ok()) return "<no proxy>";
  auto n = atspi::bounded_get_name(proxy.value());
  return n.ok() ? n.value() : "<no name>";
}

// The screen extents of an element, when it has a component to read them from.
inline std::optional<atspi::Extents> screen_extents(const AtspiObjectRef& ref) {
  auto proxy = atspi::bounded_accessible_proxy(connection(), ref);
  if (!proxy.ok()) return std::nullopt;
  auto proxies = atspi::bounded_get_proxies(proxy.value());
  if (!proxies.ok()) return std::nullopt;
  auto component = atspi::bounded_component_proxy(proxies.value());
  if (!component.ok()) return std::nullopt;
  auto ext = atspi::bounded_get_extents(component.value(), atspi::CoordType::screen);
  if (!ext.ok()) return std::nullopt;
  return ext.value();
}

// Asks the X11 fixture to open a window ("<command> <title><extra>") and
// returns the window id it answers ("ok <command> ... <xid>"); 0, with a
// failure recorded, when it does not.
inline std::uint64_t open_fixture_window(const std::string& command, const std::string& title,
                                         const std::string& extra = "") {
  std::string answer;
  EXPECT_TRUE(kiv::testing::shared_desktop().fixture_command(command + " " + title + extra, kiv::testing::Fixture::x11,
                                                             &answer));
  if (answer.rfind("ok " + command + " ", 0) != 0) {
    ADD_FAILURE() << answer;
    return 0;
  }
  return std::stoull(answer.substr(answer.rfind(' ') + 1));
}

}  // namespace kiv::platform::test
