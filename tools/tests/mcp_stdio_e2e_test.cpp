// Drives the built `kiv-driver` as a child process: MCP over its standard
// input and output, and the describe command.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_process.hpp"
#include "kiv/core/service/contained_child.hpp"
#include "kiv/core/service/skill_resources.hpp"
#include "kiv/testing/desktop.hpp"

namespace {

using kiv::Json;
using kiv::tools_test::DriverEnvironment;
using kiv::tools_test::DriverProcess;


TEST(KivDriverMcp, ConversationOverStdio) {
  DriverProcess driver({"mcp"});
  driver.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  Json init = driver.receive();
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "kiv-driver");
  EXPECT_NE(init["result"]["instructions"].get<std::string>().find("get_guide({topic})"), std::string::npos);

  driver.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  driver.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  Json tools = driver.receive();
  ASSERT_EQ(tools["id"], 2) << "a notification must not be answered";
  std::vector<std::string> names;
  for (const auto& t : tools["result"]["tools"]) names.push_back(t["name"]);
  for (const char* expected : {"get_guide", "health_report", "start_session", "end_session"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

  driver.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"health_report","arguments":{}}})");
  Json health = driver.receive();
  ASSERT_EQ(health["id"], 3);
  const Json& report = health["result"]["structuredContent"];
  EXPECT_FALSE(health["result"].contains("isError"));
  EXPECT_EQ(report["schema_version"], "1");
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["overall"], "degraded");
  // Without a display the report says what is missing and what to do.
  const Json& ax = report["checks"][6];
  EXPECT_EQ(ax["name"], "ax_capability");
  EXPECT_EQ(ax["status"], "fail");
  EXPECT_EQ(ax["message"], "X11 is not reachable; UI inspection and event injection will fail.");
  EXPECT_TRUE(ax.contains("hint"));
  EXPECT_EQ(report["build"]["version"], "0.73.1");
  EXPECT_EQ(report["build"]["exe_sha256"].get<std::string>().size(), 64u);
  const std::string summary = health["result"]["content"][0]["text"];
  EXPECT_EQ(summary.rfind("\xE2\x9A\xA0\xEF\xB8\x8F kiv-driver 0.73.1 on linux \xE2\x80\x94 degraded", 0), 0u);

  driver.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_guide","arguments":{"topic":"batching"}}})");
  Json guide = driver.receive();
  EXPECT_EQ(guide["result"]["structuredContent"]["sources"][0]["heading"], "Batch known actions");

  driver.send(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})");
  Json resources = driver.receive();
  ASSERT_EQ(resources["result"]["resources"].size(), 11u);
  EXPECT_EQ(resources["result"]["resources"][7]["name"], "kiv-driver");

  driver.send(R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"skill://kiv-driver/SKILL.md"}})");
  Json skill = driver.receive();
  const std::string text = skill["result"]["contents"][0]["text"];
  EXPECT_EQ(text, std::string(kiv::core::embedded_document("SKILL.md")->text));
  EXPECT_EQ(resources["result"]["resources"][7]["size"].get<std::size_t>(), text.size());

  driver.send("this is not json");
  EXPECT_EQ(driver.receive()["error"]["code"], -32700);
  driver.send(R"({"jsonrpc":"2.0","id":7,"method":"no/such"})");
  EXPECT_EQ(driver.receive()["error"]["code"], -32601);

  driver.close_input();
  EXPECT_EQ(driver.wait(), 0);
}

// The initialize handshake, answered.
void initialize(DriverProcess& driver) {
  driver.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  ASSERT_EQ(driver.receive()["id"], 1);
  driver.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// A session that a call claims through admission belongs to the MCP
// connection, like one begun with start_session.
TEST(KivDriverMcp, AdmissionRecordsTheMcpTransport) {
  DriverProcess driver({"mcp"});
  initialize(driver);
  driver.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"parse_visual_regions","arguments":{"session":"admitted"}}})");
  Json call = driver.receive();
  ASSERT_EQ(call["id"], 2);
  driver.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_session","arguments":{"session":"admitted"}}})");
  Json admitted = driver.receive();
  driver.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"start_session","arguments":{"session":"started"}}})");
  ASSERT_EQ(driver.receive()["id"], 4);
  driver.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_session","arguments":{"session":"started"}}})");
  Json started = driver.receive();
  const Json& a = admitted["result"]["structuredContent"];
  const Json& b = started["result"]["structuredContent"];
  EXPECT_EQ(a["transport"], "mcp_stdio") << kiv::to_text(admitted) << "\n" << kiv::to_text(call);
  EXPECT_EQ(a["client_kind"], "mcp");
  EXPECT_EQ(a["transport"], b["transport"]);
  EXPECT_EQ(a["client_kind"], b["client_kind"]);
  EXPECT_EQ(kiv::to_text(admitted).find("__kiv_runtime_"), std::string::npos);
  driver.close_input();
  EXPECT_EQ(driver.wait(), 0);
}

