// Random identifiers: version 4 UUIDs from the system's cryptographic
// generator. Consent nonces, lease ids, runtime and transport ids must not be
// guessable, so there is no weaker fallback: without an entropy source the
// process stops.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kiv::core {

using Uuid = std::array<std::uint8_t, 16>;

Uuid random_uuid_v4();
// 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuid_text(const Uuid& id);
std::string random_uuid_text();

}  // namespace kiv::core
