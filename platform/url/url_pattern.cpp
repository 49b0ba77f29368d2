#include "platform/url/url_pattern.hpp"

#include <array>
#include <optional>
#include <vector>

namespace url {

namespace {

// One component compiled to literal chunks with a "*" (any run of text,
// empty included) between each two.
struct Component {
  std::vector<std::string> chunks;  // chunks.size() == number of wildcards + 1

  bool any() const { return chunks.size() == 2 && chunks[0].empty() && chunks[1].empty(); }

  // Matches by anchoring the first chunk at the start and the last at the end, then placing each
  // middle chunk at its leftmost spot in what remains. For chunks {"a","b","c"} and "axbyc", the
  // middle "xby" holds "b" at offset 1, so it matches.
  bool matches(std::string_view text) const {
    if (chunks.size() == 1)
      return text == chunks.front();
    const auto& first = chunks.front();
    const auto& last = chunks.back();
    // Keeps the prefix and suffix from overlapping: with chunks {"ab","ba"}, "aba" is rejected
    // here even though it starts with "ab" and ends with "ba".
    if (text.size() < first.size() + last.size())
      return false;
    if (!text.starts_with(first) || !text.ends_with(last))
      return false;
    // Leftmost placement of each middle chunk is optimal when the only
    // wildcard is "match anything".
    std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
      const auto at = middle.find(chunks[i]);
      if (at == std::string_view::npos)
        return false;
      middle.remove_prefix(at + chunks[i].size());
    }
    return true;
  }
};

// Two empty chunks form a bare "*", which accepts every text, the empty one included.
Component wildcard() {
  return Component{{"", ""}};
}

// The start of a ":name" group.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Splits raw component text on unescaped "*" and resolves "\" escapes; rejects
// the parts of the pattern syntax this matcher does not implement (groups,
// regular expressions, modifiers), so a pattern never means less than it says.
std::expected<std::vector<std::string>, std::string> split_wildcards(std::string_view raw,
                                                                     std::string_view name) {
  // Always starts with one chunk, so text with no "*" yields exactly one chunk and a literal
  // component.
  std::vector<std::string> chunks(1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\') {
      if (i + 1 == raw.size())
        return std::unexpected(std::string(name) + ": trailing backslash");
      // The escaped character joins the current chunk, so "\*" is a literal star and never starts
      // a new chunk.
      chunks.back() += raw[++i];
    } else if (c == '*') {
      chunks.emplace_back();
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+') {
      return std::unexpected(std::string(name) + ": unsupported pattern syntax '" + c + "'");
    } else if (c == ':' && i + 1 < raw.size() && is_name_start(raw[i + 1]) &&
               !raw.starts_with('[')) {  // an IPv6 host's colons are literal
      return std::unexpected(std::string(name) + ": named groups are not supported");
    } else {
      chunks.back() += c;
    }
  }
  return chunks;
}

// Finds the first character of `set` in `text` at or after `from`, skipping
// escaped characters.
std::size_t find_unescaped(std::string_view text, std::string_view set, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    // Skips the character after the backslash, so "\:" is never reported as a match for ":".
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (set.find(text[i]) != std::string_view::npos)
      return i;
  }
  return std::string_view::npos;
}

// Encodes bytes below `first_plain`, above "~" and those in `extra`.
void percent_encode_chunk(std::string& chunk, std::string_view extra,
                          unsigned char first_plain = 0x21) {
  // Digits and letters of one hex digit per nibble; for example 0x20 becomes "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < first_plain || c > 0x7E || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  chunk = std::move(out);
}

// A component left absent matches anything once compiled; an empty string matches only an empty
// value.
struct RawParts {
  std::string protocol;
  bool has_authority = false;
  std::optional<std::string> username, password, hostname, port, pathname, search, hash;
};

