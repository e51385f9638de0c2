#include "element/element_set_value.hpp"

#include "atspi/native/element_ops.hpp"

namespace kiv::platform::element {

bool error_has_code(const std::string& text, std::string_view code) {
  return text.size() > 13 && text.compare(0, code.size(), code) == 0;
}

bool is_no_value_route(const std::string& text) { return error_has_code(text, "no_value_route"); }

Result<Done> set_value(std::int32_t pid, const FocusTarget& target, const std::string& value) {
  Error address_error = atspi::no_dbus_address_error();
  if (target.address) {
    auto written = set_value_cached_element(*target.address, value, kCachedWriteLimit);
    if (written) return Done{};
    address_error = written.error();
    if (is_no_value_route(address_error.message())) {
      // No write route on the element: pick among its options instead; the
      // index route is not tried after this.
      auto picked = select_option(*target.address, value, kSelectOptionLimit);
      if (std::holds_alternative<OptionSelected>(picked)) return Done{};
      if (auto* none = std::get_if<NoSuchOption>(&picked)) return fail(no_such_option_error(value, none->names));
      if (auto* e = std::get_if<Error>(&picked)) return fail(*e);
      return fail(address_error);
    }
  }
  // Without the recorded identity the node at that index could be another
  // element, so the index route is not taken.
  if (target.index && target.recorded && address_error.kind() != ErrorKind::input_may_have_landed) {
    auto written = set_value_by_index(pid, *target.index, value, target.recorded, kIndexWriteLimit);
    if (!written) return fail(written.error());
    return Done{};
  }
  return fail(address_error);
}

}  // namespace kiv::platform::element
