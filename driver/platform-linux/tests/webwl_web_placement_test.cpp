// Where a web page's element lies on a native Wayland session, from its
// readings: its own frame inside the browser window plus the window's proven
// origin; for a page a separate process renders, the document's offset inside
// the window as well, moved below the browser's chrome when the window's
// content is as wide as the document and taller.
#include <gtest/gtest.h>

#include "pointer/web_element_placement.hpp"

namespace kiv::platform::pointer {
namespace {

TEST(WebElementPlacement, FrameDocumentOffsetAndOriginMakeTheScreenRectangle) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    atspi::Extents element;
    std::optional<atspi::Extents> document;
    std::pair<std::int32_t, std::int32_t> origin;
    Size content;
    core::ElementRect want;
  } cases[] = {
      // The browser process serves the page: its frame is window-relative.
      {"same process", {190, 357, 170, 48}, std::nullopt, {2, 25}, Size({1276, 693}), {192, 382, 170, 48}},
      // The page's document starts at (0, 0) in its own process; the window
      // is 120 pixels taller than the document: the chrome above it.
      {"document below the chrome", {10, 20, 50, 30}, atspi::Extents{0, 0, 1198, 780}, {100, 200},
       Size({1200, 900}), {110, 340, 50, 30}},
      // A document that reads its own place inside the window keeps it when
      // that is lower than the chrome's proof.
      {"document's own offset", {10, 20, 50, 30}, atspi::Extents{4, 150, 1198, 780}, {100, 200}, Size({1200, 900}),
       {114, 370, 50, 30}},
      // Five pixels narrower than the window: no chrome proof, the reading
      // stands.
      {"narrower document", {10, 20, 50, 30}, atspi::Extents{0, 8, 1195, 780}, {100, 200}, Size({1200, 900}),
       {110, 228, 50, 30}},
      // No window size known: the document's reading alone.
      {"no content size", {10, 20, 50, 30}, atspi::Extents{0, 8, 1198, 780}, {0, 0}, std::nullopt, {10, 28, 50, 30}},
      // Far coordinates saturate rather than wrap.
      {"saturated", {INT32_MAX - 5, 0, 10, 10}, std::nullopt, {100, 0}, std::nullopt, {INT32_MAX, 0, 10, 10}},
  };
  for (const auto& c : cases) {
    WebPlacementFacts facts;
    facts.element = c.element;
    facts.document = c.document;
    facts.origin = c.origin;
    facts.content_size = c.content;
    const auto r = place_web_element(facts);
    EXPECT_EQ(r.x, c.want.x) << c.name;
    EXPECT_EQ(r.y, c.want.y) << c.name;
    EXPECT_EQ(r.width, c.want.width) << c.name;
    EXPECT_EQ(r.height, c.want.height) << c.name;
  }
}

}  // namespace
}  // namespace kiv::platform::pointer
