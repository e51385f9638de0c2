// Reads of one element that only the walk makes: the Description property,
// the names of labelling elements and a web document's URI. Each is bounded
// by the current operation deadline, at most 3 s, and not made at all when no
// time is left.
#pragma once

#include <optional>
#include <string>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::walk {

// The trimmed Description; none on failure, time-out or no time left.
std::optional<std::string> read_description(const atspi::AccessibleProxy& p);
// The first non-blank name (trimmed) among the element's LABELLED_BY targets.
std::optional<std::string> read_label_name(const atspi::AtspiConnection& c, const atspi::AccessibleProxy& p);
// Document.GetAttributeValue("URI").
std::optional<std::string> read_document_uri(const atspi::AccessibleProxy& p);

}  // namespace kiv::platform::walk
