// Shared helpers of the platform tests that run against the test desktop.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "atspi/native/app_lookup.hpp"
#include "atspi/native/bounded.hpp"
#include "atspi/native/children.hpp"
#include "kiv/testing/desktop.hpp"

namespace kiv::platform::test {

using atspi::AtspiObjectRef;

// Brings up the X11 desktop with the fixture and points this process at it.
inline ::testing::AssertionResult x11_fixture_desktop() {
  auto& desk = kiv::testing::shared_desktop();
  auto up = desk.require(kiv::testing::Component::fixture);
  if (up) desk.export_environment(kiv::testing::Session::x11);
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

}  // namespace kiv::platform::test
