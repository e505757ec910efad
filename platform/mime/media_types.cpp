#include "platform/mime/media_types.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/base/chars.h"
#include "platform/os/unique_fd.h"

namespace mime {

namespace {

using namespace std::string_view_literals;

// No video or manifest format is here: those come from the system file
// or from sniffing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBuiltIn{{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr std::string_view kSystemFile = "/etc/mime.types";

constexpr bool isAscii(unsigned char c) { return c < 0x80; }

// ---- RFC 2045 media types ----------------------------------------------------------------------

// RFC 2045 section 5.1:
//   token    := 1*<any (US-ASCII) CHAR except SPACE, CTLs, or tspecials>
//   tspecials := "(" / ")" / "<" / ">" / "@" / "," / ";" / ":" / "\" / <"> / "/" / "[" / "]" / "?" / "="
// Unlike RFC 7230's tchar, "{" and "}" are token characters here.
constexpr bool isTSpecial(char c) { return "()<>@,;:\\\"/[]?="sv.find(c) != std::string_view::npos; }
constexpr bool isMimeTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the longest run of token characters from the front of `s`.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isMimeTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

bool isMimeToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isMimeTokenChar); }

// A parameter value: a token, or a quoted string, unquoted. In a quoted string a backslash takes
// the next byte literally only when that byte is a tspecial, and stands for itself otherwise (a
// path such as "C:\dev" written without escapes); CR and LF are refused.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      value.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    value.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

struct Parameter {
  std::string name;  // lower-cased
  std::string value;
};

struct MediaType {
  std::string_view type;
  std::string_view subtype;  // empty for a media type of one token
  std::vector<Parameter> parameters;
};

// RFC 2045 section 5.1: before the first ";" a token or two
// tokens joined by "/", white space around them ignored; then parameters, each "; name=value",
// names unique without regard to case; a lone ";" may end the value.
std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType result;
  size_t semicolon = text.find(';');
  std::string_view head = trim(text.substr(0, semicolon));
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);

  result.type = consumeToken(head);
  if (result.type.empty()) return std::nullopt;
  if (!head.empty()) {
    if (head.front() != '/') return std::nullopt;
    head.remove_prefix(1);
    result.subtype = consumeToken(head);
    if (result.subtype.empty() || !head.empty()) return std::nullopt;
  }

  while (true) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    std::string_view param = trimLeft(rest.substr(1));
    if (param.empty()) break;  // a lone ";" at the end
    std::string name = base::asciiLower(consumeToken(param));
    if (name.empty()) return std::nullopt;
    param = trimLeft(param);
    if (param.empty() || param.front() != '=') return std::nullopt;
    param = trimLeft(param.substr(1));
    std::optional<std::string> value = consumeValue(param);
    if (!value) return std::nullopt;
    for (const Parameter& p : result.parameters) {
      if (p.name == name) return std::nullopt;
    }
    result.parameters.push_back({std::move(name), std::move(*value)});
    rest = param;
  }
  return result;
}

// "type/subtype; name=value; ..." with type, subtype and names in lower case and the parameters
// in ascending order of name; a value that is not a token is quoted, with a backslash before each
// '"' and '\'.
std::string formatMediaType(const MediaType& mediaType) {
  std::string out = base::asciiLower(mediaType.type);
  if (!mediaType.subtype.empty()) {
    out += '/';
    out += base::asciiLower(mediaType.subtype);
  }
  std::vector<const Parameter*> sorted;
  for (const Parameter& p : mediaType.parameters) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [](const Parameter* a, const Parameter* b) { return a->name < b->name; });
  for (const Parameter* p : sorted) {
    out += "; ";
    out += p->name;
    out += '=';
    if (isMimeToken(p->value)) {
      out += p->value;
      continue;
    }
    out += '"';
    for (char c : p->value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---- Lower-casing ------------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at the start of `s` (Unicode table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF) and its code point; length 0 when it is not one.
std::pair<size_t, char32_t> decodeUtf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  if (c < 0x80) return {1, c};
  if (c >= 0xc2 && c <= 0xdf && continuation(1)) return {2, char32_t{c & 0x1fu} << 6 | (b(1) & 0x3fu)};
  if (c >= 0xe0 && c <= 0xef) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    if (continuation(1, lo, hi) && continuation(2)) {
      return {3, char32_t{c & 0x0fu} << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu)};
    }
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    if (continuation(1, lo, hi) && continuation(2) && continuation(3)) {
      return {4, char32_t{c & 0x07u} << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu)};
    }
  }
  return {0, 0};
}

void appendUtf8(std::string& out, char32_t cp) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xc0 | (cp >> 6));
    put(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    put(0xe0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3f));
    put(0x80 | (cp & 0x3f));
  } else {
    put(0xf0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3f));
    put(0x80 | ((cp >> 6) & 0x3f));
    put(0x80 | (cp & 0x3f));
  }
}

