/*
 * Parses URL text into a Url and serializes it back, following the state machine of the WHATWG URL
 * Standard. parse() builds a Parser, which first trims the input and strips tab and newline bytes.
 * run() then walks the input one byte at a time through its states, filling in scheme, userinfo,
 * host, port, path, query and fragment, and for relative input copies parts from an optional base.
 * Host text goes through parse_host, which chooses IPv6, opaque, IPv4 or domain handling;
 * non-ASCII labels are converted by libidn2. The Url accessors rebuild the href, path and origin
 * from the stored parts.
 */
#include "platform/url/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace url {

// Returns the enumerator's own name, which suits logs and test output.
std::string_view debug_text(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost:
      return "EmptyHost";
    case ParseError::IdnaError:
      return "IdnaError";
    case ParseError::InvalidPort:
      return "InvalidPort";
    case ParseError::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case ParseError::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case ParseError::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case ParseError::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case ParseError::RelativeUrlWithCannotBeABaseBase:
      return "RelativeUrlWithCannotBeABaseBase";
  }
  // Reached only for values outside the enumerators.
  return "UnknownError";
}

namespace {

// at() returns this past the end, and real bytes are read as unsigned char values 0 to 255, so the
// end of input can never match a byte.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Valid only after is_hex has accepted c. OR-ing 0x20 lower-cases a letter, so 'F' becomes 'f' and
// gives 15.
int hex_value(int c) {
  if (is_digit(c))
    return c - '0';
  return (c | 0x20) - 'a' + 10;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = to_lower(c);
  return out;
}

// The comparison is ASCII-only and case-insensitive; lengths must match first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower(x) == to_lower(y);
         });
}

// Selects which bytes append_encoded percent-encodes. The query, path and userinfo sets each grow
// from the one before them.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E)
    return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return query;
    case EncodeSet::special_query:
      return query || c == '\'';
    case EncodeSet::path:
      return path;
    case EncodeSet::userinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Uses uppercase hex: byte 0xE9 gives index 14 for 'E' and index 9 for '9', so the output is
// "%E9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// A '%' without two hex digits after it is copied as it is, so "a%2Fb" becomes "a/b" while "a%zz"
// stays unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bytes that may not appear in an opaque host. '%' is absent here and is added by
// is_forbidden_domain.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding and IDNA conversion, so a decoded "%25" or a control byte in a
// domain is rejected.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -----------------------------------------------------------------

// Parses one dotted part ("0x1f", "017", "12"); values past 2^32 saturate,
// which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  // "0x" or "0X" selects hex, and a leading "0" with more digits selects octal; "0" alone stays
  // decimal zero. Bare "0x" leaves no digits and yields 0. For example, "0x1f" gives 31 and "017"
  // gives 15.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int digit;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (radix == 10 && is_digit(ch)) {
      digit = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Saturating at 2^32 keeps the repeated multiply from overflowing 64 bits. That value already
    // exceeds every limit that parse_ipv4 applies.
    if (value > 0xFFFFFFFFull)
      value = 0x100000000ull;
  }
  return value;
}

// Always returns at least one part. "a..b" gives an empty middle part, and "a." gives a trailing
// empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// A single trailing dot is dropped, at most four parts are allowed, and an empty part fails. Every
// part but the last must fit in a byte, and the last part fills the remaining bytes.
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::unexpected(ParseError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n)
      return std::unexpected(ParseError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return std::unexpected(ParseError::InvalidIpv4Address);
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit)
    return std::unexpected(ParseError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Writes the most significant byte first, in decimal, separated by dots.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i)
      out += '.';
  }
  return out;
}

