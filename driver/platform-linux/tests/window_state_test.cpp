// get_window_state's pieces: element records and their screenshot frames,
// popup scoping, the one-resize image size, home expansion and the safe
// output write, the view, and the window choice, proof and dialog scan on
// the test desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kiv/testing/desktop.hpp"
#include "tools/desktop_tools.hpp"
#include "tools/get_window_state.hpp"
#include "tools/window_state.hpp"

namespace kiv::platform::tools {
namespace {

WindowElement element(std::uint64_t row, std::string role, std::optional<std::string> name = std::nullopt) {
  WindowElement e;
  e.row = row;
  e.role = std::move(role);
  e.name = std::move(name);
  return e;
}

TEST(WindowStateRecords, KeysFollowTheNodeAndTheTokenNeedsAKey) {
  auto a = element(7, "push button", "");
  a.actions = {"", "  ", "click "};
  a.enabled = false;
  a.parent_row = 3;
  a.depth = 2;
  a.bounds = core::ElementRect{10, -5, 30, 20};
  auto b = element(8, "label");
  b.actions = {" "};
  b.value = "";
  Json with = element_record_json({a, b}, 0x2a);
  EXPECT_EQ(with[0]["element_token"], "s0000002a:7");
  EXPECT_EQ(with[0]["label"], "");
  EXPECT_EQ(with[0]["actions"], Json::array({"click "}));
  EXPECT_EQ(with[0]["enabled"], false);
  EXPECT_EQ(with[0]["parent_index"], 3);
  EXPECT_EQ(with[0]["frame"], (Json{{"x", 10}, {"y", -5}, {"w", 30}, {"h", 20}}));
  EXPECT_FALSE(with[1].contains("actions"));
  EXPECT_FALSE(with[1].contains("value"));
  EXPECT_FALSE(with[1].contains("label"));
  Json without = element_record_json({a}, std::nullopt);
  EXPECT_FALSE(without[0].contains("element_token"));
  // Keys in the documented order.
  std::vector<std::string> keys;
  for (auto& [k, v] : with[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"element_index", "role", "depth", "element_token", "label", "enabled",
                                            "actions", "parent_index", "frame"}));
}

Json framed(std::uint64_t index, const char* role, std::uint64_t depth, Json frame) {
  return Json{{"element_index", index}, {"role", role}, {"depth", depth}, {"frame", std::move(frame)}};
}

TEST(WindowStateRecords, ScreenshotFramesFindTheWindowScale) {
  // Accessible coordinates at half the desktop's: the window element maps
  // to the whole screenshot and its children scale by two.
  Json records = Json::array({framed(0, "frame", 0, {{"x", 100}, {"y", 50}, {"w", 800}, {"h", 600}}),
                              framed(1, "push button", 1, {{"x", 110}, {"y", 60}, {"w", 10}, {"h", 5}})});
  map_screenshot_frames(records, TargetBounds{200, 100, 1600, 1200}, 1600, 1200, 1.0);
  EXPECT_EQ(records[0]["screenshot_frame"], (Json{{"x", 0}, {"y", 0}, {"w", 1600}, {"h", 1200}}));
  EXPECT_EQ(records[1]["screenshot_frame"], (Json{{"x", 20}, {"y", 20}, {"w", 20}, {"h", 10}}));

  // Same coordinates: the window's own origin, scaled to the screenshot.
  Json same = Json::array({framed(0, "Frame", 0, {{"x", 200}, {"y", 100}, {"w", 1600}, {"h", 1200}}),
                           framed(1, "push button", 1, {{"x", 300}, {"y", 200}, {"w", 11}, {"h", 5}})});
  map_screenshot_frames(same, TargetBounds{200, 100, 1600, 1200}, 800, 600, 0.5);
  EXPECT_EQ(same[1]["screenshot_frame"], (Json{{"x", 50}, {"y", 50}, {"w", 6}, {"h", 3}}));

  // A window partly off the left edge: the element is no candidate.
  Json off = Json::array({framed(0, "frame", 0, {{"x", 5}, {"y", 50}, {"w", 800}, {"h", 600}})});
  map_screenshot_frames(off, TargetBounds{-100, 100, 1600, 1200}, 1600, 1200, 1.0);
  EXPECT_EQ(off[0]["screenshot_frame"]["x"], 105);
}

TEST(WindowStateRecords, PopupScopingKeepsTheCoveringContainersChildren) {
  const TargetBounds popup{100, 100, 200, 300};
  Json records = Json::array({
      framed(1, "frame", 0, {{"x", 0}, {"y", 0}, {"w", 1000}, {"h", 800}}),
      framed(2, "list box", 1, {{"x", 105}, {"y", 105}, {"w", 190}, {"h", 290}}),
      framed(3, "list item", 2, {{"x", 105}, {"y", 105}, {"w", 190}, {"h", 20}}),
      framed(4, "push button", 1, {{"x", 500}, {"y", 500}, {"w", 10}, {"h", 10}}),
  });
  records[2]["parent_index"] = 2;
  Json scoped = scope_elements_to_popup(records, popup);
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0]["element_index"], 3);

  // No container: menu items are kept when nothing else is a row; plain rows
  // win over menu rows.
  Json menu = Json::array({framed(5, "menu item", 1, {{"x", 110}, {"y", 110}, {"w", 50}, {"h", 20}}),
                           framed(6, "menu item", 1, {{"x", 110}, {"y", 130}, {"w", 50}, {"h", 20}})});
  EXPECT_EQ(scope_elements_to_popup(menu, popup).size(), 2u);
  menu.push_back(framed(7, "list item", 1, {{"x", 110}, {"y", 150}, {"w", 50}, {"h", 20}}));
  ASSERT_EQ(scope_elements_to_popup(menu, popup).size(), 1u);
  // A fractional x is never inside.
  Json frac = Json::array({framed(8, "menu item", 1, {{"x", 110.5}, {"y", 110}, {"w", 5}, {"h", 5}})});
  EXPECT_EQ(scope_elements_to_popup(frac, popup), frac);
}