// A UTF-8 locale of our own, so that the process's locale (whatever setlocale made it) does not
// change how extensions are lower-cased. Null when the C library has no C.UTF-8.
locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// The Unicode simple lower-case mapping of one code point, by the C library's wide-character
// tables. The result is checked, so that a table could never make us encode a surrogate.
char32_t lowerCodePoint(char32_t cp) {
  locale_t locale = utf8Locale();
  if (locale == locale_t{}) return cp < 0x80 ? static_cast<char32_t>(base::toLower(static_cast<char>(cp))) : cp;
  auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
  if (lower > 0x10ffff || (lower >= 0xd800 && lower <= 0xdfff)) return cp;
  return lower;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

namespace detail {

std::optional<std::string> storedMediaType(std::string_view value) {
  std::optional<MediaType> parsed = parseMediaType(value);
  if (!parsed) return std::nullopt;
  if (!value.starts_with("text/")) return std::string(value);

  // The charset rule: a text type without a charset, or with an empty one,
  // gets "utf-8", and then the whole value is written anew.
  auto charset = std::find_if(parsed->parameters.begin(), parsed->parameters.end(),
                              [](const Parameter& p) { return p.name == "charset"; });
  if (charset != parsed->parameters.end() && !charset->value.empty()) return std::string(value);
  if (charset == parsed->parameters.end()) {
    parsed->parameters.push_back({"charset", "utf-8"});
  } else {
    charset->value = "utf-8";
  }
  return formatMediaType(*parsed);
}

std::vector<std::pair<std::string, std::string>> parseMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    line = line.substr(0, line.find('#'));

    std::string_view type;
    while (true) {
      line = trimLeft(line);
      if (line.empty()) break;
      size_t end = 0;
      while (end < line.size() && !isSpace(line[end])) ++end;
      std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      if (type.empty()) {
        type = field;
      } else {
        entries.emplace_back("." + std::string(field), std::string(type));
      }
    }
  }
  return entries;
}

std::string lowerExtension(std::string_view extension) {
  if (std::all_of(extension.begin(), extension.end(), [](char c) { return isAscii(static_cast<unsigned char>(c)); })) {
    return base::asciiLower(extension);
  }
  std::string lower;
  lower.reserve(extension.size());
  while (!extension.empty()) {
    auto [length, cp] = decodeUtf8(extension);
    if (length == 0) {
      lower.push_back(extension.front());  // not UTF-8: kept as it is
      extension.remove_prefix(1);
      continue;
    }
    appendUtf8(lower, lowerCodePoint(cp));
    extension.remove_prefix(length);
  }
  return lower;
}

}  // namespace detail

std::string_view extensionOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

MediaTypeTable::MediaTypeTable(std::string systemFile) : systemFile_(std::move(systemFile)) {}

void MediaTypeTable::fill() const {
  for (auto [extension, type] : kBuiltIn) {
    exact_.emplace(extension, type);
    lower_.emplace(extension, type);
  }
  std::optional<std::string> text = readWholeFile(systemFile_);
  if (!text) return;
  for (const auto& [extension, value] : detail::parseMimeTypes(*text)) storeSystemEntry(extension, value);
}

void MediaTypeTable::storeSystemEntry(const std::string& extension, std::string_view value) const {
  std::optional<std::string> stored = detail::storedMediaType(value);
  if (!stored) return;  // whatever the maps held for the extension stays
  exact_.insert_or_assign(extension, *stored);
  lower_.insert_or_assign(detail::lowerExtension(extension), std::move(*stored));
}

std::string_view MediaTypeTable::lookup(std::string_view extension) const {
  std::call_once(filled_, [this] { fill(); });
  if (extension.empty()) return {};
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;

  // The common case, a short ASCII extension, is lower-cased on the stack.
  char buffer[32];
  if (extension.size() <= sizeof buffer) {
    size_t n = 0;
    for (char c : extension) {
      if (!isAscii(static_cast<unsigned char>(c))) break;
      buffer[n++] = base::toLower(c);
    }
    if (n == extension.size()) {
      auto it = lower_.find(std::string_view(buffer, n));
      return it == lower_.end() ? std::string_view() : std::string_view(it->second);
    }
  }
  auto it = lower_.find(detail::lowerExtension(extension));
  return it == lower_.end() ? std::string_view() : std::string_view(it->second);
}

const MediaTypeTable& systemMediaTypes() {
  // Never destroyed: connection tasks may still look types up while the process exits.
  static const MediaTypeTable* const table = new MediaTypeTable(std::string(kSystemFile));
  return *table;
}

std::string_view typeByExtension(std::string_view extension) { return systemMediaTypes().lookup(extension); }

}  // namespace mime
