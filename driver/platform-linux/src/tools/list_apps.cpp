// list_apps: running processes joined with the installed applications and
// the session's windows, so one call answers "is X installed?" and "is X
// running?".
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "proc/text.hpp"
#include "tools/desktop_entries.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

const ToolDescriptor& list_apps_definition() {
  static const ToolDescriptor d = [] {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["additionalProperties"] = false;
    return make_descriptor(
        "list_apps",
        "List Linux apps \xE2\x80\x94 both currently running and installed-but-not-running \xE2\x80\x94 with per-app "
        "state flags:\n"
        "\n"
        "- running: is a process for this app live? (pid is 0 when false)\n"
        "- active: reserved (Linux X11/Wayland focus model differs from frontmost-app); always false.\n"
        "- kind: `\"desktop\"` for XDG `.desktop` launcher entries.\n"
        "- launch_path: the launcher command from `Exec=` (field codes stripped). Pass to "
        "`launch_app(launch_path=...)`.\n"
        "- bundle_id: the XDG \"desktop file id\" \xE2\x80\x94 the `.desktop` file's path relative to its XDG "
        "`applications/` root with the `.desktop` suffix stripped and path separators replaced with `-` (e.g. "
        "`kde4/konqbrowser.desktop` \xE2\x86\x92 `kde4-konqbrowser`).\n"
        "- last_used: RFC3339 mtime of the `.desktop` file, when readable.\n"
        "- windows: the app's current top-level windows (same records as list_windows); empty for a process "
        "without one.\n"
        "\n"
        "Running apps come from `/proc`. Installed apps come from XDG Desktop Entry files in "
        "$XDG_DATA_HOME/applications and each $XDG_DATA_DIRS entry's applications/ subdir. Entries with "
        "`NoDisplay=true` or `Hidden=true` are filtered. A `.desktop` file whose launcher matches a running process "
        "(by basename), or whose WM_CLASS a top-level window carries, is merged into a single entry with `running: "
        "true`.\n"
        "\n"
        "Use this for \"is X installed?\" as well as \"is X running?\". For per-window state \xE2\x80\x94 "
        "visibility, geometry, titles \xE2\x80\x94 call list_windows instead.",
        std::move(schema), Hints{true, false, true, false});
  }();
  return d;
}

struct LiveProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::string argv0;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Live processes in pid order; zombies and dead ones left out.
std::vector<LiveProcess> list_live_processes() {
  std::vector<LiveProcess> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 10) continue;
    unsigned long pid = std::stoul(n);
    if (pid > 0xffffffffu) continue;
    std::string status = read_text("/proc/" + n + "/status");
    if (status.empty()) continue;
    LiveProcess p;
    p.pid = static_cast<std::uint32_t>(pid);
    bool dead = false;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Name:", 0) == 0) p.name = proc::trim(line.substr(5));
      if (line.rfind("State:", 0) == 0) {
        std::string s = proc::trim(line.substr(6));
        dead = s.rfind('Z', 0) == 0 || s.rfind('X', 0) == 0;
      }
    }
    if (dead) continue;
    std::string cmdline = read_text("/proc/" + n + "/cmdline");
    p.argv0 = cmdline.substr(0, cmdline.find('\0'));
    out.push_back(std::move(p));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const LiveProcess& a, const LiveProcess& b) { return a.pid < b.pid; });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && proc::ascii_lower(a) == proc::ascii_lower(b);
}

bool window_class_matches_app(const InstalledApp& app, std::string_view cls) {
  if (cls.empty()) return false;
  if (app.startup_wm_class && equal_ignoring_case(cls, *app.startup_wm_class)) return true;
  if (equal_ignoring_case(cls, app.bundle_id)) return true;
  auto dot = app.bundle_id.find_last_of('.');
  if (equal_ignoring_case(cls, dot == std::string::npos ? app.bundle_id : app.bundle_id.substr(dot + 1))) return true;
  std::istringstream words(app.launch_path);
  std::string first;
  if (!(words >> first)) return false;
  return equal_ignoring_case(cls, first.substr(first.find_last_of('/') + 1));
}

std::string first_token(const std::string& text) {
  std::istringstream in(text);
  std::string w;
  in >> w;
  return w;
}

