// The room: signalling over one WebSocket and the subscriber connection, all
// state on one thread with its own GLib main context. The joining caller
// waits for that thread to report the join finished (or failed).
#include <glib.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/room/livekit/livekit.hpp"
#include "platform/room/livekit/media.hpp"
#include "platform/room/livekit/offer.hpp"
#include "platform/room/livekit/signal.pb.h"
#include "platform/room/livekit/signal_connection.hpp"
#include "platform/room/livekit/signal_url.hpp"

namespace room {
namespace livekit {
namespace {

constexpr std::string_view TARGET = "livekit";
constexpr std::string_view SIGNAL_TARGET = "livekit::signal";

// After a loss, attempts to get back (a resume, else a full rejoin) start
// this long after the previous one failed; each has kAttemptLimit to finish.
// About a minute in all before the room is given up.
constexpr std::array<guint, 10> RETRY_DELAYS_MS = {0,    1000, 2000, 4000, 6000,
                                                   8000, 8000, 8000, 8000, 8000};
constexpr guint ATTEMPT_LIMIT_MS = 8000;

using Participant = BasicParticipant;
using Publication = BasicPublication;
using AudioTrack = BasicAudioTrack;

class VideoTrack final : public RemoteVideoTrack {
 public:
  explicit VideoTrack(std::shared_ptr<FrameFeed> feed) : feed_(std::move(feed)) {}
  std::unique_ptr<VideoStream> open_stream() override {
    auto queue = feed_->add();
    const FrameQueue* key = queue.get();
    return std::make_unique<VideoStream>(std::move(queue),
                                         [feed = feed_, key] { feed->remove(key); });
  }

 private:
  std::shared_ptr<FrameFeed> feed_;
};

struct KnownParticipant {
  std::shared_ptr<Participant> participant;
  std::uint32_t version = 0;
  std::map<std::string, std::shared_ptr<Publication>> publications;  // by track sid
};

// What arrives on one m-line, whichever track it carries now.
struct IncomingMedia {
  TrackKind kind = TrackKind::video;
  std::shared_ptr<FrameFeed> feed;  // video we can decode only
};

struct Subscribed {
  std::shared_ptr<RemoteTrack> track;
  std::shared_ptr<Publication> publication;
  std::shared_ptr<Participant> participant;
  std::shared_ptr<FrameFeed> feed;
};

}  // namespace

// Lives on the signalling thread; other threads only post to it, wait for the
// join and ask it to close.
class Core {
 public:
  Core(LivekitOptions options, std::string address, SignalUrls urls, std::string token,
       bool auto_subscribe, EventSender events)
      : options_(options),
        address_(std::move(address)),
        urls_(std::move(urls)),
        token_(std::move(token)),
        auto_subscribe_(auto_subscribe),
        events_(std::move(events)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
  }

  ~Core() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Thread-safe: runs `work` on the signalling thread (never, once it ended).
  void post(std::function<void()> work) {
    auto* fn = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // Waits until the join finished; the error is the display text.
  std::expected<std::string, std::string> wait_joined() {
    std::unique_lock lock(mutex_);
    const bool done =
        cv_.wait_for(lock, options_.join_timeout, [&] { return join_result_.has_value(); });
    if (done)
      return *join_result_;
    const std::string stage = stage_;
    join_result_ = std::unexpected("timed out");
    lock.unlock();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.join_timeout);
    return std::unexpected(fmt::format("the room did not connect within {} s ({})",
                                       seconds.count() > 0 ? seconds.count() : 1, stage));
  }

  // Leaves the room (leave, close) and ends the thread; idempotent.
  void stop() {
    if (!thread_.joinable())
      return;
    post([this] { shutdown(); });
    thread_.join();
  }

  std::string room_name() const {
    std::lock_guard lock(mutex_);
    return room_name_;
  }

 private:
  // ---- thread and lifecycle ----