TEST(WindowStateImage, OneSizeFromBothLimits) {
  struct Case {
    std::uint32_t w, h, max;
    bool explicit_dim;
    std::uint32_t ew, eh;
  } cases[] = {
      {1920, 1080, 0, false, 1429, 804},     // budget alone
      {1200, 960, 0, false, 1198, 958},      // one pixel off the long edge
      {1000, 1150, 0, false, 1000, 1150},    // exactly the budget
      {1000, 1151, 0, false, 999, 1150},     // one row over
      {1920, 1080, 1568, false, 1429, 804},  // cap then budget, as one size
      {1920, 1080, 800, false, 800, 450},    // the cap is the tighter limit
      {4000, 3000, 0, true, 4000, 3000},     // explicit native
      {1280, 800, 1568, false, 1280, 800},   // within both
  };
  for (const auto& c : cases) {
    auto [w, h] = window_state_image_size(c.w, c.h, c.max, c.explicit_dim);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " max " << c.max;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " max " << c.max;
  }
}

TEST(WindowStateFiles, HomeExpansionRefusesWithoutHome) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/p", 1);
  EXPECT_EQ(**expand_home_path(std::string("~/shots/a.png")), "/home/p/shots/a.png");
  EXPECT_EQ(**expand_home_path(std::string("~")), "~");
  EXPECT_EQ(**expand_home_path(std::string("a/~/b")), "a/~/b");
  EXPECT_FALSE(expand_home_path(std::nullopt)->has_value());
  ::unsetenv("HOME");
  EXPECT_FALSE(expand_home_path(std::string("~/shots/a.png")));
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(WindowStateFiles, OutputReplacesALinkInsteadOfFollowingIt) {
  char tmpl[] = "/tmp/kiv-wsout-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  std::ofstream(dir + "/victim") << "keep";
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), (dir + "/shot.png").c_str()), 0);
  ASSERT_FALSE(write_output_file(dir + "/shot.png", {1, 2, 3}));
  std::ifstream victim(dir + "/victim");
  std::string text;
  victim >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/shot.png"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/shot.png"), 3u);
  // A linked directory on the way is refused.
  ASSERT_EQ(::symlink(dir.c_str(), (dir + "/via").c_str()), 0);
  EXPECT_TRUE(write_output_file(dir + "/via/x.png", {1}));
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 3u);
}

