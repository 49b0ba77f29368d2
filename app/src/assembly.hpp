// The application's assembly at start-up: the camera output, the shared
// records, the plugins in their order and the hooks.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/state.hpp"
#include "platform/room/room.hpp"
#include "platform/shell/core/app.hpp"

namespace app {

inline constexpr const char* LOG_FILTER_VARIABLE = "NEVATRO_LOG";
inline constexpr const char* LOG_STYLE_VARIABLE = "NEVATRO_LOG_STYLE";
inline constexpr std::string_view DEFAULT_LOG_FILTER = "info,livekit=warn,libwebrtc=warn";

using SinkOpener = std::function<std::expected<std::unique_ptr<vcam::FrameSink>, std::string>()>;

// The camera output, or a NullSink after the error line
// "virtual camera unavailable: {}".
std::unique_ptr<vcam::FrameSink> open_camera_output(const SinkOpener& open = vcam::open_sink);

// The one AppState: a controller around `sink`, driver status unknown.
AppStateRef make_app_state(std::unique_ptr<vcam::FrameSink> sink,
                           std::shared_ptr<room::Client> rooms);

// Adds the plugins (single instance, opener, updater, dialog, process), the
// two records and the hooks to `builder`. The setup hook keeps `state`.
shell::Builder assemble_app(shell::Builder builder, AppStateRef state);

}  // namespace app
