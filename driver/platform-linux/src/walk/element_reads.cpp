#include "walk/element_reads.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/deadline.hpp"
#include "proc/text.hpp"

namespace kiv::platform::walk {

using namespace atspi;

namespace {

constexpr std::uint32_t kLabelledBy = 2;

template <class T, class... Args>
std::optional<T> bounded_read(const AccessibleProxy& p, const std::string& iface, const std::string& member,
                              const Args&... args) {
  auto budget = current_call_budget();
  if (budget <= Clock::duration::zero()) return std::nullopt;
  auto call = p.bus->new_call(p.ref.bus_name, p.ref.path, iface, member);
  if (!call) return std::nullopt;
  try {
    ((*call << args), ...);
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
  auto value = dbus::reply_value<T>(p.bus->call(*call, budget));
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

}  // namespace

std::optional<std::string> read_description(const AccessibleProxy& p) {
  auto d = bounded_get_description(p);
  if (!d.ok()) return std::nullopt;
  return proc::trim(d.value());
}

std::optional<std::string> read_label_name(const AtspiConnection& c, const AccessibleProxy& p) {
  using Target = sdbus::Struct<std::string, sdbus::ObjectPath>;
  using Relation = sdbus::Struct<std::uint32_t, std::vector<Target>>;
  auto relations = bounded_read<std::vector<Relation>>(p, "org.a11y.atspi.Accessible", "GetRelationSet");
  if (!relations) return std::nullopt;
  for (const auto& relation : *relations) {
    if (std::get<0>(relation) != kLabelledBy) continue;
    for (const auto& target : std::get<1>(relation)) {
      auto proxy = bounded_accessible_proxy(c, {std::get<0>(target), std::get<1>(target)});
      if (!proxy.ok()) continue;
      auto name = bounded_get_name(proxy.value());
      if (name.ok() && !proc::is_blank(name.value())) return proc::trim(name.value());
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_document_uri(const AccessibleProxy& p) {
  return bounded_read<std::string>(p, "org.a11y.atspi.Document", "GetAttributeValue", std::string("URI"));
}

}  // namespace kiv::platform::walk
