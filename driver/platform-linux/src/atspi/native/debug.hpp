// The accessibility layer's debug lines: written to standard error as
// "[kiv-atspi] <message>\n" when KIV_ATSPI_DEBUG is present in the
// environment (any value, the empty one included), read once per process.
// When off, the message is not even built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kiv::platform::atspi {

bool atspi_debug_enabled();

// Writes one debug line (the caller has checked atspi_debug_enabled).
void write_debug_line(const std::string& message);

// atspi_debug([&] { return "text " + value; });
template <class MakeMessage>
void atspi_debug(MakeMessage&& make) {
  if (atspi_debug_enabled()) write_debug_line(std::forward<MakeMessage>(make)());
}

// Tests switch the lines on or off regardless of the environment; nullopt
// goes back to the environment's answer.
void override_atspi_debug_for_tests(std::optional<bool> on);

// Debug forms of optional values: Some(":1.5") / Some(42) / None.
std::string debug_optional(const std::optional<std::string>& v);
std::string debug_optional(const std::optional<std::uint32_t>& v);

}  // namespace kiv::platform::atspi
