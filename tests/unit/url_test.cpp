#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/escape.h"

namespace http {
namespace {

// One line per request URL: each field that is set, in a fixed order.
std::string describe(const std::optional<Url>& u) {
  if (!u) return "(cannot be divided)";
  std::string out;
  auto put = [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += key;
    out += value;
  };
  if (!u->scheme.empty()) put("scheme=", u->scheme);
  if (!u->opaque.empty()) put("opaque=", u->opaque);
  if (u->hasUser) put("user=", u->username);
  if (u->hasPassword) put("pass=", u->password);
  if (!u->host.empty()) put("host=", u->host);
  if (!u->path.empty()) put("path=", u->path);
  if (!u->rawPath.empty()) put("raw=", u->rawPath);
  if (!u->rawQuery.empty()) put("query=", u->rawQuery);
  if (u->forceQuery) put("mark", "");
  return out;
}

constexpr bool kConnect = true;
constexpr std::string_view kFails = "(cannot be divided)";

struct DivisionRow {
  std::string_view target;
  bool isConnect;
  std::string_view want;
};

const DivisionRow kDivisions[] = {
    // Origin form.
    {"/", false, "path=/"},
    {"/a/b?x=1&y=2", false, "path=/a/b query=x=1&y=2"},
    {"/a?", false, "path=/a mark"},
    {"/?", false, "path=/ mark"},
    {"/a??", false, "path=/a query=?"},
    {"/a?b?", false, "path=/a query=b?"},
    {"/a?%zz", false, "path=/a query=%zz"},  // the query is never decoded or tested
    {"/a%2Fb", false, "path=/a/b raw=/a%2Fb"},
    {"/%7e", false, "path=/~ raw=/%7e"},
    {"/a+b%20c", false, "path=/a+b c"},  // "+" stays; the escape is canonical, so no raw path
    {"/caf%C3%A9", false, "path=/caf\xC3\xA9"},
    {"/caf%c3%a9", false, "path=/caf\xC3\xA9 raw=/caf%c3%a9"},
    {"/a b", false, "path=/a b raw=/a b"},
    {"/a\tb", false, "path=/a\tb raw=/a\tb"},
    {"/a#b?c#d", false, "path=/a#b raw=/a#b query=c#d"},  // "#" is an ordinary byte
    {"//x/a", false, "path=//x/a"},                     // no authority in origin form
    {"*", false, "path=*"},
    // Absolute form.
    {"HTTP://User:Pa%20ss@Example.COM:8080/x?y", false,
     "scheme=http user=User pass=Pa ss host=Example.COM:8080 path=/x query=y"},
    {"http://h", false, "scheme=http host=h"},
    {"http://h:80?q", false, "scheme=http host=h:80 query=q"},
    {"http://h/?", false, "scheme=http host=h path=/ mark"},
    {"http:/x", false, "scheme=http path=/x"},
    {"http:///x", false, "scheme=http path=/x"},
    {"mailto:a@b?x", false, "scheme=mailto opaque=a@b query=x"},
    {"http:", false, "scheme=http"},
    {"http:%zz", false, "scheme=http opaque=%zz"},  // opaque text is kept as sent
    {"h1+-.:/p", false, "scheme=h1+-. path=/p"},
    {"http://u@h/", false, "scheme=http user=u host=h path=/"},
    {"http://@h/", false, "scheme=http user= host=h path=/"},
    {"http://u:@h/", false, "scheme=http user=u pass= host=h path=/"},
    {"http://a@b:c@h/", false, "scheme=http user=a@b pass=c host=h path=/"},  // divided at the last "@"
    {"http://u%40x:p%3A@h/", false, "scheme=http user=u@x pass=p: host=h path=/"},
    {"http://h%C3%A9/", false, "scheme=http host=h\xC3\xA9 path=/"},
    {"http://h\xC3\xA9/", false, "scheme=http host=h\xC3\xA9 path=/"},
    {"http://a<b>\"c/", false, "scheme=http host=a<b>\"c path=/"},
    {"http://[fe80::1%25en0]:80/", false, "scheme=http host=[fe80::1%en0]:80 path=/"},
    {"http://[::1]/", false, "scheme=http host=[::1] path=/"},
    {"http://h/a%2fb", false, "scheme=http host=h path=/a/b raw=/a%2fb"},
    // CONNECT: a target not beginning with "/" is an authority.
    {"example.com:443", kConnect, "host=example.com:443"},
    {"h:1/p?q", kConnect, "host=h:1 path=/p query=q"},
    {"h:1?", kConnect, "host=h:1 mark"},
    {"u:p@h:1", kConnect, "user=u pass=p host=h:1"},
    {"/a/../b", kConnect, "path=/a/../b"},
    {"*", kConnect, "host=*"},
    {"http://h/x", kConnect, "host=http: path=//h/x"},  // the authority runs to the first "/"
    // Targets that cannot be divided.
    {"", false, kFails},
    {"", kConnect, kFails},
    {"a", false, kFails},
    {"a/b", false, kFails},
    {"?x", false, kFails},
    {":x", false, kFails},
    {"1a:/x", false, kFails},
    {"+a:/x", false, kFails},
    {"*x", false, kFails},
    {"/%zz", false, kFails},
    {"/%4", false, kFails},
    {"/%", false, kFails},
    {"/a%2", false, kFails},
    {"http://h/%zz", false, kFails},
    {"http://a b/", false, kFails},   // space in the host
    {"http://h#/", false, kFails},    // "#" in the host
    {"http://h%41/", false, kFails},  // hosts escape only bytes from 0x80 up
    {"http://h%zz/", false, kFails},
    {"http://u\x80@h/", false, kFails},  // user information: ASCII only
    {"http://u^@h/", false, kFails},
    {"http://u%zz@h/", false, kFails},
    {"http://u:p%zz@h/", false, kFails},
    {"http://[::1/x", false, kFails},  // no "]"
    {"http://[::1]x/", false, kFails},  // no port after "]"
    {"a b", kConnect, kFails},
};

TEST(ParseRequestTarget, Divides) {
  for (const DivisionRow& row : kDivisions) {
    EXPECT_EQ(describe(parseRequestTarget(row.target, row.isConnect)), row.want)
        << "target: " << row.target << (row.isConnect ? " (CONNECT)" : "");
  }
}

struct TextRow {
  std::string_view target;
  bool isConnect;
  std::string_view text;
};

const TextRow kTexts[] = {
    {"/", false, "/"},
    {"/a/b", false, "/a/b"},
    {"/a?", false, "/a?"},      // a lone "?" stays
    {"/a??", false, "/a??"},    // both stay
    {"/a?b?", false, "/a?b?"},
    {"/a%2Fb%2f", false, "/a%2Fb%2f"},  // raw-path set: escaped "/" stays escaped, lower case kept
    {"/%7e%41", false, "/%7e%41"},
    {"/a!$&'()*+,;=:@[]~-._", false, "/a!$&'()*+,;=:@[]~-._"},
    {"/caf\xC3\xA9%2Fx%41", false, "/caf%C3%A9/xA"},  // written from the decoded path
    {"/caf\xC3\xA9", false, "/caf%C3%A9"},
    {"/a#b?c#d", false, "/a%23b?c#d"},  // "#" escaped in the path, as sent in the query
    {"/a?x=\xC3\xA9 %zz#", false, "/a?x=\xC3\xA9 %zz#"},  // the query is never escaped
    {"/a b", false, "/a%20b"},
    {"/a\"b", false, "/a%22b"},
    {"/a%22b", false, "/a%22b"},
    {"/a^b", false, "/a%5Eb"},
    {"/a\tb", false, "/a%09b"},
    {"/%00", false, "/%00"},
    {"/a%2Fb^", false, "/a/b%5E"},  // one byte outside the set: every escape is made canonical
    {"//x/a", false, "//x/a"},
    {"HTTP://User:Pass@Example.COM:8080/x?y", false, "http://User@Example.COM:8080/x?y"},
    {"http://u:p@h/", false, "http://u@h/"},
    {"http://u%40x%21:p@h/", false, "http://u%40x%21@h/"},
    {"http://@h/", false, "http://@h/"},
    {"http:/x", false, "http:///x"},  // the empty authority is written as "//"
    {"http:///x", false, "http:///x"},
    {"http://h", false, "http://h"},
    {"http://h?", false, "http://h?"},
    {"http://h%C3%A9:1/", false, "http://h%C3%A9:1/"},
    {"http://[fe80::1%25en0]/", false, "http://[fe80::1%25en0]/"},
    {"mailto:a@b?x", false, "mailto:a@b?x"},
    {"http:", false, "http:"},
    {"example.com:443", kConnect, "//example.com:443"},
    {"h:1/p?q", kConnect, "//h:1/p?q"},
    {"u:p@h:1/x", kConnect, "//u@h:1/x"},
    {"/a/../b", kConnect, "/a/../b"},
};

TEST(UrlText, GivesTheLogForm) {
  for (const TextRow& row : kTexts) {
    auto u = parseRequestTarget(row.target, row.isConnect);
    ASSERT_TRUE(u.has_value()) << "target: " << row.target;
    EXPECT_EQ(urlText(*u), row.text) << "target: " << row.target;
  }
}

TEST(EscapedPath, UsesTheRawPathOnlyWhenItDecodesToThePath) {
  Url u;
  u.path = "/x y";
  u.rawPath = "/x%20y";
  EXPECT_EQ(escapedPath(u), "/x%20y");
  u.rawPath = "/other";
  EXPECT_EQ(escapedPath(u), "/x%20y");
  u.path = "/a/b";
  u.rawPath = "/a%2Fb";
  EXPECT_EQ(escapedPath(u), "/a%2Fb");
  u.rawPath = "/a%2Fb%";  // does not decode
  EXPECT_EQ(escapedPath(u), "/a/b");
  u.rawPath.clear();
  u.path = "*";
  EXPECT_EQ(escapedPath(u), "%2A");
}

TEST(UrlText, WritesNoPasswordAndNoColonForIt) {
  Url u;
  u.scheme = "http";
  u.hasUser = true;
  u.username = "a:b";
  u.hasPassword = true;
  u.password = "secret";
  u.host = "h";
  EXPECT_EQ(urlText(u), "http://a%3Ab@h");
}

TEST(UrlText, AppendsToWhatIsThere) {
  auto u = parseRequestTarget("/a%20b?q", false);
  ASSERT_TRUE(u.has_value());
  std::string line = "GET ";
  appendUrlText(line, *u);
  EXPECT_EQ(line, "GET /a%20b?q");
}

// isEscapedPath must say exactly whether escapePath gives the text: a wrong "yes" loses the raw
// path of a request, a wrong "no" keeps one that is not needed.
TEST(IsEscapedPath, AgreesWithEscapePath) {
  const std::string_view paths[] = {"", "/", "/a b", "/caf\xC3\xA9", "/%", "/a?b#c", "/$&+,/:;=@", "*", "/\x7F\x01"};
  const std::string_view texts[] = {"",         "/",         "/a%20b",   "/a%20",   "/a%20bc", "/a b",  "/caf%C3%A9",
                                    "/caf%c3%a9", "/%25",      "/%",       "/%2",     "/a%3Fb%23c", "/$&+,/:;=@",
                                    "%2A",      "*",         "/%7F%01", "/%7F%0"};
  for (std::string_view path : paths) {
    for (std::string_view text : texts) {
      EXPECT_EQ(isEscapedPath(text, path), escapePath(path) == text) << '"' << path << "\" as \"" << text << '"';
    }
  }
}

struct DecodeRow {
  std::string_view in;
  std::optional<std::string> out;
};

TEST(PercentDecode, ReplacesEscapes) {
  const DecodeRow rows[] = {
      {"", ""},
      {"abc", "abc"},
      {"a%41+%2b", "aA++"},
      {"%aB%Ab", "\xAB\xAB"},
      {"%25", "%"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%g4", std::nullopt},
      {"a%", std::nullopt},
  };
  for (const DecodeRow& row : rows) {
    EXPECT_EQ(percentDecode(row.in), row.out) << "input: " << row.in;
  }
}

}  // namespace
}  // namespace http
