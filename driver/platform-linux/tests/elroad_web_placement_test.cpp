// A web element's screen rectangle from its window reading, the document's
// offset, the window's origin and a self-drawn frame's shadow margin.
#include <gtest/gtest.h>

#include "pointer/web_element_placement.hpp"

namespace kiv::platform {
namespace {

TEST(ElroadWebPlacement, TheFramesShadowMarginIsTakenOffOnce) {
  struct Case {
    const char* what;
    pointer::WebPlacementFacts facts;
    core::ElementRect want;
  };
  const atspi::Extents button{190, 330, 170, 48};
  std::vector<Case> cases;
  {
    pointer::WebPlacementFacts f;
    f.element = button;
    f.origin = {100, 50};
    cases.push_back({"no margin", f, {290, 380, 170, 48}});
    f.surface_margin = {10, 10};
    cases.push_back({"a 10-pixel shadow", f, {280, 370, 170, 48}});
    f.origin = {INT32_MAX - 5, 0};
    f.surface_margin = {0, 0};
    cases.push_back({"saturates", f, {INT32_MAX, 330, 170, 48}});
  }
  for (const auto& c : cases) EXPECT_EQ(pointer::place_web_element(c.facts), c.want) << c.what;
}

}  // namespace
}  // namespace kiv::platform
