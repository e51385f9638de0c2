// A background window pixel click on a native Wayland session without the
// driver's compositor is refused once its point is read, before any input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "compositor_stand_in.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform {
namespace {

using nlohmann::json;
using test::call_tool;
using test::result_text;
using test::structured;

TEST(ClickBackgroundRefusal, NativeWaylandWithoutTheDriversCompositor) {
  test::WaylandSessionScope scope;
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto click = tools::make_click_tool(nullptr);
  struct Case {
    const char* name;
    json extra;
    std::string code;
    std::string text;  // the start of the refusal
  } cases[] = {
      {"background", {{"delivery_mode", "background"}}, "background_unavailable",
       "Background delivery is not available: "},
      {"unspecified", json::object(), "background_unavailable", "Background delivery is not available: "},
      {"modified", {{"modifier", {"ctrl"}}}, "background_unavailable", "Background delivery is not available: "},
      {"right button, twice", {{"button", "right"}, {"count", 2}}, "background_unavailable",
       "Background delivery is not available: "},
      // Argument refusals come first.
      {"capture with zoom", {{"capture_id", "capture_x"}, {"from_zoom", true}}, "invalid_arguments",
       "click.capture_id cannot be combined with from_zoom"},
  };
  for (const auto& c : cases) {
    json args{{"pid", ::getpid()}, {"window_id", 7}, {"x", 3}, {"y", 4}, {"_native_window_pixels", true}};
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) args[it.key()] = it.value();
    auto r = call_tool(*click, args);
    EXPECT_TRUE(r.error()) << c.name;
    EXPECT_EQ(structured(r)["code"], c.code) << c.name << ": " << result_text(r);
    EXPECT_EQ(result_text(r).rfind(c.text, 0), 0u) << c.name << ": " << result_text(r);
  }
}

}  // namespace
}  // namespace kiv::platform
