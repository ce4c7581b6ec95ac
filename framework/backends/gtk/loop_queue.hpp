// The queue of closures for the event-loop thread. Shared with every responder, so that an answer
// that arrives after the backend is gone finds a closed queue instead of a dangling backend.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace harvelo::fw::gtk {

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  LoopQueue() : thread_(std::this_thread::get_id()) {}

  void bind_to_current_thread() { thread_.store(std::this_thread::get_id()); }
  bool is_loop_thread() const { return thread_.load() == std::this_thread::get_id(); }

  // Queues `fn` for the loop thread; false when the queue is closed.
  bool post(std::function<void()> fn);

  // No closure runs after this; those still queued are dropped unrun (their waiters see a
  // broken promise).
  void close();

 private:
  static gboolean drain(gpointer data);
  bool closed();

  std::atomic<std::thread::id> thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

}  // namespace harvelo::fw::gtk
