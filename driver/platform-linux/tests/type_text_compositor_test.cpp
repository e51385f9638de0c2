// type_text on the driver's own compositor, against a stand-in of its inject
// socket served by this process (the display's own compositor): the text
// goes as one typing line for the target process, in the background as
// well, and text the socket's protocol cannot carry is refused with nothing
// sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

TEST(TypeTextCompositor, TypesFocusFreeThroughTheInjectSocket) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto pid = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  WaylandSessionScope scope;
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [pid](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (line == "g " + std::to_string(pid)) return "geometry 300 400 301 401\n";
        if (line.rfind("t ", 0) == 0) return "ok\n";
        return "err unknown\n";
      },
      true);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  session::detect_wayland_session();
  auto tool = keyboard::make_type_text_tool(nullptr);
  auto typed_lines = [&] {
    int n = 0;
    for (const auto& r : inject.requests()) n += r.rfind("t ", 0) == 0;
    return n;
  };

  auto r = call_tool(*tool, Json{{"pid", pid}, {"text", "hi there"}, {"delivery_mode", "background"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Typed 8 character(s) (focus-free via kiv-compositor).");
  EXPECT_EQ(structured(r)["path"], "key_events");
  EXPECT_EQ(structured(r)["characters"], 8);
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_kiv_compositor_inject);
  int sent = 0;
  for (const auto& line : inject.requests())
    if (line == "t root:" + std::to_string(pid) + " 6869207468657265") ++sent;
  EXPECT_EQ(sent, 1);

  // Outside printable ASCII the socket's protocol has no line for it.
  const int before = typed_lines();
  r = call_tool(*tool, Json{{"pid", pid}, {"text", "h\xC3\xA9"}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r),
            "kiv-compositor cannot type '\xC3\xA9': only printable ASCII plus newline and tab are supported in the v1 "
            "injection protocol");
  EXPECT_EQ(typed_lines(), before);
}

}  // namespace
}  // namespace kiv::platform::test
