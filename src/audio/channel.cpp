/*
 * A one-sender, one-receiver channel of requests that carry no data. Both ends share a
 * ChannelState whose mutex guards a pending count and two liveness flags. Sending adds to the
 * count unless the receiver has closed. Receiving blocks on the condition variable until a request
 * is pending or the sender has closed. Closing an end clears its flag under the lock.
 */
#include <condition_variable>
#include <mutex>

#include "src/audio/audio.hpp"

namespace harvelo::audio {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t pending = 0;  // requests carry no data, so a count is the whole queue
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

RequestSender::RequestSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

// Closing this end first means that the channel it held sees it as gone, just as if it had been
// destroyed.
RequestSender& RequestSender::operator=(RequestSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

RequestSender::~RequestSender() {
  close();
}

void RequestSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  // This wakes a receiver blocked in recv, so it can return false instead of waiting forever.
  state_->ready.notify_all();
  state_.reset();
}

fw::Status RequestSender::send() {
  if (!state_) return fw::make_error("sending on a closed channel");
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return fw::make_error("sending on a closed channel");
    ++state_->pending;
  }
  state_->ready.notify_one();
  return {};
}

RequestReceiver::RequestReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

RequestReceiver& RequestReceiver::operator=(RequestReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

RequestReceiver::~RequestReceiver() {
  close();
}

void RequestReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->pending = 0;
  }
  state_.reset();
}

bool RequestReceiver::recv() {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return state_->pending > 0 || !state_->sender_alive; });
  // Requests still pending are handed out after the sender closes. With 2 pending and no sender,
  // recv answers true, true, then false.
  if (state_->pending == 0) return false;
  --state_->pending;
  return true;
}

std::pair<RequestSender, RequestReceiver> make_request_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {RequestSender(state), RequestReceiver(state)};
}

}  // namespace harvelo::audio
