// Header fields: canonical names, lists of values, lookups in any spelling.
#include <gtest/gtest.h>

#include "platform/base/chars.h"
#include "platform/http/escape.h"
#include "platform/http/header_fields.h"

namespace http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"content-type", "Content-Type"},
      {"ACCESS-CONTROL-ALLOW-ORIGIN", "Access-Control-Allow-Origin"},
      {"x-", "X-"},
      {"-x", "-X"},
      {"etag", "Etag"},
      {"a1b-2c", "A1b-2c"},
      {"foo bar", "foo bar"},    // not a token: unchanged
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(canonicalHeaderKey(r.in), r.want) << '"' << r.in << '"';
}

TEST(KnownNameId, EachKnownNameOnlyInItsOwnSpelling) {
  for (size_t i = 0; i < kKnownNames.size(); ++i) {
    const std::string name(kKnownNames[i]);
    EXPECT_EQ(knownNameId(name), i + 1) << name;
    EXPECT_EQ(knownNameId(base::asciiLower(name)), 0) << name;
    EXPECT_EQ(knownNameId(name + "s"), 0) << name;
  }
  EXPECT_EQ(knownNameId(""), 0);
  EXPECT_EQ(knownNameId(std::string(300, 'a')), 0);
}

TEST(HeaderFields, AddSetRemoveAndLookups) {
  HeaderFields h;
  h.add("access-control-allow-origin", "*");
  h.add("X-Thing", "1");
  h.add("x-thing", "2");
  EXPECT_EQ(h.entries()[0].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(h.count("X-THING"), 2u);
  EXPECT_EQ(h.values("x-thing"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.get("X-Thing"), "1");
  h.set("x-thing", "3");
  EXPECT_EQ(h.values("X-Thing"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.get("Missing"), "");
  EXPECT_EQ(h.find("Missing"), nullptr);
  h.add("Empty", "");
  ASSERT_NE(h.find("empty"), nullptr);  // present with an empty value
  h.remove("X-THING");
  EXPECT_FALSE(h.has("X-Thing"));
  // A known name added in another spelling is found by its own, and the other way round.
  h.add("content-TYPE", "text/plain");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  EXPECT_EQ(h.get(std::string_view("CONTENT-type")), "text/plain");
  h.remove("Content-Type");
  EXPECT_FALSE(h.has("content-type"));
  // A name that is not a token is matched only byte for byte.
  h.add("odd name", "v");
  EXPECT_TRUE(h.has("odd name"));
  EXPECT_FALSE(h.has("Odd Name"));
}

// Removed and cleared entries are kept for reuse; none of them may show through again.
TEST(HeaderFields, ReusedEntriesNeverShowThrough) {
  HeaderFields h;
  for (std::string_view name : {"A", "Long-Name-That-Is-Not-Stored-Inline", "B", "C"}) h.add(name, std::string(40, name[0]));
  h.remove("b");
  h.remove("A");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0].name, "Long-Name-That-Is-Not-Stored-Inline");
  EXPECT_EQ(h.entries()[1].name, "C");
  h.add("d", "4");
  EXPECT_EQ(h.entries().back().name, "D");
  EXPECT_EQ(h.get("D"), "4");
  EXPECT_FALSE(h.has("A"));
  EXPECT_FALSE(h.has("B"));

  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.has("C"));
  h.add("x-y", "z");
  HeaderFields fresh;
  fresh.add("X-Y", "z");
  EXPECT_TRUE(h == fresh);

  HeaderFields moved = std::move(h);
  EXPECT_TRUE(moved == fresh);
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): a list moved from is empty
  h.add("Q", "1");
  EXPECT_EQ(h.entries().size(), 1u);
}

TEST(Escape, PathHostAndUserName) {
  EXPECT_EQ(escapePath("/a b/c?d#e%f/é$&+,:;=@!'()*[]~"), "/a%20b/c%3Fd%23e%25f/%C3%A9$&+,:;=@%21%27%28%29%2A%5B%5D~");
  EXPECT_EQ(escapeHost("h\xc3\xa9:80[]<>\"!% "), "h%C3%A9:80[]<>\"!%25%20");
  EXPECT_EQ(escapeUserName("u@s:e$&+,;=!"), "u%40s%3Ae$&+,;=%21");
}

}  // namespace
}  // namespace http
