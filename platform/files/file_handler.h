// The file handler: answers request paths from one directory, never above it.
#pragma once

#include <string>

#include "platform/http/handler.h"

namespace files {

// A handler over the directory `root`, taken relative to the working directory at every request,
// so the directory may be missing, appear or change while the server runs. Immutable: shared by
// every loop without locks.
http::HandlerPtr makeFileHandler(std::string root);

}  // namespace files
