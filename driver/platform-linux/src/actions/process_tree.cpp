#include "actions/process_tree.hpp"

#include <dirent.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace kiv::platform::actions {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("PPid:", 0) == 0) return parse_u32(trim(std::string_view(line).substr(5)));
  }
  return std::nullopt;
}

std::optional<std::string> cmdline_of(std::uint32_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cmdline"); }

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Result<ProcessChildren> read_process_children() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail("/proc cannot be listed");
  ProcessChildren children;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_u32(entry->d_name);
    if (!pid) continue;
    auto parent = parent_of(*pid);
    if (!parent) continue;
    children[*parent].push_back(*pid);
  }
  ::closedir(dir);
  return children;
}

std::vector<std::uint32_t> process_descendants(const ProcessChildren& children, std::uint32_t root) {
  std::vector<std::uint32_t> out;
  std::deque<std::uint32_t> queue{root};
  std::set<std::uint32_t> visited;
  while (!queue.empty()) {
    auto pid = queue.front();
    queue.pop_front();
    if (!visited.insert(pid).second) continue;
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (auto child : it->second) {
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

bool has_webkit_helper_process(std::uint32_t root) {
  auto children = read_process_children();
  if (!children) return false;
  std::deque<std::uint32_t> queue{root};
  std::set<std::uint32_t> visited;
  while (!queue.empty()) {
    auto pid = queue.front();
    queue.pop_front();
    if (!visited.insert(pid).second) continue;
    if (auto cmd = cmdline_of(pid)) {
      if (cmd->find("WebKitWebProcess") != std::string::npos || cmd->find("WebKitNetworkProcess") != std::string::npos)
        return true;
    }
    if (auto it = children->find(pid); it != children->end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  }
  return false;
}

bool is_chromium_child_process(std::uint32_t pid) {
  auto cmd = cmdline_of(pid);
  if (!cmd) return false;
  // Split at NUL and white space: some processes rewrite their command line
  // into one space-separated string.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cmd->size(); ++i) {
    if (i < cmd->size() && (*cmd)[i] != '\0' && !is_space(static_cast<unsigned char>((*cmd)[i]))) continue;
    std::string_view word(cmd->data() + start, i - start);
    if (word == "--type=zygote" || word == "--type=gpu-process" || word == "--type=renderer") return true;
    start = i + 1;
  }
  return false;
}

bool is_chromium_family_app(std::uint32_t root) {
  if (is_chromium_child_process(root)) return true;
  auto children = read_process_children();
  if (!children) return false;
  std::deque<std::uint32_t> queue{root};
  std::set<std::uint32_t> visited;
  while (!queue.empty()) {
    auto pid = queue.front();
    queue.pop_front();
    if (!visited.insert(pid).second) continue;
    auto it = children->find(pid);
    if (it == children->end()) continue;
    for (auto child : it->second) {
      if (is_chromium_child_process(child)) return true;
      queue.push_back(child);
    }
  }
  return false;
}

}  // namespace kiv::platform::actions
