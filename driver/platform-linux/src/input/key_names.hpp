// Key names as the tools accept them, and the three vocabularies they map to:
// X keysyms (XTest and the virtual master keyboard), X keysym names (wtype
// and the compositor keyboards) and Linux input-event key codes (uinput and
// the Wayland virtual keyboard with its own keymap). One table per
// vocabulary, all here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/error.hpp"

namespace kiv::platform::input {

// Full Unicode lower-casing of UTF-8 text (one code point at a time);
// invalid bytes are kept as they are.
std::string unicode_lower(std::string_view text);

// The keysym of a key name: any single character (after lower-casing) is its
// byte value, the named keys come from a fixed table. Fails with
// "Unknown key: {}" (the name as given).
Result<std::uint32_t> parse_key_name(std::string_view name);

// The X keysym name handed to wtype and the compositor keyboards; a name
// outside the table is passed on unchanged, in the caller's case.
std::string x_keysym_name(std::string_view name);

// The Linux input-event key code of a key name, none when unknown.
std::optional<std::uint32_t> linux_keycode_for_name(std::string_view name);

// The X keysym of one Unicode code point: Latin-1 maps to itself, others to
// 0x01000000 + code point; none for control characters other than tab,
// newline and carriage return (which map to Tab and Return).
std::optional<std::uint32_t> keysym_for_code_point(char32_t cp);

// Upper-case hexadecimal without leading zeros, as messages write keysyms.
std::string keysym_hex(std::uint32_t keysym);

}  // namespace kiv::platform::input
