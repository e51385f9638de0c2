// Small text helpers shared by the pipeline: Unicode white-space trimming,
// case folding and number formatting as the driver's messages write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core::text {

// Removes Unicode white space at both ends (UTF-8 input; invalid bytes are
// kept as they are).
std::string_view trim(std::string_view s);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Lower-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals;
// other characters are kept.
std::string unicode_lower(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// Replaces every occurrence of `needle` by nothing; returns whether any was
// removed.
bool remove_all(std::string& s, std::string_view needle);

// Decimal readers over the whole text: optional sign, digits only.
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);
// A floating-point number in the usual decimal forms (also "inf", "nan").
std::optional<double> parse_f64(std::string_view s);

// The shortest text that reads back as the same double: 5 for 5.0, 2.5.
std::string shortest_number(double v);

std::string hex_lower(const unsigned char* data, std::size_t len);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace kiv::core::text
