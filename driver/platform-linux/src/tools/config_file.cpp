#include "tools/config_file.hpp"

#include "proc/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/contract/cursor.hpp"
#include "proc/text.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

std::mutex g_write_mu;
std::atomic<std::uint64_t> g_max_elements{0};
std::atomic<std::uint64_t> g_max_depth{0};

using Fd = proc::UniqueFd;

std::optional<bool> on_off(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (!v.is_string()) return std::nullopt;
  const auto s = v.get<std::string>();
  if (s == "on" || s == "true") return true;
  if (s == "off" || s == "false") return false;
  return std::nullopt;
}

std::optional<std::string> rotate_word(const Json& v) {
  if (v.is_boolean()) return std::string(v.get<bool>() ? "heading" : "off");
  if (!v.is_string()) return std::nullopt;
  auto s = proc::ascii_lower(proc::trim(v.get<std::string>()));
  if (s == "on") return std::string("heading");
  if (s == "off" || s == "lean" || s == "heading") return s;
  return std::nullopt;
}

std::optional<std::uint64_t> budget_value(const Json& v, std::uint64_t max) {
  auto value = non_negative_integer(v);
  if (!value) return std::nullopt;
  auto n = *value;
  if (n < 1 || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> driver_config_file_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return std::string(home) + (std::string(home).empty() ? "" : "/") + ".kiv-driver/config.json";
}

Json load_config_document(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = parse_json(buf.str());
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::optional<std::string> update_config_document(const std::function<void(Json&)>& change) {
  auto path = driver_config_file_path();
  if (!path) return std::string("$HOME is not set");
  std::lock_guard lock(g_write_mu);
  std::filesystem::path file(*path);
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec.message();
  // Other driver processes of the same user take the same lock.
  Fd lock_fd(::open((*path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock_fd.get() < 0) return std::string(std::strerror(errno));
  while (::flock(lock_fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::string(std::strerror(errno));

  Json doc = load_config_document(*path);
  change(doc);
  const std::string text = to_text(doc, 2);
  std::string tmp = *path + ".tmp.XXXXXX";
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) return std::string(std::strerror(errno));
  bool ok = ::fchmod(out.get(), 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(out.get()) == 0;
  if (!ok || ::rename(tmp.c_str(), path->c_str()) != 0) {
    std::string error = std::strerror(errno != 0 ? errno : EIO);
    ::unlink(tmp.c_str());
    return error;
  }
  return std::nullopt;
}

void set_section_member(Json& doc, const std::string& section, const std::string& member, const Json& value) {
  auto it = doc.find(section);
  if (it == doc.end() || !it->is_object()) {
    if (value.is_null()) {
      if (it != doc.end()) doc.erase(section);
      return;
    }
    doc[section] = Json::object();
    it = doc.find(section);
  }
  if (value.is_null()) it->erase(member);
  else (*it)[member] = value;
  if (it->empty()) doc.erase(section);
}

CursorConfig read_cursor_config(const Json& doc) {
  CursorConfig c;
  Json motion_out = Json::object();
  const Json* cursor = nullptr;
  if (auto it = doc.find("cursor"); it != doc.end() && it->is_object()) cursor = &*it;
  std::optional<std::string> style, timing;
  Json effects = Json::object();
  if (cursor) {
    if (auto v = cursor->find("float"); v != cursor->end()) c.float_on = on_off(*v).value_or(true);
    if (auto v = cursor->find("halo"); v != cursor->end()) c.halo_on = on_off(*v).value_or(true);
    if (auto v = cursor->find("rotate"); v != cursor->end()) c.rotate = rotate_word(*v).value_or("heading");
    if (auto v = cursor->find("badges"); v != cursor->end() && v->is_string()) {
      auto b = proc::ascii_lower(proc::trim(v->get<std::string>()));
      if (b == "minimal" || b == "verbose" || b == "off") c.badges = b;
    }
    if (auto m = cursor->find("motion"); m != cursor->end() && m->is_object()) {
      if (auto s = m->find("style"); s != m->end() && s->is_string())
        if (auto parsed = contract::parse_cursor_motion_style(s->get<std::string>()))
          style = std::string(contract::kiv_enum_desc(static_cast<contract::CursorMotionStyle*>(nullptr))
                                      .words[static_cast<std::size_t>(*parsed)]);
      if (auto t = m->find("timing"); t != m->end() && t->is_string()) {
        for (const char* name : {"native", "fitts", "fixed", "relaxed", "steady", "calm", "deliberate"})
          if (t->get<std::string>() == name) timing = name;
      }
      if (auto e = m->find("effects"); e != m->end() && e->is_object())
        for (const char* name : {"trail", "glow", "magnet", "ripple", "squish"})
          if (auto v = e->find(name); v != e->end())
            if (auto b = on_off(*v)) effects[name] = *b;
    }
  }
  motion_out["style"] = style.value_or("signature_arc");
  motion_out["timing"] = timing.value_or("steady");
  motion_out["effects"] = std::move(effects);
  c.motion = AnyJson(motion_out);
  return c;
}

WindowStateBudgets read_window_state_budgets(const Json& doc) {
  WindowStateBudgets b;
  auto it = doc.find("get_window_state");
  if (it == doc.end() || !it->is_object()) return b;
  if (auto v = it->find("max_elements"); v != it->end()) b.max_elements = budget_value(*v, 5000).value_or(0);
  if (auto v = it->find("max_depth"); v != it->end()) b.max_depth = budget_value(*v, UINT64_MAX).value_or(0);
  return b;
}

WindowStateBudgets load_window_state_budgets(const std::string& path) {
  return read_window_state_budgets(load_config_document(path));
}

void publish_window_state_budgets(const WindowStateBudgets& budgets) {
  g_max_elements = budgets.max_elements;
  g_max_depth = budgets.max_depth;
}

Json driver_config_json() {
  const std::uint64_t elements = g_max_elements.load();
  const std::uint64_t depth = g_max_depth.load();
  Json j = Json::object();
  j["max_elements"] = elements != 0 ? elements : 250;
  j["max_depth"] = depth != 0 ? Json(depth) : Json(nullptr);
  Json save = Json::object();
  save["max_elements"] = elements != 0 ? Json(elements) : Json(nullptr);
  save["max_depth"] = depth != 0 ? Json(depth) : Json(nullptr);
  j["save"] = std::move(save);
  return j;
}

}  // namespace kiv::platform::tools