// A temporary folder, removed with what it holds.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/kiv-driver-e2e-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

// A policy that cannot be read stops the start-up: exit 1, the outer message,
// and the whole cause with the reader's position.
TEST(KivDriverMcp, APolicyThatFailsToLoadStopsTheStartUp) {
  TempFolder folder;
  const std::string policy = folder.write("policy.yaml", "tools:\n  - name: [unclosed\n");
  DriverEnvironment env;
  env.set = {"KIV_DRIVER_POLICY_FILE=" + policy};
  env.capture_stderr = true;
  DriverProcess driver({"mcp"}, env);
  const std::string err = driver.read_stderr();
  EXPECT_EQ(driver.wait(), 1);
  EXPECT_NE(err.find("kiv-driver: configured policy is invalid: Policy loading error: user policy: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("kiv-driver: KIV_DRIVER_POLICY_FILE (" + policy + "): "), std::string::npos) << err;
  EXPECT_NE(err.find(" line "), std::string::npos) << err;
  EXPECT_NE(err.find(" column "), std::string::npos) << err;
}

// Start-up tells the desktop's toolkits that accessibility is wanted before
// anything listens for their trees.
TEST(KivDriverMcp, StartUpAdvertisesAccessibility) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::atspi));
  std::vector<std::string> bus_env = {"DBUS_SESSION_BUS_ADDRESS=" + desk.session_bus_address()};
  auto status = [&](const char* property, const char* set = nullptr) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), bus_env.begin(), bus_env.end());
    argv.insert(argv.end(), {"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus"});
    if (set) {
      argv.insert(argv.end(), {"org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                               std::string("string:") + property, std::string("variant:boolean:") + set});
    } else {
      argv.insert(argv.end(),
                  {"org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", std::string("string:") + property});
    }
    auto child = kiv::core::spawn_contained_child(argv, false, true, false);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return std::string();
    std::string out;
    char chunk[1024];
    ssize_t n;
    while ((n = ::read(child->stdout_fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    kiv::core::wait_contained_child(*child);
    kiv::core::release_contained_child(*child);
    return out;
  };
  for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
    status(property, "false");
    ASSERT_NE(status(property).find("boolean false"), std::string::npos) << property;
  }

  DriverEnvironment env;
  env.set = bus_env;
  env.set.insert(env.set.end(), {"AT_SPI_BUS_ADDRESS=" + desk.atspi_bus_address(), "XDG_CURRENT_DESKTOP=openbox"});
  DriverProcess driver({"mcp"}, env);
  initialize(driver);  // answered: the start-up has finished
  for (const char* property : {"IsEnabled", "ScreenReaderEnabled"})
    EXPECT_NE(status(property).find("boolean true"), std::string::npos) << property;
  driver.close_input();
  EXPECT_EQ(driver.wait(), 0);
}

TEST(KivDriverDescribe, PrintsPublishedDefinitions) {
  {
    DriverProcess describe({"describe", "get_guide"});
    auto value = kiv::parse_json(describe.read_all());
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["name"], "get_guide");
    EXPECT_EQ((*value)["inputSchema"]["properties"]["topic"]["type"], "string");
    EXPECT_EQ((*value)["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(describe.wait(), 0);
  }
  {
    // A contract tool this build does not serve: its published contract.
    DriverProcess describe({"describe", "click"});
    auto value = kiv::parse_json(describe.read_all());
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["name"], "click");
    EXPECT_TRUE((*value).contains("outputSchema"));
    EXPECT_EQ((*value)["served"], false);
    EXPECT_EQ(describe.wait(), 0);
  }
  DriverProcess unknown({"describe", "no_such_tool"});
  EXPECT_EQ(unknown.read_all(), "");
  EXPECT_EQ(unknown.wait(), 2);
}

}  // namespace
