// The ownership marker of an isolated browser profile the driver created: a
// directory is the driver's own, to launch on or delete, only when its
// marker file equals the expected marker exactly.
#pragma once

#include <optional>
#include <string>

namespace kiv::core {

inline constexpr const char* kProfileMarkerFile = ".kiv-driver-owned-profile.json";
inline constexpr const char* kProfileMarkerSchema = "kiv-driver-browser-profile-v1";

enum class ProfileMode { isolated_new, isolated_named };

struct ProfileMarker {
  std::string schema = kProfileMarkerSchema;
  ProfileMode mode = ProfileMode::isolated_new;
  std::optional<std::string> name;
};

// True only when `dir` is a directory (not a link) whose marker equals
// `expected`. Every problem reads as false.
bool read_profile_marker(const std::string& dir, const ProfileMarker& expected);

// Removes the directory tree at the end of its scope, only when the marker
// proves the driver owns it.
class OwnedProfileDirRemoval {
 public:
  OwnedProfileDirRemoval(std::string dir, ProfileMarker expected)
      : dir_(std::move(dir)), expected_(std::move(expected)) {}
  OwnedProfileDirRemoval(const OwnedProfileDirRemoval&) = delete;
  OwnedProfileDirRemoval& operator=(const OwnedProfileDirRemoval&) = delete;
  ~OwnedProfileDirRemoval();

 private:
  std::string dir_;
  ProfileMarker expected_;
};

}  // namespace kiv::core
