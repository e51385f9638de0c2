#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kiv/core/service/build_info.hpp"
#include "kiv/core/service/mcp_initialize.hpp"
#include "kiv/testing/scoped_env.hpp"

namespace kiv::core {
namespace {

using kiv::testing::ScopedEnv;

TEST(InitializeResult, HasTheProtocolCapabilitiesAndServer) {
  ScopedEnv home("HOME", "/nonexistent-kiv-home");
  ScopedEnv off("KIV_DRIVER_DISABLE_RUN_SCRIPT", nullptr);
  ScopedEnv exp("KIV_DRIVER_EXPERIMENTAL_SCRIPT", nullptr);
  Json r = initialize_result();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
  EXPECT_EQ(r["protocolVersion"], "2025-06-18");
  EXPECT_EQ(to_text(r["capabilities"]),
            R"({"tools":{},"resources":{},"extensions":{"io.modelcontextprotocol/skills":{}}})");
  EXPECT_EQ(to_text(r["serverInfo"]), R"({"name":"kiv-driver","version":"0.73.1"})");
  const std::string expected =
      "kiv-driver: background GUI automation. No shell: for non-GUI outcomes use an app API/SDK, CLI or filesystem "
      "and read the result back there.\n\n"
      "1. `list_windows({app:\"Name\"})` or `launch_app` for `pid` and `window_id`.\n"
      "2. Read narrowly: `get_window_state` with `query:\"Save\"`. Re-read with `since:\"latest\"`.\n"
      "3. Act by `element_token` (AT-SPI): row `[N]` is `<snapshot_id>:N`. Pixels only for surfaces missing from "
      "the tree.\n"
      "4. Act through `run_steps({steps:[{tool,args}],observe:{}})`, even for one step, batching actions: stops at "
      "the first failure, returns what changed. Loops, branches or retries: one `run_script` call.\n"
      "5. Verify at checkpoints, not after every action: `verify_state(pid, window_id, expect)`. `unknown` and "
      "`effect:\"unverifiable\"` are not success. After a dialog interrupts an action, check it happened; redo if "
      "not.\n\n"
      "Use the narrowest semantic route first: `set_window_frame` plus `list_windows` for geometry, typed browser "
      "tools for pages. Stay in the background; `delivery_mode:\"foreground\"` only if refused/unverifiable.\n\n"
      "Chrome/Edge/Brave page: `get_browser_state({pid, window_id})`, its `detail.next_call` (`browser_prepare`) if "
      "refused, then `browser_click`/`browser_type`/`browser_pointer` (hover, drag); never desktop pointer tools.\n\n"
      "`start_session` is optional; repeat a short `session` label on every call that accepts it.\n\n"
      "Guides: `get_guide({topic})` (drag, browser, permissions, batching, menus), `skill://kiv-driver/SKILL.md`, "
      "LINUX.md (X11/Wayland status, AT-SPI bus, BETA-level support).";
  EXPECT_EQ(r["instructions"], expected);
}

TEST(InitializeResult, DropsTheScriptSentenceWhenTheScriptToolIsOff) {
  ScopedEnv home("HOME", "/nonexistent-kiv-home");
  for (auto [name, value] : {std::pair{"KIV_DRIVER_DISABLE_RUN_SCRIPT", " Yes "},
                             std::pair{"KIV_DRIVER_EXPERIMENTAL_SCRIPT", "false"}}) {
    ScopedEnv off(name, value);
    std::string text = initialize_result()["instructions"];
    EXPECT_NE(text.find("returns what changed.\n5. Verify"), std::string::npos) << name;
    EXPECT_EQ(text.find("run_script"), std::string::npos) << name;
  }
}

TEST(BuildInfo, NamesVersionAndExecutableDigest) {
  BuildInfo info = build_info();
  EXPECT_EQ(info.version, "0.73.1");
  EXPECT_EQ(info.git_sha, "");
  ASSERT_EQ(info.exe_sha256.size(), 64u);
  EXPECT_EQ(info.exe_sha256, file_sha256("/proc/self/exe").value_or(""));
  EXPECT_EQ(executable_sha256(), executable_sha256());
  EXPECT_EQ(file_sha256("/nonexistent/kiv"), std::nullopt);
  EXPECT_EQ(file_sha256("/proc/self"), std::nullopt);  // a directory cannot be read
  EXPECT_EQ(to_text(build_info_json(BuildInfo{"0.73.1", "", ""})), R"({"version":"0.73.1","git_sha":"","exe_sha256":""})");
}

}  // namespace
}  // namespace kiv::core
