// The pointer tools (click, right_click, double_click, scroll) on Xvfb +
// openbox with the GTK fixture: every effect is read back over AT-SPI, the
// person's pointer with xdotool and the focus from the X server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/capture_admission.hpp"
#include "pointer/point_hit.hpp"
#include "pointer/pointer_common.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

extern char** environ;

namespace kiv::platform::test {
namespace {

// A pid no process holds: one below the system's limit, checked free.
std::int64_t unused_pid() {
  std::int64_t limit = 32768;
  if (std::ifstream in("/proc/sys/kernel/pid_max"); in) in >> limit;
  for (std::int64_t pid = limit - 1; pid > 2; --pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return pid;
  }
  return limit - 1;
}

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// ---- pure pieces ----------------------------------------------------------------

TEST(PointerArgs, ButtonsPairsAndRoles) {
  EXPECT_EQ(pointer::parse_mouse_button("left"), 1);
  EXPECT_EQ(pointer::parse_mouse_button("middle"), 2);
  EXPECT_EQ(pointer::parse_mouse_button("right"), 3);
  EXPECT_EQ(pointer::parse_mouse_button("Right"), 1);
  EXPECT_EQ(pointer::parse_mouse_button(""), 1);

  struct Pair {
    Json args;
    const char* detail;  // nullptr: accepted
  };
  for (const auto& c : {Pair{Json{{"x", 1}, {"y", 2.5}}, nullptr}, Pair{Json{{"x", 10}, {"y", nullptr}}, "x was given without y"},
                        Pair{Json{{"x", "10"}, {"y", 5}}, "y was given without x"},
                        Pair{Json::object(), "no element_token and no x/y were given"}}) {
    auto r = pointer::check_xy_pairing("right_click", c.args);
    if (!c.detail) {
      EXPECT_FALSE(r) << c.args.dump();
      continue;
    }
    ASSERT_TRUE(r) << c.args.dump();
    EXPECT_TRUE(r->error());
    EXPECT_NE(result_text(*r).find(c.detail), std::string::npos) << result_text(*r);
    EXPECT_EQ(result_text(*r).rfind("right_click: invalid arguments: ", 0), 0u);
    EXPECT_EQ(structured(*r)["code"], "invalid_arguments");
  }

  EXPECT_TRUE(pointer::is_value_input_role(" Text "));
  EXPECT_TRUE(pointer::is_value_input_role("COMBO BOX"));
  EXPECT_FALSE(pointer::is_value_input_role("text field"));
  EXPECT_FALSE(pointer::is_value_input_role("combobox"));
  EXPECT_FALSE(pointer::is_value_input_role(""));
  EXPECT_TRUE(pointer::is_menu_role("Radio Menu Item"));
  EXPECT_FALSE(pointer::is_menu_role("menubar"));

  EXPECT_EQ(pointer::round_pixel(100.5), 101);
  EXPECT_EQ(pointer::round_pixel(-2.5), -3);
  EXPECT_EQ(pointer::round_pixel(std::nan("")), 0);
  EXPECT_EQ(pointer::round_pixel(1e12), 2147483647);
  EXPECT_EQ(pointer::truncate_pixel(-2.7), -2);

  EXPECT_EQ(pointer::format_budget(12s), "12s");
  EXPECT_EQ(pointer::format_budget(11999876543ns), "11.999876543s");
  EXPECT_EQ(pointer::format_budget(12120ms), "12.12s");
  EXPECT_EQ(pointer::format_budget(250ms), "250ms");
  EXPECT_EQ(pointer::foreground_timeout_text("desktop click", 12s),
            "foreground_timeout: desktop click did not complete within 12s; the X server or the target application "
            "may be wedged. Take a screenshot before retrying");
}

TEST(PointerResults, SentencesPointsAndInputErrors) {
  pointer::PointerClickOutcome o;
  o.kind = pointer::PointerClickOutcome::Kind::mpx_pointer;
  o.pointer.focus_unchanged = true;
  o.pointer.region_diff_pct = 0.4;
  auto landed = pointer::pointer_click_result_text(o, "background");
  EXPECT_NE(landed.find("the screen around the point changed (0.4% of the region)"), std::string::npos) << landed;
  EXPECT_NE(landed.find("focus untouched"), std::string::npos);
  o.pointer.region_diff_pct = 0.39;
  auto quiet = pointer::pointer_click_result_text(o, "background");
  EXPECT_NE(quiet.find("did not visibly change (0.39% of the region)"), std::string::npos) << quiet;
  o.pointer.region_diff_pct.reset();
  x11::PopupWindow a{11, 1, 2, 3, 4, "a", 7}, b{22, 5, 6, 70, 80, "", std::nullopt};
  o.pointer.popups = {a, b};
  o.pointer.popups_appeared = 2;
  auto popups = pointer::pointer_click_result_text(o, "background");
  EXPECT_NE(popups.find("2 popup window(s) appeared and the screen around the point changed (0.0% of the region)"),
            std::string::npos)
      << popups;
  EXPECT_NE(popups.find("get_window_state(pid=<pid>, window_id=22)"), std::string::npos) << popups;
  EXPECT_EQ(popups.find("window_id=11"), std::string::npos);

  // A result without structured content gets one holding the points; an
  // image first gets the point text as a trimmed item at the end.
  auto r = pointer::window_point_result(core::text_result("Clicked"), {3, 4}, std::make_pair(10, 20));
  EXPECT_EQ(result_text(r), "Clicked [window_point=(3, 4) screen_point=(10, 20)]");
  EXPECT_EQ(structured(r)["window_point"], Json::array({3, 4}));
  core::ToolResult image;
  image.content.push_back(core::ToolContent::image_item("AAAA", "image/png"));
  image = pointer::window_point_result(std::move(image), {1, 2}, std::nullopt);
  ASSERT_EQ(image.content.size(), 2u);
  EXPECT_EQ(image.content[1].text, "[window_point=(1, 2)]");
  EXPECT_FALSE(structured(image).contains("screen_point"));

  struct Case {
    Error error;
    const char* code;
    const char* suggestion_part;
  };
  for (const auto& c :
       {Case{Error("foreground_timeout: x did not complete"), "foreground_timeout", "Take a screenshot"},
        Case{Error("foreground_unavailable: act without pid and window_id"), "foreground_unavailable", "Drop pid"},
        Case{Error("foreground_unavailable: niri cannot"), "foreground_unavailable", "Take a new screenshot"},
        Case{Error("foreground_unavailable: no adapter"), "foreground_unavailable", "bring_to_front"},
        Case{Error("covered", ErrorKind::target_occluded), "target_occluded", nullptr},
        Case{Error("outside", ErrorKind::point_outside_window), "point_outside_window", nullptr}}) {
    auto out = pointer::outcome_from_input_error(c.error);
    EXPECT_TRUE(out.error());
    EXPECT_EQ(structured(out)["code"], c.code) << c.error.message();
    if (c.suggestion_part)
      EXPECT_NE(structured(out)["suggestion"].get<std::string>().find(c.suggestion_part), std::string::npos);
  }
  // Only a text that starts with the word counts.
  auto plain = pointer::outcome_from_input_error(Error("late foreground_timeout"));
  EXPECT_TRUE(plain.error());
  EXPECT_EQ(plain.structured_json(), nullptr);
}

TEST(PointerTools, DescriptorsAreBuiltOnceInTheirOrder) {
  const auto& click = tools::click_definition();
  EXPECT_EQ(&click, &tools::click_definition());
  EXPECT_EQ(click.name, "click");
  EXPECT_EQ(click.description.size(), 1994u);
  EXPECT_TRUE(click.destructive);
  const Json& schema = click.input_schema.get();
  EXPECT_EQ(schema["required"], Json::array());
  std::vector<std::string> keys;
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "cursor_id", "pid", "window_id", "x", "y", "element_token",
                                            "capture_id", "button", "count", "modifier", "from_zoom", "scope",
                                            "coordinate_frame", "delivery_mode"}));
  EXPECT_EQ(tools::right_click_definition().description.size(), 800u);
  EXPECT_EQ(tools::double_click_definition().description.size(), 475u);
  EXPECT_FALSE(tools::double_click_definition().input_schema.get()["properties"].contains("modifier"));
  const auto& scroll = tools::scroll_definition();
  EXPECT_FALSE(scroll.destructive);
  EXPECT_EQ(scroll.input_schema.get()["required"], Json::array({"direction"}));
}

