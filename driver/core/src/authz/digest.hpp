// SHA-256 helpers of the authorization code: incremental hashing and the
// lower-case hexadecimal digests that approvals and manifests are bound to.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::core::authz_detail {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update_u64_be(std::uint64_t value);
  // The digest as 64 lower-case hexadecimal digits; the state is spent.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace kiv::core::authz_detail
