/*
 * Puts the app together at start-up: the camera output with its fallback, the shared AppState, the
 * five plugins, and the command, window-event and setup hooks on the builder.
 */
#include "app/src/assembly.hpp"

#include "app/src/bridge.hpp"
#include "app/src/exit.hpp"
#include "app/src/setup.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/plugins/dialog.hpp"
#include "platform/shell/plugins/opener.hpp"
#include "platform/shell/plugins/process.hpp"
#include "platform/shell/plugins/single_instance.hpp"
#include "platform/shell/plugins/updater/updater.hpp"

namespace app {

std::unique_ptr<vcam::FrameSink> open_camera_output(const SinkOpener& open) {
  // On failure the error is logged and a NullSink returned, so start-up goes on without a camera.
  auto sink = open();
  if (sink)
    return std::move(*sink);
  logging::error(LOG_TARGET, "virtual camera unavailable: {}", sink.error());
  return std::make_unique<vcam::NullSink>();
}

AppStateRef make_app_state(std::unique_ptr<vcam::FrameSink> sink,
                           std::shared_ptr<room::Client> rooms) {
  return std::make_shared<AppState>(vcam::Vcam(std::move(sink), std::move(rooms)));
}

shell::Builder assemble_app(shell::Builder builder, AppStateRef state) {
  // Plugins are added in this fixed order, single instance first.
  builder.plugin(shell::single_instance::init(on_second_instance))
      .plugin(shell::opener::init())
      .plugin(shell::updater::init())
      .plugin(shell::dialog::init())
      .plugin(shell::process::init());
  builder.manage<AppStateRef>(state)
      .manage<TrayModel>(TrayModel{})
      .invoke_handler(dispatch_command)
      .on_window_event(handle_window_event)
      .setup([state = std::move(state)](const shell::AppHandle& app) {
        return setup_app(app, state);
      });
  return builder;
}

}  // namespace app
