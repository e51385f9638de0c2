#include "kiv/core/authz/capability_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "authz/digest.hpp"
#include "authz/fs_util.hpp"
#include "kiv/core/authz/browser_origin.hpp"
#include "kiv/core/authz/capability_classes.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

using authz_detail::errno_text;
using authz_detail::lossy_utf8;
using authz_detail::path_components;

std::string quote_join(std::string_view a, std::string_view b, std::string_view c) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

Expected<std::string, std::string> read_whole_file(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(errno_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The byte length of the last UTF-8 character of a non-empty text.
std::size_t last_char_len(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return s.size() - i;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

constexpr std::string_view kOriginBypassTools[] = {
    "page",       "click",         "double_click",      "right_click",     "drag",
    "scroll",     "type_text",     "press_key",         "hotkey",          "set_value",
    "run_steps",  "run_script",    "mouse_button_down", "mouse_button_up", "mouse_drag",
    "parallel_mouse_drag", "get_accessibility_tree", "get_window_state", "verify_state", "get_desktop_state"};

std::string resource_label_text(std::string_view label, std::string_view middle, std::string_view path,
                                std::string_view tail) {
  std::string s(label);
  s += middle;
  s += path;
  s += tail;
  return s;
}

// The resource step of the loader, in its fixed order.
std::optional<std::string> check_resources(const RawResources& raw, std::uint32_t version, LoadedCapabilityManifest& m) {
  // 1. Existing browser profiles.
  for (const auto& p : raw.browser.existing_profiles) {
    if (p.pid < 1 || p.window_id == 0) return "browser existing_profiles entries require positive pid and window_id";
    if (!m.browser_existing_profiles.insert({p.pid, p.window_id}).second)
      return "browser existing_profiles repeats pid " + std::to_string(p.pid) + " window " +
             std::to_string(p.window_id);
  }
  // 2. Browser profiles.
  for (const auto& p : raw.browser.profiles) {
    if (version == 1) return "browser profiles require capability manifest version 2 or later";
    std::string_view kind = text::trim(p.kind);
    if (kind != "isolated" && kind != "isolated_new" && kind != "existing_profile")
      return quote_join("unsupported browser profile kind '", kind, "'; expected isolated or existing_profile");
    if (kind == "existing_profile") m.existing_profile_declared = true;
  }
  // 3. Origins.
  for (const auto& o : raw.browser.origins) {
    auto canonical = canonical_browser_origin(o);
    if (!canonical) return canonical.error();
    std::string_view written = text::trim(o);
    while (!written.empty() && written.back() == '/') written.remove_suffix(1);
    if (written != *canonical)
      return quote_join("browser origin '", o, "' must be an exact canonical origin without a path");
    if (!m.browser_origins.insert(*canonical).second) return quote_join("browser origins repeats '", *canonical, "'");
  }
  // 4. Desktop applications.
  auto apps_pids = check_pid_list("desktop applications", raw.desktop.applications);
  if (!apps_pids) return apps_pids.error();
  m.desktop_applications = std::move(*apps_pids);
  // 5, 6. Application identities.
  if (version == 1 && !raw.apps.empty())
    return "application identity resources require capability manifest version 2 or later";
  auto apps = check_application_resources(raw.apps);
  if (!apps) return apps.error();
  m.applications = std::move(*apps);
  // 7. Desktop windows.
  for (const auto& w : raw.desktop.windows) {
    if (w.pid < 1 || w.window_id == 0) return "desktop windows entries require positive pid and window_id";
    if (!m.desktop_windows.insert({w.pid, w.window_id}).second)
      return "desktop windows repeats pid " + std::to_string(w.pid) + " window " + std::to_string(w.window_id);
  }
  m.desktop_display = raw.desktop.display;
  // 8 to 10. Files.
  auto read = check_path_resources("files.read", raw.files.read, version);
  if (!read) return read.error();
  m.files_read = std::move(*read);
  auto write = check_path_resources("files.write", raw.files.write, version);
  if (!write) return write.error();
  m.files_write = std::move(*write);
  auto deny = check_path_list("files.deny", raw.files.deny);
  if (!deny) return deny.error();
  m.files_deny_paths = std::move(*deny);
  // 11. Clipboard.
  if (raw.clipboard.system_clipboard) {
    const auto& kinds = raw.clipboard.system_clipboard->content_kind;
    if (kinds.empty()) return "clipboard system_clipboard content_kind must not be empty";
    for (const auto& k : kinds) {
      std::string_view kind = text::trim(k);
      if (kind != "types" && kind != "text" && kind != "image" && kind != "file_url")
        return quote_join("unsupported clipboard content_kind '", kind,
                          "'; expected types, text, image, or file_url");
      if (!m.clipboard_content_kinds.insert(std::string(kind)).second)
        return quote_join("clipboard content_kind repeats '", kind, "'");
    }
  }
  // 12. Processes.
  auto terminate = check_pid_list("processes.terminate", raw.processes.terminate);
  if (!terminate) return terminate.error();
  m.terminate_pids = std::move(*terminate);
  // 13. Driver configuration changes.
  for (const auto& c : raw.driver_configuration.changes) {
    std::string_view key = text::trim(c.key);
    if (key.empty() || key == "capture_scope") return "driver_configuration changes require a non-retired config key";
    for (const auto& [k, v] : m.configuration_changes)
      if (k == key && json_equal(v.get(), c.value.get()))
        return quote_join("driver_configuration changes repeats exact change '", key, "'");
    m.configuration_changes.emplace_back(std::string(key), c.value);
  }
  // 14. Computer history.
  const auto& ops = raw.computer_history.operations;
  if (version < 3 && !ops.empty()) return "computer_history resources require capability manifest version 3";
  for (const auto& o : ops) {
    std::string_view op = text::trim(o);
    if (op != "status" && op != "query")
      return quote_join("unsupported computer_history operation '", op, "'; expected status or query");
    if (!m.history_operations.insert(std::string(op)).second)
      return quote_join("computer_history operations repeats '", op, "'");
  }
  // 15. Origin-scoped manifests keep page-level tools out.
  if (!m.browser_origins.empty()) {
    if (auto tool = first_origin_bypass_tool(m.allow))
      return quote_join("origin-scoped capability manifests cannot allow '", *tool,
                        "' because it bypasses the typed browser origin adapter");
  }
  return std::nullopt;
}

}  // namespace

Expected<std::uint64_t, std::string> parse_manifest_duration(std::string_view written) {
  auto invalid = [&] { return unexpected(quote_join("invalid duration '", written, "'; use forms such as 30m or 8h")); };
  std::string_view s = text::trim(written);
  if (char_count(s) < 2) return invalid();
  std::size_t unit_len = last_char_len(s);
  std::string_view unit = s.substr(s.size() - unit_len);
  std::string_view count = s.substr(0, s.size() - unit_len);
  if (!count.empty() && count.front() == '+') count.remove_prefix(1);
  if (count.empty()) return invalid();
  std::uint64_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return invalid();
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return invalid();
    n = n * 10 + d;
  }
  std::uint64_t factor = 0;
  if (unit == "s") factor = 1;
  else if (unit == "m") factor = 60;
  else if (unit == "h") factor = 3600;
  else return unexpected(quote_join("invalid duration unit in '", written, "'; expected s, m, or h"));
  if (n != 0 && n > UINT64_MAX / factor) return UINT64_MAX;
  return n * factor;
}

Expected<std::set<std::string>, std::string> check_tool_set(std::string_view set_name,
                                                            const std::vector<std::string>& tools) {
  std::set<std::string> out;
  for (const auto& written : tools) {
    std::string name(text::trim(written));
    if (name == "run_actions") name = "run_steps";
    else if (name == "type_text_chars") name = "type_text";
    if (name.empty() || tool_risk_profile(name).tier == RiskTier::unclassified)
      return unexpected("capability manifest " + std::string(set_name) + ".tools contains unknown or unreviewed tool '" +
                        written + "'");
    if (!out.insert(name).second)
      return unexpected("capability manifest " + std::string(set_name) + ".tools repeats '" + name + "'");
  }
  return out;
}

std::optional<std::string_view> first_origin_bypass_tool(const std::set<std::string>& allow) {
  for (auto t : kOriginBypassTools)
    if (allow.count(std::string(t)) != 0) return t;
  return std::nullopt;
}

Expected<std::set<std::int64_t>, std::string> check_pid_list(std::string_view label,
                                                             const std::vector<std::int64_t>& pids) {
  std::set<std::int64_t> out;
  for (auto pid : pids) {
    if (pid <= 0) return unexpected(std::string(label) + " entries must be positive pids");
    if (!out.insert(pid).second) return unexpected(std::string(label) + " repeats pid " + std::to_string(pid));
  }
  return out;
}

Expected<std::string, std::string> resolve_path_safely(std::string_view path_text) {
  std::string path(path_text);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    int err = 0;
    std::string c = authz_detail::canonical_path(path, err);
    if (err != 0) return unexpected(errno_text(err));
    return lossy_utf8(c);
  }
  // Walk up to the deepest existing ancestor, remembering the missing names.
  std::vector<std::string_view> comps = path_components(path);
  std::vector<std::string> missing;
  for (;;) {
    std::string current = "/";
    for (std::size_t i = 0; i < comps.size(); ++i) {
      if (i) current += '/';
      current += comps[i];
    }
    if (::stat(current.c_str(), &st) == 0) {
      if (::stat(current.c_str(), &st) != 0) return unexpected(errno_text(errno));
      if (!S_ISDIR(st.st_mode)) return unexpected(std::string("deepest existing ancestor is not a directory"));
      int err = 0;
      std::string base = authz_detail::canonical_path(current, err);
      if (err != 0) return unexpected(errno_text(err));
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string& name = *it;
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
          return unexpected(std::string("path contains an unsafe component"));
        if (base.empty() || base.back() != '/') base += '/';
        base += name;
      }
      return lossy_utf8(base);
    }
    struct stat lst {};
    if (::lstat(current.c_str(), &lst) != 0) {
      int err = errno;
      if (err == ENOENT) {
        if (comps.empty() || comps.back() == "..") return unexpected(std::string("path has no existing ancestor"));
        missing.emplace_back(comps.back());
        comps.pop_back();
        continue;
      }
      if (err == ENOTDIR) return unexpected(std::string("an ancestor of the path is not a directory"));
      return unexpected(errno_text(err));
    }
    if (S_ISLNK(lst.st_mode)) return unexpected(std::string("path contains a broken symbolic link"));
    return unexpected(std::string("path contains an unavailable filesystem entry"));
  }
}

