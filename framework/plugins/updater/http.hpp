// The updater's requests: HTTPS GETs through libcurl. Only https:// addresses are fetched and
// only https:// redirects followed; certificates are checked against the system's trust store
// (plus one extra CA file in test builds); a status outside 200-299 is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace harvelo::fw::updates {

struct HttpSettings {
  std::string user_agent;
  // Added to the system's trust store; empty in shipped builds.
  std::filesystem::path extra_ca_file;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than one byte per second for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
};

// Called for each block of the body as it arrives: its length and the size the response
// announced, if any.
using ChunkCallback = std::function<void(size_t length, std::optional<uint64_t> content_length)>;

struct HttpGet {
  std::string url;
  std::string accept;
  size_t max_bytes = 0;                   // a larger body is an error
  std::chrono::seconds total_timeout{0};  // 0: no limit beyond the stall timeout
  ChunkCallback on_chunk;                 // optional
};

Result<std::vector<uint8_t>> http_get(const HttpSettings& settings, const HttpGet& request);

// Takes each block of the body instead of keeping it; false ends the transfer with `why`.
using BodySink = std::function<bool(std::span<const uint8_t> block, std::string& why)>;
// The same request, the body handed to `sink` as it arrives instead of kept.
Status http_get_to(const HttpSettings& settings, const HttpGet& request, const BodySink& sink);

// Ends every request still running, and refuses later ones, for the rest of the process: the
// application is quitting and must not wait for a server that does not answer.
void abandon_requests();

}  // namespace harvelo::fw::updates