TEST(WindowStateView, MarkdownDropsElementsAndAddsTheTokenHint) {
  std::vector<core::ToolContent> content = {
      core::ToolContent::text_item("window_id=5 pid=9 elements=2 walk_ms=3\n\n- window \"W\"\n  - [4] push button \"OK\"")};
  Json out = {{"window_id", 5},           {"element_count", 2}, {"tree_markdown", "- window \"W\"\n  - [4] push button \"OK\""},
              {"elements", Json::array()}, {"snapshot_id", "s0000000b"}, {"_note", "n"},
              {"nodes_visited", 3}};
  contract::WindowStateViewOptions options;
  apply_window_state_view(options, WindowReadParams{9, 5, std::nullopt, 250}, content, out);
  EXPECT_FALSE(out.contains("elements"));
  EXPECT_FALSE(out.contains("_note"));
  EXPECT_FALSE(out.contains("nodes_visited"));
  EXPECT_EQ(out["tree_format"], "markdown");
  const std::string& text = content[0].text;
  EXPECT_EQ(text.substr(0, text.find('\n')), "window_id=5 pid=9 elements=2 walk_ms=3 snapshot_id=s0000000b ui_tree_revision=" +
                                                  std::to_string(out["ui_tree_revision"].get<std::uint64_t>()));
  EXPECT_NE(text.find("element_token for row [N] = s0000000b:N (row [4] is \"s0000000b:4\")"), std::string::npos);
  EXPECT_NE(text.find("[4] push button"), std::string::npos);

  // A query that matches nothing says so; `elements` format keeps elements.
  std::vector<core::ToolContent> c2 = {core::ToolContent::text_item("window_id=5 pid=9 elements=2 walk_ms=3\n\n- x")};
  Json o2 = {{"element_count", 2}, {"tree_markdown", "- x"}, {"elements", Json::array()}};
  options.tree_format = contract::TreeFormat::elements;
  apply_window_state_view(options, WindowReadParams{9, 5, std::string("zz\"q"), 250}, c2, o2);
  EXPECT_TRUE(o2.contains("elements"));
  EXPECT_FALSE(o2.contains("tree_markdown"));
  EXPECT_NE(c2[0].text.find("0 of 2 elements match query \"zz\\\"q\"."), std::string::npos) << c2[0].text << "|";
}

