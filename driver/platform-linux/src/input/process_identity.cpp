#include "input/process_identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/sha.h>

#include "proc/text.hpp"

namespace kiv::platform::input {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<std::string> read_file(const std::string& path, int* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Field 22 of a stat text: counted after the ")" that ends the command name.
std::optional<std::uint64_t> stat_start_time(const std::string& text) {
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !proc::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string base64url(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::strchr(kAlphabet, c);
    if (c == '\0' || p == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // not canonical
  return out;
}

Result<std::uint64_t> pid_start_time(std::uint32_t pid, bool* not_found) {
  int error = 0;
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat", &error);
  if (!text) {
    if (not_found) *not_found = error == ENOENT;
    return fail(std::string(std::strerror(error)));
  }
  auto start = stat_start_time(*text);
  if (!start) return fail(std::string("invalid proc stat"));
  return *start;
}

Result<ProcessIdentity> process_identity() {
  auto pid = static_cast<std::uint32_t>(::getpid());
  int error = 0;
  auto self = read_file("/proc/self/stat", &error);
  if (!self) return fail(std::string(std::strerror(error)));
  std::string first = self->substr(0, self->find_first_of(" \t\n"));
  if (!first.empty() && first[0] == '+') first.erase(0, 1);
  if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos || first != std::to_string(pid)) {
    return fail(std::string("procfs exposes another PID namespace"));
  }
  auto start = stat_start_time(*self);
  if (!start) return fail(std::string("invalid proc stat"));
  auto again = pid_start_time(pid);
  if (!again) return fail(again.error());
  if (*again != *start) return fail(std::string("procfs does not identify this PID namespace"));
  auto boot = read_file("/proc/sys/kernel/random/boot_id", &error);
  if (!boot) return fail(std::string(std::strerror(error)));
  char ns[256];
  ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
  if (n < 0) return fail(std::string(std::strerror(errno)));
  std::string scope = proc::trim(*boot);
  scope += '\0';
  scope.append(ns, static_cast<std::size_t>(n));
  scope += '\0';
  auto uid = static_cast<std::uint32_t>(::geteuid());
  for (int shift : {24, 16, 8, 0}) scope += static_cast<char>((uid >> shift) & 0xff);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(scope.data()), scope.size(), digest);
  ProcessIdentity id;
  std::memcpy(id.scope_digest.data(), digest, 16);
  id.start_time = *start;
  id.pid = pid;
  return id;
}

bool desktop_names_kde(const char* variable) {
  auto v = env_text(variable);
  if (!v) return false;
  std::size_t start = 0;
  while (start <= v->size()) {
    std::size_t end = v->find_first_of(",:;", start);
    if (end == std::string::npos) end = v->size();
    std::string piece = proc::ascii_lower(proc::trim(v->substr(start, end - start)));
    if (piece == "plasma" || piece == "kde") return true;
    start = end + 1;
  }
  return false;
}

bool is_kde_plasma_x11_session() {
  bool explicit_x11 = false;
  if (auto type = env_text("XDG_SESSION_TYPE")) {
    auto lower = proc::ascii_lower(*type);
    if (lower == "wayland") return false;
    explicit_x11 = lower == "x11";
  }
  if (!explicit_x11) {
    if (auto wd = env_text("WAYLAND_DISPLAY"); wd && !proc::trim(*wd).empty()) return false;
  }
  bool kde = desktop_names_kde("XDG_CURRENT_DESKTOP") || desktop_names_kde("XDG_SESSION_DESKTOP") ||
             desktop_names_kde("DESKTOP_SESSION");
  if (!kde) {
    if (auto full = env_text("KDE_FULL_SESSION")) {
      auto f = proc::ascii_lower(proc::trim(*full));
      kde = f == "true" || f == "yes" || f == "1";
    }
  }
  if (!kde) return false;
  if (explicit_x11) return true;
  auto display = env_text("DISPLAY");
  return display && !proc::trim(*display).empty();
}

}  // namespace kiv::platform::input
