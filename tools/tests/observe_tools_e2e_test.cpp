// The built `kiv-driver mcp` on the shared test desktop reading windows and
// the desktop as an agent would: get_window_state on the GTK fixture and on
// a Debian GTK application launched from a private desktop entry,
// get_desktop_state, get_screen_size and get_accessibility_tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver_process.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/processes.hpp"

namespace {

using kiv::Json;
using kiv::tools_test::text_of;

// A session already past its handshake; a whole-tree read may take a minute.
class McpDriver : public kiv::tools_test::McpDriver {
 public:
  explicit McpDriver(const Environment& env) : kiv::tools_test::McpDriver(env, std::chrono::seconds(60)) {
    Json init = initialize();
    EXPECT_TRUE(init.contains("result")) << init.dump();
  }
};

const Json* image_of(const Json& result) {
  for (const auto& c : result["content"])
    if (c["type"] == "image") return &c;
  return nullptr;
}

// Width and height from the base64 PNG's header (bytes 16..23).
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& b64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64.substr(0, 48)) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bytes.size() < 24) return {0, 0};
  auto be = [&](int i) {
    return (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) | (std::uint32_t{bytes[i + 2]} << 8) |
           bytes[i + 3];
  };
  return {be(16), be(20)};
}

const Json* element_named(const Json& elements, const std::string& role, const std::string& label) {
  for (const auto& e : elements)
    if (e.value("role", "") == role && e.value("label", "") == label) return &e;
  return nullptr;
}

class ObserveToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& desk = kiv::testing::shared_desktop();
    ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
    char tmpl[] = "/tmp/kiv-obs-e2e-XXXXXX";
    data_ = ::mkdtemp(tmpl);
    env_ = desk.environment(kiv::testing::Session::x11);
    env_.emplace_back("XDG_DATA_HOME", data_);
    env_.emplace_back("XDG_DATA_DIRS", "/usr/share");
    env_.emplace_back("GDK_BACKEND", "x11");
    env_.emplace_back("GSETTINGS_BACKEND", "memory");
    for (auto& [k, v] : env_)
      if (k == "HOME") v = data_;
  }
  void TearDown() override { std::filesystem::remove_all(data_); }
  std::string data_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(ObserveToolsE2E, ListedInTheTableOrder) {
  McpDriver driver(env_);
  Json tools = driver.request("tools/list", Json::object());
  std::vector<std::string> names;
  for (const auto& t : tools["result"]["tools"]) names.push_back(t["name"]);
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  for (const char* n : {"get_window_state", "get_screen_size", "get_desktop_state", "get_accessibility_tree"})
    ASSERT_LT(at(n), static_cast<long>(names.size())) << n;
  EXPECT_LT(at("list_windows"), at("get_window_state"));
  EXPECT_LT(at("get_window_state"), at("launch_app"));
  EXPECT_LT(at("get_screen_size"), at("get_desktop_state"));
  EXPECT_LT(at("get_config"), at("get_accessibility_tree"));
  for (const auto& t : tools["result"]["tools"])
    if (t["name"] == "get_window_state") {
      EXPECT_EQ(t["inputSchema"]["properties"].size(), 18u);
      EXPECT_EQ(t["inputSchema"]["required"], Json::array({"pid"}));
    }
}

