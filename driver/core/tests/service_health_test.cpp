#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/service/health_report.hpp"

namespace kiv::core {
namespace {

namespace asio = boost::asio;

// A platform whose checks answer from a table, after a per-check delay, so
// that completion order can differ from report order.
class TablePlatform final : public HealthPlatform {
 public:
  struct Entry {
    HealthCheck result;
    int delay_ms = 0;
  };
  explicit TablePlatform(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::string_view platform_name() const override { return "linux"; }
  std::vector<std::string_view> check_names() const override {
    std::vector<std::string_view> out;
    for (const auto& e : entries_) out.push_back(e.result.name);
    return out;
  }
  Task<HealthCheck> run_check(std::string_view name) const override {
    ran.push_back(std::string(name));
    for (const auto& e : entries_) {
      if (e.result.name != name) continue;
      if (e.delay_ms > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(e.delay_ms));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return e.result;
    }
    co_return HealthCheck{std::string(name), "Unknown check name (not implemented on this platform).", std::nullopt,
                          std::nullopt, HealthStatus::skipped};
  }
  mutable std::vector<std::string> ran;

 private:
  std::vector<Entry> entries_;
};

HealthCheck pass(const char* name, const char* message) {
  return HealthCheck{name, message, std::nullopt, std::nullopt, HealthStatus::passing};
}
HealthCheck fail(const char* name, const char* message, const char* hint) {
  return HealthCheck{name, message, std::string(hint), std::nullopt, HealthStatus::failing};
}
HealthCheck skip(const char* name, const char* message) {
  return HealthCheck{name, message, std::nullopt, std::nullopt, HealthStatus::skipped};
}

std::vector<TablePlatform::Entry> linux_like(bool ax_ok, bool session_ok = true) {
  return {
      {pass("binary_version", "kiv-driver 0.73.1"), 20},
      {pass("platform_supported", "Debian GNU/Linux 12 (bookworm) (x86_64)"), 0},
      {session_ok ? pass("session_active", "MCP session is active.") : fail("session_active", "no", "start it"), 5},
      {skip("bundle_identity", "not applicable on Linux"), 0},
      {skip("tcc_accessibility", "not applicable on Linux"), 0},
      {skip("tcc_screen_recording", "not applicable on Linux"), 0},
      {ax_ok ? pass("ax_capability", "fine") : fail("ax_capability", "X11 is not reachable.", "Start X."), 10},
      {pass("screen_capture_capability", "fine"), 1},
      {skip("wayland_backend", "No WAYLAND_DISPLAY in the environment \xE2\x80\x94 not a Wayland session."), 0},
  };
}

ToolResult run(const TablePlatform& platform, const char* args) {
  asio::io_context io;
  auto p = std::shared_ptr<const HealthPlatform>(&platform, [](const HealthPlatform*) {});
  HealthReportTool tool(p);
  auto fut = asio::co_spawn(io, tool.report(*parse_json(args)), asio::use_future);
  io.run();
  return fut.get();
}

TEST(HealthReport, AllChecksInPlatformOrderWithBuild) {
  TablePlatform platform(linux_like(true));
  ToolResult r = run(platform, "{}");
  EXPECT_FALSE(r.is_error.has_value());
  ASSERT_EQ(r.content.size(), 1u);
  const Json& report = *r.structured_json();
  EXPECT_EQ(report["schema_version"], "1");
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["driver_version"], "0.73.1");
  EXPECT_EQ(report["overall"], "ok");
  ASSERT_EQ(report["checks"].size(), 9u);
  EXPECT_EQ(report["checks"][0]["name"], "binary_version");
  EXPECT_EQ(report["checks"][8]["name"], "wayland_backend");
  EXPECT_EQ(to_text(report["checks"][0]), R"({"name":"binary_version","status":"pass","message":"kiv-driver 0.73.1"})");
  EXPECT_EQ(report["build"]["version"], "0.73.1");
  EXPECT_EQ(report["build"]["exe_sha256"].get<std::string>().size(), 64u);
  const std::string text = r.first_text()->text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
  EXPECT_EQ(text.substr(0, text.find('\n')), "\xE2\x9C\x85 kiv-driver 0.73.1 on linux \xE2\x80\x94 ok");
  EXPECT_NE(text.find("\n  \xE2\x8F\xAD bundle_identity: not applicable on Linux\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \xE2\x9C\x85 session_active: MCP session is active.\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(HealthReport, IncludeAndSkipSelectChecks) {
  struct Case {
    const char* args;
    std::vector<std::string> ran;
  } cases[] = {
      {R"({"include":["session_active","binary_version"]})", {"binary_version", "session_active"}},
      {R"({"include":["binary_version"],"skip":["binary_version"]})", {"binary_version"}},
      {R"({"include":["BINARY_VERSION"]})", {}},
      {R"({"include":["binary_version",7,null]})", {"binary_version"}},
      {R"({"include":[],"skip":["wayland_backend"]})",
       {"binary_version", "platform_supported", "session_active", "bundle_identity", "tcc_accessibility",
        "tcc_screen_recording", "ax_capability", "screen_capture_capability"}},
      {R"([1,2])",
       {"binary_version", "platform_supported", "session_active", "bundle_identity", "tcc_accessibility",
        "tcc_screen_recording", "ax_capability", "screen_capture_capability", "wayland_backend"}},
  };
  for (const auto& c : cases) {
    TablePlatform platform(linux_like(true));
    ToolResult r = run(platform, c.args);
    std::vector<std::string> ran = platform.ran;
    std::sort(ran.begin(), ran.end());
    std::vector<std::string> want = c.ran;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ran, want) << c.args;
    const Json& checks = (*r.structured_json())["checks"];
    ASSERT_EQ(checks.size(), 9u) << c.args;
    for (const auto& check : checks) {
      bool selected = std::find(want.begin(), want.end(), check["name"].get<std::string>()) != want.end();
      if (!selected) {
        EXPECT_EQ(to_text(check), R"({"name":")" + check["name"].get<std::string>() +
                                      R"(","status":"skip","message":"Skipped by include/skip filter."})");
      }
    }
  }
  TablePlatform platform(linux_like(false));
  ToolResult none = run(platform, R"({"include":["nothing"]})");
  EXPECT_EQ((*none.structured_json())["overall"], "ok");
}

TEST(HealthReport, VerdictFollowsCoreChecks) {
  {
    TablePlatform platform(linux_like(false));
    ToolResult r = run(platform, "{}");
    EXPECT_EQ((*r.structured_json())["overall"], "degraded");
    EXPECT_EQ(r.first_text()->text.substr(0, r.first_text()->text.find('\n')),
              "\xE2\x9A\xA0\xEF\xB8\x8F kiv-driver 0.73.1 on linux \xE2\x80\x94 degraded");
    // The hint is in the report, never in the text.
    EXPECT_EQ((*r.structured_json())["checks"][6]["hint"], "Start X.");
    EXPECT_EQ(r.first_text()->text.find("Start X."), std::string::npos);
    EXPECT_NE(r.first_text()->text.find("\n  \xE2\x9D\x8C ax_capability: X11 is not reachable."), std::string::npos);
  }
  {
    TablePlatform platform(linux_like(true, false));
    ToolResult r = run(platform, "{}");
    EXPECT_EQ((*r.structured_json())["overall"], "failed");
    EXPECT_FALSE(r.is_error.has_value());
    EXPECT_EQ(r.first_text()->text.rfind("\xE2\x9D\x8C kiv-driver", 0), 0u);
  }
}

TEST(HealthReport, DataMembersAreWrittenOnlyWhenPresent) {
  HealthCheck c = pass("platform_supported", "Linux (x86_64)");
  HealthDetails d;
  d.os_version = "Linux";
  d.architecture = "x86_64";
  d.display_count = "2";
  c = attach_check_details(c, d);
  EXPECT_EQ(to_text(health_check_json(c)),
            R"j({"name":"platform_supported","status":"pass","message":"Linux (x86_64)","data":{"os_version":"Linux","architecture":"x86_64","display_count":2}})j");
  HealthDetails only_error;
  only_error.error_detail = "boom";
  HealthCheck f = attach_check_details(fail("ax_capability", "m", "h"), only_error);
  EXPECT_EQ(to_text(health_check_json(f)),
            R"({"name":"ax_capability","status":"fail","message":"m","hint":"h","data":{"error_detail":"boom"}})");
}

TEST(HealthReport, DescriptorIsTheStableContract) {
  const ToolDescriptor& d = health_report_descriptor();
  EXPECT_EQ(d.name, "health_report");
  EXPECT_EQ(d.description.size(), 2303u);
  EXPECT_EQ(d.description.rfind("Single-call end-to-end driver diagnostics.", 0), 0u);
  EXPECT_EQ(d.description.substr(d.description.size() - 12), "check names.");
  EXPECT_EQ(to_text(d.input_schema.get()),
            R"({"type":"object","properties":{"include":{"type":"array","items":{"type":"string"},"description":"Only run these checks (canonical names). Wins over `skip`."},"skip":{"type":"array","items":{"type":"string"},"description":"Skip these checks (canonical names). Ignored when `include` is set."}},"additionalProperties":false})");
  EXPECT_TRUE(d.read_only && d.idempotent && !d.destructive && !d.open_world);
}

}  // namespace
}  // namespace kiv::core
