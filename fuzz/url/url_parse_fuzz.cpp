// URL parsing: no crash, and serialise -> parse -> serialise is a fixed point,
// with and without a base URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.hpp"

namespace {

void check_round_trip(const url::Url& parsed, std::string_view input) {
  const std::string href = parsed.href();
  auto again = url::parse(href);
  if (!again) {
    std::fprintf(stderr, "input %.*s\nserialised %s\ndoes not parse again: %s\n",
                 static_cast<int>(input.size()), input.data(), href.c_str(),
                 std::string(url::debug_text(again.error())).c_str());
    std::abort();
  }
  // Reparsing the serialised text must give the same href and the same origin, host, port and path
  // as the first parse; any difference prints the input, the first serialisation and the reparsed
  // one before aborting.
  if (again->href() != href || again->origin() != parsed.origin() ||
      again->host() != parsed.host() || again->port() != parsed.port() ||
      again->path() != parsed.path()) {
    std::fprintf(stderr, "input %.*s\nserialised %s\nreparsed %s\n", static_cast<int>(input.size()),
                 input.data(), href.c_str(), again->href().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The bases are parsed once per process, and the dereference relies on each literal parsing;
  // they cover a special scheme with credentials and port, a file URL with a drive letter, and a
  // non-special scheme.
  static const url::Url http_base = *url::parse("https://user:pw@h.example:8443/a/b/c?q#f");
  static const url::Url file_base = *url::parse("file:///C:/dir/file");
  static const url::Url other_base = *url::parse("web+x://host/p/q");

  if (auto parsed = url::parse(input))
    check_round_trip(*parsed, input);
  // Each base is tried in turn, so the same input is also resolved as a relative reference against
  // all three.
  for (const url::Url* base : {&http_base, &file_base, &other_base}) {
    if (auto parsed = url::parse(input, base))
      check_round_trip(*parsed, input);
  }
  return 0;
}
