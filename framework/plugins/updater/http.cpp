/*
 * Runs HTTPS GETs through libcurl. fetch sets up one easy handle with https-only protocols,
 * certificate checks, timeouts and an optional extra CA bundle. It then hands the handle to
 * perform, which drives it through a private multi handle so the process-wide abandon flag is seen
 * between polls. Each block of the body goes through on_body, which checks the status and the size
 * limits on the first block. It then appends the block to a buffer or passes it to the caller's
 * sink. Afterwards fetch turns, in order, a bad status, the callback's failure reason or libcurl's
 * code into one error.
 */
#include "framework/plugins/updater/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace harvelo::fw::updates {
namespace {

// curl_global_init must run once before any handle is made; call_once ensures that even when
// requests start on several threads.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Set by abandon_requests and never cleared, so every later request is refused too.
std::atomic<bool> g_abandoned{false};
constexpr const char* kAbandoned = "abandoned: the application is quitting";

// curl_easy_perform, but a transfer that abandon_requests() ends within a tenth of a second,
// name lookup included.
CURLcode perform(CURL* c, std::optional<std::string>& failure) {
  // One multi handle per request, only to get a loop that can stop between polls; it is cleaned up
  // on return.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  // If the loop ends without a DONE message, for instance when abandoned, this value is what the
  // caller sees.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  while (true) {
    if (g_abandoned.load()) {
      failure = kAbandoned;
      break;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // Drains every queued message; only the DONE message of `c` sets the result.
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
    if (running == 0) break;
    // Waits at most 100 ms, so the abandon flag is checked about ten times a second even while
    // nothing arrives.
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  // The easy handle must come off before the multi handle is cleaned up; the easy handle itself
  // stays with the caller.
  curl_multi_remove_handle(m, c);
  return rc;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpGet* request = nullptr;
  const BodySink* sink = nullptr;  // set: the body goes there, not into `body`
  std::vector<uint8_t> body;
  uint64_t received = 0;
  bool started = false;
  long status = 0;
  std::optional<uint64_t> content_length;
  // When set, this reason replaces libcurl's generic write error in fetch's message.
  std::optional<std::string> failure;  // why the write callback stopped the transfer
};

// Called by libcurl with the body only: headers and redirect answers never reach it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->started) {
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    // No failure is set here, so fetch reports this case from `status` as a bad status.
    if (t->status < 200 || t->status > 299) return CURL_WRITEFUNC_ERROR;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
      t->content_length = static_cast<uint64_t>(announced);
    // Refuses up front when the announced size is too large, before any byte is kept.
    if (t->content_length && *t->content_length > t->request->max_bytes) {
      t->failure = fmt::format("the response announces {} bytes, more than the {} accepted", *t->content_length,
                               t->request->max_bytes);
      return CURL_WRITEFUNC_ERROR;
    }
    // Grown once instead of doubling past the size (twice the package at the last doubling).
    if (t->content_length && !t->sink) t->body.reserve(static_cast<size_t>(*t->content_length));
  }
  // Also catches bodies with no announced size. With max_bytes 100, 90 received and a block of 20,
  // the block is refused.
  if (t->received + n > t->request->max_bytes) {
    t->failure = fmt::format("the response is larger than the {} bytes accepted", t->request->max_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->sink) {
    std::string why;
    if (!(*t->sink)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n), why)) {
      t->failure = std::move(why);
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->body.insert(t->body.end(), data, data + n);
  }
  // Reported only after the block was stored or accepted by the sink.
  if (t->request->on_chunk && n > 0) t->request->on_chunk(n, t->content_length);
  return n;
}

// The system's CA bundle followed by the extra CA file.
Result<std::string> trust_bundle(CURL* curl, const std::filesystem::path& extra) {
  std::string bundle;
  char* system_file = nullptr;
  // If the system file is unknown or unreadable, the bundle holds only the extra file.
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file != nullptr) {
    std::ifstream in(system_file, std::ios::binary);
    bundle.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ifstream in(extra, std::ios::binary);
  if (!in) return Error{fmt::format("cannot read the extra CA file {}", extra.string())};
  // Keeps the last certificate of the system file and the first of the extra one from running
  // together.
  bundle += "\n";
  bundle.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return bundle;
}

// The request; the body kept, or handed to `sink` when there is one.
Result<std::vector<uint8_t>> fetch(const HttpSettings& settings, const HttpGet& request, const BodySink* sink);

}  // namespace

void abandon_requests() {
  g_abandoned.store(true);
}

Result<std::vector<uint8_t>> http_get(const HttpSettings& settings, const HttpGet& request) {
  return fetch(settings, request, nullptr);
}

Status http_get_to(const HttpSettings& settings, const HttpGet& request, const BodySink& sink) {
  auto got = fetch(settings, request, &sink);
  if (!got) return got.error();
  return {};
}

namespace {

Result<std::vector<uint8_t>> fetch(const HttpSettings& settings, const HttpGet& request, const BodySink* sink) {
  // Checked before any libcurl set-up, so nothing starts after abandon_requests.
  if (g_abandoned.load()) return Error{kAbandoned};
  if (!request.url.starts_with("https://"))
    return Error{fmt::format("refusing to fetch {}: only https:// addresses are allowed", request.url)};
  init_curl();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Error{"cannot start an HTTP request (libcurl)"};
  CURL* c = handle.get();

  Transfer t;
  t.curl = c;
  t.request = &request;
  t.sink = sink;
  // Zeroed, so a first byte still 0 after the transfer means libcurl left no message.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, curl_slist_free_all);
  if (!request.accept.empty()) {
    headers = curl_slist_append(headers, ("Accept: " + request.accept).c_str());
    header_list.reset(headers);
  }
  // The blob below is set with CURL_BLOB_NOCOPY, so `bundle` must live until perform returns, as
  // it does in this scope.
  std::string bundle;
  if (!settings.extra_ca_file.empty()) {
    auto b = trust_bundle(c, settings.extra_ca_file);
    if (!b) return b.error();
    bundle = std::move(b.value());
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An abandoned name lookup finishes on its own instead of being waited for.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  // Together with the next line: less than 1 byte per second for stall_timeout seconds ends the
  // transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  // libcurl reads a timeout of 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!bundle.empty()) {
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  CURLcode rc = perform(c, t.failure);
  auto bad_status = [&] {
    return Error{fmt::format("the server answered {} with the status {}", request.url, t.status)};
  };
  // Checked first: a bad status also makes on_body return an error, and the status is the clearer
  // message.
  if (t.started && (t.status < 200 || t.status > 299)) return bad_status();
  if (t.failure) return Error{fmt::format("{}: {}", request.url, *t.failure)};
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return Error{fmt::format("the request for {} failed: {}", request.url, detail)};
  }
  // An empty body never reaches the write callback.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  // This re-read status catches a non-2xx answer with no body.
  if (t.status < 200 || t.status > 299) return bad_status();
  return std::move(t.body);
}

}  // namespace

}  // namespace harvelo::fw::updates
