#include "pointer/desktop_wayland.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::pointer {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kSwayGetOutputs = 3;

std::int32_t int_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<std::int32_t>() : 0;
}

bool sway_session() {
  const char* sock = std::getenv("SWAYSOCK");
  return sock != nullptr && *sock != '\0';
}

Result<std::vector<OutputBox>> current_outputs() {
  const auto deadline = session::action_deadline_after(1s);
  if (session::cached_wayland_session().compositor == session::Compositor::niri) {
    auto outputs = compositor::niri_request("\"Outputs\"", "Outputs", deadline);
    if (!outputs) return fail(outputs.error());
    return niri_powered_outputs(outputs->dump());
  }
  if (sway_session()) {
    auto reply = compositor::sway_ipc_request(kSwayGetOutputs, "", deadline);
    if (!reply) return fail(reply.error());
    return sway_powered_outputs(*reply);
  }
  return fail(std::string("this compositor's output layout cannot be read, so a desktop point cannot be placed on a "
                          "monitor"));
}

}  // namespace

Result<std::vector<OutputBox>> sway_powered_outputs(const std::string& reply) {
  auto outputs = Json::parse(reply, nullptr, false);
  if (!outputs.is_array()) return fail(std::string("sway's output list could not be read"));
  std::vector<OutputBox> out;
  for (const auto& o : outputs) {
    if (!o.is_object()) continue;
    // Off: not active, or its power (dpms on older sway) switched off.
    auto off = [&](const char* key) { return o.contains(key) && o[key].is_boolean() && !o[key].get<bool>(); };
    if (off("active") || off("power") || off("dpms")) continue;
    auto rect = o.find("rect");
    if (rect == o.end() || !rect->is_object()) continue;
    OutputBox b{int_of(*rect, "x"), int_of(*rect, "y"), int_of(*rect, "width"), int_of(*rect, "height")};
    if (b.width > 0 && b.height > 0) out.push_back(b);
  }
  return out;
}

Result<std::vector<OutputBox>> niri_powered_outputs(const std::string& outputs_json) {
  auto outputs = Json::parse(outputs_json, nullptr, false);
  if (!outputs.is_object() && !outputs.is_array()) return fail(std::string("niri's output list could not be read"));
  std::vector<OutputBox> out;
  for (const auto& o : outputs) {
    // An output that is off has no logical placement.
    if (!o.is_object() || !o.contains("logical") || !o["logical"].is_object()) continue;
    const auto& l = o["logical"];
    OutputBox b{int_of(l, "x"), int_of(l, "y"), int_of(l, "width"), int_of(l, "height")};
    if (b.width > 0 && b.height > 0) out.push_back(b);
  }
  return out;
}

Result<std::pair<std::int32_t, std::int32_t>> resolve_desktop_point(std::int32_t x, std::int32_t y) {
  auto outputs = current_outputs();
  if (!outputs) return fail(outputs.error());
  for (const auto& b : *outputs) {
    const std::int64_t rx = std::int64_t{x} - b.x, ry = std::int64_t{y} - b.y;
    if (rx >= 0 && ry >= 0 && rx < b.width && ry < b.height) return std::make_pair(x, y);
  }
  return fail("desktop point (" + std::to_string(x) + ", " + std::to_string(y) +
              ") is not on a powered monitor in the current layout; call get_desktop_state again");
}

Result<Done> wayland_desktop_click(std::pair<std::int32_t, std::int32_t> point, std::uint32_t button,
                                   std::uint32_t count, const std::vector<std::string>& modifiers) {
  if (!modifiers.empty())
    return fail(std::string("modified desktop clicks are unavailable on native Wayland: the virtual-pointer route "
                            "cannot carry keyboard modifier state"));
  auto at = resolve_desktop_point(point.first, point.second);
  if (!at) return fail(at.error());
  const bool native = session::cached_wayland_session().native();
  auto r = wayland::wayland_pointer_click(at->first, at->second, button, count);
  if (!r) return fail(wayland::classify_virtual_pointer_error(native, r.error()));
  return Done{};
}

Result<Done> wayland_desktop_drag(std::pair<std::int32_t, std::int32_t> from, std::pair<std::int32_t, std::int32_t> to,
                                  std::uint32_t button, std::uint32_t steps, std::chrono::milliseconds duration) {
  auto a = resolve_desktop_point(from.first, from.second);
  if (!a) return fail(a.error());
  auto b = resolve_desktop_point(to.first, to.second);
  if (!b) return fail(b.error());
  const bool native = session::cached_wayland_session().native();
  auto r = wayland::wayland_pointer_drag(*a, *b, button, steps, duration);
  if (!r) return fail(wayland::classify_virtual_pointer_error(native, r.error()));
  return Done{};
}

}  // namespace kiv::platform::pointer
