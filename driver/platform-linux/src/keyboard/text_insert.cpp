#include "keyboard/text_insert.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <variant>

#include "atspi/native/bounded.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "atspi/native/read_ahead.hpp"
#include "element/element_value.hpp"
#include "element/member_call.hpp"
#include "proc/text.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::keyboard {

using namespace atspi;

namespace {

constexpr unsigned kEditableState = 7;  // AT-SPI STATE_EDITABLE
constexpr auto kWriteLimit = std::chrono::seconds(3);
constexpr auto kWalkLimit = std::chrono::seconds(6);

using element::bounded_member_call;

Outcome<std::int32_t> caret_offset(const InterfaceProxy& text) {
  InterfaceProxy props{text.bus, text.ref, "org.freedesktop.DBus.Properties"};
  return dbus::variant_value<std::int32_t>(bounded_member_call<sdbus::Variant>(
      props, "Get", std::string("org.a11y.atspi.Text"), std::string("CaretOffset")));
}

std::int32_t count_code_points(const std::string& text) {
  std::int32_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Whether the application behind a bus name is a Qt one, whose InsertText
// counts the length in characters. Unique bus names are never reused, so
// the answer is kept.
bool counts_characters(const AtspiConnection& c, const std::string& bus_name) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(bus_name); it != known.end()) return it->second;
  }
  auto pid = pid_of(c, bus_name);
  if (!pid.ok() || !pid.value()) return false;
  // A Qt application may also map GTK (its platform theme): Qt decides.
  bool qt = false;
  std::ifstream maps("/proc/" + std::to_string(*pid.value()) + "/maps");
  std::string line;
  while (!qt && std::getline(maps, line))
    qt = line.find("libQt5Core") != std::string::npos || line.find("libQt6Core") != std::string::npos;
  std::lock_guard lock(mutex);
  if (bus_name.rfind(':', 0) == 0) known[bus_name] = qt;
  return qt;
}

}  // namespace

namespace {

// The insert at the caret inside one operation.
Result<Done> insert_in_operation(const AtspiConnection& c, const AtspiObjectRef& element, const std::string& text) {
  // The element's role, interfaces and state are asked at once, not one
  // round trip after another. The reads sent ahead are dropped before the
  // insert, so nothing read before it can answer a read after it.
  std::optional<ReadAhead> ahead;
  ahead.emplace(c.bus, 0);
  std::optional<ReadAheadScope> in_force;
  in_force.emplace(&*ahead);
  ahead->element(element);
  auto live = revalidate_cached_element(c, element);
  if (!live) return fail(live.error());
  auto proxies = bounded_get_proxies(live->accessible);
  if (!proxies.ok()) return fail("cached element interfaces unavailable");
  auto states = bounded_get_state(live->accessible);
  in_force.reset();
  ahead.reset();
  if (!proxies.value().interfaces.has(Iface::editable_text))
    return fail("cached element is not editable (no EditableText interface); nothing was written");
  if (states.ok() && !states.value().has(kEditableState))
    return fail("cached element is not editable (read-only); nothing was written");
  auto text_proxy = bounded_text_proxy(proxies.value());
  std::int32_t at = -1;
  if (text_proxy.ok()) {
    if (auto caret = caret_offset(text_proxy.value()); caret.ok()) at = caret.value();
    if (at < 0) {
      auto count = bounded_character_count(text_proxy.value());
      at = count.ok() ? count.value() : 0;
    }
  }
  if (at < 0) at = 0;
  // GTK takes the insert's length in bytes (it hands it to
  // gtk_editable_insert_text), Qt in characters (it resizes the text to
  // it, padding with NULs); the caret moves in characters.
  const std::int32_t length = count_code_points(text);
  const auto insert_length =
      counts_characters(c, element.bus_name) ? length : static_cast<std::int32_t>(text.size());
  auto editable = live->accessible.as("org.a11y.atspi.EditableText");
  auto inserted = bounded_member_call<bool>(editable, "InsertText", at, text, insert_length);
  if (!inserted.ok()) {
    std::string why = inserted.timed_out() ? std::string("the insert was not answered in time")
                                           : inserted.error().message;
    return fail(Error("EditableText insert was sent, but " + why, ErrorKind::input_may_have_landed));
  }
  if (!inserted.value()) return fail("EditableText write was rejected");
  // Typing leaves the caret after the text; so does this write.
  if (text_proxy.ok()) (void)bounded_member_call<bool>(text_proxy.value(), "SetCaretOffset", at + length);
  return Done{};
}

}  // namespace

