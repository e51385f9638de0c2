// The click family on the test desktop (Xvfb + openbox + the GTK fixture,
// every effect read back over AT-SPI and from the X server):
//
// - the delivery mode words count in any letter case, so "Foreground" is a
//   foreground press and never a silent background one;
// - an element whose accessibility action fails (a list row's label, which
//   has none) is pressed with the session's own master pointer instead, in
//   the background, and the row it covers is selected;
// - on native Wayland a showing menu takes its accessibility action, as no
//   pointer reaches its window there;
// - a desktop click whose X server never answers ends at its deadline with
//   the foreground_timeout sentence; so do a pixel click, a right click and
//   a double click, whichever read of the server they wait on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "focus/interaction_lock.hpp"
#include "input/mpx_pool.hpp"
#include "input/mpx_actions.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "silent_x_server.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// Element tokens of one read of `window`, by "role/name".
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

// The name of the label inside the list's selected row ("" when none).
std::string selected_row_label() {
  auto list = fixture_element("list box");
  if (!list) return "<no list>";
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), list->ref).value());
  if (!proxies.ok()) return "<no proxies>";
  auto selection = atspi::bounded_selection_proxy(proxies.value());
  if (!selection.ok()) return "<no selection>";
  auto row = atspi::bounded_selected_child(selection.value(), 0);
  if (!row.ok()) return "";
  auto label = find_element(row.value(), "label");
  return label ? label->name : "<no label>";
}

void label_names(const AtspiObjectRef& root, std::vector<std::string>& out, int depth = 0) {
  if (depth > 30) return;
  auto children = atspi::read_children(connection(), root);
  if (!children.ok()) return;
  for (const auto& child : children.value()) {
    auto proxy = atspi::bounded_accessible_proxy(connection(), child);
    if (!proxy.ok()) continue;
    auto role = atspi::bounded_get_role_name(proxy.value());
    if (role.ok() && role.value() == "label") {
      auto n = atspi::bounded_get_name(proxy.value());
      if (n.ok()) out.push_back(n.value());
    }
    label_names(child, out, depth + 1);
  }
}

// The count the status label shows ("Clicked <n>"); 0 for "Ready".
int fixture_clicks() {
  auto app = application_of(static_cast<std::uint32_t>(shared_desktop().fixture_pid()));
  if (!app) return -1;
  std::vector<std::string> names;
  label_names(app->app.ref, names);
  static const std::regex kClicked("Clicked ([0-9]+)");
  for (const auto& name : names) {
    std::smatch m;
    if (std::regex_match(name, m, kClicked)) return std::stoi(m[1]);
  }
  return 0;
}

class Walk16bClick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("walk16b-click");
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    fixture_ = shared_desktop().fixture_xid();
  }
  void TearDown() override {
    (void)shared_desktop().fixture_command("close Person");
    input::release_session_mpx("default");
  }

  xcb_window_t person_window() {
    return open_person_window(*conn_, {1200, 700}, [](xcb_window_t w) {
      (void)std::system(("xdotool windowmove " + std::to_string(w) + " 700 500 >/dev/null 2>&1").c_str());
    });
  }

  // A read of the window and a screenshot of it at its own size, as
  // get_window_state leaves them in the session.
  void screenshot_of(std::uint64_t window) {
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = window;
    auto read = read_window_elements(request, *context_->snapshots, std::nullopt);
    ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
    auto geometry = x11::x11_window_position(window);
    ASSERT_TRUE(geometry);
    core::ScreenshotInput shot;
    shot.captured = true;
    shot.pixel_scale = 1.0;
    shot.width = geometry->width;
    shot.height = geometry->height;
    ASSERT_TRUE(context_->snapshots->refresh_screenshot_frame(static_cast<std::int32_t>(pid_), window, std::nullopt,
                                                              shot));
  }

  std::optional<x11::XConnection> conn_;
  std::shared_ptr<core::PlatformToolContext> context_;
  std::uint32_t pid_ = 0;
  std::uint64_t fixture_ = 0;
};

