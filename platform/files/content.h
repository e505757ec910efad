// The content answer for a file of the video directory: "Last-Modified", the conditional checks,
// the media type, and the whole file, one byte range or several.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/time.h"
#include "platform/http/handler.h"
#include "platform/os/unique_fd.h"

namespace files {

// Writes the whole answer for the open regular file `file` of `size` bytes, named `name` (only
// its extension is used). The body goes from the file to the socket; the writer keeps the file
// open until it has been sent.
void sendFileContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, base::Instant modTime,
                     int64_t size, os::UniqueFd file);

}  // namespace files
