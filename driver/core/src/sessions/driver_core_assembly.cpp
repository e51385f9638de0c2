#include "kiv/core/sessions/driver_core_assembly.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/contract/catalogue.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/perception_pool.hpp"
#include "kiv/core/authz/consent_flow.hpp"
#include "kiv/core/random_id.hpp"
#include "kiv/core/service/driver_config.hpp"
#include "kiv/core/service/guide.hpp"
#include "kiv/core/sessions/snapshot_lookups.hpp"
#include "kiv/core/sessions/tree_changes.hpp"
#include "kiv/core/sessions/capture_scale.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/tool_args.hpp"

namespace kiv::core {
namespace {

std::atomic<std::uint64_t> g_window_state_max_elements{0};
std::atomic<std::uint64_t> g_window_state_max_depth{0};

}  // namespace

const std::vector<std::string_view>& driver_tool_registration_order() {
  static const std::vector<std::string_view> order = {
      "list_apps",          "list_windows",        "get_window_state",       "verify_state",
      "launch_app",         "kill_app",            "bring_to_front",         "set_window_frame",
      "invoke_menu",        "click",               "double_click",           "right_click",
      "drag",               "mouse_button_down",   "mouse_drag",             "mouse_button_up",
      "parallel_mouse_drag", "type_text",          "press_key",              "hotkey",
      "set_value",          "scroll",              "clipboard_read",         "clipboard_write",
      "get_screen_size",    "get_desktop_state",   "get_cursor_position",    "move_cursor",
      "set_agent_cursor_enabled", "set_agent_cursor_motion", "get_agent_cursor_state", "set_agent_cursor_theme",
      "set_agent_cursor_badge", "check_permissions", "health_report",        "get_config",
      "set_config",         "get_accessibility_tree", "zoom",                "page",
      "get_browser_state",  "browser_prepare",     "browser_navigate",       "browser_motion_policy",
      "browser_click",      "browser_type",        "browser_select",         "browser_dialog",
      "browser_set_input_files", "browser_download", "browser_pointer",      "start_recording",
      "stop_recording",     "get_recording_state", "replay_trajectory",      "install_ffmpeg",
      "start_session",      "get_session",         "list_sessions",          "end_session",
      "get_guide",          "run_steps",           "run_script",
  };
  return order;
}

std::optional<Json> read_driver_config_value(const std::optional<std::filesystem::path>& config_path,
                                             std::string_view key) {
  if (!config_path) return std::nullopt;
  std::ifstream in(*config_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = parse_json(buf.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(key);
  if (it == parsed->end()) return std::nullopt;
  return *it;
}

void load_capture_settings(CaptureSettings& settings, const std::optional<std::filesystem::path>& config_path) {
  auto mode = read_driver_config_value(config_path, "capture_mode");
  auto dim = read_driver_config_value(config_path, "max_image_dimension");
  std::unique_lock lock(settings.mu);
  settings.capture_mode = mode && mode->is_string() ? mode->get<std::string>() : "ax";
  settings.max_image_dimension = dim && dim->is_number_unsigned() && dim->get<std::uint64_t>() <= UINT32_MAX
                                     ? static_cast<std::uint32_t>(dim->get<std::uint64_t>())
                                     : 1568;
}

std::pair<std::uint64_t, std::uint64_t> published_window_state_defaults() {
  return {g_window_state_max_elements.load(), g_window_state_max_depth.load()};
}

// ---- Platform defaults: nothing is provided ----

std::shared_ptr<DriverTool> DriverPlatform::make_tool(std::string_view, const std::shared_ptr<PlatformToolContext>&) {
  return nullptr;
}
std::shared_ptr<ClipboardService> DriverPlatform::clipboard_service() { return nullptr; }
std::shared_ptr<ZoomCropper> DriverPlatform::zoom_cropper() { return nullptr; }
std::shared_ptr<const HealthPlatform> DriverPlatform::health_platform() { return nullptr; }
std::shared_ptr<void> DriverPlatform::new_cursor_registry() { return nullptr; }
std::optional<SessionStateFn> DriverPlatform::cursor_state_source(const std::shared_ptr<PlatformToolContext>&) {
  return std::nullopt;
}
std::optional<SessionStartFn> DriverPlatform::cursor_start_observer() { return std::nullopt; }
std::optional<std::string> DriverPlatform::release_session_input(const std::string&, PlatformToolContext&) {
  return std::nullopt;
}
void DriverPlatform::release_namespace(const std::string&, PlatformToolContext&) {}
std::optional<std::string> DriverPlatform::run_script_switches() { return kiv::core::run_script_switches(); }
std::pair<std::uint64_t, std::uint64_t> DriverPlatform::window_state_defaults(const std::filesystem::path&) {
  return {0, 0};
}

// ---- Release ----

AssembledDriverCore::~AssembledDriverCore() {
  if (core && core->sessions) {
    auto& sessions = *core->sessions;
    for (auto id : end_observer_ids) sessions.remove_end_hook(id);
    for (auto id : start_observer_ids) sessions.remove_start_observer(id);
    for (auto id : cursor_source_ids) sessions.remove_cursor_state_source(id);
    for (auto id : recording_source_ids) sessions.remove_recording_state_source(id);
  }
  auto hooks = std::move(release_hooks);
  for (auto& hook : hooks) hook();
}

// ---- Assembly ----

std::unique_ptr<AssembledDriverCore> build_driver_core(const DriverCoreOptions& options) {
  auto platform = options.platform ? options.platform : std::make_shared<DriverPlatform>();
  auto out = std::make_unique<AssembledDriverCore>();
  out->core = std::shared_ptr<DriverCore>(make_driver_core());
  DriverCore& core = *out->core;
  if (options.sessions) core.sessions = options.sessions;
  SessionRegistry& sessions = *core.sessions;

  // 1. Capture registry.
  auto captures = CaptureRegistry::create(CaptureRegistryConfig{});
  if (!captures) contract::contract_fatal("default capture config is valid");
  core.captures = *captures;
  // 2. Runtime identity.
  out->runtime = std::make_shared<RuntimeIdentity>(
      RuntimeIdentity{random_uuid_text(), std::make_shared<std::atomic<std::uint64_t>>(1), options.host});
  std::shared_ptr<PerceptionWorkerPool> perception;
  // 3 and 4. The consent service, and the authorization side's
  // end-of-session work over weak references to the core's stores.
  if (options.consent) core.consent = options.consent;
  {
    SessionTeardownStores stores;
    stores.captures = core.captures;
    stores.consent_service = options.consent;
    stores.launched = core.launched;
    stores.session_records = core.session_records;
    std::weak_ptr<SessionRegistry> weak_sessions = core.sessions;
    stores.keeps_consent = [weak_sessions](std::string_view label) {
      auto registry = weak_sessions.lock();
      if (!registry) return false;
      std::lock_guard lock(registry->mutex());
      auto it = registry->slots.find(label);
      if (it == registry->slots.end()) return false;
      SessionSlot& slot = it->second;
      const bool keep = slot.state == SessionState::ended && slot.owner_recorded && slot.keep_consent;
      slot.keep_consent = false;
      return keep;
    };
    auto observer = session_state_observer(std::move(stores));
    // Every session end also resets the perception workers: a worker never
    // outlives the session whose call started it.
    perception = PerceptionWorkerPool::single();
    out->end_observer_ids.push_back(sessions.add_end_hook(
        "session_state", [observer, perception](const std::string& label) -> std::optional<std::string> {
          observer(label);
          reset_perception_workers(*perception);
          return std::nullopt;
        }));
  }
  // 5. Recording state source.
  if (options.recording_active)
    out->recording_source_ids.push_back(sessions.add_recording_state_source(options.recording_active));
  // 8. Snapshot store, listed under the building call's connection.
  const auto connection = current_call_connection(options.call);
  auto store = std::make_shared<SnapshotStore>(connection.value_or("legacy"), core.sessions);
  register_snapshot_store(store);
  core.snapshots = store;
  // get_window_state writes each window's revision to the process's store.
  core.revisions = process_revision_store();
  core.desktop_scale = process_desktop_capture_scale();
  // 9 to 12. Cursor registry, capture settings, window-state defaults and
  // the context the Linux tools share.
  std::optional<std::filesystem::path> config_path = options.config_path;
  if (!config_path)
    if (auto path = driver_config_path()) config_path = *path;
  auto context = std::make_shared<PlatformToolContext>();
  context->snapshots = store;
  context->state["snapshot_lookups"] = std::make_shared<SnapshotLookups>(make_snapshot_lookups(store));
  context->cursor_registry = platform->new_cursor_registry();
  context->captures = core.captures;
  context->settings = std::make_shared<CaptureSettings>();
  load_capture_settings(*context->settings, config_path);
  auto defaults = config_path ? platform->window_state_defaults(*config_path)
                                      : std::pair<std::uint64_t, std::uint64_t>{0, 0};
  g_window_state_max_elements = defaults.first;
  g_window_state_max_depth = defaults.second;
  out->context = context;
  context->state["perception_pool"] = perception;
  // The browser preparation asks the runtime's confirmation provider itself.
  if (options.consent) context->state["consent_service"] = options.consent;
  install_cursor_option_readers();
  // 15. Cursor state source, "linux_input" end observer, start observer.
  if (auto source = platform->cursor_state_source(context))
    out->cursor_source_ids.push_back(sessions.add_cursor_state_source(std::move(*source)));
  {
    std::weak_ptr<PlatformToolContext> weak_context = context;
    std::weak_ptr<DriverPlatform> weak_platform = platform;
    out->end_observer_ids.push_back(sessions.add_end_hook(
        "linux_input", [weak_context, weak_platform](const std::string& label) -> std::optional<std::string> {
          auto ctx = weak_context.lock();
          if (!ctx) return std::nullopt;
          if (ctx->snapshots) ctx->snapshots->remove_session_snapshots(label);
          if (auto p = weak_platform.lock()) return p->release_session_input(label, *ctx);
          return std::nullopt;
        }));
  }
  if (auto observer = platform->cursor_start_observer())
    out->start_observer_ids.push_back(sessions.add_start_observer(std::move(*observer)));
  // 16. A namespaced runtime releases its platform state with its core.
  if (connection) {
    std::string prefix = "__kiv_runtime_" + *connection + ":";
    out->release_hooks.push_back([platform, context, prefix] { platform->release_namespace(prefix, *context); });
  }
  // 19. The browser engine's end-of-session work.
  if (options.browser_session_ended) {
    out->end_observer_ids.push_back(sessions.add_end_hook("browser_state", options.browser_session_ended));
  } else {
    // Without one of its own, an ended session's browser bindings, tabs and
    // refs stop resolving, so a later session of the same label cannot use them.
    std::weak_ptr<PlatformToolContext> weak_context = context;
    out->end_observer_ids.push_back(sessions.add_end_hook(
        "browser_state", [weak_context](const std::string& label) -> std::optional<std::string> {
          if (auto ctx = weak_context.lock()) end_browser_session(*ctx, label);
          return std::nullopt;
        }));
  }

  // 17, 20 to 22. Tools, in table order.
  auto clipboard = platform->clipboard_service();
  auto cropper = platform->zoom_cropper();
  auto health = platform->health_platform();
  const bool run_script_enabled = !platform->run_script_switches().has_value();
  for (std::string_view name : driver_tool_registration_order()) {
    std::shared_ptr<DriverTool> tool;
    if (name == "clipboard_read") tool = clipboard ? make_clipboard_read_tool(clipboard) : nullptr;
    else if (name == "clipboard_write") tool = clipboard ? make_clipboard_write_tool(clipboard) : nullptr;
    else if (name == "zoom") tool = cropper ? make_zoom_tool(store, cropper) : nullptr;
    else if (name == "start_session") tool = make_start_session_tool(core.sessions);
    else if (name == "get_session") tool = make_get_session_tool(core.sessions);
    else if (name == "list_sessions") tool = make_list_sessions_tool(core.sessions);
    else if (name == "end_session") tool = make_end_session_tool(core.sessions);
    else if (name == "get_guide") tool = make_get_guide_tool();
    else if (name == "health_report" && health) tool = std::make_shared<HealthReportTool>(health);
    else if (name == "run_script" && !run_script_enabled) continue;
    else tool = platform->make_tool(name, context);
    if (tool) core.tools.register_tool(std::move(tool));
  }
  return out;
}

}  // namespace kiv::core
