// Exact path validation: turns a path named in a call's arguments into the
// canonical path that a protected-resource scope names and the tool then
// uses, or into a refusal with the code protected_resource_scope_invalid.
//
// The validators only inspect (file status with and without following
// links, realpath, the environment); they create, open and change nothing.
// They prove the file system's state at the moment of the check only, so a
// tool opens a checked path with open_checked_path, which refuses a link
// swapped in afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

inline constexpr std::string_view kScopeInvalidCode = "protected_resource_scope_invalid";
inline constexpr std::size_t kMaxUploadPaths = 32;

// The field's non-empty text.
Expected<std::string_view, ToolResult> require_exact_path_field(const Json& args, std::string_view field);
// "~" and "~/..." from HOME, relative paths joined to the current directory.
Expected<std::string, ToolResult> expand_exact_path(std::string_view path);
// An existing directory named directly (not through a link).
Expected<std::string, ToolResult> validate_exact_directory_scope(std::string_view path);
// An output path that need not exist: resolved through its deepest existing
// ancestor, which must be a real directory.
Expected<std::string, ToolResult> validate_output_path_scope(std::string_view path);
// An existing regular file named directly by an absolute path.
Expected<std::string, ToolResult> validate_clipboard_path_scope(std::string_view path);
// The upload list "files": 1 to 32 absolute paths of regular files.
Expected<std::vector<std::string>, ToolResult> validate_scope_files(const Json& args);
Expected<std::string, ToolResult> validate_upload_path(const Json& item);

// Opens a canonical absolute path one component at a time without following
// any symbolic link (O_NOFOLLOW on every component), so that a link put in
// place after the check fails the open with ELOOP or ENOTDIR. `flags` are
// open(2) flags for the last component. Returns the descriptor, or -1 with
// errno set.
int open_checked_path(const std::string& canonical_path, int flags, unsigned mode = 0600);

}  // namespace kiv::core
