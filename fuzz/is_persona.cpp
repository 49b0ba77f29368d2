// Participant metadata comes from other room members: any bytes must give an
// answer without crashing, hanging or leaking.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vcam-core/src/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view metadata(reinterpret_cast<const char*>(data), size);
  (void)vcam::is_persona_metadata(metadata);
  return 0;
}
