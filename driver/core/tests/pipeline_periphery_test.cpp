// The pipeline's process-wide helpers: storage paths, shared tool
// utilities, window ordering, schema fragments, frame fields and tool
// descriptors from contracts.
#include <cstdlib>

#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/pipeline/storage_paths.hpp"
#include "kiv/core/pipeline/tool_descriptors.hpp"
#include "kiv/core/pipeline/tool_utilities.hpp"
#include "kiv/core/pipeline/window_ordering.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;

// Sets the driver's path variables for one test and restores them after.
class Env {
 public:
  Env() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"HOME", "USERPROFILE", "XDG_STATE_HOME", "KIV_DRIVER_RS_HOME",
                                           "KIV_DRIVER_TELEMETRY_HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(StoragePaths, FromHome) {
  Env env;
  env.set("HOME", "/home/user");
  auto p = driver_paths("kiv-driver");
  EXPECT_EQ(p.cache_dir, "/home/user/.cache/kiv-driver");
  EXPECT_EQ(p.socket_file, "/home/user/.cache/kiv-driver/kiv-driver.sock");
  EXPECT_EQ(p.pid_file, "/home/user/.cache/kiv-driver/kiv-driver.pid");
  EXPECT_EQ(p.lock_file, "/home/user/.cache/kiv-driver/kiv-driver.sock.lock");
  EXPECT_EQ(p.state_dir, "/home/user/.local/state/kiv-driver");
  EXPECT_EQ(p.computer_history_dir, "/home/user/.local/state/kiv-driver/computer-history");
  EXPECT_EQ(p.home_root, "/home/user/.kiv-driver");
  EXPECT_EQ(p.driver_home, "/home/user/.kiv-driver");
  EXPECT_EQ(p.telemetry_home, "/home/user/.kiv-driver");
  EXPECT_EQ(p.config_file, "/home/user/.kiv-driver/config.json");
  EXPECT_EQ(p.skills_dir, "/home/user/.kiv-driver/skills");
}

TEST(StoragePaths, WithoutHomeAndWithOverrides) {
  {
    Env env;
    auto p = driver_paths("kiv-driver");
    EXPECT_EQ(p.cache_dir, "/tmp/.cache/kiv-driver");
    EXPECT_EQ(p.state_dir, "/tmp/kiv-driver");
    EXPECT_FALSE(p.user_home || p.home_root || p.config_file || p.driver_home || p.telemetry_home || p.skills_dir);
  }
  {
    Env env;
    env.set("USERPROFILE", "/home/other");
    auto p = driver_paths("kiv-driver");
    EXPECT_EQ(p.config_file, "/home/other/.kiv-driver/config.json");
    EXPECT_EQ(p.cache_dir, "/tmp/.cache/kiv-driver");
    EXPECT_FALSE(p.driver_home);
  }
  {
    Env env;
    env.set("HOME", "");
    env.set("XDG_STATE_HOME", "");
    auto p = driver_paths("kiv-driver");
    EXPECT_EQ(p.cache_dir, "/.cache/kiv-driver");
    EXPECT_EQ(p.config_file, ".kiv-driver/config.json");
  }
  {
    Env env;
    env.set("HOME", "/h");
    env.set("KIV_DRIVER_RS_HOME", "/srv/kd");
    env.set("KIV_DRIVER_TELEMETRY_HOME", "");
    auto p = driver_paths("kiv-driver");
    EXPECT_EQ(p.driver_home, "/srv/kd");
    EXPECT_EQ(p.computer_history_dir, "/srv/kd/computer-history");
    EXPECT_EQ(p.skills_dir, "/srv/kd/skills");
    EXPECT_EQ(p.config_file, "/h/.kiv-driver/config.json");
    EXPECT_EQ(p.telemetry_home, "");
  }
  {
    Env env;
    env.set("HOME", "/h");
    env.set("KIV_DRIVER_RS_HOME", "");
    auto p = driver_paths("kiv-driver");
    EXPECT_EQ(p.driver_home, "/h/.kiv-driver");
    EXPECT_EQ(p.skills_dir, "skills");
  }
}

