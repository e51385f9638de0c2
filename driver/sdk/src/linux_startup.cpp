#include "kiv/sdk/linux_startup.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/visual.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/pipeline/overlay_activity.hpp"
#include "kiv/core/pipeline/tool_list.hpp"
#include "kiv/sdk/linux_health.hpp"
#include "linux_session.hpp"

namespace kiv::sdk {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex mu;
  return mu;
}
PlatformHooks& hooks_slot() {
  static PlatformHooks hooks;
  return hooks;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

bool owned_by(const std::string& path, unsigned uid) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == uid;
}

std::vector<std::string> proc_entries(const std::string& proc_root) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// Whether a command name (cut by the kernel at 15 bytes) and a full name
// agree over the shorter of the two.
bool comm_matches(std::string_view comm, std::string_view name) {
  std::size_t n = std::min(comm.size(), name.size());
  return comm.substr(0, n) == name.substr(0, n);
}

unsigned self_uid() {
  struct stat st{};
  if (::stat("/proc/self", &st) != 0) return 0;
  return st.st_uid;
}

std::once_flag& environment_once() {
  static std::once_flag once;
  return once;
}

std::mutex& environment_lock() {
  static std::mutex mu;
  return mu;
}

void discover_session_bus_now() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
  std::lock_guard lock(environment_lock());
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
  if (auto address = discover_session_bus_address("/proc", "/run/user", self_uid()))
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
}

void discover_xauthority_now() {
  if (std::getenv("XAUTHORITY") != nullptr || std::getenv("DISPLAY") == nullptr) return;
  if (auto path = discover_xauthority_path("/proc", self_uid())) ::setenv("XAUTHORITY", path->c_str(), 1);
}

// The agent cursor's process-wide state.
std::atomic<bool> g_agent_cursor_switch{false};
std::mutex g_overlay_mu;
std::optional<AgentCursorSettings> g_overlay_settings;
// The overlay command channel's receiving end, claimable once.
struct OverlayChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<core::OverlayEvent> queue;
  bool closed = false;
};
std::once_flag g_overlay_sender_once;
std::shared_ptr<OverlayChannel> g_overlay_channel;
std::shared_ptr<OverlayChannel> g_unclaimed_receiver;

// Turns driver activity into overlay commands on the process's channel.
class ChannelOverlaySink final : public core::OverlayEventSink {
 public:
  explicit ChannelOverlaySink(std::shared_ptr<OverlayChannel> channel) : channel_(std::move(channel)) {}
  void publish(const core::OverlayEvent& event) override {
    std::lock_guard l(channel_->mu);
    if (channel_->closed) return;
    if (channel_->queue.size() < 1024) channel_->queue.push_back(event);
    channel_->cv.notify_one();
  }

 private:
  std::shared_ptr<OverlayChannel> channel_;
};

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

// What the Linux platform supplies to the core's assembly from this layer:
// the health checks.
class SdkDriverPlatform final : public core::DriverPlatform {
 public:
  explicit SdkDriverPlatform(std::shared_ptr<const core::HealthPlatform> health) : health_(std::move(health)) {}
  std::shared_ptr<const core::HealthPlatform> health_platform() override { return health_; }

 private:
  std::shared_ptr<const core::HealthPlatform> health_;
};