  void run() {
    g_main_context_push_thread_default(context_);
    session_ = soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, nullptr);
    connect(urls_);
    g_main_loop_run(loop_);
    subscriber_.reset();
    signal_.reset();
    for (SoupWebsocketConnection* ws : closing_)
      g_object_unref(ws);
    closing_.clear();
    // Pending callbacks of the soup session may still need a dispatch.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_object_unref(session_);
    session_ = nullptr;
    g_main_context_pop_thread_default(context_);
  }

  void set_stage(std::string stage) {
    std::lock_guard lock(mutex_);
    stage_ = std::move(stage);
  }

  void finish_join(std::expected<std::string, std::string> result) {
    if (join_reported_)
      return;
    join_reported_ = true;
    {
      std::lock_guard lock(mutex_);
      if (join_result_) {
        // The caller gave up waiting: nothing must stay running.
        result = std::unexpected("timed out");
      } else {
        join_result_ = result;
      }
    }
    cv_.notify_all();
    if (!result) {
      ended_ = true;
      teardown();
    } else {
      logging::info(TARGET, "joined room {}", *result);
    }
  }

  bool join_abandoned() {
    std::lock_guard lock(mutex_);
    return join_result_.has_value() && !join_result_->has_value();
  }

  // Fails the join, or, once joined, reports the disconnect.
  void fail(std::string text, std::uint32_t reason) {
    if (ended_)
      return;
    if (!joined_) {
      logging::warn(TARGET, "join failed: {}", logging::clipped(text));
      finish_join(std::unexpected(std::move(text)));
      return;
    }
    logging::warn(TARGET, "disconnected: {}", logging::clipped(text));
    disconnect(reason);
  }

  void disconnect(std::uint32_t reason) {
    if (ended_)
      return;
    ended_ = true;
    // Every track goes with the room: no unsubscribed event each first, which
    // would look like the tracks going while the room stays.
    subscribed_.clear();
    events_.send(Disconnected{reason});
    events_.end();
    teardown();
  }

  void teardown() {
    cancel_attempt_timer();
    subscriber_.reset();
    drop_signal();
  }

  void shutdown() {
    if (!ended_) {
      ended_ = true;
      if (signal_ && signal_->open()) {
        lkproto::SignalRequest request;
        request.mutable_leave()->set_reason(lkproto::CLIENT_INITIATED);
        request.mutable_leave()->set_action(lkproto::LeaveRequest::DISCONNECT);
        send(request);
        logging::debug(SIGNAL_TARGET, "leave sent");
      }
    }
    events_.end();
    cancel_attempt_timer();
    subscriber_.reset();
    if (signal_ && signal_->close([this] { g_main_loop_quit(loop_); }))
      return;
    g_main_loop_quit(loop_);
  }

  // ---- signalling connection ----

  void connect(const SignalUrls& urls) {
    set_stage("connecting to the room server");
    SignalConnection::Callbacks callbacks;
    callbacks.opened = [this] { set_stage("waiting for the join response"); };
    callbacks.message = [this](const lkproto::SignalResponse& response) { on_message(response); };
    callbacks.failed = [this](SignalFailure failure) { on_signal_failed(std::move(failure)); };
    signal_ = std::make_shared<SignalConnection>(session_, context_, urls, std::move(callbacks),
                                                 closing_);
    signal_->start();
  }

  void on_signal_failed(SignalFailure failure) {
    if (ended_)
      return;
    const bool refused = failure.refused_status >= 400 && failure.refused_status < 500;
    if (!joined_ || refused) {
      // Refused by the server itself (the token, the room): trying again
      // would not change its answer.
      fail(std::move(failure.text),
           failure.refused_status != 0 ? lkproto::JOIN_FAILURE : lkproto::SIGNAL_CLOSE);
      return;
    }
    reconnect(failure.text, false, 1);
  }

  // Its callbacks may be running: the connection goes on the loop's next turn.
  void drop_signal() {
    if (!signal_)
      return;
    signal_->close({});
    post([old = std::move(signal_)] {});
  }

  void send(const lkproto::SignalRequest& request) {
    if (signal_)
      signal_->send(request);
  }

