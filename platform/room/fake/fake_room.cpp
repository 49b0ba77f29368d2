/*
 * Scripted fakes of the room client: a VideoTrack fans pushed frames out to the queue of every
 * open stream, a Room forwards subscription and disconnect events through a channel, and a Client
 * replays prepared join outcomes in the order they were added. Each class guards its shared state
 * with a mutex, and the wait helpers block with a time limit until a reader appears, the queues go
 * idle or the streams close. A Room's event stream can be taken only once, so joining the same
 * Room twice fails.
 */
#include "platform/room/fake/fake_room.hpp"

#include <algorithm>

namespace room::fake {

// Each stream gets its own queue; the track counts every open and wakes wait_reader.
std::unique_ptr<VideoStream> VideoTrack::open_stream() {
  auto queue = std::make_shared<FrameQueue>();
  {
    std::lock_guard lock(mutex_);
    queues_.push_back(queue);
    ++opened_;
  }
  cv_.notify_all();
  // The close callback holds only weak pointers, so a stream never keeps its track alive, and
  // closing it after the track is gone does nothing.
  std::weak_ptr<VideoTrack> weak = weak_from_this();
  std::weak_ptr<FrameQueue> weak_queue = queue;
  return std::make_unique<VideoStream>(queue, [weak, weak_queue] {
    auto track = weak.lock();
    if (!track)
      return;
    {
      std::lock_guard lock(track->mutex_);
      auto q = weak_queue.lock();
      std::erase(track->queues_, q);
    }
    // Wakes wait_no_streams, which waits for the list to empty.
    track->cv_.notify_all();
  });
}

// Returns a copy so push, end_streams, dropped and settle can work on the queues without holding
// the mutex.
std::vector<std::shared_ptr<FrameQueue>> VideoTrack::open_queues() const {
  std::lock_guard lock(mutex_);
  return queues_;
}

void VideoTrack::push(VideoFrame frame) {
  // Frames go only to the streams open at the moment of the call.
  for (auto& queue : open_queues())
    queue->push(frame);
}

void VideoTrack::end_streams() {
  for (auto& queue : open_queues())
    queue->queue().close();
}

std::size_t VideoTrack::open_streams() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

std::size_t VideoTrack::streams_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::uint64_t VideoTrack::dropped() const {
  std::uint64_t total = 0;
  // Sums only the streams still open; frames dropped by streams already closed are not counted.
  for (auto& queue : open_queues())
    total += queue->dropped();
  return total;
}

bool VideoTrack::wait_reader(std::chrono::milliseconds limit) {
  // One deadline covers both waits, so the total stays within limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<FrameQueue> queue;
  {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return !queues_.empty(); }))
      return false;
    // The most recently opened stream is the one waited on.
    queue = queues_.back();
  }
  // The time left for the second wait, clamped to zero when the first wait used it all.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return queue->queue().wait_reader(std::max(left, std::chrono::milliseconds{0}));
}

bool VideoTrack::settle(std::chrono::milliseconds limit) {
  // Each queue gets the full limit, so with several streams the total wait can exceed it.
  for (auto& queue : open_queues()) {
    if (!queue->queue().wait_idle(limit))
      return false;
  }
  return true;
}

bool VideoTrack::wait_no_streams(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return queues_.empty(); });
}

VideoFrame make_frame(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t u,
                      std::uint8_t v) {
  auto buffer = I420Buffer::create(width, height);
  buffer->fill(y, u, v);
  return VideoFrame{std::move(buffer), 0, 0};
}

// Delegates with a fresh event channel, whose stream take_events hands out later.
Room::Room(std::string name, std::expected<void, std::string> close_outcome)
    : Room(std::move(name), std::move(close_outcome), event_channel()) {}

Room::Room(std::string name, std::expected<void, std::string> close_outcome,
           std::pair<EventSender, EventStream> channel)
    : name_(std::move(name)),
      close_outcome_(std::move(close_outcome)),
      sender_(std::move(channel.first)),
      stream_(std::move(channel.second)) {}

std::expected<void, std::string> Room::close() {
  std::lock_guard lock(mutex_);
  ++close_calls_;
  // Every call returns the same outcome given at construction and is counted for close_calls.
  return close_outcome_;
}

int Room::close_calls() const {
  std::lock_guard lock(mutex_);
  return close_calls_;
}

void Room::subscribed(std::shared_ptr<RemoteParticipant> participant,
                      std::shared_ptr<TrackPublication> publication,
                      std::shared_ptr<RemoteTrack> track) {
  sender_.send(TrackSubscribed{std::move(track), std::move(publication), std::move(participant)});
}

void Room::unsubscribed(std::shared_ptr<RemoteParticipant> participant,
                        std::shared_ptr<TrackPublication> publication,
                        std::shared_ptr<RemoteTrack> track) {
  sender_.send(TrackUnsubscribed{std::move(track), std::move(publication), std::move(participant)});
}

void Room::unpublished(std::shared_ptr<RemoteParticipant> participant,
                       std::shared_ptr<TrackPublication> publication) {
  sender_.send(TrackUnpublished{std::move(publication), std::move(participant)});
}

void Room::disconnected(std::uint32_t reason) {
  sender_.send(Disconnected{reason});
}

void Room::end_events() {
  sender_.end();
}

bool Room::settle(std::chrono::milliseconds limit) const {
  return sender_.wait_idle(limit);
}

bool Room::wait_reader_gone(std::chrono::milliseconds limit) const {
  return sender_.wait_reader_gone(limit);
}

std::optional<EventStream> Room::take_events() {
  std::lock_guard lock(mutex_);
  // Moving from an optional leaves it engaged with a moved-from value, so reset is needed to mark
  // the stream as taken.
  auto out = std::move(stream_);
  stream_.reset();
  return out;
}

void Client::add_room(std::shared_ptr<Room> room) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(std::move(room));
}

void Client::add_failure(std::string text) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(std::unexpected(std::move(text)));
}

std::expected<JoinedRoom, std::string> Client::join(std::string_view address,
                                                    std::string_view token,
                                                    const ConnectOptions& options) {
  std::shared_ptr<Room> room;
  {
    std::lock_guard lock(mutex_);
    // The call is recorded before any failure, so joins() lists every attempt, failed ones
    // included.
    joins_.push_back({std::string(address), std::string(token), options});
    // Each outcome is used once, in the order added; once the script runs out, every further join
    // fails.
    if (next_ >= script_.size())
      return std::unexpected(std::string("no scripted room"));
    auto& outcome = script_[next_++];
    if (!outcome)
      return std::unexpected(outcome.error());
    room = *outcome;
  }
  // Taken outside the client's lock; a second join of the same Room finds the stream gone and
  // fails.
  auto events = room->take_events();
  if (!events)
    return std::unexpected(std::string("room already joined"));
  return JoinedRoom{std::move(room), std::move(*events)};
}

std::vector<Client::JoinCall> Client::joins() const {
  std::lock_guard lock(mutex_);
  return joins_;
}

}  // namespace room::fake
