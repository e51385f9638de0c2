#include "tools/desktop_entries.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "kiv/core/pipeline/tool_utilities.hpp"
#include "proc/text.hpp"

namespace kiv::platform::tools {
namespace {

std::optional<std::string> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !proc::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> application_dirs() {
  std::vector<std::string> dirs;
  if (auto data_home = usable_env("XDG_DATA_HOME")) dirs.push_back(*data_home + "/applications");
  else if (auto home = usable_env("HOME")) dirs.push_back(*home + "/.local/share/applications");
  std::string list = usable_env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(':', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) dirs.push_back(list.substr(pos, end - pos) + "/applications");
    pos = end + 1;
  }
  return dirs;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (is_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// The lines of the [Desktop Entry] group, comments left out.
std::string collect_entry_lines(const std::string& text) {
  std::string out;
  bool collecting = false;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = proc::trim(raw);
    if (line.empty()) continue;
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      collecting = line == "[Desktop Entry]";
      continue;
    }
    if (collecting && line.front() != '#') out += line + "\n";
  }
  return out;
}

// The general string escapes of a desktop entry value (\s \n \t \r \\).
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += n; break;
    }
  }
  return out;
}

std::string last_component(const std::string& word) {
  auto slash = word.find_last_of('/');
  std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return word;
  return base;
}

std::optional<InstalledApp> read_entry(const std::string& path, const std::string& bundle_id) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!proc::valid_utf8(text)) return std::nullopt;
  std::string lines = collect_entry_lines(text);
  if (lines.empty()) return std::nullopt;
  for (const char* key : {"NoDisplay", "Hidden"})
    if (auto v = desktop_entry_value(lines, key); v && proc::ascii_lower(*v) == "true") return std::nullopt;
  if (auto type = desktop_entry_value(lines, "Type"); type && !type->empty() && *type != "Application")
    return std::nullopt;
  auto name = desktop_entry_value(lines, "Name");
  if (!name) return std::nullopt;
  auto exec = desktop_entry_value(lines, "Exec");
  if (!exec) return std::nullopt;
  auto argv = parse_exec_command(unescape_value(*exec));
  if (!argv || argv->empty()) return std::nullopt;
  InstalledApp app;
  app.name = *name;
  app.bundle_id = bundle_id;
  app.launch_path = exec_command_text(*argv);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
    app.last_used = core::format_unix_seconds(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  if (auto wm = desktop_entry_value(lines, "StartupWMClass"); wm && !wm->empty()) app.startup_wm_class = *wm;
  return app;
}

bool is_field_code(char c) { return std::string_view("fFuUdDnNickvm").find(c) != std::string_view::npos; }

}  // namespace

std::optional<std::string> desktop_entry_value(std::string_view lines, std::string_view key) {
  std::string locale;
  if (const char* lang = std::getenv("LANG"); lang != nullptr && proc::valid_utf8(lang)) {
    locale = lang;
    locale = locale.substr(0, locale.find_first_of(".@"));
  }
  std::string language = locale.substr(0, locale.find('_'));
  std::vector<std::string> prefixes;
  if (!locale.empty()) prefixes.push_back(std::string(key) + "[" + locale + "]=");
  if (!language.empty()) prefixes.push_back(std::string(key) + "[" + language + "]=");
  prefixes.push_back(std::string(key) + "=");
  for (const auto& prefix : prefixes) {
    std::size_t pos = 0;
    while (pos < lines.size()) {
      std::size_t end = lines.find('\n', pos);
      if (end == std::string_view::npos) end = lines.size();
      std::string_view line = lines.substr(pos, end - pos);
      if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
      pos = end + 1;
    }
  }
  return std::nullopt;
}

