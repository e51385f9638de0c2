// Where an element sits among its ancestors, read up its Parent chain.
#pragma once

#include "atspi/native/connection.hpp"

namespace kiv::platform::element {

// True when the element lies inside a file-chooser dialog (an ancestor with
// the role "file chooser"). False when the chain cannot be read.
bool element_in_file_chooser(const atspi::AtspiObjectRef& element);

}  // namespace kiv::platform::element
