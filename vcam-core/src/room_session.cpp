// Joining the media room and following the persona's video through the
// room's events.
#include <array>
#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "vcam-core/src/session.hpp"

namespace vcam {

namespace {

// Nesting limit for the scan; deeper metadata aborts the parse and counts as no persona.
constexpr std::size_t MAX_JSON_DEPTH = 128;

// Walks the metadata without building it: only the top-level object's
// "role" member matters (the last one, when the key repeats).
class PersonaMarkerScan {
 public:
  using json = nlohmann::json;

  // True only for a top-level object whose last depth-1 "role" value was the string "persona".
  bool persona() const { return top_is_object_ && role_is_persona_; }

  bool null() { return value(false); }
  bool boolean(bool) { return value(false); }
  bool number_integer(json::number_integer_t) { return value(false); }
  bool number_unsigned(json::number_unsigned_t) { return value(false); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(false); }
  // Every string value is passed on, but only a pending role string can set the flag.
  bool string(json::string_t& text) { return value(text == "persona"); }
  bool binary(json::binary_t&) { return value(false); }
  bool start_object(std::size_t) {
    if (depth_ == 0)
      top_is_object_ = true;
    return open();
  }
  // Keys below the top level never touch the pending flag.
  bool key(json::string_t& name) {
    if (depth_ == 1)
      role_pending_ = name == "role";
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    // A document that is no object can never mark the persona.
    if (depth_ == 0)
      return false;
    return open();
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Every value, including the start of a nested object or array, ends a pending role. So
  // {"role":{"x":"persona"}} leaves the flag false, and a later "role" key overwrites an earlier
  // one.
  bool value(bool is_persona_string) {
    if (depth_ == 0)
      return false;  // a scalar document
    if (depth_ == 1 && role_pending_) {
      role_is_persona_ = is_persona_string;
      role_pending_ = false;
    }
    return true;
  }
  // Counts the container as a value for any pending role, then descends; returning false past
  // MAX_JSON_DEPTH stops sax_parse.
  bool open() {
    value(false);
    ++depth_;
    return depth_ <= MAX_JSON_DEPTH;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool role_pending_ = false;
  bool role_is_persona_ = false;
};

// Names indexed by disconnect reason code; index 0 also serves as the fallback.
constexpr std::array<std::string_view, 17> DISCONNECT_REASONS = {
    "UnknownReason",      "ClientInitiated", "DuplicateIdentity", "ServerShutdown",
    "ParticipantRemoved", "RoomDeleted",     "StateMismatch",     "JoinFailure",
    "Migration",          "SignalClose",     "RoomClosed",        "UserUnavailable",
    "UserRejected",       "SipTrunkFailure", "ConnectionTimeout", "MediaFailure",
    "AgentError",
};

struct PersonaVideo {
  std::string track_sid;
  rt::Task pump;
};

std::string publication_sid(const std::shared_ptr<room::TrackPublication>& publication) {
  return publication ? publication->sid() : std::string();
}

}  // namespace

bool is_persona_metadata(std::string_view metadata) {
  // The parser would skip a byte-order mark; the marker rule allows only blanks.
  if (metadata.starts_with("\xEF\xBB\xBF"))
    return false;
  PersonaMarkerScan scan;
  // sax_parse returns false on malformed input and whenever a callback returns false, as it does
  // for a scalar or array document.
  if (!nlohmann::json::sax_parse(metadata.begin(), metadata.end(), &scan))
    return false;
  return scan.persona();
}

bool is_persona(const room::RemoteParticipant& participant) {
  return is_persona_metadata(participant.metadata());
}

// Code 3 gives "ServerShutdown"; 17 and above give "UnknownReason".
std::string_view disconnect_reason_name(std::uint32_t reason) {
  // Codes newer than this table count as unknown.
  return reason < DISCONNECT_REASONS.size() ? DISCONNECT_REASONS[reason] : DISCONNECT_REASONS[0];
}

void run_room_events(std::shared_ptr<room::Room> room, room::EventStream events, SinkHandle sink,
                     rt::WatchSender<VcamState> status_tx, MonotonicClock clock,
                     std::stop_token stop) {
  (void)room;  // held only to keep the room open while the task runs
  // The running persona pump and the publication sid it plays; there is at most one at a time.
  std::optional<PersonaVideo> persona;

  for (;;) {
    auto event = events.next(stop);
    if (stop.stop_requested()) {
      // Cancelled by the controller's stop, which shows the placeholder and
      // publishes Idle itself.
      if (persona)
        persona->pump.cancel();
      return;
    }
    if (!event)
      break;

    // Only video tracks from participants whose metadata marks the persona start a pump.
    if (auto* subscribed = std::get_if<room::TrackSubscribed>(&*event)) {
      if (!subscribed->track || subscribed->track->kind() != room::TrackKind::video)
        continue;
      if (!subscribed->participant || !is_persona(*subscribed->participant))
        continue;
      std::string sid = publication_sid(subscribed->publication);
      logging::info(LOG_TARGET, "vcam: persona video subscribed ({})", logging::clipped(sid));
      // A newer persona video replaces the running pump without showing the placeholder in
      // between.
      if (persona) {
        persona->pump.cancel();
        persona.reset();
      }
      // The static cast relies on the video kind checked above.
      auto track = std::static_pointer_cast<room::RemoteVideoTrack>(subscribed->track);
      // The pump gets its own copies of the sink, sender and clock, and its own stop token, so it
      // can be cancelled alone.
      auto pump =
          rt::spawn(TASK_OWNER, [track, sink, status_tx, clock](std::stop_token pump_stop) mutable {
            run_frame_pump(std::move(track), std::move(sink), std::move(status_tx),
                           std::move(clock), std::move(pump_stop));
          });
      persona = PersonaVideo{std::move(sid), std::move(pump)};
      continue;
    }

    std::shared_ptr<room::TrackPublication> gone;
    if (auto* unsubscribed = std::get_if<room::TrackUnsubscribed>(&*event)) {
      gone = unsubscribed->publication;
    } else if (auto* unpublished = std::get_if<room::TrackUnpublished>(&*event)) {
      gone = unpublished->publication;
    } else if (auto* disconnected = std::get_if<room::Disconnected>(&*event)) {
      logging::warn(LOG_TARGET, "vcam: disconnected: {}",
                    disconnect_reason_name(disconnected->reason));
      break;
    } else {
      continue;
    }
    // Only the loss of the publication being pumped returns the camera to the placeholder and
    // WaitingForPersona.
    if (!persona || publication_sid(gone) != persona->track_sid)
      continue;
    logging::info(LOG_TARGET, "vcam: persona video gone");
    persona->pump.cancel();
    persona.reset();
    show_placeholder(*sink);
    status_tx.send(VcamState::WaitingForPersona{});
  }

  // Reached when the event stream ends or on Disconnected: the pump is stopped, the placeholder is
  // shown and Idle is published.
  if (persona) {
    persona->pump.cancel();
    persona.reset();
  }
  show_placeholder(*sink);
  status_tx.send(VcamState::Idle{});
}

// Joins a room and starts its event task as the new session; on a failed join it publishes Error
// and returns the same message.
std::expected<void, std::string> Vcam::start(Turn& turn, std::string_view address,
                                             std::string_view token) {
  turn.wait();
  // After waiting on `turn`, the previous session is left before Connecting is published.
  leave_session();
  status_tx_.send(VcamState::Connecting{});

  auto joined = services_->rooms->join(address, token, room::ConnectOptions{});
  if (!joined) {
    std::string message = fmt::format("could not join the room: {}", joined.error());
    status_tx_.send(VcamState::Error{message});
    return std::unexpected(std::move(message));
  }

  std::shared_ptr<room::Room> room = std::move(joined->room);
  // Published before the event task is spawned, so any state the task later sends arrives after
  // it.
  status_tx_.send(VcamState::WaitingForPersona{});
  logging::info(LOG_TARGET, "vcam: joined room {}", logging::clipped(room->name()));
  // The task holds its own reference to the room, the event stream, and copies of the sink, sender
  // and clock.
  auto task = rt::spawn(TASK_OWNER,
                        [room, events = std::move(joined->events), sink = sink_, tx = status_tx_,
                         clock = services_->clock](std::stop_token stop) mutable {
                          run_room_events(std::move(room), std::move(events), std::move(sink),
                                          std::move(tx), std::move(clock), std::move(stop));
                        });
  // The permit is held from the stop above, so the slot is still empty.
  session_->session.emplace(detail::VcamSession{std::move(room), std::move(task)});
  return {};
}

}  // namespace vcam
