// The native calling surface's shared pieces: 32-bit status codes, the byte
// buffer that carries texts across it, the rules every entry follows, and
// the SDK-side readers that turn an entry's status and message into success
// or an SdkError.
//
// Entries take plain pointers and lengths and never let a fault escape: a
// C++ exception inside an entry becomes status 7 with a fixed message.
// Buffers handed out belong to the receiver, which releases them with
// abi_buffer_free (the driver's own allocator).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

using AbiStatus = std::int32_t;
inline constexpr AbiStatus kAbiOk = 0;
inline constexpr AbiStatus kAbiInvalidArgument = 1;
inline constexpr AbiStatus kAbiNullPointer = 2;
inline constexpr AbiStatus kAbiExecutorUnavailable = 3;
inline constexpr AbiStatus kAbiShutDown = 4;
inline constexpr AbiStatus kAbiCancelled = 5;
inline constexpr AbiStatus kAbiFailed = 6;
inline constexpr AbiStatus kAbiPanicked = 7;

// Three 64-bit words; all zero is the empty buffer.
struct AbiBuffer {
  std::uint8_t* data = nullptr;
  std::uint64_t len = 0;
  std::uint64_t cap = 0;
};
static_assert(sizeof(AbiBuffer) == 24);

inline constexpr std::string_view kAbiPanicMessage = "the native Kiv Driver core panicked; no panic crossed the C ABI";
inline constexpr std::string_view kAbiNullData = "non-empty input used a null data pointer";

// A buffer holding a copy of the text (the empty buffer for an empty text).
AbiBuffer abi_buffer_from(std::string_view text);
// Frees the allocation (when there is one) and empties the buffer.
void abi_buffer_free(AbiBuffer& buffer);
// Writes a failure message: into the caller's buffer when one was given,
// else nowhere.
void abi_write_error(AbiBuffer* out_error, std::string_view message);

// The buffer's bytes as text, invalid UTF-8 replaced by U+FFFD; the
// allocation is freed and the buffer emptied.
std::string take_abi_error_text(AbiBuffer& buffer);

// Success (none) or the SdkError of an entry's status: 1 and 2 a
// configuration error with the text, 4 shut down, one bit from 8 up runtime
// exists, several bits an invalid response "{context}: {text}". The buffer
// is taken (and freed) in every case.
std::optional<SdkError> abi_status_error(AbiStatus status, AbiBuffer& buffer, std::string_view context);
// The same table for a completion callback's status (never 0) and message.
SdkError completion_status_error(AbiStatus status, std::string message, std::string_view context);

// Text helpers of the surface.
std::string utf8_lossy(std::string_view bytes);
// None for valid UTF-8, else the decoder's description ("invalid utf-8
// sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
// index 5").
std::optional<std::string> utf8_error(std::string_view bytes);

// Reads an entry's (pointer, length) input: empty for a length of 0 whatever
// the pointer; none for a null pointer with a length above 0.
std::optional<std::string_view> abi_input(const std::uint8_t* data, std::uint64_t len);

// Runs an entry's body under the fault guard: an exception becomes status 7
// with kAbiPanicMessage written to `out_error`.
template <class Body>
AbiStatus abi_guard(AbiBuffer* out_error, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      abi_write_error(out_error, kAbiPanicMessage);
    } catch (...) {
    }
    return kAbiPanicked;
  }
}

}  // namespace kiv::sdk
