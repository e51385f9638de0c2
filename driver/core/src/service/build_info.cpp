#include "kiv/core/service/build_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "text.hpp"

#ifndef KIV_GIT_SHA
#define KIV_GIT_SHA ""
#endif

namespace kiv::core {

std::optional<std::string> file_sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::nullopt;
  }
  std::array<unsigned char, 65536> buffer{};
  bool ok = true;
  for (;;) {
    // An interrupted read is a failed read: the digest is then unavailable.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  return text::hex_lower(digest, len);
}

std::optional<std::string> executable_sha256() {
  static std::once_flag once;
  static std::optional<std::string> digest;
  std::call_once(once, [] { digest = file_sha256("/proc/self/exe"); });
  return digest;
}

BuildInfo build_info() {
  return BuildInfo{std::string(kDriverVersion), KIV_GIT_SHA, executable_sha256().value_or("")};
}

Json build_info_json(const BuildInfo& info) {
  Json out = Json::object();
  out["version"] = info.version;
  out["git_sha"] = info.git_sha;
  out["exe_sha256"] = info.exe_sha256;
  return out;
}

}  // namespace kiv::core