  void on_message(const lkproto::SignalResponse& response) {
    switch (response.message_case()) {
      case lkproto::SignalResponse::kJoin:
        on_join(response.join());
        break;
      case lkproto::SignalResponse::kOffer:
        on_offer(response.offer());
        break;
      case lkproto::SignalResponse::kTrickle:
        on_trickle(response.trickle());
        break;
      case lkproto::SignalResponse::kUpdate:
        for (const auto& info : response.update().participants())
          on_participant(info);
        break;
      case lkproto::SignalResponse::kLeave:
        on_leave(response.leave());
        break;
      case lkproto::SignalResponse::kRoomUpdate: {
        std::lock_guard lock(mutex_);
        if (!response.room_update().room().name().empty())
          room_name_ = response.room_update().room().name();
        break;
      }
      case lkproto::SignalResponse::kRefreshToken:
        // For the next resume or rejoin; a secret, so never logged.
        token_ = response.refresh_token();
        break;
      case lkproto::SignalResponse::kReconnect:
        on_reconnect_response();
        break;
      case lkproto::SignalResponse::kSubscriptionResponse:
        logging::warn(TARGET, "subscription to {} failed ({})",
                      response.subscription_response().track_sid(),
                      response.subscription_response().err());
        break;
      default:
        break;
    }
  }

  void on_join(const lkproto::JoinResponse& join) {
    if (resuming_) {
      // A server that does not resume made us a new participant.
      full_rejoin_next_ = true;
      attempt_failed("the server joined us anew", true);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      room_name_ = join.room().name();
    }
    self_sid_ = join.participant().sid();
    ping_interval_s_ = join.ping_interval() > 0 ? join.ping_interval() : 5;
    ping_timeout_s_ = join.ping_timeout() > 0 ? join.ping_timeout() : 15;
    ice_servers_.clear();
    for (const auto& server : join.ice_servers()) {
      ice_servers_.push_back(IceServer{
          {server.urls().begin(), server.urls().end()}, server.username(), server.credential()});
    }
    logging::debug(SIGNAL_TARGET, "join response: room {}, server {}, {} other participants",
                   join.room().name(), join.server_info().version(),
                   join.other_participants_size());
    if (carrying_)
      drop_participants_not_in(join);
    for (const auto& info : join.other_participants())
      on_participant(info);
    signal_->start_keepalive(ping_interval_s_, ping_timeout_s_, rtt_ms_);
    if (!ensure_subscriber())
      return;
    set_stage("waiting for the server's offer");
  }

  // A rejoin's join: who is not in the room any more goes with their tracks;
  // the others' updates start again from the new session's versions.
  void drop_participants_not_in(const lkproto::JoinResponse& join) {
    for (auto it = participants_.begin(); it != participants_.end();) {
      const bool present = std::ranges::any_of(
          join.other_participants(), [&](const auto& info) { return info.sid() == it->first; });
      if (present) {
        it->second.version = 0;
        ++it;
        continue;
      }
      for (const auto& [track_sid, publication] : it->second.publications)
        unpublish(it->second, track_sid);
      it = participants_.erase(it);
    }
  }

  bool ensure_subscriber() {
    if (subscriber_)
      return true;
    Subscriber::Callbacks callbacks;
    callbacks.post = [this](std::function<void()> work) { post(std::move(work)); };
    callbacks.answer_ready = [this](std::string sdp) { on_answer_ready(std::move(sdp)); };
    callbacks.negotiation_failed = [this](std::string error) { on_negotiation_failed(error); };
    callbacks.local_candidate = [this](std::string candidate, std::uint32_t mline) {
      on_local_candidate(std::move(candidate), mline);
    };
    callbacks.track = [this](std::string mid, TrackKind kind, std::shared_ptr<FrameFeed> feed) {
      on_track(std::move(mid), kind, std::move(feed));
    };
    callbacks.connection_state = [this](bool connected, bool failed) {
      on_connection_state(connected, failed);
    };
    auto created = Subscriber::create(std::move(callbacks), urls_.loopback, ice_servers_);
    if (!created) {
      fail(created.error(), lkproto::MEDIA_FAILURE);
      return false;
    }
    subscriber_ = std::move(*created);
    return true;
  }

