// The minisign key and signature decoders, on arbitrary base64 text and on
// the base64 encoding of arbitrary file text.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shell/plugins/updater/minisign.hpp"

namespace {

void decode_all(std::string_view text, std::span<const std::uint8_t> data) {
  auto key = shell::updater::decode_public_key(text);
  auto signature = shell::updater::decode_signature(text);
  if (signature) {
    (void)shell::updater::check_version_binding(*signature, "1.0.3");
    if (key)
      (void)shell::updater::verify(*key, *signature, data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decode_all(std::string_view(reinterpret_cast<const char*>(data), size), {data, size});
  std::string encoded(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);
  decode_all(encoded, {data, size});
  return 0;
}