std::expected<RawParts, std::string> split_pattern(std::string_view text) {
  RawParts parts;
  // The first unescaped ":", "/", "?" or "#" must be a ":" past the first character, so "/path"
  // and ":x" are both rejected.
  const auto colon = find_unescaped(text, ":/?#");
  if (colon == std::string_view::npos || text[colon] != ':' || colon == 0) {
    return std::unexpected(std::string("a URL pattern needs a scheme"));
  }
  parts.protocol = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest.remove_prefix(2);
    const auto end = std::min(find_unescaped(rest, "/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // Userinfo ends at the last "@".
    std::size_t at = std::string_view::npos;
    // Scans every unescaped "@" and keeps the last, so "a@b@host" gives userinfo "a@b".
    for (auto i = find_unescaped(authority, "@"); i != std::string_view::npos;
         i = find_unescaped(authority, "@", i + 1)) {
      at = i;
    }
    if (at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      const auto sep = find_unescaped(userinfo, ":");
      parts.username = std::string(userinfo.substr(0, sep));
      if (sep != std::string_view::npos)
        parts.password = std::string(userinfo.substr(sep + 1));
      authority.remove_prefix(at + 1);
    }
    std::size_t host_end;
    // A bracketed IPv6 host runs through "]" so its colons are not read as the port separator;
    // anything other than ":" right after "]" is rejected.
    if (authority.starts_with("[")) {
      host_end = authority.find(']');
      if (host_end == std::string_view::npos) {
        return std::unexpected(std::string("hostname: unterminated IPv6 address"));
      }
      ++host_end;
    } else {
      host_end = std::min(find_unescaped(authority, ":"), authority.size());
    }
    parts.hostname = std::string(authority.substr(0, host_end));
    if (host_end < authority.size()) {
      if (authority[host_end] != ':')
        return std::unexpected(std::string("hostname: malformed"));
      parts.port = std::string(authority.substr(host_end + 1));
    }
  } else {
    // Without "//" the host pattern is the empty string, so it matches only URLs whose host is
    // empty or absent.
    parts.hostname = std::string();
  }
  // A pattern that names a host matches only the default port unless it names one.
  if (!parts.port)
    parts.port = std::string();

  const auto path_end = std::min(find_unescaped(rest, "?#"), rest.size());
  parts.pathname = std::string(rest.substr(0, path_end));
  rest.remove_prefix(path_end);
  if (rest.starts_with("?")) {
    const auto search_end = std::min(find_unescaped(rest, "#"), rest.size());
    parts.search = std::string(rest.substr(1, search_end - 1));
    rest.remove_prefix(search_end);
  }
  if (rest.starts_with("#"))
    parts.hash = std::string(rest.substr(1));
  return parts;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

}  // namespace

struct UrlPattern::Compiled {
  std::string text;
  Component protocol, username, password, hostname, port, pathname, search, hash;
};

// Copying makes a separate copy of Compiled, so copies never share matcher state; moves just
// transfer the pointer.
UrlPattern::UrlPattern(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
UrlPattern::UrlPattern(const UrlPattern& other)
    : compiled_(std::make_unique<Compiled>(*other.compiled_)) {}
UrlPattern& UrlPattern::operator=(const UrlPattern& other) {
  if (this != &other)
    compiled_ = std::make_unique<Compiled>(*other.compiled_);
  return *this;
}
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

const std::string& UrlPattern::text() const {
  return compiled_->text;
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  // Every error message carries the whole pattern text and the name of the component that failed.
  auto fail = [&](const std::string& why) {
    return std::unexpected("invalid URL pattern \"" + std::string(pattern) + "\": " + why);
  };
  auto raw = split_pattern(pattern);
  if (!raw)
    return fail(raw.error());

  auto compiled = std::make_unique<Compiled>();
  compiled->text = std::string(pattern);

  auto compile = [&](const std::optional<std::string>& text, std::string_view name,
                     Component& out) -> std::optional<std::string> {
    // An absent component compiles to a bare wildcard.
    if (!text) {
      out = wildcard();
      return std::nullopt;
    }
    auto chunks = split_wildcards(*text, name);
    if (!chunks)
      return chunks.error();
    out.chunks = std::move(*chunks);
    return std::nullopt;
  };

  // Scheme: lower-cased; letters, digits, "+", "-", "." and wildcards only.
  if (auto e = compile(raw->protocol, "scheme", compiled->protocol))
    return fail(*e);
  // Lower-cases the scheme in place before checking it; the chunks of a bare "*" are empty and
  // pass.
  for (auto& chunk : compiled->protocol.chunks) {
    for (auto& c : chunk) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!ok)
        return fail("scheme: invalid character");
    }
  }
  const bool literal_scheme = compiled->protocol.chunks.size() == 1;
  const std::string scheme = literal_scheme ? compiled->protocol.chunks.front() : std::string();
  // Only a literal scheme can be special; with a wildcard scheme, scheme stays "" and special is
  // false.
  const bool special = literal_scheme && is_special_scheme(scheme);

  if (auto e = compile(raw->username, "username", compiled->username))
    return fail(*e);
  if (auto e = compile(raw->password, "password", compiled->password))
    return fail(*e);

  if (auto e = compile(raw->hostname, "hostname", compiled->hostname))
    return fail(*e);
  auto& host_chunks = compiled->hostname.chunks;
  // Only a single non-empty literal is canonicalised; the empty host from a pattern without "//"
  // is kept as it is.
  if (host_chunks.size() == 1 && !host_chunks.front().empty()) {
    // A literal host is canonicalised the way URLs are, so "Example.COM" and
    // "[0:0::1]" match what parsing makes of them; a wildcard scheme reads
    // hosts as domains.
    const std::string probe =
        (literal_scheme ? scheme : std::string("http")) + "://" + host_chunks.front();
    auto parsed = url::parse(probe);
    // The probe's path must be the bare one its URL form gives, "/" for special or "" otherwise,
    // so text that spilled past the host, such as a path, is rejected.
    if (!parsed || parsed->path() != (parsed->is_special() ? "/" : "")) {
      return fail("hostname: not a valid host");
    }
    // For example "Example.COM" under "https" becomes "example.com".
    host_chunks.front() = parsed->host_str();
  } else {
    // Wildcard hosts are only lower-cased and screened for delimiters, not run through IDNA.
    for (auto& chunk : host_chunks) {
      for (auto& c : chunk) {
        if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c - 'A' + 'a');
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ') {
          return fail("hostname: invalid character");
        }
      }
    }
  }

  if (auto e = compile(raw->port, "port", compiled->port))
    return fail(*e);
  // A literal port must be all digits; the empty literal, set when the pattern gives none, matches
  // only URLs with no explicit port.
  if (compiled->port.chunks.size() == 1) {
    auto& port = compiled->port.chunks.front();
    for (char c : port) {
      if (c < '0' || c > '9')
        return fail("port: not a number");
    }
    if (!port.empty()) {
      unsigned long value = 0;
      for (char c : port) {
        // Checks the limit after each digit, so the value cannot overflow; leading zeros drop out,
        // "08080" gives 8080.
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535)
          return fail("port: out of range");
      }
      const auto known = default_port(scheme);
      port = (special && known && *known == value) ? std::string() : std::to_string(value);
    }
  } else if (!compiled->port.any()) {
    return fail("port: only a number or \"*\" is supported");
  }

  // Absent, empty or "/" pathnames, and absent or empty search and hash,
  // match anything.
  auto& pathname = raw->pathname;
  // Clearing these makes the later compile produce a bare wildcard.
  if (pathname && (pathname->empty() || *pathname == "/"))
    pathname.reset();
  if (raw->search && raw->search->empty())
    raw->search.reset();
  if (raw->hash && raw->hash->empty())
    raw->hash.reset();
  if (auto e = compile(pathname, "pathname", compiled->pathname))
    return fail(*e);
  if (auto e = compile(raw->search, "search", compiled->search))
    return fail(*e);
  if (auto e = compile(raw->hash, "hash", compiled->hash))
    return fail(*e);
  // "mailto:*": a path right after the scheme of a non-special URL is opaque and
  // only control characters and non-ASCII bytes are encoded in it.
  const bool opaque_path = literal_scheme && !special && !raw->has_authority &&
                           !(pathname && pathname->starts_with("/"));
  auto& path_chunks = compiled->pathname.chunks;
  // Excludes "?" and "#", which can only come from escapes, because url::parse would cut the path
  // at them.
  const bool literal_path = path_chunks.size() == 1 && path_chunks.front().starts_with("/") &&
                            path_chunks.front().find_first_of("?#") == std::string::npos;
  if (!opaque_path && literal_path) {
    // A literal path is canonicalised the way URLs are: dot segments resolved,
    // "\\" read as "/" in special URLs, characters encoded.
    const std::string probe =
        (literal_scheme ? scheme : std::string("https")) + "://h" + path_chunks.front();
    auto parsed = url::parse(probe);
    if (!parsed)
      return fail("pathname: not a valid path");
    path_chunks.front() = parsed->path();
  } else {
    for (auto& chunk : path_chunks) {
      if (opaque_path) {
        // A first_plain of 0x20 keeps the space literal in opaque paths, while the default 0x21
        // encodes it.
        percent_encode_chunk(chunk, "", 0x20);
      } else {
        percent_encode_chunk(chunk, "\"#<>?^`{}");
      }
    }
  }
  for (auto& chunk : compiled->search.chunks) {
    // Special schemes also encode "'" in the query.
    percent_encode_chunk(chunk, special ? "\"#<>'" : "\"#<>");
  }
  for (auto& chunk : compiled->hash.chunks)
    percent_encode_chunk(chunk, "\"<>`");

  return UrlPattern(std::move(compiled));
}

