/*
 * Builds the plain error answer: sets two header fields and the status, then writes the text
 * followed by one newline.
 */
#include "platform/http/plain_error.h"

#include <string>

namespace http {

void writeError(ResponseWriter& w, std::string_view text, int status) {
  HeaderFields& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  std::string body;
  // The reserve lets the text and its newline fit in one allocation.
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.write(body);
}

}  // namespace http
