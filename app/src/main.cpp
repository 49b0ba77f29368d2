// The executable's entry and the application's main routine.
#include <fmt/format.h>

#include "app/config/context.hpp"
#include "app/src/assembly.hpp"
#include "app/src/exit.hpp"
#include "platform/log/log.hpp"
#include "platform/os/os.hpp"
#if NEVATRO_HAVE_LIVEKIT
#include "platform/room/livekit/livekit.hpp"
#else
#include "platform/room/unavailable/unavailable_client.hpp"
#endif

namespace {

[[noreturn]] void desktop_main() {
  logging::init_from_env(app::LOG_FILTER_VARIABLE, app::DEFAULT_LOG_FILTER,
                         app::LOG_STYLE_VARIABLE);

  // The camera output and the room client are both moved into the one application record.
  auto sink = app::open_camera_output();
#if NEVATRO_HAVE_LIVEKIT
  // The build flag chooses the room client. Without it, a client of the unavailable kind is linked
  // in its place.
  auto room_client = room::make_livekit_client();
#else
  auto room_client = room::make_unavailable_client();
#endif
  app::AppStateRef state = app::make_app_state(std::move(sink), std::move(room_client));

  // The backend is the one this executable links (GTK).
  shell::Builder builder = app::assemble_app(shell::Builder(), std::move(state));

  shell::AppContext context = app_config::create_app_context(app_config::embedded_asset_table());
  auto built = builder.build(std::move(context));
  // A failed build ends the process through os::fatal with the shell's error text.
  if (!built)
    os::fatal(fmt::format("failed to build app: {}", built.error().text()));
  // handle_run_event sees every run event, so exit requests pass through the quit check and the
  // camera stop.
  built->run(app::handle_run_event);
}

[[noreturn]] void process_entry(int argc, char** argv) {
  (void)argc;
  (void)argv;  // the single-instance plugin reads the command line itself
  desktop_main();
}

}  // namespace

int main(int argc, char** argv) {
  process_entry(argc, argv);
}
