#include "atspi/native/window_list.hpp"

#include "atspi/native/bounded.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/debug.hpp"
#include "compositor/window_rect.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::atspi {

namespace {

constexpr auto kListingLimit = std::chrono::seconds(25);

bool listed_role(const std::string& role) {
  return role == "frame" || role == "window" || role == "dialog" || role == "alert" || role == "file chooser";
}

// One application's records; false when the application is left out entirely.
bool list_application(const AtspiConnection& c, const AtspiObjectRef& app, std::uint32_t pid,
                      const std::vector<session::SessionWindow>& x11, std::vector<session::SessionWindow>& out) {
  auto proxy = bounded_accessible_proxy(c, app);
  if (!proxy.ok()) return false;
  auto name = bounded_get_name(proxy.value());
  std::string app_name = name.ok() ? name.value() : std::string();
  auto children = bounded_get_children(proxy.value());
  std::size_t appended = 0;
  if (children.ok()) {
    const auto& list = children.value();
    for (std::size_t index = 0; index < list.size(); ++index) {
      auto child = object_ref_to_owned(list[index].bus_name, list[index].path);
      if (!child) continue;
      auto child_proxy = bounded_accessible_proxy(c, *child);
      if (!child_proxy.ok()) continue;
      auto role = bounded_get_role_name(child_proxy.value());
      if (!role.ok() || !listed_role(role.value())) continue;
      session::SessionWindow rec;
      rec.app_name = app_name;
      auto title = bounded_get_name(child_proxy.value());
      rec.title = title.ok() && !title.value().empty() ? title.value() : app_name;
      rec.pid = pid;
      auto proxies = bounded_get_proxies(child_proxy.value());
      if (proxies.ok()) {
        auto component = bounded_component_proxy(proxies.value());
        if (component.ok()) {
          auto extents = bounded_get_extents(component.value(), CoordType::screen);
          if (extents.ok() && extents.value().width > 0 && extents.value().height > 0) {
            rec.x = extents.value().x;
            rec.y = extents.value().y;
            rec.width = extents.value().width;
            rec.height = extents.value().height;
          }
        }
      }
      if (auto corner = compositor::compositor_window_rect(pid, 0, rec.title)) {
        rec.x = corner->first;
        rec.y = corner->second;
      }
      rec.window_id = atspi_window_id(pid, index);
      rec.is_on_screen = rec.width != 0 && rec.height != 0;
      rec.z_index = match_x11_z_index(x11, pid, rec.title);
      out.push_back(std::move(rec));
      ++appended;
    }
  }
  if (appended == 0) {
    session::SessionWindow fallback;
    fallback.app_name = app_name;
    fallback.title = app_name;
    fallback.pid = pid;
    fallback.window_id = pid == 0 ? 1 : pid;
    fallback.is_on_screen = true;
    out.push_back(std::move(fallback));
  }
  return true;
}

struct ListingFailure {
  std::string text;
};

std::variant<std::vector<session::SessionWindow>, ListingFailure> list_all(
    std::optional<std::uint32_t> pid_filter, const std::vector<session::SessionWindow>& x11) {
  std::vector<session::SessionWindow> out;
  auto c = atspi_connection();
  if (!c) return ListingFailure{c.error().message()};
  auto root = bounded_registry_root(**c);
  if (!root.ok()) return out;
  // The bus daemon's proxy is a plain handle here and cannot fail to be made.
  auto apps = bounded_get_children(root.value());
  if (!apps.ok()) return out;
  for (const auto& app : apps.value()) {
    auto owner = pid_of(**c, app.bus_name);
    if (!owner.ok() || !owner.value()) continue;
    std::uint32_t pid = *owner.value();
    if (pid_filter && *pid_filter != pid) continue;
    auto owned = object_ref_to_owned(app.bus_name, app.path);
    if (!owned) continue;
    list_application(**c, *owned, pid, x11, out);
  }
  return out;
}

}  // namespace

std::uint64_t atspi_window_id(std::uint32_t pid, std::uint64_t child_index) {
  std::uint64_t id = (static_cast<std::uint64_t>(pid) << 16) | child_index;
  return id == 0 ? 1 : id;
}

std::optional<std::uint64_t> match_x11_z_index(const std::vector<session::SessionWindow>& x11, std::uint32_t pid,
                                               const std::string& title) {
  const session::SessionWindow* only = nullptr;
  std::size_t of_pid = 0;
  for (const auto& w : x11) {
    if (w.pid != pid) continue;
    if (w.title == title) return w.z_index;
    ++of_pid;
    only = &w;
  }
  if (of_pid == 1) return only->z_index;
  return std::nullopt;
}

std::vector<session::SessionWindow> atspi_list_windows(std::optional<std::uint32_t> pid_filter) {
  std::vector<session::SessionWindow> x11;
  if (!session::cached_wayland_session().native()) x11 = x11::x11_list_windows(pid_filter);
  return atspi_block_on([&]() -> std::vector<session::SessionWindow> {
    // No operation deadline inside: every exchange gets the 3 s cap, and the
    // whole listing its own limit.
    auto started = Clock::now();
    OperationScope listing(kListingLimit);
    auto result = list_all(pid_filter, x11);
    if (listing.abandoned() || Clock::now() - started > kListingLimit) {
      atspi_debug([] { return std::string("atspi list_windows timed out"); });
      return {};
    }
    if (auto* failure = std::get_if<ListingFailure>(&result)) {
      atspi_debug([&] { return "atspi list_windows failed: " + failure->text; });
      return {};
    }
    return std::move(std::get<0>(result));
  });
}

}  // namespace kiv::platform::atspi
