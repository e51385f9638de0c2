// The built `kiv-driver mcp` serves the pointer tools: they are listed in the
// core's order and answer over MCP (the effects on the fixture are read back
// by the platform's own tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_process.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/testing/desktop.hpp"

namespace {

using kiv::Json;

class Driver {
 public:
  explicit Driver(const std::vector<std::pair<std::string, std::string>>& env) : process_({"mcp"}, environment(env)) {}

  Json request(const std::string& method, const Json& params) {
    Json msg = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    process_.send(msg.dump());
    for (;;) {
      auto line = process_.read_line(std::chrono::seconds(40));
      if (!line) return Json();
      auto value = kiv::parse_json(*line);
      if (value && value->contains("id") && (*value)["id"] == id_) return *value;
    }
  }
  void notify(const std::string& method) { process_.send(Json{{"jsonrpc", "2.0"}, {"method", method}}.dump()); }
  Json call(const std::string& tool, const Json& args) {
    return request("tools/call", {{"name", tool}, {"arguments", args}})["result"];
  }

 private:
  static kiv::tools_test::DriverEnvironment environment(const std::vector<std::pair<std::string, std::string>>& env) {
    kiv::tools_test::DriverEnvironment out;
    out.clean = true;
    out.headless = false;
    for (const auto& [k, v] : env) out.set.push_back(k + "=" + v);
    return out;
  }

  kiv::tools_test::DriverProcess process_;
  int id_ = 0;
};

std::string text_of(const Json& result) {
  if (!result.contains("content") || result["content"].empty()) return result.dump();
  return result["content"][0]["text"];
}

TEST(PointerToolsE2E, ListedInOrderAndRefusalsComeBeforeInput) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
  ASSERT_TRUE(desk.fixture_command("label Ready"));
  auto env = desk.environment(kiv::testing::Session::x11);
  env.emplace_back("GDK_BACKEND", "x11");
  Driver driver(env);
  Json init = driver.request("initialize", {{"protocolVersion", "2025-06-18"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
  ASSERT_TRUE(init.contains("result")) << init.dump();
  driver.notify("notifications/initialized");
  Json tools = driver.request("tools/list", Json::object());
  std::vector<std::string> names;
  for (const auto& t : tools["result"]["tools"]) names.push_back(t["name"]);
  std::vector<std::size_t> at;
  for (const char* name : {"click", "double_click", "right_click", "scroll"}) {
    auto it = std::find(names.begin(), names.end(), name);
    ASSERT_NE(it, names.end()) << name;
    at.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  // Too far right for the window: refused, nothing sent.
  Json outside = driver.call("click", {{"pid", desk.fixture_pid()},
                                       {"window_id", desk.fixture_xid()},
                                       {"x", 100000},
                                       {"y", 10},
                                       {"button", "right"}});
  EXPECT_TRUE(outside.value("isError", false)) << outside.dump();
  EXPECT_EQ(outside["structuredContent"]["code"], "point_outside_window") << outside.dump();

  Json missing = driver.call("scroll", {{"pid", desk.fixture_pid()}, {"window_id", desk.fixture_xid()},
                                        {"direction", "down"}, {"x", 5}});
  EXPECT_TRUE(missing.value("isError", false));
  EXPECT_NE(text_of(missing).find("x was given without y"), std::string::npos) << missing.dump();
}

}  // namespace