Json app_record(std::uint32_t pid, const InstalledApp* app, const std::string& fallback_name, bool running,
                Json windows) {
  Json r = Json::object();
  r["pid"] = pid;
  r["bundle_id"] = app ? Json(app->bundle_id) : Json(nullptr);
  r["name"] = app ? app->name : fallback_name;
  r["running"] = running;
  r["active"] = false;
  r["kind"] = app ? Json("desktop") : Json(nullptr);
  r["launch_path"] = app ? Json(app->launch_path) : Json(nullptr);
  r["last_used"] = app && app->last_used ? Json(*app->last_used) : Json(nullptr);
  r["windows"] = std::move(windows);
  return r;
}

std::vector<Json> collect_app_records() {
  auto processes = list_live_processes();
  auto apps = read_installed_apps();
  auto windows = list_session_windows(std::nullopt);

  std::unordered_map<std::size_t, std::uint32_t> class_map;
  for (std::size_t i = 0; i < apps.size(); ++i)
    for (const auto& w : windows)
      if (w.pid && window_class_matches_app(apps[i], w.app_name)) {
        class_map[i] = *w.pid;
        break;
      }
  std::unordered_map<std::string, std::vector<std::size_t>> launchers;
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (auto key = exec_basename(apps[i].launch_path); !key.empty()) launchers[key].push_back(i);

  auto windows_of = [&](std::uint32_t pid, const InstalledApp* app) {
    Json list = Json::array();
    for (const auto& w : windows)
      if (w.pid == pid && (app == nullptr || window_class_matches_app(*app, w.app_name)))
        list.push_back(window_list_entry_json(w));
    return list;
  };

  std::vector<Json> records;
  std::unordered_set<std::size_t> claimed;
  for (const auto& p : processes) {
    const std::string command = p.argv0.empty() ? p.name : p.argv0;
    const std::string key = exec_basename(command);
    if (key.empty()) continue;
    std::optional<std::size_t> chosen;
    if (auto it = launchers.find(key); it != launchers.end()) {
      const auto& candidates = it->second;
      if (candidates.size() == 1) chosen = candidates.front();
      for (std::size_t c : candidates)
        if (!chosen && apps[c].launch_path == first_token(command)) chosen = c;
      if (!chosen) {
        chosen = candidates.front();
        for (std::size_t c : candidates)
          if (apps[c].last_used.value_or("") >= apps[*chosen].last_used.value_or("")) chosen = c;
      }
    } else {
      for (std::size_t i = 0; i < apps.size() && !chosen; ++i)
        if (auto m = class_map.find(i); m != class_map.end() && m->second == p.pid) chosen = i;
    }
    if (chosen) {
      claimed.insert(*chosen);
      records.push_back(app_record(p.pid, &apps[*chosen], "", true, windows_of(p.pid, &apps[*chosen])));
    } else {
      records.push_back(app_record(p.pid, nullptr, p.name.empty() ? key : p.name, true, windows_of(p.pid, nullptr)));
    }
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (claimed.count(i)) continue;
    if (auto m = class_map.find(i); m != class_map.end())
      records.push_back(app_record(m->second, &apps[i], "", true, windows_of(m->second, &apps[i])));
    else
      records.push_back(app_record(0, &apps[i], "", false, Json::array()));
  }
  return records;
}

class ListAppsTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return list_apps_definition(); }

  Task<ToolResult> call(const Json&, const core::CallContext&) override {
    auto job0 = [] { return collect_app_records(); };
    auto collected = co_await run_blocking<std::vector<Json>>(job0);
    std::vector<Json> records = collected ? std::move(*collected) : std::vector<Json>{};
    Json apps = Json::array();
    Json processes = Json::array();
    std::size_t running = 0;
    std::string lines;
    for (auto& r : records) {
      if (r["running"] == true) {
        ++running;
        const std::string name = r["name"].is_string() ? r["name"].get<std::string>() : "?";
        const std::uint64_t pid = r["pid"].is_number_unsigned() ? r["pid"].get<std::uint64_t>() : 0;
        lines += "\n- " + name + " (pid " + std::to_string(pid) + ")";
        processes.push_back({{"pid", r["pid"]}, {"name", r["name"]}});
      }
      apps.push_back(std::move(r));
    }
    std::string text = "\xE2\x9C\x85 Found " + std::to_string(records.size()) + " app(s): " + std::to_string(running) +
                       " running, " + std::to_string(records.size() - running) + " installed-not-running." + lines;
    Json s = Json::object();
    s["apps"] = std::move(apps);
    s["processes"] = std::move(processes);
    co_return core::with_structured_content(core::text_result(std::move(text)), s);
  }
};

}  // namespace

std::shared_ptr<core::DriverTool> make_list_apps_tool(const ToolContext&) { return std::make_shared<ListAppsTool>(); }

}  // namespace kiv::platform::tools
