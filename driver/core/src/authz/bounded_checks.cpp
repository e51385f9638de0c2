// The bounded-mode checks: one tool call compared with the session's
// capability manifest. Paths arrive canonical in the descriptors, so nothing
// here touches the file system.
#include <nlohmann/json.hpp>

#include "authz/fs_util.hpp"
#include "kiv/core/authz/browser_origin.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

using authz_detail::path_at_or_under;
using authz_detail::path_parent_is;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* pointer(const Json& obj, std::initializer_list<std::string_view> keys) {
  const Json* cur = &obj;
  for (auto k : keys) {
    cur = member(*cur, k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

const std::string* string_at(const Json* v) { return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

std::optional<std::int64_t> signed_at(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> unsigned_at(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

bool same_windows_path(std::string_view a, std::string_view b) {
  if (!is_windows_absolute_path(a) || !is_windows_absolute_path(b)) return false;
  auto na = normalize_windows_path(a);
  auto nb = normalize_windows_path(b);
  return na && nb && *na == *nb;
}

std::optional<std::string> check_launch(const LoadedCapabilityManifest& m, const Json& args) {
  static constexpr std::string_view keys[] = {"bundle_id", "aumid", "name", "path", "launch_path"};
  bool any = false;
  for (std::string_view key : keys) {
    const Json* v = member(args, key);
    if (v == nullptr) continue;
    any = true;
    const std::string* s = string_at(v);
    std::string_view value = s != nullptr ? text::trim(*s) : std::string_view();
    if (s == nullptr || value.empty()) return cat({"bounded launch requires ", key, " to be a string"});
    bool matched = false;
    for (const auto& app : m.applications) {
      if (!app.launch) continue;
      if (key == "bundle_id" || key == "aumid") {
        if (app.bundle_id && *app.bundle_id == value && !is_windows_absolute_path(*app.bundle_id)) matched = true;
      } else {
        std::optional<std::string> normal;
        if (is_windows_absolute_path(value)) normal = normalize_windows_path(value);
        if (!normal) {
          if (!value.empty() && value.front() == '/' && app.executable && *app.executable == value) matched = true;
        } else {
          for (const auto* id : {&app.bundle_id, &app.executable}) {
            if (*id && is_windows_absolute_path(**id)) {
              auto other = normalize_windows_path(**id);
              if (other && *other == *normal) matched = true;
            }
          }
        }
      }
      if (matched) break;
    }
    if (!matched) return cat({"launch_app ", key, " '", value, "' is outside the capability manifest"});
  }
  if (!any) return "bounded launch requires a bundle_id or an absolute application path";
  return std::nullopt;
}

std::optional<std::string> check_live_origin(const LoadedCapabilityManifest& m, const Json& d) {
  const std::string* origin = string_at(member(d, "live_origin"));
  if (origin == nullptr) return "browser resource did not attest a live origin";
  if (m.browser_origins.count(*origin) != 0) return std::nullopt;
  return "the live browser origin is outside the capability manifest";
}

std::optional<std::string> check_window(const LoadedCapabilityManifest& m, const Json& d) {
  auto pid = signed_at(member(d, "pid"));
  if (!pid) return "window resource did not attest a pid";
  auto window = unsigned_at(member(d, "window_id"));
  if (!window) return "window resource did not attest a window_id";
  PidWindow key{*pid, *window};
  if (m.desktop_windows.count(key) != 0 || m.browser_existing_profiles.count(key) != 0 ||
      m.application_entry_matches(d, true))
    return std::nullopt;
  return "desktop pid " + std::to_string(*pid) + " window " + std::to_string(*window) +
         " is outside the capability manifest";
}

std::optional<std::string> check_application(const LoadedCapabilityManifest& m, const Json& d) {
  auto pid = signed_at(member(d, "pid"));
  if (!pid) return "application resource did not attest a pid";
  if (m.desktop_applications.count(*pid) != 0) return std::nullopt;
  for (const auto& [p, w] : m.browser_existing_profiles)
    if (p == *pid) return std::nullopt;
  if (m.application_entry_matches(d, false)) return std::nullopt;
  return "desktop application pid " + std::to_string(*pid) + " is outside the capability manifest";
}

std::optional<std::string> check_clipboard(const LoadedCapabilityManifest& m, const Json& d) {
  const std::string* op = string_at(member(d, "operation"));
  if (op == nullptr) return "clipboard did not attest an operation";
  const std::string* kind = string_at(member(d, "content_kind"));
  if (kind == nullptr) return "clipboard did not attest a content kind";
  const auto& kinds = m.clipboard_content_kinds;
  if (*op == "write" && (*kind == "file_url" || *kind == "image" || *kind == "text")) {
    if (kinds.count(*kind) != 0) return std::nullopt;
  } else if (*op == "read" && *kind == "types") {
    if (kinds.count("types") != 0 || kinds.count("text") != 0) return std::nullopt;
  } else if (*op == "read" && *kind == "text_and_types") {
    if (kinds.count("text") != 0) return std::nullopt;
  }
  return cat({"clipboard ", *op, " of ", *kind, " is outside the capability manifest"});
}

std::optional<std::string> check_process(const LoadedCapabilityManifest& m, const Json& d) {
  auto pid = signed_at(pointer(d, {"fingerprint", "pid"}));
  if (!pid) return "process control did not attest a pid";
  const Json* owned = member(d, "driver_owned");
  bool driver_owned = owned != nullptr && owned->is_boolean() && owned->get<bool>();
  const std::string* exe = string_at(pointer(d, {"fingerprint", "executable"}));
  if (exe != nullptr) {
    for (const auto& app : m.applications) {
      if (!app.executable || *app.executable != *exe) continue;
      if (app.terminate == TerminateScope::any) return std::nullopt;
      if (driver_owned && app.terminate == TerminateScope::driver_launched) return std::nullopt;
    }
  }
  if (m.terminate_pids.count(*pid) != 0) return std::nullopt;
  return "process pid " + std::to_string(*pid) + " is outside the capability manifest";
}

std::optional<std::string> check_history(const LoadedCapabilityManifest& m, const Json& d) {
  const std::string* op = string_at(member(d, "operation"));
  if (op == nullptr) return "computer history did not attest an operation";
  if (m.history_operations.count(*op) != 0) return std::nullopt;
  return cat({"computer history operation '", *op, "' is outside the capability manifest"});
}

std::optional<std::string> check_configuration(const LoadedCapabilityManifest& m, const Json& d) {
  const Json* changes = member(d, "exact_changes");
  if (changes == nullptr || !changes->is_object()) return "driver configuration did not attest exact changes";
  for (const auto& [key, value] : changes->items()) {
    bool found = false;
    for (const auto& [k, v] : m.configuration_changes)
      if (k == key && json_equal(v.get(), value)) found = true;
    if (!found) return cat({"driver configuration change '", key, "' is outside the capability manifest"});
  }
  return std::nullopt;
}

bool directory_like(std::string_view name) {
  return text::ends_with(name, "_directory") || text::ends_with(name, "_root") || name == "canonical_link_targets";
}

std::optional<std::string> deny_pass(const LoadedCapabilityManifest& m, const Json& d) {
  if (!d.is_object()) return std::nullopt;
  for (const auto& [name, value] : d.items()) {
    if (name.size() <= 9 || !text::starts_with(name, "canonical_")) continue;
    std::vector<const Json*> items;
    if (value.is_array()) {
      for (const auto& item : value) items.push_back(&item);
    } else {
      items.push_back(&value);
    }
    for (const Json* item : items) {
      if (!item->is_string()) return cat({"file resource attested a non-string ", name, " under files.deny"});
      const std::string& path = item->get_ref<const std::string&>();
      for (const auto& denied : m.files_deny_paths)
        if (path_at_or_under(path, denied))
          return cat({"the path '", path, "' is denied by the capability manifest files.deny"});
      if (directory_like(name)) {
        for (const auto& denied : m.files_deny_paths)
          if (path_at_or_under(denied, path))
            return cat({"the directory '", path, "' contains '", denied,
                        "', which the capability manifest files.deny denies"});
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_file(const LoadedCapabilityManifest& m, std::string_view kind, const Json& d) {
  if (kind == "dependency_install") return std::nullopt;
  if (kind == "browser_upload") {
    const Json* paths = member(d, "canonical_paths");
    bool ok = paths != nullptr && paths->is_array() && !paths->empty();
    if (ok) {
      for (const auto& p : *paths)
        if (!p.is_string() || !path_within_scope(p.get_ref<const std::string&>(), m.files_read)) ok = false;
    }
    if (!ok) return "one or more upload paths are outside the capability manifest";
    return std::nullopt;
  }
  struct Row {
    std::string_view kind, field;
    bool write;
  };
  static constexpr Row rows[] = {
      {"browser_download", "canonical_destination_root", true},
      {"recording_output", "canonical_output_directory", true},
      {"recording_finalize", "canonical_output_directory", true},
      {"screenshot_output", "canonical_output_path", true},
      {"trajectory_replay", "canonical_source_directory", false},
      {"clipboard_local_file", "canonical_source_path", false},
  };
  for (const auto& row : rows) {
    if (row.kind != kind) continue;
    const std::string* path = string_at(member(d, row.field));
    if (path == nullptr) return cat({"file resource did not attest ", row.field});
    if (path_within_scope(*path, row.write ? m.files_write : m.files_read)) return std::nullopt;
    return "the exact path is outside the capability manifest";
  }
  return cat({"file resource kind '", kind, "' is outside the capability manifest"});
}

}  // namespace

bool is_windows_absolute_path(std::string_view t) {
  t = text::trim(t);
  if (t.size() >= 3 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':' &&
      (t[2] == '/' || t[2] == '\\'))
    return true;
  return t.size() >= 2 && t[0] == '\\' && t[1] == '\\';
}

std::optional<std::string> normalize_windows_path(std::string_view input) {
  std::string s(text::trim(input));
  for (char& c : s)
    if (c == '/') c = '\\';
  std::string_view rest = s;
  bool unc = false;
  if (text::starts_with(rest, "\\\\?\\")) {
    rest.remove_prefix(4);
    if (text::starts_with(rest, "UNC\\")) {
      rest.remove_prefix(4);
      unc = true;
    }
  } else if (text::starts_with(rest, "\\\\")) {
    if (rest.size() > 2 && (rest[2] == '?' || rest[2] == '.')) return std::nullopt;
    rest.remove_prefix(2);
    unc = true;
  }
  std::vector<std::string_view> comps;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) comps.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  std::string out;
  std::size_t first = 0;
  if (unc) {
    if (comps.size() < 2) return std::nullopt;
    out = "\\\\" + std::string(comps[0]) + "\\" + std::string(comps[1]);
    first = 2;
  } else {
    if (comps.empty()) return std::nullopt;
    auto d = comps[0];
    if (d.size() != 2 || d[1] != ':' || !((d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z')))
      return std::nullopt;
    out = std::string(d);
    first = 1;
  }
  if (first >= comps.size()) return std::nullopt;
  for (std::size_t k = first; k < comps.size(); ++k) {
    if (comps[k] == "." || comps[k] == "..") return std::nullopt;
    out += '\\';
    out += comps[k];
  }
  return out;
}

bool path_within_scope(std::string_view path, const PathGrant& grant) {
  if (grant.paths.count(std::string(path)) != 0) return true;
  for (const auto& root : grant.directory_roots) {
    if (path_at_or_under(path, root.path) && path_at_or_under(root.path, path)) return true;
    if (root.recursive ? path_at_or_under(path, root.path) : path_parent_is(path, root.path)) return true;
  }
  return false;
}

bool paths_overlap(std::string_view path, const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (path_at_or_under(path, p) || path_at_or_under(p, path)) return true;
  return false;
}

ManifestToolDecision LoadedCapabilityManifest::tool_decision(std::string_view tool) const {
  std::string name(tool);
  if (name == "type_text_chars") name = "type_text";
  else if (name == "run_actions") name = "run_steps";
  if (allow.count(name) != 0) return ManifestToolDecision::allowed;
  if (deny.count(name) != 0 || ask.count(name) != 0) return ManifestToolDecision::denied;
  return ManifestToolDecision::outside;
}

std::optional<std::string> LoadedCapabilityManifest::check_browser_origin(std::string_view url) const {
  auto origin = canonical_browser_origin(url);
  if (!origin) return origin.error();
  if (browser_origins.count(*origin) != 0) return std::nullopt;
  return "the live browser origin is outside the capability manifest";
}

bool LoadedCapabilityManifest::application_entry_matches(const Json& d, bool windows_required) const {
  const std::string* bundle = string_at(member(d, "bundle_id"));
  const std::string* exe = string_at(pointer(d, {"fingerprint", "executable"}));
  for (const auto& app : applications) {
    if (windows_required && !app.windows_all) continue;
    if (app.bundle_id) {
      if (is_windows_absolute_path(*app.bundle_id)) {
        if (exe != nullptr && same_windows_path(*app.bundle_id, *exe)) return true;
      } else if (bundle != nullptr && *bundle == *app.bundle_id) {
        return true;
      }
    }
    if (exe != nullptr && app.executable && *app.executable == *exe) return true;
  }
  return false;
}

std::optional<std::string> LoadedCapabilityManifest::bounded_resource_of_call(std::string_view tool,
                                                                              const Json& args) const {
  if (tool == "launch_app") return check_launch(*this, args);
  if (tool == "browser_navigate") {
    const std::string* url = string_at(member(args, "url"));
    if (url == nullptr) return "bounded browser navigation requires url";
    return check_browser_origin(*url);
  }
  if (tool == "browser_prepare") {
    const std::string* kind = string_at(pointer(args, {"strategy", "kind"}));
    if (kind == nullptr || *kind != "existing_profile") return std::nullopt;
    auto pid = signed_at(member(args, "pid"));
    if (!pid) return "bounded existing-profile access requires pid";
    auto window = unsigned_at(member(args, "window_id"));
    if (!window) return "bounded existing-profile access requires window_id";
    if (existing_profile_declared || browser_existing_profiles.count({*pid, *window}) != 0) return std::nullopt;
    return "browser pid " + std::to_string(*pid) + " window " + std::to_string(*window) +
           " is outside the capability manifest";
  }
  return std::nullopt;
}

std::optional<std::string> LoadedCapabilityManifest::protected_resource_descriptor(std::string_view cls,
                                                                                   const Json& d) const {
  const std::string* kind_ptr = string_at(member(d, "kind"));
  if (kind_ptr == nullptr) return cat({cls, " did not attest a resource kind"});
  std::string_view kind = *kind_ptr;
  if (cls == "clipboard" && kind == "system_clipboard") return check_clipboard(*this, d);
  if (cls == "desktop_input") {
    if (kind == "window_input") return check_window(*this, d);
    if (kind == "display_input") {
      if (desktop_display) return std::nullopt;
      return "desktop-wide input is outside the capability manifest";
    }
    if (kind == "application_input") return check_application(*this, d);
  }
  if (cls == "private_observation") {
    if (kind == "window") return check_window(*this, d);
    if (kind == "display") {
      if (desktop_display) return std::nullopt;
      return "desktop display observation is outside the capability manifest";
    }
    if (kind == "application") return check_application(*this, d);
    if (kind == "browser_target" || kind == "authenticated_browser_tab") return check_live_origin(*this, d);
    if (kind == "session_trajectory_recording") return std::nullopt;
  }
  if (cls == "browser_bound_input" || cls == "browser_consequential_action") return check_live_origin(*this, d);
  if (cls == "process_control") return check_process(*this, d);
  if (cls == "computer_history" && kind == "computer_history") return check_history(*this, d);
  if (cls == "driver_configuration") return check_configuration(*this, d);
  if (cls == "file_transfer_and_output") {
    if (kind != "recording_finalize") {
      if (auto err = deny_pass(*this, d)) return err;
    }
    return check_file(*this, kind, d);
  }
  return cat({cls, " resource kind '", kind, "' is outside the capability manifest"});
}

}  // namespace kiv::core
