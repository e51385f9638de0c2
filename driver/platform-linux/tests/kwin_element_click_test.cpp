// Element-token presses on a live KWin window (KWin cannot run here: the
// window is a driver-issued KWin id with the capture switch on, and KWin
// with the driver's helper script is a stand-in on a private session bus).
// KWin binds pointer input to one window only through libei, which this
// build lacks: the click tool refuses the element's pointer fallback, and
// the right and double click deliveries end in the KWin route's refusal.
// The elements are the GTK fixture's; nothing reaches it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compositor/kwin_helper.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/compositor_kwin.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/line_child.hpp"
#include "tool_test_support.hpp"
#include "tools/kwin_element_click.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

namespace fs = std::filesystem;
using compositor::kwin_id_registry;

constexpr const char* kUuid = "{77777777-kiv-element}";

class KwinElementClick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
    char tmpl[] = "/tmp/kiv-kwin-element-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/.kiv-driver");
    kwin_id_registry().reset();
    window_ = *kwin_id_registry().intern(kUuid);
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("kwin-element-click");
    // The fixture's button, as a snapshot of the KWin window recorded it.
    auto e = fixture_element("push button", std::string("Press me"));
    ASSERT_TRUE(e);
    core::CachedElement cached;
    cached.accessible = core::AccessibleRef{e->ref.bus_name, e->ref.path};
    cached.role = e->role;
    cached.name = e->name;
    auto table = std::make_shared<core::ElementTable>();
    (*table)[0] = cached;
    auto stored = context_->snapshots->store_snapshot(static_cast<std::int32_t>(pid_), window_, table, std::nullopt,
                                                      core::ScreenshotInput{}, true);
    ASSERT_TRUE(stored);
    token_ = core::element_token_text(stored->key, 0);
    status_before_ = fixture_status();
    ASSERT_FALSE(status_before_.empty());
  }
  void TearDown() override {
    kwin_.reset();
    bus_.reset();
    env_.clear();
    kwin_id_registry().reset();
    fs::remove_all(dir_);
    EXPECT_EQ(fixture_status(), status_before_) << "nothing reaches the application";
  }

  // The fixture's status label ("Ready", then "Clicked <n>").
  static std::string fixture_status() {
    auto app = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid()));
    if (!app) return {};
    std::string found;
    std::function<void(const AtspiObjectRef&, int)> walk = [&](const AtspiObjectRef& at, int depth) {
      auto children = atspi::read_children(connection(), at);
      if (depth > 30 || !found.empty() || !children.ok()) return;
      for (const auto& child : children.value()) {
        auto proxy = atspi::bounded_accessible_proxy(connection(), child);
        if (!proxy.ok()) continue;
        auto role = atspi::bounded_get_role_name(proxy.value());
        auto name = atspi::bounded_get_name(proxy.value());
        if (role.ok() && role.value() == "label" && name.ok() &&
            (name.value() == "Ready" || name.value().rfind("Clicked ", 0) == 0)) {
          found = name.value();
          return;
        }
        walk(child, depth + 1);
      }
    };
    walk(app->app.ref, 0);
    return found;
  }
  void capture_switch(const char* word) { std::ofstream(dir_ + "/.kiv-driver/kwin-window-capture") << word << "\n"; }
  void home() { env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.c_str())); }
  // A private session bus with the stand-in KWin (its helper at protocol 2,
  // the target window active), run through an executable named kwin_wayland.
  void kwin_with_helper() {
    bus_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_ + "/bus", "--print-address=1"});
    const std::string address = bus_->first_line();
    ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str()));
    ASSERT_EQ(::geteuid(), 0u) << "the stand-in KWin executable must be owned by root";
    const std::string exe = dir_ + "/kwin_wayland";
    fs::copy_file("/usr/bin/python3.11", exe);
    ::chmod(exe.c_str(), 0755);
    const nlohmann::json window = {{"token", 1},      {"active", true}, {"pid", pid_}, {"title", "t"},
                                   {"app_id", "a"},   {"x", 0},         {"y", 0},      {"w", 10},
                                   {"h", 10},         {"minimized", false}, {"stacking", 1}, {"uuid", kUuid}};
    const nlohmann::json spec = {{"version", 2}, {"windows", nlohmann::json::array({window})}};
    kwin_ = std::make_unique<kiv::testing::LineChild>(
        std::vector<std::string>{exe, std::string(KIV_PLATFORM_TEST_DIR) + "/kwin_target_stand_in.py", spec.dump()});
    ASSERT_EQ(kwin_->first_line(), "ready");
  }

  core::ToolResult call(const std::shared_ptr<core::DriverTool>& tool, Json args) {
    args["pid"] = pid_;
    args["element_token"] = token_;
    return call_tool(*tool, args);
  }

  std::string dir_, token_;
  std::uint32_t pid_ = 0;
  std::uint64_t window_ = 0;
  std::string status_before_;
  std::shared_ptr<core::PlatformToolContext> context_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<kiv::testing::LineChild> bus_, kwin_;
};

