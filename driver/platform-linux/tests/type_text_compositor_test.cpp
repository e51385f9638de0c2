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
#include "kiv/core/sessions/snapshot_store.hpp"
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


// A pixel point (in the window's screenshot pixels) is clicked through the
// compositor before the text goes; a named field of a GTK application takes
// the text through AT-SPI (read back) and the compositor types nothing.
TEST(TypeTextCompositor, ThePointIsClickedFirstAndANamedFieldIsWrittenDirectly) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto text_of = [&]() -> std::string {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  };
  auto set_text = [&](const std::string& value) {
    auto m = *connection().bus->new_call(entry->ref.bus_name, entry->ref.path, "org.a11y.atspi.EditableText",
                                         "SetTextContents");
    m << value;
    (void)connection().bus->call(m, std::chrono::seconds(3));
  };
  const std::string saved = text_of();
  WaylandSessionScope scope;
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [pid](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (line == "g " + std::to_string(pid)) return "geometry 300 400 301 401\n";
        for (const char* verb : {"t ", "m ", "b "})
          if (line.rfind(verb, 0) == 0) return "ok\n";
        return "err unknown\n";
      },
      true);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  session::detect_wayland_session();
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  auto tool = keyboard::make_type_text_tool(context);
  const std::string who = "root:" + std::to_string(pid);

  // The point is in the pixels of the window's own screenshot: one taken at
  // half the window's size doubles into the window's coordinates.
  core::ScreenshotInput shot;
  shot.captured = true;
  shot.pixel_scale = 2;
  shot.width = 400;
  shot.height = 300;
  ASSERT_TRUE(context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), desk.fixture_xid(),
                                                 std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                 true));
  auto r = call_tool(*tool, Json{{"pid", pid}, {"window_id", desk.fixture_xid()}, {"x", 10}, {"y", 12},
                                 {"text", "ab"}, {"delivery_mode", "background"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Typed 2 character(s) (focus-free via kiv-compositor).");
  std::vector<std::string> sent;
  for (const auto& line : inject.requests())
    if (line.size() > 2 && line[1] == ' ' && std::string("mbt").find(line[0]) != std::string::npos)
      sent.push_back(line);
  EXPECT_EQ(sent, (std::vector<std::string>{"m " + who + " 0 20.0 24.0", "b " + who + " 0 272 1",
                                            "b " + who + " 0 272 0", "t " + who + " 6162"}));

  core::ElementTable table;
  core::CachedElement e;
  e.accessible = core::AccessibleRef{entry->ref.bus_name, entry->ref.path};
  e.role = "text";
  e.name = entry->name;
  table[3] = e;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), desk.fixture_xid(),
                                                   std::make_shared<const core::ElementTable>(std::move(table)),
                                                   std::nullopt, core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  set_text("");
  const auto lines_before = inject.requests().size();
  r = call_tool(*tool, Json{{"pid", pid}, {"element_token", core::element_token_text(stored->key, 3)},
                            {"text", "named"}, {"delivery_mode", "background"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_NE(result_text(r).find("via targeted AT-SPI"), std::string::npos) << result_text(r);
  EXPECT_EQ(text_of(), "named");
  EXPECT_EQ(inject.requests().size(), lines_before);
  set_text(saved);
}

}  // namespace
}  // namespace kiv::platform::test
