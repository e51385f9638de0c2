#include "input/key_names.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdio>
#include <utility>

namespace kiv::platform::input {

namespace {

// Decodes one code point at `i`; none (and one byte consumed) on invalid input.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <class V>
struct Entry {
  std::string_view name;
  V value;
};

constexpr Entry<std::uint32_t> kKeysyms[] = {
    {"up", 0xFF52},        {"down", 0xFF54},      {"left", 0xFF51},       {"right", 0xFF53},
    {"home", 0xFF50},      {"end", 0xFF57},       {"pgup", 0xFF55},       {"pageup", 0xFF55},
    {"page_up", 0xFF55},   {"pgdn", 0xFF56},      {"pagedown", 0xFF56},   {"page_down", 0xFF56},
    {"enter", 0xFF0D},     {"return", 0xFF0D},    {"esc", 0xFF1B},        {"escape", 0xFF1B},
    {"tab", 0xFF09},       {"del", 0xFFFF},       {"delete", 0xFFFF},     {"ins", 0xFF63},
    {"insert", 0xFF63},    {"backspace", 0xFF08}, {"space", 0x20},        {"ctrl", 0xFFE3},
    {"control", 0xFFE3},   {"alt", 0xFFE9},       {"shift", 0xFFE1},      {"meta", 0xFFEB},
    {"super", 0xFFEB},     {"win", 0xFFEB},       {"cmd", 0xFFEB},        {"capslock", 0xFFE5},
    {"numlock", 0xFF7F},   {"plus", 0x2B},        {"minus", 0x2D},        {"dash", 0x2D},
    {"star", 0x2A},        {"asterisk", 0x2A},    {"equal", 0x3D},        {"equals", 0x3D},
    {"slash", 0x2F},       {"backslash", 0x5C},   {"comma", 0x2C},        {"dot", 0x2E},
    {"period", 0x2E},      {"colon", 0x3A},       {"semicolon", 0x3B},    {"underscore", 0x5F},
    {"parenleft", 0x28},   {"parenright", 0x29},  {"f10", 0xFFC7},        {"f11", 0xFFC8},
    {"f12", 0xFFC9},       {"f1", 0xFFBE},        {"f2", 0xFFBF},         {"f3", 0xFFC0},
};

constexpr Entry<std::string_view> kKeysymNames[] = {
    {"up", "Up"},           {"down", "Down"},           {"left", "Left"},          {"right", "Right"},
    {"home", "Home"},       {"end", "End"},             {"pageup", "Prior"},       {"page_up", "Prior"},
    {"pagedown", "Next"},   {"page_down", "Next"},      {"enter", "Return"},       {"return", "Return"},
    {"esc", "Escape"},      {"escape", "Escape"},       {"tab", "Tab"},            {"del", "Delete"},
    {"delete", "Delete"},   {"backspace", "BackSpace"}, {"space", "space"},        {"ctrl", "Control_L"},
    {"control", "Control_L"}, {"alt", "Alt_L"},         {"shift", "Shift_L"},      {"meta", "Super_L"},
};

constexpr Entry<std::uint32_t> kLinuxCodes[] = {
    {"f10", 68},         {"f11", 87},          {"f12", 88},          {"esc", 1},           {"escape", 1},
    {"-", 12},           {"dash", 12},         {"minus", 12},        {"=", 13},            {"equal", 13},
    {"equals", 13},      {"backspace", 14},    {"tab", 15},          {"[", 26},            {"bracketleft", 26},
    {"]", 27},           {"bracketright", 27}, {"enter", 28},        {"return", 28},       {"ctrl", 29},
    {"control", 29},     {";", 39},            {"semicolon", 39},    {"'", 40},            {"apostrophe", 40},
    {"quoteright", 40},  {"`", 41},            {"grave", 41},        {"quoteleft", 41},    {"shift", 42},
    {"\\", 43},          {"backslash", 43},    {",", 51},            {"comma", 51},        {".", 52},
    {"dot", 52},         {"period", 52},       {"/", 53},            {"slash", 53},        {"alt", 56},
    {"space", 57},       {"home", 102},        {"up", 103},          {"pageup", 104},      {"page_up", 104},
    {"left", 105},       {"right", 106},       {"end", 107},         {"down", 108},        {"pagedown", 109},
    {"page_down", 109},  {"del", 111},         {"delete", 111},      {"meta", 125},        {"super", 125},
    {"cmd", 125},        {"command", 125},     {"win", 125},         {"windows", 125},
};

// Linux codes of the letters a..z (QWERTY rows).
constexpr std::array<std::uint8_t, 26> kLetterCodes{30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = decode_utf8(text, i);
    if (!cp) {
      out += text[start];
      continue;
    }
    char32_t lower = *cp;
    if (lower < 0x80) {
      if (lower >= 'A' && lower <= 'Z') lower += 32;
    } else if (utf8_locale() != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(lower), utf8_locale()));
    }
    encode_utf8(lower, out);
  }
  return out;
}

Result<std::uint32_t> parse_key_name(std::string_view name) {
  std::string lower = unicode_lower(name);
  if (lower.size() == 1) return static_cast<std::uint32_t>(static_cast<unsigned char>(lower[0]));
  for (const auto& e : kKeysyms) {
    if (e.name == lower) return e.value;
  }
  // f4..f9 (f1..f3 and f10..f12 are in the table).
  if (lower.size() == 2 && lower[0] == 'f' && lower[1] >= '4' && lower[1] <= '9') {
    return 0xFFBEu + static_cast<std::uint32_t>(lower[1] - '1');
  }
  return fail("Unknown key: " + std::string(name));
}

std::string x_keysym_name(std::string_view name) {
  std::string lower = unicode_lower(name);
  for (const auto& e : kKeysymNames) {
    if (e.name == lower) return std::string(e.value);
  }
  for (std::string_view super : {"super", "cmd", "win", "command", "windows"}) {
    if (super == lower) return "Super_L";
  }
  return std::string(name);
}

std::optional<std::uint32_t> linux_keycode_for_name(std::string_view name) {
  std::string lower = unicode_lower(name);
  if (lower.size() == 1) {
    char c = lower[0];
    if (c >= 'a' && c <= 'z') return kLetterCodes[static_cast<std::size_t>(c - 'a')];
    if (c >= '1' && c <= '9') return static_cast<std::uint32_t>(c - '1' + 2);
    if (c == '0') return 11u;
  }
  if (lower.size() == 2 && lower[0] == 'f' && lower[1] >= '1' && lower[1] <= '9') {
    return static_cast<std::uint32_t>(59 + (lower[1] - '1'));
  }
  for (const auto& e : kLinuxCodes) {
    if (e.name == lower) return e.value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> keysym_for_code_point(char32_t cp) {
  if (cp == '\t') return 0xFF09u;
  if (cp == '\n' || cp == '\r') return 0xFF0Du;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp > 0x10FFFF) return std::nullopt;
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);
  return 0x01000000u + static_cast<std::uint32_t>(cp);
}

std::string keysym_hex(std::uint32_t keysym) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", keysym);
  return buf;
}

}  // namespace kiv::platform::input
