// type_text on headless sway with text beyond the keyboard layout: accented
// and emoji characters typed as real key events through the Wayland
// virtual keyboard into the GTK fixture's entry (its point clicked first),
// counted as characters, and read back exactly over AT-SPI.
//
// sway's IPC only talks to its own user: the typing half runs in a child
// process of this test binary as sway's user (Walk17tSwayTypingChild, which
// does nothing unless its environment names the steps).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "process_probe_support.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

const std::string kTyped = "Caf\xC3\xA9 \xF0\x9F\x8E\x89 ok";  // 9 characters, 13 bytes

TEST(Walk17tSwayTypingChild, Steps) {
  const char* steps = std::getenv("KIV_WALK17T_SWAY_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by Walk17tSwayTyping as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int ex = 0, ey = 0;
  in >> fixture >> ex >> ey;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto con = sway_container_of(fixture);
  ASSERT_TRUE(con);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  // The point click reads pixels of a screenshot this session took of the
  // window, at its own size.
  core::ScreenshotInput shot;
  shot.captured = true;
  ASSERT_TRUE(context->snapshots->store_snapshot(static_cast<std::int32_t>(fixture), *con,
                                                 std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                 false));
  auto tool = keyboard::make_type_text_tool(context);
  auto r = call_tool(*tool, Json{{"pid", fixture},
                                 {"window_id", *con},
                                 {"text", kTyped},
                                 {"x", ex},
                                 {"y", ey},
                                 {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Typed 9 character(s) (via Wayland virtual-keyboard).");
  EXPECT_EQ(structured(r)["path"], "key_events");
  EXPECT_EQ(structured(r)["characters"], 9);
}

TEST(Walk17tSwayTyping, AccentedAndEmojiTextReadsBackExactly) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
  ASSERT_TRUE(app);
  auto entry = find_element(app->app.ref, "text");
  ASSERT_TRUE(entry);
  auto call = [&](const char* interface, const char* method, const std::string* text) {
    auto m = *connection().bus->new_call(entry->ref.bus_name, entry->ref.path, interface, method);
    if (text) m << *text;
    return connection().bus->call(m, 3s).ok();
  };
  const std::string empty;
  ASSERT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &empty));
  auto e = screen_extents(entry->ref);
  ASSERT_TRUE(e);
  // GTK on sway reports window-relative extents: the window pixels the
  // point takes.
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << e->x + e->width / 2 << ' ' << e->y + e->height / 2;
  auto [status, output] =
      run_self_in_sway_session("Walk17tSwayTypingChild.Steps", {"KIV_WALK17T_SWAY_STEPS=" + steps.str()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  auto read = [&]() -> std::string {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  };
  EXPECT_TRUE(eventually([&] { return read() == kTyped; })) << read();
  // Other tests find the entry by its usual text.
  const std::string hello = "hello";
  EXPECT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &hello));
}

}  // namespace
}  // namespace kiv::platform::test