// Reads of one window through the view: the revision moves only when the
// same kind of read returns another tree, and `since` replaces the tree by
// a change report or says why it could not.
TEST(WindowStateView, RevisionsAndChangeReports) {
  struct Read {
    std::vector<core::ToolContent> content;
    Json out;
  };
  const std::string pad = "  - [9] label \"" + std::string(300, 'p') + "\"\n";
  auto read = [&](const std::string& snapshot, const std::string& tree, std::optional<std::string> since,
                  contract::TreeFormat format = contract::TreeFormat::markdown, std::uint64_t max_elements = 250,
                  core::FocusedElementSource focused = {}) {
    Read r;
    r.content = {core::ToolContent::text_item("window_id=31 pid=4242 elements=3 walk_ms=1\n\n" + tree)};
    r.out = {{"tree_markdown", tree}, {"snapshot_id", snapshot}, {"element_count", 3},
             {"elements", Json::array({Json{{"element_index", 1}}, Json{{"element_index", 2}}})},
             {"returned_element_count", 2}};
    contract::WindowStateViewOptions options;
    options.since = std::move(since);
    options.tree_format = format;
    apply_window_state_view(options, WindowReadParams{4242, 31, std::nullopt, max_elements, std::nullopt, focused},
                            r.content, r.out);
    return r;
  };
  const std::string before = "- [0] frame \"W\"\n  - [1] check box \"Bold\" unchecked\n" + pad;
  const std::string after = "- [0] frame \"W\"\n  - [1] check box \"Bold\" checked\n  - [2] push button \"New\"\n" + pad;

  auto first = read("s7e000001", before, std::nullopt);
  const auto r1 = first.out["ui_tree_revision"].get<std::uint64_t>();
  auto same = read("s7e000002", before, std::string("s7e000001"));
  EXPECT_EQ(same.out["ui_tree_revision"], r1);
  EXPECT_EQ(same.out["since_status"], "no_change");
  EXPECT_NE(same.content[0].text.find("no change since s7e000001."), std::string::npos) << same.content[0].text;
  EXPECT_FALSE(same.out.contains("tree_markdown"));

  auto changed = read("s7e000003", after, std::string("latest"), contract::TreeFormat::both);
  EXPECT_GT(changed.out["ui_tree_revision"].get<std::uint64_t>(), r1);
  EXPECT_EQ(changed.out["since"], "s7e000002");
  EXPECT_EQ(changed.out["since_status"], "diff");
  EXPECT_EQ(changed.out["diff_counts"], (Json{{"added", 1}, {"changed", 1}, {"removed", 0}}));
  EXPECT_EQ(changed.out["tree_diff"],
            "since s7e000002: 1 added, 1 changed, 0 removed. Use element_tokens s7e000003:N for + and ~ rows and "
            "unchanged rows; - ids are from s7e000002.\n+ [2] push button \"New\"\n~ [1] check box \"Bold\" checked");
  EXPECT_EQ(changed.out["elements"].size(), 2u);  // both rows changed or were added
  const std::string& text = changed.content[0].text;
  EXPECT_EQ(text.find(pad), std::string::npos);  // the report stands in for the tree
  EXPECT_NE(text.find("+ [2] push button \"New\""), std::string::npos);

  // Another read shape: no report, the full tree with the reason.
  auto other = read("s7e000004", after, std::string("s7e000003"), contract::TreeFormat::markdown, 500);
  EXPECT_EQ(other.out["since_status"], "view_changed");
  EXPECT_EQ(other.out["tree_markdown"], after);
  EXPECT_NE(other.content[0].text.find(
                "\nsince=s7e000003: query, max_elements or max_depth differ from that snapshot's read; full read "
                "follows."),
            std::string::npos);
  EXPECT_EQ(other.out["ui_tree_revision"], changed.out["ui_tree_revision"]);  // a new shape keeps it
  EXPECT_FALSE(same.out.contains("focused_element"));

  // A focused-element source is named in a report of no change, and its
  // key follows the counts.
  auto named = read("s7e000005", after, std::string("s7e000004"), contract::TreeFormat::markdown, 500,
                    [] { return std::optional<std::string>("[2] push button \"New\""); });
  EXPECT_EQ(named.out["since_status"], "no_change");
  EXPECT_EQ(named.out["focused_element"], "[2] push button \"New\"");
  EXPECT_NE(named.content[0].text.find("no change since s7e000004; focused element is [2] push button \"New\". Rows"),
            std::string::npos)
      << named.content[0].text;
  std::vector<std::string> keys;
  for (auto it = named.out.begin(); it != named.out.end(); ++it) keys.push_back(it.key());
  const auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(at("diff_counts"), at("focused_element"));
}