Result<Done> insert_element_text(const AtspiObjectRef& element, const std::string& text) {
  auto outcome = atspi_block_on([&] {
    return with_operation_deadline(kWriteLimit, [&]() -> Result<Done> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      return insert_in_operation(**c, element, text);
    });
  });
  if (!outcome) return fail(Error("type_into_editable (cached element) timed out", ErrorKind::input_may_have_landed));
  return std::move(*outcome);
}

std::optional<std::string> read_element_text(const AtspiObjectRef& element) {
  auto outcome = atspi_block_on([&] {
    return with_operation_deadline(kWriteLimit, [&]() -> std::optional<std::string> {
      // A text element is read in three calls (interfaces, character count,
      // text): the read-back follows every write, so each round trip counts.
      // The role is asked only when the text is long enough for it to matter
      // (a terminal is read from its end); other elements go the general way.
      auto c = atspi_connection();
      if (!c) return std::nullopt;
      auto accessible = bounded_accessible_proxy(**c, element);
      if (!accessible.ok()) return std::nullopt;
      auto proxies = bounded_get_proxies(accessible.value());
      if (!proxies.ok()) return std::nullopt;
      if (!proxies.value().interfaces.has(Iface::value) && proxies.value().interfaces.has(Iface::text)) {
        auto text = bounded_text_proxy(proxies.value());
        if (!text.ok()) return std::nullopt;
        auto count = bounded_character_count(text.value());
        if (!count.ok()) return std::nullopt;
        std::string role;
        if (count.value() > text_window("", count.value()).second) {
          auto r = bounded_get_role_name(accessible.value());
          if (!r.ok()) return std::nullopt;
          role = r.value();
        }
        auto [start, end] = text_window(role, count.value());
        auto content = bounded_get_text(text.value(), start, end);
        if (!content.ok()) return std::nullopt;
        return content.value();
      }
      auto value = read_value(element);
      if (!value || !*value) return std::nullopt;
      return **value;
    });
  });
  if (!outcome) return std::nullopt;
  return *outcome;
}

Result<std::optional<AtspiObjectRef>> focused_text_element_in_window(std::uint32_t pid, std::uint64_t window) {
  auto outcome = atspi_block_on([&] {
    return with_operation_deadline(kWalkLimit, [&]() -> Result<std::optional<AtspiObjectRef>> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto walked = walk::walk_accessible_tree(**c, {}, window, pid);
      if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
      if (std::holds_alternative<walk::NoApplication>(walked)) return std::optional<AtspiObjectRef>();
      const auto& result = std::get<walk::WalkResult>(walked);
      // Without the window's own frame in the tree, no element is proven to
      // lie in it.
      if (!result.frame_index) return std::optional<AtspiObjectRef>();
      for (const auto& node : result.nodes) {
        if (!node.focused || !node.editable_text || !node.resolved_ref) continue;
        if (node.toplevel_index != *result.frame_index) continue;
        return std::optional<AtspiObjectRef>(node.resolved_ref->first);
      }
      return std::optional<AtspiObjectRef>();
    });
  });
  if (!outcome) return std::optional<AtspiObjectRef>();
  return std::move(*outcome);
}

bool values_match(const std::string& first, const std::string& second) {
  // Unicode white space, as fields pad with (no-break spaces included).
  const std::string a = proc::trim(first), b = proc::trim(second);
  if (a == b) return true;
  auto x = element::parse_number(a);
  auto y = element::parse_number(b);
  if (!x || !y || std::isnan(*x) || std::isnan(*y)) return false;
  return std::fabs(*x - *y) <= std::max(std::fabs(*x), 1.0) * 0.000001;
}

bool readback_confirms(const std::string& text, const std::string& value) {
  if (proc::trim(text).empty()) return false;
  return value.find(text) != std::string::npos || values_match(text, value);
}

}  // namespace kiv::platform::keyboard
