/*
 * Tests splitting a URL into its parts, with a table of accepted and rejected texts, and decoding
 * form data. The two treat a bad percent escape differently: splitURL fails on it, while the form
 * decoding leaves it in the value as it stands.
 */
#include "quelmarksql/base/URL.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quelmarksql {
namespace {

TEST(URLTest, Split) {
  struct Case {
    const char* text;
    bool ok;
    const char *scheme, *host, *path, *query, *fragment, *user, *port;
  } cases[] = {
      {"http://u:p@h.example:80/a/b?x=1#f", true, "http", "h.example:80", "/a/b", "x=1", "f", "u", "80"},
      {"HTTPS://H/", true, "https", "H", "/", "", "", "", ""},
      {"proxy:3128", true, "proxy", "", "", "", "", "", ""},
      {"//host:1", true, "", "host:1", "", "", "", "", "1"},
      {"http://[::1]:8080", true, "http", "[::1]:8080", "", "", "", "", "8080"},
      {"http://a%20b", false},
      {"http://h:8x", false},
      {":foo", false},
      {"http://h/%zz", false},
      {"http://h/\x01", false},
      {"http://[::1", false},
      {"http://a b@h:1", false},
  };
  for (const Case& c : cases) {
    const auto r = splitURL(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // A rejected text has no parts to compare, and its Case leaves those pointers null.
    if (!r.ok() || !c.ok) continue;
    EXPECT_EQ(r->m_sScheme, c.scheme) << c.text;
    EXPECT_EQ(r->m_sHost, c.host) << c.text;
    EXPECT_EQ(r->m_sPath, c.path) << c.text;
    EXPECT_EQ(r->m_sRawQuery, c.query) << c.text;
    EXPECT_EQ(r->m_sFragment, c.fragment) << c.text;
    EXPECT_EQ(r->m_sUser, c.user) << c.text;
    EXPECT_EQ(r->Port(), c.port) << c.text;
  }
  const auto u = splitURL("http://bob:secret@h:1");
  // The password secret is replaced by 6, its number of characters; String keeps it.
  EXPECT_EQ(u->Redacted(), "http://bob:6@h:1");
  EXPECT_EQ(u->String(), "http://bob:secret@h:1");
}

TEST(URLTest, FormData) {
  const auto m = parseFormData("a=1&b=x%20y&c&d=p+q&e=%zz&&b2=%");
  // c has no equals sign and the piece between the two ampersands is empty, so neither gives an
  // entry.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}, {"d", "p q"}, {"e", "%zz"}, {"b2", "%"}}));
  EXPECT_TRUE(parseFormData("").empty());
  EXPECT_EQ(parseFormData("k=1&k=2").at("k"), "2");
  EXPECT_EQ(decodeURLParameter("a%2Bb+c"), "a+b c");
  EXPECT_EQ(decodeURLParameter("ok%4"), "ok%4");
}

}  // namespace
}  // namespace quelmarksql
