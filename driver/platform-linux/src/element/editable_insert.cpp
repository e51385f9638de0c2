#include "element/editable_insert.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <thread>

#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/member_call.hpp"
#include "input/mpx_actions.hpp"
#include "session/wayland_session.hpp"
#include "x11/connection.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::element {

using namespace atspi;

namespace {

constexpr unsigned kEditableState = 7;  // AT-SPI STATE_EDITABLE
constexpr auto kAddressLimit = std::chrono::seconds(3);
constexpr auto kIndexLimit = std::chrono::seconds(6);
constexpr auto kWalkReserve = std::chrono::milliseconds(500);

bool is_ascii(const std::string& s) {
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

std::int32_t caret_at(const InterfaceProxies& p) {
  auto text = bounded_text_proxy(p);
  if (!text.ok()) return 0;
  InterfaceProxy props{text.value().bus, text.value().ref, "org.freedesktop.DBus.Properties"};
  auto v = bounded_member_call<sdbus::Variant>(props, "Get", std::string("org.a11y.atspi.Text"),
                                               std::string("CaretOffset"));
  if (!v.ok()) return 0;
  try {
    return std::max(0, v.value().get<std::int32_t>());
  } catch (const sdbus::Error&) {
    return 0;
  }
}

// The element's whole text (the first 64 Ki characters), none when unreadable.
std::optional<std::string> text_of(const InterfaceProxies& p) {
  auto text = bounded_text_proxy(p);
  if (!text.ok()) return std::nullopt;
  auto count = bounded_character_count(text.value());
  if (!count.ok()) return std::nullopt;
  auto got = bounded_get_text(text.value(), 0, std::min(count.value(), 65536));
  if (!got.ok()) return std::nullopt;
  return got.value();
}

Error write_call_error(const char* label, const Outcome<bool>& answer) {
  if (answer.timed_out()) return input_may_have_landed(std::string(label) + " did not answer in time");
  return input_may_have_landed(std::string(label) + " failed: " + answer.error().text());
}

}  // namespace

std::int32_t utf16_length(const std::string& text) {
  std::int32_t n = 0;
  for (unsigned char ch : text) {
    if ((ch & 0xC0) == 0x80) continue;
    n += ch >= 0xF0 ? 2 : 1;  // four-byte sequences take a surrogate pair
  }
  return n;
}

std::optional<std::int32_t> insert_text_length(const AtspiConnection& c, const std::string& bus_name,
                                               const std::string& text) {
  const auto bytes = static_cast<std::int32_t>(text.size());
  if (is_ascii(text)) return bytes;
  auto toolkit = application_toolkit_name(c, AtspiObjectRef{bus_name, "/org/a11y/atspi/accessible/root"});
  if (!toolkit) return std::nullopt;
  std::string lowered;
  for (char ch : *toolkit) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (lowered.rfind("qt", 0) == 0) return utf16_length(text);
  return bytes;
}

Result<InsertResult> write_editable_text(const InterfaceProxies& proxies, const std::string& text,
                                         std::int32_t length) {
  if (!proxies.interfaces.has(Iface::editable_text))
    return fail("EditableText unavailable: the object does not implement EditableText");
  auto editable = proxies.accessible.as("org.a11y.atspi.EditableText");
  const auto before = text_of(proxies);
  const std::int32_t at = caret_at(proxies);
  auto inserted = bounded_member_call<bool>(editable, "InsertText", at, text, length);
  if (!inserted.ok()) return fail(write_call_error("EditableText.InsertText", inserted));
  bool answered = inserted.value();
  if (!answered) {
    // Replacing the contents is a write of its own only for an empty
    // element: anything else would wipe what the person had typed there.
    if (!before || !before->empty()) {
      atspi_debug([] { return std::string("InsertText refused on a non-empty element; no SetTextContents"); });
      return InsertResult::not_written;
    }
    auto replaced = bounded_member_call<bool>(editable, "SetTextContents", text);
    if (!replaced.ok()) return fail(write_call_error("EditableText.SetTextContents", replaced));
    if (!replaced.value()) return InsertResult::not_written;
  }
  // Toolkits answer true to writes they drop: the text must be there now.
  auto after = text_of(proxies);
  if (!after || after->find(text) == std::string::npos || (before && *after == *before && !text.empty())) {
    atspi_debug([] { return std::string("the write was answered but the text does not read back"); });
    return InsertResult::unconfirmed;
  }
  return InsertResult::written;
}

Result<InsertResult> insert_into_editable(const AtspiConnection& c, const AccessibleProxy& element,
                                          const std::string& text, bool has_component, bool* focus_taken) {
  auto proxies = bounded_get_proxies(element);
  if (!proxies.ok()) {
    if (proxies.timed_out()) return fail(interface_proxies_unavailable_error({"", "timed out"}));
    return fail(interface_proxies_unavailable_error(proxies.error()));
  }
  auto length = insert_text_length(c, element.ref.bus_name, text);
  if (!length) {
    atspi_debug([] { return std::string("toolkit unknown, no safe InsertText length for non-ASCII text"); });
    return InsertResult::not_written;
  }
  if (!proxies.value().interfaces.has(Iface::editable_text))
    return fail("EditableText unavailable: the object does not implement EditableText");
  // A read-only field answers true and keeps its text: nothing is sent to it.
  if (auto states = bounded_get_state(element); states.ok() && !states.value().has(kEditableState)) {
    atspi_debug([] { return std::string("target is not EDITABLE; nothing written"); });
    return InsertResult::not_written;
  }
  auto first = write_editable_text(proxies.value(), text, *length);
  if (!first || *first != InsertResult::not_written) return first;
  if (!has_component) {
    atspi_debug([] { return std::string("Target has no Component interface, skipping GrabFocus"); });
  } else if (auto component = bounded_component_proxy(proxies.value()); !component.ok()) {
    atspi_debug([] { return std::string("Component interface unavailable despite has_component=true"); });
  } else {
    if (focus_taken) *focus_taken = true;
    auto grabbed = bounded_member_call<bool>(component.value(), "GrabFocus");
    atspi_debug([&] {
      if (grabbed.timed_out()) return std::string("GrabFocus timed out");
      if (grabbed.failed()) return "GrabFocus failed: " + grabbed.error().text();
      return std::string(grabbed.value() ? "GrabFocus succeeded" : "GrabFocus returned false");
    });
  }
  return write_editable_text(proxies.value(), text, *length);
}

Result<InsertResult> insert_into_walked_node(const AtspiConnection& c, const walk::SnapshotNode& node,
                                             const std::string& text, bool* focus_taken) {
  atspi_debug([&] {
    return "insert target: role=" + node.role + " in_web_doc=" + (node.in_web_content ? "true" : "false") +
           " focused=" + (node.focused ? "true" : "false") + " has_component=" + (node.has_component ? "true" : "false");
  });
  return insert_into_editable(c, node.accessible, text, node.has_component, focus_taken);
}

namespace {

Error unconfirmed_error() {
  return input_may_have_landed("the element answered the write, but its text does not read back as written");
}

Result<Done> cached_body(const AtspiObjectRef& address, const std::string& text, bool* focus_taken) {
  auto c = atspi_connection();
  if (!c) return fail(c.error());
  auto live = revalidate_cached_element(**c, address);
  if (!live) return fail(live.error());
  auto set = bounded_get_interfaces(live->accessible);
  if (!set.ok()) return fail("cached element interfaces unavailable");
  if (!set.value().has(Iface::editable_text)) return fail("cached element is not editable");
  auto written = insert_into_editable(**c, live->accessible, text, set.value().has(Iface::component), focus_taken);
  if (!written) return fail(written.error());
  if (*written == InsertResult::not_written) return fail("EditableText write was rejected");
  if (*written == InsertResult::unconfirmed) return fail(unconfirmed_error());
  return Done{};
}

// The index-th shown actionable node of a fresh walk; its recorded identity
// must still match, else the element the snapshot named is gone.
Result<std::optional<walk::SnapshotNode>> walk_for_index(const AtspiConnection& c, std::int32_t pid,
                                                         std::uint64_t index,
                                                         const std::optional<RecordedElement>& recorded,
                                                         std::size_t* walked_count) {
  walk::NodesOutcome walked;
  {
    const auto deadline = operation_deadline().value_or(Clock::now() + kIndexLimit);
    OperationScope walk_scope(std::max<Clock::duration>(Clock::duration::zero(), deadline - kWalkReserve - Clock::now()));
    walked = walk::walk_accessible_tree_task(c, pid);
  }
  if (std::holds_alternative<walk::NoApplication>(walked))
    return fail("no AT-SPI application for pid " + std::to_string(pid));
  if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
  auto& nodes = std::get<std::vector<walk::SnapshotNode>>(walked);
  if (walked_count) *walked_count = nodes.size();
  std::uint64_t seen = 0;
  for (auto& n : nodes) {
    if (!n.shown || !walk::is_actionable(n)) continue;
    if (seen++ < index) continue;
    if (recorded && !matches_recorded(n.role, n.name, *recorded)) {
      return fail(cached_element_gone("the element at index " + std::to_string(index) + " is now " + n.role + " \"" +
                                      n.name + "\", not the recorded " + recorded->role + " \"" + recorded->name +
                                      "\""));
    }
    return std::optional<walk::SnapshotNode>(std::move(n));
  }
  return std::optional<walk::SnapshotNode>();
}

Result<Done> index_body(std::int32_t pid, std::uint64_t index, const std::optional<RecordedElement>& recorded,
                        const std::string& text, bool* focus_taken) {
  auto c = atspi_connection();
  if (!c) return fail(c.error());
  std::size_t total = 0;
  auto node = walk_for_index(**c, pid, index, recorded, &total);
  if (!node) return fail(node.error());
  if (!*node)
    return fail("element " + std::to_string(index) + " not found (total: " + std::to_string(total) + ")");
  auto first = insert_into_walked_node(**c, **node, text, focus_taken);
  if (!first) return fail(first.error());
  if (*first == InsertResult::written) return Done{};
  if (*first == InsertResult::unconfirmed) return fail(unconfirmed_error());
  // The first insert may have moved the focus: the element is read afresh.
  auto again = walk_for_index(**c, pid, index, recorded, nullptr);
  if (!again) return fail(again.error());
  if (!*again) return fail("element " + std::to_string(index) + " disappeared after AT-SPI focus refresh");
  auto second = insert_into_walked_node(**c, **again, text, focus_taken);
  if (!second) return fail(second.error());
  if (*second == InsertResult::written) return Done{};
  if (*second == InsertResult::unconfirmed) return fail(unconfirmed_error());
  return fail("element " + std::to_string(index) + " is not writable through AT-SPI EditableText");
}

}  // namespace

namespace {

Result<Done> type_routes(std::int32_t pid, const FocusTarget& target, const std::string& text, bool* focus_taken) {
  Error address_error = no_dbus_address_error();
  if (target.address) {
    auto r = atspi_block_on([&] {
      return with_operation_deadline(kAddressLimit, [&] { return cached_body(*target.address, text, focus_taken); });
    });
    if (!r) {
      // A write still pending may land: never followed by a second one.
      address_error = input_may_have_landed("type_into_editable (cached element) timed out");
    } else if (*r) {
      return Done{};
    } else {
      address_error = r->error();
    }
  }
  // A re-walk's N-th element is the named one only when its recorded
  // identity can be compared, and never after a write that may have landed.
  if (!target.index || !target.recorded || address_error.kind() == ErrorKind::input_may_have_landed)
    return fail(address_error);
  auto r = atspi_block_on([&] {
    return with_operation_deadline(
        kIndexLimit, [&] { return index_body(pid, *target.index, target.recorded, text, focus_taken); });
  });
  if (!r)
    return fail("AT-SPI editable write timed out for element " + std::to_string(*target.index) + " in pid " +
                std::to_string(pid));
  return std::move(*r);
}

}  // namespace

Result<Done> type_into_editable(std::int32_t pid, const FocusTarget& target, const std::string& text) {
  std::optional<x11::XConnection> conn;
  std::optional<input::PersonFocus> saved;
  if (!session::cached_wayland_session().native()) {
    if (auto c = x11::XConnection::open()) {
      conn.emplace(std::move(*c));
      if (auto f = input::read_person_focus(*conn)) saved = *f;
    }
  }
  bool focus_taken = false;
  auto out = type_routes(pid, target, text, &focus_taken);
  if (focus_taken && saved && conn) {
    // The window manager acts on the activation a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)input::restore_person_focus(*conn, *saved);
  }
  return out;
}

}  // namespace kiv::platform::element
