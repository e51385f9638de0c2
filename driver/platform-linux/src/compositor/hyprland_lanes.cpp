#include "compositor/hyprland_lanes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "input/key_names.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::compositor {

namespace {

bool valid_signature(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> lane_path(std::uint32_t lane, bool test) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return fail("missing XDG_RUNTIME_DIR");
  const char* signature = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  if (signature == nullptr || !proc::valid_utf8(signature)) return fail("missing Hyprland instance");
  if (*runtime != '/') return fail("XDG_RUNTIME_DIR must be absolute");
  if (!valid_signature(signature)) return fail("invalid Hyprland instance");
  if (lane > 1) return fail("invalid isolated input lane");
  static const char* const kNames[2][2] = {{"kiv-input-v3.sock", "kiv-input-v3-2.sock"},
                                           {"kiv-input-test.sock", "kiv-input-test-2.sock"}};
  return std::string(runtime) + "/hypr/" + signature + "/" + kNames[test ? 1 : 0][lane];
}

// A character as a quoted, escaped literal: '\r', '\0', '\u{7f}'.
std::string char_literal(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\r') return "'\\r'";
  if (c == '\0') return "'\\0'";
  if (c == '\'') return "'\\''";
  if (u < 0x20 || u >= 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

}  // namespace

bool isolated_input_test_protocol() {
  const char* v = std::getenv("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT");
  return v != nullptr && proc::valid_utf8(v) && std::string(v) == "1";
}

Result<std::string> isolated_input_socket_path(std::uint32_t lane) {
  return lane_path(lane, isolated_input_test_protocol());
}

bool hyprland_input_plugin_enabled() {
  const auto s = session::cached_wayland_session();
  if (!(s.native() && s.compositor == session::Compositor::hyprland)) return false;
  if (isolated_input_test_protocol()) return true;
  for (std::uint32_t lane : {0u, 1u}) {
    auto path = lane_path(lane, false);
    if (!path) continue;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) continue;
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) return true;
  }
  return false;
}

Result<HyprlandKeyAction> hyprland_text_key_action(char c) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (letter || (c >= '0' && c <= '9')) {
    auto code = input::linux_keycode_for_name(std::string(1, c));
    if (!code) return fail("unsupported text key");
    return HyprlandKeyAction{*code, c >= 'A' && c <= 'Z'};
  }
  struct Entry {
    char c;
    std::uint32_t code;
    bool shift;
  };
  static const Entry kTable[] = {
      {'\t', 15, false}, {'\n', 28, false}, {' ', 57, false}, {'!', 2, true},   {'"', 40, true},  {'#', 4, true},
      {'$', 5, true},    {'%', 6, true},    {'&', 8, true},   {'\'', 40, false}, {'(', 10, true}, {')', 11, true},
      {'*', 9, true},    {'+', 13, true},   {',', 51, false}, {'-', 12, false}, {'.', 52, false}, {'/', 53, false},
      {':', 39, true},   {';', 39, false},  {'<', 51, true},  {'=', 13, false}, {'>', 52, true},  {'?', 53, true},
      {'@', 3, true},    {'[', 26, false},  {'\\', 43, false}, {']', 27, false}, {'^', 7, true},   {'_', 12, true},
      {'`', 41, false},  {'{', 26, true},   {'|', 43, true},  {'}', 27, true},  {'~', 41, true}};
  for (const auto& e : kTable)
    if (e.c == c) return HyprlandKeyAction{e.code, e.shift};
  return fail("foreground_unavailable: Hyprland text has no key for " + char_literal(c) + "; nothing was typed");
}

Result<std::vector<HyprlandKeyAction>> hyprland_text_key_actions(const std::string& text) {
  bool ascii = text.size() <= 4096;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (!ascii) return fail("foreground_unavailable: Hyprland text takes at most 4096 ASCII bytes; nothing was typed");
  std::vector<HyprlandKeyAction> out;
  for (char c : text) {
    auto a = hyprland_text_key_action(c);
    if (!a) return fail(a.error());
    out.push_back(*a);
  }
  return out;
}

}  // namespace kiv::platform::compositor
