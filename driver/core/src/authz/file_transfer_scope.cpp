#include "kiv/core/authz/file_transfer_scope.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "authz/fs_util.hpp"
#include "kiv/core/authz/exact_paths.hpp"
#include "kiv/core/pipeline/refusal.hpp"

namespace kiv::core {
namespace {

using authz_detail::path_at_or_under;

Json string_or_null(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? *it : Json(nullptr);
}

Json signed_or_null(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return nullptr;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return nullptr;
  return it->get<std::int64_t>();
}

Json unsigned_or_null(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return nullptr;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? Json(nullptr) : Json(static_cast<std::uint64_t>(v));
}

bool confirmed(const Json& args) {
  auto it = args.find("confirm");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

ToolResult scope_refusal(std::string_view message) { return refused_result(kScopeInvalidCode, message); }

// Lists a directory without following a link at its last component.
bool list_directory(const std::string& dir, std::vector<std::string>& names) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      bool ok = errno == 0;
      ::closedir(d);
      return ok;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.size() > 1 && dir.back() != '/' ? dir + "/" + name : dir == "/" ? "/" + name : dir + name;
}

}  // namespace

bool path_overlaps_any(const std::vector<std::string>& paths, std::string_view path) {
  for (const auto& p : paths)
    if (path_at_or_under(path, p) || path_at_or_under(p, path)) return true;
  return false;
}

Expected<std::vector<std::string>, ToolResult> scope_link_targets(const std::string& directory,
                                                                  const std::vector<std::string>& denied) {
  struct Item {
    std::string path;
    std::size_t depth;
  };
  std::vector<Item> stack{{directory, 0}};
  std::vector<std::string> visited;
  std::vector<std::string> targets;
  std::size_t entries = 0;
  auto seen = [&](const std::string& p) {
    return std::any_of(visited.begin(), visited.end(),
                       [&](const std::string& v) { return path_at_or_under(p, v) && path_at_or_under(v, p); });
  };
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (seen(item.path)) continue;
    visited.push_back(item.path);
    if (item.depth > kLinkWalkMaxDepth) return unexpected(scope_refusal("a directory in the exact scope could not be read"));
    std::vector<std::string> names;
    if (!list_directory(item.path, names))
      return unexpected(scope_refusal("a directory in the exact scope could not be read"));
    for (const auto& name : names) {
      if (++entries > kLinkWalkMaxEntries)
        return unexpected(scope_refusal("a directory in the exact scope could not be read"));
      std::string full = join(item.path, name);
      struct stat lst {};
      if (::lstat(full.c_str(), &lst) != 0)
        return unexpected(scope_refusal("an entry in the exact scope could not be inspected"));
      if (S_ISDIR(lst.st_mode)) {
        stack.push_back({full, item.depth + 1});
      } else if (S_ISLNK(lst.st_mode)) {
        int err = 0;
        std::string target = authz_detail::canonical_path(full, err);
        if (err != 0) return unexpected(scope_refusal("the exact directory contains a broken symbolic link"));
        std::string text = authz_detail::lossy_utf8(target);
        if (path_overlaps_any(denied, target)) return std::vector<std::string>{text};
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) stack.push_back({target, item.depth + 1});
        targets.push_back(std::move(text));
      }
    }
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

Expected<std::optional<FileTransferScope>, ToolResult> build_file_transfer_scope(std::string_view tool_view, Json& args,
                                                                                const RecordingDirSource& recording_dir) {
  const std::string tool(tool_view);
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;

  Json scope = Json::object();
  std::string prompt;
  auto single_path = [&](const char* field) -> Expected<std::string, ToolResult> {
    auto f = require_exact_path_field(a, field);
    if (!f) return unexpected(std::move(f).error());
    return std::string(*f);
  };

  if (tool == "install_ffmpeg" && confirmed(a)) {
    scope["kind"] = "dependency_install";
    scope["dependency"] = "ffmpeg";
    scope["direction"] = "network_to_system";
    prompt = "Allow Kiv to install ffmpeg using the detected system package manager";
  } else if (tool == "install_extension" && confirmed(a)) {
    scope["kind"] = "extension_install";
    scope["extension"] = "perception";
    scope["direction"] = "local_catalog_to_driver";
    prompt = "Allow Kiv to install the reviewed perception extension into the Driver home";
  } else if (tool == "start_recording") {
    auto p = single_path("output_dir");
    if (!p) return unexpected(std::move(p).error());
    auto canonical = validate_output_path_scope(*p);
    if (!canonical) return unexpected(std::move(canonical).error());
    args["output_dir"] = *canonical;
    auto rv = a.find("record_video");
    scope["kind"] = "recording_output";
    scope["direction"] = "driver_to_local";
    scope["canonical_output_directory"] = *canonical;
    scope["record_video"] = rv != a.end() && rv->is_boolean() && rv->get<bool>();
    prompt = "Allow Kiv to write trajectory evidence to the exact local directory";
  } else if (tool == "stop_recording") {
    std::optional<std::string> dir = recording_dir ? recording_dir() : std::nullopt;
    if (!dir) return std::optional<FileTransferScope>{};
    auto canonical = validate_output_path_scope(*dir);
    if (!canonical) return unexpected(std::move(canonical).error());
    scope["kind"] = "recording_finalize";
    scope["direction"] = "driver_to_local";
    scope["canonical_output_directory"] = *canonical;
    prompt = "Allow Kiv to finalize the active recording in its exact local directory";
  } else if (tool == "get_window_state" || tool == "get_desktop_state") {
    auto p = single_path("screenshot_out_file");
    if (!p) return unexpected(std::move(p).error());
    auto canonical = validate_output_path_scope(*p);
    if (!canonical) return unexpected(std::move(canonical).error());
    args["screenshot_out_file"] = *canonical;
    scope["kind"] = "screenshot_output";
    scope["tool"] = tool;
    scope["pid"] = signed_or_null(a, "pid");
    scope["window_id"] = unsigned_or_null(a, "window_id");
    scope["direction"] = "driver_to_local";
    scope["canonical_output_path"] = *canonical;
    prompt = "Allow Kiv to write this screenshot to the exact local path";
  } else if (tool == "browser_download") {
    auto p = single_path("destination_root");
    if (!p) return unexpected(std::move(p).error());
    auto canonical = validate_exact_directory_scope(*p);
    if (!canonical) return unexpected(std::move(canonical).error());
    args["destination_root"] = *canonical;
    scope["kind"] = "browser_download";
    scope["target_id"] = string_or_null(a, "target_id");
    scope["tab_id"] = string_or_null(a, "tab_id");
    scope["ref"] = string_or_null(a, "ref");
    scope["direction"] = "browser_to_local";
    scope["canonical_destination_root"] = *canonical;
    prompt = "Allow Kiv to download one file from this browser tab to the exact destination directory";
  } else if (tool == "browser_set_input_files") {
    auto files = validate_scope_files(a);
    if (!files) return unexpected(std::move(files).error());
    Json list = Json::array();
    for (const auto& f : *files) list.push_back(f);
    args["files"] = list;
    scope["kind"] = "browser_upload";
    scope["target_id"] = string_or_null(a, "target_id");
    scope["tab_id"] = string_or_null(a, "tab_id");
    scope["ref"] = string_or_null(a, "ref");
    scope["direction"] = "local_to_browser";
    scope["canonical_paths"] = std::move(list);
    prompt = "Allow Kiv to upload " + std::to_string(files->size()) + " exact local file(s) to this browser tab";
  } else if (tool == "clipboard_write") {
    auto image = a.find("image_path");
    const char* field = image != a.end() && image->is_string() ? "image_path" : "file_path";
    std::string kind = field == std::string_view("image_path") ? "image" : "file_url";
    auto p = single_path(field);
    if (!p) return unexpected(std::move(p).error());
    auto canonical = validate_clipboard_path_scope(*p);
    if (!canonical) return unexpected(std::move(canonical).error());
    args[field] = *canonical;
    scope["kind"] = "clipboard_local_file";
    scope["content_kind"] = kind;
    scope["direction"] = "local_to_clipboard";
    scope["canonical_source_path"] = *canonical;
    prompt = "Allow Kiv to read this exact local " + kind + " into the clipboard";
  } else if (tool == "replay_trajectory") {
    auto p = single_path("dir");
    if (!p) return unexpected(std::move(p).error());
    auto canonical = validate_exact_directory_scope(*p);
    if (!canonical) return unexpected(std::move(canonical).error());
    args["dir"] = *canonical;
    scope["kind"] = "trajectory_replay";
    scope["direction"] = "local_to_driver";
    scope["canonical_source_directory"] = *canonical;
    prompt = "Allow Kiv to read and replay actions from the exact trajectory directory";
  } else {
    return unexpected(scope_refusal("the file-transfer operation has no reviewed exact scope"));
  }

  return std::optional<FileTransferScope>(FileTransferScope{std::move(scope), prompt + " using " + tool});
}

Task<std::optional<ToolResult>> authorize_file_transfer_scope(std::string_view tool, Json& args,
                                                              const RecordingDirSource& recording_dir,
                                                              ConsentService* service, const ConsentCaller& caller) {
  const AuthorizationContext* context = caller.authorization;
  const PermissionMode mode = context ? context->mode : PermissionMode::standard;
  const CapabilityManifest* manifest = context ? context->manifest.get() : nullptr;
  if (mode == PermissionMode::unrestricted && !manifest) co_return std::nullopt;
  auto built = build_file_transfer_scope(tool, args, recording_dir);
  if (!built) co_return std::move(built).error();
  if (!*built) co_return std::nullopt;
  Json scope = std::move((*built)->record);
  const std::string summary = std::move((*built)->prompt);

  if (manifest && !manifest->files_deny().empty() && scope["kind"] != "recording_finalize") {
    if (!manifest->protected_resource_descriptor("file_transfer_and_output", scope)) {
      const std::string* dir = nullptr;
      for (const char* field : {"canonical_destination_root", "canonical_output_directory", "canonical_source_directory"}) {
        auto it = scope.find(field);
        if (it != scope.end() && it->is_string()) {
          dir = &it->get_ref<const std::string&>();
          break;
        }
      }
      if (dir != nullptr) {
        std::vector<std::string> targets;
        struct stat st {};
        if (::stat(dir->c_str(), &st) == 0) {
          auto walked = scope_link_targets(*dir, manifest->files_deny());
          if (!walked) co_return std::move(walked).error();
          targets = std::move(*walked);
        }
        Json list = Json::array();
        for (auto& t : targets) list.push_back(std::move(t));
        scope["canonical_link_targets"] = std::move(list);
      }
    }
  }

  ConsentDescriptor request;
  request.capability = "file_transfer_and_output";
  request.resource = AnyJson(std::move(scope));
  request.prompt = summary;
  request.idle_timeout_s = 1800;
  request.absolute_lifetime_s = 28800;
  request.risk = 3;
  auto result = co_await request_consent(service, request, caller);
  if (auto* outcome = std::get_if<AuthorizationOutcome>(&result)) co_return authorization_refusal(*outcome);
  co_return std::nullopt;
}

}  // namespace kiv::core
