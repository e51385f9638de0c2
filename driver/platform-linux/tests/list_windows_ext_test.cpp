// list_windows on a native Wayland session whose compositor offers only the
// ext toplevel list and ext capture, against the libwayland-server
// stand-in: the toplevels are listed under the registry's ids, and a listed
// id reaches the ext capture route.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "capture/ext_toplevel_ids.hpp"
#include "capture/window_capture.hpp"
#include "compositor_stand_in.hpp"
#include "ext_capture_stand_in.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::test {
namespace {

bool is_ext_id(std::uint64_t id) { return (id >> 32) == (capture::kExtToplevelIdBase >> 32); }

TEST(ExtToplevelListing, ListedUnderRegistryIdsAndReachableByThem) {
  WaylandSessionScope scope;
  ExtStandInConfig config;
  config.toplevels = {"listing-one", "listing-two", ""};  // an empty identifier is never listed
  ExtStandIn server(scope.dir() + "/wayland-ext", config);
  ::setenv("WAYLAND_DISPLAY", (scope.dir() + "/wayland-ext").c_str(), 1);
  ASSERT_TRUE(session::detect_wayland_session().native());

  auto tool = tools::make_list_windows_tool(nullptr);
  auto r = call_tool(*tool, Json::object());
  ASSERT_FALSE(r.error()) << result_text(r);
  const Json windows = structured(r)["windows"];
  // The toplevels first; the accessibility bus's own windows (none of them
  // the stand-in's) follow.
  ASSERT_GE(windows.size(), 2u) << windows.dump();
  for (std::size_t i = 2; i < windows.size(); ++i)
    EXPECT_LT(windows[i]["window_id"].get<std::uint64_t>(), capture::kExtToplevelIdBase) << windows.dump();
  const auto one = capture::assign_ext_toplevel_id("listing-one");
  const auto two = capture::assign_ext_toplevel_id("listing-two");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(windows[0]["window_id"], *one);
  EXPECT_EQ(windows[1]["window_id"], *two);
  EXPECT_EQ(windows[1]["title"], "stand-in");
  EXPECT_EQ(windows[1]["pid"], nullptr);
  EXPECT_NE(result_text(r).find("window_id=" + std::to_string(*two)), std::string::npos) << result_text(r);

  // The listed id is captured by the ext route: toplevel 1 is {11, 21, 31}.
  auto answer = capture::capture_window_route(capture::WindowCaptureRoute::ExtToplevel,
                                              windows[1]["window_id"].get<std::uint64_t>(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<capture::RgbaImage>(answer))
      << (std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : "not applicable");
  EXPECT_EQ(std::get<capture::RgbaImage>(answer).pixels[0], 11);
}

TEST(ExtToplevelListing, NotTheSourceWhereItCannotServe) {
  struct Case {
    const char* what;
    bool capture_sources;
    std::optional<std::uint32_t> pid;
    bool inject_socket;
  };
  const Case cases[] = {
      {"no ext capture of toplevels", false, std::nullopt, false},
      {"a pid filter (the list names no process)", true, 4242, false},
      {"the driver's own compositor", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    WaylandSessionScope scope;
    ExtStandInConfig config;
    config.toplevel_sources = c.capture_sources;
    ExtStandIn server(scope.dir() + "/wayland-ext", config);
    ::setenv("WAYLAND_DISPLAY", (scope.dir() + "/wayland-ext").c_str(), 1);
    if (c.inject_socket) ::setenv("KIV_INJECT_SOCKET", (scope.dir() + "/inject").c_str(), 1);
    session::detect_wayland_session();
    for (const auto& w : tools::list_session_windows(c.pid))
      EXPECT_FALSE(is_ext_id(w.window_id)) << c.what << ": " << w.window_id << " " << w.title;
  }
}

}  // namespace
}  // namespace kiv::platform::test
