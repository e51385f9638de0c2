// The installed applications: XDG desktop entries of the user's and the
// system's applications folders, read afresh on every call, and the command
// line of an entry's Exec key parsed by the Desktop Entry rules (quoted
// arguments and their escapes, "%%" for "%", field codes dropped) into an
// argument vector that is run without a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"

namespace kiv::platform::tools {

struct InstalledApp {
  std::string name;
  // The desktop-file id: the path below applications/ without ".desktop",
  // "/" replaced by "-".
  std::string bundle_id;
  // The Exec command without its field codes, in Exec syntax, so that
  // parse_exec_command gives back its arguments.
  std::string launch_path;
  // RFC 3339 UTC modification time of the file.
  std::optional<std::string> last_used;
  std::optional<std::string> startup_wm_class;
};

// The catalogue, sorted by lower-cased name, one record per bundle_id (the
// user's folder first, then XDG_DATA_DIRS in order). Blocking.
std::vector<InstalledApp> read_installed_apps();

// The value of `key` among an entry's collected lines (one per "\n"), with
// the locale variants of LANG tried first.
std::optional<std::string> desktop_entry_value(std::string_view lines, std::string_view key);

// The lower-case file name of the program a launcher command runs ("" when
// it names none).
std::string exec_basename(std::string_view command);

// The one record the launch target names, or none.
std::optional<InstalledApp> match_installed_app(std::string_view target, const std::vector<InstalledApp>& apps);

// The arguments of an Exec-style command line: words separated by blanks,
// double-quoted words with \" \` \$ \\ escapes, "%%" as "%", an argument that
// is only a field code (%f, %U, ...) dropped and other field codes removed.
// An unterminated quote is an error.
Expected<std::vector<std::string>, std::string> parse_exec_command(std::string_view command);

// An argument vector written back as an Exec-style command line that
// parse_exec_command reads back unchanged.
std::string exec_command_text(const std::vector<std::string>& argv);

}  // namespace kiv::platform::tools
