// The record a window read keeps for each row of its element table. The
// accessibility walk fills it; the snapshot store keeps it and hands out
// plain copies, and the tools that act on an element read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace kiv::core {

// Where an element lives on the accessibility bus.
struct AccessibleRef {
  std::string bus_name;
  std::string object_path;
  bool operator==(const AccessibleRef&) const = default;
};

// An element's screen rectangle in desktop pixels.
struct ElementRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ElementRect&) const = default;
};

struct CachedElement {
  std::optional<AccessibleRef> accessible;
  std::optional<ElementRect> bounds;
  // The element lies inside a web document.
  bool in_web_document = false;
  // Never a candidate for activation at a screen point.
  bool excluded = false;
  std::string role;
  std::string name;
  bool operator==(const CachedElement&) const = default;
};

// One read's rows by row number. Shared and never changed once stored.
using ElementTable = std::unordered_map<std::uint64_t, CachedElement>;
using SharedElementTable = std::shared_ptr<const ElementTable>;

}  // namespace kiv::core