bool UrlPattern::matches(const Url& url) const {
  const auto& c = *compiled_;
  // Absent port or query, hash or host all compare as "", matching the empty literals stored at
  // parse time.
  const auto port = url.port();
  return c.protocol.matches(url.scheme()) && c.username.matches(url.username()) &&
         c.password.matches(url.password()) && c.hostname.matches(url.host_str()) &&
         c.port.matches(port ? std::to_string(*port) : std::string()) &&
         c.pathname.matches(url.path()) && c.search.matches(url.query().value_or("")) &&
         c.hash.matches(url.fragment().value_or(""));
}

bool UrlPattern::matches(std::string_view text) const {
  // Parses without a base, so relative text never matches.
  auto parsed = url::parse(text);
  return parsed && matches(*parsed);
}

// --- Globs ----------------------------------------------------------------

namespace {

struct GlobToken {
  // A class holds inclusive byte ranges; the negated flag flips membership.
  enum Kind { literal, any_char, any_run, char_class } kind;
  char ch = 0;
  bool negated = false;
  std::vector<std::pair<char, char>> ranges{};

  static GlobToken of(Kind kind, char ch = 0) { return GlobToken{kind, ch, false, {}}; }
};

std::vector<GlobToken> compile_glob(std::string_view p) {
  std::vector<GlobToken> tokens;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      // Runs of "*" collapse into a single any_run token, which keeps the backtracking below from
      // multiplying.
      if (tokens.empty() || tokens.back().kind != GlobToken::any_run) {
        tokens.push_back(GlobToken::of(GlobToken::any_run));
      }
    } else if (c == '?') {
      tokens.push_back(GlobToken::of(GlobToken::any_char));
    } else if (c == '\\' && i + 1 < p.size()) {
      tokens.push_back(GlobToken::of(GlobToken::literal, p[++i]));
    } else if (c == '[') {
      // "[" ... "]"; a "]" right after the opening (or after "!"/"^") is literal.
      std::size_t j = i + 1;
      GlobToken token = GlobToken::of(GlobToken::char_class);
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        token.negated = true;
        ++j;
      }
      const std::size_t first = j;
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == ']' && j != first) {
          closed = true;
          break;
        }
        char lo = p[j];
        char hi = lo;
        // A "-" right before "]" stays literal: "[a-]" holds "a" and "-".
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          hi = p[j + 2];
          j += 2;
        }
        token.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (closed) {
        tokens.push_back(std::move(token));
        // Resumes after the "]"; the loop's ++i steps past it.
        i = j;
      } else {
        // Only the "[" is emitted; i is not advanced, so the class contents are read again as
        // ordinary pattern characters.
        tokens.push_back(GlobToken::of(GlobToken::literal, c));  // unterminated: a plain "["
      }
    } else {
      tokens.push_back(GlobToken::of(GlobToken::literal, c));
    }
  }
  return tokens;
}

