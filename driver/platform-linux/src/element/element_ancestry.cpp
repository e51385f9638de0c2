#include "element/element_ancestry.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/bounded.hpp"
#include "element/member_call.hpp"
#include "proc/text.hpp"

namespace kiv::platform::element {

using namespace atspi;

namespace {

// A chain longer than this is not a real window's tree.
constexpr int kMaxDepth = 64;

std::optional<AtspiObjectRef> parent_of(const AtspiConnection& c, const AtspiObjectRef& ref) {
  InterfaceProxy props{c.bus, ref, "org.freedesktop.DBus.Properties"};
  auto v = bounded_member_call<sdbus::Variant>(props, "Get", std::string("org.a11y.atspi.Accessible"),
                                               std::string("Parent"));
  if (!v.ok()) return std::nullopt;
  try {
    auto parent = v.value().get<sdbus::Struct<std::string, sdbus::ObjectPath>>();
    return object_ref_to_owned(std::get<0>(parent), std::get<1>(parent));
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

}  // namespace

bool element_in_file_chooser(const AtspiObjectRef& element) {
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(3), [&]() -> bool {
      auto c = atspi_connection();
      if (!c) return false;
      std::optional<AtspiObjectRef> at = element;
      for (int depth = 0; at && depth < kMaxDepth; ++depth) {
        auto proxy = bounded_accessible_proxy(**c, *at);
        if (!proxy.ok()) return false;
        auto role = bounded_get_role_name(proxy.value());
        if (!role.ok()) return false;
        std::string r = proc::ascii_lower(proc::trim(role.value()));
        if (r == "file chooser") return true;
        if (r == "application") return false;
        at = parent_of(**c, *at);
      }
      return false;
    });
  });
  return r.value_or(false);
}

}  // namespace kiv::platform::element
