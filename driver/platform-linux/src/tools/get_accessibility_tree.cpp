// get_accessibility_tree: the cheap discovery read of the desktop, running
// processes and visible windows, without any accessibility-bus call.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "atspi/native/frame_origin.hpp"
#include "session/wayland_session.hpp"
#include "tools/desktop_tools.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// A title goes into one line of text: its control characters are escaped,
// so a title cannot forge lines of its own.
std::string escaped_title(const std::string& t) {
  std::string out;
  for (unsigned char c : t) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const ToolDescriptor& get_accessibility_tree_definition() {
  static const ToolDescriptor d = [] {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["additionalProperties"] = false;
    return make_descriptor(
        "get_accessibility_tree",
        "Return a lightweight snapshot of the desktop: running processes and on-screen visible windows with their "
        "bounds and owner pid.\n\nFor the full AT-SPI subtree of a single window (with interactive element indices "
        "you can click by), use get_window_state instead \xE2\x80\x94 this is a fast discovery read.",
        std::move(schema), Hints{true, false, true, false});
  }();
  return d;
}

struct Snapshot {
  std::vector<ProcessEntry> processes;
  std::vector<SessionWindow> windows;
};

class GetAccessibilityTreeTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return get_accessibility_tree_definition(); }

  Task<ToolResult> call(const Json&, const core::CallContext&) override {
    // Named before the co_await: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto gather = [] {
      Snapshot s;
      s.processes = list_processes();
      s.windows = list_session_windows(std::nullopt);
      std::erase_if(s.windows, [](const SessionWindow& w) {
        return !w.is_on_screen || (w.pid && !read_proc_status(*w.pid));
      });
      return s;
    };
    auto gathered = co_await run_blocking<Snapshot>(gather);
    Snapshot snap = gathered ? std::move(*gathered) : Snapshot{};
    if (session::cached_wayland_session().native()) record_window_origins(snap.windows);
    Json processes = Json::array();
    for (const auto& p : snap.processes) processes.push_back(Json{{"pid", p.pid}, {"name", p.name}});
    Json windows = Json::array();
    for (const auto& w : snap.windows) windows.push_back(window_list_entry_json(w));
    Json s = Json::object();
    s["processes"] = std::move(processes);
    s["windows"] = std::move(windows);
    co_return core::with_structured_content(core::text_result(accessibility_tree_text(snap.processes, snap.windows)),
                                            s);
  }
};

}  // namespace

// The accessibility layer keeps the table (it reads it back for a window's
// screen position); the listings only write it.
void record_window_origins(const std::vector<SessionWindow>& windows) { atspi::remember_window_origins(windows); }

std::optional<std::pair<std::int32_t, std::int32_t>> cached_window_origin(std::uint32_t pid) {
  return atspi::remembered_window_origin(static_cast<std::int32_t>(pid));
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 10) continue;
    const std::uint64_t pid = std::stoull(name);
    if (pid > 0xffffffffu) continue;
    std::ifstream status("/proc/" + name + "/status");
    if (!status) continue;
    ProcessEntry p;
    p.pid = static_cast<std::uint32_t>(pid);
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Name:", 0) == 0) {
        p.name = trim(line.substr(5));
        break;
      }
    std::ifstream cmdline("/proc/" + name + "/cmdline", std::ios::binary);
    std::string first;
    if (cmdline) std::getline(cmdline, first, '\0');
    p.command = trim(first);
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::string accessibility_tree_text(const std::vector<ProcessEntry>& processes,
                                    const std::vector<SessionWindow>& windows) {
  std::string text = std::to_string(processes.size()) + " running process(es), " + std::to_string(windows.size()) +
                     " visible window(s)";
  for (const auto& p : processes)
    text += "\n- " + escaped_title(p.command.empty() ? p.name : p.command) + " (pid " + std::to_string(p.pid) + ")";
  if (!windows.empty()) {
    text += "\n\nWindows:";
    for (const auto& w : windows)
      text += "\n- pid=" + (w.pid ? std::to_string(*w.pid) : std::string("?")) +
              " window_id=" + std::to_string(w.window_id) + " " +
              (w.title.empty() ? std::string("(no title)") : "\"" + escaped_title(w.title) + "\"") + " " +
              std::to_string(w.width) + "x" + std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
              std::to_string(w.y);
    text += "\n\xE2\x86\x92 Call get_window_state(pid, window_id) to inspect a window's UI.";
  }
  return text;
}

std::shared_ptr<core::DriverTool> make_get_accessibility_tree_tool(const std::shared_ptr<core::PlatformToolContext>&) {
  return std::make_shared<GetAccessibilityTreeTool>();
}

}  // namespace kiv::platform::tools
