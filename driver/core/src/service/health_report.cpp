#include "kiv/core/service/health_report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "text.hpp"

namespace kiv::core {

namespace {

constexpr std::string_view kDescription = R"kivdesc(Single-call end-to-end driver diagnostics. Designed to let downstream consumers ship one stable call instead of stitching together check_permissions, doctor, version, bundle attribution, and platform capability status. On macOS, prompt-capable direct capture is deliberately skipped. For standalone KivDriver, use `kiv-driver permissions grant` to verify it explicitly. For an embedded or linked driver, use the host's permission flow for the app or executable macOS attributes this process's permission request to; the standalone command does not verify the host's capture readiness. kiv-driver owns the health model; consumers stay thin.

Input — all optional:
  {
    "include": ["<check_name>", ...],   // run only these
    "skip":    ["<check_name>", ...]    // skip these
  }
If both are given, `include` wins.

Canonical check names:
  macOS  : binary_version, platform_supported, session_active,
           bundle_identity, tcc_accessibility, tcc_screen_recording,
           ax_capability, screen_capture_capability, windowserver_connection
  Windows: binary_version, platform_supported, session_active,
           ax_capability (via UIA), screen_capture_capability (via DXGI)
  Linux  : binary_version, platform_supported, session_active,
           ax_capability (via AT-SPI), screen_capture_capability (via X11)

Output — stable contract, schema_version="1":
  {
    "schema_version": "1",
    "platform": "darwin" | "win32" | "linux",
    "driver_version": "<semver>",
    "overall": "ok" | "degraded" | "failed",
    "checks": [
      {
        "name": "<one of the canonical names above>",
        "status": "pass" | "fail" | "skip",
        "message": "<one-line summary, always present>",
        "hint": "<remediation step, present when status=fail>",
        "data": { /* check-specific structured fields */ }
      },
      ...
    ]
  }

`overall` rules:
  - `ok`       — every non-skipped check passes
  - `degraded` — at least one non-core check fails (binary is still usable)
  - `failed`   — any core check fails (binary_version, platform_supported, session_active)

Stability: schema_version="1" is the contract. Future breaking changes will be `"2"`. Adding new check names under the same schema_version is non-breaking; consumers must tolerate unknown check names.)kivdesc";

std::string_view status_word(HealthStatus s) {
  switch (s) {
    case HealthStatus::passing: return "pass";
    case HealthStatus::failing: return "fail";
    case HealthStatus::skipped: return "skip";
  }
  return "skip";
}

std::string_view overall_mark(HealthOverall o) {
  switch (o) {
    case HealthOverall::ok: return "\xE2\x9C\x85";
    case HealthOverall::degraded: return "\xE2\x9A\xA0\xEF\xB8\x8F";
    case HealthOverall::failed: return "\xE2\x9D\x8C";
  }
  return "";
}

// The two count fields are whole numbers in the report; the shared health
// record keeps every detail as text.
void put_detail(Json& data, const char* key, const std::optional<std::string>& value, bool numeric) {
  if (!value) return;
  if (numeric) {
    if (auto n = text::parse_u64(*value); n && *n <= 0xFFFFFFFFull && !value->empty() && (*value)[0] != '+' &&
                                          (*value)[0] != '-') {
      data[key] = *n;
      return;
    }
  }
  data[key] = *value;
}

HealthCheck skipped_by_filter(std::string_view name) {
  HealthCheck c;
  c.name = std::string(name);
  c.status = HealthStatus::skipped;
  c.message = "Skipped by include/skip filter.";
  return c;
}

std::set<std::string> text_elements(const Json& args, const char* key) {
  std::set<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

}  // namespace

std::string_view health_overall_word(HealthOverall overall) {
  switch (overall) {
    case HealthOverall::ok: return "ok";
    case HealthOverall::degraded: return "degraded";
    case HealthOverall::failed: return "failed";
  }
  return "ok";
}

bool is_core_health_check(std::string_view name) {
  return name == "binary_version" || name == "platform_supported" || name == "session_active";
}

HealthOverall health_verdict(const std::vector<HealthCheck>& checks) {
  bool any_fail = false;
  for (const auto& c : checks) {
    if (c.status != HealthStatus::failing) continue;
    if (is_core_health_check(c.name)) return HealthOverall::failed;
    any_fail = true;
  }
  return any_fail ? HealthOverall::degraded : HealthOverall::ok;
}

HealthSelection read_health_selection(const Json& args) {
  return HealthSelection{text_elements(args, "include"), text_elements(args, "skip")};
}

bool health_check_selected(const HealthSelection& selection, std::string_view name) {
  std::string key(name);
  if (!selection.include.empty()) return selection.include.count(key) != 0;
  if (!selection.skip.empty()) return selection.skip.count(key) == 0;
  return true;
}

Json health_check_json(const HealthCheck& check) {
  Json out = Json::object();
  out["name"] = check.name;
  out["status"] = std::string(status_word(check.status));
  out["message"] = check.message;
  if (check.hint) out["hint"] = *check.hint;
  if (check.details) {
    const HealthDetails& d = *check.details;
    Json data = Json::object();
    put_detail(data, "bundle_identifier", d.bundle_identifier, false);
    put_detail(data, "configured_bundle_identifier", d.configured_bundle_identifier, false);
    put_detail(data, "executable_path", d.executable_path, false);
    put_detail(data, "identity_source", d.identity_source, false);
    put_detail(data, "parent_process_id", d.parent_process_id, true);
    put_detail(data, "os_version", d.os_version, false);
    put_detail(data, "architecture", d.architecture, false);
    put_detail(data, "display_count", d.display_count, true);
    put_detail(data, "error_detail", d.error_detail, false);
    out["data"] = std::move(data);
  }
  return out;
}

Json health_report_json(std::string_view platform, HealthOverall overall, const std::vector<HealthCheck>& checks,
                        const BuildInfo& build) {
  Json out = Json::object();
  out["schema_version"] = "1";
  out["platform"] = std::string(platform);
  out["driver_version"] = std::string(kDriverVersion);
  out["overall"] = std::string(health_overall_word(overall));
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(health_check_json(c));
  out["checks"] = std::move(list);
  out["build"] = build_info_json(build);
  return out;
}

std::string health_summary_text(std::string_view platform, HealthOverall overall,
                                const std::vector<HealthCheck>& checks) {
  std::string out = std::string(overall_mark(overall)) + " kiv-driver " + std::string(kDriverVersion) + " on " +
                    std::string(platform) + " \xE2\x80\x94 " + std::string(health_overall_word(overall));
  for (const auto& c : checks) {
    out += "\n  ";
    out += health_status_symbol(c.status);
    out += " " + c.name + ": " + c.message;
  }
  return out;
}

const ToolDescriptor& health_report_descriptor() {
  static const ToolDescriptor d = [] {
    ToolDescriptor t;
    t.name = "health_report";
    t.description = std::string(kDescription);
    auto list_of = [](const char* description) {
      Json p = Json::object();
      p["type"] = "array";
      p["items"] = Json::object();
      p["items"]["type"] = "string";
      p["description"] = description;
      return p;
    };
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["properties"]["include"] = list_of("Only run these checks (canonical names). Wins over `skip`.");
    schema["properties"]["skip"] = list_of("Skip these checks (canonical names). Ignored when `include` is set.");
    schema["additionalProperties"] = false;
    t.input_schema = AnyJson(schema);
    t.read_only = true;
    t.destructive = false;
    t.idempotent = true;
    t.open_world = false;
    return t;
  }();
  return d;
}

const ToolDescriptor& HealthReportTool::definition() const { return health_report_descriptor(); }

Task<ToolResult> HealthReportTool::call(const Json& args, const CallContext&) {
  Json copy = args;
  auto r = co_await report(std::move(copy));
  co_return r;
}

Task<ToolResult> HealthReportTool::report(Json args) const {
  namespace asio = boost::asio;
  const HealthSelection selection = read_health_selection(args);
  const std::vector<std::string_view> names = platform_->check_names();
  std::vector<HealthCheck> results(names.size());
  std::vector<std::size_t> running;
  using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(), std::declval<Task<HealthCheck>>(),
                                     asio::deferred));
  std::vector<Op> ops;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (health_check_selected(selection, names[i])) {
      running.push_back(i);
      ops.push_back(asio::co_spawn(executor, platform_->run_check(names[i]), asio::deferred));
    } else {
      results[i] = skipped_by_filter(names[i]);
    }
  }
  if (!ops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, values] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t k = 0; k < running.size(); ++k) {
      if (errors[k]) {
        // A check that failed to run is reported as failed rather than lost.
        HealthCheck c;
        c.name = std::string(names[running[k]]);
        c.status = HealthStatus::failing;
        c.message = "The check did not complete.";
        results[running[k]] = std::move(c);
      } else {
        results[running[k]] = std::move(values[k]);
      }
    }
  }
  const std::string platform(platform_->platform_name());
  const HealthOverall overall = health_verdict(results);
  ToolResult out = text_result(health_summary_text(platform, overall, results));
  Json report;
  try {
    report = health_report_json(platform, overall, results, build_info());
  } catch (const std::exception&) {
    report = Json::object();
    report["schema_version"] = "1";
    report["error"] = "serialize_failed";
  }
  out.set_structured(std::move(report));
  co_return out;
}

}  // namespace kiv::core