Expected<std::vector<std::string>, std::string> parse_exec_command(std::string_view command) {
  std::vector<std::string> argv;
  std::string cur;
  bool in_word = false, quoted_word = false;
  auto finish = [&] {
    if (!in_word) return;
    // An unquoted argument that is a field code alone stands for files or
    // URLs the launcher would pass; there are none here.
    if (!(quoted_word == false && cur.size() == 2 && cur[0] == '%' && is_field_code(cur[1]))) {
      std::string out;
      for (std::size_t i = 0; i < cur.size(); ++i) {
        if (cur[i] != '%' || i + 1 >= cur.size()) {
          out += cur[i];
          continue;
        }
        if (cur[i + 1] == '%') out += '%';
        ++i;  // any other field code inside an argument is removed
      }
      argv.push_back(std::move(out));
    }
    cur.clear();
    in_word = quoted_word = false;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '"') {
      in_word = quoted_word = true;
      bool closed = false;
      for (++i; i < command.size(); ++i) {
        char q = command[i];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q == '\\' && i + 1 < command.size() && std::string_view("\"`$\\").find(command[i + 1]) != std::string_view::npos)
          q = command[++i];
        // A literal "%" inside quotes is written "%%" as everywhere else.
        cur += q;
      }
      if (!closed) return unexpected(std::string("unterminated quote in the command"));
    } else if (is_space(c)) {
      finish();
    } else {
      in_word = true;
      cur += c;
    }
  }
  finish();
  return argv;
}

std::string exec_command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    std::string escaped;
    bool needs_quotes = arg.empty();
    for (char c : arg) {
      if (c == '%') {
        escaped += "%%";
        continue;
      }
      if (std::string_view("\"`$\\").find(c) != std::string_view::npos) {
        escaped += '\\';
        needs_quotes = true;
      }
      if (is_space(c) || std::string_view("'><~|&;*?#()").find(c) != std::string_view::npos) needs_quotes = true;
      escaped += c;
    }
    out += needs_quotes ? "\"" + escaped + "\"" : escaped;
  }
  return out;
}

std::vector<InstalledApp> read_installed_apps() {
  std::map<std::string, InstalledApp> by_id;
  for (const auto& dir : application_dirs()) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      auto dot = name.find_last_of('.');
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "desktop") continue;
      if (!proc::valid_utf8(name)) continue;
      std::string id = name.substr(0, name.size() - 8);
      std::replace(id.begin(), id.end(), '/', '-');
      if (id.empty() || by_id.count(id)) continue;
      if (auto app = read_entry(dir + "/" + name, id)) by_id.emplace(id, std::move(*app));
    }
    ::closedir(d);
  }
  std::vector<InstalledApp> apps;
  for (auto& [id, app] : by_id) apps.push_back(std::move(app));
  // Sorted by lower-cased name (ASCII lower-casing stands in for Unicode's
  // here; names differing only in non-ASCII case fall next to each other).
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return proc::ascii_lower(a.name) < proc::ascii_lower(b.name);
  });
  return apps;
}

std::string exec_basename(std::string_view command) {
  auto words = split_words(command);
  for (const auto& w : words) {
    if (w == "env") continue;
    if (w.find('=') != std::string::npos && w[0] != '/' && w[0] != '-') continue;
    std::string word = w;
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.erase(0, 1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.pop_back();
    return proc::ascii_lower(last_component(word));
  }
  return {};
}

std::optional<InstalledApp> match_installed_app(std::string_view target, const std::vector<InstalledApp>& apps) {
  const std::string query = proc::ascii_lower(target);
  for (const auto& app : apps)
    if (proc::ascii_lower(app.name) == query || proc::ascii_lower(app.bundle_id) == query ||
        exec_basename(app.launch_path) == query)
      return app;
  const InstalledApp* only = nullptr;
  for (const auto& app : apps) {
    if (proc::ascii_lower(app.name).find(query) == std::string::npos) continue;
    if (only != nullptr) return std::nullopt;
    only = &app;
  }
  if (only != nullptr) return *only;
  return std::nullopt;
}

}  // namespace kiv::platform::tools