Expected<std::vector<std::string>, std::string> check_path_list(std::string_view label,
                                                                const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& written : paths) {
    std::string_view p = text::trim(written);
    auto comps = path_components(p);
    bool dotdot = std::find(comps.begin(), comps.end(), std::string_view("..")) != comps.end();
    if (p.empty() || p.front() != '/' || dotdot)
      return unexpected(resource_label_text(label, " path '", written, "' must be absolute and contain no '..' components"));
    if (comps.empty()) return unexpected(resource_label_text(label, " path '", written, "' must not name a filesystem root"));
    if (p.back() == '/' || p.back() == '\\')
      return unexpected(resource_label_text(label, " path '", written, "' must not end with a directory separator"));
    auto resolved = resolve_path_safely(p);
    if (!resolved)
      return unexpected(resource_label_text(label, " path '", written, "' could not be resolved safely: ") +
                        resolved.error());
    if (!seen.insert(*resolved).second)
      return unexpected(std::string(label) + " repeats path '" + *resolved + "'");
    out.push_back(std::move(*resolved));
  }
  return out;
}

Expected<PathGrant, std::string> check_path_resources(std::string_view label,
                                                      const std::vector<RawPathResource>& entries,
                                                      std::uint32_t version) {
  PathGrant grant;
  for (const auto& entry : entries) {
    if (const auto* path = std::get_if<std::string>(&entry)) {
      auto resolved = check_path_list(label, {*path});
      if (!resolved) return unexpected(resolved.error());
      grant.paths.insert(resolved->front());
      continue;
    }
    const auto& dir = std::get<RawPathDirectory>(entry);
    if (version < 2) return unexpected(std::string(label) + " directory roots require capability manifest version 2 or later");
    auto resolved = check_path_list(label, {dir.dir});
    if (!resolved) return unexpected(resolved.error());
    const std::string& root = resolved->front();
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return unexpected(std::string(label) + " directory root must name a directory");
    for (const auto& r : grant.directory_roots)
      if (r.path == root && r.recursive == dir.recursive)
        return unexpected(std::string(label) + " repeats directory root '" + root + "'");
    grant.directory_roots.push_back({root, dir.recursive});
  }
  return grant;
}