// --- IPv6 -----------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view s) {
  // Parses eight 16-bit pieces. compress records the piece index at "::", and the pieces written
  // after it are later moved to the end.
  const auto fail = std::unexpected(ParseError::InvalidIpv6Address);
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof;
  };
  // The input may start with "::", but a single leading colon fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8)
      return fail;
    if (at(p) == ':') {
      if (compress)
        return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Reads at most four hex digits; a fifth digit fails at the final else branch.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0)
        return fail;
      p -= length;
      if (piece > 6)
        return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p)))
          return fail;
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return fail;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255)
            return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece;
      }
      if (numbers_seen != 4)
        return fail;
      break;
    } else if (at(p) == ':') {
      // A colon that ends the input, as in "1:2:", fails.
      ++p;
      if (at(p) == kEof)
        return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Swaps the pieces after compress into the last slots. For "::1", compress is 1, the 1 lands in
  // piece 1, swaps is 1, and piece 7 receives it, so the address is 0:0:0:0:0:0:0:1.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

// Pieces are lowercase hex without leading zeros. Because best starts at 1 and a run must be
// strictly longer, only runs of two or more qualify, and the first of equal runs wins.
// [1,0,0,0,0,0,0,0] serializes as "[1::]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0)
      continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 nothing precedes the run, so both colons are written; elsewhere the previous
      // piece has already written one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7)
      out += ':';
  }
  out += ']';
  return out;
}

// --- Hosts ----------------------------------------------------------------

// Characters where UTS #46 non-transitional and transitional processing differ.
bool has_deviation_character(std::string_view label) {
  return label.find("\xC3\x9F") != std::string_view::npos ||      // U+00DF sharp s
         label.find("\xCF\x82") != std::string_view::npos ||      // U+03C2 final sigma
         label.find("\xE2\x80\x8C") != std::string_view::npos ||  // U+200C ZWNJ
         label.find("\xE2\x80\x8D") != std::string_view::npos;    // U+200D ZWJ
}

// Each label is converted on its own. An empty label, as from "a..b", stays empty.
std::expected<std::string, ParseError> label_to_ascii(std::string_view label) {
  if (std::all_of(label.begin(), label.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII labels, "xn--" ones included, are only lower-cased, as browsers do.
    return lower(label);
  }
  const std::string text(label);
  // libidn2 allocates the output, and the unique_ptr frees it on every path, including failure.
  auto run = [&](int flags) -> std::optional<std::string> {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(text.c_str(), &out, flags);
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr)
      return std::nullopt;
    return std::string(out);
  };
  if (auto ascii = run(IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT))
    return *ascii;
  // libidn2 applies the stricter IDNA2008 repertoire on top of UTS #46, which
  // refuses symbols such as U+2603 that URL hosts allow. Its transitional mode
  // checks UTS #46 validity only and gives the same answer for labels without
  // deviation characters.
  if (!has_deviation_character(label)) {
    if (auto ascii = run(IDN2_TRANSITIONAL | IDN2_NFC_INPUT))
      return *ascii;
  }
  return std::unexpected(ParseError::IdnaError);
}

// Domain to ASCII with the URL rules: no STD3 rules, no DNS length limits,
// non-transitional processing.
std::expected<std::string, ParseError> domain_to_ascii(std::string domain) {
  // The full stops that UTS #46 maps to "." separate labels too.
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    // Each of these full stops is replaced by a one-byte ".". Since the replacement is shorter,
    // searching from at + 1 cannot skip a match.
    for (auto at = domain.find(dot); at != std::string::npos; at = domain.find(dot, at + 1)) {
      domain.replace(at, dot.size(), ".");
    }
  }
  std::string result;
  bool first = true;
  for (auto label : split_dots(domain)) {
    if (!first)
      result += '.';
    first = false;
    auto ascii = label_to_ascii(label);
    if (!ascii)
      return ascii;
    result += *ascii;
  }
  // An empty domain fails; for example, an input that decodes to nothing ends here.
  if (result.empty())
    return std::unexpected(ParseError::IdnaError);
  return result;
}

