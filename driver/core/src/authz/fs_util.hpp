// File-system and path helpers of the authorization code: lossy UTF-8 text
// of paths, component-wise path relations and the system's error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::authz_detail {

// Bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The components of a path: runs of '/' are one separator and "." components
// are dropped; ".." is kept.
std::vector<std::string_view> path_components(std::string_view path);

// Whether `path` equals `base` or lies beneath it, component by component
// (both absolute).
bool path_at_or_under(std::string_view path, std::string_view base);
// Whether `path`'s parent directory is `dir`.
bool path_parent_is(std::string_view path, std::string_view dir);

// The system's text for an errno value.
std::string errno_text(int err);

// realpath(3) as text; empty with errno set on failure.
std::string canonical_path(const std::string& path, int& err);

}  // namespace kiv::core::authz_detail
