/*
 * Opens the platform camera output as a FrameSink, returning the open error's text when that
 * fails.
 */
#include "vcam-core/src/sink/windows.hpp"
#include "vcam-core/src/vcam.hpp"

namespace vcam {

std::expected<std::unique_ptr<FrameSink>, std::string> open_sink() {
  auto sink = WindowsSink::open();
  if (!sink)
    return std::unexpected(std::move(sink.error()));
  return std::make_unique<WindowsSink>(std::move(*sink));
}

}  // namespace vcam
