/*
 * Pins down how URL text is parsed, resolved against a base, brought to canonical form and shown
 * in logs, along with the loopback test. The cases sit mainly in tables of input and expected
 * result, run in a loop that names the input on failure, so a new spelling is one more row. The
 * tests share no state; a failed ASSERT inside a loop ends that test and skips the rows after it.
 */
#include "url/url.h"

#include <gtest/gtest.h>

namespace veltrane::url {
namespace {

TEST(UrlResolve, ReferencesResolveAsABrowserResolvesThem) {
  // Carries a query and a fragment so that the rows show when each survives: "#frag" keeps "z=1",
  // "?q" replaces it, and "a/b" drops both.
  auto base = Url::parse("https://origin.example/dir/file?z=1#top");
  ASSERT_TRUE(base);
  struct Case {
    std::string_view reference, expected;
  };
  // The base's folder is "/dir/", so "../x" gives "/x"; the two further ".." in "../../../x" find
  // nothing left to remove.
  for (const auto& c : std::initializer_list<Case>{
           {"//host.example/x", "https://host.example/x"},  // the base's scheme, another host
           {"a/b", "https://origin.example/dir/a/b"},       // against the base's folder
           {"../x", "https://origin.example/x"},
           {"../../../x", "https://origin.example/x"},  // never above the root
           {"./a/./b/../c", "https://origin.example/dir/a/c"},
           {"/abs?k", "https://origin.example/abs?k"},
           {"?q", "https://origin.example/dir/file?q"},
           {"#frag", "https://origin.example/dir/file?z=1#frag"},
           {"", "https://origin.example/dir/file?z=1"},
           {"http://other.example:8080/y", "http://other.example:8080/y"},
           {"HTTPS://Other.Example:443/y", "https://other.example/y"},
       }) {
    auto r = base->resolve(c.reference);
    ASSERT_TRUE(r) << c.reference << ": " << r.error();
    EXPECT_EQ(r->text(), c.expected) << c.reference;
  }
  // The bare "//" fails for its empty authority, the second for the '%' in its host, and the
  // others for a backslash or a line break, all before libcurl reads them.
  for (std::string_view bad : {"//", "//local%68ost/x", "a\\b", "//h\\@evil/", "/x\ny"})
    EXPECT_FALSE(base->resolve(bad)) << bad;
}

TEST(UrlParse, PartsAndTheSpellingsItRefuses) {
  // Scheme and host are lowered, "/a/../b" shrinks to "/b", and 8080 stays in the origin because
  // the default for http is 80.
  auto u = Url::parse("HTTP://User:pw@LocalHost:8080/a/../b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->host(), "localhost");
  EXPECT_EQ(u->port(), 8080);
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->path(), "/b");
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "f");
  EXPECT_EQ(u->origin(), "http://localhost:8080");
  EXPECT_EQ(u->loggable(), "http://localhost:8080/b");

  struct Case {
    std::string_view text, origin;
  };
  // Port 443 is left out for https and wss alike. 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1.
  // The app scheme has no default port and none is written, so none is shown.
  for (const auto& c : std::initializer_list<Case>{
           {"https://h.example", "https://h.example"},
           {"https://h.example:443/x", "https://h.example"},
           {"wss://h.example:443/x", "wss://h.example"},
           {"http://[::1]:9/", "http://[::1]:9"},
           {"http://2130706433/", "http://127.0.0.1"},  // one address, one spelling
           {"veltrane-app://localhost/index.html", "veltrane-app://localhost"},
       }) {
    auto p = Url::parse(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->origin(), c.origin) << c.text;
  }
  for (std::string_view bad :
       {"", "https://", "https:///x", "https:x", "//h/x", "h.example/x", "https://local%68ost/",
        "https://a.example\\@b.example/", "https://h/a\\b", "https://h/\x01", "https://h:99999/",
        "https://h:x/", "https://a b/",
        "https://b\xc3\xbc"
        "cher.example/",
        "https://*.h/", "http://[::1/"})
    EXPECT_FALSE(Url::parse(bad)) << bad;
  // With the default, Resolve, this path would be "/a/c".
  auto as_written = Url::parse("https://h/a/./b/../c", DotSegments::Keep);
  ASSERT_TRUE(as_written);
  EXPECT_EQ(as_written->path(), "/a/./b/../c");
  auto pattern = Url::parse_pattern("https://*.cdn.example/*");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->host(), "*.cdn.example");
  EXPECT_EQ(pattern->path(), "/*");
}

