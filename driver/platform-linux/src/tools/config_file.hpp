// The driver configuration file ~/.kiv-driver/config.json as the config
// tools read and write it.
//
// Readers treat a missing, unreadable or unparsable file (or one that is not
// an object) as empty. Every write is one read-modify-write under one lock
// (a process mutex and an advisory lock beside the file), written to a
// temporary file of mode 0600 and renamed over the old one, so concurrent
// writers lose nothing and a reader never sees half a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kiv/contract/json.hpp"

namespace kiv::platform::tools {

// $HOME (else $USERPROFILE) + "/.kiv-driver/config.json"; none without both.
std::optional<std::string> driver_config_file_path();

// The document at `path`; an empty object when it cannot be used.
Json load_config_document(const std::string& path);

// Applies `change` to the current document and stores the result. Nothing
// on success, else the failure text ("$HOME is not set" without a path).
std::optional<std::string> update_config_document(const std::function<void(Json&)>& change);

// Sets (or, with null, removes) `member` inside the object `section` of
// `doc` (created when missing or not an object); an emptied section is
// removed from `doc`.
void set_section_member(Json& doc, const std::string& section, const std::string& member, const Json& value);

// The saved cursor options with their built-in fallbacks.
struct CursorConfig {
  bool float_on = true;
  bool halo_on = true;
  std::string rotate = "heading";
  std::string badges = "minimal";
  AnyJson motion;  // {"style", "timing", "effects"}
};
CursorConfig read_cursor_config(const Json& doc);

// The saved get_window_state budgets (0: not saved).
struct WindowStateBudgets {
  std::uint64_t max_elements = 0;
  std::uint64_t max_depth = 0;
};
WindowStateBudgets read_window_state_budgets(const Json& doc);
// The same, of the file at `path` (none saved when it cannot be used).
WindowStateBudgets load_window_state_budgets(const std::string& path);
// {"max_elements", "max_depth", "save": {...}} of the process-wide budgets.
Json driver_config_json();
void publish_window_state_budgets(const WindowStateBudgets& budgets);

}  // namespace kiv::platform::tools
