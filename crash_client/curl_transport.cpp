/*
 * Delivers envelopes over HTTP from one background thread. send() appends a job to a bounded deque
 * under mutex_ and signals wake_. run() then takes jobs one at a time and removes items whose
 * category the rate limits still hold. post() drives a single easy handle through the shared multi
 * handle until the transfer finishes or stop_ is set, and the response headers then update the
 * rate limits. flush() waits on drained_, and close() flushes, sets stop_, wakes both the
 * condition variable and the multi poll, and joins the thread.
 */
#include "crash_client/curl_transport.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>

namespace harvelo::crash {
namespace {

// Upper bound on the bytes kept from one recognised header value, so a huge header cannot grow the
// stored strings without limit.
constexpr std::size_t kMaxHeaderValue = 4096;

// Holds the two response headers on_header recognises for one request; post() passes it as the
// header callback's user pointer and moves the strings out afterwards.
struct Answer {
  std::string rate_limits;
  std::string retry_after;
};

// Case-insensitive match of a raw header line against a lowercase name followed directly by ':'.
// For "Retry-After: 60" and "retry-after", line[11] is ':' and every lowered character matches, so
// it is true; a line no longer than the name, or with a space before the colon, is refused.
bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// Called by curl once per received header line, whose length is size * count. A matching line
// stores the text after the colon, cut to kMaxHeaderValue bytes, and a later line of the same name
// overwrites it. Returning the full length tells curl the line was consumed; any other count would
// abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line(data, size * count);
  auto value = [&](std::string_view name) {
    return std::string(line.substr(name.size() + 1, std::min(kMaxHeaderValue, line.size() - name.size() - 1)));
  };
  if (header_named(line, "x-sentry-rate-limits")) answer->rate_limits = value("x-sentry-rate-limits");
  if (header_named(line, "retry-after")) answer->retry_after = value("retry-after");
  return size * count;
}

// The body is not needed, but its full length must be returned or curl would abort the transfer.
size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

struct CurlTransport::Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() { curl_multi_cleanup(handle); }
};

// The global init and the multi handle exist before the thread starts, because run() and post()
// use them at once.
CurlTransport::CurlTransport(Dsn dsn, TransportOptions options) : dsn_(std::move(dsn)), options_(std::move(options)) {
  static CurlGlobal global;
  url_ = dsn_.envelope_url();
  auth_ = dsn_.auth_header(options_.user_agent);
  multi_ = std::make_unique<Multi>();
  thread_ = std::thread([this] { run(); });
}

// With a zero timeout the flush does not wait: queued jobs get done(false) and a request in flight
// is abandoned.
CurlTransport::~CurlTransport() {
  close(std::chrono::milliseconds(0));
}

// On refusal the envelope and callback are dropped without done being called.
bool CurlTransport::send(Envelope envelope, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || queue_.size() >= options_.queue_capacity) return false;
    queue_.push_back({std::move(envelope), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

// True when, within the timeout, the queue emptied and no job was busy; busy_ keeps a job already
// popped but still sending counted as pending.
bool CurlTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

void CurlTransport::close(std::chrono::milliseconds timeout) {
  flush(timeout);
  {
    std::lock_guard lock(mutex_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_one();
  // Interrupts curl_multi_poll in post() so a request in flight notices stop_ without waiting out
  // its poll.
  curl_multi_wakeup(multi_->handle);
  if (thread_.joinable()) thread_.join();
}

bool CurlTransport::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

// Each pass pops one job under the lock, does the network work with the lock released, calls done,
// then clears busy_. The loop ends as soon as stop_ is seen, even with jobs still queued.
void CurlTransport::run() {
  pthread_setname_np(pthread_self(), "crash-transport");
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Set in the same locked step as the pop, so flush() never sees an empty queue with nothing
      // busy while this job is still being sent.
      busy_ = true;
    }
    auto now = RateLimits::Clock::now();
    // Items whose category is limited right now are removed; if none remain nothing is posted and
    // done receives false.
    std::erase_if(job.envelope.items, [&](const EnvelopeItem& item) {
      return limits_.is_limited(RateLimits::category_of(item.type()), now);
    });
    bool delivered = false;
    if (!job.envelope.items.empty()) {
      long status = 0;
      std::string rate_limits, retry_after;
      delivered = post(job.envelope.serialize(), status, rate_limits, retry_after);
      // Status stays 0 when no HTTP answer completed, and then the limits are left as they were.
      if (status != 0) limits_.update(status, rate_limits, retry_after, RateLimits::Clock::now());
    }
    if (job.done) job.done(delivered);
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }
  // Whatever is still queued is dropped.
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock empties queue_ at once; the callbacks then run without the mutex
    // held.
    left.swap(queue_);
    busy_ = false;
  }
  for (auto& job : left)
    if (job.done) job.done(false);
  drained_.notify_all();
}

// Reports through out-parameters: status is the HTTP code, or 0 when the transfer did not
// complete, plus the two header values. Returns true only for a completed transfer with a 2xx
// code.
bool CurlTransport::post(const std::string& body, long& status, std::string& rate_limits, std::string& retry_after) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  Answer answer;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth_).c_str());
  // An empty Expect header keeps curl from sending "Expect: 100-continue" and waiting for an
  // interim reply before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An abandoned name lookup is left to finish on its own instead of being waited for.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Redirects are not followed and only http and https are allowed, so the request goes to the
  // configured URL alone.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
  // accept_invalid_certs turns off both the chain check and the host name check; otherwise
  // VERIFYHOST 2 requires the name to match.
  long verify = options_.accept_invalid_certs ? 0L : 1L;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  // The proxy is decided by the options alone (an empty text turns off curl's own reading of
  // the environment).
  std::string proxy =
      dsn_.scheme == "https" && !options_.https_proxy.empty() ? options_.https_proxy : options_.http_proxy;
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());

  CURLM* multi = multi_->handle;
  curl_multi_add_handle(multi, easy);
  // Remains the abort code unless curl reports this handle done, so leaving the loop on stop_ or a
  // multi error counts as failure.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int running = 1;
  while (running && !stopping()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    // Waits at most a second, so stopping() is checked again at least that often;
    // curl_multi_wakeup from close() ends the wait early.
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  status = 0;
  if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The easy handle leaves the multi before cleanup so the shared multi holds no freed handle.
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  rate_limits = std::move(answer.rate_limits);
  retry_after = std::move(answer.retry_after);
  return result == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace harvelo::crash
