#include "kiv/core/browser/profile_marker.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kiv::core {

namespace {

constexpr std::size_t kLargestMarker = 64 * 1024;

std::optional<ProfileMode> read_mode(const nlohmann::json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  if (name == "isolated_new") return ProfileMode::isolated_new;
  if (name == "isolated_named") return ProfileMode::isolated_named;
  return std::nullopt;
}

std::optional<ProfileMarker> parse_marker(const std::string& text) {
  bool repeated = false;
  std::set<std::string> top_keys;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!top_keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  nlohmann::json v = nlohmann::json::parse(text, cb, false);
  if (v.is_discarded() || repeated) return std::nullopt;
  ProfileMarker m;
  const nlohmann::json *schema = nullptr, *mode = nullptr, *name = nullptr;
  if (v.is_array()) {
    if (v.size() != 3) return std::nullopt;
    schema = &v[0];
    mode = &v[1];
    name = &v[2];
  } else if (v.is_object()) {
    if (auto it = v.find("schema"); it != v.end()) schema = &*it;
    if (auto it = v.find("mode"); it != v.end()) mode = &*it;
    if (auto it = v.find("name"); it != v.end()) name = &*it;
  } else {
    return std::nullopt;
  }
  if (!schema || !schema->is_string() || !mode) return std::nullopt;
  m.schema = schema->get<std::string>();
  auto parsed_mode = read_mode(*mode);
  if (!parsed_mode) return std::nullopt;
  m.mode = *parsed_mode;
  if (name && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    m.name = name->get<std::string>();
  }
  return m;
}

}  // namespace

bool read_profile_marker(const std::string& dir, const ProfileMarker& expected) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::ifstream in(dir + "/" + kProfileMarkerFile, std::ios::binary);
  if (!in) return false;
  std::string text(kLargestMarker + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kLargestMarker) return false;
  auto stored = parse_marker(text);
  if (!stored || stored->schema != kProfileMarkerSchema) return false;
  return expected.schema == stored->schema && expected.mode == stored->mode && expected.name == stored->name;
}

OwnedProfileDirRemoval::~OwnedProfileDirRemoval() {
  if (!read_profile_marker(dir_, expected_)) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kiv::core