TEST(PointerTools, RefusalsBeforeAnyInput) {
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("refusals");
  auto click = tools::make_click_tool(context);
  struct Case {
    Json args;
    std::string text_start;
    std::optional<std::string> code;
  };
  for (const auto& c : {
           Case{Json{{"x", 5}, {"y", 6}}, "click: x,y given with no pid/window_id requires scope=\"desktop\"",
                "desktop_coordinate_scope_required"},
           Case{Json{{"x", 5}, {"y", 6}, {"coordinate_frame", "desktop"}}, "click: x,y given with no pid",
                "desktop_coordinate_scope_required"},
           Case{Json{{"capture_id", "capture_x"}, {"pid", 1}}, "click.capture_id requires both x and y coordinates.",
                "invalid_arguments"},
           Case{Json{{"x", 5}, {"y", 6}, {"scope", "desktop"}, {"count", 0}}, "click.count must be at least 1.",
                "invalid_arguments"},
           // The desktop click reads its typed arguments: no silent left click.
           Case{Json{{"x", 5}, {"y", 6}, {"scope", "desktop"}, {"button", "Left"}}, "click: invalid arguments: ",
                "invalid_arguments"},
           Case{Json{{"x", 5}, {"y", 6}, {"scope", "desktop"}, {"target", "screen"}}, "click: invalid arguments: ",
                "invalid_arguments"},
           Case{Json{{"x", 5}, {"y", 6}, {"scope", "desktop"}, {"count", -1}}, "click: invalid arguments: ",
                "invalid_arguments"},
           Case{Json::object(), "Missing required integer field: pid", std::nullopt},
           Case{Json{{"pid", 1}, {"button", "Left"}}, "click: unknown button \"Left\"", std::nullopt},
           Case{Json{{"pid", 1}, {"x", 3}, {"y", 4}}, "Provide either element_token or window_id + x/y.", std::nullopt},
           Case{Json{{"pid", 1}, {"window_id", 7}, {"x", 3}, {"y", 4}, {"capture_id", "capture_x"}, {"from_zoom", true}},
                "click.capture_id cannot be combined with from_zoom", "invalid_arguments"},
           Case{Json{{"pid", 1}, {"window_id", 7}, {"x", 3}, {"y", 4}, {"from_zoom", true}},
                "The zoom coordinate context is missing", "zoom_context_missing"},
           Case{Json{{"pid", 1}, {"element_token", "s0000beef:3"}}, "", std::nullopt},
       }) {
    auto r = call_tool(*click, c.args);
    EXPECT_TRUE(r.error()) << c.args.dump();
    EXPECT_EQ(result_text(r).rfind(c.text_start, 0), 0u) << c.args.dump() << " -> " << result_text(r);
    if (c.code) EXPECT_EQ(structured(r)["code"], *c.code) << c.args.dump();
  }
  auto right = tools::make_right_click_tool(context);
  // A pid with no process tree: pid 1's descendants can include a browser
  // another test started, and a browser's background refusal comes first.
  auto r = call_tool(*right, Json{{"pid", unused_pid()}, {"x", 3}});
  EXPECT_NE(result_text(r).find("x was given without y"), std::string::npos) << result_text(r);
  auto scroll = tools::make_scroll_tool(context);
  auto bad_by = call_tool(*scroll, Json{{"pid", 1}, {"window_id", 7}, {"direction", "down"}, {"by", "Page"}});
  EXPECT_EQ(result_text(bad_by), "Invalid scroll by: unknown variant `Page`, expected one of `line`, `page`");
  auto both = call_tool(*scroll, Json{{"pid", 1}, {"window_id", 7}, {"direction", "down"}, {"x", 1}});
  EXPECT_NE(result_text(both).find("x was given without y"), std::string::npos);
}

