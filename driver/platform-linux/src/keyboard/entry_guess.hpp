// The entry guess acted on in the background: the guessed entry is clicked
// through the session's own master pointer (the person's pointer and focus
// stay where they are), the text is typed through the session's master
// keyboard into the window, and the entry is read back over AT-SPI. GTK
// drops synthetic clicks, so no SendEvent click is ever used for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "keyboard/entry_insert.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::keyboard {

struct EntryGuessTyping {
  std::size_t characters = 0;
  std::optional<std::string> readback;  // none: the entry could not be read
  bool confirmed = false;               // the read-back changed and holds the text
};

// Errors: the click's refusal when nothing was sent (the caller's key routes
// may go on); input_may_have_landed or foreground_timeout once the click or
// keys went out (the caller must not type again).
Result<EntryGuessTyping> type_into_entry_guess(const std::string& session_key, std::uint32_t pid,
                                               const EntryGuess& guess, const std::string& text);

}  // namespace kiv::platform::keyboard
