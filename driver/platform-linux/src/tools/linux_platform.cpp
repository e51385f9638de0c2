// The Linux driver platform: one table from tool name to the maker of the
// Linux tool of that name. The core's assembly registers the tools in its own
// order; a name missing here is simply not served.
#include "kiv/platform/linux_platform.hpp"

#include <string_view>
#include <utility>

#include "browser/browser_prepare_tool.hpp"
#include "capture/zoom_capture.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "clipboard/wayland_clipboard.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "keyboard/key_chord.hpp"
#include "keyboard/tool_makers.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "tools/config_file.hpp"
#include "tools/linux_tools.hpp"
#include "tools/pointer_tools.hpp"
#include "tools/set_value_fallback.hpp"

namespace kiv::platform {
namespace {

using ToolMaker = std::shared_ptr<core::DriverTool> (*)(const std::shared_ptr<core::PlatformToolContext>&);

struct ToolEntry {
  std::string_view name;
  ToolMaker make;
};

// One line per Linux tool, in any order.
constexpr ToolEntry kTools[] = {
    {"list_windows", tools::make_list_windows_tool},
    {"set_window_frame", tools::make_set_window_frame_tool},
    {"bring_to_front", tools::make_bring_to_front_tool},
    {"launch_app", tools::make_launch_app_tool},
    {"list_apps", tools::make_list_apps_tool},
    {"kill_app", tools::make_kill_app_tool},
    {"get_config", tools::make_get_config_tool},
    {"set_config", tools::make_set_config_tool},
    {"check_permissions", tools::make_check_permissions_tool},
    {"type_text", keyboard::make_type_text_tool},
    {"press_key", keyboard::make_press_key_tool},
    {"hotkey", keyboard::make_hotkey_tool},
    {"drag", drag::make_drag_tool},
    {"mouse_button_down", drag::make_mouse_button_down_tool},
    {"mouse_drag", drag::make_mouse_drag_tool},
    {"mouse_button_up", drag::make_mouse_button_up_tool},
    {"parallel_mouse_drag", drag::make_parallel_mouse_drag_tool},
    {"move_cursor", drag::make_move_cursor_tool},
    {"browser_prepare", browser::make_browser_prepare_tool},
    {"set_value", tools::make_set_value_tool},
    {"invoke_menu", tools::make_invoke_menu_tool},
    {"click", tools::make_click_tool},
    {"right_click", tools::make_right_click_tool},
    {"double_click", tools::make_double_click_tool},
    {"scroll", tools::make_scroll_tool},
    {"get_window_state", tools::make_get_window_state_tool},
    {"get_screen_size", tools::make_get_screen_size_tool},
    {"get_desktop_state", tools::make_get_desktop_state_tool},
    {"get_accessibility_tree", tools::make_get_accessibility_tree_tool},
    {"page", tools::make_page_tool},
    {"get_browser_state", tools::make_get_browser_state_tool},
    {"browser_navigate", tools::make_browser_navigate_tool},
    {"browser_motion_policy", tools::make_browser_motion_policy_tool},
    {"browser_click", tools::make_browser_click_tool},
    {"browser_type", tools::make_browser_type_tool},
    {"browser_select", tools::make_browser_select_tool},
    {"browser_dialog", tools::make_browser_dialog_tool},
    {"browser_set_input_files", tools::make_browser_set_input_files_tool},
    {"browser_download", tools::make_browser_download_tool},
    {"browser_pointer", tools::make_browser_pointer_tool},
};

class LinuxDriverPlatform final : public core::DriverPlatform {
 public:
  explicit LinuxDriverPlatform(std::shared_ptr<const core::HealthPlatform> health) : health_(std::move(health)) {
    // set_value's focus-free keyboard fallback sends its keys the way the
    // keyboard tools' background road does: the session's master keyboard,
    // focused on the exact window, or on the process's open popup that
    // grabs the keyboard.
    tools::install_window_key_sender([](const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                        const std::string& key,
                                        const std::vector<std::string>& modifiers) -> Result<Done> {
      auto sent = keyboard::send_keys_to_x11_window(session_key, pid, window, key, modifiers, std::nullopt);
      if (!sent) return fail(sent.error());
      return Done{};
    });
  }

  std::shared_ptr<core::DriverTool> make_tool(std::string_view name,
                                              const std::shared_ptr<core::PlatformToolContext>& context) override {
    for (const auto& entry : kTools) {
      if (entry.make != nullptr && entry.name == name) return entry.make(context);
    }
    return nullptr;
  }

  std::shared_ptr<const core::HealthPlatform> health_platform() override { return health_; }

  std::optional<std::string> release_session_input(const std::string& label,
                                                   core::PlatformToolContext& context) override {
    // A button an ended session still holds is let go and forgotten.
    return drag::release_session_held_buttons(label, context);
  }
  std::shared_ptr<core::ZoomCropper> zoom_cropper() override { return capture::make_zoom_cropper(); }

  std::shared_ptr<core::ClipboardService> clipboard_service() override { return clipboard::desktop_clipboard_service(); }

  std::pair<std::uint64_t, std::uint64_t> window_state_defaults(const std::filesystem::path& config_path) override {
    auto budgets = tools::load_window_state_budgets(config_path.string());
    tools::publish_window_state_budgets(budgets);
    return {budgets.max_elements, budgets.max_depth};
  }

 private:
  std::shared_ptr<const core::HealthPlatform> health_;
};

}  // namespace

std::shared_ptr<core::DriverPlatform> make_linux_driver_platform(std::shared_ptr<const core::HealthPlatform> health) {
  return std::make_shared<LinuxDriverPlatform>(std::move(health));
}

}  // namespace kiv::platform
