/*
 * Gives VcamState its names and JSON forms and builds the controller's shared parts: the
 * poisonable sink slot, the session slot behind its fair mutex, the status watch channel and the
 * const services. Status reads and subscriptions go through the watch sender, which each stop ends
 * by publishing Idle. stop first waits its turn in the command queue, then leave_session empties
 * the session slot, cancels the room's event task, closes the room and shows the placeholder.
 */
#include "vcam-core/src/vcam.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/log/log.hpp"
#include "vcam-core/src/session.hpp"

namespace vcam {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string exception_text(std::exception_ptr error) {
  try {
    // Rethrowing is the only way to recover a text from an exception_ptr; non-standard exceptions
    // get a fixed text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string_view VcamState::name() const {
  return std::visit(
      Overloaded{
          [](const Idle&) { return std::string_view("idle"); },
          [](const Connecting&) { return std::string_view("connecting"); },
          [](const WaitingForPersona&) { return std::string_view("waiting_for_persona"); },
          [](const Streaming&) { return std::string_view("streaming"); },
          [](const Error&) { return std::string_view("error"); },
      },
      value);
}

nlohmann::ordered_json vcam_state_json(const VcamState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = state.name();
  // Only Streaming and Error add fields, so an error gives {"state":"error","message":"..."}.
  if (const auto* streaming = std::get_if<VcamState::Streaming>(&state.value)) {
    out["source_width"] = streaming->source_width;
    out["source_height"] = streaming->source_height;
  } else if (const auto* error = std::get_if<VcamState::Error>(&state.value)) {
    out["message"] = error->message;
  }
  return out;
}

std::string serialize_vcam_state(const VcamState& state) {
  // Texts from outside may hold broken UTF-8: replaced rather than thrown on.
  return vcam_state_json(state).dump(-1, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

void show_placeholder(detail::SinkSlot& sink) {
  sink.with_sink([](FrameSink& output) { output.show_placeholder(); });
}

Vcam::Vcam(std::unique_ptr<FrameSink> sink, std::shared_ptr<room::Client> rooms,
           MonotonicClock clock)
    : sink_(std::make_shared<detail::SinkSlot>(std::move(sink))),
      session_(std::make_shared<detail::SessionSlot>()),
      status_tx_(rt::Watch<VcamState>::channel(VcamState::Idle{}).first) {
  if (!clock)
    clock = [] { return std::chrono::steady_clock::now(); };
  // Held const behind a shared pointer, so copies of the controller share one room client and
  // clock.
  services_ = std::make_shared<const detail::Services>(
      detail::Services{std::move(rooms), std::move(clock)});
}

rt::WatchReceiver<VcamState> Vcam::subscribe() const {
  return status_tx_.subscribe();
}

VcamState Vcam::status() const {
  return status_tx_.borrow();
}

void Vcam::prepare() const {
  services_->rooms->prepare();
}

Vcam::Turn Vcam::queue_command() const {
  return session_->mutex.queue();
}

void Vcam::stop(Turn& turn) {
  turn.wait();
  leave_session();
}

void Vcam::leave_session() {
  // The slot is emptied before the room is closed, and only a present session is cancelled, closed
  // and logged.
  if (std::optional<detail::VcamSession> session = std::exchange(session_->session, std::nullopt)) {
    session->events_task.cancel();
    (void)session->room->close();  // success and failure go on alike
    logging::info(LOG_TARGET, "vcam: left room");
  }
  try {
    show_placeholder(*sink_);
  } catch (...) {
    // The output is poisoned from now on; the stop itself still completes.
    logging::warn(LOG_TARGET, "vcam: camera output failed: {}",
                  exception_text(std::current_exception()));
  }
  // Idle is published even when there was no session or the output failed.
  status_tx_.send(VcamState::Idle{});
}

}  // namespace vcam
