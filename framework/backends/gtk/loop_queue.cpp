/*
 * Moves closures from any thread onto the GLib main loop: post appends under the mutex and
 * schedules at most one idle drain at a time, drain swaps the whole queue out and runs it on the
 * loop, and close drops whatever is left.
 */
#include "framework/backends/gtk/loop_queue.hpp"

namespace harvelo::fw::gtk {

bool LoopQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(fn));
  if (!wake_pending_) {
    wake_pending_ = true;
    // The idle source holds its own heap shared_ptr to the queue, deleted by the destroy notify,
    // so the queue outlives every scheduled drain.
    g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, new std::shared_ptr<LoopQueue>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); });
  }
  return true;
}

void LoopQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The swapped-out closures are destroyed after the lock is released, when `dropped` leaves
    // scope.
    dropped.swap(queue_);
  }
}

gboolean LoopQueue::drain(gpointer data) {
  auto& self = **static_cast<std::shared_ptr<LoopQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.mutex_);
    self.wake_pending_ = false;
    if (self.closed_) return G_SOURCE_REMOVE;
    batch.swap(self.queue_);
  }
  for (auto& fn : batch) {
    // A closure that closes the queue stops the rest of its batch.
    if (self.closed()) break;
    fn();
  }
  return G_SOURCE_REMOVE;
}

bool LoopQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace harvelo::fw::gtk