TEST(UrlCanonical, TwoSpellingsOfOneAddressShareOneForm) {
  struct Case {
    std::string_view text, canonical;
  };
  // In the first row the path becomes "/a/%7euser/%2f" and then "/a/~user/%2F", since '~' is
  // unreserved and '/' is not; in the query "%41" turns into "A" and the space into "%20".
  for (const auto& c : std::initializer_list<Case>{
           {"HTTP://LOCALHOST:80/a/./b/../%7euser/%2f?q=%41 b#frag",
            "http://localhost/a/~user/%2F?q=A%20b"},
           {"https://h/v1/%2e%2E/v2/x", "https://h/v2/x"},  // escaped dot segments count
           {"https://h/%61dmin", "https://h/admin"},
           {"https://h", "https://h/"},
           {"https://h/x?", "https://h/x"},
       }) {
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u) << c.text;
    auto n = u->canonical();
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->text(), c.canonical) << c.text;
  }
  // Parsing has to accept these, because its result is dereferenced unchecked; the refusal comes
  // from canonical(). The last one shows that the query is held to the same rule as the path.
  for (std::string_view bad : {"http://h/%zz", "http://h/%4", "http://h/?a=%"})
    EXPECT_FALSE(Url::parse(bad)->canonical()) << bad;
}

TEST(UrlLoopback, DottedLiteralsAndLocalhostOnly) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  // "127.0.0.1.example.com" starts right but has five dots and letters, and "localhost.example"
  // fails because the name must match whole.
  for (const auto& c : std::initializer_list<Case>{{"localhost", true},
                                                   {"[::1]", true},
                                                   {"127.0.0.1", true},
                                                   {"127.255.0.9", true},
                                                   {"127.0.0.1.example.com", false},
                                                   {"128.0.0.1", false},
                                                   {"localhost.example", false},
                                                   {"[::2]", false}})
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// Every log line and error text names an address in this one form, whoever was handed it.
TEST(UrlLoggable, NoCredentialsQueryFragmentOrContent) {
  struct Case {
    std::string_view text, shown;
  };
  // The '@' in "/p@q" is shown because that text parses; the '@' test is reached only by text that
  // does not, such as "user:pw@host/x?q". "about:blank#x" has no "//", so it goes the same way and
  // is merely cut at the '#'.
  for (const auto& c : std::initializer_list<Case>{
           {"https://a.example/p/q?code=secret#frag", "https://a.example/p/q"},
           {"https://user:pw@a.example/p", "https://a.example/p"},
           {"https://a.example?x=1", "https://a.example/"},
           {"https://a.example/p@q", "https://a.example/p@q"},
           {"https://h/p/q:x?key=1#f", "https://h/p/q:x"},
           {"https://h.example/a@b/c?q=1", "https://h.example/a@b/c"},
           {"http://user:pw@127.0.0.1:8/dl/uv.tar.gz?token=secret#part",
            "http://127.0.0.1:8/dl/uv.tar.gz"},
           {"about:blank#x", "about:blank"},
           // A data: address carries its content, which stays out: only the media type is named.
           {"data:text/plain;base64,c2VjcmV0", "data:text/plain"},
           {"DATA:,secret", "DATA:"},
           // Not a URL that can be read: nothing after a user part may be shown.
           {"user:pw@host/x?q", "(an unreadable address)"},
           {"not a url?secret", "not a url"},
       })
    EXPECT_EQ(loggable(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace veltrane::url
