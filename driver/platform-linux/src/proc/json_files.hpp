// The JSON files of a directory listing, one at a time.
#pragma once

#include <filesystem>
#include <optional>

namespace kiv::platform::proc {

// The full path of the next entry whose name has the extension "json"
// (case-sensitive; a name such as ".json" has none); unreadable entries are
// skipped; none when the listing is exhausted.
std::optional<std::filesystem::path> next_json_entry(std::filesystem::directory_iterator& listing);

}  // namespace kiv::platform::proc