TEST_F(Walk16bClick, DeliveryModeWordsCountInAnyLetterCase) {
  auto button = fixture_element("push button", "Press me");
  ASSERT_TRUE(button);
  auto ext = screen_extents(button->ref);
  auto pos = x11::x11_window_position(fixture_);
  ASSERT_TRUE(ext && pos);
  const int x = ext->x + ext->width / 2 - pos->x, y = ext->y + ext->height / 2 - pos->y;
  screenshot_of(fixture_);
  xcb_window_t person = person_window();
  auto click = tools::make_click_tool(context_);
  auto twice = tools::make_double_click_tool(context_);
  struct Case {
    const char* word;
    std::shared_ptr<core::DriverTool> tool;
    const char* path;  // none: not checked
    const char* delivery;
    int clicks;
  } cases[] = {
      {"Foreground", click, "x11_xtest_fg", "foreground", 1},
      {"FOREGROUND", twice, nullptr, "foreground", 2},
      // A plain background click is offered to the accessible at the point.
      {"BackGround", click, "x11_atspi", "background", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const int before = fixture_clicks();
    auto r = call_tool(*c.tool, Json{{"pid", pid_}, {"window_id", fixture_}, {"x", x}, {"y", y},
                                     {"delivery_mode", c.word}});
    ASSERT_FALSE(r.error()) << result_text(r);
    const Json s = structured(r);
    if (c.path) {
      EXPECT_EQ(s.value("path", ""), c.path) << s.dump();
    }
    EXPECT_EQ(s.value("delivery_mode", ""), c.delivery) << s.dump();
    EXPECT_NE(result_text(r).find(std::string("delivery_mode=") + c.delivery), std::string::npos) << result_text(r);
    EXPECT_TRUE(eventually([&] { return fixture_clicks() == before + c.clicks; })) << fixture_clicks();
    // Foreground or not, the person's window is the active one afterwards.
    EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));
  }
}

TEST_F(Walk16bClick, AnElementWithoutAnActionIsPressedWithTheSessionsPointer) {
  // The list's rows, unnamed, in the order of the read: Row 1 first.
  WindowReadRequest request;
  request.pid = pid_;
  request.window_id = fixture_;
  auto read = read_window_elements(request, *context_->snapshots, std::nullopt);
  ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
  std::vector<std::string> rows;
  for (const auto& e : read.elements)
    if (e.role == "list item") rows.push_back(e.token);
  ASSERT_GE(rows.size(), 3u) << read.text;
  ASSERT_EQ(selected_row_label(), "Row 1");
  person_window();
  auto pointer_before = input::read_person_focus(*conn_);
  ASSERT_TRUE(pointer_before);
  auto click = tools::make_click_tool(context_);
  // A list row has no accessibility action; the master pointer presses it
  // and the list selects it. Row 1 goes back the same way.
  const std::pair<const char*, std::string> presses[] = {{"Row 3", rows[2]}, {"Row 1", rows[0]}};
  for (const auto& [row, token] : presses) {
    SCOPED_TRACE(row);
    auto r = call_tool(*click, Json{{"pid", pid_}, {"element_token", token}});
    ASSERT_FALSE(r.error()) << result_text(r) << structured(r).dump();
    EXPECT_EQ(result_text(r).rfind("Clicked element [", 0), 0u) << result_text(r);
    EXPECT_NE(result_text(r).find(") with a real pointer click (delivery_mode=background, path=mpx_pointer, focus "),
              std::string::npos)
        << result_text(r);
    EXPECT_EQ(structured(r).value("path", ""), "mpx_pointer") << structured(r).dump();
    EXPECT_TRUE(eventually([&, row = row] { return selected_row_label() == row; })) << selected_row_label();
    auto pointer_after = input::read_person_focus(*conn_);
    ASSERT_TRUE(pointer_after);
    EXPECT_EQ(pointer_after->pointer_x, pointer_before->pointer_x);
    EXPECT_EQ(pointer_after->pointer_y, pointer_before->pointer_y);
  }
}

