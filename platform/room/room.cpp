/*
 * Implements the queue-backed parts of the room interface. FrameQueue counts frames that a newer
 * push displaced and logs them sparingly. VideoStream and EventStream read from a shared WaitQueue
 * and detach as its reader when released, while EventSender pushes events and closes the queue
 * when ended. event_channel joins one sender and one stream over a single queue.
 */
#include "platform/room/room.hpp"

#include "platform/log/log.hpp"

namespace room {

void FrameQueue::push(VideoFrame frame) {
  // The queue reports how many waiting frames the new one displaced; zero is the usual case and
  // takes no lock.
  const std::size_t replaced = queue_.push(std::move(frame));
  if (replaced == 0)
    return;
  std::uint64_t total;
  {
    // The total is read under the lock, so the log test below sees the value this push produced:
    // totals 1, 100, 200 are logged, 2 to 99 are not.
    std::lock_guard lock(mutex_);
    dropped_ += replaced;
    total = dropped_;
  }
  if (total == 1 || total % 100 == 0) {
    logging::warn(LOG_TARGET, "native video stream queue overflow; dropped {} queued frames",
                  total);
  }
}

std::uint64_t FrameQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

VideoStream::VideoStream(std::shared_ptr<FrameQueue> queue, std::function<void()> on_close)
    : queue_(std::move(queue)), on_close_(std::move(on_close)) {}

VideoStream::~VideoStream() {
  // The reader is detached before on_close runs, so the queue has lost its reader by the time the
  // track unregisters the stream.
  queue_->queue().detach_reader();
  if (on_close_)
    on_close_();
}

std::optional<VideoFrame> VideoStream::next(std::stop_token stop) {
  return queue_->queue().pop(std::move(stop));
}

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  // A moved-from stream holds no queue, hence the null checks; the old queue is detached first so
  // it no longer counts a reader that has gone.
  if (this != &other) {
    if (queue_)
      queue_->detach_reader();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

EventStream::~EventStream() {
  if (queue_)
    queue_->detach_reader();
}

std::optional<RoomEvent> EventStream::next(std::stop_token stop) {
  if (!queue_)
    return std::nullopt;
  return queue_->pop(std::move(stop));
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    // The current queue is closed before another is taken over, so its reader sees the end of its
    // stream.
    end();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void EventSender::send(RoomEvent event) {
  if (queue_)
    queue_->push(std::move(event));
}

void EventSender::end() {
  if (queue_)
    queue_->close();
}

bool EventSender::wait_idle(std::chrono::milliseconds limit) const {
  // A sender without a queue (moved from) has nothing pending and no reader, so both waits succeed
  // at once.
  return !queue_ || queue_->wait_idle(limit);
}

bool EventSender::wait_reader_gone(std::chrono::milliseconds limit) const {
  return !queue_ || queue_->wait_reader_gone(limit);
}

std::pair<EventSender, EventStream> event_channel() {
  auto queue = std::make_shared<WaitQueue<RoomEvent>>();
  return {EventSender(queue), EventStream(queue)};
}

}  // namespace room
