// Scripted rooms for tests: a client that hands out prepared rooms (or join
// errors), rooms whose events and close outcome a test decides, participants
// with metadata, publications, and video tracks whose frames a test pushes.
// The wait_* helpers return false when the awaited state did not come within
// their limit, so a broken test fails instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/room.hpp"

namespace room::fake {

inline constexpr std::chrono::milliseconds WAIT_LIMIT{10000};

using Participant = BasicParticipant;
using Publication = BasicPublication;
using AudioTrack = BasicAudioTrack;

class VideoTrack final : public RemoteVideoTrack, public std::enable_shared_from_this<VideoTrack> {
 public:
  std::unique_ptr<VideoStream> open_stream() override;

  // Hands `frame` to every open stream (a stream's waiting frame is replaced).
  void push(VideoFrame frame);
  // Every open stream reports its end.
  void end_streams();

  std::size_t open_streams() const;
  std::size_t streams_opened() const;
  // Frames replaced in the open streams' queues, all together.
  std::uint64_t dropped() const;

  // A stream is open and its reader waits for a frame.
  bool wait_reader(std::chrono::milliseconds limit = WAIT_LIMIT);
  // Every open stream's reader has taken its frame and waits for the next.
  bool settle(std::chrono::milliseconds limit = WAIT_LIMIT);
  // No stream is open any more.
  bool wait_no_streams(std::chrono::milliseconds limit = WAIT_LIMIT);

 private:
  std::vector<std::shared_ptr<FrameQueue>> open_queues() const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FrameQueue>> queues_;
  std::size_t opened_ = 0;
};

// A frame of `width` x `height` with every sample of a plane set alike.
VideoFrame make_frame(std::uint32_t width, std::uint32_t height, std::uint8_t y = 128,
                      std::uint8_t u = 128, std::uint8_t v = 128);

class Room final : public room::Room {
 public:
  explicit Room(std::string name, std::expected<void, std::string> close_outcome = {});

  std::string name() const override { return name_; }
  std::expected<void, std::string> close() override;
  int close_calls() const;

  // Scripted events, queued in order until the room's reader takes them.
  void subscribed(std::shared_ptr<RemoteParticipant> participant,
                  std::shared_ptr<TrackPublication> publication,
                  std::shared_ptr<RemoteTrack> track);
  void unsubscribed(std::shared_ptr<RemoteParticipant> participant,
                    std::shared_ptr<TrackPublication> publication,
                    std::shared_ptr<RemoteTrack> track);
  void unpublished(std::shared_ptr<RemoteParticipant> participant,
                   std::shared_ptr<TrackPublication> publication);
  void disconnected(std::uint32_t reason);
  void end_events();

  // Every event sent has been handled and the reader waits again (or has gone).
  bool settle(std::chrono::milliseconds limit = WAIT_LIMIT) const;
  // The reader has released the event stream.
  bool wait_reader_gone(std::chrono::milliseconds limit = WAIT_LIMIT) const;

  // The event stream, handed out once (by the client's join).
  std::optional<EventStream> take_events();

 private:
  Room(std::string name, std::expected<void, std::string> close_outcome,
       std::pair<EventSender, EventStream> channel);

  const std::string name_;
  const std::expected<void, std::string> close_outcome_;
  mutable std::mutex mutex_;
  int close_calls_ = 0;
  EventSender sender_;
  std::optional<EventStream> stream_;
};

class Client final : public room::Client {
 public:
  struct JoinCall {
    std::string address;
    std::string token;
    ConnectOptions options;
  };

  // Joins take the scripted outcomes in order; with none left a join fails
  // with "no scripted room".
  void add_room(std::shared_ptr<Room> room);
  void add_failure(std::string text);

  std::expected<JoinedRoom, std::string> join(std::string_view address, std::string_view token,
                                              const ConnectOptions& options) override;
  std::vector<JoinCall> joins() const;

  void prepare() override { prepares_.fetch_add(1); }
  int prepares() const { return prepares_.load(); }

 private:
  std::atomic<int> prepares_{0};
  mutable std::mutex mutex_;
  std::vector<std::expected<std::shared_ptr<Room>, std::string>> script_;
  std::size_t next_ = 0;
  std::vector<JoinCall> joins_;
};

}  // namespace room::fake
