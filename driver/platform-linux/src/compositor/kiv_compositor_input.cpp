#include "compositor/kiv_compositor_input.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "compositor/inject_socket.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::compositor {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string target(std::uint32_t pid) { return "root:" + std::to_string(pid); }

Error no_target() {
  return Error(
      "foreground_unavailable: kiv-compositor has no verified foreground target; call bring_to_front before desktop "
      "keyboard input");
}

std::string format_coordinate(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::mutex g_target_mutex;
std::optional<std::pair<std::uint32_t, std::uint64_t>> g_target;

const char* const kSupportedKeys[] = {"enter", "return", "tab", "escape", "esc", "backspace", "space", "up",
                                      "down",  "left",   "right", "f1",   "f2",  "f3",        "f4",    "f5",
                                      "f6",    "f7",     "f8",    "f9",   "f10", "f11",       "f12"};

bool function_key(const std::string& k) {
  for (int i = 1; i <= 12; ++i)
    if (k == "f" + std::to_string(i)) return true;
  return false;
}

}  // namespace

Result<Done> check_compositor_answer(const std::string& answer) {
  const std::string t = proc::trim(answer);
  if (t == "ok") return Done{};
  if (t.rfind("err", 0) == 0) {
    const std::string reason = proc::trim(t.substr(3));
    if (reason.empty()) return fail("kiv-compositor rejected the command");
    return fail("kiv-compositor rejected the command: " + reason);
  }
  return fail("unexpected kiv-compositor response: " + quoted(t));
}

Result<Done> send_compositor_command(const std::vector<std::string>& lines) {
  auto answers =
      inject_socket_exchange(lines, [](const std::string& answer) { return bool(check_compositor_answer(answer)); });
  if (!answers) return fail(answers.error());
  for (const auto& a : *answers)
    if (auto r = check_compositor_answer(a); !r) return r;
  if (answers->size() < lines.size()) return fail("kiv-compositor closed the connection before answering every line");
  return Done{};
}

std::string kiv_compositor_coordinate(double v) { return format_coordinate(v); }

Result<std::string> kiv_compositor_hotkey_line(std::uint32_t pid, const std::vector<std::string>& keys) {
  if (keys.empty()) return fail("kiv-compositor hotkey requires a non-modifier key");
  const std::string key = proc::ascii_lower(proc::trim(keys.back()));
  static const char* const kHotkeyKeys[] = {"up",    "down",   "left",  "right", "tab",      "esc",
                                            "escape", "enter", "return", "space", "backspace"};
  bool ok = key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80;
  for (const char* k : kHotkeyKeys) ok = ok || key == k;
  ok = ok || function_key(key);
  if (!ok) return fail("kiv-compositor does not support hotkey key " + quoted(key));
  if (keys.size() == 1) return fail("kiv-compositor hotkey requires at least one modifier");
  std::string mods;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const std::string m = proc::ascii_lower(proc::trim(keys[i]));
    std::string mapped;
    if (m == "alt" || m == "option") mapped = "alt";
    else if (m == "ctrl" || m == "control") mapped = "ctrl";
    else if (m == "shift") mapped = "shift";
    else if (m == "meta" || m == "super" || m == "win" || m == "cmd" || m == "command" || m == "windows")
      mapped = "meta";
    else return fail("kiv-compositor does not support modifier " + quoted(m));
    mods += (mods.empty() ? "" : ",") + mapped;
  }
  if (pid == 0) return fail(no_target());
  return "h " + target(pid) + " " + mods + " " + key;
}

Result<std::string> kiv_compositor_key_line(std::uint32_t pid, const std::string& key) {
  const std::string trimmed = proc::trim(key);
  const std::string lower = proc::ascii_lower(trimmed);
  bool ok = false;
  std::string names;
  for (const char* k : kSupportedKeys) {
    ok = ok || lower == k;
    names += (names.empty() ? "" : ", ") + std::string(k);
  }
  if (!ok) return fail("kiv-compositor does not support key " + quoted(key) + "; supported keys: " + names);
  if (pid == 0) return fail(no_target());
  return "k " + target(pid) + " " + trimmed;
}

Result<std::vector<std::string>> kiv_compositor_click_lines(std::uint32_t pid, std::uint32_t count,
                                                            std::uint32_t button, double x, double y) {
  if (pid == 0) return fail(no_target());
  const std::uint32_t code = button == 3 ? 273 : button == 2 ? 274 : 272;
  const std::string m = "m " + target(pid) + " 0 " + format_coordinate(x) + " " + format_coordinate(y);
  const std::string b = "b " + target(pid) + " 0 " + std::to_string(code) + " ";
  std::vector<std::string> lines{m, b + "1", b + "0"};
  for (std::uint32_t i = 1; i < std::max<std::uint32_t>(count, 1); ++i)
    lines.insert(lines.end(), {m, m, b + "1", b + "0"});
  return lines;
}