// ---- on the desktop -----------------------------------------------------------------

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// The person's pointer, as xdotool reads it.
std::string mouse_location() {
  auto s = run_output("xdotool getmouselocation 2>/dev/null");
  auto at = s.find(" screen:");
  return at == std::string::npos ? s : s.substr(0, at);
}

void collect_names(const AtspiObjectRef& root, const std::string& role, std::vector<std::pair<AtspiObjectRef, std::string>>& out,
                   int depth = 0) {
  if (depth > 30) return;
  auto children = atspi::read_children(connection(), root);
  if (!children.ok()) return;
  for (const auto& child : children.value()) {
    auto proxy = atspi::bounded_accessible_proxy(connection(), child);
    if (!proxy.ok()) continue;
    auto r = atspi::bounded_get_role_name(proxy.value());
    if (r.ok() && r.value() == role) {
      auto n = atspi::bounded_get_name(proxy.value());
      out.emplace_back(child, n.ok() ? n.value() : std::string());
    }
    collect_names(child, role, out, depth + 1);
  }
}

// The count the status label shows ("Clicked <n>"); 0 for "Ready".
int fixture_clicks() {
  auto app = application_of(static_cast<std::uint32_t>(shared_desktop().fixture_pid()));
  if (!app) return -1;
  std::vector<std::pair<AtspiObjectRef, std::string>> labels;
  collect_names(app->app.ref, "label", labels);
  static const std::regex kClicked("Clicked ([0-9]+)");
  for (const auto& [ref, name] : labels) {
    std::smatch m;
    if (std::regex_match(name, m, kClicked)) return std::stoi(m[1]);
  }
  return 0;
}

class PointerDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("pointer-tests");
    auto registry = core::CaptureRegistry::create({});
    ASSERT_TRUE(registry);
    context_->captures = *registry;
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    fixture_ = shared_desktop().fixture_xid();
  }
  void TearDown() override {
    (void)shared_desktop().fixture_command("close Person");
    for (const char* key : {"default", "cap", "bench"}) input::release_session_mpx(key);
  }

  // The person works in a second window, the pointer far from the fixture.
  xcb_window_t person_window() {
    // Out of the fixture's way: the fixture sits at the top left.
    return open_person_window(*conn_, {1200, 700}, [](xcb_window_t w) {
      (void)run_output("xdotool windowmove " + std::to_string(w) + " 700 500 2>/dev/null");
    });
  }

  // The centre of a fixture element in the fixture window's pixels.
  std::pair<int, int> window_point_of(const std::string& role, const std::string& name) {
    auto e = fixture_element(role, name);
    EXPECT_TRUE(e);
    if (!e) return {0, 0};
    auto ext = screen_extents(e->ref);
    auto pos = x11::x11_window_position(fixture_);
    EXPECT_TRUE(ext && pos);
    if (!ext || !pos) return {0, 0};
    return {ext->x + ext->width / 2 - pos->x, ext->y + ext->height / 2 - pos->y};
  }

  core::ToolResult call(const std::shared_ptr<core::DriverTool>& tool, const Json& args) { return call_tool(*tool, args); }

  // What get_window_state leaves in the session: the window's rows and a
  // screenshot of it, `scale` window pixels to one screenshot pixel.
  void screenshot_of(std::uint64_t window, double scale = 1.0) {
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = window;
    auto read = read_window_elements(request, *context_->snapshots, std::nullopt);
    ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
    auto geometry = x11::x11_window_position(window);
    ASSERT_TRUE(geometry);
    core::ScreenshotInput shot;
    shot.captured = true;
    shot.pixel_scale = scale;
    shot.width = geometry->width / scale;
    shot.height = geometry->height / scale;
    ASSERT_TRUE(context_->snapshots->refresh_screenshot_frame(static_cast<std::int32_t>(pid_), window, std::nullopt,
                                                              shot));
  }

  std::optional<x11::XConnection> conn_;
  std::shared_ptr<core::PlatformToolContext> context_;
  std::uint32_t pid_ = 0;
  std::uint64_t fixture_ = 0;
};

TEST_F(PointerDesktop, BackgroundPixelClicksLeaveThePersonsPointerAndFocus) {
  auto point = window_point_of("push button", "Press me");
  screenshot_of(fixture_);
  xcb_window_t person = person_window();
  const auto pointer_before = mouse_location();
  ASSERT_NE(pointer_before.find("x:1200 y:700"), std::string::npos) << pointer_before;
  auto click = tools::make_click_tool(context_);
  auto twice = tools::make_double_click_tool(context_);

  // A plain left click fires the accessible under the point.
  int before = fixture_clicks();
  auto r = call(click, Json{{"pid", pid_}, {"window_id", fixture_}, {"x", point.first}, {"y", point.second}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "x11_atspi") << structured(r).dump();
  EXPECT_NE(result_text(r).find("hit: push button \"Press me\""), std::string::npos) << result_text(r);
  EXPECT_EQ(structured(r)["window_point"], Json::array({point.first, point.second}));
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 1; })) << fixture_clicks();

  // A double click is a press train of the session's own master pointer.
  before = fixture_clicks();
  r = call(twice, Json{{"pid", pid_}, {"window_id", fixture_}, {"x", point.first}, {"y", point.second}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "mpx_pointer") << structured(r).dump();
  EXPECT_EQ(result_text(r).rfind("Double-clicked at (", 0), 0u) << result_text(r);
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 2; })) << fixture_clicks();

  EXPECT_EQ(mouse_location(), pointer_before);
  auto focus = x11::input_focus_window(*conn_);
  ASSERT_TRUE(focus);
  EXPECT_TRUE(x11::focus_within_window(*conn_, *focus, person));
  auto cursor = pointer::agent_cursor_entry("default");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->target_window, fixture_);

  // A point outside the window is refused before any press.
  r = call(twice, Json{{"pid", pid_}, {"window_id", fixture_}, {"x", 5000}, {"y", 10}});
  EXPECT_TRUE(r.error());
  const Json outside = structured(r);
  EXPECT_EQ(outside["code"], "point_outside_window") << result_text(r);
  // The refusal shows where the point fell and the window's bounds.
  std::vector<std::string> keys;
  for (auto it = outside.begin(); it != outside.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "effect", "path", "target_window", "screen_point", "window_point",
                                            "window_bounds", "hint"}))
      << outside.dump();
  EXPECT_EQ(outside["target_window"], fixture_);
  EXPECT_EQ(outside["window_point"], Json::array({5000, 10}));
  auto geometry = x11::x11_window_position(fixture_);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(outside["window_bounds"], (Json{{"x", geometry->x}, {"y", geometry->y}, {"width", geometry->width},
                                            {"height", geometry->height}}));
  EXPECT_EQ(outside["screen_point"], Json::array({geometry->x + 5000, geometry->y + 10}));
}

