/*
 * Loads the default window icon, reads and writes the updater plugin's settings, serves the
 * embedded assets with their CSP hashes, and decides whether a web view's command call is
 * admitted. An icon is picked from the group, decoded by spng to 8-bit RGBA, checked to be square
 * and resampled when its side differs from the one asked for; a failure becomes one logged warning
 * and no icon. Asset lookups scan the table in order and decompress the brotli stream on every
 * call. Admission checks the denials first and then keeps every allowed grant whose caller and
 * labels match the call.
 */
#include "platform/shell/context.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/os/os.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace shell {

// ---------------------------------------------------------------------------
// Icons

int large_icon_size() {
#ifdef _WIN32
  return GetSystemMetrics(SM_CXICON);
#else
  return 32;  // no system metric here; the usual large-icon size
#endif
}

namespace {

// Passed to spng as both the width and the height limit, so a PNG whose header declares a side
// above 1024 fails in decode_png instead of being decoded.
constexpr std::uint32_t kMaxIconSide = 1024;

// Owns one spng context; copying is deleted so that two owners never free the same context. ctx is
// null when spng could not allocate, which decode_png checks before any other call.
struct SpngContext {
  spng_ctx* ctx = spng_ctx_new(0);
  ~SpngContext() { spng_ctx_free(ctx); }
  SpngContext() = default;
  SpngContext(const SpngContext&) = delete;
  SpngContext& operator=(const SpngContext&) = delete;
};

// Each spng step runs only while err is still 0, so the code reported through spng_strerror is
// that of the first failing step. SPNG_FMT_RGBA8 gives 4 bytes per pixel whatever the source
// format, and SPNG_DECODE_TRNS turns a tRNS chunk into alpha.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  SpngContext png_ctx;
  if (png_ctx.ctx == nullptr)
    return std::unexpected(std::string("out of memory"));
  spng_set_image_limits(png_ctx.ctx, kMaxIconSide, kMaxIconSide);
  int err = spng_set_png_buffer(png_ctx.ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  if (err == 0)
    err = spng_get_ihdr(png_ctx.ctx, &ihdr);
  std::size_t size = 0;
  if (err == 0)
    err = spng_decoded_image_size(png_ctx.ctx, SPNG_FMT_RGBA8, &size);
  RgbaImage image;
  if (err == 0) {
    // The buffer is sized by spng_decoded_image_size for RGBA8, so spng_decode_image gets exactly
    // width * height * 4 bytes.
    image.rgba.resize(size);
    err = spng_decode_image(png_ctx.ctx, image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  }
  if (err != 0)
    return std::unexpected(fmt::format("invalid PNG: {}", spng_strerror(err)));
  // Width and height come from the IHDR that was read before decoding; they are copied only once
  // every step has succeeded.
  image.width = ihdr.width;
  image.height = ihdr.height;
  return image;
}

// Area average (premultiplied) when shrinking, nearest pixel when growing.
RgbaImage resample(const RgbaImage& src, std::uint32_t side) {
  RgbaImage out;
  out.width = out.height = side;
  out.rgba.resize(std::size_t{side} * side * 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    // Source rows [y0, y1) feed output row y. Shrinking 64 to 32: y = 5 gives y0 = 10, y1 = 12,
    // two rows averaged. Growing 16 to 32: y = 5 gives y0 = 2, and the max() lifts y1 from 2 to 3,
    // so exactly one row is taken, as for nearest pixel.
    const std::uint32_t y0 = y * src.height / side;
    const std::uint32_t y1 = std::max(y0 + 1, (y + 1) * src.height / side);
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::uint32_t x0 = x * src.width / side;
      const std::uint32_t x1 = std::max(x0 + 1, (x + 1) * src.width / side);
      std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p = &src.rgba[(std::size_t{sy} * src.width + sx) * 4];
          // Colour is weighted by alpha so that transparent pixels add no colour to the average.
          // Dividing by the summed alpha below removes the weight again.
          r += std::uint64_t{p[0]} * p[3];
          g += std::uint64_t{p[1]} * p[3];
          b += std::uint64_t{p[2]} * p[3];
          a += p[3];
          ++n;
        }
      }
      std::uint8_t* q = &out.rgba[(std::size_t{y} * side + x) * 4];
      // When every covered pixel is transparent the colour is left at 0 from resize(), and only
      // alpha is written.
      if (a != 0) {
        // Adding a / 2 rounds to the nearest value. Pixels (200, alpha 255) and (0, alpha 0) give
        // r = 51000 and a = 255, so red = 200, while alpha = (255 + 1) / 2 = 128 over n = 2.
        q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
        q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
        q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
      }
      q[3] = static_cast<std::uint8_t>((a + n / 2) / n);
    }
  }
  return out;
}

}  // namespace

