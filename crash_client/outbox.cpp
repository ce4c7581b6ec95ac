/*
 * Keeps envelopes on disk until their delivery is reported. At start it sends what earlier runs
 * left in the database folder: crash files, kept envelopes and open session files. Each leftover
 * is read with a size cap and turned into an envelope; if it was not already an envelope it is
 * rewritten as one. It is then sent with a callback that deletes its file once delivered. A file
 * that cannot be read or turned into an envelope is deleted.
 */
#include "crash_client/outbox.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "crash_client/client.hpp"
#include "crash_client/fatal.hpp"
#include "crash_client/files.hpp"

namespace harvelo::crash::outbox {
namespace {

constexpr std::size_t kMaxPendingFiles = 10;
constexpr std::size_t kMaxCrashFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxSessionFileBytes = 64 * 1024;

}  // namespace

std::filesystem::path keep(const std::filesystem::path& dir, const Envelope& envelope) {
  if (dir.empty() || !ensure_private_dir(dir)) return {};
  // A new event id gives each kept envelope its own file name.
  auto path = dir / (new_event_id() + ".envelope");
  if (!write_private_file(path, envelope.serialize())) return {};
  return path;
}

void send_kept(const Client& client, Envelope envelope, std::filesystem::path path) {
  // The file is removed only on reported delivery, so a failed send leaves it for a later start.
  client.send_envelope(std::move(envelope), [path = std::move(path)](bool delivered) {
    std::error_code ec;
    if (delivered && !path.empty()) std::filesystem::remove(path, ec);
  });
}

void send_pending(const Client& client) {
  const auto& dir = client.options().database_path;
  if (dir.empty()) return;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto extension = entry.path().extension();
    if (extension == ".crash" || extension == ".envelope" || extension == ".session") files.push_back(entry);
  }
  // The newest few are kept; older ones are dropped.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    std::error_code e;
    return a.last_write_time(e) > b.last_write_time(e);
  });
  for (std::size_t i = kMaxPendingFiles; i < files.size(); ++i) std::filesystem::remove(files[i].path(), ec);
  files.resize(std::min(files.size(), kMaxPendingFiles));
  if (!client.sends()) return;  // they wait for a run with an endpoint

  // Crash files first: a session whose run crashed is closed as crashed with its event, not as
  // abnormal.
  std::stable_partition(files.begin(), files.end(), [](const auto& e) { return e.path().extension() == ".crash"; });
  std::set<std::string> crashed_sessions;
  for (const auto& entry : files) {
    auto path = entry.path();
    auto extension = path.extension();
    auto text = read_regular_file(path, extension == ".crash"     ? kMaxCrashFileBytes
                                        : extension == ".session" ? kMaxSessionFileBytes
                                                                  : kMaxEnvelopeBytes);
    std::optional<Envelope> envelope;
    if (text && extension == ".crash") {
      envelope = envelope_from_crash_file(*text, client);
      // Session ids are collected here so that a .session file whose stem matches is not also
      // closed as abnormal. This relies on crash files coming first.
      if (auto sid = crash_file_session(*text)) crashed_sessions.insert(*sid);
    } else if (text && extension == ".session") {
      // A crashed session gets no envelope here, so its file is deleted just below.
      if (!crashed_sessions.contains(path.stem().string())) envelope = abnormal_session_envelope(*text);
    } else if (text) {
      envelope = Envelope::parse(*text);
    }
    if (!envelope) {
      std::filesystem::remove(path, ec);
      continue;
    }
    if (extension != ".envelope") {
      // From now on it waits as an envelope, so a failed send is not turned into a second one.
      auto kept = keep(dir, *envelope);
      std::filesystem::remove(path, ec);
      if (kept.empty()) continue;
      path = kept;
    }
    send_kept(client, std::move(*envelope), path);
  }
}

}  // namespace harvelo::crash::outbox
