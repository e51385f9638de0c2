#include "kiv/core/browser/element_query.hpp"

#include "text.hpp"

namespace kiv::core {

namespace {

std::size_t code_point_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  return 1;
}

// Letters for the final-sigma rule: anything that is not ASCII punctuation,
// digits, white space or an apostrophe-like mark.
bool is_cased_letter(std::string_view cp) {
  if (cp.empty()) return false;
  unsigned char c = static_cast<unsigned char>(cp[0]);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return text::trim(cp).size() == cp.size();
}

}  // namespace

std::string full_lower(std::string_view s) {
  std::vector<std::string_view> cps;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = std::min(code_point_length(static_cast<unsigned char>(s[i])), s.size() - i);
    cps.push_back(s.substr(i, n));
    i += n;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    if (cps[k] == "\xce\xa3") {  // capital sigma
      bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
      bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
      out += after_letter && !before_letter ? "\xcf\x82" : "\xcf\x83";
      continue;
    }
    out += text::unicode_lower(cps[k]);
  }
  return out;
}

std::vector<std::string> query_alternatives(std::string_view query) {
  std::string lowered = full_lower(query);
  std::vector<std::string> out;
  std::string_view rest = lowered;
  for (;;) {
    auto bar = rest.find('|');
    auto piece = text::trim(rest.substr(0, bar));
    if (!piece.empty()) out.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  if (out.empty()) out.push_back(lowered);
  return out;
}

bool any_line_contains_any(const std::vector<std::string>& needles, std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lowered = full_lower(line);
    for (const auto& needle : needles) {
      if (lowered.find(needle) != std::string::npos) return true;
    }
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return false;
}

}  // namespace kiv::core
