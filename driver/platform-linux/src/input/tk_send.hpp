// Text into a Tk application's entry through Tk send: a `wish` child asks the
// interpreter registered as "kiv-tk-target" for its pid (it must be the
// target's), inserts the text at the entry's insertion cursor and reads the
// entry back. A read-only Tk entry takes the insert silently, so the write
// counts only when the entry changed and holds the text. The text travels hex-encoded and is inserted as one list
// element, so it arrives unchanged and can never become Tcl code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "kiv/platform/error.hpp"

namespace kiv::platform::input {

// True when the text was inserted and read back; false when this route does
// not apply (no wish, no such Tk application, another process answers, the
// send timed out); an input_may_have_landed error when the insert went out
// but could not be read back.
Result<bool> tk_send_text(std::uint32_t target_pid, std::string_view text,
                          std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace kiv::platform::input
