#include <pthread.h>

#include "src/audio/audio.hpp"

namespace harvelo::audio {
namespace {

void* run_worker_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  try {
    (*body)();
  } catch (...) {
    // Only this thread ends; its receiver goes with it, so later requests log a closed channel.
  }
  return nullptr;
}

}  // namespace

int start_worker_thread(std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attr, kWorkerStackSize);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &run_worker_body, owned.get());
    if (rc == 0) owned.release();  // the thread owns it now
  }
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace harvelo::audio
