// The video file server: publishes the DASH stream in ../videos/dash on port 9000 to players on
// pages of any origin, with one log line per request.
#include <memory>
#include <string>

#include "platform/files/file_handler.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/log/fatal.h"
#include "platform/log/logger.h"
#include "platform/router/router.h"

namespace {

// Marks every answer as readable by scripts of any origin and logs the request, then lets the
// next handler answer. Holds nothing but the next handler, so every loop shares it freely.
class CrossOriginLogger final : public http::Handler {
 public:
  explicit CrossOriginLogger(http::HandlerPtr next) : next_(std::move(next)) {}

  void serve(http::ResponseWriter& w, http::Request& r) const override {
    w.header().add("Access-Control-Allow-Origin", "*");
    // Each loop's thread keeps its line's memory, so a line costs no allocation once it has grown.
    thread_local std::string line;
    line = r.method;
    line += ' ';
    http::appendUrlText(line, r.url);
    line += '\n';
    logging::log(line);
    next_->serve(w, r);
  }

 private:
  const http::HandlerPtr next_;
};

}  // namespace

http::HandlerPtr requestHandler(http::HandlerPtr next) { return std::make_shared<CrossOriginLogger>(std::move(next)); }

int main() {
  http::HandlerPtr fileHandler = files::makeFileHandler("../videos/dash");
  router::handle("/", requestHandler(fileHandler));
  logging::log("Starting server on http://localhost:9000\n");
  logging::fatal(http::listenAndServe(":9000"));
}
