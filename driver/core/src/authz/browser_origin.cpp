#include "kiv/core/authz/browser_origin.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <idn2.h>

#include "text.hpp"

namespace kiv::core {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 host in the browser's number forms: decimal, 0x hex,
// leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = radix == 16 ? hex_value(c) : is_digit(c) ? c - '0' : -1;
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already out of range
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!parts.empty() && parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Hex pieces, the longest run of two or more zero pieces written "::".
std::string serialize_ipv6(const boost::urls::ipv6_address::bytes_type& b) {
  std::uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char* digits = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    std::uint16_t v = pieces[i];
    do {
      piece.insert(piece.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += "]";
  return out;
}

// The host of a special URL in canonical form, or none when it is invalid.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto inner = input.substr(1, input.size() - 2);
    auto parsed = boost::urls::parse_ipv6_address(boost::urls::string_view(inner.data(), inner.size()));
    if (!parsed) return std::nullopt;
    return serialize_ipv6(parsed->to_bytes());
  }
  std::string domain = percent_decode(input);
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = text::ascii_lower(domain);
  std::string ascii_domain;
  if (!ascii || lowered.find("xn--") != std::string::npos) {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
      // The transitional mapping accepts some labels that the strict one
      // refuses (deviation characters); browsers accept them as well.
      rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    }
    if (rc != IDN2_OK || out == nullptr) return std::nullopt;
    ascii_domain = text::ascii_lower(out);
    std::free(out);
  } else {
    ascii_domain = lowered;
  }
  if (ascii_domain.empty()) return std::nullopt;
  for (char c : ascii_domain)
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ascii_domain;
}

std::string quoted(std::string_view sentence_head, std::string_view text, std::string_view tail) {
  std::string s(sentence_head);
  s += text;
  s += tail;
  return s;
}

}  // namespace

Expected<std::string, std::string> canonical_browser_origin(std::string_view given) {
  std::string_view trimmed = text::trim(given);
  if (trimmed == "about:blank") return std::string("about:blank");
  auto invalid = [&] { return unexpected(quoted("invalid browser URL or origin '", given, "'")); };

  // Browsers drop tabs and line breaks anywhere and C0 controls or spaces at
  // either end before parsing.
  std::string input;
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.erase(input.begin());
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();

  std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return invalid();
  for (std::size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return invalid();
  }
  std::string scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool web = scheme == "http" || scheme == "https";
  const bool special_with_host = web || scheme == "ws" || scheme == "wss" || scheme == "ftp";

  if (!special_with_host) {
    // Other schemes parse (file URLs and opaque paths alike) but have no web
    // origin here.
    return unexpected(quoted("browser URL or origin '", given, "' must use http or https"));
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  bool had_userinfo = false;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    had_userinfo = true;
  }
  // The port follows the last colon outside an IPv6 literal.
  std::string_view host_text = authority, port_text;
  bool has_port_colon = false;
  std::size_t bracket_end = authority.find(']');
  std::size_t search_from = bracket_end == std::string_view::npos ? 0 : bracket_end;
  if (auto pc = authority.find(':', search_from); pc != std::string_view::npos &&
                                                  (authority.empty() || authority.front() != '[' ||
                                                   bracket_end != std::string_view::npos)) {
    host_text = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
    has_port_colon = true;
  }
  if (host_text.empty()) {
    (void)had_userinfo;
    return invalid();
  }
  std::optional<std::uint32_t> port;
  if (has_port_colon && !port_text.empty()) {
    std::uint64_t v = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > 65535) return invalid();
    }
    port = static_cast<std::uint32_t>(v);
  }
  auto host = parse_host(host_text);
  if (!host) return invalid();
  if (!web) return unexpected(quoted("browser URL or origin '", given, "' must use http or https"));
  if (host->empty()) return unexpected(quoted("browser URL or origin '", given, "' has no host"));

  const std::uint32_t default_port = scheme == "http" ? 80 : 443;
  std::string origin = scheme + "://" + *host;
  if (port && *port != default_port) origin += ":" + std::to_string(*port);
  return origin;
}

}  // namespace kiv::core