std::expected<RgbaImage, std::string> load_icon(std::span<const IconImage> group, int size) {
  // A size of 0 or less falls back to 32, the same value large_icon_size gives where the system
  // reports none.
  const std::uint32_t side = size > 0 ? static_cast<std::uint32_t>(size) : 32;
  if (group.empty())
    return std::unexpected(std::string("the icon group holds no image"));
  // The exact size, else the smallest larger one, else the largest.
  const IconImage* chosen = nullptr;
  // With side 32 and sizes {16, 48, 64}: 16 is taken first, then 48 replaces it as a larger image,
  // and 64 does not replace 48. With {16, 24}, 24 replaces 16 as the largest smaller image. An
  // image of exactly 32 counts as larger and beats every bigger one. On equal sizes the first
  // image is kept.
  for (const IconImage& image : group) {
    const bool larger = image.size >= side;
    if (chosen == nullptr) {
      chosen = &image;
    } else if (larger && (chosen->size < side || image.size < chosen->size)) {
      chosen = &image;
    } else if (!larger && chosen->size < side && image.size > chosen->size) {
      chosen = &image;
    }
  }
  auto decoded = decode_png(chosen->png);
  if (!decoded)
    return decoded;
  // The decoded dimensions decide here, not the size declared in the group, and zero-sized images
  // are refused before resample could divide by a zero side.
  if (decoded->width != decoded->height || decoded->width == 0) {
    return std::unexpected(
        fmt::format("icon image is {}x{}, not a square", decoded->width, decoded->height));
  }
  // An image that already has the requested side is returned as decoded, without a resampling
  // pass.
  if (decoded->width == side)
    return decoded;
  return resample(*decoded, side);
}

namespace {

// Turns any load error into one warning under ICON_LOG_TARGET and no icon, so a missing icon never
// stops start-up.
std::optional<RgbaImage> icon_or_warning(std::expected<RgbaImage, std::string> icon) {
  if (!icon) {
    logging::warn(ICON_LOG_TARGET,
                  "failed to load the default window icon from the application icon resource: {}",
                  icon.error());
    return std::nullopt;
  }
  return std::move(*icon);
}

}  // namespace

std::optional<RgbaImage> load_default_window_icon(std::span<const IconImage> group) {
  return icon_or_warning(load_icon(group, large_icon_size()));
}

std::optional<RgbaImage> load_default_window_icon(int resource_id) {
  auto pixels = os::load_executable_icon(resource_id);
  if (!pixels)
    return icon_or_warning(std::unexpected(pixels.error()));
  return icon_or_warning(RgbaImage{std::move(pixels->rgba), pixels->width, pixels->height});
}

// ---------------------------------------------------------------------------
// Updater settings

Json UpdaterSettings::to_json() const {
  // Json is ordered_json, so the keys are written in this order; install_mode is written under
  // "windows" even when it is empty.
  Json object = Json::object();
  object["endpoints"] = endpoints;
  object["pubkey"] = pubkey;
  Json windows = Json::object();
  windows["installMode"] = install_mode;
  object["windows"] = std::move(windows);
  return object;
}