TEST_F(PointerDesktop, ForegroundClickRestoresThePersonsWindow) {
  auto point = window_point_of("push button", "Press me");
  screenshot_of(fixture_);
  xcb_window_t person = person_window();
  auto click = tools::make_click_tool(context_);
  int before = fixture_clicks();
  auto r = call(click, Json{{"pid", pid_},
                            {"window_id", fixture_},
                            {"x", point.first},
                            {"y", point.second},
                            {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "x11_xtest_fg") << structured(r).dump();
  EXPECT_EQ(structured(r)["delivery_mode"], "foreground");
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 1; }));
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));
  auto focus = x11::input_focus_window(*conn_);
  ASSERT_TRUE(focus);
  EXPECT_TRUE(x11::focus_within_window(*conn_, *focus, person));
}

// The foreground twins of click: a double click counts two clicks on the
// button, a right click lands too, and each gives the person's window back.
TEST_F(PointerDesktop, ForegroundDoubleAndRightClicksRestoreThePersonsWindow) {
  auto point = window_point_of("push button", "Press me");
  screenshot_of(fixture_);
  xcb_window_t person = person_window();
  const Json args = {{"pid", pid_}, {"window_id", fixture_}, {"x", point.first}, {"y", point.second},
                     {"delivery_mode", "foreground"}};
  int before = fixture_clicks();
  auto twice = call(tools::make_double_click_tool(context_), args);
  ASSERT_FALSE(twice.error()) << result_text(twice);
  EXPECT_EQ(structured(twice)["delivery_mode"], "foreground") << structured(twice).dump();
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 2; })) << fixture_clicks();
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));

  before = fixture_clicks();
  auto right = call(tools::make_right_click_tool(context_), args);
  ASSERT_FALSE(right.error()) << result_text(right);
  EXPECT_EQ(structured(right)["delivery_mode"], "foreground") << structured(right).dump();
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));
  // A right click is no click of the button.
  EXPECT_EQ(fixture_clicks(), before);
}

// A window pixel means something only against a screenshot the session
// took of that window: without one nothing is pressed; with one, a scaled
// screenshot, a zoom image and desktop-frame pixels all map to the same
// window point.
TEST_F(PointerDesktop, PixelClicksMapThroughTheSessionsScreenshot) {
  auto point = window_point_of("push button", "Press me");
  auto pos = x11::x11_window_position(fixture_);
  ASSERT_TRUE(pos);
  auto click = tools::make_click_tool(context_);
  auto twice = tools::make_double_click_tool(context_);
  auto right = tools::make_right_click_tool(context_);
  const Json at{{"pid", pid_}, {"window_id", fixture_}, {"x", point.first}, {"y", point.second}};

  int before = fixture_clicks();
  for (const auto& tool : {click, twice, right}) {
    auto r = call(tool, at);
    EXPECT_TRUE(r.error()) << result_text(r);
    EXPECT_NE(result_text(r).find("get_window_state"), std::string::npos) << result_text(r);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fixture_clicks(), before);

  // Desktop-frame pixels need no screenshot: the window's origin maps them.
  Json desktop{{"pid", pid_},
               {"window_id", fixture_},
               {"x", point.first + pos->x},
               {"y", point.second + pos->y},
               {"coordinate_frame", "desktop"}};
  auto r = call(click, desktop);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["window_point"], Json::array({point.first, point.second})) << structured(r).dump();
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 1; })) << fixture_clicks();

  // A screenshot at half the window's size: the twins scale its pixels back.
  screenshot_of(fixture_, 2.0);
  before = fixture_clicks();
  r = call(twice, Json{{"pid", pid_}, {"window_id", fixture_}, {"x", point.first / 2.0}, {"y", point.second / 2.0}});
  ASSERT_FALSE(r.error()) << result_text(r);
  auto wp = structured(r)["window_point"];
  EXPECT_NEAR(wp[0].get<int>(), point.first, 1) << wp.dump();
  EXPECT_NEAR(wp[1].get<int>(), point.second, 1) << wp.dump();
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 2; })) << fixture_clicks();

  // A zoom of that screenshot: zoom pixels go back through its origin and
  // factor.
  auto frames = context_->snapshots->find_session_window_frames(fixture_, std::nullopt);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(context_->snapshots->record_zoom_context(static_cast<std::int32_t>(pid_), frames.front(), std::nullopt,
                                                       point.first - 20, point.second - 10, 0.5));
  before = fixture_clicks();
  r = call(click, Json{{"pid", pid_}, {"window_id", fixture_}, {"x", 40}, {"y", 20}, {"from_zoom", true}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["window_point"], Json::array({point.first, point.second})) << structured(r).dump();
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 1; })) << fixture_clicks();
}

