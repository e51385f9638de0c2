// Where an element inside a web document lies on a native Wayland session.
// The element reads its frame relative to its top-level surface; a page that
// a separate process renders (WebKitGTK's web process) reads it relative to
// its own document instead, so the document's offset inside the window is
// added (moved below the browser's chrome where the window's size proves
// it). The window's origin is the one the compositor proves for the window's
// owner; without it there is no placement.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "atspi/native/connection.hpp"
#include "atspi/native/bounded.hpp"
#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::pointer {

struct WebPlacementFacts {
  atspi::Extents element;                                  // the element's window reading
  std::optional<atspi::Extents> document;                  // the separate process's document, window reading
  std::pair<std::int32_t, std::int32_t> origin{0, 0};      // the window's content origin, compositor-proven
  std::optional<std::pair<std::uint32_t, std::uint32_t>> content_size;  // the window's content size
  // A self-drawn frame's shadow: its window readings start this far above
  // and left of the content the compositor places.
  std::pair<std::int32_t, std::int32_t> surface_margin{0, 0};
};

// The element's screen rectangle from those facts (pure; exposed for tests).
core::ElementRect place_web_element(const WebPlacementFacts& facts);

// Blocking. Errors: the element is gone (cached_element_gone), it reports no
// frame, or the window's origin is unproven.
struct WebElementPlacement {
  core::ElementRect screen;
  std::pair<std::int32_t, std::int32_t> origin{0, 0};
};
Result<WebElementPlacement> web_element_placement(const atspi::AtspiObjectRef& element, std::uint64_t window,
                                                  std::uint32_t pid);

}  // namespace kiv::platform::pointer