// Unknown keys are ignored and an empty `endpoints` array is accepted. Rejection happens on the
// first bad member, so settings is never returned half filled.
std::expected<UpdaterSettings, std::string> UpdaterSettings::from_json(const Json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("updater settings: not an object"));
  UpdaterSettings settings;
  const auto endpoints = value.find("endpoints");
  if (endpoints == value.end() || !endpoints->is_array()) {
    return std::unexpected(std::string("updater settings: `endpoints` must be an array"));
  }
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) {
      return std::unexpected(std::string("updater settings: `endpoints` must hold texts"));
    }
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  const auto pubkey = value.find("pubkey");
  if (pubkey == value.end() || !pubkey->is_string()) {
    return std::unexpected(std::string("updater settings: `pubkey` must be a text"));
  }
  settings.pubkey = pubkey->get<std::string>();
  // "windows" may be absent, and installMode may be absent inside it; either way install_mode
  // stays empty. {"windows": 5} is refused, while {"windows": {}} is accepted.
  if (const auto windows = value.find("windows"); windows != value.end()) {
    // For a non-object the iterator is set to end() only so that the test below has a value; the
    // is_object() check in the next line decides first.
    const auto mode = windows->is_object() ? windows->find("installMode") : windows->end();
    if (!windows->is_object() || (mode != windows->end() && !mode->is_string())) {
      return std::unexpected(std::string("updater settings: `windows.installMode` must be a text"));
    }
    if (mode != windows->end())
      settings.install_mode = mode->get<std::string>();
  }
  return settings;
}

// ---------------------------------------------------------------------------
// Assets

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries,
                       std::span<const std::string_view> global_csp_hashes,
                       std::span<const PageCspHashes> page_csp_hashes)
    : entries_(entries), global_csp_hashes_(global_csp_hashes), page_csp_hashes_(page_csp_hashes) {}

namespace {

// The decoder state is freed by the Decoder destructor on every return path; a state that could
// not be created gives no result.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  struct Decoder {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    ~Decoder() { BrotliDecoderDestroyInstance(state); }
  } decoder;
  if (decoder.state == nullptr)
    return std::nullopt;

  std::vector<std::uint8_t> out;
  // The output starts at the stored size (at least 64 bytes) and doubles on each
  // NEEDS_MORE_OUTPUT: a 100-byte stream grows 100, 200, 400 and so on.
  out.resize(std::max<std::size_t>(stored.size(), 64));
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t written = 0;
  for (;;) {
    // The output pointer and the free space are recomputed on each pass because resize may move
    // the buffer; written is recovered from the space the decoder left unused.
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.state, &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A stream that ends before the input does counts as broken, so trailing bytes are refused
        // rather than dropped.
        if (available_in != 0)
          return std::nullopt;  // bytes after the stream's end
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

// The first entry with an exactly equal path wins. A broken stream gives no result, just like a
// path that is not in the table.
std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  for (const EmbeddedAsset& entry : entries_) {
    if (entry.path == path)
      return brotli_decompress(entry.stored);
  }
  return std::nullopt;
}

// Copies only the entries; their paths and stored bytes still point into the static table.
std::vector<EmbeddedAsset> AssetTable::iter() const {
  return {entries_.begin(), entries_.end()};
}

// Every page entry with this path is appended after the globals, so several entries for one page
// are joined in table order.
std::vector<std::string_view> AssetTable::csp_hashes(std::string_view html_path) const {
  std::vector<std::string_view> hashes(global_csp_hashes_.begin(), global_csp_hashes_.end());
  for (const PageCspHashes& page : page_csp_hashes_) {
    if (page.path == html_path)
      hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

// ---------------------------------------------------------------------------
// Access policy

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  // Only checks the syntax and records whether any wildcard, escape or class occurs; the matching
  // itself is left to url::glob_match.
  GlobPattern glob;
  glob.text_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' || c == '?') {
      glob.literal_ = false;
    } else if (c == '\\') {
      // A trailing backslash has nothing to escape, so the pattern is refused here rather than at
      // match time.
      if (i + 1 == pattern.size()) {
        return std::unexpected(fmt::format("glob pattern `{}` ends in an escape", pattern));
      }
      glob.literal_ = false;
      // Skips the escaped character so that an escaped '*', '?' or '[' is not read as syntax.
      ++i;
    } else if (c == '[') {
      // "]" right after "[", "[!" or "[^" is a member, not the end.
      std::size_t j = i + 1;
      // For "[]a]", j passes the ']' right after '[' and stops at index 3. For "[!]", '!' and ']'
      // are both skipped, the scan reaches the end, and the pattern is refused as unclosed.
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^'))
        ++j;
      if (j < pattern.size() && pattern[j] == ']')
        ++j;
      while (j < pattern.size() && pattern[j] != ']')
        ++j;
      if (j == pattern.size()) {
        return std::unexpected(fmt::format("glob pattern `{}` has an unclosed `[`", pattern));
      }
      glob.literal_ = false;
      // Scanning resumes after the closing ']'; the class contents are not checked any further.
      i = j;
    }
  }
  return glob;
}

