// The media-room client as the camera uses it: join a room with an address
// and a token, read its events, read a remote video track's frames.
// Implementations: unavailable/ (joining always fails), fake/ (scripted rooms
// for tests) and the real client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/room/video_frame.hpp"
#include "platform/room/wait_queue.hpp"

namespace room {

// Log target of the client's own lines. It begins with "livekit" so the
// default log filter shows only its warnings.
inline constexpr std::string_view LOG_TARGET = "livekit::video_stream";

class RemoteParticipant {
 public:
  virtual ~RemoteParticipant() = default;
  virtual std::string identity() const = 0;
  // As the participant last set it.
  virtual std::string metadata() const = 0;
};

class TrackPublication {
 public:
  virtual ~TrackPublication() = default;
  // The publication's identifier as the server reports it.
  virtual std::string sid() const = 0;
};

enum class TrackKind { audio, video };

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual TrackKind kind() const = 0;
};

class RemoteAudioTrack : public RemoteTrack {
 public:
  TrackKind kind() const final { return TrackKind::audio; }
};

// Plain records behind the interfaces, shared by the clients.
class BasicParticipant final : public RemoteParticipant {
 public:
  explicit BasicParticipant(std::string identity, std::string metadata = {})
      : identity_(std::move(identity)), metadata_(std::move(metadata)) {}
  std::string identity() const override { return identity_; }
  std::string metadata() const override {
    std::lock_guard lock(mutex_);
    return metadata_;
  }
  void set_metadata(std::string metadata) {
    std::lock_guard lock(mutex_);
    metadata_ = std::move(metadata);
  }

 private:
  const std::string identity_;
  mutable std::mutex mutex_;
  std::string metadata_;
};

class BasicPublication final : public TrackPublication {
 public:
  explicit BasicPublication(std::string sid) : sid_(std::move(sid)) {}
  std::string sid() const override { return sid_; }

 private:
  const std::string sid_;
};

class BasicAudioTrack final : public RemoteAudioTrack {};

// Producer side of one frame stream: a queue of one frame, where a newer frame
// replaces one that still waits. Drops are logged the first time and every
// hundredth time.
class FrameQueue {
 public:
  FrameQueue() : queue_(1) {}
  void push(VideoFrame frame);
  std::uint64_t dropped() const;

  WaitQueue<VideoFrame>& queue() { return queue_; }

 private:
  WaitQueue<VideoFrame> queue_;
  mutable std::mutex mutex_;
  std::uint64_t dropped_ = 0;
};

// A stream of decoded frames of one video track, read by one owner. It ends
// only after it has been closed; releasing it closes it.
class VideoStream {
 public:
  // `on_close` runs once when the stream is released (unregistering it from
  // its track, say).
  explicit VideoStream(std::shared_ptr<FrameQueue> queue, std::function<void()> on_close = {});
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // The next frame; none at the end of the stream or when asked to stop.
  std::optional<VideoFrame> next(std::stop_token stop);

 private:
  std::shared_ptr<FrameQueue> queue_;
  std::function<void()> on_close_;
};

class RemoteVideoTrack : public RemoteTrack {
 public:
  TrackKind kind() const final { return TrackKind::video; }
  // A new stream of this track's frames, from now on.
  virtual std::unique_ptr<VideoStream> open_stream() = 0;
};

// Room events. A participant's video or audio track was subscribed.
struct TrackSubscribed {
  std::shared_ptr<RemoteTrack> track;
  std::shared_ptr<TrackPublication> publication;
  std::shared_ptr<RemoteParticipant> participant;
};
struct TrackUnsubscribed {
  std::shared_ptr<RemoteTrack> track;
  std::shared_ptr<TrackPublication> publication;
  std::shared_ptr<RemoteParticipant> participant;
};
struct TrackUnpublished {
  std::shared_ptr<TrackPublication> publication;
  std::shared_ptr<RemoteParticipant> participant;
};
// The room left us for good (the client's own attempts to get back failed);
// every track goes with it, without an unsubscribed event of its own.
// `reason` is the protocol's disconnect reason code.
struct Disconnected {
  std::uint32_t reason = 0;
};

using RoomEvent = std::variant<TrackSubscribed, TrackUnsubscribed, TrackUnpublished, Disconnected>;

// The reading side of a room's events. Events that come before anyone reads
// wait in order.
class EventStream {
 public:
  explicit EventStream(std::shared_ptr<WaitQueue<RoomEvent>> queue) : queue_(std::move(queue)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&& other) noexcept;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // The next event; none at the end of the stream or when asked to stop.
  std::optional<RoomEvent> next(std::stop_token stop);

 private:
  std::shared_ptr<WaitQueue<RoomEvent>> queue_;
};

// The client's side of a room's events; the stream ends when it is released
// or end() is called.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<WaitQueue<RoomEvent>> queue) : queue_(std::move(queue)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&& other) noexcept;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender() { end(); }

  void send(RoomEvent event);
  void end();

  // Everything sent has been read and the reader waits again (or has gone).
  bool wait_idle(std::chrono::milliseconds limit) const;
  bool wait_reader_gone(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<WaitQueue<RoomEvent>> queue_;
};

std::pair<EventSender, EventStream> event_channel();

class Room {
 public:
  virtual ~Room() = default;
  virtual std::string name() const = 0;
  // Leaves the room and waits until that is done.
  virtual std::expected<void, std::string> close() = 0;
};

struct ConnectOptions {
  bool auto_subscribe = true;  // subscribe to every remote track on our own
};

struct JoinedRoom {
  std::shared_ptr<Room> room;
  EventStream events;
};

class Client {
 public:
  virtual ~Client() = default;
  // Joins the room at `address` with the access token `token` (a secret:
  // never logged). The error is the display text.
  virtual std::expected<JoinedRoom, std::string> join(std::string_view address,
                                                      std::string_view token,
                                                      const ConnectOptions& options) = 0;
  // Loads what a first join needs (no network), on a thread of its own, so
  // the join need not; a join that comes first waits only for what it uses.
  virtual void prepare() {}
};

}  // namespace room
