// The canonical text form of a browser origin, in which capability
// manifests declare origins and bounded sessions' pages are compared.
#pragma once

#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"

namespace kiv::core {

// "scheme://host" with ":port" only for a port other than the scheme's
// default, from a URL or origin text parsed the way browsers parse URLs
// (lower-cased scheme and host, internationalised hosts in their ASCII form,
// IPv4 and IPv6 hosts in canonical form). "about:blank" is its own origin.
// The error is a refusal sentence quoting the text as given.
Expected<std::string, std::string> canonical_browser_origin(std::string_view text);

}  // namespace kiv::core