bool GlobPattern::matches(std::string_view label) const {
  // A literal pattern such as "main" matches only the label "main".
  return literal_ ? label == text_ : url::glob_match(text_, label);
}

std::expected<CallerContext, std::string> CallerContext::remote(std::string_view pattern) {
  auto compiled = url::UrlPattern::parse(pattern);
  if (!compiled) {
    return std::unexpected(fmt::format("invalid URL pattern `{}`: {}", pattern, compiled.error()));
  }
  CallerContext context;
  // The compiled pattern is held by shared_ptr, so copies of the context share one pattern.
  context.pattern_ = std::make_shared<const url::UrlPattern>(std::move(*compiled));
  return context;
}

CallOrigin CallOrigin::remote(url::Url page_url) {
  CallOrigin origin;
  origin.local_ = false;
  origin.page_url_ = std::move(page_url);
  return origin;
}

CallOrigin CallOrigin::remote(std::string_view page_url) {
  CallOrigin origin;
  origin.local_ = false;
  // A URL that does not parse leaves page_url_ empty, yet the origin stays remote, so
  // caller_matches refuses it for every grant.
  if (auto parsed = url::parse(page_url))
    origin.page_url_ = std::move(*parsed);
  return origin;
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

CommandAuthority::CommandAuthority(ManifestTable manifests, AccessPolicy policy)
    : manifests_(std::move(manifests)), policy_(std::move(policy)) {}

namespace {

// A local origin matches only local callers. A remote origin needs a remote caller whose URL
// pattern matches the parsed page URL.
bool caller_matches(const CallerContext& caller, const CallOrigin& origin) {
  if (origin.is_local())
    return caller.is_local();
  if (caller.is_local() || origin.page_url() == nullptr)
    return false;
  return caller.url_pattern()->matches(*origin.page_url());
}

// A grant admits the call when any of its web view patterns or any of its window patterns matches;
// a grant with both lists empty admits no labels.
bool labels_match(const CommandGrant& grant, std::string_view window_label,
                  std::string_view webview_label) {
  const auto any_matches = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const GlobPattern& p) { return p.matches(label); });
  };
  return any_matches(grant.webview_patterns, webview_label) ||
         any_matches(grant.window_patterns, window_label);
}

}  // namespace

std::expected<std::vector<const CommandGrant*>, std::string> CommandAuthority::admit(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const CallOrigin& origin) const {
  // Only an app command (no "plugin:" prefix) from a local page without an app manifest escapes
  // the policy. It is admitted with no grants, while the same command from a remote page must be
  // found in `allowed`.
  const bool subject =
      command.starts_with("plugin:") || !origin.is_local() || policy_.app_manifest_present;
  if (!subject)
    return std::vector<const CommandGrant*>{};

  // Denials test only the caller, not the labels, so a matching deny refuses the call before any
  // allow entry is looked at.
  if (const auto denied = policy_.denied.find(command); denied != policy_.denied.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (caller_matches(grant.caller, origin))
        return std::unexpected(acl_refusal(command));
    }
  }
  const auto allowed = policy_.allowed.find(command);
  if (allowed == policy_.allowed.end())
    return std::unexpected(acl_refusal(command));
  // Pointers into policy_'s grant vectors, in table order.
  std::vector<const CommandGrant*> kept;
  for (const CommandGrant& grant : allowed->second) {
    if (caller_matches(grant.caller, origin) && labels_match(grant, window_label, webview_label)) {
      kept.push_back(&grant);
    }
  }
  // A command that is listed but has no grant fitting this origin and these labels gets the same
  // refusal text as an unlisted command.
  if (kept.empty())
    return std::unexpected(acl_refusal(command));
  return kept;
}

}  // namespace shell
