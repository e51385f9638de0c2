// Small text helpers shared by the platform layer.
#pragma once

#include <string>
#include <string_view>

namespace kiv::platform::proc {

bool valid_utf8(std::string_view s);
// Trims Unicode white space (ASCII and the other White_Space characters
// encoded in UTF-8) at both ends.
std::string trim(std::string_view s);
// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view s);
bool is_blank(std::string_view s);
// The bytes as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kiv::platform::proc
