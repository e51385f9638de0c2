#include "kiv/sdk/abi.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kiv::sdk {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when invalid; `incomplete`
// says the bytes ended inside an otherwise valid sequence. `bad_len` is the
// length of the maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& incomplete, std::size_t& bad_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  incomplete = false;
  bad_len = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      bad_len = k;
      return 0;
    }
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool incomplete = false;
    std::size_t bad = 1;
    std::size_t n = utf8_sequence(s, i, incomplete, bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    bool incomplete = false;
    std::size_t bad = 1;
    std::size_t n = utf8_sequence(s, i, incomplete, bad);
    if (n == 0) {
      if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    }
    i += n;
  }
  return std::nullopt;
}

AbiBuffer abi_buffer_from(std::string_view text) {
  AbiBuffer b;
  if (text.empty()) return b;
  auto* p = static_cast<std::uint8_t*>(std::malloc(text.size()));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, text.data(), text.size());
  b.data = p;
  b.len = text.size();
  b.cap = text.size();
  return b;
}

void abi_buffer_free(AbiBuffer& buffer) {
  if (buffer.data != nullptr) std::free(buffer.data);
  buffer = AbiBuffer{};
}

void abi_write_error(AbiBuffer* out_error, std::string_view message) {
  if (out_error == nullptr) return;
  abi_buffer_free(*out_error);
  *out_error = abi_buffer_from(message);
}

std::string take_abi_error_text(AbiBuffer& buffer) {
  std::string text;
  if (buffer.data != nullptr && buffer.len != 0)
    text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(buffer.data), buffer.len));
  abi_buffer_free(buffer);
  return text;
}

namespace {

bool single_bit(AbiStatus s) {
  auto u = static_cast<std::uint32_t>(s);
  return u != 0 && (u & (u - 1)) == 0;
}

SdkError status_to_error(AbiStatus status, std::string text, std::string_view context) {
  if (status == kAbiInvalidArgument || status == kAbiNullPointer) return SdkError::configuration(std::move(text));
  if (status == kAbiShutDown) return SdkError::shut_down();
  if (single_bit(status)) return SdkError::runtime_exists();
  return SdkError::invalid_response(std::string(context) + ": " + text);
}

}  // namespace

std::optional<SdkError> abi_status_error(AbiStatus status, AbiBuffer& buffer, std::string_view context) {
  std::string text = take_abi_error_text(buffer);
  if (status == kAbiOk) return std::nullopt;
  return status_to_error(status, std::move(text), context);
}

SdkError completion_status_error(AbiStatus status, std::string message, std::string_view context) {
  return status_to_error(status, std::move(message), context);
}

std::optional<std::string_view> abi_input(const std::uint8_t* data, std::uint64_t len) {
  if (len == 0) return std::string_view();
  if (data == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

}  // namespace kiv::sdk
