#include "atspi/native/app_lookup.hpp"

#include "atspi/native/debug.hpp"
#include "proc/process.hpp"

namespace kiv::platform::atspi {

namespace {

std::string bool_text(bool b) { return b ? "true" : "false"; }

struct OtherApp {
  AtspiObjectRef ref;
  std::uint32_t owner;
};

}  // namespace

AppLookup find_application_for_pid(const AtspiConnection& c, std::uint32_t pid) {
  auto root = bounded_registry_root(c);
  if (root.timed_out()) {
    atspi_debug([] { return std::string("registry root lookup timed out"); });
    return AppNotFound{};
  }
  if (root.failed()) return Error("registry root unavailable: " + root.error().text());

  auto apps = bounded_get_children(root.value());
  if (apps.timed_out()) {
    atspi_debug([] { return std::string("registry get_children timed out"); });
    return AppNotFound{};
  }
  std::vector<AtspiObjectRef> list;
  if (apps.ok()) list = std::move(apps.value());
  atspi_debug([&] {
    return "registry root has " + std::to_string(list.size()) + " application(s); seeking pid " + std::to_string(pid);
  });

  std::vector<FoundApplication> populated;
  std::optional<FoundApplication> first_unpopulated;
  std::vector<OtherApp> others;
  for (const auto& app : list) {
    std::optional<std::string> bus = app.bus_name.empty() ? std::nullopt : std::optional(app.bus_name);
    auto owner = pid_of(c, app.bus_name);
    if (owner.timed_out()) {
      atspi_debug([&] { return "  pid_of timed out for bus=" + debug_optional(bus) + ", skipping"; });
      continue;
    }
    std::optional<std::uint32_t> owner_pid = owner.ok() ? owner.value() : std::nullopt;
    atspi_debug([&] { return "  app bus=" + debug_optional(bus) + " pid=" + debug_optional(owner_pid); });
    if (!owner_pid) continue;
    if (*owner_pid != pid) {
      others.push_back({app, *owner_pid});
      continue;
    }
    auto proxy = bounded_accessible_proxy(c, app);
    if (proxy.timed_out()) {
      atspi_debug([&] { return "  accessible_for timed out for pid " + std::to_string(pid); });
      continue;
    }
    if (proxy.failed()) {
      atspi_debug([&] { return "  accessible_for failed for pid " + std::to_string(pid) + ": " + proxy.error().text(); });
      continue;
    }
    FoundApplication match{proxy.value(), std::nullopt};
    auto children = bounded_get_children(match.app);
    if (children.ok()) {
      match.children = std::move(children.value());
    } else if (children.timed_out()) {
      atspi_debug([&] { return "  get_children timed out for pid " + std::to_string(pid); });
    } else {
      atspi_debug([&] { return "  get_children failed for pid " + std::to_string(pid) + ": " + children.error().text(); });
    }
    bool has_children = match.children && !match.children->empty();
    atspi_debug([&] { return "  matching app has_children=" + bool_text(has_children); });
    if (has_children) populated.push_back(std::move(match));
    else if (!first_unpopulated) first_unpopulated = std::move(match);
  }

  if (populated.size() == 1) return std::move(populated.front());
  if (populated.size() > 1) {
    return Error("ambiguous AT-SPI application selection for pid " + std::to_string(pid) + ": " +
                 std::to_string(populated.size()) + " populated application accessibles matched");
  }
  if (first_unpopulated) return std::move(*first_unpopulated);

  atspi_debug([&] {
    return "no application accessible matched pid " + std::to_string(pid) +
           " by exact pid; trying WM_CLASS/process-name fallback";
  });
  auto name = proc::process_comm_name(pid);
  if (!name) return AppNotFound{};
  std::vector<const OtherApp*> candidates;
  for (const auto& other : others) {
    auto other_name = proc::process_comm_name(other.owner);
    if (other_name && *other_name == *name) candidates.push_back(&other);
  }
  if (candidates.size() != 1) {
    atspi_debug([&] {
      return "process-name fallback for pid " + std::to_string(pid) + " (" + *name + ") found " +
             std::to_string(candidates.size()) + " candidate(s); refusing";
    });
    return AppNotFound{};
  }
  const OtherApp& only = *candidates.front();
  atspi_debug([&] {
    return "process-name fallback matched pid " + std::to_string(pid) + " (" + *name + ") to AT-SPI app pid " +
           std::to_string(only.owner);
  });
  auto proxy = bounded_accessible_proxy(c, only.ref);
  if (!proxy.ok()) return AppNotFound{};
  FoundApplication found{proxy.value(), std::nullopt};
  auto children = bounded_get_children(found.app);
  if (children.ok()) found.children = std::move(children.value());
  return found;
}

}  // namespace kiv::platform::atspi
