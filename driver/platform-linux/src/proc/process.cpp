#include "proc/process.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "proc/text.hpp"

namespace kiv::platform::proc {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

std::optional<std::string> process_comm_name(std::uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!text) return std::nullopt;
  std::string name = trim(*text);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> check_at_bridge_disabled(std::uint32_t pid) {
  auto env = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= env->size()) {
    std::size_t end = env->find('\0', pos);
    std::string_view entry(env->data() + pos, (end == std::string::npos ? env->size() : end) - pos);
    if (entry == "NO_AT_BRIDGE=1") {
      return std::string(
          "atspi_bridge_disabled: the target runs with NO_AT_BRIDGE=1, which keeps GTK3 and other ATK apps off the "
          "accessibility bus. Start it with launch_app, or with that variable unset, to get its tree.");
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> proc_start_time(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the command name; start time is field 22.
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    std::size_t used = 0;
    std::uint64_t v = std::stoull(field, &used);
    if (used != field.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

bool mentions_browser_name(std::string_view text) {
  static const char* const kNames[] = {"arc",   "edge",    "brave",   "opera",    "chrome",   "msedge",
                                       "yandex", "vivaldi", "thorium", "iridium", "chromium", "electron"};
  std::string lower = ascii_lower(text);
  std::size_t i = 0;
  while (i < lower.size()) {
    auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < lower.size() && !word_char(lower[i])) ++i;
    std::size_t start = i;
    while (i < lower.size() && word_char(lower[i])) ++i;
    if (i > start) {
      std::string_view word(lower.data() + start, i - start);
      for (const char* name : kNames) {
        if (word == name) return true;
      }
    }
  }
  return false;
}

bool executable_mentions_browser(std::uint32_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return mentions_browser_name(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool is_browser_web_app_id(std::string_view id) {
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  if (!mentions_browser_name(id.substr(0, dash))) return false;
  std::size_t pos = dash + 1;
  while (pos <= id.size()) {
    auto next = id.find('-', pos);
    auto part = id.substr(pos, (next == std::string_view::npos ? id.size() : next) - pos);
    if (part.size() == 32) {
      bool letters = true;
      for (char c : part) letters = letters && c >= 'a' && c <= 'p';
      if (letters) return true;
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return false;
}

}  // namespace kiv::platform::proc