  void on_leave(const lkproto::LeaveRequest& leave) {
    logging::info(TARGET, "the server ended the session (reason {}, action {})",
                  static_cast<int>(leave.reason()), static_cast<int>(leave.action()));
    if (leave.action() == lkproto::LeaveRequest::RECONNECT && resuming_) {
      // The server cannot resume this session: join anew, now.
      full_rejoin_next_ = true;
      attempt_failed("the server asked for a new join", true);
      return;
    }
    if (!joined_) {
      fail(fmt::format("the room server ended the session (reason {})",
                       static_cast<int>(leave.reason())),
           static_cast<std::uint32_t>(leave.reason()));
      return;
    }
    if (leave.action() != lkproto::LeaveRequest::DISCONNECT) {
      reconnect("the server asked for it", leave.action() == lkproto::LeaveRequest::RECONNECT, 1);
      return;
    }
    disconnect(static_cast<std::uint32_t>(leave.reason()));
  }

  // ---- getting back after a loss ----
  // As LiveKit's own clients: first a resume (a new socket with reconnect=1
  // and our sid; the server keeps the participant and restarts ICE on the
  // subscriber connection, so the tracks and their pictures stay), else a
  // full rejoin; "disconnected" only once every attempt failed.

  // `full`: only a new join can help; `reason`: the protocol's reconnect
  // reason (1 signalling, 3 subscriber connection).
  void reconnect(const std::string& why, bool full, int reason) {
    if (ended_)
      return;
    full_rejoin_next_ = full_rejoin_next_ || full;
    if (reconnecting_) {
      attempt_failed(why, false);
      return;
    }
    logging::info(TARGET, "reconnecting: {}", why);
    reconnecting_ = true;
    attempt_ = 0;
    reconnect_reason_ = reason;
    drop_signal();
    schedule_attempt(RETRY_DELAYS_MS[0]);
  }

  void attempt_failed(const std::string& why, bool at_once) {
    if (ended_)
      return;
    logging::info(TARGET, "reconnect attempt {} failed: {}", attempt_, why);
    // A resume that got through to the server but not to the media again
    // will not do better the next time.
    if (resuming_ && resume_accepted_)
      full_rejoin_next_ = true;
    resuming_ = false;
    drop_signal();
    if (attempt_ >= RETRY_DELAYS_MS.size()) {
      reconnecting_ = false;
      fail("could not get back into the room: " + why, lkproto::SIGNAL_CLOSE);
      return;
    }
    schedule_attempt(at_once ? 0 : RETRY_DELAYS_MS[attempt_]);
  }

  void schedule_attempt(guint delay_ms) {
    set_attempt_timer(delay_ms, [this] { run_attempt(); });
  }

  void run_attempt() {
    if (ended_)
      return;
    ++attempt_;
    set_attempt_timer(ATTEMPT_LIMIT_MS, [this] {
      attempt_failed(fmt::format("no way back within {} s", ATTEMPT_LIMIT_MS / 1000), false);
    });
    if (full_rejoin_next_) {
      rejoin(fmt::format("attempt {}", attempt_));
      return;
    }
    logging::info(TARGET, "resuming (attempt {})", attempt_);
    resuming_ = true;
    resume_accepted_ = false;
    resume_answered_ = false;
    // Offers of the old socket are answered by the server's next one.
    pending_offers_.clear();
    auto urls =
        signal_urls(address_, token_, auto_subscribe_, Resume{self_sid_, reconnect_reason_});
    if (!urls) {
      fail(urls.error(), lkproto::JOIN_FAILURE);
      return;
    }
    connect(*urls);
  }

  // The server took the resume; its offer (an ICE restart) comes next.
  void on_reconnect_response() {
    if (!resuming_)
      return;
    resume_accepted_ = true;
    signal_->start_keepalive(ping_interval_s_, ping_timeout_s_, rtt_ms_);
  }