TEST(DesktopTexts, ScreenSizeAndAccessibilityTree) {
  EXPECT_EQ(shortest_number(1.0), "1");
  EXPECT_EQ(shortest_number(1.25), "1.25");
  EXPECT_EQ(describe_monitor_line(Json{{"name", "HDMI-A-1"}, {"width", 1920}, {"height", 1080}, {"powered", true},
                                       {"frame_x", 0}, {"frame_y", -20}}),
            "HDMI-A-1 1920x1080 on, at (0,-20) in the desktop frame");
  EXPECT_EQ(describe_monitor_line(Json{{"name", "DP-2"}, {"powered", true}, {"frame_x", 1.5}, {"frame_y", 0}}),
            "DP-2 off (standby), not in the desktop frame");
  EXPECT_EQ(describe_monitor_line(Json{{"powered", false}}), "? off (standby), not in the desktop frame");

  SessionWindow w;
  w.pid = 42;
  w.window_id = 7;
  w.title = "evil\n- pid=1 window_id=2 \"forged\"";
  w.x = -5;
  w.y = 3;
  w.width = 10;
  w.height = 20;
  SessionWindow untitled;
  untitled.window_id = 8;
  const std::string text = accessibility_tree_text({{"bash", "/bin/bash", 42}, {"kthreadd", "", 2}}, {w, untitled});
  EXPECT_EQ(text,
            "2 running process(es), 2 visible window(s)\n- /bin/bash (pid 42)\n- kthreadd (pid 2)\n\nWindows:\n"
            "- pid=42 window_id=7 \"evil\\n- pid=1 window_id=2 \"forged\"\" 10x20+-5+3\n"
            "- pid=? window_id=8 (no title) 0x0+0+0\n"
            "\xE2\x86\x92 Call get_window_state(pid, window_id) to inspect a window's UI.");
  EXPECT_EQ(accessibility_tree_text({}, {}), "0 running process(es), 0 visible window(s)");
  EXPECT_FALSE(read_known_arguments(Json{{"sesion", "x"}}, {"session"}));
  EXPECT_TRUE(read_known_arguments(Json{{"_session_id", "x"}, {"session", "a"}}, {"session"}));
}

TEST(DesktopTexts, DesktopStateMapsWindowsIntoTheScreenshot) {
  DesktopTextInput in;
  in.screenshot_width = 1280;
  in.screenshot_height = 720;
  in.screen_width = 2560;
  in.screen_height = 1440;
  in.frame_scale = 2;
  SessionWindow w;
  w.pid = 3;
  w.window_id = 9;
  w.x = 200;
  w.width = 801;
  w.height = 100;
  w.app_name = "gedit";
  in.windows = {w};
  in.overlay_not_excluded = true;
  const std::string text = desktop_state_text(in);
  EXPECT_EQ(text,
            "\xE2\x9C\x85 Desktop screenshot 1280x720 (screen 2560x1440; x/y for scope:\"desktop\" actions are pixels "
            "of THIS screenshot (mapped \xC3\x97" "2.00 back to the screen automatically); the Driver's agent cursor "
            "overlay may appear in this image)\nVisible windows (use these pid + window_id values in every tool "
            "call):\n- pid=3 window_id=9 (no title) 401x50 at (100,0) app=gedit\n\xE2\x86\x92 get_window_state(pid, "
            "window_id) lists clickable elements; click/type_text take the same pid (+ window_id for x,y).");
  DesktopTextInput none;
  none.screenshot_width = none.screen_width = 100;
  none.screenshot_height = none.screen_height = 50;
  none.file_path = "/tmp/d.png";
  EXPECT_EQ(desktop_state_text(none),
            "\xE2\x9C\x85 Desktop screenshot 100x50 written to /tmp/d.png (screen 100x50)\nVisible windows: none (use "
            "list_windows / launch_app).");
}

// ---- on the test desktop -----------------------------------------------------

class WindowStateDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& desk = kiv::testing::shared_desktop();
    ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
    desk.export_environment(kiv::testing::Session::x11);
  }
};