// Length of the UTF-8 sequence that starts at text[i] (1 for stray bytes).
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte sets the expected length; len only counts continuation bytes actually present,
  // so a truncated sequence is shorter.
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::size_t len = 1;
  while (len < n && i + len < text.size() &&
         (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) {
    ++len;
  }
  return len;
}

// Length matched by a single-character token at text[i], or 0 for no match.
std::size_t match_one(const GlobToken& t, std::string_view text, std::size_t i) {
  switch (t.kind) {
    case GlobToken::literal:
      // Literals and classes compare single bytes, while "?" takes a whole UTF-8 sequence.
      return text[i] == t.ch ? 1 : 0;
    case GlobToken::any_char:
      return char_length(text, i);
    case GlobToken::char_class: {
      const auto c = static_cast<unsigned char>(text[i]);
      bool in = false;
      for (auto [lo, hi] : t.ranges) {
        if (c >= static_cast<unsigned char>(lo) && c <= static_cast<unsigned char>(hi))
          in = true;
      }
      // Membership XOR negation, so "[!a-c]" accepts "d" and rejects "b".
      return in != t.negated ? 1 : 0;
    }
    case GlobToken::any_run:
      // any_run is never passed here, since glob_match handles "*" before calling.
      break;
  }
  return 0;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  const auto tokens = compile_glob(pattern);
  // Classic backtracking over the last "*": linear in practice, quadratic at worst.
  std::size_t t = 0, s = 0;
  // Records the most recent "*" and the text position it currently stops at; only this star is
  // ever retried.
  std::optional<std::size_t> star_token;
  std::size_t star_text = 0;
  while (s < text.size()) {
    if (t < tokens.size() && tokens[t].kind == GlobToken::any_run) {
      star_token = t++;
      star_text = s;
      continue;
    }
    if (t < tokens.size()) {
      if (const auto len = match_one(tokens[t], text, s)) {
        ++t;
        s += len;
        continue;
      }
    }
    if (!star_token)
      return false;
    // On mismatch the last star swallows one more character and matching restarts at the token
    // after it. For "a*c" and "abcbc", "c" first fails at "b", then matches at offsets 2 and 4,
    // ending with every token used.
    t = *star_token + 1;
    s = star_text + char_length(text, star_text);
    star_text = s;
  }
  // Once the text is used up, only trailing "*" tokens may remain, since they can match nothing.
  while (t < tokens.size() && tokens[t].kind == GlobToken::any_run)
    ++t;
  return t == tokens.size();
}

}  // namespace url