Result<std::string> kiv_compositor_type_line(std::uint32_t pid, const std::string& text) {
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e))) {
      // The whole character in the message, also when it takes several bytes.
      const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      const std::string ch = text.substr(i, len);
      const std::string q = c < 0x80 ? quoted(ch) : "\"" + ch + "\"";
      return fail("kiv-compositor cannot type '" + q.substr(1, q.size() - 2) +
                  "': only printable ASCII plus newline and tab are supported in the v1 injection protocol");
    }
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  if (pid == 0) return fail(no_target());
  return "t " + target(pid) + " " + hex;
}

Result<Done> kiv_compositor_hotkey(std::uint32_t pid, const std::vector<std::string>& keys) {
  auto line = kiv_compositor_hotkey_line(pid, keys);
  if (!line) return fail(line.error());
  return session::input_send_gate([&] { return send_compositor_command({*line}); });
}

Result<Done> kiv_compositor_key(std::uint32_t pid, const std::string& key) {
  auto line = kiv_compositor_key_line(pid, key);
  if (!line) return fail(line.error());
  return session::input_send_gate([&] { return send_compositor_command({*line}); });
}

Result<Done> kiv_compositor_click(std::uint32_t pid, std::uint32_t count, std::uint32_t button, double x, double y) {
  auto lines = kiv_compositor_click_lines(pid, count, button, x, y);
  if (!lines) return fail(lines.error());
  return session::input_send_gate([&] { return send_compositor_command(*lines); });
}

Result<Done> kiv_compositor_type(const std::string& text, std::uint32_t pid) {
  auto line = kiv_compositor_type_line(pid, text);
  if (!line) return fail(line.error());
  return session::input_send_gate([&] { return send_compositor_command({*line}); });
}

Result<Done> kiv_compositor_drag(std::uint32_t pid, std::uint32_t button, std::pair<double, double> from,
                                 std::pair<double, double> to, std::uint32_t steps, std::chrono::milliseconds duration) {
  if (pid == 0) return fail(no_target());
  const std::uint32_t code = button == 3 ? 273 : button == 2 ? 274 : 272;
  const std::string who = target(pid);
  auto move = [&](double x, double y) {
    return "m " + who + " 0 " + format_coordinate(x) + " " + format_coordinate(y);
  };
  const std::string press = "b " + who + " 0 " + std::to_string(code) + " ";
  steps = std::max<std::uint32_t>(steps, 1);
  const auto pause = steps > 1 ? duration / steps : duration;
  Result<Done> sent =
      session::input_send_gate([&] { return send_compositor_command({move(from.first, from.second), press + "1"}); });
  for (std::uint32_t i = 1; sent && i <= steps; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    const std::string line = i == steps ? move(to.first, to.second)
                                        : move(from.first + (to.first - from.first) * t,
                                               from.second + (to.second - from.second) * t);
    sent = session::input_send_gate([&] { return send_compositor_command({line}); });
    if (sent && pause.count() > 0) session::sleep_within_action(pause);
  }
  // The release is never held back by the action's deadline: outside the
  // action, on the exchange's own time limits.
  auto action = session::enter_action_scope(nullptr);
  auto released = send_compositor_command({press + "0"});
  session::exit_action_scope(std::move(action));
  if (!sent) return sent;
  return released;
}

void record_kiv_compositor_foreground_target(std::uint32_t pid, std::uint64_t window) {
  std::lock_guard lock(g_target_mutex);
  g_target = {pid, window};
}

void clear_kiv_compositor_foreground_target() {
  std::lock_guard lock(g_target_mutex);
  g_target.reset();
}

Result<std::pair<std::uint32_t, std::uint64_t>> kiv_compositor_foreground_target() {
  std::lock_guard lock(g_target_mutex);
  if (!g_target) return fail(no_target());
  return *g_target;
}

Result<Done> kiv_compositor_focus(std::uint32_t pid, std::uint64_t window) {
  if (pid == 0) return fail("foreground_unavailable: kiv-compositor activation requires a verified target pid");
  if (auto r = session::input_send_gate([&] { return send_compositor_command({"f " + target(pid)}); }); !r) return r;
  record_kiv_compositor_foreground_target(pid, window);
  session::sleep_within_action(std::chrono::milliseconds(60));
  return Done{};
}

}  // namespace kiv::platform::compositor
