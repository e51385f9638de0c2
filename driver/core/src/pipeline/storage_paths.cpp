#include "kiv/core/pipeline/storage_paths.hpp"

#include <cstdlib>

namespace kiv::core {

namespace {
// The variable's value when set (valid UTF-8 is not checked: the driver's
// environment is read as bytes).
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}
}  // namespace

std::string join_path(std::string_view left, std::string_view right) {
  if (left.empty() || left.back() == '/') return std::string(left) + std::string(right);
  return std::string(left) + "/" + std::string(right);
}

DriverPaths driver_paths(std::string_view app) {
  const std::string a(app);
  const std::string dotted = "." + a;
  auto home = env("HOME");
  DriverPaths p;
  p.cache_dir = (home ? *home : std::string("/tmp")) + "/.cache/" + a;
  std::string state_base = env_nonempty("XDG_STATE_HOME") ? *env_nonempty("XDG_STATE_HOME")
                           : home                         ? join_path(*home, ".local/state")
                                                          : std::string("/tmp");
  p.state_dir = join_path(state_base, a);
  p.socket_file = p.cache_dir + "/" + a + ".sock";
  p.pid_file = p.cache_dir + "/" + a + ".pid";
  p.lock_file = p.socket_file + ".lock";
  auto rs_home = env("KIV_DRIVER_RS_HOME");
  auto rs_home_nonempty = env_nonempty("KIV_DRIVER_RS_HOME");
  p.computer_history_dir = join_path(rs_home_nonempty ? *rs_home_nonempty : p.state_dir, "computer-history");
  p.user_home = home ? home : env("USERPROFILE");
  if (p.user_home) p.home_root = join_path(*p.user_home, dotted);
  if (rs_home_nonempty) p.driver_home = rs_home_nonempty;
  else if (home) p.driver_home = join_path(*home, dotted);
  if (p.home_root) p.config_file = join_path(*p.home_root, "config.json");
  if (auto t = env("KIV_DRIVER_TELEMETRY_HOME")) p.telemetry_home = t;
  else p.telemetry_home = p.home_root;
  if (rs_home) p.skills_dir = join_path(*rs_home, "skills");
  else if (home) p.skills_dir = join_path(join_path(*home, dotted), "skills");
  return p;
}

}  // namespace kiv::core
