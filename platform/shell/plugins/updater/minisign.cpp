/*
 * Decodes minisign public keys and signatures and checks update packages against them with
 * libsodium. Keys and signatures arrive as base64 of a whole minisign file. decode_public_key and
 * decode_signature unwrap that layer, split it into lines, and base64-decode the inner records
 * into fixed arrays. verify first requires matching key ids, then checks the Ed25519 signature
 * over either the data or its BLAKE2b digest, and then the global signature over the trusted
 * comment. check_version_binding reads version fields from that trusted comment.
 */
#include "platform/shell/plugins/updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/shell/plugins/updater/manifest.hpp"
#include "platform/version/semver.hpp"

namespace shell::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The function-local static runs sodium_init once, on the first call, and reuses the result
  // afterwards.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Three bytes per four characters, plus slack for a partial final group, covers any decoded
  // length; the real size comes back in `length`.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Carriage returns and line feeds are skipped. `end` must reach the end of the text, so trailing
  // non-base64 characters make the decode fail rather than being ignored.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// Splits the text into lines ("\n", tolerating "\r\n"); a final empty line
// after the last line feed is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // For example, "a\r\nb\n" yields "a" and "b", while "a\n\nb" keeps its empty middle line.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return out;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  std::memcpy(to.data(), from, N);
}

}  // namespace

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text) {
  auto file = base64(base64_text);
  if (!file)
    return std::unexpected(std::string("the updater's public key is not valid base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto parts = lines(text);
  // The prefix is compared without its trailing space, so "untrusted comment:" is accepted on its
  // own.
  if (parts.size() != 2 || !parts[0].starts_with(kUntrusted.substr(0, kUntrusted.size() - 1)))
    return std::unexpected(std::string("the updater's public key is not a minisign public key"));
  auto raw = base64(parts[1]);
  // The record starts with the two bytes 'E','d'. The key id is copied from offset 2 and the key
  // from offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("the updater's public key is not a minisign Ed25519 key"));
  PublicKey key;
  copy_to(key.key_id, raw->data() + 2);
  copy_to(key.key, raw->data() + 10);
  return key;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64_text) {
  auto file = base64(base64_text);
  if (!file)
    return std::unexpected(std::string("the package signature is not valid base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto parts = lines(text);
  // The four lines are the untrusted comment, the signature record, the trusted comment and the
  // global signature.
  if (parts.size() != 4 || !parts[0].starts_with(kUntrusted.substr(0, kUntrusted.size() - 1)) ||
      !parts[2].starts_with(kTrusted))
    return std::unexpected(std::string("the package signature is not a minisign signature"));
  auto raw = base64(parts[1]);
  // A second byte of 'D' marks a prehashed signature and 'd' a legacy one. As in the key, the id
  // starts at offset 2 and the signature at 10.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
    return std::unexpected(
        std::string("the package signature is not a minisign Ed25519 signature"));
  auto global = base64(parts[3]);
  if (!global || global->size() != 64)
    return std::unexpected(std::string("the package signature's global signature is malformed"));
  Signature signature;
  signature.prehashed = (*raw)[1] == 'D';
  copy_to(signature.key_id, raw->data() + 2);
  copy_to(signature.signature, raw->data() + 10);
  // The comment is kept byte for byte after its prefix, because the global signature is checked
  // against exactly these bytes.
  signature.trusted_comment = std::string(parts[2].substr(kTrusted.size()));
  copy_to(signature.global_signature, global->data());
  return signature;
}

namespace {

using Digest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// `signed_bytes`: the BLAKE2b-512 digest for prehashed signatures, the data
// itself for legacy ones.
std::expected<void, std::string> verify_signed(const PublicKey& key, const Signature& signature,
                                               std::span<const std::uint8_t> signed_bytes) {
  // Both checks must pass. The global signature covers the signature bytes followed by the trusted
  // comment, which ties that comment to this signature.
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                  signed_bytes.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the package's signature does not match its contents"));
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the package signature's trusted comment does not verify"));
  return {};
}

std::expected<void, std::string> check_key(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready())
    return std::unexpected(std::string("the signature library could not start"));
  // The ids are compared before any hashing, so a package signed with another key fails without
  // its data being read.
  if (key.key_id != signature.key_id)
    return std::unexpected(
        std::string("the package was signed with another key than the updater's public key"));
  return {};
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
  if (auto checked = check_key(key, signature); !checked)
    return checked;
  // A prehashed signature covers the unkeyed 64-byte BLAKE2b digest, the same one the file
  // overload computes.
  if (!signature.prehashed)
    return verify_signed(key, signature, data);
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return verify_signed(key, signature, digest);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        const std::filesystem::path& file) {
  if (auto checked = check_key(key, signature); !checked)
    return checked;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("could not read {}", file.string()));
  const auto read_failed = [&] {
    return std::unexpected(fmt::format("could not read {}", file.string()));
  };
  std::vector<char> chunk(64 * 1024);
  if (!signature.prehashed) {
    // A legacy signature covers the bytes themselves: they are read whole.
    std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
    if (in.bad())
      return read_failed();
    return verify_signed(key, signature, data);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // The last read is usually short: it sets fail and eof and ends the loop, but gcount still
  // passes its partial bytes to the hash. Only bad() afterwards marks a real read error.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  if (in.bad())
    return read_failed();
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return verify_signed(key, signature, digest);
}

std::expected<void, std::string> check_version_binding(const Signature& signature,
                                                       std::string_view version) {
  constexpr std::string_view kField = "version:";
  const std::string_view offered = strip_leading_v(version);
  const auto offered_parsed = semver::parse(offered);
  std::string_view rest = signature.trusted_comment;
  // The comment is split on tabs. Every field starting with "version:" must match, and a comment
  // without such a field passes. For example, "file:app.zip\tversion:v1.2.3" matches the offered
  // "1.2.3".
  while (true) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kField)) {
      const std::string_view signed_text = strip_leading_v(field.substr(kField.size()));
      const auto signed_parsed = semver::parse(signed_text);
      // When both texts parse, semver::compare_with_build decides; otherwise the texts must be
      // identical after their leading 'v's are stripped.
      const bool same = signed_parsed && offered_parsed
                            ? semver::compare_with_build(*signed_parsed, *offered_parsed) == 0
                            : signed_text == offered;
      if (!same)
        return std::unexpected(
            fmt::format("the package was signed for version {}, not for the offered version {}",
                        signed_text, offered));
    }
    if (tab == std::string_view::npos)
      break;
    rest.remove_prefix(tab + 1);
  }
  return {};
}

}  // namespace shell::updater