// Used for non-special schemes. '%' is allowed through, bytes outside printable ASCII are
// percent-encoded, and empty input gives an empty host.
std::expected<Host, ParseError> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '%' && is_forbidden_host(c))
      return std::unexpected(ParseError::InvalidDomainCharacter);
    append_encoded(out, c, EncodeSet::c0);
  }
  return Host{out.empty() ? HostKind::empty : HostKind::opaque, out};
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return std::unexpected(ParseError::InvalidIpv6Address);
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return std::unexpected(address.error());
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque)
    return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii)
    return std::unexpected(ascii.error());
  for (char c : *ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError::InvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4)
      return std::unexpected(v4.error());
    return Host{HostKind::ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

// --- Paths ----------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
    return false;
  if (s.size() == 2)
    return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The percent-encoded dot is matched in either case, so "%2E" counts as a single dot too.
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// Schemes without a known port, file included, get no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

namespace {
// These six schemes treat a backslash like a slash and need a host. They also get the special
// query encode set.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}
}  // namespace

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

// Falls back to the scheme's default, because the parser drops an explicit port that equals it.
std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme_);
}

// An opaque path is its single stored string. Otherwise each segment gets a leading "/", so an
// empty segment list gives "" and [""] gives "/".
std::string Url::path() const {
  if (opaque_path_)
    return path_.empty() ? std::string() : path_.front();
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->text;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a host.
    out += "/.";
  }
  out += path();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// A blob URL takes the origin of its inner http or https URL. A file URL and any non-special URL
// give "null". The port appears only when it differs from the default.
std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https"))
      return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_str();
    if (port_)
      out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

// Parses a single input: it holds the prepared text, the optional base, the Url being built and
// the cursor p_.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(prepare(input)), base_(base) {}

  std::expected<Url, ParseError> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  static std::string prepare(std::string_view input) {
    // Every byte at or below 0x20 counts, which covers space and all C0 controls.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front()))
      input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back()))
      input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r')
        out += c;
    }
    return out;
  }

  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  // remaining() is the text after the current byte; rest() includes the current byte.
  std::string_view remaining() const {
    return p_ + 1 < in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  std::string_view rest() const {
    return p_ < in_.size() ? std::string_view(in_).substr(p_) : std::string_view();
  }
  void step_back() { --p_; }  // wraps to SIZE_MAX before the first character; ++ brings it to 0
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty())
      path.pop_back();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  std::size_t p_ = 0;
};

