#include "element/editable_lookup.hpp"

#include <algorithm>
#include <optional>

#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/focused_element.hpp"
#include "keyboard/text_insert.hpp"
#include "proc/text.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::element {

namespace {

using atspi::AtspiObjectRef;

constexpr auto kLookupLimit = std::chrono::milliseconds(1500);
// Left over after the walk for the write that follows it.
constexpr auto kWriteReserve = std::chrono::milliseconds(500);

bool password_role(const std::string& role) { return proc::ascii_lower(proc::trim(role)) == "password text"; }

struct Found {
  std::optional<AtspiObjectRef> target;
  std::optional<Error> error;
};

}  // namespace

const walk::SnapshotNode* choose_insert_target(const std::vector<walk::SnapshotNode>& nodes) {
  for (const auto& n : nodes) {
    if (n.editable_text && n.focused && !password_role(n.role)) return &n;
  }
  return nullptr;
}

Result<Done> atspi_editable_lookup(std::uint32_t pid, const std::string& text) {
  auto found = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(kLookupLimit, [&]() -> Found {
      auto c = atspi::atspi_connection();
      if (!c) return Found{std::nullopt, c.error()};
      if (auto focused = atspi::focused_accessible_from_log(**c, pid)) {
        auto set = atspi::bounded_get_interfaces(focused->accessible);
        auto role = atspi::bounded_get_role_name(focused->accessible);
        if (set.ok() && set.value().has(atspi::Iface::editable_text) && role.ok() && !password_role(role.value())) {
          return Found{AtspiObjectRef{focused->bus_name, focused->path}, std::nullopt};
        }
        atspi::atspi_debug([&] { return "focused object " + focused->path + " is not editable"; });
      }
      walk::WalkOutcome walked;
      {
        const auto deadline = atspi::operation_deadline().value_or(atspi::Clock::now() + kLookupLimit);
        atspi::OperationScope walk_scope(
            std::max<atspi::Clock::duration>(atspi::Clock::duration::zero(),
                                             deadline - kWriteReserve - atspi::Clock::now()));
        walked = walk::walk_accessible_tree(**c, {}, 0, pid);
      }
      if (std::holds_alternative<walk::NoApplication>(walked)) {
        return Found{std::nullopt, Error("no AT-SPI application for pid " + std::to_string(pid))};
      }
      if (auto* e = std::get_if<Error>(&walked)) return Found{std::nullopt, *e};
      const auto& result = std::get<walk::WalkResult>(walked);
      if (const auto* node = choose_insert_target(result.nodes)) {
        return Found{AtspiObjectRef{node->bus_name, node->path}, std::nullopt};
      }
      return Found{};
    });
  });
  if (!found) return fail("AT-SPI editable lookup timed out for pid " + std::to_string(pid));
  if (found->error) return fail(*found->error);
  if (!found->target) return fail("no writable AT-SPI element found for pid " + std::to_string(pid));
  return keyboard::insert_element_text(*found->target, text);
}

}  // namespace kiv::platform::element