TEST_F(Walk16bClick, AShowingMenuOnNativeWaylandTakesItsAction) {
  const std::uint64_t window = open_fixture_window("menubar", "Walk Menus");
  ASSERT_NE(window, 0u);
  struct CloseMenus {
    ~CloseMenus() { (void)shared_desktop().fixture_command("close Walk Menus"); }
  } close_menus;
  std::map<std::string, std::string> tokens;
  ASSERT_TRUE(eventually([&] {
    tokens = tokens_of(*context_->snapshots, pid_, window);
    return tokens.count("menu/File") > 0;
  })) << tokens.size();
  auto popups_of_pid = [&] {
    int n = 0;
    for (const auto& p : x11::list_popup_windows()) n += p.pid && *p.pid == pid_;
    return n;
  };
  const int popups_before = popups_of_pid();
  WaylandSessionScope scope;
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto r = call_tool(*tools::make_click_tool(context_), Json{{"pid", pid_}, {"element_token", tokens["menu/File"]}});
  ASSERT_FALSE(r.error()) << result_text(r) << structured(r).dump();
  EXPECT_EQ(structured(r).value("path", ""), "ax") << result_text(r) << structured(r).dump();
  // The File menu opened: its popup is a window of the fixture.
  EXPECT_TRUE(eventually([&] { return popups_of_pid() > popups_before; })) << popups_of_pid();
}

TEST(Walk16bDesktopClick, AWedgedXServerEndsTheClickAtItsDeadline) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto click = tools::make_click_tool(nullptr);
  const Json call{{"scope", "desktop"}, {"x", 5}, {"y", 5}};
  std::optional<core::ToolResult> r;
  // Declared before the server: should the call still wait on the server,
  // the server going away ends it before this waits for it.
  std::future<core::ToolResult> answer;
  {
    SilentXServer wedged;
    ASSERT_GE(wedged.display(), 0);
    ScopedEnv display("DISPLAY", wedged.name().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    session::detect_wayland_session();
    const auto start = std::chrono::steady_clock::now();
    answer = std::async(std::launch::async, [&click, &call] { return call_tool(*click, call); });
    if (answer.wait_for(20s) == std::future_status::ready) r = answer.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r) << "the desktop click still waits on the silent server";
    if (r) {
      EXPECT_LT(took, 14s);
    }
    EXPECT_GE(wedged.accepted(), 1u);
  }
  if (!r && answer.valid()) answer.wait();
  session::detect_wayland_session();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error());
  EXPECT_TRUE(std::regex_match(result_text(*r),
                               std::regex("foreground_timeout: desktop click did not complete within "
                                          "(11\\.9[0-9]*|12)s; the X server or the target application may be "
                                          "wedged\\. Take a screenshot before retrying")))
      << result_text(*r);
  EXPECT_EQ(structured(*r).value("code", ""), "foreground_timeout") << structured(*r).dump();
  // The click's thread let go of the desktop once its server went.
  session::ActionScope held(3s);
  auto lock = focus::acquire_interaction_lock();
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().message());
}

// The element roads of the twins: the token is read on the fixture, then the
// display stops answering. The placement and every later read of the
// server run against the press's deadline, which ends the call with the
// foreground_timeout sentence naming the tool.
TEST_F(Walk16bClick, AWedgedXServerEndsTheTwinsElementRoadsAtTheirDeadline) {
  auto tokens = tokens_of(*context_->snapshots, pid_, fixture_);
  ASSERT_TRUE(tokens.count("push button/Press me"));
  const Json call{{"pid", pid_}, {"element_token", tokens["push button/Press me"]}, {"delivery_mode", "foreground"}};
  auto right = tools::make_right_click_tool(context_);
  auto twice = tools::make_double_click_tool(context_);
  std::optional<core::ToolResult> right_r, twice_r;
  std::chrono::steady_clock::duration right_took{}, twice_took{};
  std::future<core::ToolResult> right_a, twice_a;
  {
    SilentXServer wedged;
    ASSERT_GE(wedged.display(), 0);
    ScopedEnv display("DISPLAY", wedged.name().c_str());
    const auto start = std::chrono::steady_clock::now();
    right_a = std::async(std::launch::async, [&right, &call] { return call_tool(*right, call); });
    twice_a = std::async(std::launch::async, [&twice, &call] { return call_tool(*twice, call); });
    if (right_a.wait_until(start + 20s) == std::future_status::ready) right_r = right_a.get();
    right_took = std::chrono::steady_clock::now() - start;
    if (twice_a.wait_until(start + 20s) == std::future_status::ready) twice_r = twice_a.get();
    twice_took = std::chrono::steady_clock::now() - start;
  }
  if (right_a.valid()) right_a.wait();
  if (twice_a.valid()) twice_a.wait();
  const std::pair<const char*, std::optional<core::ToolResult>*> cases[] = {{"right_click", &right_r},
                                                                           {"double_click", &twice_r}};
  for (const auto& [label, result] : cases) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(*result) << "the call still waits on the silent server";
    const auto& r = **result;
    EXPECT_TRUE(r.error());
    EXPECT_TRUE(std::regex_match(result_text(r),
                                 std::regex("foreground_timeout: " + std::string(label) +
                                            " did not complete within (11\\.9[0-9]*|12)s; the X server or the "
                                            "target application may be wedged\\. Take a screenshot before "
                                            "retrying")))
        << result_text(r);
    EXPECT_EQ(structured(r).value("code", ""), "foreground_timeout") << structured(r).dump();
  }
  EXPECT_LT(right_took, 14s);
  EXPECT_LT(twice_took, 14s);
}