TEST(ToolUtilities, TimestampsAndFilters) {
  EXPECT_EQ(format_unix_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_unix_seconds(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_unix_seconds(253402300800), std::nullopt);
  EXPECT_EQ(format_unix_seconds(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_unix_seconds(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_unix_seconds(-62167219201), std::nullopt);
  EXPECT_TRUE(matches_filter_text("  Fire ", "firefox"));
  EXPECT_TRUE(matches_filter_text("", "anything"));
  EXPECT_FALSE(matches_filter_text("x", "Terminal"));
  EXPECT_TRUE(matches_filter_text("ÉCRAN", "mon écran"));
  auto r = with_refusal_detail(with_refusal_detail(BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "m"), J("1")), J(R"({"a":2})"));
  EXPECT_EQ(to_text(r.detail->get()), R"({"a":2})");
}

TEST(WindowOrdering, OnScreenThenFrontMostThenListing) {
  std::vector<Json> w = {J(R"({"id":1,"is_on_screen":false,"z_index":9})"), J(R"({"id":2,"z_index":1})"),
                         J(R"({"id":3,"is_on_screen":true,"z_index":5})"), J(R"({"id":4,"is_on_screen":"false"})"),
                         J(R"({"id":5,"z_index":2.5})"), J(R"({"id":6,"z_index":-100})")};
  order_window_entries(w);
  std::vector<int> ids;
  for (const auto& e : w) ids.push_back(e["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{3, 2, 6, 4, 5, 1}));
  std::vector<Json> ties(25, J(R"({"z_index":1})"));
  for (int i = 0; i < 25; ++i) ties[i]["n"] = i;
  order_window_entries(ties);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(ties[i]["n"], i);
}

TEST(SchemaFragments, ExactObjects) {
  EXPECT_EQ(to_text(mouse_button_arg_schema()),
            R"({"type":"string","enum":["left","right","middle"],"description":"Mouse button. Default \"left\"."})");
  EXPECT_EQ(to_text(modifiers_property_schema()),
            R"({"type":"array","items":{"type":"string"},"description":"Modifier keys held during the action: cmd, shift, option/alt, ctrl."})");
  EXPECT_EQ(to_text(element_handle_property_schema()),
            R"({"type":"string","pattern":"^s[0-9a-f]{8}:[0-9]+$","description":"Element handle `<snapshot_id>:<row>` from get_window_state: row `[11]` of snapshot s0000002a is \"s0000002a:11\"."})");
  EXPECT_EQ(to_text(session_arg_schema_with_cursor()),
            R"({"type":"string","description":"For multi-call work, prefer a short public session label and repeat it on every call that accepts it. When both are present, session takes precedence over cursor_id."})");
}

TEST(FrameFields, ScreenshotFramesAndScale) {
  Json elements = J(R"([{"frame":{"x":100.5,"y":40,"w":10,"h":20}},{"frame":{"x":100.25,"y":40,"w":1,"h":1}},
                        {"frame":{"x":100.2,"y":40,"w":1,"h":1}},{"frame":{"x":1,"y":1,"w":"a","h":1}},{"frame":{"x":1}}])");
  Json out = screenshot_frame_json(elements, 100, 40, 2);
  EXPECT_EQ(to_text(out[0]["screenshot_frame"]), R"({"x":1,"y":0,"w":20,"h":40})");
  EXPECT_EQ(out[1]["screenshot_frame"]["x"], 1);
  EXPECT_EQ(out[2]["screenshot_frame"]["x"], 0);
  EXPECT_FALSE(out[3].contains("screenshot_frame"));
  EXPECT_FALSE(out[4].contains("screenshot_frame"));
  for (double bad : {0.0, -1.0, HUGE_VAL, std::nan("")}) EXPECT_EQ(screenshot_frame_json(elements, 0, 0, bad), elements);
  Json o = Json::object();
  frame_scale_fields(o, 800, 1600);
  EXPECT_EQ(to_text(o), R"({"frame_scale":0.5,"screenshot_original_width":1600})");
  Json same = Json::object();
  frame_scale_fields(same, 800, 800);
  EXPECT_TRUE(same.empty());
  Json note = Json::object();
  window_coordinate_note(note);
  EXPECT_EQ(note["coordinate_frame"], "window");
  EXPECT_EQ(note["frame_note"].get<std::string>().size(), 485u);
  EXPECT_TRUE(mentions_remote_debugging("--Remote-Debugging-Port=9222"));
  EXPECT_TRUE(mentions_remote_debugging("chromium --remote-debugging-pipe"));
  EXPECT_FALSE(mentions_remote_debugging("--remote-debugging-address"));
}

TEST(ToolDescriptors, FromCanonicalContracts) {
  const auto* contract = contract::find_tool_contract("start_session");
  ASSERT_TRUE(contract);
  auto d = canonical_tool_descriptor("start_session");
  EXPECT_EQ(d.name, "start_session");
  EXPECT_EQ(to_text(d.input_schema.get()), to_text(contract->input_schema.get()));
  EXPECT_EQ(d.read_only, contract->read_only_hint);
  EXPECT_DEATH(canonical_tool_descriptor("no_such_contract"), "canonical contract missing no_such_contract");
  contract::ToolContract portable = *contract;
  portable.schema_authority = contract::SchemaAuthority::PortableSubset;
  EXPECT_DEATH(tool_descriptor_from_contract(portable), "portable subset contracts cannot replace live runtime schemas");
}

}  // namespace
}  // namespace kiv::core
