// Before a pointer press on an accessibility element: would the press at
// this screen point land on that element? The application is asked which
// element lies under the point and the answer is compared with the target.
// When something else owns the point, a selectable item with the target's
// name under a list, tree or table on the way up is offered instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "atspi/native/at_point.hpp"

namespace kiv::platform::atspi {

struct HitElement {
  std::string bus_name;
  std::string path;
  std::string role;
  std::string name;
  bool operator==(const HitElement&) const = default;
};

struct Hit {};
struct Miss {
  HitElement deepest;
};
struct Redirect {
  HitElement deepest;
  HitElement item;
  std::int32_t x = 0, y = 0;  // the item's centre on the screen
};
struct Inconclusive {};
using HitVerdict = std::variant<Hit, Miss, Redirect, Inconclusive>;

// Blocking; never fails (every failure is Inconclusive). Not on the
// accessibility run-time's own threads.
HitVerdict hit_test_element(const AtspiObjectRef& target, std::uint64_t window, std::uint32_t pid, std::int32_t x,
                            std::int32_t y);

// X11 facts of the window the chain uses.
struct HitWindowFacts {
  std::int32_t origin_x = 0, origin_y = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> frame_extents;  // (left, top)
  std::optional<std::pair<std::int32_t, std::int32_t>> screen;
};
// The body, under the caller's operation deadline.
Result<HitVerdict> hit_test_chain(const AtspiObjectRef& target, std::uint64_t window, std::uint32_t pid,
                                  std::int32_t x, std::int32_t y, const HitWindowFacts& facts);

// Whether `ancestor` is met on the way up from `start` (at most 32 steps).
bool is_ancestor_of(const AtspiConnection& c, const AtspiObjectRef& ancestor, const AtspiObjectRef& start);

}  // namespace kiv::platform::atspi