// Every pixel road (background and foreground, click and its twins) against
// a display that takes the connection and never answers: the call ends at
// its road's deadline with the foreground_timeout sentence naming the road,
// whichever read of the server it was waiting on. The cases run at once.
TEST(Walk16bPixelClick, AWedgedXServerEndsEveryPixelRoadAtItsDeadline) {
  ASSERT_TRUE(x11_fixture_desktop());
  struct Case {
    const char* tool;
    const char* mode;
    const char* label;
    bool names_point;  // the pixel road's results name the window point
  };
  const std::vector<Case> cases = {
      {"click", "background", "foreground click", true},
      {"click", "foreground", "foreground click", true},
      // The twins' background refusals ask the server first.
      {"right_click", "background", "right_click", false},
      {"right_click", "foreground", "right_click", true},
      {"double_click", "background", "double_click", false},
      {"double_click", "foreground", "double_click", true},
  };
  std::vector<std::shared_ptr<core::DriverTool>> tools_made;
  for (const auto& c : cases) {
    const std::string t = c.tool;
    tools_made.push_back(t == "click"         ? tools::make_click_tool(nullptr)
                         : t == "right_click" ? tools::make_right_click_tool(nullptr)
                                              : tools::make_double_click_tool(nullptr));
  }
  std::vector<std::optional<core::ToolResult>> results(cases.size());
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  // Declared before the server: should a call still wait on the server, the
  // server going away ends it before this waits for it.
  std::vector<std::future<core::ToolResult>> answers;
  {
    SilentXServer wedged;
    ASSERT_GE(wedged.display(), 0);
    ScopedEnv display("DISPLAY", wedged.name().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    session::detect_wayland_session();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Json call{{"pid", static_cast<std::uint32_t>(::getpid())},
                      {"window_id", 0x400001},
                      {"x", 5},
                      {"y", 5},
                      {"delivery_mode", cases[i].mode},
                      {"_native_window_pixels", true}};
      auto tool = tools_made[i];
      answers.push_back(std::async(std::launch::async, [tool, call] { return call_tool(*tool, call); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (answers[i].wait_until(start + 20s) == std::future_status::ready) results[i] = answers[i].get();
      took[i] = std::chrono::steady_clock::now() - start;
    }
    EXPECT_GE(wedged.accepted(), 1u);
  }
  for (auto& a : answers)
    if (a.valid()) a.wait();
  session::detect_wayland_session();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.tool) + " " + c.mode);
    ASSERT_TRUE(results[i]) << "the call still waits on the silent server";
    const auto& r = *results[i];
    EXPECT_LT(took[i], 14s);
    EXPECT_TRUE(r.error());
    const std::string sentence = "foreground_timeout: " + std::string(c.label) +
                                 " did not complete within (11\\.9[0-9]*|12)s; the X server or the target "
                                 "application may be wedged\\. Take a screenshot before retrying";
    // The window's owner is read first, inside the same deadline: a server
    // that answers nothing ends the call there, before the point is named.
    const std::string point = c.names_point ? "( \\[window_point=\\(5, 5\\)\\])?" : "";
    EXPECT_TRUE(std::regex_match(result_text(r), std::regex(sentence + point))) << result_text(r);
    EXPECT_EQ(structured(r).value("code", ""), "foreground_timeout") << structured(r).dump();
  }
  // No call's thread kept the desktop once its server went.
  session::ActionScope held(3s);
  auto lock = focus::acquire_interaction_lock();
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().message());
}

}  // namespace
}  // namespace kiv::platform::test
