/*
 * Tests url::parse and url::Url against a table of accepted inputs, a table of rejected inputs,
 * and a few targeted cases. Each accepted input must serialise to the expected text through both
 * href and to_string. It must also give the expected host kind, host string, port, path and
 * origin, and reparse to the same href. Each rejected input must fail with a given ParseError
 * whose debug_text is the enumerator's name. The other tests cover resolving against a base, empty
 * versus absent query and fragment, and default ports.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using url::HostKind;
using url::ParseError;

struct Accepted {
  const char* input;
  const char* href;
  std::optional<HostKind> host_kind;  // nullopt: no host
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
  const char* origin;
};

// Only the input is printed; the other fields are expected outputs derived from it.
std::ostream& operator<<(std::ostream& os, const Accepted& c) {
  return os << '"' << c.input << '"';
}

class UrlAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(UrlAccepted, ParsesToComponentsAndSerialises) {
  const auto& c = GetParam();
  auto parsed = url::parse(c.input);
  // The message, and with it error(), is evaluated only when the assertion fails, which is when
  // parsed holds an error.
  ASSERT_TRUE(parsed) << c.input << ": " << url::debug_text(parsed.error());
  EXPECT_EQ(parsed->href(), c.href);
  EXPECT_EQ(parsed->to_string(), c.href);
  // host() is dereferenced only after the check; a row with no host still compares host_str()
  // against the empty string.
  if (c.host_kind) {
    ASSERT_TRUE(parsed->host());
    EXPECT_EQ(parsed->host()->kind, *c.host_kind);
  } else {
    EXPECT_FALSE(parsed->host());
  }
  EXPECT_EQ(parsed->host_str(), c.host);
  // An explicit default port is dropped during parsing, so ":443" on https and ":80" on ws come
  // back as nullopt.
  EXPECT_EQ(parsed->port(), c.port);
  EXPECT_EQ(parsed->path(), c.path);
  // Origin is scheme, host and any non-default port for the http, https and ws rows; the rows with
  // an opaque path, an opaque host or a file URL expect the string "null".
  EXPECT_EQ(parsed->origin(), c.origin);
  // The serialisation reads back as the same URL.
  auto again = url::parse(parsed->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->href(), parsed->href());
}

// Worked numbers: in 0x7f.1 the first part is 127 and the last part 1 fills the remaining three
// bytes, giving 127.0.0.1. 3232235777 = 192·16777216 + 168·65536 + 1·256 + 1, giving 192.168.1.1.
// IPv6 output compresses the longest zero run, so in 1:0:0:2:0:0:0:3 the three-zero run becomes
// "::". In the mapped address, 192.168 becomes c0a8 and 0.1 becomes 1.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlAccepted,
    testing::Values(
        // The web app's addresses and the development server.
        Accepted{"https://www.nevatro.example/streaming", "https://www.nevatro.example/streaming",
                 HostKind::domain, "www.nevatro.example", std::nullopt, "/streaming",
                 "https://www.nevatro.example"},
        Accepted{"http://localhost:3000/studio?x=1#top", "http://localhost:3000/studio?x=1#top",
                 HostKind::domain, "localhost", 3000, "/studio", "http://localhost:3000"},
        // Case folding, default port dropped, empty path becomes "/".
        Accepted{"HTTPS://WWW.Example.COM:443", "https://www.example.com/", HostKind::domain,
                 "www.example.com", std::nullopt, "/", "https://www.example.com"},
        Accepted{"ws://h:80/x", "ws://h/x", HostKind::domain, "h", std::nullopt, "/x", "ws://h"},
        // Dot segments, backslashes and percent-encoding in special paths.
        Accepted{"http://h/a/./b/../c\\d e", "http://h/a/c/d%20e", HostKind::domain, "h",
                 std::nullopt, "/a/c/d%20e", "http://h"},
        Accepted{"http://h/%2e%2E/x/..", "http://h/", HostKind::domain, "h", std::nullopt, "/",
                 "http://h"},
        // Userinfo is kept and encoded; it is not part of the origin.
        Accepted{"https://us er:p@ss@h/", "https://us%20er:p%40ss@h/", HostKind::domain, "h",
                 std::nullopt, "/", "https://h"},
        // IPv4 in its number forms, IPv6 compressed.
        Accepted{"http://0x7f.1/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", std::nullopt,
                 "/", "http://127.0.0.1"},
        Accepted{"http://3232235777", "http://192.168.1.1/", HostKind::ipv4, "192.168.1.1",
                 std::nullopt, "/", "http://192.168.1.1"},
        Accepted{"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", HostKind::ipv6, "[::1]",
                 8080, "/", "http://[::1]:8080"},
        Accepted{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", HostKind::ipv6,
                 "[1:0:0:2::3]", std::nullopt, "/", "http://[1:0:0:2::3]"},
        Accepted{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", HostKind::ipv6,
                 "[::ffff:c0a8:1]", std::nullopt, "/", "http://[::ffff:c0a8:1]"},
        // IDNA: non-ASCII and full-width hosts.
        Accepted{"https://Bücher.example/", "https://xn--bcher-kva.example/", HostKind::domain,
                 "xn--bcher-kva.example", std::nullopt, "/", "https://xn--bcher-kva.example"},
        Accepted{"https://faß.example/", "https://xn--fa-hia.example/", HostKind::domain,
                 "xn--fa-hia.example", std::nullopt, "/", "https://xn--fa-hia.example"},
        Accepted{"http://\xEF\xBC\xA1\xE3\x80\x82"
                 "com/",
                 "http://a.com/", HostKind::domain, "a.com", std::nullopt, "/", "http://a.com"},
        // No authority: opaque paths.
        Accepted{"mailto:x", "mailto:x", std::nullopt, "", std::nullopt, "x", "null"},
        Accepted{"data:text/plain,a b", "data:text/plain,a b", std::nullopt, "", std::nullopt,
                 "text/plain,a b", "null"},
        // Non-special schemes keep an opaque host; "file" hosts may be empty.
        Accepted{"nevatro://localhost", "nevatro://localhost", HostKind::opaque, "localhost",
                 std::nullopt, "", "null"},
        Accepted{"foo://", "foo://", HostKind::empty, "", std::nullopt, "", "null"},
        Accepted{"file:///C|/x/../../y", "file:///C:/y", HostKind::empty, "", std::nullopt, "/C:/y",
                 "null"},
        Accepted{"file://localhost/etc", "file:///etc", HostKind::empty, "", std::nullopt, "/etc",
                 "null"},
        // Surrounding blanks go, tabs and newlines inside too.
        Accepted{"  \thttp://h/a\nb \x01", "http://h/ab", HostKind::domain, "h", std::nullopt,
                 "/ab", "http://h"}));

// debug is the text debug_text must give for error; it is checked apart from the enum value.
struct Rejected {
  const char* input;
  ParseError error;
  const char* debug;
};

std::ostream& operator<<(std::ostream& os, const Rejected& c) {
  return os << '"' << c.input << '"';
}

class UrlRejected : public testing::TestWithParam<Rejected> {};

TEST_P(UrlRejected, FailsWithItsKind) {
  const auto& c = GetParam();
  auto parsed = url::parse(c.input);
  // The streamed message runs only when the assertion fails, which is when parsed holds a URL, so
  // there is an href to print.
  ASSERT_FALSE(parsed) << c.input << " parsed as " << parsed->href();
  EXPECT_EQ(parsed.error(), c.error) << c.input;
  EXPECT_EQ(url::debug_text(parsed.error()), c.debug);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlRejected,
    testing::Values(
        Rejected{"", ParseError::RelativeUrlWithoutBase, "RelativeUrlWithoutBase"},
        Rejected{"no-scheme", ParseError::RelativeUrlWithoutBase, "RelativeUrlWithoutBase"},
        Rejected{"/streaming", ParseError::RelativeUrlWithoutBase, "RelativeUrlWithoutBase"},
        Rejected{"http://", ParseError::EmptyHost, "EmptyHost"},
        Rejected{"https://user@/", ParseError::EmptyHost, "EmptyHost"},
        Rejected{"http://h:65536/", ParseError::InvalidPort, "InvalidPort"},
        Rejected{"http://h:8o/", ParseError::InvalidPort, "InvalidPort"},
        Rejected{"http://1.2.3.256/", ParseError::InvalidIpv4Address, "InvalidIpv4Address"},
        Rejected{"http://1.2.3.4.5/", ParseError::InvalidIpv4Address, "InvalidIpv4Address"},
        Rejected{"http://foo.09/", ParseError::InvalidIpv4Address, "InvalidIpv4Address"},
        Rejected{"http://[::1/", ParseError::InvalidIpv6Address, "InvalidIpv6Address"},
        Rejected{"http://[1::2::3]/", ParseError::InvalidIpv6Address, "InvalidIpv6Address"},
        Rejected{"http://a b/", ParseError::InvalidDomainCharacter, "InvalidDomainCharacter"},
        Rejected{"http://a%25b/", ParseError::InvalidDomainCharacter, "InvalidDomainCharacter"},
        Rejected{"foo://a<b/", ParseError::InvalidDomainCharacter, "InvalidDomainCharacter"},
        Rejected{"http://a\xE2\x80\x8D\x62/", ParseError::IdnaError, "IdnaError"},
        Rejected{"http://%FF/", ParseError::IdnaError, "IdnaError"}));

// Against the base: "" keeps path and query but drops the fragment, "?x" replaces only the query,
// "#g" only the fragment, and "//" brings a new authority. "http:x" has a different scheme from
// the https base, so it parses as absolute with x as its host.
TEST(UrlRelative, ResolvesAgainstABase) {
  auto base = url::parse("https://h.example/app/page?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* input;
    const char* href;
  };
  for (const auto& c :
       {Case{"other", "https://h.example/app/other"}, Case{"../up", "https://h.example/up"},
        Case{"?x", "https://h.example/app/page?x"}, Case{"#g", "https://h.example/app/page?q#g"},
        Case{"//cdn.example/a", "https://cdn.example/a"}, Case{"", "https://h.example/app/page?q"},
        Case{"http:x", "http://x/"}}) {
    // The second argument points at the base; the rejected table shows that relative inputs fail
    // without one.
    auto parsed = url::parse(c.input, &*base);
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(parsed->href(), c.href) << c.input;
  }
  // A base with an opaque path cannot resolve a path-relative input, but a fragment-only input
  // still attaches to it.
  auto opaque = url::parse("mailto:x");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(url::parse("y", &*opaque).error(), ParseError::RelativeUrlWithCannotBeABaseBase);
  EXPECT_EQ(url::parse("#y", &*opaque)->href(), "mailto:x#y");
}

TEST(UrlQueryAndFragment, KeepEmptyDistinctFromAbsent) {
  auto none = url::parse("https://h/p");
  // "?#" gives a query and a fragment that are present but empty, and href keeps both markers.
  auto empty = url::parse("https://h/p?#");
  ASSERT_TRUE(none && empty);
  EXPECT_FALSE(none->query());
  EXPECT_FALSE(none->fragment());
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(empty->href(), "https://h/p?#");
  // Special queries encode "'"; fragments encode "`".
  EXPECT_EQ(url::parse("https://h/?a'b c#d`e")->href(), "https://h/?a%27b%20c#d%60e");
  // Under the non-special foo scheme the same apostrophe stays raw; only special-scheme queries
  // encode it.
  EXPECT_EQ(url::parse("foo://h/?a'b")->href(), "foo://h/?a'b");
}

// port_or_known_default falls back to the scheme default when no port is written, and file has
// none. "00080" reads as decimal 80, the http default, so href drops it.
TEST(UrlPort, KnownDefaults) {
  EXPECT_EQ(url::parse("https://h/")->port_or_known_default(), 443);
  EXPECT_EQ(url::parse("http://h:8080/")->port_or_known_default(), 8080);
  EXPECT_EQ(url::parse("file:///x")->port_or_known_default(), std::nullopt);
  EXPECT_EQ(url::parse("http://h:00080/")->href(), "http://h/");
}

}  // namespace
