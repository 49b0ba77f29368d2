// URL parsing and serialisation as web browsers do it (the WHATWG URL rules):
// special schemes, IDNA domains, IPv4/IPv6 hosts, dot segments, percent-encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

// Why a text is not a URL. Names follow the usual failure kinds of URL parsers.
enum class ParseError {
  EmptyHost,                         // special URL with an empty host ("http://")
  IdnaError,                         // domain fails IDNA processing
  InvalidPort,                       // port not a number or above 65535
  InvalidIpv4Address,                // host ends in a number but is no IPv4 address
  InvalidIpv6Address,                // "[...]" host that is no IPv6 address
  InvalidDomainCharacter,            // forbidden code point in a host
  RelativeUrlWithoutBase,            // no scheme and no base
  RelativeUrlWithCannotBeABaseBase,  // relative text against a base like "mailto:x"
};

// "RelativeUrlWithoutBase", "EmptyHost", ... (the enumerator's name).
std::string_view debug_text(ParseError error);

enum class HostKind {
  domain,  // ASCII, lower-cased, IDNA-processed domain of a special URL
  ipv4,
  ipv6,    // serialised in brackets, compressed
  opaque,  // percent-encoded host of a non-special URL
  empty,   // "file:///x", "foo://" : a host that is the empty string
};

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;  // serialised form ("example.com", "10.0.0.1", "[::1]", "")
  bool operator==(const Host&) const = default;
};

class Url {
 public:
  // Scheme without ":" ("https").
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // Serialised host, or "" when there is none.
  std::string host_str() const { return host_ ? host_->text : std::string(); }
  // Explicit port; absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port or the special scheme's default.
  std::optional<std::uint16_t> port_or_known_default() const;
  // Path as serialised ("/a/b", "" or the opaque path of "mailto:x").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Without "?" / "#"; absent when the URL has none (present-but-empty is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_special() const;

  // Full serialisation.
  std::string href() const;
  std::string to_string() const { return href(); }
  // "https://example.com:8443", or "null" for an opaque origin.
  std::string origin() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one entry holding the whole text when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` (leading/trailing C0 controls and spaces, tabs and newlines
// are ignored as browsers do), relative to `base` when given.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme ("http" -> 80, "file" -> none).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace url
