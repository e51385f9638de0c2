// The path checks of the browser's file transfers: the approved download
// directory, the file a download left in it, and the files handed to a file
// input.
//
// Uploads: the browser reads an assigned path whenever the page submits,
// long after the call, so it is given a private copy made through a
// descriptor opened without following links, never the person's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kiv::core {

// The canonical directory, or the error text.
std::variant<std::filesystem::path, std::string> check_destination_root(const std::string& text);

// The size of <root>/<guid> when it is a regular file directly inside the
// root, or the refusal text.
std::variant<std::uint64_t, std::string> verify_completed_download(const std::filesystem::path& root,
                                                                   const std::string& guid);
// Removes <root>/<guid> when every check of verify_completed_download holds.
void remove_partial_download(const std::filesystem::path& root, const std::string& guid);

// A driver-owned private folder (mode 0700) holding the copies handed to
// file inputs; removed with everything in it when the last owner drops it.
class UploadStaging {
 public:
  UploadStaging() = default;
  ~UploadStaging();
  UploadStaging(const UploadStaging&) = delete;
  UploadStaging& operator=(const UploadStaging&) = delete;

  // Checks one approved path (absolute, a regular file named directly, not
  // a link) and copies it, by an O_NOFOLLOW descriptor, into a folder of
  // its own under the staging root keeping its file name. Returns the
  // copy's path or the error text.
  std::variant<std::string, std::string> stage(const std::string& path);
  // The checks of stage without the copy: none, or the error text.
  static std::optional<std::string> check(const std::string& path);
  std::optional<std::filesystem::path> root() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> root_;
  std::uint64_t next_ = 0;
};

std::string format_wait_duration(std::chrono::milliseconds d);

}  // namespace kiv::core
