#include "authz/fs_util.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kiv::core::authz_detail {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                                  : (b0 >= 0xF0 && b0 <= 0xF4)  ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
    if (ok && len == 3) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view c = path.substr(start, i - start);
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return out;
}

bool path_at_or_under(std::string_view path, std::string_view base) {
  auto p = path_components(path);
  auto b = path_components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

bool path_parent_is(std::string_view path, std::string_view dir) {
  auto p = path_components(path);
  auto d = path_components(dir);
  if (p.size() != d.size() + 1) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (p[i] != d[i]) return false;
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string canonical_path(const std::string& path, int& err) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) {
    err = errno;
    return {};
  }
  std::string out = r;
  std::free(r);
  err = 0;
  return out;
}

}  // namespace kiv::core::authz_detail
