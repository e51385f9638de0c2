// The capability manifest as its author wrote it: plain records read
// strictly from YAML (unlisted keys, repeated keys, missing required keys and
// wrong types refused). Meaning is checked afterwards by the loader
// (capability_manifest.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

struct RawToolSet {
  std::vector<std::string> tools;
  bool operator==(const RawToolSet&) const = default;
};

struct RawApplicationResource {
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  bool launch = false;
  std::optional<std::string> windows;
  std::optional<std::string> terminate;
  bool operator==(const RawApplicationResource&) const = default;
};

// RawExistingProfile and RawDesktopWindow share this shape.
struct RawWindowRef {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  bool operator==(const RawWindowRef&) const = default;
};
using RawExistingProfile = RawWindowRef;
using RawDesktopWindow = RawWindowRef;

struct RawBrowserProfile {
  std::string kind;
  bool operator==(const RawBrowserProfile&) const = default;
};

struct RawBrowserResources {
  std::vector<RawExistingProfile> existing_profiles;
  std::vector<RawBrowserProfile> profiles;
  std::vector<std::string> origins;
  bool operator==(const RawBrowserResources&) const = default;
};

struct RawDesktopResources {
  std::vector<std::int64_t> applications;
  std::vector<RawDesktopWindow> windows;
  bool display = false;
  bool operator==(const RawDesktopResources&) const = default;
};

// One entry of files.read or files.write: a path, or a directory root.
struct RawPathDirectory {
  std::string dir;
  bool recursive = false;
  bool operator==(const RawPathDirectory&) const = default;
};
using RawPathResource = std::variant<std::string, RawPathDirectory>;

struct RawFileResources {
  std::vector<RawPathResource> read;
  std::vector<RawPathResource> write;
  std::vector<std::string> deny;
  bool operator==(const RawFileResources&) const = default;
};

struct RawProcessResources {
  std::vector<std::int64_t> terminate;
  bool operator==(const RawProcessResources&) const = default;
};

struct RawConfigurationChange {
  std::string key;
  AnyJson value;
  bool operator==(const RawConfigurationChange&) const = default;
};

struct RawDriverConfigurationResources {
  std::vector<RawConfigurationChange> changes;
  bool operator==(const RawDriverConfigurationResources&) const = default;
};

struct RawComputerHistoryResources {
  std::vector<std::string> operations;
  bool operator==(const RawComputerHistoryResources&) const = default;
};

struct RawSystemClipboard {
  std::vector<std::string> content_kind;
  bool operator==(const RawSystemClipboard&) const = default;
};

struct RawClipboardResources {
  std::optional<RawSystemClipboard> system_clipboard;
  bool operator==(const RawClipboardResources&) const = default;
};

struct RawResources {
  std::vector<RawApplicationResource> apps;
  RawBrowserResources browser;
  RawDesktopResources desktop;
  RawFileResources files;
  RawProcessResources processes;
  RawDriverConfigurationResources driver_configuration;
  RawComputerHistoryResources computer_history;
  RawClipboardResources clipboard;
  bool operator==(const RawResources&) const = default;
};

struct RawManifest {
  std::uint32_t version = 0;
  std::optional<std::string> mode;
  std::optional<std::string> expires_after;
  std::optional<std::string> idle_timeout;
  RawResources resources;
  RawToolSet allow;
  RawToolSet deny;
  std::optional<RawToolSet> ask;
  bool operator==(const RawManifest&) const = default;
};

// Reads one YAML document into a RawManifest. The error is the reader's
// message: "<path>: <message> at line L column C" (the path is left out at
// the top level; lines and columns count from 1).
Expected<RawManifest, std::string> read_raw_manifest(std::string_view yaml);

}  // namespace kiv::core