// A background right click presses the session's own master pointer; the
// entry's context menu that opens is named so its items can be read.
TEST_F(PointerDesktop, BackgroundRightClickNamesTheContextMenu) {
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto ext = screen_extents(entry->ref);
  auto pos = x11::x11_window_position(fixture_);
  ASSERT_TRUE(ext && pos);
  const int x = ext->x + ext->width / 2 - pos->x, y = ext->y + ext->height / 2 - pos->y;
  person_window();
  const auto pointer_before = mouse_location();
  screenshot_of(fixture_);
  auto r = call(tools::make_right_click_tool(context_), Json{{"pid", pid_}, {"window_id", fixture_}, {"x", x}, {"y", y}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "mpx_pointer") << structured(r).dump();
  EXPECT_EQ(result_text(r).rfind("Right-clicked at (", 0), 0u) << result_text(r);
  const std::string text = result_text(r);
  const std::string marker = "(popup: window_id=";
  const auto named = text.find(marker);
  ASSERT_NE(named, std::string::npos) << text;
  const std::uint64_t popup = std::stoull(text.substr(named + marker.size()));
  bool listed = false;
  for (const auto& p : x11::list_popup_windows()) listed = listed || p.window == popup;
  EXPECT_TRUE(listed) << popup;
  EXPECT_NE(text.find("get_window_state(pid=" + std::to_string(pid_) + ", window_id=" + std::to_string(popup)),
            std::string::npos)
      << text;
  EXPECT_EQ(mouse_location(), pointer_before);
  // The same master pointer dismisses the menu with a press beside it, for
  // the tests that come after.
  ASSERT_TRUE(input::mpx_click("default", fixture_, 5, 5, 1, 1));
  EXPECT_TRUE(eventually([&] {
    for (const auto& p : x11::list_popup_windows())
      if (p.window == popup) return false;
    return true;
  }));
}

TEST_F(PointerDesktop, DesktopScopeClicksWithTheRealPointer) {
  auto button = fixture_element("push button", "Press me");
  ASSERT_TRUE(button);
  auto ext = screen_extents(button->ref);
  ASSERT_TRUE(ext);
  auto click = tools::make_click_tool(context_);
  int before = fixture_clicks();
  // The pointer goes back where it was for the tests that come after.
  auto saved = input::read_person_focus(*conn_);
  ASSERT_TRUE(saved);
  struct PutBack {
    x11::XConnection& conn;
    std::int32_t x, y;
    ~PutBack() {
      xcb_test_fake_input(conn.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_WINDOW_NONE, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 0);
      (void)conn.sync();
    }
  } put_back{*conn_, saved->pointer_x, saved->pointer_y};
  // Halves round away from zero.
  const double x = ext->x + ext->width / 2 + 0.5, y = ext->y + ext->height / 2 + 0.4;
  CursorRecorder cursor("default");
  auto r = call(click, Json{{"x", x}, {"y", y}, {"scope", "desktop"}, {"count", 7}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "\xE2\x9C\x85 Sent screen-absolute click at (" + std::to_string(ext->x + ext->width / 2 + 1) +
                                "," + std::to_string(ext->y + ext->height / 2) + ") (desktop scope).");
  EXPECT_EQ(structured(r)["path"], "xtest_desktop");
  // count 7 is a train of three.
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 3; })) << fixture_clicks();
  EXPECT_NE(mouse_location().find("x:" + std::to_string(ext->x + ext->width / 2 + 1)), std::string::npos);
  // With no Wayland overlay to wait for, the agent cursor glides to the
  // point before the click and is told the point after it.
  const pointer::ScreenPoint at{double(ext->x + ext->width / 2 + 1), double(ext->y + ext->height / 2)};
  EXPECT_EQ(cursor.rows(), (std::vector<std::string>{cursor_row(pointer::GlideFrameUpdate{at, 0.7853981633974483}),
                                                     position_row(at)}));
}

TEST_F(PointerDesktop, ElementTokenClicksAndStaleTokens) {
  WindowReadRequest request;
  request.pid = pid_;
  request.window_id = fixture_;
  auto read = read_window_elements(request, *context_->snapshots, std::nullopt);
  ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
  std::string token;
  for (const auto& e : read.elements) {
    if (e.role == "push button" && e.name == "Press me") token = e.token;
  }
  ASSERT_FALSE(token.empty()) << read.text;
  xcb_window_t person = person_window();
  auto click = tools::make_click_tool(context_);
  int before = fixture_clicks();
  auto r = call(click, Json{{"pid", pid_}, {"element_token", token}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("Clicked element [", 0), 0u) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "ax");
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 1; }));
  auto focus = x11::input_focus_window(*conn_);
  ASSERT_TRUE(focus);
  EXPECT_TRUE(x11::focus_within_window(*conn_, *focus, person));

  // double_click by token presses the real pointer at the element.
  auto twice = tools::make_double_click_tool(context_);
  before = fixture_clicks();
  r = call(twice, Json{{"pid", pid_}, {"element_token", token}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("Double-clicked element [", 0), 0u) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "mpx_pointer") << structured(r).dump();
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 2; })) << fixture_clicks();

  // A capture id never goes with an element.
  r = call(click, Json{{"pid", pid_}, {"element_token", token}, {"x", 1}, {"y", 1}, {"capture_id", "capture_1"}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "click.capture_id is only valid with x/y coordinates, not an element target.");

  // A newer read of the window replaces the snapshot the token named.
  auto again = read_window_elements(request, *context_->snapshots, std::nullopt);
  ASSERT_TRUE(again.snapshot_key);
  r = call(click, Json{{"pid", pid_}, {"element_token", token}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r).rfind("element_token is stale", 0), 0u) << result_text(r);
}

