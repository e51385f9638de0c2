// The browser tools as the Linux platform serves them: the core's tool
// objects over the context's browser engine, with the X11 window proofs the
// bind steps need installed into that engine.
#include <nlohmann/json.hpp>

#include "actions/process_tree.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "tools/linux_tools.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

class X11BrowserWindows final : public core::BrowserWindowPlatform {
 public:
  bool is_browser_process(std::int64_t pid) override {
    if (pid <= 0 || pid > UINT32_MAX) return false;
    auto p = static_cast<std::uint32_t>(pid);
    return actions::is_chromium_family_app(p) && !actions::is_chromium_child_process(p);
  }

  core::BrowserResult<core::NativeWindowProof> prove_native_window(std::int64_t pid, std::uint64_t window) override {
    // The owner comes from X-Resource, never from the client-set _NET_WM_PID.
    auto owner = x11_window_client_pid(window);
    if (!owner) {
      return core::BrowserRefusal(core::BrowserRefusalCode::browser_wrong_target_refused,
                                  "native ownership of window " + std::to_string(window) +
                                      " cannot be proven: " + owner.error());
    }
    if (static_cast<std::int64_t>(*owner) != pid) {
      return core::BrowserRefusal(core::BrowserRefusalCode::browser_wrong_target_refused,
                                  "native ownership proof attributes window " + std::to_string(window) + " to pid " +
                                      std::to_string(*owner) + " \xE2\x80\x94 not the requested pid " +
                                      std::to_string(pid));
    }
    auto info = x11::x11_window_info(window);
    if (!info) {
      return core::BrowserRefusal(core::BrowserRefusalCode::browser_wrong_target_refused,
                                  "native window " + std::to_string(window) + " could not be read");
    }
    core::NativeWindowProof proof;
    proof.title = info->title;
    proof.pid = pid;
    proof.window_id = window;
    auto frame = x11::x11_outer_frame_geometry(window);
    core::CdpWindowBounds b;
    b.left = frame ? frame->x : info->x;
    b.top = frame ? frame->y : info->y;
    b.width = frame ? frame->width : info->width;
    b.height = frame ? frame->height : info->height;
    proof.bounds = b;
    return proof;
  }

  bool is_sole_browser_window(std::int64_t pid, std::uint64_t window) override {
    if (pid <= 0 || pid > UINT32_MAX) return false;
    auto windows = x11::x11_list_windows(static_cast<std::uint32_t>(pid));
    return windows.size() == 1 && windows[0].window_id == window;
  }
};

std::shared_ptr<core::DriverTool> make(std::string_view name, const ToolContext& context) {
  if (!context) return nullptr;
  auto engine = core::browser_engine_of(*context);
  if (!engine->window_platform()) engine->set_window_platform(std::make_shared<X11BrowserWindows>());
  return core::make_browser_tool(name, context);
}

}  // namespace

std::shared_ptr<core::DriverTool> make_get_browser_state_tool(const ToolContext& c) { return make("get_browser_state", c); }
std::shared_ptr<core::DriverTool> make_browser_navigate_tool(const ToolContext& c) { return make("browser_navigate", c); }
std::shared_ptr<core::DriverTool> make_browser_motion_policy_tool(const ToolContext& c) {
  return make("browser_motion_policy", c);
}
std::shared_ptr<core::DriverTool> make_browser_click_tool(const ToolContext& c) { return make("browser_click", c); }
std::shared_ptr<core::DriverTool> make_browser_type_tool(const ToolContext& c) { return make("browser_type", c); }
std::shared_ptr<core::DriverTool> make_browser_select_tool(const ToolContext& c) { return make("browser_select", c); }
std::shared_ptr<core::DriverTool> make_browser_dialog_tool(const ToolContext& c) { return make("browser_dialog", c); }
std::shared_ptr<core::DriverTool> make_browser_set_input_files_tool(const ToolContext& c) {
  return make("browser_set_input_files", c);
}
std::shared_ptr<core::DriverTool> make_browser_download_tool(const ToolContext& c) { return make("browser_download", c); }
std::shared_ptr<core::DriverTool> make_browser_pointer_tool(const ToolContext& c) { return make("browser_pointer", c); }

}  // namespace kiv::platform::tools
