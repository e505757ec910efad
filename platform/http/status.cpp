/*
 * Maps the status codes this server sends to their reason phrases.
 */
#include "platform/http/status.h"

namespace http {

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    // A code not listed, such as 201, gets an empty phrase.
    default: return {};
  }
}

}  // namespace http