Expected<std::vector<ApplicationGrant>, std::string> check_application_resources(
    const std::vector<RawApplicationResource>& apps) {
  std::vector<ApplicationGrant> out;
  for (const auto& a : apps) {
    std::optional<std::string> bundle, exe;
    if (a.bundle_id && !text::trim(*a.bundle_id).empty()) bundle = std::string(text::trim(*a.bundle_id));
    if (a.executable && !text::trim(*a.executable).empty()) exe = std::string(text::trim(*a.executable));
    if (bundle.has_value() == exe.has_value())
      return unexpected(std::string("each application resource must declare exactly one of bundle_id or executable"));
    if (exe) {
      if (exe->front() != '/')
        return unexpected(std::string("application executable identities must be canonical absolute paths"));
      auto resolved = resolve_path_safely(*exe);
      if (!resolved) return unexpected(resolved.error());
      exe = std::move(*resolved);
    }
    if (a.windows && *a.windows != "all")
      return unexpected(quote_join("unsupported application windows scope '", *a.windows, "'; expected all"));
    TerminateScope terminate = TerminateScope::deny;
    if (a.terminate) {
      if (*a.terminate == "deny") terminate = TerminateScope::deny;
      else if (*a.terminate == "driver_launched") terminate = TerminateScope::driver_launched;
      else if (*a.terminate == "any") terminate = TerminateScope::any;
      else
        return unexpected(quote_join("unsupported application terminate scope '", *a.terminate,
                                     "'; expected deny, driver_launched, or any"));
    }
    for (const auto& earlier : out)
      if ((bundle && earlier.bundle_id == bundle) || (exe && earlier.executable == exe))
        return unexpected(std::string("application resources repeat an identity"));
    out.push_back(ApplicationGrant{bundle, exe, a.launch, true, terminate});
  }
  return out;
}

