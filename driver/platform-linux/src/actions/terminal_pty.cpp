#include "actions/terminal_pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>

#include "actions/process_tree.hpp"
#include "tty/pty_master.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::actions {
namespace {

constexpr std::array<std::string_view, 9> kTerminals = {
    "kitty", "tilix", "xterm", "ghostty", "konsole", "alacritty", "wezterm-gui", "xfce4-terminal",
    "gnome-terminal-server"};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}


}  // namespace

std::string terminal_process_name(std::uint32_t pid) {
  auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return {};
  std::string_view first(cmdline->data(), std::min(cmdline->find('\0'), cmdline->size()));
  first = trim(first);
  if (!first.empty()) {
    auto slash = first.rfind('/');
    auto last = slash == std::string_view::npos ? first : first.substr(slash + 1);
    return std::string(last.empty() ? first : last);
  }
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return {};
  std::string_view rest(*status);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (line.rfind("Name:", 0) == 0) return std::string(trim(line.substr(5)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

bool is_terminal_emulator(std::uint32_t pid) {
  auto name = terminal_process_name(pid);
  return !name.empty() && std::find(kTerminals.begin(), kTerminals.end(), name) != kTerminals.end();
}

std::optional<std::uint32_t> single_pty_number(const std::vector<std::uint64_t>& terminal_windows,
                                               std::uint64_t window, const std::vector<std::string>& stdin_links) {
  if (terminal_windows.size() != 1 || terminal_windows.front() != window) return std::nullopt;
  std::set<std::string> distinct;
  for (const auto& link : stdin_links) {
    if (link.rfind("/dev/pts/", 0) == 0) distinct.insert(link);
  }
  if (distinct.size() != 1) return std::nullopt;
  return parse_u32(std::string_view(*distinct.begin()).substr(9));
}

PtyDelivery pty_master_lookup(std::uint32_t terminal_pid, std::uint32_t pty_number, std::string_view text) {
  auto written = tty::pty_master_lookup(static_cast<std::int32_t>(terminal_pid), pty_number, text);
  if (!written) return {PtyDelivery::Kind::failed, written.error()};
  if (!*written) return {};
  return {PtyDelivery::Kind::delivered};
}

PtyDelivery find_terminal_pty(std::uint32_t terminal_pid, std::uint64_t window, std::string_view text) {
  if (!is_terminal_emulator(terminal_pid)) return {};
  std::vector<std::uint64_t> windows;
  for (const auto& w : x11::x11_list_windows(terminal_pid)) windows.push_back(w.window_id);
  if (windows.empty()) return {};
  std::vector<std::string> links;
  if (auto children = read_process_children()) {
    auto descendants = process_descendants(*children, terminal_pid);
    std::sort(descendants.begin(), descendants.end());
    for (auto pid : descendants) {
      std::array<char, 256> buf{};
      auto path = "/proc/" + std::to_string(pid) + "/fd/0";
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
      if (n > 0) links.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
  }
  auto number = single_pty_number(windows, window, links);
  if (!number) return {};
  return pty_master_lookup(terminal_pid, *number, text);
}

}  // namespace kiv::platform::actions