TEST_F(PointerDesktop, CaptureBoundClicksAreAdmittedOnce) {
  auto point = window_point_of("push button", "Press me");
  auto geometry = x11::x11_window_position(fixture_);
  ASSERT_TRUE(geometry);
  const auto native_w = static_cast<std::uint32_t>(geometry->width);
  const auto native_h = static_cast<std::uint32_t>(geometry->height);
  // The published screenshot is half the window's size.
  const std::uint32_t enc_w = native_w / 2, enc_h = native_h / 2;
  auto png = core::image::encode_rgba_to_png(core::image::filled(enc_w, enc_h, 200, 200, 200));
  ASSERT_TRUE(png);
  auto transform = core::capture_scale_transform(enc_w, enc_h, native_w, native_h);
  ASSERT_TRUE(transform);
  const Json session{{"_session_id", "cap"}};
  core::CaptureTarget target{core::CaptureTarget::Kind::window, pid_, fixture_};
  auto register_one = [&] {
    auto id = context_->captures->register_capture(session, *png, target, enc_w, enc_h, native_w, native_h, *transform);
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  };
  auto click = tools::make_click_tool(context_);
  auto id = register_one();
  Json args = Json::object();
  args["pid"] = pid_;
  args["window_id"] = fixture_;
  args["x"] = point.first / 2.0;
  args["y"] = point.second / 2.0;
  args["capture_id"] = id;
  args["_session_id"] = "cap";
  int before = fixture_clicks();
  auto r = call(click, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 1; }));
  // The window point is the capture point mapped through the transform.
  auto wp = structured(r)["window_point"];
  EXPECT_NEAR(wp[0].get<int>(), point.first, 1);
  EXPECT_NEAR(wp[1].get<int>(), point.second, 1);

  // Consumed: the same id is unknown now.
  r = call(click, args);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(structured(r)["code"], "capture_not_found") << result_text(r);
  EXPECT_EQ(result_text(r), "capture-bound click refused: capture id is unknown");

  struct Case {
    Json change;
    const char* code;
  };
  for (const auto& c : {Case{Json{{"capture_id", "capture_zz"}}, "capture_id_invalid"},
                        Case{Json{{"x", double(enc_w)}}, "capture_coordinate_invalid"},
                        Case{Json{{"_session_id", nullptr}}, "capture_action_refused"}}) {
    Json a = args;
    a["capture_id"] = register_one();
    for (auto it = c.change.begin(); it != c.change.end(); ++it) {
      if (it.value().is_null()) a.erase(it.key());
      else a[it.key()] = it.value();
    }
    r = call(click, a);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(structured(r)["code"], c.code) << result_text(r);
    EXPECT_EQ(structured(r)["effect"], "refused");
  }

  // A window resized since the screenshot no longer matches it.
  args["capture_id"] = register_one();
  (void)run_output("xdotool windowsize " + std::to_string(fixture_) + " " + std::to_string(native_w + 40) + " " +
                   std::to_string(native_h) + " 2>/dev/null");
  ASSERT_TRUE(eventually([&] {
    auto g = x11::x11_window_position(fixture_);
    return g && g->width != static_cast<int>(native_w);
  }));
  r = call(click, args);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(structured(r)["code"], "capture_frame_mismatch") << result_text(r);
  (void)run_output("xdotool windowsize " + std::to_string(fixture_) + " " + std::to_string(native_w) + " " +
                   std::to_string(native_h) + " 2>/dev/null");
  eventually([&] {
    auto g = x11::x11_window_position(fixture_);
    return g && g->width == static_cast<int>(native_w);
  });
}

// A Chromium-family target in the background with no real pointer device:
// a plain click may go ahead only as an accessibility action, and the
// capture it was bound to is spent afterwards whatever that try did.
TEST_F(PointerDesktop, AnAccessibilityOnlyClickSpendsItsCapture) {
  // A GTK window of a process whose command line names a Chromium renderer.
  pid_t renderer = -1;
  {
    const char* script =
        "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk, GLib\n"
        "w = Gtk.Window(title='Renderer Stand-in')\nw.set_default_size(200, 120)\nw.show_all()\n"
        "GLib.timeout_add_seconds(60, Gtk.main_quit)\nGtk.main()\n";
    const char* argv[] = {"python3", "-c", script, "--type=renderer", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ASSERT_EQ(posix_spawn(&renderer, "/usr/bin/python3", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{renderer};
  const auto pid = static_cast<std::uint32_t>(renderer);
  ASSERT_TRUE(eventually([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmd.find("--type=renderer") != std::string::npos;
  }));
  std::uint64_t window = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& listed : x11::x11_list_windows(pid))
      if (listed.title == "Renderer Stand-in") window = listed.window_id;
    return window != 0;
  }, 10s));
  auto geometry = x11::x11_window_position(window);
  ASSERT_TRUE(geometry);
  const auto w = static_cast<std::uint32_t>(geometry->width), h = static_cast<std::uint32_t>(geometry->height);
  auto png = core::image::encode_rgba_to_png(core::image::filled(w, h, 200, 200, 200));
  ASSERT_TRUE(png);
  auto transform = core::capture_scale_transform(w, h, w, h);
  ASSERT_TRUE(transform);
  const Json session{{"_session_id", "cap"}};
  core::CaptureTarget target{core::CaptureTarget::Kind::window, pid, window};
  auto id = context_->captures->register_capture(session, *png, target, w, h, w, h, *transform);
  ASSERT_TRUE(id);
  const Json args{{"pid", pid}, {"window_id", window}, {"x", 5}, {"y", 5}, {"capture_id", *id}, {"_session_id", "cap"}};
  auto click = tools::make_click_tool(context_);
  // Nothing accessible of that process covers the point: nothing is sent.
  auto r = call(click, args);
  EXPECT_TRUE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "background_unavailable_pointer") << result_text(r) << structured(r).dump();
  // The capture is spent.
  r = call(click, args);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(structured(r)["code"], "capture_not_found") << result_text(r);
}

