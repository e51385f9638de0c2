// The Linux platform start-up of a direct runtime: it makes the desktop
// session reachable for a process started without the session's
// environment (session bus address, X authority), starts the accessibility
// listener and waits a bounded time for it, sets up the agent cursor's
// process-wide state, builds the platform record with its tool registry,
// makes sure parse_visual_regions is present, and registers the two
// session-end observers ("session_state" and "recording").
//
// The start-up never fails as a whole. Much of what it prepares is
// process-wide and outlives the runtime; environment changes happen at most
// once per process, and a host should run prepare_session_environment()
// before it starts any thread (setenv while other threads read the
// environment is undefined behaviour).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/driver_core.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/core/service/health_report.hpp"
#include "kiv/sdk/options.hpp"

namespace kiv::sdk {

// The recorder of a platform, as the runtime's reaper and the "recording"
// observer use it. A platform without recording has none.
class PlatformRecorder {
 public:
  virtual ~PlatformRecorder() = default;
  struct State {
    bool active = false;
    std::string recording_id;
    std::string session_key;
  };
  virtual State current_recording_state() = 0;
  struct Filter {
    enum class Kind { any, session_key, recording_id } kind = Kind::any;
    std::string value;
  };
  // Nothing, or the finishing error's display text.
  virtual std::optional<std::string> finish_recording_for_session(const Filter& filter) = 0;
};

struct PlatformRecord;

// The shared cell in which the tool pipeline keeps a weak reference back
// to the platform.
class PlatformWeakCell {
 public:
  void set(std::weak_ptr<PlatformRecord> platform);
  std::shared_ptr<PlatformRecord> get();

 private:
  std::mutex mu_;
  std::weak_ptr<PlatformRecord> platform_;
};

// The Linux platform record a runtime keeps for its whole life. Dropping it
// releases its registrations: session-end observers (in the order they were
// made), then every deferred clean-up (run once), then its shared parts,
// the host objects last.
struct PlatformRecord {
  // The runtime's core: its tools, stores and registrations.
  std::unique_ptr<core::AssembledDriverCore> assembled;
  core::DriverCore& core() { return *assembled->core; }
  std::shared_ptr<PlatformRecorder> recorder;
  std::shared_ptr<PlatformWeakCell> weak_cell = std::make_shared<PlatformWeakCell>();
  std::vector<std::uint64_t> session_end_observers;
  std::vector<std::function<void()>> deferred_cleanups;
  std::shared_ptr<core::ConfirmationProvider> authorization_host;
  std::shared_ptr<void> host_object;

  PlatformRecord() = default;
  PlatformRecord(const PlatformRecord&) = delete;
  PlatformRecord& operator=(const PlatformRecord&) = delete;
  ~PlatformRecord();
};

// What the platform layer supplies to the start-up. Installed by the host
// (the kiv-driver command, a test) before the first runtime is created;
// unset members are skipped.
struct PlatformHooks {
  // Announces on the session bus that accessibility is wanted (once per
  // process) and returns when that is done or has failed. Runs before the
  // listener starts, so toolkits expose their trees to it.
  std::function<void()> accessibility_advertise;
  // The body of the "kiv-atspi-listener" thread: reports its
  // initialisation outcome once (nothing, or an error) and keeps listening.
  std::function<void(std::function<void(std::optional<std::string>)> report)> atspi_listener;
  // Starts the nested headless compositor (KIV_WAYLAND_NEST); run once.
  std::function<void()> start_nested_compositor;
  // The body of the "kiv-overlay-x11" thread, given the overlay settings.
  std::function<void(AgentCursorSettings settings)> x11_overlay_renderer;
  // The platform's health checks (default: the Linux checks of this SDK).
  std::function<std::shared_ptr<const core::HealthPlatform>()> health_platform;
  // The platform's recorder, when the platform records.
  std::function<std::shared_ptr<PlatformRecorder>()> recorder;
  // The driver core's platform (its tools), given the health probe; default:
  // a platform with the health checks only.
  std::function<std::shared_ptr<core::DriverPlatform>(std::shared_ptr<const core::HealthPlatform>)> driver_platform;
  // How long the start-up waits for the listener's first report.
  std::chrono::milliseconds listener_wait{3000};
};
void set_platform_hooks(PlatformHooks hooks);
PlatformHooks platform_hooks();

// Finds the session bus address and the X authority when they are missing
// (at most once per process). Runs as part of the start-up too; a host calls
// it first thing, before it starts threads.
void prepare_session_environment();

// The session bus discovery step alone, over a /proc root and a runtime
// directory root (for tests); gives the address it would set, or none.
// Only processes of `uid` are considered.
std::optional<std::string> discover_session_bus_address(const std::string& proc_root, const std::string& run_root,
                                                        unsigned uid);
// The X authority discovery step over a /proc root: the -auth file of an X
// server process of `uid` whose file belongs to `uid`.
std::optional<std::string> discover_xauthority_path(const std::string& proc_root, unsigned uid);

// The process-wide agent cursor switch (overwritten by every start-up).
bool agent_cursor_switch();
// The overlay settings stored by the first start-up of the process.
std::optional<AgentCursorSettings> stored_overlay_settings();

// The start-up; never fails.
std::shared_ptr<PlatformRecord> start_linux_platform(const DirectRuntimeOptions& options);

// The perception tool parse_visual_regions: built from its contract entry;
// without an installed perception extension every call ends with
// not_installed.
std::shared_ptr<core::DriverTool> make_perception_tool();

}  // namespace kiv::sdk