  void maybe_resumed() {
    if (!resuming_ || !resume_accepted_ || !resume_answered_ || !media_connected_)
      return;
    logging::info(TARGET, "resumed after {} attempt(s)", attempt_);
    resuming_ = false;
    reconnected();
    lkproto::SignalRequest request;
    auto* sync = request.mutable_sync_state();
    sync->mutable_answer()->set_type("answer");
    sync->mutable_answer()->set_sdp(answer_sdp_);
    sync->mutable_answer()->set_id(offer_id_);
    // With automatic subscription: the tracks turned off (none); else the ones taken.
    sync->mutable_subscription()->set_subscribe(!auto_subscribe_);
    if (!auto_subscribe_) {
      for (const auto& [sid, subscribed] : subscribed_)
        sync->mutable_subscription()->add_track_sids(sid);
    }
    send(request);
  }

  void reconnected() {
    reconnecting_ = false;
    full_rejoin_next_ = false;
    attempt_ = 0;
    cancel_attempt_timer();
  }

  void set_attempt_timer(guint delay_ms, std::function<void()> then) {
    cancel_attempt_timer();
    auto* fn = new std::function<void()>(std::move(then));
    GSource* source = g_timeout_source_new(delay_ms);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<std::pair<Core*, std::function<void()>*>*>(data);
          self->first->attempt_timer_ = 0;
          (*self->second)();
          return G_SOURCE_REMOVE;
        },
        new std::pair<Core*, std::function<void()>*>(this, fn),
        [](gpointer data) {
          auto* self = static_cast<std::pair<Core*, std::function<void()>*>*>(data);
          delete self->second;
          delete self;
        });
    attempt_timer_ = g_source_attach(source, context_);
    g_source_unref(source);
  }

  void cancel_attempt_timer() {
    if (attempt_timer_ == 0)
      return;
    if (GSource* source = g_main_context_find_source_by_id(context_, attempt_timer_))
      g_source_destroy(source);
    attempt_timer_ = 0;
  }

  // Leaves and joins again on a new connection (with the newest token).
  // The room carries over: what the new session brings back keeps its
  // publication and subscription, its frames go on in the same streams (the
  // camera keeps its picture); the rest is reported gone once the new
  // session's join and first offer have said what it has.
  void rejoin(const std::string& why) {
    logging::info(TARGET, "joining again: {}", why);
    carrying_ = true;
    media_.clear();
    mid_tracks_.clear();
    pending_offers_.clear();
    early_candidates_.clear();
    offer_sdp_.clear();
    lkproto::SignalRequest request;
    request.mutable_leave()->set_reason(lkproto::CLIENT_INITIATED);
    request.mutable_leave()->set_action(lkproto::LeaveRequest::DISCONNECT);
    send(request);
    subscriber_.reset();
    drop_signal();
    answered_ = false;
    media_connected_ = false;
    negotiating_ = false;
    rejoining_ = true;
    auto urls = signal_urls(address_, token_, auto_subscribe_);
    if (!urls) {
      fail(urls.error(), lkproto::JOIN_FAILURE);
      return;
    }
    connect(*urls);
  }

  // ---- participants and tracks ----

  void on_participant(const lkproto::ParticipantInfo& info) {
    if (info.sid() == self_sid_ || info.sid().empty())
      return;
    auto it = participants_.find(info.sid());
    if (info.state() == lkproto::ParticipantInfo::DISCONNECTED) {
      if (it == participants_.end())
        return;
      for (const auto& [track_sid, publication] : it->second.publications)
        unpublish(it->second, track_sid);
      participants_.erase(it);
      return;
    }
    if (it == participants_.end()) {
      KnownParticipant known;
      known.participant = std::make_shared<Participant>(info.identity());
      it = participants_.emplace(info.sid(), std::move(known)).first;
    } else if (info.version() < it->second.version) {
      return;
    }
    KnownParticipant& known = it->second;
    known.version = info.version();
    known.participant->set_metadata(info.metadata());
    std::map<std::string, std::shared_ptr<Publication>> now;
    for (const auto& track : info.tracks()) {
      if (track.type() == lkproto::DATA)
        continue;
      auto old = known.publications.find(track.sid());
      now.emplace(track.sid(), old != known.publications.end()
                                   ? old->second
                                   : std::make_shared<Publication>(track.sid()));
    }
    for (const auto& [track_sid, publication] : known.publications) {
      if (!now.contains(track_sid))
        unpublish(known, track_sid);
    }
    known.publications = std::move(now);
    for (const auto& [track_sid, publication] : known.publications)
      try_subscribe(track_sid);
  }

  void unpublish(KnownParticipant& known, const std::string& track_sid) {
    auto publication = known.publications.at(track_sid);
    unsubscribe(track_sid);
    events_.send(TrackUnpublished{publication, known.participant});
  }

  void unsubscribe(const std::string& track_sid) {
    auto it = subscribed_.find(track_sid);
    if (it == subscribed_.end())
      return;
    // Its m-line may carry another track later: the old track's streams get
    // none of that one's frames.
    if (it->second.feed)
      it->second.feed->clear();
    events_.send(
        TrackUnsubscribed{it->second.track, it->second.publication, it->second.participant});
    subscribed_.erase(it);
  }

  // Subscribed once the track's publication is known and its m-line has
  // brought media (on a reused m-line, at once).
  void try_subscribe(const std::string& track_sid) {
    if (subscribed_.contains(track_sid))
      return;
    auto mid = std::find_if(mid_tracks_.begin(), mid_tracks_.end(),
                            [&](const auto& entry) { return entry.second == track_sid; });
    if (mid == mid_tracks_.end())
      return;
    auto incoming = media_.find(mid->first);
    if (incoming == media_.end())
      return;
    std::shared_ptr<RemoteTrack> track;
    if (incoming->second.kind == TrackKind::audio) {
      track = std::make_shared<AudioTrack>();
    } else if (incoming->second.feed) {
      track = std::make_shared<VideoTrack>(incoming->second.feed);
    } else {
      return;
    }
    for (auto& [sid, known] : participants_) {
      auto publication = known.publications.find(track_sid);
      if (publication == known.publications.end())
        continue;
      subscribed_.emplace(track_sid, Subscribed{track, publication->second, known.participant,
                                                incoming->second.feed});
      logging::debug(TARGET, "track {} of {} subscribed", track_sid, known.participant->identity());
      events_.send(TrackSubscribed{track, publication->second, known.participant});
      return;
    }
  }

  // ---- negotiation ----

  void on_offer(const lkproto::SessionDescription& offer) {
    pending_offers_.push_back(offer);
    if (!negotiating_)
      next_offer();
  }

  void next_offer() {
    if (pending_offers_.empty() || !subscriber_)
      return;
    lkproto::SessionDescription offer = std::move(pending_offers_.front());
    pending_offers_.erase(pending_offers_.begin());
    const std::map<std::string, std::string> mid_to_track(offer.mid_to_track_id().begin(),
                                                          offer.mid_to_track_id().end());
    std::vector<OfferedMedia> media = parse_offer(offer.sdp(), mid_to_track);
    // A track whose m-line stopped sending, or now carries another track, is
    // no longer subscribed.
    for (const OfferedMedia& m : media) {
      auto before = mid_tracks_.find(m.mid);
      if (before != mid_tracks_.end() && before->second != m.track_sid)
        unsubscribe(before->second);
    }
    mid_tracks_.clear();
    for (const OfferedMedia& m : media) {
      if (!m.track_sid.empty())
        mid_tracks_[m.mid] = m.track_sid;
    }
    if (carrying_) {
      // The new session's first offer has every track it gives us: a
      // carried track's frames go on in its own feed; one not offered is gone.
      carrying_ = false;
      for (const auto& [mid, track_sid] : mid_tracks_) {
        if (auto it = subscribed_.find(track_sid); it != subscribed_.end() && it->second.feed)
          subscriber_->use_feed(mid, it->second.feed);
      }
      std::vector<std::string> gone;
      for (const auto& [track_sid, subscribed] : subscribed_) {
        if (std::ranges::none_of(mid_tracks_,
                                 [&](const auto& entry) { return entry.second == track_sid; }))
          gone.push_back(track_sid);
      }
      for (const std::string& track_sid : gone)
        unsubscribe(track_sid);
    }
    // A reused m-line has brought media before: its new track is there now.
    for (const auto& [mid, track_sid] : mid_tracks_)
      try_subscribe(track_sid);
    offer_sdp_ = offer.sdp();
    offer_id_ = offer.id();
    negotiating_ = true;
    set_stage(joined_ ? "renegotiating" : "answering the server's offer");
    subscriber_->answer(offer.sdp());
    for (auto& candidate : early_candidates_) {
      subscriber_->add_remote_candidate(candidate.first, {}, candidate.second);
    }
    early_candidates_.clear();
  }

  void on_answer_ready(std::string sdp) {
    answer_sdp_ = sdp;
    lkproto::SignalRequest request;
    auto* answer = request.mutable_answer();
    answer->set_type("answer");
    answer->set_sdp(std::move(sdp));
    answer->set_id(offer_id_);
    send(request);
    answered_ = true;
    negotiating_ = false;
    if (!joined_)
      set_stage("waiting for the media connection");
    if (resuming_ && resume_accepted_)
      resume_answered_ = true;
    maybe_joined();
    maybe_resumed();
    next_offer();
  }

  void on_negotiation_failed(const std::string& error) {
    negotiating_ = false;
    logging::warn(TARGET, "negotiation failed: {}", error);
    if (joined_) {
      reconnect("negotiation failed", true, 3);
      return;
    }
    fail("the media connection could not be negotiated: " + error, lkproto::STATE_MISMATCH);
  }

  void on_local_candidate(std::string candidate, std::uint32_t mline) {
    lkproto::SignalRequest request;
    nlohmann::json init = {{"candidate", candidate},
                           {"sdpMid", mid_of_line(offer_sdp_, mline)},
                           {"sdpMLineIndex", mline},
                           {"usernameFragment", nullptr}};
    request.mutable_trickle()->set_candidateinit(init.dump());
    request.mutable_trickle()->set_target(lkproto::SUBSCRIBER);
    send(request);
  }

  void on_trickle(const lkproto::TrickleRequest& trickle) {
    if (trickle.target() != lkproto::SUBSCRIBER)
      return;
    nlohmann::json init = nlohmann::json::parse(trickle.candidateinit(), nullptr, false);
    if (!init.is_object())
      return;
    const std::string candidate = init.value("candidate", std::string());
    if (candidate.empty())
      return;
    std::uint32_t mline = 0;
    if (init.contains("sdpMLineIndex") && init["sdpMLineIndex"].is_number_unsigned()) {
      mline = init["sdpMLineIndex"].get<std::uint32_t>();
    }
    if (!answered_ && offer_sdp_.empty()) {
      early_candidates_.emplace_back(candidate, mline);
      return;
    }
    subscriber_->add_remote_candidate(candidate, init.value("sdpMid", std::string()), mline);
  }

  void on_track(std::string mid, TrackKind kind, std::shared_ptr<FrameFeed> feed) {
    media_[mid] = IncomingMedia{kind, std::move(feed)};
    auto sid = mid_tracks_.find(mid);
    if (sid == mid_tracks_.end()) {
      logging::warn(TARGET, "incoming track on mid {} belongs to no publication", mid);
      return;
    }
    try_subscribe(sid->second);
  }

  void on_connection_state(bool connected, bool failed) {
    media_connected_ = connected;
    if (connected) {
      maybe_joined();
      maybe_resumed();
    } else if (failed) {
      if (!joined_) {
        fail("the media connection failed", lkproto::CONNECTION_TIMEOUT);
        return;
      }
      reconnect("the media connection failed", rejoining_, 3);
    }
  }

  void maybe_joined() {
    if (!answered_ || !media_connected_)
      return;
    if (joined_) {
      if (rejoining_) {
        logging::info(TARGET, "joined again");
        reconnected();
      }
      rejoining_ = false;
      return;
    }
    if (join_abandoned()) {
      finish_join(std::unexpected("timed out"));
      return;
    }
    joined_ = true;
    finish_join(room_name());
  }

  const LivekitOptions options_;
  const std::string address_;
  const SignalUrls urls_;  // of the first join
  std::string token_;      // the newest; a secret, never logged
  const bool auto_subscribe_;
  EventSender events_;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  // Shared with the joining caller.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::expected<std::string, std::string>> join_result_;
  std::string stage_ = "starting";
  std::string room_name_;

  // Signalling thread only.
  SoupSession* session_ = nullptr;
  std::shared_ptr<SignalConnection> signal_;
  std::vector<SoupWebsocketConnection*> closing_;
  std::unique_ptr<Subscriber> subscriber_;
  std::vector<IceServer> ice_servers_;
  std::string self_sid_;
  int ping_interval_s_ = 5;
  int ping_timeout_s_ = 15;
  std::int64_t rtt_ms_ = 0;
  bool join_reported_ = false;
  bool joined_ = false;
  bool rejoining_ = false;  // a full rejoin is under way
  // After a loss: attempts so far, the one under way is a resume (not a
  // full rejoin), the next must be a full rejoin, the resume's steps done.
  bool reconnecting_ = false;
  std::size_t attempt_ = 0;
  bool resuming_ = false;
  bool carrying_ = false;  // a rejoin's session has not offered yet
  bool full_rejoin_next_ = false;
  bool resume_accepted_ = false;
  bool resume_answered_ = false;
  int reconnect_reason_ = 1;
  guint attempt_timer_ = 0;
  std::string answer_sdp_;  // the last answer sent
  bool ended_ = false;
  bool answered_ = false;
  bool media_connected_ = false;
  bool negotiating_ = false;
  std::vector<lkproto::SessionDescription> pending_offers_;
  std::vector<std::pair<std::string, std::uint32_t>> early_candidates_;
  std::string offer_sdp_;
  std::uint32_t offer_id_ = 0;
  std::map<std::string, std::string> mid_tracks_;         // mid -> track sid
  std::map<std::string, KnownParticipant> participants_;  // by participant sid
  std::map<std::string, IncomingMedia> media_;            // by mid
  std::map<std::string, Subscribed> subscribed_;          // by track sid
};