TEST_F(PointerDesktop, ScrollMovesTheFixtureList) {
  auto row = fixture_element("label", "Row 1");
  ASSERT_TRUE(row);
  auto start = screen_extents(row->ref);
  ASSERT_TRUE(start);
  auto pos = x11::x11_window_position(fixture_);
  ASSERT_TRUE(pos);
  person_window();
  const auto pointer_before = mouse_location();
  auto scroll = tools::make_scroll_tool(context_);
  // Over the list, in the background: the master's wheel.
  auto r = call(scroll, Json{{"pid", pid_},
                             {"window_id", fixture_},
                             {"direction", "down"},
                             {"amount", 3},
                             {"_native_window_pixels", true},
                             {"x", start->x + 20 - pos->x},
                             {"y", start->y + start->height / 2 - pos->y}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r),
            "Sent 3 wheel detent(s) down (delivery_mode=background); the scroll position is not verified, so confirm "
            "it from fresh state.");
  EXPECT_EQ(structured(r).dump(), R"({"verified":false,"effect":"unverifiable","delivery_mode":"background"})");
  std::optional<atspi::Extents> moved;
  EXPECT_TRUE(eventually([&] {
    moved = screen_extents(row->ref);
    return moved && moved->y < start->y;
  })) << "Row 1 stayed at y=" << start->y;
  EXPECT_EQ(mouse_location(), pointer_before);

  // Back up through the same route, in the foreground.
  r = call(scroll, Json{{"pid", pid_},
                        {"window_id", fixture_},
                        {"direction", "up"},
                        {"amount", 10},
                        {"delivery_mode", "foreground"},
                        {"_native_window_pixels", true},
                        {"x", start->x + 20 - pos->x},
                        {"y", start->y + start->height / 2 - pos->y}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["delivery_mode"], "foreground");
  EXPECT_TRUE(eventually([&] {
    auto now = screen_extents(row->ref);
    return now && now->y == start->y;
  }));

  // By element token: the list's scroll bar moves through AT-SPI, no pointer.
  WindowReadRequest request;
  request.pid = pid_;
  request.window_id = fixture_;
  auto read = read_window_elements(request, *context_->snapshots, std::nullopt);
  std::string bar;
  for (const auto& e : read.elements) {
    if (e.role == "scroll bar") bar = e.token;
  }
  ASSERT_FALSE(bar.empty()) << read.text;
  // The foreground step above moved the core pointer; from here on it stays.
  const auto pointer_after_foreground = mouse_location();
  r = call(scroll, Json{{"pid", pid_}, {"element_token", bar}, {"direction", "down"}, {"amount", 2}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("AT-SPI acknowledged ", 0), 0u) << result_text(r);
  EXPECT_TRUE(eventually([&] {
    auto now = screen_extents(row->ref);
    return now && now->y < start->y;
  }));
  EXPECT_EQ(mouse_location(), pointer_after_foreground);
  // The list goes back to its first row for the tests that come after.
  r = call(scroll, Json{{"pid", pid_}, {"element_token", bar}, {"direction", "up"}, {"amount", 50}});
  EXPECT_FALSE(r.error()) << result_text(r);
  EXPECT_TRUE(eventually([&] {
    auto now = screen_extents(row->ref);
    return now && now->y == start->y;
  }));
}

TEST_F(PointerDesktop, DesktopScrollTurnsTheWheelUnderThePoint) {
  auto row = fixture_element("label", "Row 1");
  ASSERT_TRUE(row);
  auto start = screen_extents(row->ref);
  ASSERT_TRUE(start);
  auto saved = input::read_person_focus(*conn_);
  ASSERT_TRUE(saved);
  struct PutBack {
    x11::XConnection& conn;
    std::int32_t x, y;
    ~PutBack() {
      xcb_test_fake_input(conn.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_WINDOW_NONE, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 0);
      (void)conn.sync();
    }
  } put_back{*conn_, saved->pointer_x, saved->pointer_y};
  auto scroll = tools::make_scroll_tool(context_);
  const double x = start->x + 20, y = start->y + start->height / 2.0;
  // amount 0 counts as one step.
  auto r = call(scroll, Json{{"scope", "desktop"}, {"x", x}, {"y", y}, {"direction", "down"}, {"amount", 0}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "xtest");
  EXPECT_EQ(structured(r)["scope"], "desktop");
  EXPECT_TRUE(eventually([&] {
    auto now = screen_extents(row->ref);
    return now && now->y < start->y;
  })) << "Row 1 stayed at y=" << start->y;
  // Exact words only: "UP" is refused before anything is sent.
  auto upper = call(scroll, Json{{"scope", "desktop"}, {"x", x}, {"y", y}, {"direction", "UP"}});
  EXPECT_TRUE(upper.error());
  r = call(scroll, Json{{"scope", "desktop"}, {"x", x}, {"y", y}, {"direction", "up"}, {"amount", 10}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_TRUE(eventually([&] {
    auto now = screen_extents(row->ref);
    return now && now->y == start->y;
  }));
}

}  // namespace
}  // namespace kiv::platform::test

namespace kiv::platform::test {
namespace {

// Element tokens of one read of `window`, by role and name.
std::map<std::string, std::string> tokens_of(core::SnapshotStore& store, std::uint32_t pid, std::uint64_t window) {
  WindowReadRequest request;
  request.pid = pid;
  request.window_id = window;
  auto read = read_window_elements(request, store, std::nullopt);
  EXPECT_TRUE(read.snapshot_key) << read.error.value_or("");
  std::map<std::string, std::string> out;
  for (const auto& e : read.elements) {
    const std::string key = e.role + "/" + e.name.value_or("");
    if (!out.count(key)) out[key] = e.token;
  }
  return out;
}

TEST_F(PointerDesktop, ForegroundElementClicksProveTheirPoint) {
  auto main_tokens = tokens_of(*context_->snapshots, pid_, fixture_);
  ASSERT_TRUE(main_tokens.count("push button/Press me"));
  xcb_window_t person = person_window();
  auto click = tools::make_click_tool(context_);

  // The element's centre is its own: pressed with the real pointer, the
  // person's window active again afterwards.
  int before = fixture_clicks();
  auto r = call(click, Json{{"pid", pid_}, {"element_token", main_tokens["push button/Press me"]},
                            {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("Clicked element [", 0), 0u) << result_text(r);
  EXPECT_NE(result_text(r).find("with a real pointer click (delivery_mode=foreground, focus_after="),
            std::string::npos)
      << result_text(r);
  EXPECT_EQ(structured(r)["path"], "x11_xtest_fg") << structured(r).dump();
  EXPECT_TRUE(structured(r)["foreground"].is_object()) << structured(r).dump();
  EXPECT_EQ(structured(r)["focus_after"], structured(r)["foreground"]["focus_after"]);
  EXPECT_TRUE(structured(r)["window_point"].is_array()) << structured(r).dump();
  EXPECT_TRUE(structured(r)["screen_point"].is_array()) << structured(r).dump();
  EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + 1; })) << fixture_clicks();
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));

  // A window whose "Under" button is covered in its middle by "Over".
  const std::uint64_t controls = open_fixture_window("controls", "Press Controls");
  ASSERT_NE(controls, 0u);
  struct CloseControls {
    ~CloseControls() { (void)shared_desktop().fixture_command("close Press Controls"); }
  } close_controls;
  std::map<std::string, std::string> tokens;
  ASSERT_TRUE(eventually([&] {
    tokens = tokens_of(*context_->snapshots, pid_, controls);
    return tokens.count("push button/Under") > 0;
  })) << tokens.size();
  // A window whose last rows are scrolled out of view (GTK reports them
  // not showing).
  const std::uint64_t large = open_fixture_window("large", "Press Rows", " 60");
  ASSERT_NE(large, 0u);
  struct CloseLarge {
    ~CloseLarge() { (void)shared_desktop().fixture_command("close Press Rows"); }
  } close_large;
  std::map<std::string, std::string> rows;
  ASSERT_TRUE(eventually([&] {
    rows = tokens_of(*context_->snapshots, pid_, large);
    return rows.count("push button/Open 60") > 0;
  })) << rows.size();
  // The new windows took the focus when they opened: the person's window
  // becomes active again.
  ASSERT_TRUE(x11::request_window_activation(*conn_, person, x11::root_active_window(*conn_).value_or(0),
                                             session::Clock::now() + std::chrono::seconds(1)));
  ASSERT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));
  const Json fg{{"delivery_mode", "foreground"}, {"pid", pid_}};
  const std::string off = "the push button is not showing (its menu or page is closed)";
  struct Case {
    const char* what;
    Json args;
    std::string reason_start, text_part;
  } cases[] = {
      {"a centre owned by another element", Json{{"element_token", tokens["push button/Under"]}},
       "point_owned_by_another_element",
       "but that screen point is owned by push button \"Over\" rather than the observed element"},
      {"a double click on a row out of view", Json{{"element_token", rows["push button/Open 60"]}, {"count", 2}},
       off, "this click shape (button 1 \xC3\x97 2) has no AT-SPI action form"},
      {"a modified right click there",
       Json{{"element_token", rows["push button/Open 60"]}, {"button", "right"}, {"modifier", Json::array({"ctrl"})}},
       off, "this click shape (button 3 \xC3\x97 1, modifiers [\"ctrl\"]) has no AT-SPI action form"},
  };
  const auto pointer_before = mouse_location();
  for (auto& c : cases) {
    Json args = c.args;
    args.update(fg);
    auto refused = call(click, args);
    EXPECT_TRUE(refused.error()) << c.what;
    EXPECT_EQ(structured(refused)["code"], "element_bounds_unavailable") << c.what << " " << result_text(refused);
    EXPECT_EQ(structured(refused)["reason"].get<std::string>().rfind(c.reason_start, 0), 0u)
        << c.what << " " << structured(refused).dump();
    EXPECT_EQ(structured(refused)["effect"], "none") << c.what;
    EXPECT_NE(result_text(refused).find(c.text_part), std::string::npos) << c.what << ": " << result_text(refused);
  }
  // Refused before any input: the person's pointer and window as they were.
  EXPECT_EQ(mouse_location(), pointer_before);
  EXPECT_EQ(x11::root_active_window(*conn_), person);

  // A plain click on the row out of view takes its accessibility action
  // with the window activated, and gives the person's window back.
  r = call(click, Json{{"pid", pid_}, {"element_token", rows["push button/Open 60"]}, {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "ax_fg") << structured(r).dump();
  EXPECT_EQ(structured(r)["bounds_reason"].get<std::string>().rfind(off, 0), 0u) << structured(r).dump();
  EXPECT_FALSE(structured(r)["ax_action"].get<std::string>().empty());
  EXPECT_NE(result_text(r).find("so no pointer was moved."), std::string::npos) << result_text(r);
  EXPECT_NE(result_text(r).find("(delivery_mode=foreground, path=ax_fg, focus_after="), std::string::npos)
      << result_text(r);
  EXPECT_TRUE(structured(r)["foreground"].is_object()) << structured(r).dump();
  EXPECT_EQ(mouse_location(), pointer_before);
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));
}

