// File-system helpers of the policy loader and the policy digest.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core::gate_detail {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// `dir` and `name` with one separator between them.
std::string join_path(std::string_view dir, std::string_view name);

// The final component of a path (trailing separators ignored); none for a
// path that ends in "." or "..", or has no component.
std::optional<std::string> file_name(std::string_view path);

// The text after the last dot of a file name: none without a dot, when the
// only dot leads the name (".rego"), for "..", and when the extension is not
// valid UTF-8.
std::optional<std::string> name_extension(std::string_view name);
std::optional<std::string> path_extension(std::string_view path);
bool has_rego_extension(std::string_view name);

std::string ascii_lower(std::string_view s);
bool valid_utf8(std::string_view s);

// Reads a whole file, or its first `max_bytes` bytes; the failure's text
// when it cannot.
std::optional<std::string> read_file(const std::string& path, std::string& out,
                                     std::size_t max_bytes = static_cast<std::size_t>(-1));

}  // namespace kiv::core::gate_detail
