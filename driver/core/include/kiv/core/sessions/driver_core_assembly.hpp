// The assembly of one driver runtime's core: its shared stores (capture
// registry, snapshot store, capture settings, the consent service it is
// given), its runtime identity, the observers and state sources it plugs
// into the session registry, and every tool registered by name in one fixed
// order.
//
// build_driver_core is called once per runtime, before any call can arrive.
// The Linux platform supplies what only it can build through a
// DriverPlatform; a tool whose maker is missing is left out, so each
// platform subsystem only adds its own tools and the order stays the
// table's (driver_tool_registration_order).
//
// Releasing the assembled core removes every registration in its id lists
// (end observers, start observers, cursor sources, recording sources, each
// in list order) and then runs its release hooks once, in order. Observers
// and sources hold only weak references, so no registry keeps a released
// core alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/service/health_report.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/clipboard.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/core/sessions/zoom.hpp"

namespace kiv::core {

// Every tool name of a driver core, in registration order (run_script last,
// registered only while the script tool is enabled).
const std::vector<std::string_view>& driver_tool_registration_order();

struct RuntimeIdentity {
  // A random version-4 UUID, lower-case and hyphenated.
  std::string id;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  // The start-up's optional host object, kept unchanged.
  std::shared_ptr<void> host;
};

// Changed while the driver runs by set_config; read by the capture tools.
struct CaptureSettings {
  mutable std::shared_mutex mu;
  std::string capture_mode = "ax";
  // 0: no limit.
  std::uint32_t max_image_dimension = 1568;
};

// The value under `key` of the driver configuration file (JSON), or none
// when there is no path, the file cannot be read or parsed, or the key is
// missing.
std::optional<Json> read_driver_config_value(const std::optional<std::filesystem::path>& config_path,
                                             std::string_view key);
// capture_mode: a JSON string as it is, else "ax"; max_image_dimension: a
// JSON integer from 0 to 2^32 - 1, else 1568.
void load_capture_settings(CaptureSettings& settings, const std::optional<std::filesystem::path>& config_path);

// The saved get_window_state defaults published by the latest core built
// (maximum elements, maximum depth; 0 when unset).
std::pair<std::uint64_t, std::uint64_t> published_window_state_defaults();

// What the Linux tools that read windows or move the pointer share.
struct PlatformToolContext {
  std::shared_ptr<SnapshotStore> snapshots;
  // The agent cursor's registry (the platform's object).
  std::shared_ptr<void> cursor_registry;
  std::shared_ptr<CaptureRegistry> captures;
  std::shared_ptr<CaptureSettings> settings;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<void>, std::less<>> state;
};

// Built by the Linux platform. The assembly calls these while it builds,
// on the building thread; anything left at its default is simply absent.
class DriverPlatform {
 public:
  virtual ~DriverPlatform() = default;
  // The tool object registered under `name`, or null when the platform has
  // none. The platform wraps the pid-only window-target tools itself.
  virtual std::shared_ptr<DriverTool> make_tool(std::string_view name,
                                                const std::shared_ptr<PlatformToolContext>& context);
  virtual std::shared_ptr<ClipboardService> clipboard_service();
  virtual std::shared_ptr<ZoomCropper> zoom_cropper();
  // The probe health_report is built with.
  virtual std::shared_ptr<const HealthPlatform> health_platform();
  virtual std::shared_ptr<void> new_cursor_registry();
  // Whether a session's agent cursor is visible.
  virtual std::optional<SessionStateFn> cursor_state_source(const std::shared_ptr<PlatformToolContext>& context);
  // The start observer that refreshes the overlay for a started session.
  virtual std::optional<SessionStartFn> cursor_start_observer();
  // Releases an ended session's virtual pointer and input state.
  virtual std::optional<std::string> release_session_input(const std::string& label, PlatformToolContext& context);
  // Releases what the platform keeps for every session name beginning with
  // `prefix` (when the core of a namespaced runtime is released).
  virtual void release_namespace(const std::string& prefix, PlatformToolContext& context);
  // None while run_script is enabled, else the switch that disables it
  // (default: the environment and the configuration file).
  virtual std::optional<std::string> run_script_switches();
  // The saved get_window_state defaults of the configuration file.
  virtual std::pair<std::uint64_t, std::uint64_t> window_state_defaults(const std::filesystem::path& config_path);
};

struct DriverCoreOptions {
  std::shared_ptr<void> host;
  std::shared_ptr<DriverPlatform> platform;
  // The call during which the core is built (none outside any call).
  const CallContext* call = nullptr;
  // The driver configuration file (default: the driver's own).
  std::optional<std::filesystem::path> config_path;
  std::shared_ptr<SessionRegistry> sessions;  // default: the process registry
  // The runtime's consent service, installed as the core's; the
  // "session_state" end observer revokes an ended session's grants in it.
  std::shared_ptr<ProtectedConsentService> consent;
  // Whether a session is being recorded (the recording state's answer).
  SessionStateFn recording_active;
  // The browser engine's end-of-session work.
  CleanupFn browser_session_ended;
};

// The cell through which tools that call other tools reach the core; empty
// until the start-up stores the shared core in it.
struct DispatchHandle {
  std::mutex mu;
  std::weak_ptr<DriverCore> core;
};

struct AssembledDriverCore {
  std::shared_ptr<DriverCore> core;
  std::vector<std::uint64_t> end_observer_ids;
  std::vector<std::uint64_t> start_observer_ids;
  std::vector<std::uint64_t> cursor_source_ids;
  std::vector<std::uint64_t> recording_source_ids;
  std::vector<std::function<void()>> release_hooks;
  std::shared_ptr<RuntimeIdentity> runtime;
  std::shared_ptr<PlatformToolContext> context;
  std::shared_ptr<DispatchHandle> dispatch = std::make_shared<DispatchHandle>();
  std::shared_ptr<void> element_resolver;
  std::shared_ptr<void> second_adapter;

  AssembledDriverCore() = default;
  AssembledDriverCore(const AssembledDriverCore&) = delete;
  AssembledDriverCore& operator=(const AssembledDriverCore&) = delete;
  ~AssembledDriverCore();

  const std::vector<std::string>& tool_names() const { return core->tools.names(); }
};

std::unique_ptr<AssembledDriverCore> build_driver_core(const DriverCoreOptions& options);

}  // namespace kiv::core
