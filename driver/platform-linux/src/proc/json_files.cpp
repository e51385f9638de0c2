#include "proc/json_files.hpp"

#include <system_error>

namespace kiv::platform::proc {

std::optional<std::filesystem::path> next_json_entry(std::filesystem::directory_iterator& listing) {
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    std::filesystem::path path = listing->path();
    std::error_code ec;
    listing.increment(ec);
    if (ec) listing = end;
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") continue;
    if (name.substr(dot + 1) == "json") return path;
  }
  return std::nullopt;
}

}  // namespace kiv::platform::proc
