// The release manifest reader on arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/plugins/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Only a manifest that parses is handed to pick_platform, with the keys from platform_keys();
  // the date-time check runs on the raw body whether or not it parsed.
  auto manifest = shell::updater::parse_manifest(body);
  if (manifest)
    (void)shell::updater::pick_platform(*manifest, shell::updater::platform_keys());
  (void)shell::updater::is_rfc3339_date_time(body);
  return 0;
}
