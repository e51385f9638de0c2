#include <gtest/gtest.h>

#include "kiv/core/authz/browser_origin.hpp"

namespace kiv::core {
namespace {

TEST(CanonicalBrowserOrigin, CanonicalFormsAndRefusals) {
  struct Case {
    const char* text;
    const char* expected;  // the origin, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com:443/path", "https://example.com", true},
      {"https://example.com:8443", "https://example.com:8443", true},
      {"http://example.com:80", "http://example.com", true},
      {"http://example.com:443", "http://example.com:443", true},
      {"HTTPS://Example.COM/a?b=c#d", "https://example.com", true},
      {"https://user:pw@example.com/", "https://example.com", true},
      {"  https://example.com  ", "https://example.com", true},
      {"http:example.com", "http://example.com", true},
      {"https://\\example.com\\x", "https://example.com", true},
      {"http://0x7f.1/", "http://127.0.0.1", true},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080", true},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example", true},
      {"https://ex%41mple.com", "https://example.com", true},
      {"https://example.com:0443", "https://example.com", true},
      {"about:blank", "about:blank", true},
      {"  about:blank ", "about:blank", true},
      {"file:///etc/passwd", "browser URL or origin 'file:///etc/passwd' must use http or https", false},
      {"mailto:a@b.c", "browser URL or origin 'mailto:a@b.c' must use http or https", false},
      {"example.com", "invalid browser URL or origin 'example.com'", false},
      {"", "invalid browser URL or origin ''", false},
      {"https://", "invalid browser URL or origin 'https://'", false},
      {"https://exa mple.com", "invalid browser URL or origin 'https://exa mple.com'", false},
      {"https://example.com:99999", "invalid browser URL or origin 'https://example.com:99999'", false},
      {"https://example.com:8x", "invalid browser URL or origin 'https://example.com:8x'", false},
      {"http://[::1", "invalid browser URL or origin 'http://[::1'", false},
      {"http://1.2.3.256/", "invalid browser URL or origin 'http://1.2.3.256/'", false},
      {" file:x ", "browser URL or origin ' file:x ' must use http or https", false},
  };
  for (const auto& c : cases) {
    auto r = canonical_browser_origin(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text << " gave " << *r;
      EXPECT_EQ(r.error(), c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace kiv::core