// Each pass reads the byte at p_. A state that must see the same byte again calls step_back so the
// loop's ++p_ returns to it.
std::expected<Url, ParseError> Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  // at_sign_seen and password_token_seen split userinfo at its first '@' and first ':'.
  // inside_brackets stops an IPv6 colon from starting a port.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    switch (state) {
      // A first byte that is not a letter means there is no scheme, and the byte is seen again in
      // no_scheme.
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          step_back();
        }
        break;

      case State::scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          // For example, "file:" goes to the file state, and "http:x" against an http base may be
          // relative. "foo:/x" goes to path_or_authority, skipping the '/', and "mailto:x" gets an
          // opaque path.
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state = State::path_or_authority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          // A byte that cannot be in a scheme, such as the space in "a b:", restarts parsing from
          // the first byte as relative input.
          buffer.clear();
          state = State::no_scheme;
          p_ = static_cast<std::size_t>(-1);  // start over from the first character
        }
        break;

      // Relative input needs a base. When the base has an opaque path, only fragment-only input
      // such as "#x" is accepted.
      case State::no_scheme:
        if (!base_)
          return std::unexpected(ParseError::RelativeUrlWithoutBase);
        if (base_->opaque_path_ && c != '#') {
          return std::unexpected(ParseError::RelativeUrlWithCannotBeABaseBase);
        }
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          step_back();
        } else {
          state = State::file;
          step_back();
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          step_back();
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          step_back();
        }
        break;

      // The scheme comes from the base. With empty input, everything but the fragment is copied.
      // "?q" keeps the base path and replaces the query. "x" drops the base's last segment, then
      // appends "x".
      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            step_back();
          }
        }
        break;

      // "//h" reads a new authority, while "/p" keeps the base's authority with a new path.
      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          step_back();
        }
        break;

      // Missing slashes are tolerated, so "http:example.com" still reads "example.com" as the
      // host.
      case State::special_authority_slashes:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::special_authority_ignore_slashes;
          step_back();
        }
        break;

      // Skips any number of slashes and backslashes before the authority.
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          step_back();
        }
        break;

      // At each '@' the buffer holds userinfo. A later '@' means the earlier one belonged to
      // userinfo, so it is restored as "%40". For example, "a:b@c@host" gives user "a" and
      // password "b%40c".
      case State::authority:
        if (c == '@') {
          if (at_sign_seen)
            buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(ch), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty())
            return std::unexpected(ParseError::EmptyHost);
          // Moves the cursor back over the bytes collected since the last '@', or over all of
          // them, so the host state reads them again.
          p_ -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A colon outside brackets starts the port, so "[::1]:8080" splits correctly.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty())
            return std::unexpected(ParseError::EmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host)
            return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          step_back();
          if (special() && buffer.empty())
            return std::unexpected(ParseError::EmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host)
            return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[')
            inside_brackets = true;
          if (c == ']')
            inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros are allowed; anything past 65535 is not.
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535)
                return std::unexpected(ParseError::InvalidPort);
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == value) {
              url_.port_.reset();
            } else {
              url_.port_ = value;
            }
            buffer.clear();
          }
          state = State::path_start;
          step_back();
        } else {
          return std::unexpected(ParseError::InvalidPort);
        }
        break;

      // The host starts empty. With a file base, a relative input inherits the base's host, path
      // and query, and a leading drive letter replaces the base path instead of shortening it.
      case State::file:
        url_.scheme_ = "file";
        url_.host_ = Host{HostKind::empty, ""};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::path;
            step_back();
          }
        } else {
          state = State::path;
          step_back();
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_.front())) {
              url_.path_.push_back(base_->path_.front());
            }
          }
          state = State::path;
          step_back();
        }
        break;

      // "localhost" becomes an empty host. A drive letter in the host position stays in the
      // buffer, so the path state takes it as the first segment.
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          step_back();
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment; buffer carries over.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_ = Host{HostKind::empty, ""};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host)
              return std::unexpected(host.error());
            if (host->text == "localhost")
              host = Host{HostKind::empty, ""};
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      // Special schemes consume one leading slash here. For other schemes, input that ends here
      // leaves the path empty.
      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\')
            step_back();
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/')
            step_back();
        }
        break;

      // A segment ends at '/', at '\' for special schemes, at '?', at '#' or at the end of input.
      // ".." removes the last segment and "." is dropped; either one at the end adds an empty
      // segment so the path ends in "/". For example, "/a/b/../c" gives ["a","c"], and "/a/.."
      // gives [""], which is "/".
      case State::path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash)
              url_.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              // Only the first segment of a file path is normalized, turning "C|" into "C:".
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;
      }

      // Bytes are appended with only the c0 set, so "mailto:a b" keeps its space.
      case State::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that it survives
          // a round trip through text.
          const auto next = remaining();
          const bool before_suffix = !next.empty() && (next.front() == '?' || next.front() == '#');
          url_.path_.front() += before_suffix ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url_.path_.front(), static_cast<unsigned char>(c), EncodeSet::c0);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          // Special schemes also encode the single quote in the query.
          append_encoded(*url_.query_, static_cast<unsigned char>(c),
                         special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) {
          append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
        }
        break;
    }
    // The loop stops after the end-of-input pass. p_ equals SIZE_MAX only just after a restart or
    // a step back from the first byte, so the loop goes on in that case.
    if (p_ != static_cast<std::size_t>(-1) && p_ >= in_.size())
      break;
  }
  return std::move(url_);
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

}  // namespace url
