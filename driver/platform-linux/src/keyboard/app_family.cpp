#include "keyboard/app_family.hpp"

#include <dirent.h>

#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "actions/process_tree.hpp"

namespace kiv::platform::keyboard {

namespace {

std::optional<std::vector<std::uint32_t>> children_of(std::uint32_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::uint32_t> out;
  bool any = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(task + "/" + entry->d_name + "/children");
    if (!in) continue;
    any = true;
    std::uint32_t child = 0;
    while (in >> child) out.push_back(child);
  }
  ::closedir(dir);
  if (!any) return std::nullopt;
  return out;
}

bool cmdline_holds(std::uint32_t pid, std::initializer_list<const char*> words) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string cmd = buf.str();
  for (const char* w : words)
    if (cmd.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> descendants_from_children_lists(std::uint32_t root) {
  std::vector<std::uint32_t> out;
  std::deque<std::uint32_t> queue{root};
  std::set<std::uint32_t> visited;
  while (!queue.empty()) {
    auto pid = queue.front();
    queue.pop_front();
    if (!visited.insert(pid).second) continue;
    auto children = children_of(pid);
    if (!children) {
      // The root must answer; a child that exited meanwhile has no list.
      if (pid == root) return std::nullopt;
      continue;
    }
    for (auto c : *children) {
      out.push_back(c);
      queue.push_back(c);
    }
  }
  return out;
}

AppFamily read_app_family(std::uint32_t pid) {
  AppFamily family;
  if (pid == 0) return family;
  auto descendants = descendants_from_children_lists(pid);
  if (!descendants) {
    family.chromium = actions::is_chromium_family_app(pid);
    family.webkit = actions::has_webkit_helper_process(pid);
    return family;
  }
  family.chromium = actions::is_chromium_child_process(pid);
  family.webkit = cmdline_holds(pid, {"WebKitWebProcess", "WebKitNetworkProcess"});
  for (auto d : *descendants) {
    family.chromium = family.chromium || actions::is_chromium_child_process(d);
    family.webkit = family.webkit || cmdline_holds(d, {"WebKitWebProcess", "WebKitNetworkProcess"});
  }
  return family;
}

}  // namespace kiv::platform::keyboard