// A foreground press that closes the application's dialog: the window
// change it caused confirms the click, in the text and the evidence.
TEST_F(PointerDesktop, ForegroundElementClickIsConfirmedByTheWindowItCloses) {
  const std::uint64_t dialog = open_fixture_window("dialog", "Proceed Confirm");
  ASSERT_NE(dialog, 0u);
  struct CloseDialog {
    ~CloseDialog() { (void)shared_desktop().fixture_command("close Proceed Confirm"); }
  } close_dialog;
  std::map<std::string, std::string> tokens;
  ASSERT_TRUE(eventually([&] {
    tokens = tokens_of(*context_->snapshots, pid_, dialog);
    return tokens.count("push button/OK") > 0;
  })) << tokens.size();
  xcb_window_t person = person_window();
  ASSERT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));
  auto r = call(tools::make_click_tool(context_),
                Json{{"pid", pid_}, {"element_token", tokens["push button/OK"]}, {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_TRUE(eventually([&] {
    auto info = x11::x11_window_info(dialog);
    return !info || !info->viewable;
  }));
  const Json s = structured(r);
  EXPECT_EQ(s["effect"], "confirmed") << s.dump();
  EXPECT_EQ(s["verified"], true) << s.dump();
  ASSERT_TRUE(s["foreground"].contains("window_change")) << s.dump();
  const std::string change = s["foreground"]["window_change"].get<std::string>();
  EXPECT_NE(result_text(r).find("(delivery_mode=foreground, focus_after=" + s["focus_after"].get<std::string>() +
                                "); " + change + "."),
            std::string::npos)
      << result_text(r);
}

// On native Wayland no pointer reaches an unfocused window in the
// background: a value-input element gets its accessibility action tried
// instead of the X11 refusal for toolkits that drop synthetic input.
TEST_F(PointerDesktop, ValueInputElementsOnNativeWaylandTryTheirAction) {
  std::string entry, listed;
  for (const auto& [key, token] : tokens_of(*context_->snapshots, pid_, fixture_)) {
    listed += key + "; ";
    if (key.rfind("text/", 0) == 0 && entry.empty()) entry = token;
  }
  ASSERT_FALSE(entry.empty()) << listed;
  WaylandSessionScope scope;
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto r = call(tools::make_click_tool(context_), Json{{"pid", pid_}, {"element_token", entry}});
  EXPECT_NE(structured(r).value("code", ""), "background_unavailable") << result_text(r);
  EXPECT_EQ(structured(r)["path"], "ax") << result_text(r) << structured(r).dump();
}

}  // namespace
}  // namespace kiv::platform::test