TEST_F(ObserveToolsE2E, WindowStateOfTheFixture) {
  auto& desk = kiv::testing::shared_desktop();
  const std::uint64_t pid = desk.fixture_pid(), xid = desk.fixture_xid();
  McpDriver driver(env_);

  // pid alone picks the fixture's window; rows carry element tokens.
  Json read = driver.call("get_window_state", {{"pid", pid}, {"tree_format", "both"}});
  ASSERT_FALSE(read.value("isError", false)) << text_of(read);
  const Json& s = read["structuredContent"];
  EXPECT_EQ(s["window_id"], xid);
  ASSERT_TRUE(s["snapshot_id"].is_string()) << s.dump();
  const std::string snap = s["snapshot_id"];
  const Json* button = element_named(s["elements"], "push button", "Press me");
  ASSERT_NE(button, nullptr) << s["elements"].dump();
  EXPECT_EQ((*button)["element_token"], snap + ":" + std::to_string((*button)["element_index"].get<std::uint64_t>()));
  ASSERT_TRUE(button->contains("screenshot_frame")) << button->dump();
  EXPECT_EQ(s["window_title"], "Kiv Fixture");
  EXPECT_TRUE(s["capture_id"].is_string());
  EXPECT_EQ(s["screenshot_frame_valid"], true);
  EXPECT_NE(text_of(read).find("[" + std::to_string((*button)["element_index"].get<std::uint64_t>()) +
                               "] push button"),
            std::string::npos);
  const Json* image = image_of(read);
  ASSERT_NE(image, nullptr);
  auto [w, h] = png_size((*image)["data"]);
  EXPECT_EQ(w, s["screenshot_width"]);
  EXPECT_EQ(h, s["screenshot_height"]);
  EXPECT_EQ(w, s["window_bounds"]["width"]);

  // The button's screenshot frame lies inside the screenshot.
  const Json& f = (*button)["screenshot_frame"];
  EXPECT_GE(f["x"].get<std::int64_t>(), 0);
  EXPECT_LE(f["x"].get<std::int64_t>() + f["w"].get<std::int64_t>(), static_cast<std::int64_t>(w));

  // A second read retires the first snapshot.
  Json again = driver.call("get_window_state", {{"pid", pid}, {"window_id", xid}, {"include_screenshot", false}});
  ASSERT_FALSE(again.value("isError", false)) << text_of(again);
  EXPECT_EQ(again["structuredContent"]["invalidated_snapshot_ids"], Json::array({snap}));
  EXPECT_EQ(image_of(again), nullptr);
  const std::string snap2 = again["structuredContent"]["snapshot_id"];

  // A screenshot-only read keeps the rows of the tree snapshot.
  Json shot = driver.call("get_window_state", {{"pid", pid}, {"window_id", xid}, {"include_accessibility_tree", false},
                                               {"max_image_dimension", 100}});
  ASSERT_FALSE(shot.value("isError", false)) << text_of(shot);
  EXPECT_EQ(shot["structuredContent"]["snapshot_id"], snap2);
  EXPECT_NE(text_of(shot).find("Screenshot only: snapshot " + snap2 + " keeps its rows"), std::string::npos);
  auto [tw, th] = png_size((*image_of(shot))["data"]);
  EXPECT_EQ(std::max(tw, th), 100u);
  EXPECT_LT(shot["structuredContent"]["frame_scale"].get<double>(), 1.0);

  // The screenshot goes to a file when asked.
  const std::string file = data_ + "/shot.png";
  Json written = driver.call("get_window_state", {{"pid", pid}, {"window_id", xid}, {"include_accessibility_tree", false},
                                                  {"screenshot_out_file", "~/shot.png"}});
  ASSERT_FALSE(written.value("isError", false)) << text_of(written);
  EXPECT_EQ(written["structuredContent"]["screenshot_file_path"], file);
  EXPECT_GT(std::filesystem::file_size(file), 100u);

  // Refusals.
  Json nothing = driver.call("get_window_state", {{"pid", pid}, {"window_id", xid}, {"include_accessibility_tree", false},
                                                  {"include_screenshot", false}});
  EXPECT_TRUE(nothing.value("isError", false));
  EXPECT_EQ(text_of(nothing).rfind("Nothing to return", 0), 0u) << text_of(nothing);
  Json display = driver.call("get_window_state", {{"pid", pid}, {"display_only", true}});
  EXPECT_EQ(text_of(display), "display_only requires include_accessibility_tree:false");
  Json dim = driver.call("get_window_state", {{"pid", pid}, {"max_image_dimension", nullptr}});
  EXPECT_EQ(dim["structuredContent"]["code"], "invalid_arguments");
  Json stranger = driver.call("get_window_state", {{"pid", 1}, {"window_id", xid}});
  EXPECT_EQ(text_of(stranger), "Window target pid 1, window_id " + std::to_string(xid) +
                                   " is stale or no longer running; refresh list_windows.");
  Json preview = driver.call("get_window_state", {{"pid", pid}, {"window_id", xid}, {"display_only", true},
                                                  {"include_accessibility_tree", false}});
  ASSERT_FALSE(preview.value("isError", false)) << text_of(preview);
  EXPECT_EQ(preview["structuredContent"]["display_only"], true);
  EXPECT_FALSE(preview["structuredContent"].contains("capture_id"));
}

