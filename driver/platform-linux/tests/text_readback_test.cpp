// The read-back that follows every AT-SPI text write, against the GTK
// fixture's entry: the whole text of a short entry, the first 4096
// characters of a long one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_support.hpp"
#include "keyboard/text_insert.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

TEST(TextReadback, ShortTextWholeLongTextItsFirstWindow) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto set_text = [&](const std::string& text) {
    auto set = *connection().bus->new_call(entry->ref.bus_name, entry->ref.path, "org.a11y.atspi.EditableText",
                                           "SetTextContents");
    set << text;
    return connection().bus->call(set, 3s).ok();
  };
  auto saved = keyboard::read_element_text(entry->ref);
  ASSERT_TRUE(saved);
  const std::string long_text = std::string(4096, 'a') + std::string(904, 'b');
  struct Case {
    std::string text, read;
  };
  for (const Case& c : {Case{"", ""}, Case{"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
                        Case{long_text, std::string(4096, 'a')}}) {
    ASSERT_TRUE(set_text(c.text));
    auto read = keyboard::read_element_text(entry->ref);
    ASSERT_TRUE(read) << c.text.size();
    EXPECT_EQ(*read, c.read) << c.text.size();
  }
  // A gone element reads as nothing.
  auto gone = entry->ref;
  gone.path = "/org/a11y/atspi/accessible/999999";
  EXPECT_FALSE(keyboard::read_element_text(gone));
  ASSERT_TRUE(set_text(*saved));
}

}  // namespace
}  // namespace kiv::platform::test
