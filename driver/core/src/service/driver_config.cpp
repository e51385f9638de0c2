#include "kiv/core/service/driver_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/storage_paths.hpp"
#include "text.hpp"

namespace kiv::core {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string lowered_trimmed(std::string_view v) { return text::ascii_lower(text::trim(v)); }

bool truthy(std::string_view v) {
  std::string s = lowered_trimmed(v);
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool falsy(std::string_view v) {
  std::string s = lowered_trimmed(v);
  return s == "0" || s == "off" || s == "no" || s == "false";
}

// The file's object, or none when it is missing, unreadable or null.
// A file that holds anything else is refused.
Expected<Json, std::string> read_config_object(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Json::object();
  auto parsed = parse_json(buffer.str());
  if (!parsed) return unexpected(path + " is not valid JSON; it was left unchanged");
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) return unexpected(path + " does not hold a JSON object; it was left unchanged");
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> driver_config_path() { return driver_paths("kiv-driver").config_file; }

std::optional<std::string> run_script_switches() {
  if (auto v = env("KIV_DRIVER_DISABLE_RUN_SCRIPT"); v && truthy(*v)) return std::string("KIV_DRIVER_DISABLE_RUN_SCRIPT=1");
  if (auto v = env("KIV_DRIVER_EXPERIMENTAL_SCRIPT"); v && falsy(*v))
    return std::string("KIV_DRIVER_EXPERIMENTAL_SCRIPT=0");
  auto path = driver_config_path();
  if (!path) return std::nullopt;
  auto config = read_config_object(*path);
  if (!config) return std::nullopt;
  if (auto it = config->find("disable_run_script"); it != config->end() && it->is_boolean() && it->get<bool>())
    return std::string("\"disable_run_script\": true in config.json");
  if (auto it = config->find("experimental_script"); it != config->end() && it->is_boolean() && !it->get<bool>())
    return std::string("\"experimental_script\": false in config.json");
  return std::nullopt;
}

std::optional<std::string> write_config_value_at(const std::string& path, std::string_view key, Json value) {
  auto config = read_config_object(path);
  if (!config) return std::move(config).error();
  (*config)[std::string(key)] = std::move(value);
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec.message();
  }
  std::string out = to_text(*config, 2);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return std::string(std::strerror(errno));
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  file.close();
  if (!file) return std::string(std::strerror(errno != 0 ? errno : EIO));
  return std::nullopt;
}

std::optional<std::string> write_config_value(std::string_view key, Json value) {
  auto path = driver_config_path();
  if (!path) return std::string("$HOME is not set");
  return write_config_value_at(*path, key, std::move(value));
}

}  // namespace kiv::core