TEST_F(ObserveToolsE2E, DialogOverTheFixtureIsNamed) {
  auto& desk = kiv::testing::shared_desktop();
  const std::uint64_t pid = desk.fixture_pid(), xid = desk.fixture_xid();
  std::string answer;
  ASSERT_TRUE(desk.fixture_command("dialog Kiv E2E Dialog", kiv::testing::Fixture::x11, &answer));
  const std::uint64_t dialog = std::stoull(answer.substr(answer.rfind(' ') + 1));
  struct Close {
    ~Close() { (void)kiv::testing::shared_desktop().fixture_command("close Kiv E2E Dialog"); }
  } close;
  McpDriver driver(env_);
  Json read;
  for (int i = 0; i < 40; ++i) {
    read = driver.call("get_window_state", {{"pid", pid}, {"window_id", xid}, {"include_screenshot", false}});
    if (read["structuredContent"].contains("dialogs")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(read["structuredContent"].contains("dialogs")) << read.dump();
  EXPECT_EQ(read["structuredContent"]["dialogs"][0]["window_id"], dialog);
  EXPECT_NE(read["structuredContent"]["follow_up"].get<std::string>().find(
                "dialog \"Kiv E2E Dialog\" (window_id " + std::to_string(dialog) + ", transient of window " +
                std::to_string(xid)),
            std::string::npos)
      << read["structuredContent"]["follow_up"];

  // The dialog lies over the window: the screenshot is cut from the screen,
  // so the dialog is part of it, at the window's size.
  Json shot = driver.call("get_window_state", {{"pid", pid}, {"window_id", xid}, {"include_accessibility_tree", false},
                                               {"max_image_dimension", 0}});
  ASSERT_FALSE(shot.value("isError", false)) << text_of(shot);
  const Json& s = shot["structuredContent"];
  EXPECT_EQ(s["screenshot_composited"], true) << s.dump();
  EXPECT_EQ(s["screenshot_width"], s["window_bounds"]["width"]);
  EXPECT_EQ(s["screenshot_height"], s["window_bounds"]["height"]);
}

TEST_F(ObserveToolsE2E, DesktopScreenAndDiscovery) {
  auto& desk = kiv::testing::shared_desktop();
  const std::uint64_t pid = desk.fixture_pid(), xid = desk.fixture_xid();
  McpDriver driver(env_);

  Json size = driver.call("get_screen_size", Json::object());
  ASSERT_FALSE(size.value("isError", false)) << text_of(size);
  const std::uint32_t sw = size["structuredContent"]["width"], sh = size["structuredContent"]["height"];
  EXPECT_EQ(text_of(size), "\xE2\x9C\x85 Main display: " + std::to_string(sw) + "x" + std::to_string(sh) +
                               " points @ 1x");
  Json bad = driver.call("get_screen_size", {{"session", 5}});
  EXPECT_EQ(bad["structuredContent"]["code"], "invalid_arguments");

  Json desktop = driver.call("get_desktop_state", Json::object());
  ASSERT_FALSE(desktop.value("isError", false)) << text_of(desktop);
  const Json& s = desktop["structuredContent"];
  auto [w, h] = png_size((*image_of(desktop))["data"]);
  EXPECT_EQ(w, sw);
  EXPECT_EQ(h, sh);
  EXPECT_EQ(s["frame_scale"], 1.0);
  EXPECT_EQ(s["capture_id"].get<std::string>().rfind("capture_", 0), 0u);
  bool listed = false;
  for (const auto& win : s["windows"]) listed |= win["window_id"] == xid && win["pid"] == pid;
  EXPECT_TRUE(listed) << s["windows"].dump();
  EXPECT_NE(text_of(desktop).find("window_id=" + std::to_string(xid) + " \"Kiv Fixture\""), std::string::npos);

  Json small = driver.call("get_desktop_state", {{"max_image_dimension", sw / 2}});
  ASSERT_FALSE(small.value("isError", false)) << text_of(small);
  EXPECT_EQ(small["structuredContent"]["screenshot_width"], sw / 2);
  EXPECT_EQ(small["structuredContent"]["screenshot_original_width"], sw);
  // An unknown argument is refused (the pipeline's schema check or the tool).
  Json unknown = driver.call("get_desktop_state", {{"bogus", 1}});
  EXPECT_TRUE(unknown.value("isError", false));
  EXPECT_NE(text_of(unknown).find("bogus"), std::string::npos) << text_of(unknown);

  Json tree = driver.call("get_accessibility_tree", Json::object());
  ASSERT_FALSE(tree.value("isError", false)) << text_of(tree);
  bool seen = false;
  for (const auto& win : tree["structuredContent"]["windows"]) seen |= win["window_id"] == xid;
  EXPECT_TRUE(seen);
  bool process = false;
  for (const auto& p : tree["structuredContent"]["processes"]) process |= p["pid"] == pid;
  EXPECT_TRUE(process);
}

TEST_F(ObserveToolsE2E, ReadsADebianGtkApplication) {
  std::filesystem::create_directories(data_ + "/applications");
  std::ofstream(data_ + "/applications/org.kiv.ObserveFactory.desktop")
      << "[Desktop Entry]\nType=Application\nName=Kiv Observe Factory\nExec=/usr/bin/gtk3-widget-factory\n";
  McpDriver driver(env_);
  Json launched = driver.call("launch_app", {{"name", "Kiv Observe Factory"}});
  ASSERT_FALSE(launched.value("isError", false)) << text_of(launched);
  const std::uint64_t pid = launched["structuredContent"]["launcher_pid"];
  struct Stop {
    std::optional<kiv::testing::SeenProcess> seen;
    ~Stop() {
      if (seen && kiv::testing::still_running(*seen)) ::kill(seen->pid, SIGKILL);
    }
  } stop{kiv::testing::see_process(static_cast<pid_t>(pid))};
  ASSERT_FALSE(launched["structuredContent"]["windows"].empty()) << text_of(launched);
  const std::uint64_t xid = launched["structuredContent"]["windows"][0]["window_id"];
  Json read;
  for (int i = 0; i < 20; ++i) {
    read = driver.call("get_window_state",
                       {{"pid", pid}, {"window_id", xid}, {"tree_format", "elements"}, {"timeout_ms", 5000}});
    if (!read.value("isError", false) && read["structuredContent"].value("element_count", 0) > 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(read.value("isError", false)) << text_of(read);
  const Json& s = read["structuredContent"];
  EXPECT_GT(s["element_count"].get<std::uint64_t>(), 5u) << text_of(read);
  std::size_t tokens = 0, buttons = 0;
  for (const auto& e : s["elements"]) {
    tokens += e.contains("element_token");
    buttons += e["role"] == "push button" || e["role"] == "toggle button";
  }
  EXPECT_EQ(tokens, s["elements"].size());
  EXPECT_GT(buttons, 0u);
  EXPECT_NE(image_of(read), nullptr);
}

}  // namespace
