#include "tools/get_window_state_preview.hpp"

#include <cmath>
#include <cstring>

#include "compositor/shell_helper.hpp"
#include "kiv/core/image/image.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::tools {
namespace {

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;
    auto at = alphabet.find(c);
    if (at == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> decimal_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string_view trim_to_digits(std::string_view text) {
  auto first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_of("0123456789");
  return text.substr(first, last - first + 1);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> preview_frame_size(std::string_view reply) {
  auto quote = reply.rfind('\'');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(quote + 1);
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = rest.find("uint32");
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 6);
  }
  if (pieces.size() != 3) return std::nullopt;
  auto w = decimal_u32(trim_to_digits(pieces[1])), h = decimal_u32(trim_to_digits(pieces[2]));
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return std::pair{*w, *h};
}

bool preview_scale_consistent(std::uint32_t w, std::uint32_t h, std::uint32_t ww, std::uint32_t wh) {
  if (w == 0 || h == 0 || ww == 0 || wh == 0) return false;
  const double wl = (w - 0.5) / ww, wu = (w + 0.5) / ww;
  const double hl = (h - 0.5) / wh, hu = (h + 0.5) / wh;
  return std::max(wl, hl) <= std::min(wu, hu);
}

std::optional<std::vector<std::uint8_t>> strip_png_creation_time(const std::vector<std::uint8_t>& png) {
  static const char kKeyword[] = "Creation Time";  // 13 bytes and its zero
  std::vector<std::uint8_t> d = png;
  std::size_t p = 8;
  for (;;) {
    if (d.size() < p || d.size() - p < 8) return std::nullopt;
    const std::uint64_t n = be32(d, p);
    const std::uint64_t end = p + 12 + n;
    if (end > d.size()) return std::nullopt;
    const bool text = std::memcmp(&d[p + 4], "tEXt", 4) == 0;
    if (text && n >= 14 && std::memcmp(&d[p + 8], kKeyword, 14) == 0) {
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(p), d.begin() + static_cast<std::ptrdiff_t>(end));
      continue;
    }
    if (std::memcmp(&d[p + 4], "IEND", 4) == 0) {
      if (n != 0 || end != d.size()) return std::nullopt;
      return d;
    }
    p = static_cast<std::size_t>(end);
  }
}

ShellPreviewTransport shell_helper_preview_transport() {
  using namespace std::chrono_literals;
  struct State {
    compositor::Clock::time_point deadline = session::action_deadline_after(5s);
    std::optional<compositor::ShellHelperAttestation> helper;
  };
  auto state = std::make_shared<State>();
  ShellPreviewTransport t;
  t.api_version = [state]() -> std::optional<std::uint32_t> {
    state->helper = compositor::attest_shell_helper(state->deadline, true);
    if (!state->helper) return std::nullopt;
    return state->helper->api_version;
  };
  t.window_size = [state](std::uint32_t window,
                          std::uint32_t pid) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (!state->helper) return std::nullopt;
    auto json = compositor::shell_helper_rects(*state->helper, state->deadline);
    if (!json) return std::nullopt;
    auto rects = compositor::parse_window_rects(*json, pid);
    if (!rects) return std::nullopt;
    for (const auto& r : *rects)
      if (r.id == window) return std::pair{r.width, r.height};
    return std::nullopt;
  };
  t.capture_preview = [state](const std::string& window, const std::string& pid,
                              const std::string& max_dimension) -> std::optional<std::string> {
    if (!state->helper) return std::nullopt;
    return compositor::capture_shell_window_preview(*state->helper, window, pid, max_dimension, state->deadline);
  };
  return t;
}

std::optional<ShellPreview> capture_via_shell_preview(std::uint32_t window, std::uint32_t pid,
                                                      std::uint32_t max_dimension,
                                                      const ShellPreviewTransport& t) {
  if (!t.api_version || !t.window_size || !t.capture_preview) return std::nullopt;
  auto version = t.api_version();
  if (!version || *version < 10) return std::nullopt;
  auto before = t.window_size(window, pid);
  if (!before) return std::nullopt;
  auto reply = t.capture_preview(std::to_string(window), std::to_string(pid), std::to_string(max_dimension));
  if (!reply) return std::nullopt;
  auto open = reply->find('\'');
  auto close = reply->rfind('\'');
  if (open == std::string::npos || close == open) return std::nullopt;
  auto png = base64_decode(std::string_view(*reply).substr(open + 1, close - open - 1));
  static const std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (!png || png->size() < 16 || std::memcmp(png->data(), kSignature, 8) != 0) return std::nullopt;
  auto stripped = strip_png_creation_time(*png);
  if (!stripped) return std::nullopt;
  auto frame = preview_frame_size(*reply);
  if (!frame || !preview_scale_consistent(frame->first, frame->second, before->first, before->second))
    return std::nullopt;
  auto after = t.window_size(window, pid);
  if (!after || *after != *before) return std::nullopt;
  auto size = core::image::png_dimensions(*stripped);
  if (!size) return std::nullopt;
  ShellPreview out{std::move(*stripped), before->first, before->second};
  if (size->first > before->first || size->second > before->second) {
    auto pixels = core::image::decode_png(out.png, 536870912);
    if (!pixels) return std::nullopt;
    auto resized = core::image::encode_rgba_to_png(core::image::resize_lanczos3(*pixels, before->first, before->second));
    if (!resized) return std::nullopt;
    out.png = std::move(*resized);
  }
  return out;
}

}  // namespace kiv::platform::tools