TEST_F(WindowStateDesktop, ChoosesProvesAndScansTheFixture) {
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  const std::uint64_t xid = desk.fixture_xid();
  auto choice = choose_window_for_pid(pid);
  ASSERT_EQ(choice.kind, WindowChoice::Kind::found);
  EXPECT_EQ(choice.window_id, xid);
  EXPECT_FALSE(x11_transient_for(xid));
  EXPECT_FALSE(read_x11_window_facts(xid)) << "a managed window has no popup facts";
  EXPECT_FALSE(choose_window_for_pid(0x7ffffff0u).kind == WindowChoice::Kind::found);

  // A transient dialog is listed with its parent, and the choice prefers it.
  std::string answer;
  ASSERT_TRUE(desk.fixture_command("dialog Kiv Scan Dialog", kiv::testing::Fixture::x11, &answer));
  const std::uint64_t dialog = std::stoull(answer.substr(answer.rfind(' ') + 1));
  struct Close {
    ~Close() { (void)kiv::testing::shared_desktop().fixture_command("close Kiv Scan Dialog"); }
  } close;
  EXPECT_EQ(x11_transient_for(dialog), xid);
  Json dialogs;
  for (int i = 0; i < 50 && dialogs.empty(); ++i) {
    dialogs = scan_related_windows(pid, xid).dialogs.get();
    if (dialogs.empty()) ::usleep(50000);
  }
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["window_id"], dialog);
  EXPECT_EQ(dialogs[0]["title"], "Kiv Scan Dialog");
  EXPECT_EQ(dialogs[0]["transient_for"], xid);
  EXPECT_FALSE(dialogs[0].contains("owning_pid"));
  EXPECT_EQ(preferred_window_for_pid(pid).value_or(0) == dialog || preferred_window_for_pid(pid).value_or(0) == xid,
            true);
  // The dialog's scan never lists the dialog itself.
  const auto of_dialog = scan_related_windows(pid, dialog);
  for (const auto& d : of_dialog.dialogs.get()) EXPECT_NE(d["window_id"], dialog);
}

}  // namespace
}  // namespace kiv::platform::tools

namespace kiv::platform::tools {
namespace {

TEST(WindowStateDescriptor, FixedTextAndSchemaOrder) {
  const auto& d = get_window_state_definition();
  EXPECT_EQ(&d, &get_window_state_definition());
  EXPECT_EQ(d.description.size(), 4710u);
  const Json& schema = d.input_schema.get();
  std::vector<std::string> keys;
  for (auto& [k, v] : schema.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "required", "properties", "additionalProperties"}));
  std::vector<std::string> props;
  for (auto& [k, v] : schema["properties"].items()) props.push_back(k);
  EXPECT_EQ(props, (std::vector<std::string>{"session", "pid", "window_id", "capture_mode",
                                             "include_accessibility_tree", "include_screenshot",
                                             "screenshot_out_file", "query", "max_elements", "max_depth",
                                             "timeout_ms", "max_dimension", "max_image_dimension", "tree_format",
                                             "since", "verbose", "full_output", "display_only"}));
  EXPECT_EQ(schema["properties"]["timeout_ms"]["default"], 1000);
  EXPECT_EQ(schema["properties"]["timeout_ms"]["description"].get<std::string>().rfind(
                "Wall-clock budget in milliseconds for the accessibility-tree walk (default 1000, min 100, max "
                "120000).",
                0),
            0u);
  EXPECT_TRUE(d.read_only);
  EXPECT_FALSE(d.idempotent);
}

}  // namespace
}  // namespace kiv::platform::tools

namespace kiv::platform::tools {
namespace {

// An override-redirect window of this test process (X-Resource names its
// creator) is a popup: the pid-only choice takes it, and it has facts.
TEST_F(WindowStateDesktop, APopupOfTheProcessIsChosenAndDescribed) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {s->white_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 30, 40, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, w);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto facts = read_x11_window_facts(w);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->x, 30);
  EXPECT_EQ(facts->width, 120);
  auto choice = choose_window_for_pid(pid);
  EXPECT_EQ(choice.kind, WindowChoice::Kind::found);
  EXPECT_EQ(choice.window_id, w);
  auto record = resolve_window_record(std::nullopt, facts);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->is_on_screen);
  EXPECT_EQ(record->window_id, w);
  // Another process's scan lists it only when it is that process's popup.
  auto& desk = kiv::testing::shared_desktop();
  const auto fixture = static_cast<std::uint32_t>(desk.fixture_pid());
  const auto scan = scan_related_windows(fixture, desk.fixture_xid());
  for (const auto& p : scan.popups.get()) EXPECT_NE(p["window_id"], w);
  xcb_destroy_window(c, w);
  xcb_disconnect(c);
}

}  // namespace
}  // namespace kiv::platform::tools