std::optional<std::string> check_manifest_for_mode(const LoadedCapabilityManifest& m, PermissionMode mode,
                                                   std::uint64_t now_unix_ms) {
  if (mode == PermissionMode::bounded && (!m.expires_at_ms || !m.idle_timeout))
    return "bounded mode requires capability manifest expires_after and idle_timeout";
  if (m.expires_at_ms && *m.expires_at_ms < now_unix_ms) return "capability manifest expired";
  return std::nullopt;
}

std::optional<std::string> LoadedCapabilityManifest::check_validity(PermissionMode mode,
                                                                    std::uint64_t now_unix_ms) const {
  return check_manifest_for_mode(*this, mode, now_unix_ms);
}

Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string> load_capability_manifest(std::string_view path,
                                                                                              const Clock& clock) {
  const std::string shown = lossy_utf8(path);
  auto bytes = read_whole_file(path);
  if (!bytes) return unexpected("failed to read capability manifest " + shown + ": " + bytes.error());
  if (bytes->empty()) return unexpected("capability manifest " + shown + " is empty");
  auto raw = read_raw_manifest(*bytes);
  if (!raw) return unexpected("failed to parse capability manifest " + shown + ": " + raw.error());
  const RawManifest& r = *raw;
  if (r.version < 1 || r.version > 3)
    return unexpected("unsupported capability manifest version " + std::to_string(r.version) +
                      "; expected 1, 2, or 3");
  if (r.version < 3) {
    if (!r.mode || (*r.mode != "bounded" && *r.mode != "autonomous"))
      return unexpected(std::string("legacy capability manifest mode must be bounded"));
    if (!r.expires_after || !r.idle_timeout)
      return unexpected(std::string("legacy capability manifests require expires_after and idle_timeout"));
  } else if (r.mode) {
    return unexpected(std::string("capability manifest version 3 must not declare mode"));
  }
  std::optional<std::uint64_t> expires_after, idle_timeout;
  if (r.expires_after) {
    auto d = parse_manifest_duration(*r.expires_after);
    if (!d) return unexpected(d.error());
    expires_after = *d;
  }
  if (r.idle_timeout) {
    auto d = parse_manifest_duration(*r.idle_timeout);
    if (!d) return unexpected(d.error());
    idle_timeout = *d;
  }
  if (expires_after && (*expires_after == 0 || *expires_after > 86400))
    return unexpected(std::string("expires_after must be greater than zero and no more than 24h"));
  if (idle_timeout && (*idle_timeout == 0 || (expires_after && *idle_timeout > *expires_after)))
    return unexpected(
        std::string("idle_timeout must be greater than zero and no more than expires_after when both are declared"));

  auto m = std::make_shared<LoadedCapabilityManifest>();
  m->version = r.version;
  m->idle_timeout = idle_timeout;
  auto allow = check_tool_set("allow", r.allow.tools);
  if (!allow) return unexpected(allow.error());
  auto deny = check_tool_set("deny", r.deny.tools);
  if (!deny) return unexpected(deny.error());
  m->allow = std::move(*allow);
  m->deny = std::move(*deny);
  if (r.version == 3) {
    if (r.ask) return unexpected(std::string("capability manifest version 3 does not support ask.tools"));
  } else {
    auto ask = check_tool_set("ask", r.ask ? r.ask->tools : std::vector<std::string>{});
    if (!ask) return unexpected(ask.error());
    for (const auto& t : *ask)
      if (!m->deny.insert(t).second)
        return unexpected("capability manifest tool '" + t + "' appears in more than one decision set");
  }
  if (m->allow.empty()) return unexpected(std::string("capability manifest allow.tools must not be empty"));
  for (const auto& t : m->allow)
    if (m->deny.count(t) != 0)
      return unexpected("capability manifest tool '" + t + "' appears in more than one decision set");
  if (auto err = check_resources(r.resources, r.version, *m)) return unexpected(std::move(*err));

  authz_detail::Sha256 h;
  std::string label = r.version == 3 ? "kiv-driver-capability-manifest" : "kiv-driver-session-policy";
  h.update(label + "-v" + std::to_string(r.version));
  h.update(std::string_view("\0", 1));
  h.update(*bytes);
  m->digest = h.hex();
  if (expires_after) {
    std::uint64_t now = unix_millis(clock);
    std::uint64_t add = *expires_after * 1000;  // at most 86,400,000
    m->expires_at_ms = now > UINT64_MAX - add ? UINT64_MAX : now + add;
  }
  return std::shared_ptr<const LoadedCapabilityManifest>(std::move(m));
}

}  // namespace kiv::core
