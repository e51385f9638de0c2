// Random identifiers: version 4 UUIDs from the system's cryptographic
// generator (consent nonces and lease ids must not be guessable).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kiv::core::authz_detail {

using Uuid = std::array<std::uint8_t, 16>;

Uuid random_uuid_v4();
// 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuid_text(const Uuid& id);

}  // namespace kiv::core::authz_detail