TEST_F(KwinElementClick, NoPointerFallbackAndTheKwinRouteRefusesRightAndDoubleClicks) {
  home();
  capture_switch("override-portal-deny");
  WaylandSessionScope wayland;
  ASSERT_TRUE(focus::kwin_window_id_live(window_));
  auto click = tools::make_click_tool(context_);
  auto right = tools::make_right_click_tool(context_);
  auto twice = tools::make_double_click_tool(context_);
  const std::string background = result_text(
      actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend));
  const std::string no_fallback = "foreground_unavailable: an element click on KWin window " +
                                  std::to_string(window_) +
                                  " has no pointer fallback; click the element's pixel with x and y instead";
  EXPECT_EQ(tools::kwin_element_click_refusal_text(window_), no_fallback);
  // Without the helper's input gate the KWin route names what it lacks.
  const std::string unbound = focus::kwin_input_binding_refusal(window_);
  struct Case {
    const char* name;
    std::shared_ptr<core::DriverTool> tool;
    Json args;
    std::string text;
    const char* code;
  } cases[] = {
      {"foreground click", click, {{"delivery_mode", "foreground"}}, no_fallback, "foreground_unavailable"},
      {"foreground middle click", click, {{"delivery_mode", "foreground"}, {"button", "middle"}}, no_fallback,
       "foreground_unavailable"},
      // A modifier skips the accessibility action: the pointer would be next.
      {"background modified click", click, {{"delivery_mode", "background"}, {"modifier", Json::array({"ctrl"})}},
       background, nullptr},
      {"foreground right_click", right, {{"delivery_mode", "foreground"}}, unbound, "foreground_unavailable"},
      {"foreground double_click", twice, {{"delivery_mode", "foreground"}}, unbound, "foreground_unavailable"},
      // The twins refuse in the background before the target is read; the
      // GTK fixture reads only real devices, which nothing of ours is here.
      {"background double_click", twice, {{"delivery_mode", "background"}},
       result_text(actions::background_unavailable_outcome(actions::BackgroundReason::synthetic_pointer_ignored)),
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_TRUE(r.error()) << c.name;
    EXPECT_EQ(result_text(r), c.text) << c.name;
    if (c.code) {
      EXPECT_EQ(structured(r)["code"], c.code) << c.name;
      EXPECT_EQ(structured(r)["effect"], "none") << c.name;
    }
  }

  // With the capture switch off the id is no live KWin window: the element
  // road goes on (and fails elsewhere, not with a KWin refusal).
  capture_switch("off");
  ASSERT_FALSE(focus::kwin_window_id_live(window_));
  auto r = call(click, Json{{"delivery_mode", "foreground"}});
  EXPECT_EQ(result_text(r).find("KWin window"), std::string::npos) << result_text(r);
}

TEST_F(KwinElementClick, WithTheHelpersInputGateTheMissingLibeiIsNamed) {
  home();
  capture_switch("override-portal-deny");
  kwin_with_helper();
  WaylandSessionScope wayland;
  ASSERT_TRUE(focus::kwin_window_id_live(window_));
  auto click = tools::make_click_tool(context_);
  for (auto tool : {tools::make_right_click_tool(context_), tools::make_double_click_tool(context_)}) {
    auto r = call(tool, Json{{"delivery_mode", "foreground"}});
    EXPECT_TRUE(r.error());
    EXPECT_EQ(result_text(r), focus::kKwinNoLibeiRefusal);
    EXPECT_EQ(structured(r)["code"], "foreground_unavailable");
  }
  auto r = call(click, Json{{"delivery_mode", "foreground"}});
  EXPECT_EQ(result_text(r), tools::kwin_element_click_refusal_text(window_));
}

}  // namespace
}  // namespace kiv::platform::test
