// type_text into a named element on a native Wayland session in the
// background: the accessibility write sends no key and moves no focus, so
// it is taken there (read back over AT-SPI from the GTK fixture) instead of
// the refusal that no focus-free input backend exists.
// The Wayland session is a stand-in display socket: the write never reaches
// the compositor.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

std::string text_of(const AtspiObjectRef& ref) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), ref).value());
  auto text = atspi::bounded_text_proxy(proxies.value());
  if (!text.ok()) return "<no text>";
  auto t = atspi::bounded_get_text(text.value(), 0, -1);
  return t.ok() ? t.value() : std::string("<unreadable>");
}

void set_text(const AtspiObjectRef& ref, const std::string& value) {
  auto m = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.EditableText", "SetTextContents");
  m << value;
  (void)connection().bus->call(m, 3s);
}

TEST(Walk17rWaylandElementWrite, TheBackgroundWriteIntoANamedElementIsTakenWithoutKeys) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto pid = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk17r-write");
  auto table = std::make_shared<core::ElementTable>();
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{entry->ref.bus_name, entry->ref.path};
  cached.role = entry->role;
  cached.name = entry->name;
  (*table)[4] = cached;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), 41, table, std::nullopt,
                                                   core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  const std::string saved = text_of(entry->ref);
  auto type_text = keyboard::make_type_text_tool(context);

  // The delivery mode as given: none (the default background) or background.
  const Json modes[] = {Json(), Json("background")};
  {
    WaylandSessionScope scope;
    ASSERT_TRUE(session::cached_wayland_session().native());
    for (const auto& mode : modes) {
      set_text(entry->ref, "");
      Json args{{"pid", pid}, {"element_token", core::element_token_text(stored->key, 4)}, {"text", "wq"}};
      if (!mode.is_null()) args["delivery_mode"] = mode;
      auto r = call_tool(*type_text, args);
      EXPECT_FALSE(r.error()) << mode << ": " << result_text(r);
      EXPECT_EQ(result_text(r), "Typed 2 character(s) into element [4] (via targeted AT-SPI); it reads back 'wq'.")
          << mode;
      EXPECT_EQ(structured(r)["effect"], "confirmed") << mode << ": " << to_text(structured(r));
      EXPECT_EQ(text_of(entry->ref), "wq") << mode;
    }
  }
  session::detect_wayland_session();
  set_text(entry->ref, saved);
}

}  // namespace
}  // namespace kiv::platform::test
