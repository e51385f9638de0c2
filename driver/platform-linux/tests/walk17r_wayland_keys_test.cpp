// press_key and hotkey on native Wayland (real headless sway) with an
// element token the key road cannot use: an element that is gone is a stale
// token naming the row the token named, in each tool's own words, and an
// element that does not take the keyboard focus is refused naming that row.
// Nothing is pressed in either case.
//
// sway's IPC only talks to its own user: the tool calls run in a child
// process of this test binary (Walk17rWaylandKeysChild, which does nothing
// unless its environment names the steps), connected to the accessibility
// bus first and then down to sway's user.
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "atspi/native/connection.hpp"
#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

TEST(Walk17rWaylandKeysChild, Steps) {
  const char* steps = std::getenv("KIV_W17R_WAYLAND_KEYS_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by Walk17rWaylandKeys as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  uid_t uid = 0;
  in >> fixture >> uid;
  // The accessibility bus admits only its own user: connected first, then
  // down to sway's user for the compositor.
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto con = sway_container_of(fixture);
  ASSERT_TRUE(con);
  auto app = application_of(static_cast<std::uint32_t>(fixture));
  ASSERT_TRUE(app);
  auto label = find_element(app->app.ref, "label");
  ASSERT_TRUE(label);
  auto entry = find_element(app->app.ref, "text");
  ASSERT_TRUE(entry);

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk17r-keys");
  auto table = std::make_shared<core::ElementTable>();
  core::CachedElement gone;
  gone.accessible = core::AccessibleRef{label->ref.bus_name, "/org/a11y/atspi/accessible/99999999"};
  gone.role = "text";
  (*table)[3] = gone;
  core::CachedElement unfocusable;
  unfocusable.accessible = core::AccessibleRef{label->ref.bus_name, label->ref.path};
  unfocusable.role = label->role;
  unfocusable.name = label->name;
  (*table)[5] = unfocusable;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(fixture), *con, table, std::nullopt,
                                                   core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  auto press = keyboard::make_press_key_tool(context);
  auto hotkey = keyboard::make_hotkey_tool(context);
  const auto before = atspi::read_value(entry->ref);
  ASSERT_TRUE(before && *before);

  struct Case {
    core::DriverTool& tool;
    Json args;
    std::uint64_t row;
    std::string text;  // the refusal's text, or its beginning for a stale token
    bool stale = false;
  } cases[] = {
      {*press, {{"key", "x"}}, 3, "press_key: stale_element_token: observed AT-SPI object [3] is no longer present (",
       true},
      {*hotkey, {{"keys", {"shift", "x"}}}, 3,
       "hotkey: stale_element_token: observed AT-SPI object [3] is no longer present (", true},
      {*press, {{"key", "x"}}, 5, "AT-SPI Component.GrabFocus returned false for element 5"},
  };
  for (auto& c : cases) {
    Json args = c.args;
    args["pid"] = fixture;
    args["element_token"] = core::element_token_text(stored->key, c.row);
    args["delivery_mode"] = "foreground";
    auto r = call_tool(c.tool, args);
    ASSERT_TRUE(r.error()) << args.dump() << ": " << result_text(r);
    if (c.stale) {
      EXPECT_EQ(result_text(r).rfind(c.text, 0), 0u) << result_text(r);
      EXPECT_EQ(structured(r)["code"], "stale_element_token") << to_text(structured(r));
      EXPECT_EQ(structured(r)["effect"], "none") << to_text(structured(r));
    } else {
      EXPECT_EQ(result_text(r), c.text);
    }
  }
  auto after = atspi::read_value(entry->ref);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, **before) << "a key reached the entry";
}

TEST(Walk17rWaylandKeys, AnElementTheKeyRoadCannotUseIsRefusedNamingItsRow) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_W17R_WAYLAND_KEYS_STEPS=" +
                                                                   std::to_string(desk.sway_fixture_pid()) + " " +
                                                                   std::to_string(desk.sway_uid())};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = run_self_in_sway_session("Walk17rWaylandKeysChild.Steps", std::move(env), false);
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform::test