namespace {

class LivekitRoom final : public room::Room {
 public:
  LivekitRoom(std::unique_ptr<Core> core, std::string name)
      : core_(std::move(core)), name_(std::move(name)) {}
  ~LivekitRoom() override { core_->stop(); }

  std::string name() const override { return name_; }
  std::expected<void, std::string> close() override {
    core_->stop();
    return {};
  }

 private:
  std::unique_ptr<Core> core_;
  const std::string name_;
};

class LivekitClient final : public room::Client {
 public:
  explicit LivekitClient(LivekitOptions options) : options_(options) {}

  void prepare() override {
    std::lock_guard lock(preparing_mutex_);
    if (!preparing_.joinable())
      preparing_ = std::jthread([] { prepare_media(); });
  }

  std::expected<JoinedRoom, std::string> join(std::string_view address, std::string_view token,
                                              const ConnectOptions& options) override {
    auto urls = signal_urls(address, token, options.auto_subscribe);
    if (!urls)
      return std::unexpected(urls.error());
    prepare();  // beside the signalling, when nothing asked for it earlier
    auto [sender, stream] = event_channel();
    auto core =
        std::make_unique<Core>(options_, std::string(address), std::move(*urls), std::string(token),
                               options.auto_subscribe, std::move(sender));
    core->start();
    auto joined = core->wait_joined();
    if (!joined) {
      core->stop();
      return std::unexpected(joined.error());
    }
    auto room = std::make_shared<LivekitRoom>(std::move(core), *joined);
    return JoinedRoom{std::move(room), std::move(stream)};
  }

 private:
  const LivekitOptions options_;
  std::mutex preparing_mutex_;
  std::jthread preparing_;
};

}  // namespace
}  // namespace livekit

std::shared_ptr<Client> make_livekit_client(LivekitOptions options) {
  return std::make_shared<livekit::LivekitClient>(options);
}

}  // namespace room
