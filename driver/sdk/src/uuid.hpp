// Random version-4 UUIDs for request ids, transport session ids and the
// like.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kiv::sdk {

std::array<std::uint8_t, 16> random_uuid_bytes();
// 36 characters, lower case, hyphenated.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);
std::string random_uuid_text();

}  // namespace kiv::sdk
