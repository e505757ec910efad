// Request handlers and the response writer they answer through.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/header_fields.h"
#include "platform/http/request.h"
#include "platform/os/unique_fd.h"

namespace http {

// The answer under construction. Header fields may be changed until the status is set; the status
// is sent once, followed by the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual HeaderFields& header() = 0;
  // The first status set stands; later calls do nothing.
  virtual void setStatus(int code) = 0;
  // Adds body bytes, setting status 200 first when none is set. False when the bytes were refused
  // (a status without body, more than the declared length) or the connection has failed.
  virtual bool write(std::string_view bytes) = 0;
  // Keeps `file` open until the answer has been sent and returns its descriptor for sendFile.
  virtual int holdUntilSent(os::UniqueFd file) = 0;
  // Adds `length` bytes of the file from `offset` to the body, sent straight from the file to the
  // socket where the framing allows. The descriptor must stay open until the answer is sent
  // (holdUntilSent). False as for write.
  virtual bool sendFile(int fd, int64_t offset, int64_t length) = 0;
};

// Anything that serves one request. Handlers are built once before serving and are shared by all
// connection loops, so serve is const and must not wait on the network.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serve(ResponseWriter& w, Request& r) const = 0;
};

using HandlerPtr = std::shared_ptr<const Handler>;

}  // namespace http
