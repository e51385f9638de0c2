// The two small vocabularies of the semantic page read: where an element is
// for the person (its visibility class) and what an agent may do with it
// (its declared actions). Stored with every semantic page ref, so they live
// apart from the capture records.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::core {

enum class VisibilityClass : std::uint8_t {
  in_viewport = 0,
  near_viewport = 1,
  offscreen = 2,
  css_hidden = 3,
  no_layout = 4,
  page_occluded = 5,
  unknown = 6,
};

enum class SemanticActionKind : std::uint8_t { click = 0, type = 1, upload = 2, pointer = 3, scroll = 4 };

std::string_view visibility_class_word(VisibilityClass v);
std::string_view semantic_action_word(SemanticActionKind a);

}  // namespace kiv::core