void start_listener(const PlatformHooks& hooks) {
  const char* no_bridge = std::getenv("NO_AT_BRIDGE");
  if (no_bridge != nullptr && std::string_view(no_bridge) == "1") return;
  if (!hooks.atspi_listener) return;
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool reported = false;
    bool ended = false;
    std::optional<std::string> error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto body = hooks.atspi_listener;
  try {
    std::thread([outcome, body] {
      set_thread_name("kiv-atspi-listener");
      try {
        body([outcome](std::optional<std::string> error) {
          std::lock_guard l(outcome->mu);
          if (outcome->reported) return;
          outcome->reported = true;
          outcome->error = std::move(error);
          outcome->cv.notify_all();
        });
      } catch (...) {
      }
      std::lock_guard l(outcome->mu);
      outcome->ended = true;
      outcome->cv.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return;  // no listener; start-up goes on
  }
  std::unique_lock l(outcome->mu);
  outcome->cv.wait_for(l, hooks.listener_wait, [&] { return outcome->reported || outcome->ended; });
  // Every outcome is absorbed: an initialisation error, a listener that
  // ended without reporting, or one still initialising in the background.
}

}  // namespace

void PlatformWeakCell::set(std::weak_ptr<PlatformRecord> platform) {
  std::lock_guard l(mu_);
  platform_ = std::move(platform);
}

std::shared_ptr<PlatformRecord> PlatformWeakCell::get() {
  std::lock_guard l(mu_);
  return platform_.lock();
}

PlatformRecord::~PlatformRecord() {
  if (assembled && assembled->core && assembled->core->sessions)
    for (std::uint64_t id : session_end_observers) assembled->core->sessions->remove_end_hook(id);
  session_end_observers.clear();
  for (auto& cleanup : deferred_cleanups) {
    try {
      if (cleanup) cleanup();
    } catch (...) {
    }
  }
  deferred_cleanups.clear();
  recorder.reset();
  weak_cell.reset();
  assembled.reset();
  authorization_host.reset();
  host_object.reset();
}

void set_platform_hooks(PlatformHooks hooks) {
  std::lock_guard l(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

PlatformHooks platform_hooks() {
  std::lock_guard l(hooks_mutex());
  return hooks_slot();
}

std::optional<std::string> discover_session_bus_address(const std::string& proc_root, const std::string& run_root,
                                                        unsigned uid) {
  const std::string bus = run_root + "/" + std::to_string(uid) + "/bus";
  struct stat st{};
  if (::lstat(bus.c_str(), &st) == 0) return "unix:path=" + bus;
  static const char* const kSessionNames[] = {
      "xfce4-session", "xfsettingsd",      "xfwm4",          "gnome-session-binary", "gnome-shell",
      "mate-session",  "lxqt-session",     "cinnamon-session", "plasma_session",     "ksmserver",
      "plasmashell",   "sway",             "labwc",          "dbus-daemon"};
  for (const auto& entry : proc_entries(proc_root)) {
    const std::string dir = proc_root + "/" + entry;
    auto comm = read_small_file(dir + "/comm");
    if (!comm) continue;
    std::string name = trim(*comm);
    if (name.empty()) continue;
    bool session_process = false;
    for (const char* candidate : kSessionNames) session_process = session_process || comm_matches(name, candidate);
    if (!session_process) continue;
    // Another user's session is never adopted, whoever this process runs as.
    if (!owned_by(dir, uid)) continue;
    auto environ_text = read_small_file(dir + "/environ");
    if (!environ_text) continue;
    std::size_t pos = 0;
    while (pos < environ_text->size()) {
      std::size_t end = environ_text->find('\0', pos);
      if (end == std::string::npos) end = environ_text->size();
      std::string_view item(environ_text->data() + pos, end - pos);
      constexpr std::string_view key = "DBUS_SESSION_BUS_ADDRESS=";
      if (item.substr(0, key.size()) == key && item.size() > key.size()) return std::string(item.substr(key.size()));
      pos = end + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> discover_xauthority_path(const std::string& proc_root, unsigned uid) {
  for (const auto& entry : proc_entries(proc_root)) {
    const std::string dir = proc_root + "/" + entry;
    auto comm = read_small_file(dir + "/comm");
    if (!comm) continue;
    std::string name = trim(*comm);
    if (name != "X" && name != "Xorg" && name != "Xwayland") continue;
    if (!owned_by(dir, uid)) continue;
    auto cmdline = read_small_file(dir + "/cmdline");
    if (!cmdline) continue;
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < cmdline->size()) {
      std::size_t end = cmdline->find('\0', pos);
      if (end == std::string::npos) end = cmdline->size();
      args.emplace_back(cmdline->substr(pos, end - pos));
      pos = end + 1;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      // The cookie is adopted only when it belongs to this user.
      if (args[i] == "-auth" && owned_by(args[i + 1], uid)) return args[i + 1];
    }
  }
  return std::nullopt;
}

void prepare_session_environment() {
  std::call_once(environment_once(), [] {
    discover_xauthority_now();
    discover_session_bus_now();
  });
}

bool agent_cursor_switch() { return g_agent_cursor_switch.load(); }

std::optional<AgentCursorSettings> stored_overlay_settings() {
  std::lock_guard l(g_overlay_mu);
  return g_overlay_settings;
}

std::shared_ptr<PlatformRecord> start_linux_platform(const DirectRuntimeOptions& options) {
  const PlatformHooks hooks = platform_hooks();

  if (options.prepare_session_environment) {
    prepare_session_environment();
    if (hooks.accessibility_advertise) hooks.accessibility_advertise();
    start_listener(hooks);
  }
  std::shared_ptr<core::ConfirmationProvider> host = options.authorization_host;

  if (std::getenv("KIV_WAYLAND_NEST") != nullptr && hooks.start_nested_compositor) {
    static std::once_flag nest_once;
    std::call_once(nest_once, hooks.start_nested_compositor);
  }

  g_agent_cursor_switch.store(options.agent_cursor_enabled);
  AgentCursorSettings offered = options.cursor;
  offered.enabled = options.agent_cursor_enabled;
  offered.second_switch = options.cursor_overlay_flag;
  {
    std::lock_guard l(g_overlay_mu);
    if (!g_overlay_settings) g_overlay_settings = offered;
  }
  if (options.agent_cursor_enabled) {
    std::call_once(g_overlay_sender_once, [] {
      g_overlay_channel = std::make_shared<OverlayChannel>();
      g_unclaimed_receiver = g_overlay_channel;
    });
    core::set_overlay_event_sink(std::make_shared<ChannelOverlaySink>(g_overlay_channel));
    std::shared_ptr<OverlayChannel> receiver;
    {
      std::lock_guard l(g_overlay_mu);
      receiver = std::move(g_unclaimed_receiver);
      g_unclaimed_receiver.reset();
    }
    if (receiver) {
      auto settings = stored_overlay_settings();
      if (settings && settings->enabled && wayland_session_mode() == WaylandMode::none && hooks.x11_overlay_renderer) {
        auto renderer = hooks.x11_overlay_renderer;
        std::thread([renderer, s = *settings] {
          set_thread_name("kiv-overlay-x11");
          renderer(s);
        }).detach();
      }
    }
  }

  auto record = std::make_shared<PlatformRecord>();
  record->authorization_host = host;
  record->host_object = options.host_object;
  if (hooks.recorder) record->recorder = hooks.recorder();
  core::DriverCoreOptions assembly;
  assembly.host = options.host_object;
  {
    auto health = hooks.health_platform ? hooks.health_platform() : linux_health_platform();
    assembly.platform = hooks.driver_platform ? hooks.driver_platform(std::move(health))
                                              : std::make_shared<SdkDriverPlatform>(std::move(health));
  }
  if (record->recorder) {
    std::weak_ptr<PlatformRecorder> weak = record->recorder;
    assembly.recording_active = [weak](const std::string& label) {
      auto recorder = weak.lock();
      if (!recorder) return false;
      auto state = recorder->current_recording_state();
      return state.active && state.session_key == label;
    };
  }
  {
    // The consent service reads a session's standing from the registry the
    // core's sessions live in.
    auto registry = core::process_session_registry();
    assembly.sessions = registry;
    core::ProtectedConsentService::Options consent;
    consent.daemon_instance = "kiv-driver";
    consent.label_standing = core::label_standing_from(registry);
    assembly.consent = std::make_shared<core::ProtectedConsentService>(std::move(consent));
    if (host) assembly.consent->set_confirmation_provider(host);
  }
  record->assembled = core::build_driver_core(assembly);
  core::DriverCore& core = record->core();

  if (options.tool_registry_hook) options.tool_registry_hook(core.tools);

  bool has_perception = false;
  Json listed = core::tools_list(core.tools, *core.policies);
  if (listed.is_array()) {
    for (const auto& entry : listed) {
      auto n = entry.find("name");
      has_perception = has_perception || (n != entry.end() && n->is_string() && *n == "parse_visual_regions");
    }
  }
  if (!has_perception) {
    // The browser connections of this platform: none are opened here, so
    // the session-end pruner has nothing to keep or release.
    record->session_end_observers.push_back(
        core.sessions->add_end_hook("session_state", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }));
    core.tools.register_tool(make_perception_tool());
  }
  std::weak_ptr<PlatformRecorder> weak_recorder = record->recorder;
  record->session_end_observers.push_back(core.sessions->add_end_hook(
      "recording", [weak_recorder](const std::string& key) -> std::optional<std::string> {
        auto recorder = weak_recorder.lock();
        if (!recorder) return std::nullopt;
        return recorder->finish_recording_for_session(
            PlatformRecorder::Filter{PlatformRecorder::Filter::Kind::session_key, key});
      }));
  return record;
}

namespace {

class PerceptionTool final : public core::DriverTool {
 public:
  PerceptionTool() {
    const auto& contract = contract::required_contract(contract::ContractReader::runtime_startup, "parse_visual_regions");
    auto live = contract::live_tool_definition(contract);
    descriptor_.name = live.name;
    descriptor_.description = live.description;
    descriptor_.input_schema = live.input_schema;
    descriptor_.read_only = live.read_only_hint;
    descriptor_.destructive = live.destructive_hint;
    descriptor_.idempotent = live.idempotent_hint;
    descriptor_.open_world = live.open_world_hint;
  }
  const core::ToolDescriptor& definition() const override { return descriptor_; }
  core::Task<core::ToolResult> call(const Json&, const core::CallContext&) override {
    contract::VisualParseError error;
    error.code = contract::VisualParseErrorCode::not_installed;
    error.message = "the optional kiv-perception extension is not installed";
    error.retryable = false;
    core::ToolResult r = core::error_result_from_string(error.message);
    r.set_structured(contract::to_json(error));
    co_return r;
  }

 private:
  core::ToolDescriptor descriptor_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_perception_tool() { return std::make_shared<PerceptionTool>(); }

}  // namespace kiv::sdk
