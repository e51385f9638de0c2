// Element-token clicks on a native Hyprland session, against stand-ins of
// its IPC socket and of the input plug-in's lanes (Hyprland cannot run
// here). The elements are the GTK fixture's, read over AT-SPI; the stand-in
// compositor places the fixture's window where the X server has it, so the
// element's window-local centre is known and checked in the lane's request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "lane_stand_in.hpp"
#include "pointer/pointer_common.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

constexpr std::uint64_t kWindow = 0xabc;

std::string client_at(std::uint64_t address, std::int64_t pid, std::int32_t x, std::int32_t y) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) +
         ",\"title\":\"Kiv Fixture\",\"class\":\"c\",\"at\":[" + std::to_string(x) + "," + std::to_string(y) +
         "],\"size\":[800,600],\"xwayland\":false}";
}

struct HyprlandStandIn {
  HyprlandStandIn(bool isolated_lane, const std::string& clients)
      : mode("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", isolated_lane ? "1" : nullptr),
        scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "testsig"}}),
        ipc(scope.dir() + "/hypr/testsig/.socket.sock",
            [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false),
        lanes(scope.dir() + "/hypr/testsig", isolated_lane, true) {}
  ~HyprlandStandIn() { lanes.hang_up_all(); }
  ScopedEnv mode;
  WaylandSessionScope scope;
  SocketServer ipc;
  LaneStandIn lanes;
};

class HyprlandElementClick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
    auto pos = x11::x11_window_position(kiv::testing::shared_desktop().fixture_xid());
    ASSERT_TRUE(pos);
    origin_ = {pos->x, pos->y};
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("hyprland-element-click");
  }

  // A token for the fixture's element of `role`, bound to `window`, with its
  // window-local centre.
  std::pair<std::string, std::string> token_for(const std::string& role, const std::optional<std::string>& name,
                                                std::uint64_t window) {
    auto e = fixture_element(role, name);
    EXPECT_TRUE(e);
    if (!e) return {};
    auto ext = screen_extents(e->ref);
    EXPECT_TRUE(ext);
    if (!ext) return {};
    core::CachedElement cached;
    cached.accessible = core::AccessibleRef{e->ref.bus_name, e->ref.path};
    cached.role = e->role;
    cached.name = e->name;
    cached.bounds = core::ElementRect{ext->x, ext->y, static_cast<std::uint32_t>(ext->width),
                                      static_cast<std::uint32_t>(ext->height)};
    auto table = std::make_shared<core::ElementTable>();
    (*table)[0] = cached;
    auto stored = context_->snapshots->store_snapshot(static_cast<std::int32_t>(pid_), window, table, std::nullopt,
                                                      core::ScreenshotInput{}, true);
    EXPECT_TRUE(stored);
    if (!stored) return {};
    const std::string point = std::to_string(pointer::round_pixel(ext->x + ext->width / 2.0 - origin_.first)) + " " +
                              std::to_string(pointer::round_pixel(ext->y + ext->height / 2.0 - origin_.second));
    return {core::element_token_text(stored->key, 0), point};
  }

  int clicks_at(HyprlandStandIn& s, const std::string& point, const std::string& tail) {
    int n = 0;
    for (const auto& r : s.lanes.requests())
      if (r.rfind("CLICK ", 0) == 0 && r.find(" 7 " + point + " " + tail) != std::string::npos) ++n;
    return n;
  }

  std::uint32_t pid_ = 0;
  std::pair<std::int32_t, std::int32_t> origin_;
  std::shared_ptr<core::PlatformToolContext> context_;
};

TEST_F(HyprlandElementClick, TheIsolatedLanePressesTheElementsCentre) {
  HyprlandStandIn s(true, "[" + client_at(kWindow, pid_, origin_.first, origin_.second) + "]");
  auto registry = core::process_session_registry();
  const Json who{{"session", "hypr-element"}, {"_transport_session_id", "conn:hypr-element"}};
  auto started = core::start_session_call(
      *registry, Json{{"session", "hypr-element"}, {"_public_session_label", "hypr-element"},
                      {"_transport_session_id", "conn:hypr-element"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  auto click = tools::make_click_tool(context_);

  // A text field is pressed with the pointer (an accessibility action would
  // not put the caret there): through the lane, at the element's centre.
  auto [token, point] = token_for("text", std::nullopt, kWindow);
  ASSERT_FALSE(token.empty());
  Json args = who;
  args["pid"] = pid_;
  args["element_token"] = token;
  auto r = call_tool(*click, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_isolated_input);
  EXPECT_EQ(clicks_at(s, point, "272 1"), 1) << point;

  // A modified click would press keys the lane cannot carry.
  args["modifier"] = Json::array({"ctrl"});
  const auto sent = s.lanes.requests().size();
  r = call_tool(*click, args);
  EXPECT_EQ(result_text(r),
            "background_unavailable: modified element clicks are unavailable on native Wayland: isolated input does "
            "not carry pointer modifier state");
  EXPECT_EQ(s.lanes.requests().size(), sent);
  core::end_session_call(*registry, who);
}

TEST_F(HyprlandElementClick, TheForegroundLaneAndItsRefusals) {
  HyprlandStandIn s(false, "[" + client_at(kWindow, pid_, origin_.first, origin_.second) + "]");
  auto registry = core::process_session_registry();
  const Json who{{"session", "hypr-fg"}, {"_transport_session_id", "conn:hypr-fg"}};
  auto started = core::start_session_call(*registry, Json{{"session", "hypr-fg"}, {"_public_session_label", "hypr-fg"},
                                                          {"_transport_session_id", "conn:hypr-fg"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  s.lanes.set_override([](unsigned, const std::string& r) -> std::string {
    if (r.rfind("CLICK", 0) == 0) return R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";
    return "";
  });
  auto click = tools::make_click_tool(context_);
  auto [token, point] = token_for("push button", std::string("Press me"), kWindow);
  ASSERT_FALSE(token.empty());
  Json args = who;
  args["pid"] = pid_;
  args["element_token"] = token;
  args["delivery_mode"] = "foreground";

  // A double click goes to the plug-in's foreground lane at the centre.
  args["count"] = 2;
  auto r = call_tool(*click, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_foreground_input);
  EXPECT_EQ(s.lanes.count("FOREGROUND_TARGET " + std::to_string(pid_) + " abc"), 1);
  EXPECT_EQ(clicks_at(s, point, "272 2"), 1) << point;

  const auto sent = s.lanes.requests().size();
  args["count"] = 1;
  args["modifier"] = Json::array({"shift"});
  EXPECT_EQ(result_text(call_tool(*click, args)),
            "foreground_unavailable (unsupported_operation): modified clicks are unsupported");
  // A token bound to no window names no exact target.
  auto [unbound, unused] = token_for("push button", std::string("Press me"), 0);
  args.erase("modifier");
  args["element_token"] = unbound;
  EXPECT_EQ(result_text(call_tool(*click, args)),
            "foreground_unavailable (unsupported_operation): an exact window_id or window-bound element token is "
            "required");
  EXPECT_EQ(s.lanes.requests().size(), sent);
  core::end_session_call(*registry, who);
}

}  // namespace
}  // namespace kiv::platform::test
