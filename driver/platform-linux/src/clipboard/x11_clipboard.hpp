// The desktop clipboard behind the clipboard tools, over X11 selections:
// this process owns the CLIPBOARD selection for what it writes and a
// serving thread answers other clients' requests; reads convert the current
// owner's data on a connection of their own.
//
// One object per process, created on first use; every operation is
// serialised by one lock and bounded by a deadline. File paths are made
// canonical and must name regular files; file lists are offered as
// percent-encoded file URIs.
#pragma once

#include <memory>
#include <string>

#include "kiv/contract/expected.hpp"
#include "kiv/core/sessions/clipboard.hpp"

namespace kiv::platform::clipboard {

std::shared_ptr<core::ClipboardService> x11_clipboard_service();

// "file://" + the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::string& path);

// The canonical path of an existing regular file, or the refusal text.
Expected<std::string, std::string> canonical_clipboard_path(const std::string& path);

// The bytes of a PNG image file within the clipboard's size limit, or the
// refusal text.
Expected<std::string, std::string> clipboard_png_file(const std::string& path);

}  // namespace kiv::platform::clipboard
