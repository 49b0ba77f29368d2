// Minisign public keys and signatures, as the update host serves them: the
// base64 encoding of the complete text of the key or signature file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace shell::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest; "Ed": over the bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Decodes the base64 text of a public-key file (comment line, key line).
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text);

// Decodes the base64 text of a signature file (untrusted comment, signature,
// trusted comment, global signature).
std::expected<Signature, std::string> decode_signature(std::string_view base64_text);

// Checks the key id, the signature over `data` and the global signature over
// the signature and its trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data);
// The same over the contents of `file` (streamed for prehashed signatures;
// a legacy signature covers the bytes themselves, which are read whole).
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        const std::filesystem::path& file);

// When the trusted comment has tab-separated fields beginning "version:",
// each must name `version` (leading "v"s ignored; compared as semantic
// versions when both parse, else as text).
std::expected<void, std::string> check_version_binding(const Signature& signature,
                                                       std::string_view version);

}  // namespace shell::updater
