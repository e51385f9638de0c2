// The exact scope of a call that moves data across the computer's boundary
// or into the driver's home (the file_transfer_and_output class): the
// record of what moves, in which direction and between which canonical
// local paths, proven path by path and submitted for consent. The call's
// path arguments are rewritten to the canonical paths the scope names, so
// the tool works on exactly what was approved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// Limits of the walk over a scope directory's symbolic links; a directory
// deeper or larger than this is refused rather than half-checked.
inline constexpr std::size_t kLinkWalkMaxDepth = 64;
inline constexpr std::size_t kLinkWalkMaxEntries = 100000;

// The active recording's output directory, or none.
using RecordingDirSource = std::function<std::optional<std::string>()>;

// Whether the path lies under one of the paths or one of them under it.
bool path_overlaps_any(const std::vector<std::string>& paths, std::string_view path);

// The canonical targets of the symbolic links reachable from a directory
// (sorted, without duplicates); stops at the first target that overlaps a
// denied path and gives just that one.
Expected<std::vector<std::string>, ToolResult> scope_link_targets(const std::string& directory,
                                                                  const std::vector<std::string>& denied);

// The scope record of a call and its consent prompt ("... using <tool>").
struct FileTransferScope {
  Json record;
  std::string prompt;
};
// Validates the call's paths, rewrites them in `args` to their canonical
// form and builds the scope. None: the call goes ahead without a scope
// (stop_recording with no active recording).
Expected<std::optional<FileTransferScope>, ToolResult> build_file_transfer_scope(std::string_view tool, Json& args,
                                                                                const RecordingDirSource& recording_dir);

// None: the call may run (with `args` as rewritten). Otherwise the refusal.
// The caller's permission mode and capability manifest decide whether a
// scope is needed; consent is asked of `service` (none: refused for want of
// a provider).
Task<std::optional<ToolResult>> authorize_file_transfer_scope(std::string_view tool, Json& args,
                                                              const RecordingDirSource& recording_dir,
                                                              ConsentService* service, const ConsentCaller& caller);

}  // namespace kiv::core
