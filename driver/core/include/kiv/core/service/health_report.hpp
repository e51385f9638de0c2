// health_report: one call that says whether this driver build can do its
// work on this computer. The tool owns the health model (which checks run,
// which are core, the verdict, the report's shape, schema_version "1"); the
// platform layer owns the checks, through HealthPlatform.
//
// A failed verdict is a successful answer: the tool never returns an error
// result.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/health_check.hpp"
#include "kiv/core/service/build_info.hpp"

namespace kiv::core {

// The platform's health checks. Called in this order within one report:
// check_names once, run_check once per selected name (concurrently, within
// the calling task), platform_name once at the end. Checks must tolerate
// concurrent reports and bound their own waits.
class HealthPlatform {
 public:
  virtual ~HealthPlatform() = default;
  // "linux" on Linux.
  virtual std::string_view platform_name() const = 0;
  // The canonical check names in report order.
  virtual std::vector<std::string_view> check_names() const = 0;
  // One result whose name is `name`; never fails.
  virtual Task<HealthCheck> run_check(std::string_view name) const = 0;
};

enum class HealthOverall { ok, degraded, failed };
std::string_view health_overall_word(HealthOverall overall);

// binary_version, platform_supported, session_active.
bool is_core_health_check(std::string_view name);

// The verdict over a list of results: failed when a core check failed,
// degraded when another check failed, else ok.
HealthOverall health_verdict(const std::vector<HealthCheck>& checks);

// The include and skip sets of a call's arguments (text elements only).
struct HealthSelection {
  std::set<std::string> include;
  std::set<std::string> skip;
};
HealthSelection read_health_selection(const Json& args);
// Whether a known check runs under the selection.
bool health_check_selected(const HealthSelection& selection, std::string_view name);

// {"name","status","message","hint"?,"data"?}
Json health_check_json(const HealthCheck& check);
// The report object: schema_version, platform, driver_version, overall,
// checks, build.
Json health_report_json(std::string_view platform, HealthOverall overall, const std::vector<HealthCheck>& checks,
                        const BuildInfo& build);
// The summary text: the verdict line, then one line per check.
std::string health_summary_text(std::string_view platform, HealthOverall overall,
                                const std::vector<HealthCheck>& checks);

class HealthReportTool final : public DriverTool {
 public:
  explicit HealthReportTool(std::shared_ptr<const HealthPlatform> platform) : platform_(std::move(platform)) {}
  const ToolDescriptor& definition() const override;
  Task<ToolResult> call(const Json& args, const CallContext& context) override;
  // The same report without a call context.
  Task<ToolResult> report(Json args) const;

 private:
  std::shared_ptr<const HealthPlatform> platform_;
};

const ToolDescriptor& health_report_descriptor();

}  // namespace kiv::core
