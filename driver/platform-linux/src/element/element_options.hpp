// Picking one option of a list-like element (combo box, list box, menu, tab
// list) by its visible name, through AT-SPI alone: the element's own
// Selection.SelectChild, or the option's activation action. A pick that was
// sent but not confirmed is an option_pick_sent error: the application may
// still carry it out, so callers never try another route after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "atspi/native/bounded.hpp"
#include "atspi/native/deadline.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::element {

using atspi::AtspiObjectRef;

struct OptionEntry {
  AtspiObjectRef address;
  std::string name;  // empty when it cannot be read
  std::int32_t index = 0;  // position among its parent's children
};

struct OptionListing {
  std::vector<OptionEntry> options;  // discovery order, at most kMaxOptions
  bool complete = true;
};
inline constexpr std::size_t kMaxOptions = 200;

// Outcomes of select_option and activate_option.
struct OptionSelected {
  std::string name;
};
struct NoSuchOption {
  std::vector<std::string> names;
};
struct NoOptions {};
struct NotApplicable {};
using SelectOutcome = std::variant<Error, OptionSelected, NoSuchOption, NoOptions, NotApplicable>;

bool is_option_role(const std::string& role);
// The first exact name, else the first whose trimmed, lower-cased form equals
// the trimmed, lower-cased wanted text.
std::optional<std::size_t> match_option(const std::string& wanted, const std::vector<std::string>& names);

// The options below `root`: its children, and the children of its container
// children (menu, list, window, list box, popup menu); never deeper. Runs
// inside an operation.
OptionListing collect_options(const atspi::AtspiConnection& c, const AtspiObjectRef& root);

// The async bodies, run on the calling thread under their own operation
// deadline of `limit` (abandoned 500 ms after it).
SelectOutcome select_option(const AtspiObjectRef& element, const std::string& wanted,
                            atspi::Clock::duration limit = std::chrono::seconds(3));
SelectOutcome activate_option(const AtspiObjectRef& root, const std::string& wanted,
                              atspi::Clock::duration limit = std::chrono::seconds(3));
// Whether any option below `root` is SHOWING now; false when nothing can be
// listed or the limit passes. Errors only for a missing connection.
Result<bool> popup_options_showing(const AtspiObjectRef& root,
                                   atspi::Clock::duration limit = std::chrono::seconds(3));

// "Selection.SelectChild({})" and "the option's action" outcomes, classified
// (exposed for tests): the answer of the pick call.
SelectOutcome classify_pick(const std::string& label, const std::string& name,
                            const atspi::Outcome<bool>& answer);

// "no_such_option: no option {}; options: {}" or "...; it lists no options".
Error no_such_option_error(const std::string& wanted, const std::vector<std::string>& names);

// A text as a quoted, escaped string literal.
std::string quoted(const std::string& text);

}  // namespace kiv::platform::element
